#include "platform/IniProfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ol {
namespace {

struct IniText {
  std::vector<std::string> lines;  // without line ends
  bool crlf = true;                // line end style to keep when writing
  bool exists = false;
};

IniText Load(const std::string& file) {
  IniText t;
  std::ifstream in(file, std::ios::binary);
  if (!in) return t;
  t.exists = true;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string data = ss.str();
  bool sawEol = false;
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    const bool last = nl == std::string::npos;
    if (last) nl = data.size();
    std::string line = data.substr(start, nl - start);
    const bool cr = !line.empty() && line.back() == '\r';
    if (cr) line.pop_back();
    if (!last && !sawEol) {
      t.crlf = cr;
      sawEol = true;
    }
    t.lines.push_back(std::move(line));
    start = nl + 1;
  }
  return t;
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string StripBom(const std::string& line, size_t index) {
  if (index == 0 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) return line.substr(3);
  return line;
}

// "[name]" (anything after ']' is ignored) -> name.
bool SectionName(const std::string& rawLine, std::string& name) {
  const std::string s = Trim(rawLine);
  if (s.empty() || s[0] != '[') return false;
  const size_t close = s.find(']');
  if (close == std::string::npos) return false;
  name = Trim(s.substr(1, close - 1));
  return true;
}

// "key = value" -> key and value, both trimmed; a value in matching quotes loses them.
bool KeyValue(const std::string& rawLine, std::string& key, std::string& value) {
  const std::string s = Trim(rawLine);
  if (s.empty() || s[0] == ';') return false;
  const size_t eq = s.find('=');
  if (eq == std::string::npos) return false;
  key = Trim(s.substr(0, eq));
  value = Trim(s.substr(eq + 1));
  if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
    value = value.substr(1, value.size() - 2);
  return !key.empty();
}

// Index of the first line of the section's body (after its header), or -1.
long FindSection(const IniText& t, const std::string& section) {
  std::string name;
  for (size_t i = 0; i < t.lines.size(); ++i)
    if (SectionName(StripBom(t.lines[i], i), name) && EqualNoCase(name, section))
      return static_cast<long>(i + 1);
  return -1;
}

// One past the last line of the section that starts at body.
size_t SectionEnd(const IniText& t, size_t body) {
  std::string name;
  size_t i = body;
  while (i < t.lines.size() && !SectionName(t.lines[i], name)) ++i;
  return i;
}

bool SafeField(const std::string& s) {
  return s.find('\n') == std::string::npos && s.find('\r') == std::string::npos &&
         s.find('\0') == std::string::npos;
}

bool Save(const std::string& file, const IniText& t) {
  const char* eol = t.crlf ? "\r\n" : "\n";
  std::string data;
  for (const auto& l : t.lines) {
    data += l;
    data += eol;
  }
  const std::string tmp = file + ".tmp" + std::to_string(getpid());
  mode_t mode = 0644;
  struct stat st {};
  if (stat(file.c_str(), &st) == 0) mode = st.st_mode & 07777;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    off += static_cast<size_t>(w);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  if (std::rename(tmp.c_str(), file.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::string GetProfileString(const std::string& file, const std::string& section,
                             const std::string& key, const std::string& def) {
  for (const auto& [k, v] : GetProfileSection(file, section))
    if (EqualNoCase(k, key)) return v;
  return def;
}

int GetProfileInt(const std::string& file, const std::string& section, const std::string& key,
                  int def) {
  for (const auto& [k, v] : GetProfileSection(file, section)) {
    if (!EqualNoCase(k, key)) continue;
    // Leading digits, optional sign, "0x" for hexadecimal; no digits gives 0.
    const char* p = v.c_str();
    bool neg = false;
    if (*p == '-' || *p == '+') neg = *p++ == '-';
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
      base = 16;
      p += 2;
    }
    const long long n = std::strtoll(p, nullptr, base);  // stops at the first non-digit
    long long r = neg ? -n : n;
    if (r > 0x7FFFFFFFLL) r = 0x7FFFFFFFLL;
    if (r < -0x80000000LL) r = -0x80000000LL;
    return static_cast<int>(r);
  }
  return def;
}

bool WriteProfileString(const std::string& file, const std::string& section,
                        const std::string& key, const std::string& value) {
  if (section.empty() || key.empty() || !SafeField(section) || !SafeField(key) ||
      !SafeField(value) || section.find(']') != std::string::npos ||
      key.find('=') != std::string::npos)
    return false;
  IniText t = Load(file);
  const long body = FindSection(t, section);
  if (body < 0) {
    if (!t.lines.empty() && !Trim(StripBom(t.lines.back(), t.lines.size() - 1)).empty())
      t.lines.emplace_back();
    t.lines.push_back("[" + section + "]");
    t.lines.push_back(key + "=" + value);
    return Save(file, t);
  }
  const size_t end = SectionEnd(t, static_cast<size_t>(body));
  std::string k, v;
  for (size_t i = static_cast<size_t>(body); i < end; ++i) {
    if (KeyValue(t.lines[i], k, v) && EqualNoCase(k, key)) {
      t.lines[i] = k + "=" + value;  // keeps the key as the file spells it
      return Save(file, t);
    }
  }
  // New key: after the section's last key (or its header), so that blank lines and the
  // comments that introduce the next section stay where they are.
  size_t at = static_cast<size_t>(body);
  for (size_t i = static_cast<size_t>(body); i < end; ++i)
    if (KeyValue(t.lines[i], k, v)) at = i + 1;
  t.lines.insert(t.lines.begin() + static_cast<long>(at), key + "=" + value);
  return Save(file, t);
}

std::vector<std::pair<std::string, std::string>> GetProfileSection(const std::string& file,
                                                                   const std::string& section) {
  std::vector<std::pair<std::string, std::string>> out;
  const IniText t = Load(file);
  const long body = FindSection(t, section);
  if (body < 0) return out;
  const size_t end = SectionEnd(t, static_cast<size_t>(body));
  std::string k, v;
  for (size_t i = static_cast<size_t>(body); i < end; ++i)
    if (KeyValue(t.lines[i], k, v)) out.emplace_back(k, v);
  return out;
}

}  // namespace ol
