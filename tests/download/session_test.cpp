// Whole download sessions against the simulated terminal firmware over a pty.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <memory>

#include "download/DownloadConfig.h"
#include "download/DownloadSession.h"
#include "download/TerminalFiles.h"
#include "download/TerminalLink.h"
#include "platform/IniProfile.h"
#include "platform/Settings.h"
#include "sim/TerminalModel.h"
#include "tests/download/PtyPeer.h"
#include "tests/download/SessionFixtures.h"

using namespace oltest;
using ol::sim::Installed;
using ol::sim::InstalledModule;
using ol::sim::TerminalModel;
using ol::sim::TerminalOptions;

namespace {

// Runs complete download sessions between the PC-side worker and a simulated terminal reached over
// a pseudo-terminal, then checks what the terminal recorded and what the view showed. The
// SessionTest fixture writes a base system package in SetUp and builds module files with AddModule
// or AddOsPackage. Run starts a TerminalModel with the given options and faults, opens the port on
// its slave path and runs RunDownloadWorker with a RecordingView. LastSession then reads back the
// terminal's last filed session; tests that run in a loop stop the model and close the port
// between passes, because Run opens both afresh. Further tests cover the configuration check, and
// how a session takes in an installed package without any terminal attached.
class SessionTest : public ::testing::Test {
 protected:
  // Each test starts with a base package at home/base.pkg that holds a PRINTER driver of type P58.
  // Run passes its path to every job, and RecoveryModeSendsTheBaseSystemPackage overwrites the
  // file with its own contents.
  void SetUp() override {
    // A base system package with one driver, as the installation supplies it.
    ModuleSpec drv{.kind = "DRV", .name = "PRINTER", .type = "P58", .imageSize = 1500};
    basePackage = home.Path() + "/base.pkg";
    WriteFile(basePackage, MakeBasePackage({{"NOVA-VEX32-DRV", "PRINTER", "P58", "01-06-03", MakeModule(drv)}}));
  }
  void TearDown() override {
    // model is only set once Run has been called, so a test that never runs the worker skips the
    // stop.
    if (model) model->Stop();
  }

  // Writes a module file into the data folder and lists it as the page would.
  ol::DownloadFile AddModule(const ModuleSpec& s) {
    // The file is named NAME.KIND, so the same spec added again, as in the looped tests, just
    // rewrites the same file.
    const std::string path = home.Path() + "/" + s.name + "." + s.kind;
    WriteFile(path, MakeModule(s));
    const FileBytes bytes = MakeModule(s);
    // The record is classified from a second build of the same spec rather than read back from
    // disk. The classifier sees the first 256 bytes plus the total size, so every built module
    // must be at least 256 bytes long.
    const auto c = ol::ClassifyFile(path, std::span<const uint8_t>(bytes.data(), 256), bytes.size());
    EXPECT_TRUE(c.Accepted()) << path;
    return {path, c.record};
  }
  ol::DownloadFile AddOsPackage(const std::string& version, uint32_t size) {
    // Every OS package is written to the same os.bin, so a test holds at most one OS package at a
    // time.
    const std::string path = home.Path() + "/os.bin";
    const FileBytes bytes = MakeOsPackage(version, size);
    WriteFile(path, bytes);
    const auto c = ol::ClassifyFile(path, std::span<const uint8_t>(bytes.data(), 256), bytes.size());
    EXPECT_TRUE(c.Accepted());
    return {path, c.record};
  }

  // Starts the terminal, opens the port and runs one worker.
  int Run(TerminalOptions options, ol::DownloadJob& job,
          std::vector<std::pair<std::string, long>> faults = {}) {
    // A new model replaces the previous run's model, and faults are set on it before Start.
    model = std::make_unique<TerminalModel>(ol::sim::SimPortOptions{}, std::move(options));
    for (const auto& [name, value] : faults) model->SetFault(name, value);
    std::string error;
    EXPECT_TRUE(model->Start(&error)) << error;
    // The port is pointed at the model's pty slave and set to 115200 baud. The steps are chained
    // with &&, so a failure in one step skips the rest.
    port.SetDevicePath(model->SlavePath());
    EXPECT_TRUE(port.Open() && port.Setup() && port.SetLine(115200));
    // A view that already holds events is swapped for a fresh one. A view that a test installed
    // just before Run, such as StopAtProgress, has no events yet and is kept.
    if (view->Events().size() > 0) view = std::make_unique<RecordingView>();  // one view per run
    // As the page and the command line do: the stop request also wakes the port's reads.
    if (wakeOnStop) port.SetStopToken(view->Token());
    // Every job gets the fixture's base package path, replacing whatever the test had set.
    job.basePackagePath = basePackage;
    // Only the value 1000 ms per countdown second is shortened to 20 ms. A test that sets any
    // other value keeps it.
    if (job.countdownSecondMs == 1000) job.countdownSecondMs = 20;
    // The tests read 0 as a finished run and 1 as a failed or stopped single run. An own run that
    // is stopped during its countdown also returns 0.
    return ol::RunDownloadWorker(job, *view, port);
  }

  ol::sim::TerminalSession LastSession() {
    // The terminal files a session once its last reply has gone out, which can be a
    // moment after the PC's run returned: give a running session time to end. (One the
    // PC left in the middle stays running; it is then returned as it stands.)
    for (int waited = 0; waited < 2000; waited += 5) {
      const size_t ended = model->EndedSessions();
      if (ended > 0 && model->Sessions().size() == ended) break;
      ol::SleepMs(5);
    }
    auto s = model->Sessions();
    EXPECT_FALSE(s.empty());
    // With no session recorded, the expectation fails and an empty session is returned, so callers
    // can still read its fields.
    return s.empty() ? ol::sim::TerminalSession{} : s.back();
  }

  // Returns the module names in the order the terminal received the module list, used to compare
  // which entries were sent.
  static std::vector<std::string> ListNames(const ol::sim::TerminalSession& s) {
    std::vector<std::string> names;
    for (const auto& e : s.moduleList) names.push_back(e.name);
    return names;
  }

  TempHome home;
  // Set only by AStopEndsEachWaitOfTheRunAtOnce, so that a stop request also wakes blocked port
  // reads.
  bool wakeOnStop = false;
  std::string basePackage;
  std::unique_ptr<TerminalModel> model;
  // One port object serves every run of a test. Run reopens it each time, so looped tests close it
  // between passes.
  ol::SerialComm port;
  std::unique_ptr<RecordingView> view = std::make_unique<RecordingView>();
};

TEST_F(SessionTest, FreshDownloadDeliversTheImagesWithCompletedClasses) {
  const ModuleSpec app{.kind = "APP", .name = "PAYAPP", .imageSize = 2600, .importantSize = 100, .fill = 1};
  const ModuleSpec drv{.kind = "DRV", .name = "PRINTER", .type = "P58", .version = "01-06-05", .imageSize = 1100};
  const ModuleSpec lib{.kind = "LIB", .name = "EMVLIB", .cls = "<empty>", .imageSize = 700, .fill = 9};
  ol::DownloadJob job;
  job.ownRun = false;
  // Listed in the order APP, DRV, LIB, OS, and the terminal's module list keeps that order.
  job.files = {AddModule(app), AddModule(drv), AddModule(lib), AddOsPackage("01-06-07", 3000)};
  TerminalOptions t;
  t.frameSize = 256;
  // The terminal reports a PRINTER driver of type P58, so the offered PRINTER driver of the same
  // type passes the driver filter.
  t.package.drivers = {{"PRINTER", "P58"}};

  ASSERT_EQ(Run(t, job), 0) << view->LastStatus();
  const auto s = LastSession();
  EXPECT_TRUE(s.completed);
  // The OS package appears in the module list as OSDOWNLOAD.
  EXPECT_EQ(ListNames(s), (std::vector<std::string>{"PAYAPP", "PRINTER", "EMVLIB", "OSDOWNLOAD"}));
  ASSERT_EQ(s.modules.size(), 4u);
  for (const auto& m : s.modules) EXPECT_TRUE(m.crcOk) << m.entry.name;
  // The delivered images differ from the files by the class written into them. The APP with no
  // class and the LIB with "<empty>" arrive as Supervisor, and the driver arrives as System.
  EXPECT_EQ(s.modules[0].image, ExpectedImage(app, "Supervisor"));
  EXPECT_EQ(s.modules[1].image, ExpectedImage(drv, "System"));
  EXPECT_EQ(s.modules[2].image, ExpectedImage(lib, "Supervisor"));
  EXPECT_EQ(s.modules[3].image, MakeOsPackage("01-06-07", 3000));
  // Entries as the module list carries them.
  EXPECT_EQ(s.moduleList[0].cls, "Supervisor");
  EXPECT_EQ(s.moduleList[0].attribute, 0x11223344u);
  EXPECT_EQ(s.moduleList[0].importantSize, 100u);
  // Operation 2 marks an ordinary download entry.
  EXPECT_EQ(s.moduleList[0].operation, 2);
  EXPECT_EQ(s.moduleList[3].tag, "NOVA-VEX32-CTRL ");
  EXPECT_EQ(s.moduleList[3].cls, "System");
  EXPECT_EQ(s.moduleList[3].attribute, 0u);
  // The counts match one frame per started 1024 bytes of each image size: 2600 gives 3, 1100 gives
  // 2, 700 gives 1 and 3000 gives 3, even with the terminal's 256-byte frame size.
  EXPECT_EQ(s.totalFrames, 3u + 2u + 1u + 3u);
  // Frames numbered across the modules from 0.
  std::vector<uint16_t> expectedFrames(9);
  for (uint16_t i = 0; i < 9; ++i) expectedFrames[i] = i;
  EXPECT_EQ(s.frameNumbers, expectedFrames);
  EXPECT_EQ(view->LastStatus(), "正在下装文件...");
  // The progress position ends at the total of 9 frames.
  EXPECT_EQ(view->LastPos(), 9);
  const auto ev = view->Events();
  EXPECT_EQ(ev.front().kind, RecordingView::Event::PortRefreshStopped);
  EXPECT_EQ(ev.back().kind, RecordingView::Event::Ended);
  // With ownRun false the worker leaves the port open, while an own run closes it at its end.
  EXPECT_TRUE(port.IsOpen()) << "a single download for another page keeps that page's port";
}

TEST_F(SessionTest, InstalledModulesAreSkippedOrResentAndDriversFiltered) {
  const ModuleSpec same{.kind = "APP", .name = "SAME", .cls = "Supervisor", .imageSize = 900};
  const ModuleSpec stale{.kind = "APP", .name = "STALE", .cls = "Supervisor", .imageSize = 900};
  const ModuleSpec newer{.kind = "APP", .name = "NEWER", .version = "01-06-04", .cls = "Supervisor", .imageSize = 900};
  // An 8-character installed version against a 9-character offered one is no match.
  const ModuleSpec longer{.kind = "APP", .name = "LONGER", .version = "01-06-03X", .cls = "Supervisor", .imageSize = 900};
  const ModuleSpec drvNo{.kind = "DRV", .name = "MODEM", .type = "M1", .imageSize = 600};
  const ModuleSpec drvType{.kind = "DRV", .name = "PRINTER", .type = "OTHER", .imageSize = 600};
  ol::DownloadJob job;
  job.ownRun = false;
  job.files = {AddModule(same), AddModule(stale), AddModule(newer), AddModule(longer), AddModule(drvNo), AddModule(drvType)};
  TerminalOptions t;
  t.package.modules = {
      Installed("NOVA-VEX32-APP", "SAME", "T1", "01-06-03", "Supervisor", 900),
      Installed("NOVA-VEX32-APP", "STALE", "T1", "01-06-03", "Supervisor", 900, 1),  // does not count
      Installed("NOVA-VEX32-APP", "NEWER", "T1", "01-06-03", "Supervisor", 900),
      Installed("NOVA-VEX32-APP", "LONGER", "T1", "01-06-03", "Supervisor", 900),
  };
  t.package.drivers = {{"PRINTER", "P58"}};
  // Exactly enough slots: the three replaced modules give theirs back.
  t.package.maxPrograms = 4;

  ASSERT_EQ(Run(t, job), 0) << view->LastStatus();
  const auto s = LastSession();
  // SAME matches on name and version, so it is skipped. STALE is resent because its installed copy
  // has status 1, and NEWER and LONGER differ in version. MODEM is dropped because the terminal
  // has no such driver, and PRINTER of type OTHER is dropped because the type differs.
  EXPECT_EQ(ListNames(s), (std::vector<std::string>{"STALE", "NEWER", "LONGER"}));
  EXPECT_TRUE(s.completed);
}

TEST_F(SessionTest, DeleteEntryForTemporaryFilesComesFirst) {
  const ModuleSpec app{.kind = "APP", .name = "PAYAPP", .imageSize = 1500};
  TerminalOptions t;
  t.package.modules = {Installed("NOVA-VEX32-APP", "OTHER", "T1", "01-06-03", "Supervisor", 512),
                       Installed("NOVA-VEX32-RAM", "FactTestSRAM", "RAM", "01-00-00", "System", 4096)};
  // Runs once with deleteTempFiles set and once without. Only the installed RAM module
  // FactTestSRAM is deleted; OTHER is left alone.
  for (const bool option : {true, false}) {
    SCOPED_TRACE(option);
    ol::DownloadJob job;
    job.ownRun = false;
    job.deleteTempFiles = option;
    job.files = {AddModule(app)};
    ASSERT_EQ(Run(t, job), 0) << view->LastStatus();
    const auto s = LastSession();
    if (option) {
      ASSERT_EQ(ListNames(s), (std::vector<std::string>{"FactTestSRAM", "PAYAPP"}));
      // Operation 1 marks the delete entry. It takes one frame, so PAYAPP's 1500 bytes follow as
      // frames 1 and 2.
      EXPECT_EQ(s.moduleList[0].operation, 1);
      EXPECT_EQ(s.moduleList[0].frameCount, 1u);
      EXPECT_EQ(s.deletes, std::vector<std::string>{"FactTestSRAM"});
      EXPECT_EQ(s.frameNumbers, (std::vector<uint16_t>{0, 1, 2}));
    } else {
      EXPECT_EQ(ListNames(s), std::vector<std::string>{"PAYAPP"});
      EXPECT_TRUE(s.deletes.empty());
    }
    // Run makes a new model and reopens the port, so each pass stops and closes its own.
    model->Stop();
    port.Close();
  }
  // Resuming at the frame right after the delete marker: the delete is not sent again.
  ol::DownloadJob job;
  job.ownRun = false;
  job.files = {AddModule(app)};
  t.startFrame = 1;
  t.resume = false;
  ASSERT_EQ(Run(t, job), 0) << view->LastStatus();
  const auto s = LastSession();
  EXPECT_TRUE(s.deletes.empty());
  EXPECT_EQ(s.frameNumbers, (std::vector<uint16_t>{1, 2}));
}

TEST_F(SessionTest, ResumesInTheMiddleOfTheSecondModule) {
  const ModuleSpec a{.kind = "APP", .name = "FIRST", .imageSize = 2048, .fill = 3};
  const ModuleSpec b{.kind = "APP", .name = "SECOND", .imageSize = 3000, .fill = 5};
  ol::DownloadJob job;
  job.ownRun = false;
  job.files = {AddModule(a), AddModule(b)};
  TerminalOptions t;
  t.startFrame = 3;  // FIRST has frames 0-1, SECOND 2-4: resume at its second frame
  t.resume = false;
  ASSERT_EQ(Run(t, job), 0) << view->LastStatus();
  const auto s = LastSession();
  EXPECT_EQ(s.startFrame, 3);
  EXPECT_EQ(s.frameNumbers, (std::vector<uint16_t>{3, 4}));
  ASSERT_EQ(s.modules.size(), 2u);
  // FIRST lies wholly before frame 3, so none of its frames are sent.
  EXPECT_EQ(s.modules[0].framesReceived, 0u);
  const FileBytes expected = ExpectedImage(b, "Supervisor");
  const auto& got = s.modules[1].image;
  ASSERT_EQ(got.size(), expected.size());
  // Only the bytes from 1024 on are compared. The first 1024 bytes of SECOND belong to frame 2,
  // which the resume skipped.
  EXPECT_TRUE(std::equal(expected.begin() + 1024, expected.end(), got.begin() + 1024));
  // The position still ends at the full total of 5 frames.
  EXPECT_EQ(view->LastPos(), 5);
}

TEST_F(SessionTest, StartFrameBeyondTheTotalSendsNothing) {
  ol::DownloadJob job;
  job.ownRun = false;
  job.files = {AddModule({.kind = "APP", .name = "ONE", .imageSize = 1000})};
  TerminalOptions t;
  // ONE's 1000 bytes make a single frame 0, so frame 7 lies past the end.
  t.startFrame = 7;
  t.resume = false;
  ASSERT_EQ(Run(t, job), 0) << view->LastStatus();
  EXPECT_TRUE(LastSession().frameNumbers.empty());
  // Progress ends at the total of 1 frame, although no frame was sent.
  EXPECT_EQ(view->LastPos(), 1);
}

TEST_F(SessionTest, LimitFailuresAbortWithTheirTexts) {
  struct Case {
    const char* text;
    void (*tune)(ol::sim::PackageDescription&);
  };
  // Each case tightens one limit just enough to refuse modules A and B below. Each image rounds up
  // to 1536 bytes, and A asks for 60 bytes of important data.
  const Case cases[] = {
      {"下装文件数超限!", [](ol::sim::PackageDescription& p) { p.maxProgramsPerDownload = 1; }},
      {"剩余系统空间不足!", [](ol::sim::PackageDescription& p) { p.freeSystemSpace = 2048; }},
      // One byte short of the two images rounded up to 512 (2 x 1536).
      {"剩余系统空间不足!", [](ol::sim::PackageDescription& p) { p.freeSystemSpace = 3071; }},
      {"剩余重要数据区空间不足!", [](ol::sim::PackageDescription& p) { p.freeImportantSpace = 50; }},
      {"剩余重要数据区空间不足!", [](ol::sim::PackageDescription& p) { p.freeImportantSpace = 59; }},
      {"下装文件总大小超限!", [](ol::sim::PackageDescription& p) { p.maxFrames = 3; }},
      {"程序文件超过系统支持的最大文件数", [](ol::sim::PackageDescription& p) { p.maxPrograms = 1; }},
      {"参数文件超过系统支持的最大文件数",
       [](ol::sim::PackageDescription& p) {
         // Two installed parameter entries against room for one.
         p.params = {{"P1", "T", 0, 0}, {"P2", "T", 0, 0}};
         p.maxParams = 1;
       }},
      {ol::kTextTooManyInstalledPrograms,
       [](ol::sim::PackageDescription& p) {
         // 129 installed programs, with room for 200, still trip the installed-program count
         // check.
         for (int i = 0; i < 129; ++i)
           p.modules.push_back(Installed("NOVA-VEX32-APP", "M" + std::to_string(i), "T", "01-00-00", "S", 512));
         p.maxPrograms = 200;
       }},
      {ol::kTextTooManyInstalledParams,
       [](ol::sim::PackageDescription& p) {
         // 33 installed parameters, with room for 100, still trip the installed-parameter count
         // check.
         for (int i = 0; i < 33; ++i) p.params.push_back({"P" + std::to_string(i), "T", 0, 0});
         p.maxParams = 100;
       }},
      {ol::kTextTooManyDrivers,
       [](ol::sim::PackageDescription& p) {
         // 129 installed drivers trip the driver count check.
         for (int i = 0; i < 129; ++i) p.drivers.push_back({"D" + std::to_string(i), "T"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ol::DownloadJob job;
    job.ownRun = false;
    // Together the two files need 3072 bytes of system space, 60 bytes of important data, 4 frames
    // (2 each) and 2 program slots.
    job.files = {AddModule({.kind = "APP", .name = "A", .imageSize = 1500, .importantSize = 60}),
                 AddModule({.kind = "APP", .name = "B", .imageSize = 1500})};
    TerminalOptions t;
    c.tune(t.package);
    EXPECT_EQ(Run(t, job), 1);
    EXPECT_EQ(view->LastStatus(), c.text);
    ASSERT_TRUE(model->WaitForEndedSessions(1, 3000));
    // Each refusal reaches the terminal as abort code 3, before any module list is sent.
    EXPECT_EQ(model->AbortCodes(), std::vector<int>{3});
    EXPECT_FALSE(LastSession().moduleListReceived);
    model->Stop();
    port.Close();
  }
}

TEST_F(SessionTest, SpacesThatFitExactlyAreEnough) {
  // The same two modules as above: 2 x 1536 bytes of system space (rounded up to 512) and
  // 60 bytes of important data fit exactly.
  ol::DownloadJob job;
  job.ownRun = false;
  job.files = {AddModule({.kind = "APP", .name = "A", .imageSize = 1500, .importantSize = 60}),
               AddModule({.kind = "APP", .name = "B", .imageSize = 1500})};
  TerminalOptions t;
  t.package.freeSystemSpace = 3072;
  t.package.freeImportantSpace = 60;
  ASSERT_EQ(Run(t, job), 0) << view->LastStatus();
  EXPECT_TRUE(LastSession().completed);
}

TEST_F(SessionTest, ModuleListOfMoreThan78EntriesIsRefused) {
  ol::DownloadJob job;
  job.ownRun = false;
  // 79 entries is one past the 78 the list allows. The per-download and program limits are raised
  // to 200, so only the list length can refuse them.
  for (int i = 0; i < 79; ++i)
    job.files.push_back(AddModule({.kind = "APP", .name = "M" + std::to_string(i), .imageSize = 256}));
  TerminalOptions t;
  t.package.maxProgramsPerDownload = 200;
  t.package.maxPrograms = 200;
  EXPECT_EQ(Run(t, job), 1);
  EXPECT_EQ(view->LastStatus(), ol::kTextListTooLong);
  ASSERT_TRUE(model->WaitForEndedSessions(1, 3000));
  EXPECT_EQ(model->AbortCodes(), std::vector<int>{3});
  EXPECT_FALSE(LastSession().moduleListReceived);
}

// Sets the stop request when a progress position is shown while the progress range
// ends at a given value (so the same position of another step does not count).
class StopAtProgress : public RecordingView {
 public:
  StopAtProgress(int upper, int pos) : upper_(upper), pos_(pos) {}
  void SetProgressRange(int lower, int upper) override {
    RecordingView::SetProgressRange(lower, upper);
    currentUpper_ = upper;
  }
  void SetProgressPos(int pos) override {
    RecordingView::SetProgressPos(pos);
    // Both the current range's upper bound and the position must match before the stop is
    // requested.
    if (currentUpper_ == upper_ && pos == pos_) RequestStop();
  }

 private:
  int upper_, pos_;
  // Starts at -1, so no position counts before a range has been set.
  int currentUpper_ = -1;
};

TEST_F(SessionTest, StopIsHonouredAfterTerminalInfoPackageAndEachDataFrame) {
  struct Case {
    const char* name;
    int upper, pos;                // where the stop request is made
    std::vector<int> abortCodes;   // what reached the terminal
    size_t frames;                 // data frames sent
  };
  const Case cases[] = {
      // Before the terminal information is looked at: the frame size is not known
      // yet, so the abort stays off the line.
      {"after the terminal information", 7, 0, {}, 0},
      {"after the installed package", 7, 1, {2}, 0},
      // The transfer (2 frames) is asked to stop before its first frame: that frame
      // still goes out, then the run ends without an abort.
      {"after a data frame", 2, 0, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ol::DownloadJob job;
    job.ownRun = false;
    job.files = {AddModule({.kind = "APP", .name = "A", .imageSize = 1500})};
    TerminalOptions t;
    t.resume = false;
    // The stopping view is installed before Run, and Run keeps it because it has no events yet.
    view = std::make_unique<StopAtProgress>(c.upper, c.pos);
    EXPECT_EQ(Run(t, job), 1);
    EXPECT_EQ(view->LastStatus(), "用户取消操作!");
    if (!c.abortCodes.empty()) {
      // The ended session is awaited only when an abort is expected to reach the terminal.
      ASSERT_TRUE(model->WaitForEndedSessions(1, 3000));
    }
    // Gives any late abort time to arrive before the model is stopped and its codes are read.
    ol::SleepMs(100);
    model->Stop();
    EXPECT_EQ(model->AbortCodes(), c.abortCodes);
    EXPECT_EQ(LastSession().frameNumbers.size(), c.frames);
    port.Close();
  }
}

TEST_F(SessionTest, FrameSizeOutsideTheRangeMeansThePackageWasNotReceived) {
  // One size below and one above what the worker accepts; a frame size of 256 passes in the first
  // test.
  for (const uint16_t size : {uint16_t{100}, uint16_t{1281}}) {
    SCOPED_TRACE(size);
    ol::DownloadJob job;
    job.ownRun = false;
    job.files = {AddModule({.kind = "APP", .name = "A", .imageSize = 900})};
    TerminalOptions t;
    t.frameSize = size;
    EXPECT_EQ(Run(t, job), 1);
    EXPECT_EQ(view->LastStatus(), "接收现有程序包失败!");
    model->Stop();
    EXPECT_TRUE(model->AbortCodes().empty()) << "every send refuses that frame size";
    port.Close();
  }
}

TEST_F(SessionTest, MissingReplyToADeleteMarkerAbortsWithCode5) {
  ol::DownloadJob job;
  job.ownRun = false;
  job.files = {AddModule({.kind = "APP", .name = "A", .imageSize = 900})};
  TerminalOptions t;
  // The installed temporary module makes the first entry a delete marker at frame 0, and the fault
  // withholds the terminal's reply to that frame.
  t.package.modules = {Installed("NOVA-VEX32-RAM", "FactTestSRAM", "RAM", "01-00-00", "System", 1024)};
  EXPECT_EQ(Run(t, job, {{TerminalModel::kFaultReply, 2}, {TerminalModel::kFaultReplyFrame, 0}}), 1);
  EXPECT_EQ(view->LastStatus(), ol::kTextDeleteReplyMissing);
  ASSERT_TRUE(model->WaitForEndedSessions(1, 3000));
  EXPECT_EQ(model->AbortCodes(), std::vector<int>{5});
  // Either PAYAPP's image was never started or it received no frames.
  EXPECT_TRUE(LastSession().modules.empty() || LastSession().modules[0].framesReceived == 0);
}

TEST_F(SessionTest, RequirementFailureNamesModuleAndVersions) {
  ol::DownloadJob job;
  job.ownRun = false;
  // PAYAPP requires the OS module NOVA-VEX32-CTRL at 01-06-05 or later.
  job.files = {AddModule({.kind = "APP", .name = "PAYAPP", .imageSize = 900,
                          .requires_ = {{"NOVA-VEX32-CTRL", "01-06-05"}}}),
               AddOsPackage("01-06-03", 2000)};
  TerminalOptions t;
  t.package.osVersion = "01-06-01";
  t.package.drivers = {{"PRINTER", "P58"}};  // requirements count only on terminals with drivers
  EXPECT_EQ(Run(t, job), 1);
  // The version reported as current is 01-06-03, from the OS package in this download, and not the
  // terminal's installed 01-06-01. An offered module is checked in place of the installed one.
  EXPECT_EQ(view->LastStatus(), "NOVA-VEX32-CTRL模块版本太低.\n需要版本为01-06-05,当前版本01-06-03!");
  ASSERT_TRUE(model->WaitForEndedSessions(1, 3000));
  EXPECT_EQ(model->AbortCodes(), std::vector<int>{3});
}

TEST_F(SessionTest, RequirementsFollowTheDriverFilterAndTheTerminalsModules) {
  // The base system package (SetUp) names one driver, PRINTER.
  struct Case {
    const char* name;
    std::string module, minVersion;
    std::vector<ol::sim::InstalledDriver> drivers;
    std::vector<InstalledModule> installed;
    std::string failure;  // empty: the download goes through
  };
  // FactTestSRAM is deleted by the download's list, so a requirement on it fails even though it is
  // installed.
  const InstalledModule temp = Installed("NOVA-VEX32-RAM", "FactTestSRAM", "RAM", "01-00-00", "System", 512);
  const InstalledModule emv = Installed("NOVA-VEX32-LIB", "EMVLIB", "T1", "01-06-02", "Supervisor", 512);
  const std::vector<Case> cases = {
      {"driver name, terminal without that driver: skipped", "PRINTER", "01-00-09", {{"MODEM", "M1"}}, {}, ""},
      {"driver name, terminal with it: checked", "PRINTER", "01-00-09", {{"PRINTER", "P58"}}, {},
       "关联版本错误:缺少[PRINTER]模块!"},
      {"other name, terminal without drivers: skipped", "EMVLIB", "01-00-09", {}, {}, ""},
      {"other name, terminal with a driver: checked", "EMVLIB", "01-00-09", {{"MODEM", "M1"}}, {},
       "关联版本错误:缺少[EMVLIB]模块!"},
      {"installed module new enough", "EMVLIB", "01-00-02", {{"MODEM", "M1"}}, {emv}, ""},
      {"installed module too old", "EMVLIB", "01-00-03", {{"MODEM", "M1"}}, {emv},
       "EMVLIB模块版本太低.\n需要版本为01-00-03,当前版本01-06-02!"},
      {"terminal's OS name begins with the name", "OSDOWN", "01-06-09", {{"MODEM", "M1"}}, {},
       "OSDOWN模块版本太低.\n需要版本为01-06-09,当前版本01-06-03!"},
      {"module deleted by the list", "FactTestSRAM", "01-00-00", {{"MODEM", "M1"}}, {temp},
       "关联版本错误:缺少[FactTestSRAM]模块!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ol::DownloadJob job;
    job.ownRun = false;
    job.files = {AddModule({.kind = "APP", .name = "PAYAPP", .imageSize = 900, .requires_ = {{c.module, c.minVersion}}})};
    TerminalOptions t;
    t.package.drivers = c.drivers;
    t.package.modules = c.installed;
    // Cases with an empty failure text must go through, and the others must fail with exactly that
    // text.
    const int result = Run(t, job);
    if (c.failure.empty()) {
      EXPECT_EQ(result, 0) << view->LastStatus();
    } else {
      EXPECT_EQ(result, 1);
      EXPECT_EQ(view->LastStatus(), c.failure);
    }
    model->Stop();
    port.Close();
  }
}

TEST_F(SessionTest, MissingRequiredModuleAndUnreadableFile) {
  {
    ol::DownloadJob job;
    job.ownRun = false;
    // The terminal reports a driver, so the requirement is checked, and EMVLIB is neither
    // installed nor offered.
    job.files = {AddModule({.kind = "APP", .name = "PAYAPP", .imageSize = 900, .requires_ = {{"EMVLIB", "01-00-01"}}})};
    TerminalOptions t;
    t.package.drivers = {{"PRINTER", "P58"}};
    EXPECT_EQ(Run(t, job), 1);
    EXPECT_EQ(view->LastStatus(), "关联版本错误:缺少[EMVLIB]模块!");
    model->Stop();
    port.Close();
  }
  {
    ol::DownloadJob job;
    job.ownRun = false;
    job.files = {AddModule({.kind = "APP", .name = "GONE", .imageSize = 900})};
    // The file is removed after it was classified, so reading it for the transfer fails.
    std::remove(job.files[0].path.c_str());
    EXPECT_EQ(Run(TerminalOptions{}, job), 1);
    EXPECT_EQ(view->LastStatus(), "读取文件失败: " + job.files[0].path);
    ASSERT_TRUE(model->WaitForEndedSessions(1, 3000));
    // The read failure reaches the terminal as abort code 3.
    EXPECT_EQ(model->AbortCodes(), std::vector<int>{3});
  }
}

TEST_F(SessionTest, TerminalRefusalsAbortWithTheirCodes) {
  {
    TerminalOptions t;
    // A firmware version the worker refuses. The refusal comes before the frame size is known.
    t.version = "VER3.0";
    ol::DownloadJob job;
    job.ownRun = false;
    job.files = {AddModule({.kind = "APP", .name = "A", .imageSize = 900})};
    EXPECT_EQ(Run(t, job), 1);
    EXPECT_EQ(view->LastStatus(), "终端固件版本太低，请先更新软件!");
    model->Stop();
    EXPECT_TRUE(model->AbortCodes().empty()) << "no abort before the frame size is known";
    port.Close();
  }
  {
    ol::DownloadJob job;
    job.ownRun = false;
    job.files = {AddModule({.kind = "APP", .name = "A", .imageSize = 900})};
    // The faulted reply produces the start-frame error and abort code 4.
    EXPECT_EQ(Run(TerminalOptions{}, job, {{TerminalModel::kFaultReply, 1}, {TerminalModel::kFaultReplyFrame, -1}}), 1);
    EXPECT_EQ(view->LastStatus(), "接收起始帧号包错误!");
    ASSERT_TRUE(model->WaitForEndedSessions(1, 3000));
    EXPECT_EQ(model->AbortCodes(), std::vector<int>{4});
  }
}

TEST_F(SessionTest, RecoveryModeSendsTheBaseSystemPackage) {
  const ModuleSpec drv{.kind = "DRV", .name = "PRINTER", .type = "P58", .cls = "Supervisor", .imageSize = 1500};
  const ModuleSpec app{.kind = "APP", .name = "SYSAPP", .imageSize = 1200, .importantSize = 40};
  const FileBytes os = MakeOsPackage("01-06-09", 2100);
  // Replaces SetUp's base package with an OS package, the PRINTER driver and SYSAPP.
  WriteFile(basePackage, MakeBasePackage({{"NOVA-VEX32-CTRL", "OSDOWNLOAD", "", "01-06-09", os},
                                          {"NOVA-VEX32-DRV", "PRINTER", "P58", "01-06-03", MakeModule(drv)},
                                          {"NOVA-VEX32-APP", "SYSAPP", "T1", "01-06-03", MakeModule(app)}}));
  ol::DownloadJob job;
  job.ownRun = false;
  // With downloadMode false the base package is sent instead of the job's files, so IGNORED never
  // appears.
  job.downloadMode = false;
  job.files = {AddModule({.kind = "APP", .name = "IGNORED", .imageSize = 900})};
  TerminalOptions t;
  t.package.drivers = {{"PRINTER", "P58"}};
  ASSERT_EQ(Run(t, job), 0) << view->LastStatus();
  const auto s = LastSession();
  EXPECT_EQ(ListNames(s), (std::vector<std::string>{"OSDOWNLOAD", "PRINTER", "SYSAPP"}));
  ASSERT_EQ(s.modules.size(), 3u);
  EXPECT_EQ(s.modules[0].image, os);
  EXPECT_EQ(s.modules[1].image, ExpectedImage(drv, "System"));
  EXPECT_EQ(s.modules[2].image, ExpectedImage(app, "System"));
  EXPECT_EQ(s.moduleList[2].importantSize, 40u);
  // Every entry goes out with class System, even the driver that was built as Supervisor.
  for (const auto& e : s.moduleList) EXPECT_EQ(e.cls, "System");
}

TEST_F(SessionTest, OwnRunCountsDownServesTheNextTerminalAndStopsDuringTheCountdown) {
  ol::DownloadJob job;
  // ownRun stays at its default, and the countdown and the closed port show that this is an own
  // run.
  job.files = {AddModule({.kind = "APP", .name = "A", .imageSize = 900})};
  // 10 ms per countdown second. Run leaves this value as it is, because it is not 1000.
  job.countdownSecondMs = 10;
  TerminalOptions t;
  t.resume = false;
  // The first countdown runs out; the stop comes in the second one.
  view->StopWhenStatusContains("下装成功! 过 10 秒", 2);
  // A stop during the countdown that follows a success still returns 0.
  ASSERT_EQ(Run(t, job), 0);
  EXPECT_EQ(view->LastStatus(), "用户取消操作!");
  // Two terminals were served: the first countdown ran out and the session started again.
  EXPECT_EQ(model->CompletedDownloads(), 2u);
  EXPECT_FALSE(port.IsOpen()) << "an own run closes the port at its end";
  const auto st = view->Statuses();
  // Each second of the first countdown, from 10 down to 1, was shown.
  for (int i = 10; i >= 1; --i) {
    const std::string text = "下装成功! 过 " + std::to_string(i) + " 秒后将重新开始..";
    EXPECT_NE(std::find(st.begin(), st.end(), text), st.end()) << text;
  }
  EXPECT_EQ(view->Events().back().kind, RecordingView::Event::Ended);
}

TEST_F(SessionTest, AStopEndsEachWaitOfTheRunAtOnce) {
  // The stop comes 150 ms into a wait that would otherwise last much longer; the run
  // ends at the next stop point within the bound, sending nothing the stop does not send.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, long>> faults;
    const char* stopAfter;  // status text that starts the wait
    bool ownRun;
    int result;
  };
  const Case cases[] = {
      {"wake-up probing of a silent terminal", {{TerminalModel::kFaultSilent, 1}}, "正在连接POS...", false, 1},
      {"acknowledgement wait of a data frame",
       {{TerminalModel::kFaultAck, 2}, {TerminalModel::kFaultAckFrame, 0}}, "正在下装文件...", false, 1},
      {"reply wait of a data frame",
       {{TerminalModel::kFaultReply, 2}, {TerminalModel::kFaultReplyFrame, 0}}, "正在下装文件...", false, 1},
      {"countdown", {}, "下装成功! 过 10 秒", true, 0},
  };
  // From here on, the stop request also wakes the port's reads.
  wakeOnStop = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ol::DownloadJob job;
    job.ownRun = c.ownRun;
    job.countdownSecondMs = 1000;  // real seconds: the stop must not wait for one to end
    job.files = {AddModule({.kind = "APP", .name = "A", .imageSize = 1500})};
    TerminalOptions t;
    t.resume = false;
    view = std::make_unique<RecordingView>();
    // A helper thread sets the stop 150 ms after the status text appears. It is joined before the
    // results are checked.
    std::thread stopper = StopAfterStatus(*view, c.stopAfter, 150);
    const int rc = Run(t, job, c.faults);
    stopper.join();
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(view->LastStatus(), "用户取消操作!");
    // Time from the stop request to the run's end, which must stay under the bound.
    const double ms = StopToEndMs(*view, c.name);
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, kStopBoundInTestsMs);
    model->Stop();
    EXPECT_TRUE(model->AbortCodes().empty()) << "a stop at these points sends no abort";
    EXPECT_FALSE(std::ifstream(ol::DiagnosticFilePath()).good()) << "a stopped wait was logged as a time-out";
    port.Close();
  }
}

TEST_F(SessionTest, UnpluggedTerminalEndsTheRunPromptly) {
  ol::DownloadJob job;
  job.ownRun = false;
  job.files = {AddModule({.kind = "APP", .name = "BIG", .imageSize = 8000})};
  const uint64_t t0 = ol::TickMs();
  // The terminal disappears from the pty partway through the 8000-byte image.
  EXPECT_EQ(Run(TerminalOptions{}, job, {{TerminalModel::kFaultUnplugAfter, 2}}), 1);
  // The run must end within 8000 ms of its start.
  EXPECT_LT(ol::TickMs() - t0, 8000u);
  EXPECT_EQ(view->LastStatus(), ol::kTextPortLost) << "a pulled terminal is named as the reason";
}

TEST_F(SessionTest, AFailedTransferSaysWhy) {
  // After a failed data frame the status names the failure instead of keeping
  // "正在下装文件..." as after a success; nothing more is sent to the terminal.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, long>> faults;
    const char* text;
  };
  // Each fault hits frame 1, the second of A's three frames for 2500 bytes.
  const Case cases[] = {
      {"acknowledgement lost", {{TerminalModel::kFaultAck, 2}, {TerminalModel::kFaultAckFrame, 1}},
       ol::kTextFrameNotAcknowledged},
      {"reply missing", {{TerminalModel::kFaultReply, 2}, {TerminalModel::kFaultReplyFrame, 1}},
       ol::kTextFrameReplyMissing},
      {"frame refused", {{TerminalModel::kFaultReply, 1}, {TerminalModel::kFaultReplyFrame, 1}},
       ol::kTextFrameRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ol::DownloadJob job;
    job.ownRun = false;
    job.files = {AddModule({.kind = "APP", .name = "A", .imageSize = 2500})};
    TerminalOptions t;
    t.resume = false;
    view = std::make_unique<RecordingView>();
    EXPECT_EQ(Run(t, job, c.faults), 1);
    EXPECT_EQ(view->LastStatus(), c.text);
    model->Stop();
    // None of these failures sends an abort to the terminal.
    EXPECT_TRUE(model->AbortCodes().empty());
    port.Close();
  }
}

}  // namespace

namespace {

TEST(DownloadConfiguration, InstallationAndBasePackageAreChecked) {
  TempHome home;
  const std::string install = home.Path() + "/install";
  ASSERT_TRUE(ol::MakeDirs(install));
  // Each call reads the current settings and files, so the same check follows the setup step by
  // step.
  auto check = [&] { return ol::CheckConfiguration(); };

  // With no InstallPath setting, the check fails with the install message.
  ol::DownloadConfig c = check();
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.message, "请安装\"支付产品应用软件\"V5.3或以上版本!");
  EXPECT_EQ(c.caption, "错误!");

  ASSERT_TRUE(ol::WriteSetting("Download", "InstallPath", install));
  c = check();  // no DownloadConfig.ini
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.message, "请重新安装\"支付产品应用软件\"V5.3或以上版本!");

  // The ini's CTLFile section names the base package inside the install folder.
  ASSERT_TRUE(ol::WriteProfileString(install + "/DownloadConfig.ini", "CTLFile", "FileName", "base.pkg"));
  WriteFile(install + "/base.pkg", {});
  c = check();  // empty package
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.message, "请重新安装\"支付产品应用软件\"V5.3或以上版本!");

  // Once the file is non-empty the check passes; 64 bytes of 1s are accepted.
  WriteFile(install + "/base.pkg", FileBytes(64, 1));
  c = check();
  EXPECT_TRUE(c.ok) << c.message;
  EXPECT_EQ(c.basePackagePath, install + "/base.pkg");
  // The command line's --install-path stands in for the settings file.
  EXPECT_FALSE(ol::CheckConfiguration(home.Path() + "/elsewhere").ok);
}

}  // namespace

namespace {

// A session that has taken in a package built from a description.
struct PackageTakenIn {
  // Builds the package bytes from the description and feeds them to the session as if a terminal
  // had sent them. ok and error hold the outcome.
  explicit PackageTakenIn(const ol::sim::PackageDescription& p) {
    const auto bytes = ol::sim::BuildPackageInfo(p);
    ok = session.TakeInPackage(bytes.data(), bytes.size(), error);
  }
  ol::DownloadJob job;
  RecordingView view;
  ol::SerialComm port;  // never opened: the package is taken in without a terminal
  // Declared after job, view and port, so those are constructed first and the session's references
  // to them are valid.
  ol::CDwnVEX32V4Thread session{job, view, port};
  std::string error;
  bool ok = false;
};

// Taking in the terminal's package: duplicate entries of one module are merged into one
// entry of status 2 that carries the room of all copies.
TEST(InstalledPackage, DuplicatesAreMergedWithTheirRoom) {
  auto mod = [](const std::string& name, const std::string& version, uint32_t size, uint32_t important,
                uint8_t status) {
    InstalledModule m = Installed("NOVA-VEX32-APP", name, "T1", version, "Supervisor", size, status);
    m.importantSize = important;
    return m;
  };
  struct Kept {
    std::string name, version;
    uint32_t size, important;
    uint8_t status;
  };
  struct Case {
    const char* name;
    std::vector<InstalledModule> modules;
    std::vector<Kept> kept;
  };
  // Sizes round up to 512 per copy, so 1000 and 600 each become 1024, giving 2048. Important data
  // adds up: 10 + 5 = 15.
  const Case cases[] = {
      // The later copy (status 0) takes the earlier one's room; sizes count in 512-byte units.
      {"later copy kept",
       {mod("A", "01-00-01", 1000, 10, 0), mod("A", "01-00-02", 600, 5, 0)},
       {{"A", "01-00-02", 2048, 15, 2}}},
      // A later copy of status 1 is folded into the earlier one.
      {"earlier copy kept",
       {mod("A", "01-00-01", 1000, 10, 0), mod("A", "01-00-02", 600, 5, 1)},
       {{"A", "01-00-01", 2048, 15, 2}}},
      // The entry that moves into a removed copy's place is merged as well.
      {"two interleaved pairs",
       {mod("A", "1", 512, 1, 0), mod("B", "2", 512, 2, 0), mod("A", "3", 512, 4, 0), mod("B", "4", 512, 8, 0)},
       {{"A", "3", 1024, 5, 2}, {"B", "4", 1024, 10, 2}}},
      {"three copies",
       {mod("A", "1", 512, 1, 0), mod("A", "2", 512, 2, 0), mod("A", "3", 512, 4, 0)},
       {{"A", "3", 1536, 7, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ol::sim::PackageDescription p;
    p.modules = c.modules;
    p.maxPrograms = 10;
    PackageTakenIn taken(p);
    ASSERT_TRUE(taken.ok) << taken.error;
    const auto& session = taken.session;
    // Slots count the entries as the terminal reported them.
    EXPECT_EQ(session.ProgramSlotsLeft(), 10 - static_cast<int>(c.modules.size()));
    const auto& inst = session.Installed();
    ASSERT_EQ(inst.size(), c.kept.size());
    for (size_t i = 0; i < inst.size(); ++i) {
      // Merged entries keep the order of first appearance, as the interleaved case shows with A
      // before B.
      EXPECT_EQ(ol::FieldText(inst[i].moduleName()), c.kept[i].name);
      EXPECT_EQ(ol::FieldText(inst[i].version()), c.kept[i].version);
      EXPECT_EQ(inst[i].size(), c.kept[i].size);
      EXPECT_EQ(inst[i].importantDataSize(), c.kept[i].important);
      EXPECT_EQ(inst[i].status(), c.kept[i].status);
    }
  }
}

// Replacing a merged module gives back both of its slots and all of its room.
TEST(InstalledPackage, ReplacingAMergedModuleGivesBackItsRoom) {
  ol::sim::PackageDescription p;
  p.modules = {Installed("NOVA-VEX32-APP", "A", "T1", "01-00-01", "Supervisor", 1000),
               Installed("NOVA-VEX32-APP", "A", "T1", "01-00-01", "Supervisor", 600)};
  p.modules[0].importantSize = 30;
  // The two copies fill both slots, so none is left before the replacement.
  p.maxPrograms = 2;
  p.freeSystemSpace = 100;
  p.freeImportantSpace = 7;
  PackageTakenIn taken(p);
  ASSERT_TRUE(taken.ok) << taken.error;
  auto& session = taken.session;
  ASSERT_EQ(session.ProgramSlotsLeft(), 0);

  ol::ModuleRecord r;
  r.setTag(ol::MakeField16("NOVA-VEX32-APP"));
  r.setModuleName(ol::MakeField16("A"));
  r.setTypeName(ol::MakeField16("T1"));
  r.setVersion(ol::MakeField16("01-00-02"));
  r.setModuleClass(ol::MakeField16("Supervisor"));
  r.setImportantDataSize(20);
  r.image.assign(700, 0x5A);
  r.setSize(700);
  // Adding version 01-00-02 replaces the merged A. Slots: both come back and one is used (0 + 2 -
  // 1). System space: both copies' 2048 bytes return and 700 rounds up to 1024 (100 + 2048 -
  // 1024). Important data gains 30 and loses 20 (7 + 30 - 20).
  session.AddDownloadModule(r);
  ASSERT_EQ(session.ProgramList().size(), 1u);
  EXPECT_EQ(session.ProgramSlotsLeft(), 0 + 2 - 1);
  EXPECT_EQ(session.FreeSystemSpace(), 100 + 2048 - 1024);
  EXPECT_EQ(session.FreeImportantSpace(), 7 + 30 - 20);
  EXPECT_EQ(session.ProgramList()[0].operation(), 2);
  // 700 bytes fit in one frame.
  EXPECT_EQ(session.ProgramList()[0].frameCount, 1u);
  EXPECT_EQ(session.ProgramList()[0].crc(), ol::ModuleCrc16(r.image));

  // The same module offered a second time is not listed twice.
  r.setVersion(ol::MakeField16("01-00-03"));
  session.AddDownloadModule(r);
  EXPECT_EQ(session.ProgramList().size(), 1u);
}

}  // namespace
