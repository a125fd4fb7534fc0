// Boot and production program files for tests and demonstrations: a tag at its offset,
// a version text where the file kind has one, and seeded filler bytes elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ol::sim {

// Seeded filler bytes (never the tags' letters by accident at the tag offsets).
std::vector<uint8_t> SeededBytes(size_t size, uint32_t seed);

// A boot image: tag is one of the boot tags ("KALV5-BOOT      ", "VEX-M3-BOOT     ",
// "VOLTAN2-BOOT    ", ...) placed at its offset, with version at the version offset.
std::vector<uint8_t> BuildBootFile(const std::string& tag, size_t size, const std::string& version = "V1.02",
                                   uint32_t seed = 7);
// A production program: "KALV5-CTRL-" + typeChar at 128 (CTRL), "KALV5-FONT      " at 0
// (SFLASH), "KALV5-FILESYS" at 128 with the identity word at 144 (FILESYS), "KALV5-USER" at
// 128 (USER), "KALV5-NOR-SPACE" at 0 (space table).
std::vector<uint8_t> BuildCtrlProgram(char typeChar, size_t size, uint32_t seed = 11);
std::vector<uint8_t> BuildSflashProgram(size_t size, uint32_t seed = 12);
std::vector<uint8_t> BuildFilesysProgram(uint16_t identity, size_t size, uint32_t seed = 13);
std::vector<uint8_t> BuildUserProgram(size_t size, uint32_t seed = 14);
std::vector<uint8_t> BuildSpaceTable(size_t size, uint32_t seed = 15);

}  // namespace ol::sim
