#include "platform/IniProfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace ol {
namespace {

struct IniText {
  std::vector<std::string> lines;  // without line ends
  bool crlf = true;                // line end style to keep when writing
  bool exists = false;
};

// Splits the bytes of a file into lines and notes the line end style of the first line.
void SplitLines(const std::string& data, IniText& t) {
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
}

// Reads the file whole. A missing file is an empty profile; a file that exists but
// cannot be read (no permission, not a regular file, too large, an I/O error) is an
// error, so that a writer never takes it for empty and replaces it.
Result Load(const std::string& file, IniText& t) {
  t = IniText{};
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return Result::Success();
    const int err = errno;
    return Result(RcFromErrno(err), std::strerror(err)).AddContext("cannot read " + file);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Result(Rc::InvalidArgument, "cannot read " + file + ": not a regular file");
  }
  if (st.st_size > static_cast<off_t>(kMaxProfileBytes)) {
    ::close(fd);
    return Result(Rc::InvalidArgument, "cannot read " + file + ": " + std::to_string(st.st_size) +
                                           " bytes, more than an INI file may hold (" +
                                           std::to_string(kMaxProfileBytes) + ")");
  }
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Result(RcFromErrno(err), std::strerror(err)).AddContext("cannot read " + file);
    }
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > kMaxProfileBytes) {
      ::close(fd);
      return Result(Rc::InvalidArgument, "cannot read " + file + ": it grew beyond " +
                                             std::to_string(kMaxProfileBytes) + " bytes while being read");
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  t.exists = true;
  SplitLines(data, t);
  return Result::Success();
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

Result Errno(const std::string& context) {
  const int err = errno;
  return Result(RcFromErrno(err), std::strerror(err)).AddContext(context);
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file a write must replace: a symbolic link is followed to its final target (which
// may not exist yet), so that renaming the new text into place keeps the link a link.
Result ResolveLinks(const std::string& path, std::string& target) {
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      target = p;
      return Result::Success();
    }
    char buf[4096];
    const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return Errno("cannot follow the link " + p);
    std::string next(buf, static_cast<size_t>(n));
    if (next[0] != '/') next = FolderOf(p) + "/" + next;
    p = next;
  }
  return Result(Rc::InvalidArgument, "cannot follow the link " + path + ": too many levels of links");
}

// The mode a new file gets from open(..., 0666): the process's umask applied.
mode_t NewFileMode() {
  mode_t mask = 022;
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      unsigned m = 0;
      if (std::sscanf(line, "Umask: %o", &m) == 1) {
        mask = static_cast<mode_t>(m);
        break;
      }
    }
    std::fclose(f);
  }
  return 0666 & ~mask;
}

// The writers' lock: an advisory lock on the file's folder. A lock on the file itself
// would be lost with each rename (the next writer would hold the old, replaced file),
// and a lock file beside every INI would litter the folders. Waits at most kLockWaitMs.
class FolderLock {
 public:
  Result Acquire(const std::string& folder) {
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return Errno("cannot open the folder " + folder);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLockWaitMs);
    for (;;) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return Result::Success();
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return Errno("cannot lock the folder " + folder);
      if (std::chrono::steady_clock::now() >= deadline)
        return Result(Rc::Busy, "another writer held the folder " + folder + " for " +
                                    std::to_string(kLockWaitMs / 1000) + " s");
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  int Fd() const { return fd_; }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }

 private:
  static constexpr int kLockWaitMs = 10000;
  int fd_ = -1;
};

// Writes the text to a unique temporary file in the target's folder, flushes it to the
// disk and renames it over the target, so that a reader sees the old or the new file
// whole and a crash never leaves half a file in its place.
Result Save(const std::string& target, int folderFd, const IniText& t) {
  const char* eol = t.crlf ? "\r\n" : "\n";
  std::string data;
  for (const auto& l : t.lines) {
    data += l;
    data += eol;
  }
  const std::string folder = FolderOf(target);
  const std::string base = target.substr(target.rfind('/') == std::string::npos ? 0 : target.rfind('/') + 1);
  std::string tmp = folder + "/." + base + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Errno("cannot create a temporary file in " + folder);
  auto fail = [&](const std::string& what) {
    Result r = Errno(what);
    ::close(fd);
    ::unlink(tmp.c_str());
    return r;
  };
  struct stat st {};
  const mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : NewFileMode();
  if (::fchmod(fd, mode) != 0) return fail("cannot set the mode of " + tmp);
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail("cannot write " + tmp);
    if (w == 0) {
      errno = EIO;
      return fail("cannot write " + tmp);
    }
    off += static_cast<size_t>(w);
  }
  if (::fsync(fd) != 0) return fail("cannot flush " + tmp);
  if (::close(fd) != 0) {
    Result r = Errno("cannot write " + tmp);
    ::unlink(tmp.c_str());
    return r;
  }
  if (std::rename(tmp.c_str(), target.c_str()) != 0) {
    Result r = Errno("cannot replace " + target);
    ::unlink(tmp.c_str());
    return r;
  }
  ::fsync(folderFd);  // the rename itself reaches the disk
  return Result::Success();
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

Result UpdateProfileString(const std::string& file, const std::string& section, const std::string& key,
                           const std::string& value) {
  if (section.empty() || key.empty() || !SafeField(section) || !SafeField(key) ||
      !SafeField(value) || section.find(']') != std::string::npos ||
      key.find('=') != std::string::npos)
    return Result(Rc::InvalidArgument, "a section, key or value that an INI line cannot hold");
  std::string target;
  if (Result r = ResolveLinks(file, target); !r) return r;
  FolderLock lock;
  if (Result r = lock.Acquire(FolderOf(target)); !r) return r;
  // Read under the lock, so that no other writer's key can be lost between the read
  // and the rename.
  IniText t;
  if (Result r = Load(target, t); !r) return r;
  const long body = FindSection(t, section);
  if (body < 0) {
    if (!t.lines.empty() && !Trim(StripBom(t.lines.back(), t.lines.size() - 1)).empty())
      t.lines.emplace_back();
    t.lines.push_back("[" + section + "]");
    t.lines.push_back(key + "=" + value);
    return Save(target, lock.Fd(), t);
  }
  const size_t end = SectionEnd(t, static_cast<size_t>(body));
  std::string k, v;
  for (size_t i = static_cast<size_t>(body); i < end; ++i) {
    if (KeyValue(t.lines[i], k, v) && EqualNoCase(k, key)) {
      t.lines[i] = k + "=" + value;  // keeps the key as the file spells it
      return Save(target, lock.Fd(), t);
    }
  }
  // New key: after the section's last key (or its header), so that blank lines and the
  // comments that introduce the next section stay where they are.
  size_t at = static_cast<size_t>(body);
  for (size_t i = static_cast<size_t>(body); i < end; ++i)
    if (KeyValue(t.lines[i], k, v)) at = i + 1;
  t.lines.insert(t.lines.begin() + static_cast<long>(at), key + "=" + value);
  return Save(target, lock.Fd(), t);
}

bool WriteProfileString(const std::string& file, const std::string& section,
                        const std::string& key, const std::string& value) {
  return UpdateProfileString(file, section, key, value).ok();
}

std::vector<std::pair<std::string, std::string>> GetProfileSection(const std::string& file,
                                                                   const std::string& section) {
  std::vector<std::pair<std::string, std::string>> out;
  IniText t;
  if (!Load(file, t)) return out;  // unreadable: every key reads as its default
  const long body = FindSection(t, section);
  if (body < 0) return out;
  const size_t end = SectionEnd(t, static_cast<size_t>(body));
  std::string k, v;
  for (size_t i = static_cast<size_t>(body); i < end; ++i)
    if (KeyValue(t.lines[i], k, v)) out.emplace_back(k, v);
  return out;
}

}  // namespace ol
