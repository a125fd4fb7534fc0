// Little- and big-endian integer access on byte buffers, for files and frames.
//
// Reads never leave the buffer: a byte at an index past its end reads as 0 (so a
// short header behaves like one padded with zeros). Writes either fit entirely or
// write nothing and return false. All offset arithmetic is overflow-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ol {

// The exclusive-or of n bytes: the check byte of the terminals' frames.
constexpr uint8_t XorOf(const uint8_t* data, size_t n) {
  uint8_t x = 0;
  for (size_t i = 0; i < n; ++i) x ^= data[i];
  return x;
}

// True when n bytes starting at offset lie inside a buffer of the given size.
constexpr bool Fits(size_t size, size_t offset, size_t n) {
  return offset <= size && n <= size - offset;
}

// The byte at index i, or 0 when i is outside the buffer.
constexpr uint8_t ByteAt(std::span<const uint8_t> b, size_t i) { return i < b.size() ? b[i] : 0; }

constexpr uint16_t GetLe16(std::span<const uint8_t> b, size_t off) {
  if (off > SIZE_MAX - 1) return 0;
  return static_cast<uint16_t>(ByteAt(b, off) | (ByteAt(b, off + 1) << 8));
}

constexpr uint32_t GetLe32(std::span<const uint8_t> b, size_t off) {
  if (off > SIZE_MAX - 3) return 0;
  return static_cast<uint32_t>(ByteAt(b, off)) | (static_cast<uint32_t>(ByteAt(b, off + 1)) << 8) |
         (static_cast<uint32_t>(ByteAt(b, off + 2)) << 16) |
         (static_cast<uint32_t>(ByteAt(b, off + 3)) << 24);
}

constexpr uint16_t GetBe16(std::span<const uint8_t> b, size_t off) {
  if (off > SIZE_MAX - 1) return 0;
  return static_cast<uint16_t>((ByteAt(b, off) << 8) | ByteAt(b, off + 1));
}

constexpr uint32_t GetBe32(std::span<const uint8_t> b, size_t off) {
  if (off > SIZE_MAX - 3) return 0;
  return (static_cast<uint32_t>(ByteAt(b, off)) << 24) | (static_cast<uint32_t>(ByteAt(b, off + 1)) << 16) |
         (static_cast<uint32_t>(ByteAt(b, off + 2)) << 8) | static_cast<uint32_t>(ByteAt(b, off + 3));
}

inline bool PutLe16(std::span<uint8_t> b, size_t off, uint16_t v) {
  if (!Fits(b.size(), off, 2)) return false;
  b[off] = static_cast<uint8_t>(v);
  b[off + 1] = static_cast<uint8_t>(v >> 8);
  return true;
}

inline bool PutLe32(std::span<uint8_t> b, size_t off, uint32_t v) {
  if (!Fits(b.size(), off, 4)) return false;
  for (size_t i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
  return true;
}

inline bool PutBe16(std::span<uint8_t> b, size_t off, uint16_t v) {
  if (!Fits(b.size(), off, 2)) return false;
  b[off] = static_cast<uint8_t>(v >> 8);
  b[off + 1] = static_cast<uint8_t>(v);
  return true;
}

inline bool PutBe32(std::span<uint8_t> b, size_t off, uint32_t v) {
  if (!Fits(b.size(), off, 4)) return false;
  for (size_t i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
  return true;
}

// Appending forms for building frames and files.
inline void AppendLe16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

inline void AppendLe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline void AppendBe16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

inline void AppendBe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace ol
