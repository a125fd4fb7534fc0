/*
 * Builds program images for the simulator. Each starts as seeded filler bytes, and Put then writes
 * the kind's tag and any version text at fixed offsets, growing the buffer when a write would run
 * past its end.
 */
#include "sim/BootFixtures.h"

#include <cstring>

namespace ol::sim {

namespace {

void Put(std::vector<uint8_t>& b, size_t off, const std::string& text) {
  // A size smaller than the offset plus the text grows the buffer with zeros, so a small size
  // still holds the whole tag.
  if (b.size() < off + text.size()) b.resize(off + text.size(), 0);
  std::memcpy(b.data() + off, text.data(), text.size());
}

size_t TagOffset(const std::string& tag) {
  if (tag == "VEX-M3-BOOT     ") return 512;
  if (tag == "VOLTAN2-BOOT    ") return 22400;
  if (tag == "KALV5-CTRL-") return 128;
  return 256;
}

}  // namespace

std::vector<uint8_t> SeededBytes(size_t size, uint32_t seed) {
  std::vector<uint8_t> b(size);
  // Xorshift steps, so equal seeds give equal bytes; each byte is bits 7..14 of the state.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<uint8_t>(x >> 7);
  }
  return b;
}

std::vector<uint8_t> BuildBootFile(const std::string& tag, size_t size, const std::string& version, uint32_t seed) {
  std::vector<uint8_t> b = SeededBytes(size, seed);
  size_t off = TagOffset(tag);
  Put(b, off, tag);
  if (tag != "KALV5-CTRL-") {
    std::string v = version;
    v.resize(16, '\0');
    // The version is padded or cut to 16 bytes and placed 48 past the tag for VEX-M3 and 16 past
    // it otherwise.
    Put(b, off + (tag == "VEX-M3-BOOT     " ? 48 : 16), v);
  }
  return b;
}

std::vector<uint8_t> BuildCtrlProgram(char typeChar, size_t size, uint32_t seed) {
  std::vector<uint8_t> b = SeededBytes(size, seed);
  Put(b, 128, std::string("KALV5-CTRL-") + typeChar);
  return b;
}

std::vector<uint8_t> BuildSflashProgram(size_t size, uint32_t seed) {
  std::vector<uint8_t> b = SeededBytes(size, seed);
  Put(b, 0, "KALV5-FONT      ");
  return b;
}

std::vector<uint8_t> BuildFilesysProgram(uint16_t identity, size_t size, uint32_t seed) {
  std::vector<uint8_t> b = SeededBytes(size, seed);
  Put(b, 128, "KALV5-FILESYS");
  // Grown so the identity word fits even for a small size; it is stored low byte first.
  if (b.size() < 146) b.resize(146);
  b[144] = static_cast<uint8_t>(identity);
  b[145] = static_cast<uint8_t>(identity >> 8);
  return b;
}

std::vector<uint8_t> BuildUserProgram(size_t size, uint32_t seed) {
  std::vector<uint8_t> b = SeededBytes(size, seed);
  Put(b, 128, "KALV5-USER");
  return b;
}

std::vector<uint8_t> BuildSpaceTable(size_t size, uint32_t seed) {
  std::vector<uint8_t> b = SeededBytes(size, seed);
  Put(b, 0, "KALV5-NOR-SPACE");
  return b;
}

}  // namespace ol::sim
