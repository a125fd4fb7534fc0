/*
 * Loads configuration and image files into one lock-guarded ConfigSnapshot, and parses PCT tables
 * without keeping any state. LoadConfig reads the whole file. It keeps an "ini" file as raw bytes;
 * any other file goes through ParsePct, must have a stated checksum equal to the body XOR, and is
 * then kept block-padded (NOVA) or as one value per record (KALV5). Every public member takes
 * mutex_, and readers get copies through Snapshot.
 */
#include "console/ConfigFiles.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>

#include "download/Bytes.h"
#include "platform/Gbk.h"

namespace ol::console {

namespace {

// Larger files than this are not configuration tables; they are refused, not read.
constexpr std::streamoff kMaxFileSize = 64 * 1024 * 1024;

// The size comes from seeking to the end, so a failed tellg (-1) or a file over kMaxFileSize fails
// before anything is allocated. An empty file succeeds with out empty.
bool ReadWhole(const std::string& path, std::vector<uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0 || size > kMaxFileSize) return false;
  in.seekg(0, std::ios::beg);
  out.assign(static_cast<size_t>(size), 0);
  if (size > 0 && !in.read(reinterpret_cast<char*>(out.data()), size)) return false;
  return true;
}

// Only a dot after the last '/' counts. For example, "a.b/file" has no extension and "X.INI" gives
// "ini".
std::string LowerExtension(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// Bytes [off, off + max) up to the first zero, GBK converted.
std::string FieldText(const std::vector<uint8_t>& b, size_t off, size_t max) {
  // Stops at max bytes, at the buffer's end or at a zero byte, whichever comes first, so a field
  // on a short file is cut instead of overread.
  std::string raw;
  for (size_t i = 0; i < max && off + i < b.size() && b[off + i] != 0; ++i)
    raw.push_back(static_cast<char>(b[off + i]));
  return GbkToUtf8(raw);
}

// An empty string is blank too, so a record whose first name byte is zero ends the KALV5 walk.
bool BlankName(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

int HexDigit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A tail of fewer than 4 bytes is left out. For example, a 70-byte file has 6 body bytes: only the
// word at 0x40 is XORed.
uint32_t PctBodyChecksum(const std::vector<uint8_t>& file) {
  if (file.size() < kPctHeaderSize) return 0;
  const size_t words = (file.size() - kPctHeaderSize) / 4;
  uint32_t x = 0;
  for (size_t i = 0; i < words; ++i) x ^= GetLe32(file, kPctHeaderSize + 4 * i);
  return x;
}

std::vector<KalvRecord> WalkKalvRecords(const std::vector<uint8_t>& file) {
  std::vector<KalvRecord> out;
  for (size_t off = kPctHeaderSize; Fits(file.size(), off, 64); off += 64) {
    KalvRecord r;
    r.nameUtf8 = FieldText(file, off, 0x15);
    if (BlankName(r.nameUtf8)) break;
    // Subtracting '0' wraps for a non-digit: a space gives 0xF0.
    r.value = static_cast<uint8_t>(file[off + 0x18] - 0x30);
    r.valueTextUtf8 = FieldText(file, off + 0x1A, 0x3D - 0x1A);
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<PctFile> ParsePct(const std::vector<uint8_t>& file) {
  if (file.size() < kPctHeaderSize) return std::nullopt;
  PctFile p;
  p.tag.assign(reinterpret_cast<const char*>(file.data()), 16);
  std::memcpy(p.header, file.data(), 32);
  uint32_t v = 0;
  // Up to 8 hex digits from 0x10, most significant first, and the first non-hex byte ends them. So
  // "1A2G" gives 0x1A2, and a non-hex first byte gives 0.
  for (size_t i = 0x10; i < 0x18; ++i) {
    const int d = HexDigit(file[i]);
    if (d < 0) break;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  p.statedChecksum = v;
  p.bodyChecksum = PctBodyChecksum(file);
  p.versionUtf8 = FieldText(file, 0x1A, 4);
  p.nameUtf8 = FieldText(file, 0x20, 32);
  if (p.tag == kKalv5Tag) p.records = WalkKalvRecords(file);
  return p;
}

std::vector<uint8_t> BlockPadded(const std::vector<uint8_t>& file) {
  // Example: 5000 bytes round up to 8192, plus one gives 8193, with bytes 5000..8192 left at 0xFF.
  // An empty file gives a single 0xFF byte.
  const size_t size = (file.size() + kBlockSize - 1) / kBlockSize * kBlockSize + 1;
  std::vector<uint8_t> out(size, 0xFF);
  std::copy(file.begin(), file.end(), out.begin());
  return out;
}

// The caller must hold mutex_. novaMark, kalvValues, pctHeader and the image are not touched.
void ConfigFiles::RefuseConfigLocked() {
  s_.configLength = 0;
  s_.configData.clear();
  s_.kind = ConfigKind::None;
  s_.iniMark = false;
  s_.configTicked = false;
  s_.statusUtf8.clear();
}

LoadResult ConfigFiles::LoadConfig(const std::string& path, ConfigNeed need) {
  std::lock_guard<std::mutex> lock(mutex_);
  LoadResult r;
  auto refuse = [&] {
    RefuseConfigLocked();
    r.ok = false;
    r.refusalUtf8 = kRefusalText;
    r.statusChanged = true;
    r.statusUtf8.clear();
    return r;
  };
  // These are reset before reading, so even a refused load leaves the INI mark off and the header
  // zeroed.
  s_.iniMark = false;
  std::memset(s_.pctHeader, 0, sizeof s_.pctHeader);
  std::vector<uint8_t> file;
  if (!ReadWhole(path, file)) return refuse();

  if (LowerExtension(path) == "ini") {
    // An INI file changes no status text, and configData holds its raw bytes.
    if (need == ConfigNeed::NovaPct || need == ConfigNeed::Kalv5Pct) return refuse();
    s_.configData = file;
    s_.configLength = static_cast<int32_t>(file.size());
    s_.kind = ConfigKind::Ini;
    s_.iniMark = true;
    s_.configTicked = true;
    r.ok = true;
    return r;
  }

  const std::optional<PctFile> pct = ParsePct(file);
  // The checksum is checked before the tag is compared with need.
  if (!pct || pct->statedChecksum != pct->bodyChecksum) return refuse();
  if (need == ConfigNeed::NovaPct && pct->tag != kNovaTag) return refuse();
  if (need == ConfigNeed::Kalv5Pct && pct->tag != kKalv5Tag) return refuse();
  s_.configData.clear();
  if (pct->tag == kNovaTag) {
    // configData holds the padded buffer, while configLength below stays the unpadded file size.
    s_.configData = BlockPadded(file);
    s_.kind = ConfigKind::NovaPct;
    s_.novaMark = true;
  } else if (pct->tag == kKalv5Tag) {
    // A KALV5 table keeps no configData (it was cleared above); only the per-record values and the
    // listing text are kept.
    r.consoleUtf8 = "\r\n" + pct->nameUtf8 + " 配置信息:\r\n";
    s_.kalvValues.clear();
    for (const KalvRecord& rec : pct->records) {
      s_.kalvValues.push_back(rec.value);
      r.consoleUtf8 += rec.nameUtf8 + ":" + rec.valueTextUtf8 + "\r\n";
    }
    s_.kind = ConfigKind::Kalv5Pct;
    s_.novaMark = false;
  } else {
    return refuse();
  }
  s_.configLength = static_cast<int32_t>(file.size());
  std::memcpy(s_.pctHeader, pct->header, 32);
  s_.configTicked = true;
  s_.statusUtf8 = "PCT信息:" + pct->nameUtf8 + "  版本:" + pct->versionUtf8 + "\n";
  r.ok = true;
  r.statusChanged = true;
  r.statusUtf8 = s_.statusUtf8;
  return r;
}

void ConfigFiles::ConfigCancelled() {
  std::lock_guard<std::mutex> lock(mutex_);
  s_.iniMark = false;
}

LoadResult ConfigFiles::LoadImage(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  LoadResult r;
  std::vector<uint8_t> file;
  // A file that cannot be read gives the refusal text and clears the status. A readable file with
  // another extension keeps nothing and gives no refusal, with ok left false.
  if (!ReadWhole(path, file)) {
    s_.imageLength = 0;
    s_.imageData.clear();
    s_.imageTicked = false;
    s_.statusUtf8.clear();
    r.refusalUtf8 = kRefusalText;
    r.statusChanged = true;
    return r;
  }
  if (LowerExtension(path) != "img") {
    // Nothing of another kind of file is kept; the length never describes data that
    // is not there.
    s_.imageLength = 0;
    s_.imageData.clear();
    s_.imageTicked = false;
    return r;
  }
  s_.imageData = std::move(file);
  s_.imageLength = static_cast<int32_t>(s_.imageData.size());
  s_.imageTicked = true;
  r.ok = true;
  return r;
}

// Unlike a refusal, this leaves the status text, novaMark and the header bytes as they are.
void ConfigFiles::ForgetConfig() {
  std::lock_guard<std::mutex> lock(mutex_);
  s_.configLength = 0;
  s_.iniMark = false;
  s_.configData.clear();
  s_.kind = ConfigKind::None;
  s_.configTicked = false;
}

void ConfigFiles::ForgetImage() {
  std::lock_guard<std::mutex> lock(mutex_);
  s_.imageLength = 0;
  s_.imageData.clear();
  s_.imageTicked = false;
}

ConfigSnapshot ConfigFiles::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return s_;
}

}  // namespace ol::console
