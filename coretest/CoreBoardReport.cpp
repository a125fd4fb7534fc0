/*
 * Turns the core board's report payloads and operator input into bytes and workbook cells, with no
 * I/O. ParseBoardReport reads fixed little-endian offsets, and PadSerial and SerialFrame build the
 * 32-byte serial and its frame. AdvanceRow and EventCells place one event in the sheet, and
 * CellText makes any text storable in a cell.
 */
#include "coretest/CoreBoardReport.h"

#include <algorithm>
#include <cstdio>

namespace ol::coretest {
namespace {

// Bytes past n read as zero, so a short payload never reads out of bounds.
uint32_t Le32At(const uint8_t* p, size_t n, size_t off) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i)
    if (off + i < n) v |= static_cast<uint32_t>(p[off + i]) << (8 * i);
  return v;
}

// Bytes [off, off + max) of the payload, ending at the first zero byte.
std::string TextAt(const uint8_t* p, size_t n, size_t off, size_t max) {
  std::string s;
  for (size_t i = off; i < n && i - off < max && p[i] != 0; ++i) s += static_cast<char>(p[i]);
  return s;
}

}  // namespace

BoardReport ParseBoardReport(const uint8_t* payload, size_t n) {
  BoardReport r;
  // A null payload gives type 0 with empty fields; a type other than 1 or 2 keeps only its type.
  if (!payload) return r;
  r.type = Le32At(payload, n, 0);
  if (r.type == 1) {
    r.step = static_cast<int32_t>(Le32At(payload, n, 4));
    // The text runs from offset 16 to the first zero byte or the payload's end. For step 1 the
    // same bytes, cut at 32, are also the serial.
    r.text = TextAt(payload, n, 16, n);
    if (r.step == kStepSerialRequest) r.serial = TextAt(payload, n, 16, kSerialLength);
  } else if (r.type == 2) {
    r.serial = TextAt(payload, n, 16, kSerialLength);
    r.startupMs = Le32At(payload, n, 48);
  }
  return r;
}

std::string PadSerial(const std::string& gbk) {
  std::string out;
  for (size_t i = 0; i < gbk.size();) {
    const auto c = static_cast<unsigned char>(gbk[i]);
    // A byte 0x81..0xFE with a byte after it starts a two-byte GBK character, and the pair is
    // taken whole or not at all. For example, 31 ASCII bytes followed by a pair give the 31 bytes
    // plus one blank.
    const size_t len = (c >= 0x81 && c <= 0xFE && i + 1 < gbk.size()) ? 2 : 1;
    if (out.size() + len > kSerialLength) break;
    out.append(gbk, i, len);
    i += len;
  }
  out.resize(kSerialLength, ' ');
  return out;
}

std::vector<uint8_t> SerialFrame(const std::string& padded) {
  std::vector<uint8_t> f = {0x02, 0x00, 0x20};
  uint8_t x = 0;
  for (size_t i = 0; i < kSerialLength; ++i) {
    // Exactly 32 bytes go out: a shorter input is padded with blanks and a longer one is cut. The
    // check byte is the XOR of these 32 bytes only, not of the header.
    const uint8_t b = i < padded.size() ? static_cast<uint8_t>(padded[i]) : ' ';
    f.push_back(b);
    x ^= b;
  }
  f.push_back(x);
  f.push_back(0x03);
  return f;
}

std::string StartupSeconds(uint32_t ms) {
  char buf[32];
  // The remainder is zero-padded to three digits, so 62 ms gives "0.062".
  std::snprintf(buf, sizeof buf, "%u.%03u", ms / 1000, ms % 1000);
  return buf;
}

std::string ClockText(const std::tm& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

int32_t AdvanceRow(int32_t row, int32_t step) {
  int32_t by = 1;
  // Step 3 moves two rows once past row 2, step 26 stays on the row, and every other step moves
  // one. The 64-bit sum cannot overflow before the cap; row 1048576 gives 1048577 and stays there.
  if (step == kStepSerialDone) by = row > 2 ? 2 : 1;
  else if (step == kStepSameRow) by = 0;
  // Past the last row of a sheet the records are discarded; the count stops there.
  return static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(row) + by, int64_t{kMaxRow} + 1));
}

std::string WithoutLeadingCrLf(const std::string& text) {
  // rfind from position 0 only tests whether the text starts with CR LF.
  return text.rfind("\r\n", 0) == 0 ? text.substr(2) : text;
}

std::vector<CellRecord> EventCells(int32_t row, int32_t step, const std::string& serial,
                                   const std::string& clock, const std::string& text) {
  std::vector<CellRecord> cells;
  // Column 1 holds the serial between single quotes. Steps 28 to 34 put their text in column 4,
  // and only step 30 also labels column 3.
  cells.push_back({row, 1, "'" + serial + "'"});
  cells.push_back({row, 2, clock});
  if (step == kStepSerialDone) {
    cells.push_back({row, 3, kTextSerialDone});
  } else if (step == kStepPinError) {
    cells.push_back({row, 3, kTextPinError});
    cells.push_back({row, 4, text});
  } else if (step >= 28 && step <= 34) {
    if (step == kStepHardwareVersion) cells.push_back({row, 3, kTextHardwareVersion});
    cells.push_back({row, 4, WithoutLeadingCrLf(text)});
  } else {
    cells.push_back({row, 3, WithoutLeadingCrLf(text)});
  }
  return cells;
}

std::string CellText(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  size_t chars = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  // Each kept character or '?' counts once toward kMaxCellChars; dropped NULs do not count.
  for (size_t i = 0; i < n && chars < kMaxCellChars;) {
    const unsigned char c = p[i];
    if (c == 0) {
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    // The lead byte gives the length and its payload bits. A stray continuation byte, or 0xF8 and
    // above, leaves len at 0 and becomes '?'.
    if (c < 0x80) len = 1, cp = c;
    else if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
    bool valid = len > 0 && i + len <= n;
    for (size_t k = 1; valid && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) valid = false;
      else cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not text either.
    if (valid && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
                  (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF))
      valid = false;
    if (valid) {
      out.append(in, i, len);
      i += len;
    } else {
      out += '?';
      ++i;
    }
    ++chars;
  }
  return out;
}

}  // namespace ol::coretest
