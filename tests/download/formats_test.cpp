/*
 * Checks the byte-level rules of the terminal file formats. It covers classification of offered
 * files by extension and header bytes, module header fields and class completion, the CRC-16,
 * frame and space counts, version comparison, the API-edition trailer, the disk readers for
 * module, EEPROM and base system package files, and the endian helpers. Local builders
 * (ModuleFile, OsPackageFile, Trailer, PackageFile) place each field at a fixed offset, so every
 * test compares what the library reads against bytes it wrote itself. Most tests walk a table of
 * cases under SCOPED_TRACE. Files on disk come from TempFile or mkdtemp folders and are removed
 * afterwards.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "download/Bytes.h"
#include "download/TerminalFiles.h"

namespace {

using ol::Field16;
using ol::FileKind;
using ol::MakeField16;
using ol::RefusalReason;
using Bytes = std::vector<uint8_t>;

// Copies the text without a terminator and grows the buffer when the text runs past its end; the
// bytes after the text keep their earlier values, zero in a freshly sized buffer.
void Put(Bytes& b, size_t off, std::string_view text) {
  if (b.size() < off + text.size()) b.resize(off + text.size());
  std::memcpy(b.data() + off, text.data(), text.size());
}

// Copies all 16 bytes of the field, including any non-text bytes such as 0xFF, which MakeField16
// text could not express.
void PutRaw(Bytes& b, size_t off, const Field16& f) {
  if (b.size() < off + 16) b.resize(off + 16);
  std::memcpy(b.data() + off, f.data(), 16);
}

// Header values of a program module; fileLength 0 makes the file exactly imageSize bytes long.
struct ModuleFields {
  std::string tag = "NOVA-VEX32-APP";
  std::string name = "PayApp";
  std::string type = "POS";
  std::string version = "01-06-03";
  std::string created = "2024-05-06 10:20";
  Field16 cls = MakeField16("Supervisor");
  uint32_t imageSize = 1000;
  uint32_t attribute = 0x11223344;
  uint32_t importantData = 4096;
  size_t fileLength = 0;  // 0: imageSize
};

// A program module file: header, filler up to imageSize, nothing after.
Bytes ModuleFile(const ModuleFields& s) {
  // The buffer is first made at least 256 bytes so every header write fits, then cut to the real
  // length at the end. An imageSize of 100 with fileLength 300 therefore yields a full 300-byte
  // file whose header claims only 100 bytes.
  Bytes b(s.fileLength ? s.fileLength : s.imageSize, 0);
  if (b.size() < 256) b.resize(256);
  // Bytes past the header get a varying i*7 pattern, so copies that are shifted or truncated show
  // up when images are compared.
  for (size_t i = 256; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7);
  Put(b, 0, s.tag);
  Put(b, 16, s.name);
  Put(b, 32, s.type);
  Put(b, 48, s.version);
  Put(b, 80, s.created);
  ol::PutLe32(b, 124, s.attribute);
  ol::PutLe32(b, 132, s.importantData);
  ol::PutLe32(b, 164, s.imageSize);
  PutRaw(b, 176, s.cls);
  b.resize(s.fileLength ? s.fileLength : s.imageSize);
  return b;
}

// Lays out an OS package: a zeroed 64-byte head carrying a fixed 8-byte marker at 0, the CTRL tag
// at 8, the version at 24 and the build date at 40, followed by 0x5A filler.
Bytes OsPackageFile(std::string_view version, size_t length = 4000) {
  Bytes b(length, 0x5A);
  std::memset(b.data(), 0, 64);
  Put(b, 0, "OSPKG\x01\x02\x03");
  Put(b, 8, "NOVA-VEX32-CTRL");
  Put(b, 24, version);
  Put(b, 40, "2023-11-30 08:00");
  return b;
}

// ClassifyFile gets at most the first 256 bytes plus the full length, as a reader of the file's
// head would supply them.
Bytes Head(const Bytes& file) { return Bytes(file.begin(), file.begin() + std::min<size_t>(file.size(), 256)); }

// ---------------------------------------------------------------- classification

struct ClassifyCase {
  const char* what;
  std::string path;
  Bytes file;
  FileKind kind;
  RefusalReason reason;
};

TEST(ClassifyFile, RecognisesAcceptsAndRefusesEachKind) {
  ModuleFields drv;
  drv.tag = "NOVA-VEX32-DRV";
  const Bytes driver = ModuleFile(drv);
  ModuleFields par;
  par.tag = "NOVA-VEX32-PAR";
  ModuleFields pct;
  pct.tag = "NOVA-VEX32-PCT";
  ModuleFields shortImage;
  shortImage.imageSize = 5000;
  shortImage.fileLength = 4999;
  ModuleFields tinyImage;
  tinyImage.imageSize = 100;
  tinyImage.fileLength = 300;
  ModuleFields exactImage;
  exactImage.imageSize = 256;
  ModuleFields withTrailer;
  withTrailer.imageSize = 600;
  withTrailer.fileLength = 700;

  // Extensions must match the tag's kind, ignoring case, and the path "rv" is shorter than "drv".
  // PAR and PCT tags are refused as parameter files whatever the extension. OS 01-05-02 is
  // accepted only as SF25, and 01-05-09 is refused, while 01-06-03 and 02-00-00 pass without any
  // extension. .C02 and .C64 are EEPROM images by extension alone. A 4999-byte file with imageSize
  // 5000 is too short, imageSize 100 is below the 256-byte header, and exactly 256 is accepted.
  const std::vector<ClassifyCase> cases = {
      {"driver named .drv", "/data/mods/app.drv", driver, FileKind::ProgramModule, RefusalReason::None},
      {"extension case ignored", "/data/mods/APP.Drv", driver, FileKind::ProgramModule, RefusalReason::None},
      {"same bytes named .bin", "/data/mods/app.bin", driver, FileKind::Refused, RefusalReason::ExtensionMismatch},
      {"path shorter than the kind", "rv", driver, FileKind::Refused, RefusalReason::ExtensionMismatch},
      {"parameter PAR even as .PAR", "/data/p/terminal.PAR", ModuleFile(par), FileKind::Refused,
       RefusalReason::ParameterFile},
      {"parameter PCT", "/data/p/terminal.pct", ModuleFile(pct), FileKind::Refused, RefusalReason::ParameterFile},
      {"OS 01-05-02 SF25", "/os/ctrl.bin", OsPackageFile("01-05-02 SF25"), FileKind::OsPackage, RefusalReason::None},
      {"OS 01-05-02 SF24", "/os/ctrl.bin", OsPackageFile("01-05-02 SF24"), FileKind::Refused,
       RefusalReason::UnsupportedOsVersion},
      {"OS 01-05-09", "/os/ctrl.bin", OsPackageFile("01-05-09"), FileKind::Refused,
       RefusalReason::UnsupportedOsVersion},
      {"OS 01-06-03", "/os/ctrl.bin", OsPackageFile("01-06-03"), FileKind::OsPackage, RefusalReason::None},
      {"OS 02-00-00", "/os/ctrl", OsPackageFile("02-00-00"), FileKind::OsPackage, RefusalReason::None},
      {"EEPROM .C02, bytes not looked at", "/e/card.C02", Bytes(300, 0xEE), FileKind::EepromImage,
       RefusalReason::None},
      {"EEPROM .c64 lower case", "/e/card.c64", driver, FileKind::EepromImage, RefusalReason::None},
      {"unknown bytes", "/x/readme.txt", Bytes(512, 'x'), FileKind::Refused, RefusalReason::UnknownFile},
      {"empty file", "/x/empty.drv", Bytes{}, FileKind::Refused, RefusalReason::UnknownFile},
      {"short file cut inside the tag", "/x/cut.drv", Bytes(driver.begin(), driver.begin() + 12), FileKind::Refused,
       RefusalReason::ExtensionMismatch},
      {"short file with a whole tag", "/x/cut.drv", Bytes(driver.begin(), driver.begin() + 100),
       FileKind::BadProgramFile, RefusalReason::ImageSmallerThanHeader},
      {"file shorter than imageSize", "/m/app.app", ModuleFile(shortImage), FileKind::BadProgramFile,
       RefusalReason::ShorterThanImage},
      {"imageSize below the header", "/m/app.app", ModuleFile(tinyImage), FileKind::BadProgramFile,
       RefusalReason::ImageSmallerThanHeader},
      {"image of exactly the header", "/m/app.app", ModuleFile(exactImage), FileKind::ProgramModule,
       RefusalReason::None},
      {"file longer than imageSize", "/m/app.app", ModuleFile(withTrailer), FileKind::ProgramModule,
       RefusalReason::None},
  };
  for (const ClassifyCase& c : cases) {
    SCOPED_TRACE(c.what);
    const ol::Classification r = ol::ClassifyFile(c.path, Head(c.file), c.file.size());
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.reason, c.reason);
    // Accepted is true only for program modules and OS packages; an EEPROM image is neither
    // refused nor Accepted, and its refusal text is empty.
    EXPECT_EQ(r.Accepted(), c.kind == FileKind::ProgramModule || c.kind == FileKind::OsPackage);
    // Refused files get the path under an exclamation caption, while malformed program files get
    // an error text with a CRLF before the path and an error icon.
    if (c.kind == FileKind::Refused) {
      EXPECT_EQ(r.refusal.text, "文件路径名:" + c.path);
      EXPECT_EQ(r.refusal.caption, "暂不支持该文件下装!");
      EXPECT_EQ(r.refusal.icon, ol::MessageIcon::Exclamation);
    } else if (c.kind == FileKind::BadProgramFile) {
      EXPECT_EQ(r.refusal.text, "错误的程序文件，不支持该文件下载！\r\n" + c.path);
      EXPECT_EQ(r.refusal.caption, "错误");
      EXPECT_EQ(r.refusal.icon, ol::MessageIcon::Error);
    } else {
      EXPECT_TRUE(r.refusal.text.empty());
    }
  }
}

TEST(ClassifyFile, ProgramModuleRecordKeepsHeaderFieldsAndStoredClass) {
  ModuleFields s;
  s.tag = "NOVA-VEX32-APP";
  // Non-ASCII name bytes come back unchanged from FieldText; no text conversion is applied.
  s.name = "\xD6\xD5\xB6\xCB";  // GBK bytes stay bytes
  // An all-0xFF class is kept in the record exactly as stored.
  s.cls.fill(0xFF);
  const Bytes file = ModuleFile(s);
  const ol::Classification r = ol::ClassifyFile("/m/x.app", Head(file), file.size());
  ASSERT_EQ(r.kind, FileKind::ProgramModule);
  EXPECT_EQ(ol::FieldText(r.record.moduleName), "\xD6\xD5\xB6\xCB");
  EXPECT_EQ(ol::FieldText(r.record.typeName), "POS");
  EXPECT_EQ(ol::FieldText(r.record.version), "01-06-03");
  EXPECT_EQ(ol::FieldText(r.record.creationTime), "2024-05-06 10:20");
  EXPECT_EQ(r.record.moduleClass, s.cls);  // as stored: completion happens when sending

  // ToBytes packs name and type (file offsets 16..47), version (48), creation time (80) and class
  // (176) into one contiguous record, and FromBytes must give back an equal record.
  const auto bytes = r.record.ToBytes();
  EXPECT_EQ(0, std::memcmp(bytes.data(), file.data() + 16, 32));       // name, type
  EXPECT_EQ(0, std::memcmp(bytes.data() + 32, file.data() + 48, 16));  // version
  EXPECT_EQ(0, std::memcmp(bytes.data() + 48, file.data() + 80, 16));  // creation time
  EXPECT_EQ(0, std::memcmp(bytes.data() + 64, file.data() + 176, 16)); // class
  EXPECT_EQ(ol::FileListRecord::FromBytes(bytes), r.record);
}

TEST(ClassifyFile, OsPackageGetsFixedNameEmptyTypeAndSystemClass) {
  const Bytes file = OsPackageFile("01-05-02 SF25");
  const ol::Classification r = ol::ClassifyFile("/os/ctrl.img", Head(file), file.size());
  ASSERT_EQ(r.kind, FileKind::OsPackage);
  EXPECT_TRUE(r.record.IsOsPackage());
  EXPECT_EQ(r.record.moduleName, MakeField16("OSDOWNLOAD"));
  EXPECT_EQ(r.record.typeName, Field16{});
  EXPECT_EQ(ol::FieldText(r.record.version), "01-05-02 SF25");
  EXPECT_EQ(ol::FieldText(r.record.creationTime), "2023-11-30 08:00");
  EXPECT_EQ(r.record.moduleClass, MakeField16("System"));
  const Field16 tag = ol::OsModuleTag();
  // OsModuleTag is 16 bytes ending in a blank rather than a NUL, so the whole array is compared,
  // not FieldText.
  EXPECT_EQ(std::string(tag.begin(), tag.end()), "NOVA-VEX32-CTRL ");
}

// SameModule compares name, type and class over all 16 bytes each; version and creation time do
// not matter.
TEST(FileListRecord, IdentityIsNameTypeAndClassByteForByte) {
  ol::FileListRecord a{MakeField16("Mod"), MakeField16("T"), MakeField16("01-00-00"), MakeField16("t1"),
                       MakeField16("System")};
  ol::FileListRecord b = a;
  b.version = MakeField16("02-00-00");
  b.creationTime = MakeField16("t2");
  EXPECT_TRUE(ol::SameModule(a, b));
  ol::FileListRecord c = a;
  // Byte 15 lies after the text's NUL, yet it still makes c a different module.
  c.moduleClass[15] = 'x';  // differs after the text: still another module
  EXPECT_FALSE(ol::SameModule(a, c));
  ol::FileListRecord d = a;
  d.typeName = MakeField16("U");
  EXPECT_FALSE(ol::SameModule(a, d));
}

// CheckEepromFileSize returns an empty optional when the size is allowed, and a message otherwise.
// A size of 0 passes here; refusing empty files is left to ReadEepromImageFile. .C02 allows 8192
// bytes, and .C64 fails at 64 KiB + 1 with a text mentioning 64K.
TEST(EepromFileSize, LimitsRefuseBeforeAnyPortOpens) {
  EXPECT_FALSE(ol::CheckEepromFileSize("/e/a.C02", 0));
  EXPECT_FALSE(ol::CheckEepromFileSize("/e/a.C02", 8192));
  const auto over = ol::CheckEepromFileSize("/e/a.C02", 8193);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->text, "EEPROM映像文件超过8192字节，不支持该文件下载！\r\n/e/a.C02");
  EXPECT_EQ(over->caption, "错误");
  EXPECT_EQ(over->icon, ol::MessageIcon::Error);
  const auto huge = ol::CheckEepromFileSize("/e/a.C64", 64 * 1024 + 1);
  ASSERT_TRUE(huge);
  EXPECT_NE(huge->text.find("64K"), std::string::npos);
}

// ---------------------------------------------------------------- class completion

TEST(ClassCompletion, EmptyOrUnsetClassBecomesSystemForDriversElseSupervisor) {
  // Fixtures for class completion. An all-0xFF field, or one whose first 10 bytes are 0xFF, counts
  // as unset. A 0xFE at byte 9 no longer counts as unset, and a field starting with NUL counts as
  // empty, its later junk byte included.
  Field16 unset;
  unset.fill(0xFF);
  Field16 unsetHead;  // only the first 10 bytes decide
  unsetHead.fill(0);
  std::fill(unsetHead.begin(), unsetHead.begin() + 10, 0xFF);
  Field16 almostUnset = unset;
  almostUnset[9] = 0xFE;
  Field16 emptyWithJunk{};
  emptyWithJunk[5] = 'Q';  // first byte NUL: empty, the junk is cleared
  struct Case {
    const char* tag;
    Field16 cls;
    Field16 expected;
  };
  // Unset or empty classes become System for DRV tags and Supervisor for any other tag; a present
  // class text is kept, even Supervisor on a driver.
  const std::vector<Case> cases = {
      {"NOVA-VEX32-DRV", unset, MakeField16("System")},
      {"NOVA-VEX32-APP", unset, MakeField16("Supervisor")},
      {"NOVA-VEX32-LIB", unsetHead, MakeField16("Supervisor")},
      {"NOVA-VEX32-DRV", Field16{}, MakeField16("System")},
      {"NOVA-VEX32-APP", emptyWithJunk, MakeField16("Supervisor")},
      {"NOVA-VEX32-APP", MakeField16("System"), MakeField16("System")},
      {"NOVA-VEX32-DRV", MakeField16("Supervisor"), MakeField16("Supervisor")},
      {"NOVA-VEX32-APP", almostUnset, almostUnset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    ModuleFields s;
    s.tag = c.tag;
    s.cls = c.cls;
    Bytes image = ModuleFile(s);
    const Bytes before = image;
    // CompleteModuleClass returns true when the image is long enough to hold the class field at
    // bytes 176..191.
    ASSERT_TRUE(ol::CompleteModuleClass(image));
    EXPECT_EQ(ol::Field16At(image, 176), c.expected);
    // Nothing but the class field changes.
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 176, before.begin()));
    // Bytes 192 onward must be unchanged too, so the class rewrite stays inside its 16 bytes.
    EXPECT_TRUE(std::equal(image.begin() + 192, image.end(), before.begin() + 192));
  }
}

TEST(ClassCompletion, ImageTooShortForTheClassFieldIsLeftAlone) {
  // 191 bytes is one short of the 192 needed for the class field, so the call fails without
  // touching the image; an empty image fails the same way.
  Bytes image(191, 0xFF);
  EXPECT_FALSE(ol::CompleteModuleClass(image));
  EXPECT_EQ(image, Bytes(191, 0xFF));
  Bytes empty;
  EXPECT_FALSE(ol::CompleteModuleClass(empty));
}

TEST(ModuleHeader, ReadsFieldsAndZeroFillsShortHeaders) {
  ModuleFields s;
  s.tag = "NOVA-VEX32-DRV";
  const Bytes file = ModuleFile(s);
  // ModuleHeader reads the attribute (124), important-data size (132), image size (164) and name
  // from the header; kind() gives the tag's kind text and IsDriver follows from it.
  const ol::ModuleHeader h(file);
  EXPECT_EQ(h.attributeWord(), 0x11223344u);
  EXPECT_EQ(h.importantDataSize(), 4096u);
  EXPECT_EQ(h.imageSize(), 1000u);
  EXPECT_EQ(h.kind(), "DRV");
  EXPECT_TRUE(h.IsDriver());
  EXPECT_EQ(ol::FieldText(h.moduleName()), "PayApp");

  Bytes big = file;
  ol::PutLe32(big, 164, 0x00ABCDEF);
  // With only 166 bytes, the imageSize field at 164..167 has two bytes present, 0xEF and 0xCD; the
  // missing two read as zero, giving 0xCDEF. The class at 176 is wholly missing and reads as all
  // zero.
  const ol::ModuleHeader cut(std::span<const uint8_t>(big.data(), 166));  // imageSize cut after 2 bytes
  EXPECT_EQ(cut.imageSize(), 0xCDEFu);
  EXPECT_EQ(cut.moduleClass(), Field16{});
}

// ---------------------------------------------------------------- sums and counts

TEST(ModuleCrc16, CheckValueAndEmptyImage) {
  const std::string check = "123456789";
  // "123456789" is the standard CRC check input, and 0x29B1 is the published check value for
  // polynomial 0x1021 with start 0xFFFF. An empty image returns the start value unchanged.
  EXPECT_EQ(ol::ModuleCrc16({reinterpret_cast<const uint8_t*>(check.data()), check.size()}), 0x29B1);
  EXPECT_EQ(ol::ModuleCrc16({}), 0xFFFF);
  const Bytes zeros(1, 0);
  EXPECT_EQ(ol::ModuleCrc16(zeros), 0xE1F0);  // bitwise reference value for one NUL byte
}

// FrameCount rounds up to 1024-byte frames (1025 gives 2), and RoundUp512 rounds up to 512-byte
// units (513 gives 1024). The last case shows 0xFFFFFFFF giving 2^22 frames and 2^32 bytes of
// space, which needs the 64-bit result.
TEST(FrameCountAndSpace, CountsWholeAndPartialUnits) {
  struct Case {
    uint64_t size;
    uint32_t frames;
    uint64_t space;
  };
  const std::vector<Case> cases = {
      {0, 0, 0},           {1, 1, 512},         {511, 1, 512},         {512, 1, 512},
      {513, 1, 1024},      {1024, 1, 1024},     {1025, 2, 1536},       {2048, 2, 2048},
      {0xFFFFFFFFull, 4194304, 0x100000000ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(ol::FrameCount(c.size), c.frames);
    EXPECT_EQ(ol::RoundUp512(c.size), c.space);
  }
}

// ---------------------------------------------------------------- versions

TEST(CompareVersions, InstalledAgainstOffered) {
  struct Case {
    const char* installed;
    const char* offered;
    int expected;
  };
  // From these cases, the first 8 characters set the order: 1 when the offered version is higher,
  // -1 when it is lower, with missing characters counting as NUL. Past those 8, and after trailing
  // blanks are removed, equal text gives 0. An installed version of exactly 8 characters against a
  // longer offered one gives -1, and any other difference gives 1, whichever text sorts higher.
  const std::vector<Case> cases = {
      {"01-06-03", "01-06-03", 0},
      {"01-06-03", "01-06-02", -1},
      {"01-06-03", "01-06-04", 1},
      {"01-06-03", "01-07-00", 1},
      {"02-00-00", "01-09-09", -1},
      {"01-06-03", "01-06-03 SF25", -1},
      {"01-06-03 SF25", "01-06-03", 1},
      {"01-06-03 A", "01-06-03 B", 1},
      {"01-06-03 B", "01-06-03 A", 1},
      {"01-06-03 SF25", "01-06-03 SF25", 0},
      {"01-06-03   ", "01-06-03", 0},            // trailing blanks removed
      {"01-06-03", "01-06-03 SF", -1},
      {"01-06-03", "01-06-03X", -1},             // installed exactly 8, offered exactly 9
      {"01-06-03X", "01-06-03", 1},
      {"01-06-03 X", "01-06-03 SF25", 1},        // lengths differ, installed not 8
      {"01-06-03", "01-06-03 ", 0},
      {"0123456789ABCDEF", "0123456789ABCDEF", 0},  // 16 characters, no NUL
      {"0123456789ABCDEF", "0123456789ABCDEx", 1},
      // Shorter than 8: characters past the text count as NUL.
      {"", "", 0},
      {"01-06", "01-06", 0},
      {"01-06", "01-06-03", 1},
      {"01-06-03", "01-06", -1},
      {"", "01-06-03", 1},
      {"01-06-03", "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.installed) + " vs " + c.offered);
    EXPECT_EQ(ol::CompareVersions(MakeField16(c.installed), MakeField16(c.offered)), c.expected);
  }
}

TEST(VersionAtLeast, OnlyCharactersSixAndSevenCount) {
  struct Case {
    const char* current;
    const char* required;
    bool expected;
  };
  // Only characters 6 and 7 are compared, the last digit pair. 01-06-10 therefore satisfies
  // 09-09-09, since 10 is at least 09, but 01-06-03 fails 01-06-04. A current version of only 5
  // characters has NUL there, below "00", while an empty requirement is always met.
  const std::vector<Case> cases = {
      {"01-06-03", "02-00-03", true},
      {"01-06-03", "01-06-03", true},
      {"01-06-03", "01-06-04", false},
      {"01-06-10", "09-09-09", true},
      {"01-06-03 SF25", "01-06-03", true},
      {"01-06", "01-06-00", false},  // missing characters count as NUL
      {"01-06-03", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " >= " + c.required);
    EXPECT_EQ(ol::VersionAtLeast(MakeField16(c.current), MakeField16(c.required)), c.expected);
  }
}

// ---------------------------------------------------------------- API-edition trailer

Bytes Trailer(uint32_t count, const std::vector<ol::ApiRequirement>& entries) {
  // Trailer layout: the 16-byte magic, a LE32 entry count at 16, zero padding up to 32, then one
  // 32-byte entry per requirement (16-byte name, 16-byte minimum version).
  Bytes b;
  Put(b, 0, "NOVA-API-EDITION");
  b.resize(32, 0);
  ol::PutLe32(b, 16, count);
  for (const auto& e : entries) {
    b.insert(b.end(), e.name.begin(), e.name.end());
    b.insert(b.end(), e.minVersion.begin(), e.minVersion.end());
  }
  return b;
}

ol::ApiRequirement Req(const char* name, const char* version) { return {MakeField16(name), MakeField16(version)}; }

TEST(ApiEditionTrailer, ParsesEntriesWithinTheBytesPresent) {
  const std::vector<ol::ApiRequirement> two = {Req("NOVA-VEX32-CTRL", "01-06-03"), Req("EmvLib", "01-02-05")};
  EXPECT_EQ(ol::ParseApiEditionTrailer(Trailer(2, two)), two);

  Bytes wrongMagic = Trailer(2, two);
  // Byte 15 is the last byte of the magic, so the whole 16 bytes are checked.
  wrongMagic[15] = 'X';
  EXPECT_TRUE(ol::ParseApiEditionTrailer(wrongMagic).empty());
  // A count of 0 yields no entries even when entry bytes follow.
  EXPECT_TRUE(ol::ParseApiEditionTrailer(Trailer(0, two)).empty());
  EXPECT_TRUE(ol::ParseApiEditionTrailer(Bytes{}).empty());
  const Bytes full = Trailer(2, two);
  // 19 bytes hold the magic and only part of the count, so nothing is parsed.
  EXPECT_TRUE(ol::ParseApiEditionTrailer(Bytes(full.begin(), full.begin() + 19)).empty());

  // Count beyond the bytes present: only the complete entries are taken.
  Bytes truncated = Trailer(3, two);
  // The 20 extra bytes are short of the 32 an entry needs, so a count of 3 yields two entries. A
  // count of 0xFFFFFFFF likewise stops at the bytes present.
  truncated.insert(truncated.end(), 20, 'z');  // a cut third entry
  EXPECT_EQ(ol::ParseApiEditionTrailer(truncated), two);
  EXPECT_EQ(ol::ParseApiEditionTrailer(Trailer(0xFFFFFFFFu, two)), two);
  const Bytes counted = Trailer(5, {});
  // 25 bytes do not reach the end of the 32-byte header, so even a count of 5 yields nothing.
  const Bytes headerOnly(counted.begin(), counted.begin() + 25);
  EXPECT_TRUE(ol::ParseApiEditionTrailer(headerOnly).empty());

  // Fewer entries counted than present: only the counted ones.
  EXPECT_EQ(ol::ParseApiEditionTrailer(Trailer(1, two)), std::vector<ol::ApiRequirement>{two[0]});
}

TEST(ApiEditionTrailer, MergeKeepsOneEntryPerNameAndTheHighestVersion) {
  std::vector<ol::ApiRequirement> list;
  ol::MergeRequirement(list, Req("A", "01-06-03"));
  ol::MergeRequirement(list, Req("B", "01-00-00"));
  EXPECT_EQ(list, (std::vector{Req("A", "01-06-03"), Req("B", "01-00-00")}));

  ol::MergeRequirement(list, Req("A", "01-06-02"));  // lower: kept as is
  ol::MergeRequirement(list, Req("A", "01-06-03"));  // equal: kept as is
  EXPECT_EQ(list, (std::vector{Req("A", "01-06-03"), Req("B", "01-00-00")}));

  // A higher version removes the old entry and appends the merged one, so A moves behind B.
  ol::MergeRequirement(list, Req("A", "01-06-04"));  // higher: moved to the end
  EXPECT_EQ(list, (std::vector{Req("B", "01-00-00"), Req("A", "01-06-04")}));

  // Names and versions compare all 16 bytes.
  ol::ApiRequirement padded = Req("B", "01-00-00");
  // With byte 15 set, the version no longer equals B's and is taken as higher: B's entry is
  // replaced and moved to the end. A name differing only in byte 15 is a new entry, making three.
  padded.minVersion[15] = 1;
  ol::MergeRequirement(list, padded);
  EXPECT_EQ(list, (std::vector{Req("A", "01-06-04"), padded}));
  ol::ApiRequirement otherName = Req("A", "00-00-00");
  otherName.name[15] = 'x';
  ol::MergeRequirement(list, otherName);
  EXPECT_EQ(list.size(), 3u);
}

// ---------------------------------------------------------------- base system package

class TempFile {
 public:
  // mkstemp creates a uniquely named file; the content is written and the descriptor closed at
  // once, and the destructor deletes the file. EXPECT is used because ASSERT cannot run in a
  // constructor.
  explicit TempFile(const Bytes& content) {
    char name[] = "/tmp/ol_formats_XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    path_ = name;
    if (fd >= 0) {
      if (!content.empty()) {
        EXPECT_EQ(::write(fd, content.data(), content.size()), ssize_t(content.size()));
      }
      ::close(fd);
    }
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(ClassifyPath, ReadsTheHeadAndLengthOfTheFileOrRefusesToRead) {
  // Read from disk, a file classifies as its bytes do: the OS package whole, and a short
  // file (whose missing header bytes count as zero) cut after 100 bytes.
  const Bytes os = OsPackageFile("01-06-03");
  // A 100-byte cut of an OS package checks that a short file read from disk classifies the same as
  // its bytes passed directly.
  const Bytes shortFile(os.begin(), os.begin() + 100);
  for (const Bytes* content : {&os, &shortFile}) {
    TempFile tmp(*content);
    ol::Classification fromDisk;
    ASSERT_TRUE(ol::ClassifyPath(tmp.path(), fromDisk));
    const ol::Classification fromBytes = ol::ClassifyFile(tmp.path(), Head(*content), content->size());
    EXPECT_EQ(fromDisk.kind, fromBytes.kind);
    EXPECT_EQ(fromDisk.reason, fromBytes.reason);
    EXPECT_EQ(fromDisk.record, fromBytes.record);
    EXPECT_EQ(fromDisk.refusal.text, fromBytes.refusal.text);
  }
  ol::Classification unused;
  // A folder or a missing path makes ClassifyPath return false rather than fill in a
  // classification.
  EXPECT_FALSE(ol::ClassifyPath("/tmp", unused));  // a folder
  EXPECT_FALSE(ol::ClassifyPath("/nonexistent/orchardline/module.app", unused));
  EXPECT_EQ(ol::ReadFileFailedText("/m/a.app"), "读取/m/a.app文件失败!");
}

// What is not a regular file is refused by every reader at once: a named pipe without a
// writer must not block in open(), a folder must not throw, a device is never opened.
TEST(RegularFiles, EveryReaderRefusesWhatIsNotARegularFileWithoutBlocking) {
  // The FIFO is named .app so its extension looks like a module's and only its file type can
  // refuse it.
  char dirName[] = "/tmp/ol_formats_dir_XXXXXX";
  ASSERT_NE(::mkdtemp(dirName), nullptr);
  const std::string dir = dirName;
  const std::string fifo = dir + "/pipe.app";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string why;  // part of the reason
  };
  const Case cases[] = {
      {fifo, "named pipe"},
      {dir, "folder"},
      {"/dev/null", "character device"},
      {dir + "/missing.app", "No such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Each read runs on its own thread with a deadline; a reader stuck in open() on the
    // pipe is freed by a writer so that the test fails instead of hanging.
    auto task = std::async(std::launch::async, [&] {
      // Every unexpected outcome is appended as text, so the single comparison with "" at the end
      // reports all failures of a case together.
      std::string result;
      ol::Classification cls;
      if (ol::ClassifyPath(c.path, cls)) result += "classified;";
      ol::ModuleFileContent content;
      std::string why;
      if (ol::ReadModuleFile(c.path, false, 1 << 20, content, why)) result += "module read;";
      // Only the first ReadModuleFile's reason is checked for the expected word; the OS-package
      // call reuses why afterwards.
      if (why.find(c.why) == std::string::npos) result += "module reason '" + why + "';";
      if (ol::ReadModuleFile(c.path, true, 1 << 20, content, why)) result += "os package read;";
      std::vector<uint8_t> bytes;
      std::string error;
      if (ol::ReadEepromImageFile(c.path, bytes, error)) result += "eeprom read;";
      // The EEPROM reader's failure must give exactly the common read-failure text for the path.
      if (error != ol::ReadFileFailedText(c.path)) result += "eeprom text '" + error + "';";
      ol::BaseSystemPackage pkg;
      if (ol::ReadBaseSystemPackage(c.path, pkg, error)) result += "package read;";
      if (ol::RegularFileProblem(c.path).find(c.why) == std::string::npos) result += "problem;";
      return result;
    });
    // After 5 s, opening the FIFO for writing with O_NONBLOCK succeeds only while a reader is
    // waiting in open(). That releases a stuck reader, so the test records a failure instead of
    // hanging.
    if (task.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      ADD_FAILURE() << "a reader blocked";
      task.wait();
      if (w >= 0) ::close(w);
    }
    EXPECT_EQ(task.get(), "");
  }
  std::filesystem::remove_all(dir);
}

TEST(ReadModuleFile, ReadsTheImageOnlyWithinTheLimitAndBoundsTheTrailer) {
  ModuleFields f;
  f.imageSize = 3000;
  const Bytes image = ModuleFile(f);
  // A trailer of the 32-byte header plus two 32-byte entries, appended right after the 3000-byte
  // image.
  Bytes trailer(32 + 2 * 32, 0);
  Put(trailer, 0, "NOVA-API-EDITION");
  ol::PutLe32(trailer, 16, 2);
  Put(trailer, 32, "EmvLib");
  Put(trailer, 48, "01-02-00");
  Put(trailer, 64, "UartDrv");
  Put(trailer, 80, "01-00-02");
  Bytes withTrailer = image;
  withTrailer.insert(withTrailer.end(), trailer.begin(), trailer.end());
  // A trailer that claims more entries than are there: only the complete ones are read.
  Bytes claimsMore = withTrailer;
  // The count at image end + 16 claims 1024 entries, but only 20 stray bytes follow the two
  // entries; the expected trailer size stays at the original 96 bytes.
  ol::PutLe32(claimsMore, 3000 + 16, 1024);
  claimsMore.resize(claimsMore.size() + 20);
  Bytes claimsTooMany = withTrailer;
  // One above kMaxApiRequirements makes the whole read fail rather than truncate.
  ol::PutLe32(claimsTooMany, 3000 + 16, ol::kMaxApiRequirements + 1);
  const Bytes osFile = OsPackageFile("01-06-03");
  ModuleFields tiny = f;
  tiny.imageSize = 255;
  tiny.fileLength = 300;
  ModuleFields cut = f;
  cut.fileLength = 2999;

  struct Case {
    const char* what;
    Bytes file;
    bool os;
    uint64_t limit;
    bool ok;
    bool imageRead;
    size_t trailerBytes;
  };
  // A limit equal to the image size still reads the image, while one byte less succeeds with
  // imageRead false and an empty image. Asking for the wrong kind (os true on a module, or false
  // on an OS package) fails, as do an image below the header, a file shorter than its image, and a
  // file shorter than the 256-byte header.
  const Case cases[] = {
      {"module with trailer", withTrailer, false, 1 << 20, true, true, trailer.size()},
      {"image exactly at the limit", withTrailer, false, 3000, true, true, trailer.size()},
      {"image one byte over the limit", withTrailer, false, 2999, true, false, trailer.size()},
      {"trailer claims more than present", claimsMore, false, 1 << 20, true, true, trailer.size()},
      {"trailer claims too many", claimsTooMany, false, 1 << 20, false, false, 0},
      {"OS package is the whole file", osFile, true, 1 << 20, true, true, 0},
      {"OS package over the limit", osFile, true, osFile.size() - 1, true, false, 0},
      {"OS package no longer one", withTrailer, true, 1 << 20, false, false, 0},
      {"OS package cut to nothing", Bytes{}, true, 1 << 20, false, false, 0},
      {"module no longer one", osFile, false, 1 << 20, false, false, 0},
      {"image smaller than its header", ModuleFile(tiny), false, 1 << 20, false, false, 0},
      {"file shorter than its image", ModuleFile(cut), false, 1 << 20, false, false, 0},
      {"file shorter than a header", Bytes(image.begin(), image.begin() + 200), false, 1 << 20, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile tmp(c.file);
    ol::ModuleFileContent out;
    std::string why;
    ASSERT_EQ(ol::ReadModuleFile(tmp.path(), c.os, c.limit, out, why), c.ok) << why;
    if (!c.ok) {
      EXPECT_FALSE(why.empty());
      continue;
    }
    // A module's image is its imageSize of 3000 bytes, excluding the trailer; an OS package's
    // image is the whole file.
    const uint64_t size = c.os ? c.file.size() : 3000;
    EXPECT_EQ(out.imageSize, size);
    EXPECT_EQ(out.imageRead, c.imageRead);
    // The header is the first 256 bytes in every successful case, whether or not the image was
    // read.
    EXPECT_EQ(Bytes(out.header.begin(), out.header.end()), Head(c.file));
    if (c.imageRead) {
      EXPECT_EQ(out.image, Bytes(c.file.begin(), c.file.begin() + static_cast<std::ptrdiff_t>(size)));
    } else {
      EXPECT_TRUE(out.image.empty());
    }
    ASSERT_EQ(out.trailer.size(), c.trailerBytes);
    if (c.trailerBytes) EXPECT_EQ(ol::ParseApiEditionTrailer(out.trailer).size(), 2u);
  }
}

// A sparse OS package of 3 GiB with a valid header: nothing but its head is read, so the
// size check refuses it at once and without the memory.
TEST(ReadModuleFile, GiantSparsePackageIsMeasuredNotRead) {
  const Bytes head = OsPackageFile("01-06-03", 256);
  TempFile tmp(head);
  // truncate extends the 256-byte file to 3 GiB as a sparse file, so the test needs no real disk
  // space.
  ASSERT_EQ(::truncate(tmp.path().c_str(), 3LL << 30), 0);
  ol::ModuleFileContent out;
  std::string why;
  // Above the 64 MiB limit the read still succeeds, reporting the full 3 GiB size with imageRead
  // false and no image.
  ASSERT_TRUE(ol::ReadModuleFile(tmp.path(), true, 64 << 20, out, why)) << why;
  EXPECT_EQ(out.imageSize, 3ull << 30);
  EXPECT_FALSE(out.imageRead);
  EXPECT_TRUE(out.image.empty());
  ol::Classification c;
  ASSERT_TRUE(ol::ClassifyPath(tmp.path(), c));
  EXPECT_EQ(c.kind, FileKind::OsPackage);
}

TEST(ReadEepromImageFile, EmptyImagesAreRefusedShortOnesRead) {
  struct Case {
    size_t length;
    std::string error;  // "" when read
  };
  const std::string path = "/tmp/ol_formats_eeprom.C02";
  // An empty file is refused with its own text, 1 and 8192 bytes are read, and 8193 bytes get the
  // same size text as CheckEepromFileSize.
  const Case cases[] = {
      {0, ol::EmptyEepromImageText(path)},
      {1, ""},
      {8192, ""},
      {8193, "EEPROM映像文件超过8192字节，不支持该文件下载！\r\n" + path},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    Bytes content(c.length);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 13 + 1);
    { std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), content.size()); }
    std::vector<uint8_t> image;
    std::string error;
    EXPECT_EQ(ol::ReadEepromImageFile(path, image, error), c.error.empty());
    EXPECT_EQ(error, c.error);
    // On failure the output image is left empty.
    EXPECT_EQ(image, c.error.empty() ? content : Bytes{});
  }
  std::filesystem::remove(path);
  EXPECT_EQ(ol::EmptyEepromImageText("/e/a.C02"), "EEPROM映像文件为空，不支持该文件下载！\r\n/e/a.C02");
}

struct PackageModule {
  std::string tag, name, type, version;
  Bytes image;
};

// Header, then the images, then the directory at the end (the directory's place is
// given by the header, so tests can also put it elsewhere).
Bytes PackageFile(const std::vector<PackageModule>& mods) {
  // Package layout: a 64-byte header with the marker at 0, a LE32 entry count at 48 and a LE32
  // directory offset at 52, then the images, then 80-byte directory entries. Each entry holds tag
  // 0, name 16, type 32, version 48, and LE32 image size 64 and offset 68.
  Bytes b(64, 0);
  Put(b, 0, "BASE SYSTEM PACKAGE");
  std::vector<uint32_t> offsets;
  for (const auto& m : mods) {
    offsets.push_back(static_cast<uint32_t>(b.size()));
    b.insert(b.end(), m.image.begin(), m.image.end());
  }
  ol::PutLe32(b, 48, static_cast<uint32_t>(mods.size()));
  ol::PutLe32(b, 52, static_cast<uint32_t>(b.size()));
  for (size_t i = 0; i < mods.size(); ++i) {
    const size_t e = b.size();
    b.resize(e + 80, 0);
    Put(b, e, mods[i].tag);
    Put(b, e + 16, mods[i].name);
    Put(b, e + 32, mods[i].type);
    Put(b, e + 48, mods[i].version);
    ol::PutLe32(b, e + 64, static_cast<uint32_t>(mods[i].image.size()));
    ol::PutLe32(b, e + 68, offsets[i]);
  }
  return b;
}

// Three entries: a 900-byte OS image, a driver module stored with class Supervisor and 1536
// important-data bytes, and a library module with an unset (all 0xFF) class.
std::vector<PackageModule> SampleModules() {
  ModuleFields drv;
  drv.tag = "NOVA-VEX32-DRV";
  drv.name = "UartDrv";
  drv.imageSize = 700;
  drv.importantData = 1536;
  drv.cls = MakeField16("Supervisor");
  ModuleFields lib;
  lib.tag = "NOVA-VEX32-LIB";
  lib.name = "EmvLib";
  lib.imageSize = 300;
  lib.importantData = 0;
  lib.cls.fill(0xFF);
  Bytes os(900);
  for (size_t i = 0; i < os.size(); ++i) os[i] = static_cast<uint8_t>(i ^ 0xA5);
  return {{"NOVA-VEX32-CTRL", "OSDOWNLOAD", "", "01-06-03", os},
          {"NOVA-VEX32-DRV", "UartDrv", "U1", "01-00-02", ModuleFile(drv)},
          {"NOVA-VEX32-LIB", "EmvLib", "", "01-02-00", ModuleFile(lib)}};
}

TEST(BaseSystemPackage, ReadsDirectoryImagesAndPreparesRecoveryModules) {
  const auto mods = SampleModules();
  const Bytes file = PackageFile(mods);
  TempFile tmp(file);
  ol::BaseSystemPackage pkg;
  std::string error;
  ASSERT_TRUE(ol::ReadBaseSystemPackage(tmp.path(), pkg, error)) << error;
  ASSERT_EQ(pkg.entries.size(), 3u);
  EXPECT_EQ(pkg.fileLength, file.size());
  EXPECT_TRUE(pkg.entries[0].IsOsImage());
  EXPECT_TRUE(pkg.entries[1].IsDriver());
  EXPECT_FALSE(pkg.entries[2].IsDriver());
  EXPECT_EQ(ol::FieldText(pkg.entries[1].typeName), "U1");
  EXPECT_EQ(ol::FieldText(pkg.entries[2].version), "01-02-00");

  for (size_t i = 0; i < mods.size(); ++i) {
    SCOPED_TRACE(mods[i].name);
    Bytes image;
    ASSERT_TRUE(ol::ReadBaseSystemImage(pkg, pkg.entries[i], image, error)) << error;
    EXPECT_EQ(image, mods[i].image);
    ol::BaseSystemModule m;
    ASSERT_TRUE(ol::BaseSystemModuleImage(pkg.entries[i], image, m, error)) << error;
    // Every recovery module gets class System, including the driver stored as Supervisor and the
    // library with an unset class.
    EXPECT_EQ(m.moduleClass, MakeField16("System"));
    EXPECT_EQ(m.tag, pkg.entries[i].tag);
    EXPECT_EQ(m.version, pkg.entries[i].version);
    ASSERT_EQ(m.image.size(), image.size());
    if (i == 0) {
      // The OS image goes out byte for byte with no important data; module images differ only in
      // the class field at 176..191.
      EXPECT_EQ(m.image, image);  // OS image sent unchanged
      EXPECT_EQ(m.importantDataSize, 0u);
    } else {
      EXPECT_EQ(ol::Field16At(m.image, 176), MakeField16("System"));
      EXPECT_TRUE(std::equal(m.image.begin(), m.image.begin() + 176, image.begin()));
      EXPECT_TRUE(std::equal(m.image.begin() + 192, m.image.end(), image.begin() + 192));
    }
  }
  ol::BaseSystemModule drvModule;
  ASSERT_TRUE(ol::BaseSystemModuleImage(pkg.entries[1], mods[1].image, drvModule, error));
  // The driver's important-data size comes from its own header field (1536).
  EXPECT_EQ(drvModule.importantDataSize, 1536u);

  // The in-memory parser agrees with the file reader.
  ol::BaseSystemPackage mem;
  // ParseBaseSystemPackage and BaseSystemImageBytes do the same work from a buffer, and must find
  // the same entries and image bytes as the file reader.
  ASSERT_TRUE(ol::ParseBaseSystemPackage(file, mem, error)) << error;
  ASSERT_EQ(mem.entries.size(), pkg.entries.size());
  Bytes image;
  ASSERT_TRUE(ol::BaseSystemImageBytes(file, mem.entries[2], image, error));
  EXPECT_EQ(image, mods[2].image);
}

TEST(BaseSystemPackage, MalformedFilesFailClearly) {
  const Bytes good = PackageFile(SampleModules());
  const uint32_t dir = ol::GetLe32(good, 52);
  struct Case {
    const char* what;
    Bytes file;
  };
  std::vector<Case> cases;
  cases.push_back({"empty file", Bytes{}});
  // 54 bytes cut the directory offset at 52..55 in half.
  cases.push_back({"header cut before the directory offset", Bytes(good.begin(), good.begin() + 54)});
  {
    Bytes b = good;
    ol::PutLe32(b, 48, 0xFFFFFFFFu);
    cases.push_back({"absurd entry count", b});
  }
  {
    Bytes b = good;
    // A count of 4 against three entries places the fourth entry past the end of the file.
    ol::PutLe32(b, 48, 4);
    cases.push_back({"count one past the directory", b});
  }
  {
    Bytes b = good;
    ol::PutLe32(b, 52, 0xFFFFFFF0u);
    cases.push_back({"directory offset past the end", b});
  }
  {
    Bytes b = good;
    // dir + 80 is the second entry; +64 is its size field and +68 its offset field. An offset of
    // 0xFFFFFF00 plus the 700-byte image passes 2^32, so a 32-bit sum would wrap back inside the
    // file.
    ol::PutLe32(b, dir + 80 + 64, 0xFFFFFFFFu);
    cases.push_back({"image size past the end", b});
  }
  {
    Bytes b = good;
    ol::PutLe32(b, dir + 80 + 68, 0xFFFFFF00u);
    cases.push_back({"image offset past the end (sum overflows 32 bits)", b});
  }
  // Dropping the last byte leaves the final directory entry incomplete.
  cases.push_back({"file cut inside the directory", Bytes(good.begin(), good.end() - 1)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile tmp(c.file);
    ol::BaseSystemPackage pkg;
    std::string error;
    EXPECT_FALSE(ol::ReadBaseSystemPackage(tmp.path(), pkg, error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(pkg.entries.empty());
    ol::BaseSystemPackage mem;
    std::string memError;
    EXPECT_FALSE(ol::ParseBaseSystemPackage(c.file, mem, memError));
    // The file reader and the buffer parser must fail with the same message, and the file reader
    // leaves no entries behind.
    EXPECT_EQ(error, memError);
  }

  ol::BaseSystemPackage pkg;
  std::string error;
  EXPECT_FALSE(ol::ReadBaseSystemPackage("/nonexistent/ol/base.pkg", pkg, error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(ol::ReadBaseSystemPackage("/tmp", pkg, error));  // a folder, not a file

  // A header of 64 zero bytes has count 0 and offset 0, which parses as a valid package with no
  // entries.
  Bytes zero(64, 0);  // no entries at all is a valid, empty package
  EXPECT_TRUE(ol::ParseBaseSystemPackage(zero, pkg, error)) << error;
  EXPECT_TRUE(pkg.entries.empty());
}

TEST(BaseSystemPackage, ImageReadFailsWhenTheFileShrankAndShortHeadersAreRefused) {
  const auto mods = SampleModules();
  const Bytes file = PackageFile(mods);
  TempFile tmp(file);
  ol::BaseSystemPackage pkg;
  std::string error;
  ASSERT_TRUE(ol::ReadBaseSystemPackage(tmp.path(), pkg, error)) << error;
  // The file is shrunk after the directory was read, leaving 10 bytes of the third image.
  // ReadBaseSystemImage reads from the file again, so it fails and clears the {1,2,3} placeholder,
  // while the first image, still whole, reads fine.
  std::filesystem::resize_file(tmp.path(), pkg.entries[2].imageOffset + 10);
  Bytes image{1, 2, 3};
  EXPECT_FALSE(ol::ReadBaseSystemImage(pkg, pkg.entries[2], image, error));
  EXPECT_TRUE(image.empty());
  Bytes first;
  EXPECT_TRUE(ol::ReadBaseSystemImage(pkg, pkg.entries[0], first, error)) << error;

  ol::BaseSystemModule m;
  // A 100-byte image is shorter than a module header and is refused, while the OS entry accepts
  // even an empty image.
  EXPECT_FALSE(ol::BaseSystemModuleImage(pkg.entries[1], Bytes(100, 0), m, error));
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(ol::BaseSystemModuleImage(pkg.entries[0], Bytes{}, m, error));  // OS image: no header needed
}

// ---------------------------------------------------------------- EEPROM image

TEST(EepromImage, ChecksumCountsTheRoundedTailAsFF) {
  // The sum counts the image padded with 0xFF up to a multiple of 128 bytes: 200 bytes round to
  // 256, adding 56 x 0xFF. Likewise one zero byte adds 127 x 0xFF = 0x7E81, and 8192 x 0xFF =
  // 0x1FE000. The text is "0x" plus 8 uppercase hex digits.
  Bytes img(200);
  uint32_t sum = 0;
  for (size_t i = 0; i < img.size(); ++i) sum += img[i] = static_cast<uint8_t>(i * 13 + 1);
  char expected[16];
  std::snprintf(expected, sizeof expected, "0x%08X", sum + 56 * 0xFF);
  EXPECT_EQ(ol::EepromChecksumText(img), expected);

  EXPECT_EQ(ol::EepromChecksumText({}), "0x00000000");
  EXPECT_EQ(ol::EepromChecksumText(Bytes(128, 1)), "0x00000080");  // no padding at a multiple
  EXPECT_EQ(ol::EepromChecksumText(Bytes(1, 0)), "0x00007E81");    // 127 x 0xFF
  EXPECT_EQ(ol::EepromChecksumText(Bytes(8192, 0xFF)), "0x001FE000");
}

TEST(EepromImage, DescriptionBlockFieldsEndAtTheirFirstNul) {
  Bytes img(256, 0);
  // The module name field spans 128..149 (22 bytes); this text fills it with no NUL, so the "zz"
  // at 150 must not join it.
  Put(img, 128, "IC-CARD-24C02 MODULE12");  // all 22 bytes, runs into the reserved bytes
  Put(img, 150, "zz");
  Put(img, 152, "07");
  Put(img, 154, "\xB4\xE6\xB4\xA2\xC6\xF7");  // GBK text kept as bytes
  Put(img, 190, "TYPE-A");
  Put(img, 222, "HW1.0");
  const ol::EepromInfo info = ol::ReadEepromInfo(img);
  EXPECT_EQ(info.moduleName, "IC-CARD-24C02 MODULE12");
  EXPECT_EQ(info.driverIndex, "07");
  EXPECT_EQ(info.description, "\xB4\xE6\xB4\xA2\xC6\xF7");
  EXPECT_EQ(info.typeName, "TYPE-A");
  EXPECT_EQ(info.hardwareVersion, "HW1.0");

  // Bytes past a short file read as 0xFF, as in the dialog's buffer.
  const ol::EepromInfo cut = ol::ReadEepromInfo(Bytes(img.begin(), img.begin() + 228));
  EXPECT_EQ(cut.hardwareVersion, "HW1.0");
  const ol::EepromInfo tiny = ol::ReadEepromInfo(Bytes(130, 0x41));
  EXPECT_EQ(tiny.moduleName, "AA" + std::string(20, '\xFF'));
}

// ---------------------------------------------------------------- byte helpers

TEST(Bytes, EndianHelpersStayInsideTheBuffer) {
  Bytes b(6, 0);
  EXPECT_TRUE(ol::PutLe32(b, 0, 0x04030201));
  EXPECT_TRUE(ol::PutBe16(b, 4, 0x0506));
  EXPECT_EQ(b, (Bytes{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(ol::GetLe16(b, 0), 0x0201);
  EXPECT_EQ(ol::GetLe32(b, 2), 0x06050403u);
  EXPECT_EQ(ol::GetBe16(b, 4), 0x0506);
  EXPECT_EQ(ol::GetBe32(b, 0), 0x01020304u);

  // A write that does not fit returns false and writes nothing, including at offset SIZE_MAX,
  // where offset plus width would wrap. Reads past the end count the missing bytes as 0, so
  // GetLe32 at 4 gives 0x0605.
  EXPECT_FALSE(ol::PutLe32(b, 3, 0xFFFFFFFF));
  EXPECT_FALSE(ol::PutLe16(b, 5, 0xFFFF));
  EXPECT_FALSE(ol::PutBe16(b, SIZE_MAX, 0xFFFF));
  EXPECT_EQ(b, (Bytes{1, 2, 3, 4, 5, 6}));  // failed writes wrote nothing
  EXPECT_EQ(ol::GetLe32(b, 4), 0x0605u);    // bytes past the end read as 0
  EXPECT_EQ(ol::GetLe16(b, SIZE_MAX), 0);
  EXPECT_EQ(ol::GetLe32(b, SIZE_MAX - 1), 0u);
}

}  // namespace
