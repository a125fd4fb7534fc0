// Configuration table, INI and IMG files: which files each request accepts, the PCT
// checksum over whole words, the block-padded NOVA buffer and the KALV5 record walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "console/ConfigFiles.h"
#include "tests/console/ConsoleTestSupport.h"

using namespace ol::console;
using namespace oltest;

namespace {

// Byte i is seed+7*i modulo 256, so for seed 1 the bytes are 1, 8, 15, and so on.
Bytes Body(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

}  // namespace

TEST(ConfigFiles, ChecksumCoversWholeWordsOnly) {
  // 70 bytes: one word (0x40..0x43) is covered, bytes 0x44 and 0x45 are not.
  Bytes f(70, 0);
  f[0x40] = 0x11;
  f[0x43] = 0x80;
  f[0x44] = 0xAA;
  f[0x45] = 0xBB;
  EXPECT_EQ(PctBodyChecksum(f), 0x80000011u);
  // 66 bytes leave only two body bytes, no whole word, so the result is 0 even though every byte
  // is 0xFF.
  EXPECT_EQ(PctBodyChecksum(Bytes(66, 0xFF)), 0u);
  EXPECT_EQ(PctBodyChecksum(Bytes(10, 0xFF)), 0u);  // shorter than its header
}

TEST(ConfigFiles, LoadTable) {
  TempFiles tmp;
  struct Case {
    const char* what;
    std::string name;
    Bytes data;
    ConfigNeed need;
    bool ok;
    ConfigKind kind;
  };
  Bytes badSum = MakePct(kNovaTag, Body(100));
  // Flipping the byte at 0x10 between '0' and '1' makes the file's stored checksum differ from the
  // computed one.
  badSum[0x10] = badSum[0x10] == '0' ? '1' : '0';
  const Case cases[] = {
      {"nova, upper-case digits", "a.pct", MakePct(kNovaTag, Body(100)), ConfigNeed::Any, true, ConfigKind::NovaPct},
      {"nova, lower-case digits", "b.pct", MakePct(kNovaTag, Body(100, 0xAB), "T", "V1.0", true), ConfigNeed::NovaPct,
       true, ConfigKind::NovaPct},
      {"checksum differs", "c.pct", badSum, ConfigNeed::Any, false, ConfigKind::None},
      {"shorter than its header", "d.pct", Bytes(40, '0'), ConfigNeed::Any, false, ConfigKind::None},
      {"kalv5 where nova is needed", "e.pct", MakePct(kKalv5Tag, {}), ConfigNeed::NovaPct, false, ConfigKind::None},
      {"nova where kalv5 is needed", "f.pct", MakePct(kNovaTag, {}), ConfigNeed::Kalv5Pct, false, ConfigKind::None},
      {"unknown tag", "g.pct", MakePct("OTHER-PCT       ", {}), ConfigNeed::Any, false, ConfigKind::None},
      {"x.INI is an INI file", "x.INI", Bytes{'[', 'a', ']'}, ConfigNeed::IniOrPct, true, ConfigKind::Ini},
      {"INI where a PCT is needed", "y.ini", Bytes{'[', 'a', ']'}, ConfigNeed::NovaPct, false, ConfigKind::None},
      {"x.txt is taken as PCT and refused", "x.txt", Bytes(100, 'z'), ConfigNeed::Any, false, ConfigKind::None},
      {"x.txt with a fitting tag and checksum", "z.txt", MakePct(kNovaTag, Body(8)), ConfigNeed::Any, true,
       ConfigKind::NovaPct},
  };
  // Whether the load succeeds decides the box tick and the length. A refused load leaves length 0
  // and the fixed refusal text, and the snapshot kind stays None.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConfigFiles files;
    const LoadResult r = files.LoadConfig(tmp.Write(c.name, c.data), c.need);
    EXPECT_EQ(r.ok, c.ok);
    const ConfigSnapshot s = files.Snapshot();
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.configTicked, c.ok);
    if (c.ok) {
      EXPECT_EQ(s.configLength, static_cast<int32_t>(c.data.size()));
      EXPECT_TRUE(r.refusalUtf8.empty());
    } else {
      EXPECT_EQ(s.configLength, 0);
      EXPECT_EQ(r.refusalUtf8, kRefusalText);
    }
  }
  ConfigFiles files;
  // A file that cannot be read is refused with the same text as a bad table.
  EXPECT_EQ(files.LoadConfig(tmp.dir + "/missing.pct", ConfigNeed::Any).refusalUtf8, kRefusalText);
}

TEST(ConfigFiles, NovaBufferIsBlockPaddedWithFill) {
  TempFiles tmp;
  // The buffer is the file size rounded up to a multiple of 4096, plus one byte. 300 gives 4097,
  // 8192 stays 8192 and gives 8193, and 8193 gives 12288 and then 12289.
  for (auto [size, buffer] : {std::pair<size_t, size_t>{8192, 8193}, {8193, 12289}, {300, 4097}}) {
    SCOPED_TRACE(size);
    // The 64-byte header is subtracted so the whole PCT file is exactly size bytes.
    const Bytes pct = MakePct(kNovaTag, Body(size - 64), "NAME", "0102");
    ConfigFiles files;
    const LoadResult r = files.LoadConfig(tmp.Write("t.pct", pct), ConfigNeed::Any);
    ASSERT_TRUE(r.ok);
    const ConfigSnapshot s = files.Snapshot();
    ASSERT_EQ(s.configData.size(), buffer);
    EXPECT_TRUE(std::equal(pct.begin(), pct.end(), s.configData.begin()));
    // Everything after the file's bytes is filled with 0xFF.
    EXPECT_TRUE(std::all_of(s.configData.begin() + static_cast<long>(size), s.configData.end(),
                            [](uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(s.novaMark);
    // The snapshot keeps the file's first 32 header bytes.
    EXPECT_EQ(0, std::memcmp(s.pctHeader, pct.data(), 32));
    EXPECT_EQ(r.statusUtf8, "PCT信息:NAME  版本:0102\n");
  }
}

TEST(ConfigFiles, KalvRecordsAndListing) {
  TempFiles tmp;
  Bytes body;
  // The blank third name ends the list, so "After" is neither shown nor counted.
  for (auto& rec : {KalvRecordBytes("Printer", '1', "有"), KalvRecordBytes("Modem  ", '0', "none"),
                    KalvRecordBytes("   ", '5', "blank ends the list"), KalvRecordBytes("After", '2', "x")})
    body.insert(body.end(), rec.begin(), rec.end());
  // GBK name "配置" in the record text is shown as UTF-8.
  const Bytes gbkText = {0xC5, 0xE4, 0xD6, 0xC3};
  // The bytes land in the first record's text, as the Printer line of the listing shows.
  std::copy(gbkText.begin(), gbkText.end(), body.begin() + 0x1A);
  ConfigFiles files;
  const LoadResult r = files.LoadConfig(tmp.Write("k.pct", MakePct(kKalv5Tag, body, "Q60")), ConfigNeed::Kalv5Pct);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.consoleUtf8, "\r\nQ60 配置信息:\r\nPrinter:配置\r\nModem  :none\r\n");
  const ConfigSnapshot s = files.Snapshot();
  // Each listed record gives one value from its digit character: '1' gives 1 and '0' gives 0.
  EXPECT_EQ(s.kalvValues, (Bytes{1, 0}));
  EXPECT_FALSE(s.novaMark);
  // A KALV5 table fills no NOVA buffer and sets no NOVA mark.
  EXPECT_TRUE(s.configData.empty());

  // A blank first record: no values, only the heading.
  const LoadResult blank =
      files.LoadConfig(tmp.Write("b.pct", MakePct(kKalv5Tag, KalvRecordBytes("", '1', "x"), "Q60")), ConfigNeed::Any);
  EXPECT_EQ(blank.consoleUtf8, "\r\nQ60 配置信息:\r\n");
  EXPECT_TRUE(files.Snapshot().kalvValues.empty());

  // Records up to the file's end without a blank name, and a cut record after them.
  Bytes full = KalvRecordBytes("A", '3', "a");
  const Bytes second = KalvRecordBytes("B", '4', "b");
  full.insert(full.end(), second.begin(), second.end());
  // Three bytes cannot hold a whole record, so the walk stops after the two full ones.
  full.insert(full.end(), {'C', 0, 0});
  const Bytes pct = MakePct(kKalv5Tag, full);
  EXPECT_EQ(WalkKalvRecords(pct).size(), 2u);
}

TEST(ConfigFiles, CancelClearsOnlyTheIniMarkAndImagesKeepTheirKind) {
  TempFiles tmp;
  ConfigFiles files;
  ASSERT_TRUE(files.LoadConfig(tmp.Write("c.ini", Bytes{'a'}), ConfigNeed::Any).ok);
  // Cancelling drops only the INI mark; the loaded bytes remain.
  files.ConfigCancelled();
  ConfigSnapshot s = files.Snapshot();
  EXPECT_FALSE(s.iniMark);
  EXPECT_EQ(s.configData, Bytes{'a'});

  EXPECT_TRUE(files.LoadImage(tmp.Write("s.IMG", Bytes(10, 7))).ok);
  EXPECT_EQ(files.Snapshot().imageLength, 10);
  // Another kind of file keeps nothing: no length without data.
  const LoadResult other = files.LoadImage(tmp.Write("s.bin", Bytes(20, 7)));
  EXPECT_FALSE(other.ok);
  EXPECT_TRUE(other.refusalUtf8.empty());
  s = files.Snapshot();
  EXPECT_EQ(s.imageLength, 0);
  EXPECT_TRUE(s.imageData.empty());
  // A missing image gives the refusal text, while a wrong kind gives none.
  EXPECT_EQ(files.LoadImage(tmp.dir + "/none.img").refusalUtf8, kRefusalText);
}
