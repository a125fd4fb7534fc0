// The file-list rules that the download page and the command line share: what an offered
// path becomes, one file per module identity, the 40-file limit, moves and removals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download/FileList.h"
#include "platform/temp_dir.h"
#include "sim/Fixtures.h"

namespace {

using Step = ol::FileOffer::Step;

// Each test writes real module files into its own temporary folder through Module, so
// DownloadFileList reads and classifies them from disk; Names then reads the module names back in
// list order, which is how ordering after Accept, Move and Remove is checked.
class FileListTest : public ::testing::Test {
 protected:
  // Writes a module file with a 300-byte body and returns its path. The default imageSizeField of
  // -1 is passed to the spec unchanged; a value such as 100000 makes the header claim a longer
  // image than the file holds.
  std::string Module(const std::string& file, const std::string& name, const std::string& type = "Type",
                     int64_t imageSizeField = -1) {
    ol::sim::ModuleFileSpec spec;
    spec.name = name;
    spec.type = type;
    spec.bodySize = 300;
    spec.imageSizeField = imageSizeField;
    const std::string path = home / file;
    // EXPECT_TRUE rather than ASSERT_TRUE, because gtest's fatal assertions can only be used in
    // functions returning void.
    EXPECT_TRUE(ol::sim::WriteFileAtomic(path, ol::sim::BuildModuleFile(spec)));
    return path;
  }
  static std::vector<std::string> Names(const ol::DownloadFileList& list) {
    std::vector<std::string> names;
    for (const auto& f : list.Files()) names.push_back(ol::FieldText(f.record.moduleName));
    return names;
  }

  ol::test::TempDir home;
};

TEST_F(FileListTest, OfferSaysWhatToDoWithEachPathAndChangesNothing) {
  const std::string good = Module("good.APP", "Good");
  const std::string shortFile = Module("short.APP", "Short", "Type", 100000);
  home.Write("notes.txt", std::string(400, 'x'));

  struct Case {
    const char* what;
    std::string path;
    Step step;
    std::string text;
    std::string caption;
    ol::MessageIcon icon;
  };
  // One case per outcome: a module is added with no message; a file of unknown kind is skipped
  // with an exclamation; a missing path, a folder, and a module whose header claims 100000 image
  // bytes over a 300-byte body all stop the offer with an error.
  const std::vector<Case> cases = {
      {"module", good, Step::kAdd, "", "", ol::MessageIcon::None},
      {"unknown kind", home / "notes.txt", Step::kSkip, "文件路径名:" + (home / "notes.txt"), "暂不支持该文件下装!",
       ol::MessageIcon::Exclamation},
      {"missing", home / "none.APP", Step::kStop, "读取" + (home / "none.APP") + "文件失败!", "错误",
       ol::MessageIcon::Error},
      {"folder", home.dir(), Step::kStop, "读取" + home.dir() + "文件失败!", "错误", ol::MessageIcon::Error},
      {"image longer than the file", shortFile, Step::kStop, "错误的程序文件，不支持该文件下载！\r\n" + shortFile, "错误",
       ol::MessageIcon::Error},
  };
  ol::DownloadFileList list;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ol::FileOffer offer = list.Offer(c.path);
    EXPECT_EQ(offer.step, c.step);
    EXPECT_EQ(offer.path, c.path);
    EXPECT_EQ(offer.message.text, c.text);
    EXPECT_EQ(offer.message.caption, c.caption);
    EXPECT_EQ(offer.message.icon, c.icon);
    // Offer only reports and never lists, and the module case's offer is never accepted, so the
    // list stays empty through every case.
    EXPECT_TRUE(list.Empty());
    // Accept refuses any offer whose step is neither kAdd nor kDuplicate.
    if (c.step != Step::kAdd) EXPECT_FALSE(list.Accept(offer)) << "only an addition or a duplicate is listed";
  }
}

// Identity here covers name and type: a2 repeats a's name and type and is a duplicate, while
// otherType shares only the name and is listed separately.
TEST_F(FileListTest, OneFilePerIdentityTheLaterAtTheEnd) {
  const std::string a = Module("a.APP", "Alpha");
  const std::string b = Module("b.APP", "Beta");
  const std::string a2 = Module("a2.APP", "Alpha");
  const std::string otherType = Module("a3.APP", "Alpha", "Other");
  ol::DownloadFileList list;
  for (const std::string& p : {a, b, otherType}) ASSERT_TRUE(list.Accept(list.Offer(p))) << p;

  const ol::FileOffer dup = list.Offer(a2);
  ASSERT_EQ(dup.step, Step::kDuplicate);
  // The duplicate offer records the index of the entry it would replace, here a at index 0.
  EXPECT_EQ(dup.duplicateIndex, 0u);
  EXPECT_EQ(dup.message.text, "模块名为Alpha的文件已经存在，是否覆盖？!\n\n确认－覆盖 取消－不覆盖");
  EXPECT_EQ(dup.message.caption, "警告!");
  EXPECT_EQ(dup.message.icon, ol::MessageIcon::Exclamation);

  // The list changed while the operator was being asked: the answer no longer fits.
  ol::DownloadFileList changed = list;
  // Moving index 0 to 2 on the copy leaves a different entry at the index stored in dup, so Accept
  // must refuse the stale answer and leave all three entries.
  ASSERT_TRUE(changed.Move(0, 2));
  EXPECT_FALSE(changed.Accept(dup));
  EXPECT_EQ(changed.Count(), 3u);

  // Accepting the duplicate removes the old entry and appends the new file: [Alpha(a), Beta,
  // Alpha/Other] becomes [Beta, Alpha/Other, Alpha(a2)].
  ASSERT_TRUE(list.Accept(dup));
  EXPECT_EQ(Names(list), (std::vector<std::string>{"Beta", "Alpha", "Alpha"}));
  EXPECT_EQ(list.Files().back().path, a2);
  EXPECT_EQ(list.Files()[1].path, otherType) << "another type name is another module";
}

TEST_F(FileListTest, FortyFilesAtMostMovesAndRemovals) {
  ol::DownloadFileList list;
  // Fills the list to kMaxListedFiles, which the refusal text below puts at 40.
  for (size_t i = 0; i < ol::kMaxListedFiles; ++i) {
    const std::string name = "M" + std::to_string(i);
    ASSERT_TRUE(list.Accept(list.Offer(Module(name + ".APP", name)))) << i;
  }
  const ol::FileOffer more = list.Offer(Module("extra.APP", "Extra"));
  EXPECT_EQ(more.step, Step::kStop);
  EXPECT_EQ(more.message.text, "超过一次下装最多40个文件的限制!");
  EXPECT_EQ(more.message.caption, "错误");
  // Even a duplicate identity is not looked at once the list is full.
  EXPECT_EQ(list.Offer(list.Files()[0].path).step, Step::kStop);

  // Clear resets the list so the move and removal checks start from four known entries.
  list.Clear();
  for (const char* n : {"A", "B", "C", "D"}) ASSERT_TRUE(list.Accept(list.Offer(Module(std::string(n) + ".APP", n))));
  // Move takes the entry out and reinserts it at the target index: A,B,C,D with Move(0,2) gives
  // B,C,A,D, and Move(3,1) then gives B,D,C,A.
  EXPECT_TRUE(list.Move(0, 2));
  EXPECT_EQ(Names(list), (std::vector<std::string>{"B", "C", "A", "D"}));
  EXPECT_TRUE(list.Move(3, 1));
  EXPECT_EQ(Names(list), (std::vector<std::string>{"B", "D", "C", "A"}));
  // Index 4 is past the end of a four-entry list, so Move and Remove return false and change
  // nothing.
  EXPECT_FALSE(list.Move(0, 4));
  EXPECT_FALSE(list.Remove(4));
  EXPECT_TRUE(list.Remove(3));
  EXPECT_EQ(Names(list), (std::vector<std::string>{"B", "D", "C"}));

  struct NeedsCase {
    bool downloadMode;
    size_t files;
    bool needs;
  };
  // Only download mode with zero listed files needs files; a single file, or any other mode, does
  // not.
  for (const NeedsCase c : {NeedsCase{true, 0, true}, NeedsCase{true, 1, false}, NeedsCase{false, 0, false}})
    EXPECT_EQ(ol::NeedsFiles(c.downloadMode, c.files), c.needs) << c.downloadMode << " " << c.files;
}

}  // namespace
