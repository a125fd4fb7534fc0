// TIM card files on the PC side: the "TIMCard" folder under the data folder, its
// "TimCard.ini" (section "FIDTONAME": "Num", "FID-%d", "NAME-%d"; GBK), the file table,
// the hexadecimal text rules and the data files "<FID>.bin".
//
// Data files are written whole or not at all: a temporary file beside the target is
// renamed over it once every byte is on the disk.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Result.h"

namespace ol::tim {

inline constexpr const char* kFolderName = "TIMCard";
inline constexpr const char* kIniName = "TimCard.ini";
inline constexpr const char* kIniSection = "FIDTONAME";
inline constexpr int kMaxFiles = 32;
inline constexpr size_t kMaxKeyText = 63;  // FID and NAME values are read with this room

struct TimRow {
  std::string fid;   // as in the INI ("EF16"); may be empty
  std::string name;  // description, UTF-8
  std::string path;  // file to send, or the file just received; empty when none
};

// <data folder>/TIMCard/ (with a trailing '/').
std::string TimFolder();
// <data folder>/TIMCard/TimCard.ini
std::string IniPath();

// The content written when "TimCard.ini" is missing or empty: 324 bytes of GBK text.
const std::vector<uint8_t>& DefaultIniBytes();
// Creates the folder and writes the default file when the file is missing or empty.
// False (with the reason) when either cannot be done.
Result EnsureIni(const std::string& iniPath);
// The table of "Num" rows (at most 32) from the INI; names converted from GBK.
std::vector<TimRow> LoadTable(const std::string& iniPath);

// Hexadecimal text to bytes: every character gives a half-byte ("0"-"9", "A"-"F",
// "a"-"f"; anything else 0, not skipped), paired high then low; an odd last half-byte
// makes one more byte with a low half of 0.
std::vector<uint8_t> HexTextToBytes(const std::string& text);
// Two upper-case hexadecimal digits per byte.
std::string BytesToHex(const uint8_t* data, size_t n);
// The 2 bytes an FID text stands for (missing half-bytes are 0).
std::array<uint8_t, 2> FidBytes(const std::string& fid);
// The data file of a row: <folder><FID>.bin. An FID text that is not purely hexadecimal
// digits (it could name another folder) is replaced by the 4 digits of its 2 bytes.
std::string DataFilePath(const std::string& folder, const std::string& fid);

// A file whose extension is "txt" (any case) holds hexadecimal text to convert.
bool IsHexTextFile(const std::string& path);
// Reads a text file whole (L bytes), converts it and writes the first L/2 bytes to
// target. Fails with a reason when the text cannot be read or the target written.
Result ConvertHexTextFile(const std::string& textPath, const std::string& target);

// Writes bytes to path through a temporary file and a rename.
Result WriteFileWhole(const std::string& path, const uint8_t* data, size_t n);
// Reads a whole regular file, refusing one larger than maxBytes.
Result ReadFileWhole(const std::string& path, std::vector<uint8_t>& out, size_t maxBytes);

// Folder import: the path of "<FID>.bin" in folder for every row that has one (else empty).
// folder may lack its trailing '/'.
std::vector<std::string> ImportFolder(const std::vector<TimRow>& rows, const std::string& folder);

}  // namespace ol::tim
