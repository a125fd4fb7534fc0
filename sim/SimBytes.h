// Byte helpers of the device models: little-endian fields, fixed-width text fields
// and the module checksum, written for the device side on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ol::sim {

inline uint16_t Le16(std::span<const uint8_t> b, size_t off) {
  if (off + 2 > b.size()) return 0;
  return static_cast<uint16_t>(b[off] | (b[off + 1] << 8));
}

inline uint32_t Le32(std::span<const uint8_t> b, size_t off) {
  if (off + 4 > b.size()) return 0;
  return static_cast<uint32_t>(b[off]) | (static_cast<uint32_t>(b[off + 1]) << 8) |
         (static_cast<uint32_t>(b[off + 2]) << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}

// Writers grow the buffer when needed, so building a message never writes past it.
inline void SetLe16(std::vector<uint8_t>& b, size_t off, uint16_t v) {
  if (b.size() < off + 2) b.resize(off + 2);
  b[off] = static_cast<uint8_t>(v);
  b[off + 1] = static_cast<uint8_t>(v >> 8);
}

inline void SetLe32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  if (b.size() < off + 4) b.resize(off + 4);
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A fixed-width text field: the text's bytes, cut at width, the rest NUL.
inline void SetText(std::vector<uint8_t>& b, size_t off, size_t width, const std::string& text) {
  if (b.size() < off + width) b.resize(off + width);
  for (size_t i = 0; i < width; ++i) b[off + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
}

// A fixed-width text field read back: up to the first NUL or the field's end.
inline std::string Text(std::span<const uint8_t> b, size_t off, size_t width) {
  std::string out;
  for (size_t i = 0; i < width && off + i < b.size() && b[off + i] != 0; ++i) out.push_back(static_cast<char>(b[off + i]));
  return out;
}

// CRC-16/IBM-3740: polynomial 0x1021, start 0xFFFF, no reflection, no final XOR.
inline uint16_t Crc16Ibm3740(std::span<const uint8_t> data) {
  uint16_t crc = 0xFFFF;
  for (uint8_t byte : data) {
    crc ^= static_cast<uint16_t>(byte) << 8;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

// The 36 bytes of a serial number frame after its 0x02: 00 22, the 32 serial bytes,
// their XOR, 0x03. Null when right, otherwise what is wrong.
inline const char* SerialFrameFault(std::span<const uint8_t, 36> rest) {
  uint8_t x = 0;
  for (size_t i = 2; i < 34; ++i) x ^= rest[i];
  if (rest[0] != 0x00 || rest[1] != 0x22) return "header is not 02 00 22";
  if (rest[34] != x) return "check byte wrong";
  if (rest[35] != 0x03) return "no 0x03 at the end";
  return nullptr;
}

}  // namespace ol::sim
