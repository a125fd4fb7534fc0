// The configuration table, INI and system configuration IMG files the console sends, as
// loaded into memory, with the checks of each kind.
//
// One ConfigFiles per page (or CLI run). The page's UI thread (box ticks) and the console
// worker (requests that need a file) both load and forget, so every member takes the
// object's lock; readers take a Snapshot (a copy) and never hold references into it.
//
// Load(path, need) never shows anything itself: it returns a LoadResult with the texts
// the caller shows (console text, status bar part 0, refusal). Refusals always carry
// kRefusalText.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "console/ConsoleView.h"

namespace ol::console {

inline constexpr const char* kRefusalText = "不支持此文件下载或错误的配置表文件!";
inline constexpr const char* kNovaTag = "NOVA-VEX32-PCT  ";
inline constexpr const char* kKalv5Tag = "KALV5-PCT       ";
inline constexpr size_t kPctHeaderSize = 64;
inline constexpr size_t kBlockSize = 4096;

enum class ConfigKind { None, Ini, NovaPct, Kalv5Pct };

struct KalvRecord {
  std::string nameUtf8;
  std::string valueTextUtf8;
  uint8_t value = 0;  // the value digit minus '0'
};

// Parsing of a PCT file without any state (also used by the fuzz target).
struct PctFile {
  std::string tag;                   // the 16 tag bytes as they are
  uint8_t header[32] = {};           // the first 32 bytes
  std::string versionUtf8;           // 4 characters at 0x1A
  std::string nameUtf8;              // the PCT name (GBK converted)
  uint32_t statedChecksum = 0;       // from the 8 hex digits at 0x10
  uint32_t bodyChecksum = 0;         // XOR of the body's whole little-endian words
  std::vector<KalvRecord> records;   // KALV5 records before the first empty name
};

// The XOR of the body's whole 32-bit little-endian words (from 0x40); 0 for a body
// shorter than 4 bytes or a file shorter than the header.
uint32_t PctBodyChecksum(const std::vector<uint8_t>& file);
// Parses the checksum digits (up to 8 hex digits ending at 0x18 or at a non-hex byte).
// Empty when the file is shorter than the header or the digits are not hexadecimal.
std::optional<PctFile> ParsePct(const std::vector<uint8_t>& file);
// The KALV5 record walk: records of 64 bytes from 0x40, ending at the first whose name
// is blank, or at the last whole record in the file.
std::vector<KalvRecord> WalkKalvRecords(const std::vector<uint8_t>& file);
// The block-padded buffer of a NOVA-VEX32-PCT file: length raised to the next multiple
// of 4096, plus 1, filled with 0xFF after the file.
std::vector<uint8_t> BlockPadded(const std::vector<uint8_t>& file);

struct LoadResult {
  bool ok = false;
  std::string consoleUtf8;  // to append to the console (KALV5 listing), may be empty
  std::string statusUtf8;   // status bar part 0 ("" clears it); unset: unchanged
  bool statusChanged = false;
  std::string refusalUtf8;  // non-empty: show this message box
};

struct ConfigSnapshot {
  ConfigKind kind = ConfigKind::None;
  bool configTicked = false;     // "配置文件" box
  bool imageTicked = false;      // "系统配置IMG文件" box
  bool iniMark = false;
  bool novaMark = false;
  int32_t configLength = 0;
  std::vector<uint8_t> configData;  // INI bytes, or the block-padded NOVA buffer
  uint8_t pctHeader[32] = {};
  std::vector<uint8_t> kalvValues;  // one byte per record of the last KALV5 file
  int32_t imageLength = 0;
  std::vector<uint8_t> imageData;
  std::string statusUtf8;        // status bar part 0
};

class ConfigFiles {
 public:
  // The configuration file at path, for need. A failure forgets the configuration
  // (length 0, box unticked, status cleared).
  LoadResult LoadConfig(const std::string& path, ConfigNeed need);
  // A cancelled dialog: only the INI mark is cleared.
  void ConfigCancelled();
  // The image file at path: kept when its extension is "img"; nothing kept otherwise
  // (still a success). A file that cannot be read is refused.
  LoadResult LoadImage(const std::string& path);
  void ForgetConfig();
  void ForgetImage();

  ConfigSnapshot Snapshot() const;

 private:
  void RefuseConfigLocked();
  mutable std::mutex mutex_;
  ConfigSnapshot s_;
};

}  // namespace ol::console
