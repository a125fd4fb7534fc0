// Fuzzes what the core board sends and what reaches the workbook: report payloads parsed
// and turned into cells, serials padded and framed, and cell texts made fit for the file.
//
// Input layout: byte 0 picks the part (0 report and cells, 1 serial, 2 cell text), the
// rest is its input.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "coretest/CoreBoardReport.h"

namespace {

// True when s is well-formed UTF-8 without NUL bytes.
bool ValidUtf8(const std::string& s, size_t* chars) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = c == 0 ? 0 : c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  *chars = n;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ol::coretest;
  if (size < 1) return 0;
  const uint8_t* in = data + 1;
  const size_t n = size - 1;
  switch (data[0] % 3) {
    case 0: {
      const BoardReport r = ParseBoardReport(in, n);
      if (r.serial.size() > kSerialLength || r.text.find('\0') != std::string::npos) std::abort();
      if (r.text.size() > (n > 16 ? n - 16 : 0)) std::abort();
      const int32_t row = AdvanceRow(static_cast<int32_t>(r.startupMs % (kMaxRow + 2)), r.step);
      if (row < 1 || row > kMaxRow + 1) std::abort();
      for (const CellRecord& c : EventCells(row, r.step, r.serial, "00:00:00", r.text))
        if (c.row != row || c.col < 1 || c.col > kColumns) std::abort();
      if (StartupSeconds(r.startupMs).size() < 5) std::abort();
      break;
    }
    case 1: {
      const std::string padded = PadSerial(std::string(reinterpret_cast<const char*>(in), n));
      if (padded.size() != kSerialLength) std::abort();
      const auto f = SerialFrame(padded);
      uint8_t x = 0;
      for (size_t i = 3; i < 3 + kSerialLength; ++i) x ^= f[i];
      if (f.size() != kSerialLength + 5 || f[0] != 0x02 || f[2] != 0x20 || f[35] != x || f[36] != 0x03) std::abort();
      break;
    }
    default: {
      const std::string once = CellText(std::string(reinterpret_cast<const char*>(in), n));
      size_t chars = 0;
      if (!ValidUtf8(once, &chars) || chars > kMaxCellChars) std::abort();
      if (CellText(once) != once) std::abort();
      break;
    }
  }
  return 0;
}
