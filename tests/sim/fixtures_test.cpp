/*
 * Checks the byte layouts the simulation's fixture builders produce, reading fields back at fixed
 * offsets with Text and Le32. It covers the module file header, its class-field variants and the
 * requirements trailer that follows the image. It also covers the OS package, the base system
 * package directory and the EEPROM description block. It checks the demonstration installation
 * written to disk, and that an atomic write into a missing folder reports an error.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "sim/Fixtures.h"
#include "sim/SimBytes.h"
#include "tests/sim/SlaveEnd.h"

namespace ol::sim {
namespace {

using Bytes = std::vector<uint8_t>;

// Returns the whole file as bytes; a file that cannot be opened gives an empty vector.
Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(Fixtures, ModuleFileHeaderFields) {
  ModuleFileSpec s;
  s.kind = "DRV";
  s.name = "PrinterDrv";
  s.type = "Thermal";
  s.version = "01-00-04";
  s.created = "2026-02-03";
  s.attribute = 0xA1B2C3D4;
  s.importantSize = 4096;
  s.bodySize = 1000;
  Bytes f = BuildModuleFile(s);
  // 256 header bytes plus the 1000-byte body.
  ASSERT_EQ(f.size(), 1256u);
  EXPECT_EQ(Text(f, 0, 16), "NOVA-VEX32-DRV");
  EXPECT_EQ(Text(f, 16, 16), "PrinterDrv");
  EXPECT_EQ(Text(f, 32, 16), "Thermal");
  EXPECT_EQ(Text(f, 48, 16), "01-00-04");
  EXPECT_EQ(Text(f, 80, 16), "2026-02-03");
  EXPECT_EQ(Le32(f, 124), 0xA1B2C3D4u);
  EXPECT_EQ(Le32(f, 132), 4096u);
  // By default the image size field at 164 equals the file length; imageSizeField overrides it.
  EXPECT_EQ(Le32(f, 164), 1256u);
  EXPECT_EQ(Text(f, 176, 16), "Supervisor");
  s.imageSizeField = 5000;  // a file shorter than its image size
  EXPECT_EQ(Le32(BuildModuleFile(s), 164), 5000u);
}

// The class field at 176 holds either the class text, 16 zero bytes or 16 0xFF bytes, depending on
// the chosen variant.
TEST(Fixtures, ClassFieldVariants) {
  struct Case {
    ClassField field;
    Bytes first;
  } cases[] = {
      {ClassField::Set, {'S', 'y', 's', 't', 'e', 'm'}},
      {ClassField::Empty, Bytes(16, 0x00)},
      {ClassField::Unset, Bytes(16, 0xFF)},
  };
  for (const auto& c : cases) {
    ModuleFileSpec s;
    s.cls = "System";
    s.classField = c.field;
    Bytes f = BuildModuleFile(s);
    EXPECT_EQ(Bytes(f.begin() + 176, f.begin() + 176 + static_cast<long>(c.first.size())), c.first);
  }
}

TEST(Fixtures, ApiEditionTrailerFollowsTheImage) {
  ModuleFileSpec s;
  s.bodySize = 100;
  s.requirements = {{"SysLib", "01-00-01"}, {"NOVA-VEX32-CTRL", "01-06-05"}};
  Bytes f = BuildModuleFile(s);
  // 256 header plus 100 body puts the trailer at 356. Its 32-byte head is the magic and the count
  // at 372. Each of the two requirements then takes 32 bytes, a 16-byte name and a 16-byte
  // version.
  ASSERT_EQ(f.size(), 356u + 32 + 64);
  EXPECT_EQ(std::string(f.begin() + 356, f.begin() + 372), "NOVA-API-EDITION");
  EXPECT_EQ(Le32(f, 372), 2u);
  EXPECT_EQ(Text(f, 388, 16), "SysLib");
  EXPECT_EQ(Text(f, 404, 16), "01-00-01");
  // The name fills 15 of its 16 bytes, so it is compared raw.
  EXPECT_EQ(std::string(f.begin() + 420, f.begin() + 435), "NOVA-VEX32-CTRL");
  EXPECT_EQ(Text(f, 436, 16), "01-06-05");
}

TEST(Fixtures, OsPackageFields) {
  OsPackageSpec s;
  s.version = "01-05-02 SF25";
  s.size = 3000;
  Bytes f = BuildOsPackage(s);
  ASSERT_EQ(f.size(), 3000u);
  // An OS package does not begin with the module prefix; its marker sits at offset 8, the version
  // at 24 and the creation text at 40.
  EXPECT_NE(std::string(f.begin(), f.begin() + 11), "NOVA-VEX32-");
  EXPECT_EQ(std::string(f.begin() + 8, f.begin() + 23), "NOVA-VEX32-CTRL");
  EXPECT_EQ(Text(f, 24, 16), "01-05-02 SF25");
  EXPECT_EQ(Text(f, 40, 16), s.created);
}

TEST(Fixtures, BaseSystemPackageDirectoryAndImages) {
  Bytes os = BuildOsPackage({}), drv(700, 0x42);
  Bytes f = BuildBaseSystemPackage({{"NOVA-VEX32-CTRL ", "OSDOWNLOAD", "", "01-06-05", os},
                                    {"NOVA-VEX32-DRV", "PrinterDrv", "Thermal", "01-00-03", drv}});
  // The count is at 48 and the directory offset at 52. Each directory entry is 80 bytes, with the
  // image size at +64 and its offset in the package at +68.
  EXPECT_EQ(Le32(f, 48), 2u);
  const uint32_t dir = Le32(f, 52);
  for (int i = 0; i < 2; ++i) {
    const size_t d = dir + 80 * i;
    const Bytes& img = i == 0 ? os : drv;
    EXPECT_EQ(Le32(f, d + 64), img.size());
    const uint32_t at = Le32(f, d + 68);
    ASSERT_LE(at + img.size(), f.size());
    EXPECT_EQ(Bytes(f.begin() + at, f.begin() + at + static_cast<long>(img.size())), img);
  }
  // The trailing space in the first entry's name is kept as written, so all 16 bytes are compared.
  EXPECT_EQ(std::string(f.begin() + dir, f.begin() + dir + 16), "NOVA-VEX32-CTRL ");
  EXPECT_EQ(Text(f, dir + 16, 16), "OSDOWNLOAD");
  EXPECT_EQ(Text(f, dir + 80, 16), "NOVA-VEX32-DRV");
  EXPECT_EQ(Text(f, dir + 80 + 32, 16), "Thermal");
}

TEST(Fixtures, EepromDescriptionBlock) {
  EepromImageSpec s;
  // The last field ends at 232 (222 + 10), so the image must grow past the requested 200.
  s.size = 200;  // shorter than the block's end: grown to hold it
  Bytes f = BuildEepromImage(s);
  ASSERT_GE(f.size(), 232u);
  EXPECT_EQ(Text(f, 128, 22), "Keypad");
  EXPECT_EQ(Text(f, 152, 2), "01");
  EXPECT_EQ(Text(f, 154, 36), "Keypad EEPROM");
  EXPECT_EQ(Text(f, 190, 32), "KP-200");
  EXPECT_EQ(Text(f, 222, 10), "HW1.0");
}

TEST(Fixtures, DemoInstallation) {
  test::TempFolder tmp;
  DemoInstallation demo;
  std::string error;
  ASSERT_TRUE(MakeDemoInstallation(tmp.Path() + "/install", demo, &error)) << error;
  Bytes ini = ReadAll(demo.configPath);
  EXPECT_EQ(std::string(ini.begin(), ini.end()), "[CTLFile]\r\nFileName=VEXBase.pkg\r\n");
  Bytes base = ReadAll(demo.basePackagePath);
  ASSERT_FALSE(base.empty());
  // The base package's directory lists four images, matching the four module files below.
  EXPECT_EQ(Le32(base, 48), 4u);
  ASSERT_EQ(demo.moduleFiles.size(), 4u);
  for (const auto& path : demo.moduleFiles) {
    Bytes f = ReadAll(path);
    ASSERT_GE(f.size(), 256u) << path;
    std::string ext = path.substr(path.size() - 3);
    // A module file must carry its own three-letter extension after the prefix and be at least as
    // long as its image size field; any other file must be an OS package.
    if (Text(f, 0, 11) == "NOVA-VEX32-") {
      EXPECT_EQ(std::string(f.begin() + 11, f.begin() + 14), ext) << path;
      EXPECT_GE(f.size(), Le32(f, 164)) << path;
    } else {
      EXPECT_EQ(std::string(f.begin() + 8, f.begin() + 23), "NOVA-VEX32-CTRL") << path;
    }
  }
  EXPECT_EQ(ReadAll(demo.eepromImage).size(), 256u);
  EXPECT_FALSE(demo.terminal.drivers.empty());
  // Nothing half-written is left behind.
  for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.Path()))
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
}

TEST(Fixtures, WriteIntoAMissingFolderFailsCleanly) {
  std::string error;
  // Writing into a folder that does not exist must fail and set the error text.
  EXPECT_FALSE(WriteFileAtomic("/nonexistent-folder/x.bin", Bytes(10, 1), &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace ol::sim
