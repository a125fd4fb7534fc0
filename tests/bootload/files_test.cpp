// Boot and production program files: tags, boot types, texts, download length.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "bootload/BootFiles.h"
#include "platform/temp_dir.h"
#include "sim/BootFixtures.h"

namespace ol {
namespace {

using sim::BuildBootFile;

// Converts bytes to a string for TempDir::Write, which takes text.
std::string Str(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Grows the buffer when the text runs past its end, then overwrites. Bytes added by the resize are
// zero. For example, a 1000-byte buffer, offset 995 and "CCYZ-" need no growth; offset 998 would
// grow it to 1003.
void PutText(std::vector<uint8_t>& b, size_t off, const std::string& t) {
  if (b.size() < off + t.size()) b.resize(off + t.size());
  std::memcpy(b.data() + off, t.data(), t.size());
}

struct TagCase {
  const char* name;
  std::vector<uint8_t> file;
  int bootType;
  std::string typeText;
  std::string versionText;
  bool production;
};

// The table's expectations: boot type 16 for the KALV5, NOVA, VOLTAN3 and VEX tags, 32 for
// VOLTAN2, and 17 for the factory "KALV5-CTRL-" tag, which wins when a boot tag is also present.
// Only KALV5-BOOT sets productionPrograms.
TEST(BootFiles, BootTagTable) {
  std::vector<uint8_t> ctrlAndBoot = BuildBootFile("KALV5-BOOT      ", 4096);
  PutText(ctrlAndBoot, 128, "KALV5-CTRL-");
  std::vector<uint8_t> noBlanks = sim::SeededBytes(4096, 3);
  // Only the ten tag characters are written, without the trailing blanks of the padded form, and
  // the table expects no match.
  PutText(noBlanks, 256, "KALV5-BOOT");
  std::vector<uint8_t> shortVoltan = BuildBootFile("VOLTAN2-BOOT    ", 30000);
  // 22416 bytes keep the VOLTAN2 tag, but the table expects an empty version.
  shortVoltan.resize(22416);  // the tag, but no room for a version
  // The two truncations below show where things sit. With 275 bytes, three version characters
  // ("V1.") remain, so the version starts at byte 272. With 271 bytes, the tag itself is cut and
  // boot type is 0.
  std::vector<uint8_t> kalv5 = BuildBootFile("KALV5-BOOT      ", 2048, "V1.02");
  std::vector<TagCase> cases = {
      {"kalv5 boot", BuildBootFile("KALV5-BOOT      ", 2048, "V2.01"), 16, "KALV5-BOOT      ", "V2.01", true},
      {"nova 612", BuildBootFile("NOVA-612-CTRL   ", 2048, "N1"), 16, "NOVA-612-CTRL   ", "N1", false},
      {"gbk version", BuildBootFile("KALV5-BOOT      ", 2048, "\xD6\xD5\xB6\xCB V1"), 16, "KALV5-BOOT      ",
       "终端 V1", true},
      {"voltan3", BuildBootFile("VOLTAN3-BOOT    ", 2048, "3.3"), 16, "VOLTAN3-BOOT    ", "3.3", false},
      {"vex m3 at 512", BuildBootFile("VEX-M3-BOOT     ", 2048, "M3V"), 16, "VEX-M3-BOOT     ", "M3V", false},
      {"voltan2 rom", BuildBootFile("VOLTAN2-BOOT    ", 40000, "R2"), 32, "VOLTAN2-BOOT    ", "R2", false},
      {"voltan2 cut", shortVoltan, 32, "VOLTAN2-BOOT    ", "", false},
      {"factory", BuildBootFile("KALV5-CTRL-", 1024), 17, "", "", false},
      {"ctrl wins over boot", ctrlAndBoot, 17, "", "", false},
      {"boot without blanks", noBlanks, 0, "", "", false},
      {"version cut by the file end", std::vector<uint8_t>(kalv5.begin(), kalv5.begin() + 275), 16,
       "KALV5-BOOT      ", "V1.", true},
      {"tag cut by the file end", std::vector<uint8_t>(kalv5.begin(), kalv5.begin() + 271), 0, "", "", false},
      {"empty", {}, 0, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BootTagMatch m = MatchBootTag(c.file);
    EXPECT_EQ(m.bootType, c.bootType);
    EXPECT_EQ(m.typeText, c.typeText);
    EXPECT_EQ(m.versionText, c.versionText);
    EXPECT_EQ(m.productionPrograms, c.production);
  }
}

// For 1001 bytes, 1001/1024 = 0.9775 is shown as "0.978 KB(1001 Bytes)". The checksum text is
// zlib's crc32 of the whole file.
TEST(BootFiles, ChosenFileTextsAndRefusal) {
  test::TempDir dir;
  std::vector<uint8_t> boot = BuildBootFile("KALV5-BOOT      ", 1001, "V1.00");
  dir.Write("boot.bin", Str(boot));
  BootFileInfo info;
  ASSERT_EQ(ChooseBootFile(dir / "boot.bin", info), FileChoice::Ok);
  EXPECT_EQ(info.bootType, 16);
  EXPECT_EQ(info.sizeText, "0.978 KB(1001 Bytes)");
  char crc[16];
  // 16 characters hold "0x", up to 16 hex digits of a 64-bit long, or 8 of a 32-bit value, plus
  // the terminator.
  std::snprintf(crc, sizeof(crc), "0x%lX", crc32(0, boot.data(), static_cast<uInt>(boot.size())));
  EXPECT_EQ(info.checksumText, crc);
  EXPECT_EQ(info.downloadLength, 1001u);

  dir.Write("other.bin", std::string(600, 'x'));
  // A refusal clears what the previous successful choice left in info: bootType, path and
  // versionText.
  EXPECT_EQ(ChooseBootFile(dir / "other.bin", info), FileChoice::Refused);
  EXPECT_EQ(info.bootType, 0);
  EXPECT_TRUE(info.path.empty());
  EXPECT_TRUE(info.versionText.empty());
  EXPECT_EQ(ChooseBootFile(dir / "missing.bin", info), FileChoice::OpenFailed);
}

// 137 bytes end inside the user program's tag, so the file must be refused.
std::vector<uint8_t> ShortUser() {
  std::vector<uint8_t> b = sim::BuildUserProgram(700);
  b.resize(137);
  return b;
}

TEST(BootFiles, ProgramTags) {
  test::TempDir dir;
  std::vector<uint8_t> voice = sim::SeededBytes(600, 1);
  PutText(voice, 0, "KALV5-VOICE     ");
  std::vector<uint8_t> halfSpace = sim::SeededBytes(600, 1);
  // Only the first ten characters of the space table tag are present, and the file is expected to
  // be refused.
  PutText(halfSpace, 0, "KALV5-NOR-xxxxx");
  struct Case {
    const char* name;
    ProgramFile kind;
    std::vector<uint8_t> file;
    bool ok;
  } cases[] = {
      {"ctrl", ProgramFile::Ctrl, sim::BuildCtrlProgram('3', 700), true},
      {"ctrl missing", ProgramFile::Ctrl, sim::BuildUserProgram(700), false},
      {"sflash font", ProgramFile::Sflash, sim::BuildSflashProgram(700), true},
      {"sflash voice", ProgramFile::Sflash, voice, true},
      {"filesys", ProgramFile::Filesys, sim::BuildFilesysProgram(0x1234, 700), true},
      {"user", ProgramFile::User, sim::BuildUserProgram(700), true},
      {"user cut inside its tag", ProgramFile::User, ShortUser(), false},
      {"space table", ProgramFile::SpaceTable, sim::BuildSpaceTable(700), true},
      {"space table first 10 only", ProgramFile::SpaceTable, halfSpace, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write("p.bin", Str(c.file));
    // id starts at 0, so only the filesys case, which checks it, relies on ChooseProgramFile
    // writing it.
    uint16_t id = 0;
    EXPECT_EQ(ChooseProgramFile(c.kind, dir / "p.bin", &id), c.ok ? FileChoice::Ok : FileChoice::Refused);
    if (c.kind == ProgramFile::Filesys && c.ok) {
      EXPECT_EQ(id, 0x1234);
    }
  }
  EXPECT_EQ(ChooseProgramFile(ProgramFile::Ctrl, dir / "none.bin"), FileChoice::OpenFailed);
  EXPECT_STREQ(ProgramRefusalText(ProgramFile::SpaceTable), "此文件非KALV5的NORFLASH空间分配表，请重新选择!");
}

// With an underscore in the title, the version is "V" plus the text after the last underscore.
// Otherwise the file is searched for "CCYZ-". At match m, the 5 version bytes sit at m-8..m-4 and
// the type character at m+5.
TEST(BootFiles, CtrlVersionTexts) {
  std::vector<uint8_t> type2 = sim::BuildCtrlProgram('2', 1000);
  std::vector<uint8_t> ccyz = sim::BuildCtrlProgram('2', 1000);
  // "1.2.3" occupies bytes 400-404 and "CCYZ" starts at 408. So m-8 is 400, giving version
  // "1.2.3", and m+5 is 413, holding '3'.
  PutText(ccyz, 400, "1.2.3xxxCCYZ-3");  // version 5 bytes at m-8..m-4, type character at m+5
  std::vector<uint8_t> ccyzAtStart = sim::BuildCtrlProgram('2', 1000);
  // m is 2, so m-8 falls before the file; the version is empty but the type '3' is still read.
  PutText(ccyzAtStart, 2, "CCYZ-3");  // only two bytes before it: no bytes before the file's start
  std::vector<uint8_t> ccyzAtEnd = sim::BuildCtrlProgram('2', 1000);
  // The match fills bytes 995-999, so m+5 is 1000, past the end. No text results and type3 stays
  // false.
  PutText(ccyzAtEnd, 995, "CCYZ-");  // ends the file: no type character after it
  struct Case {
    const char* name;
    std::string title;
    std::vector<uint8_t> file;
    std::string text;
    bool type3;
  } cases[] = {
      {"title underscore", "CTRL_2.10", type2, "2型 V2.10", false},
      {"last underscore", "A_B_3.01", sim::BuildCtrlProgram('3', 1000), "3型 V3.01", true},
      {"ccyz search", "CTRL", ccyz, "3型 1.2.3", true},
      {"ccyz near the start", "CTRL", ccyzAtStart, "3型 ", true},
      {"ccyz too late", "CTRL", ccyzAtEnd, "", false},
      {"neither", "CTRL", type2, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CtrlVersion v = CtrlVersionOf(c.title, c.file);
    EXPECT_EQ(v.versionText, c.text);
    EXPECT_EQ(v.type3, c.type3);
  }
  EXPECT_EQ(FileTitle("/x/y/CTRL_2.10.bin"), "CTRL_2.10");
}

// When the file's size equals the recorded length, the buffer is the file unchanged and the size
// text is kept.
TEST(BootFiles, DownloadLengthFollowsTheFile) {
  test::TempDir dir;
  std::vector<uint8_t> boot = BuildBootFile("KALV5-BOOT      ", 1001);
  dir.Write("b.bin", Str(boot));
  DownloadImage img;
  ASSERT_TRUE(BuildDownloadImage(dir / "b.bin", 16, 1001, img));
  EXPECT_EQ(img.downloadLength, 1001u);
  EXPECT_FALSE(img.sizeTextChanged);
  EXPECT_EQ(img.buffer, boot);

  std::vector<uint8_t> grown = boot;
  grown.push_back(1);
  grown.push_back(2);  // 1003 bytes
  dir.Write("b.bin", Str(grown));
  ASSERT_TRUE(BuildDownloadImage(dir / "b.bin", 16, 1001, img));
  // After the file grows to 1003 bytes, the length becomes 1008 and bytes 1003-1007 are 0xFF. The
  // new text uses 1008/1024 = 0.984, with a space before the parenthesis, unlike ChooseBootFile's
  // text.
  EXPECT_EQ(img.downloadLength, 1008u);
  EXPECT_TRUE(img.sizeTextChanged);
  EXPECT_EQ(img.sizeText, "0.984 KB (1008 Bytes)");
  ASSERT_EQ(img.buffer.size(), 1008u);
  EXPECT_TRUE(std::equal(grown.begin(), grown.end(), img.buffer.begin()));
  for (size_t i = 1003; i < 1008; ++i) EXPECT_EQ(img.buffer[i], 0xFF);

  // Type 32: always the ROM loader's 22528 bytes, whatever the file's size.
  for (size_t size : {size_t{22500}, size_t{40000}}) {
    std::vector<uint8_t> rom = BuildBootFile("VOLTAN2-BOOT    ", size);
    dir.Write("r.bin", Str(rom));
    ASSERT_TRUE(BuildDownloadImage(dir / "r.bin", 32, static_cast<uint32_t>(size), img));
    ASSERT_EQ(img.downloadLength, 22528u);
    // A shorter ROM file is padded with 0xFF up to 22528 bytes; a longer one is cut to its first
    // 22528.
    EXPECT_TRUE(std::equal(img.buffer.begin(), img.buffer.begin() + std::min<size_t>(size, 22528), rom.begin()));
    if (size < 22528) {
      EXPECT_EQ(img.buffer.back(), 0xFF);
    }
  }
  EXPECT_FALSE(BuildDownloadImage(dir / "gone.bin", 16, 10, img));
}

}  // namespace
}  // namespace ol
