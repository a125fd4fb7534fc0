// The download session: puts a set of modules into one terminal after another.
//
// For each terminal it wakes the terminal and handshakes, learns what the terminal has
// installed and what it can hold, decides module by module what to send, replace,
// delete or skip, checks the limits and the modules' version requirements, sends the
// module list and then the images frame by frame from the start frame the terminal
// names. Status and progress go to a DownloadView; the view's stop request is honoured
// during the wake-up probing, after the terminal information, after the installed
// package, after each data frame and during the countdown. A wait that the port's stop
// token ends (Port::SetStopToken) is no time-out: the session goes to its next stop
// point at once, sending only what that point sends.
//
// The session runs on the port its caller hands in, opened (115200 8N1) and given the
// run's stop token before RunDownloadWorker.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "download/DownloadView.h"
#include "download/TerminalFiles.h"
#include "platform/StopToken.h"
#include "serial/Port.h"

namespace ol {

// One file of the page's list: its path and the record made when it was opened.
struct DownloadFile {
  std::string path;
  FileListRecord record;
};

// What the download page hands to a run.
struct DownloadJob {
  bool downloadMode = true;          // "下装模式"; false: "恢复模式" (base system package only)
  bool deleteTempFiles = true;       // option "删除终检前临时文件"
  std::vector<DownloadFile> files;   // download mode: the opened files in list order
  std::string basePackagePath;       // from CheckConfiguration
  // Started by the page's own Start: count down and serve the next terminal until
  // stopped, and close the port at the end. Otherwise exactly one download over a
  // port that the caller keeps.
  bool ownRun = true;
  uint32_t countdownSecondMs = 1000;  // length of one countdown second (tests shorten it)
};

// Texts of the session (UTF-8).
inline constexpr const char* kTextTerminalInfoFailed = "接收终端信息包失败!";
inline constexpr const char* kTextFirmwareTooOld = "终端固件版本太低，请先更新软件!";
inline constexpr const char* kTextPackageFailed = "接收现有程序包失败!";
inline constexpr const char* kTextPackageDamaged = "现有程序包数据不完整!";
inline constexpr const char* kTextTooManyInstalledPrograms = "终端已安装程序模块超过128个, 无法下装!";
inline constexpr const char* kTextTooManyInstalledParams = "终端已安装参数模块超过32个, 无法下装!";
inline constexpr const char* kTextTooManyDrivers = "终端驱动超过128个, 无法下装!";
inline constexpr const char* kTextBasePackageFailed = "读取底层系统包失败!";
inline constexpr const char* kTextFileReadFailed = "读取文件失败: ";
inline constexpr const char* kTextTooManyFiles = "下装文件数超限!";
inline constexpr const char* kTextTooManyParamFiles = "下装参数文件数超限!";
inline constexpr const char* kTextListTooLong = "下装模块列表超过78项, 请减少下装文件!";
inline constexpr const char* kTextNoSystemSpace = "剩余系统空间不足!";
inline constexpr const char* kTextNoImportantSpace = "剩余重要数据区空间不足!";
inline constexpr const char* kTextTooManyFrames = "下装文件总大小超限!";
inline constexpr const char* kTextProgramSlots = "程序文件超过系统支持的最大文件数";
inline constexpr const char* kTextParamSlots = "参数文件超过系统支持的最大文件数";
inline constexpr const char* kTextStartFrameWrong = "接收起始帧号包错误!";
inline constexpr const char* kTextDeleteReplyMissing = "接收删除模块应答失败!";
inline constexpr const char* kTextDownloading = "正在下装文件...";
// Why a transfer ended early (the status would otherwise keep "正在下装文件..." as after
// a success). Nothing more is sent to the terminal.
inline constexpr const char* kTextFrameNotAcknowledged = "数据帧未被终端确认, 下装失败!";
inline constexpr const char* kTextFrameReplyMissing = "接收数据帧应答失败!";
inline constexpr const char* kTextFrameRefused = "终端拒绝数据帧, 下装失败!";
inline constexpr const char* kTextDeleteRefused = "终端拒绝删除模块, 下装失败!";
inline constexpr const char* kTextCountdown = "下装成功! 过 %d 秒后将重新开始..";

// Bounds of what the session keeps of a terminal and sends in one module list.
inline constexpr size_t kMaxInstalledPrograms = 128;
inline constexpr size_t kMaxInstalledParams = 32;
inline constexpr size_t kMaxInstalledDrivers = 128;
inline constexpr size_t kMaxListEntries = 78;  // (8192 - 12) / 104

inline constexpr size_t kModuleEntrySize = 104;
inline constexpr size_t kParamEntrySize = 80;
inline constexpr uint8_t kOpDelete = 1;
inline constexpr uint8_t kOpDownload = 2;

// A module entry (104 bytes, as on the line) and what the PC keeps beside it.
struct ModuleRecord {
  std::array<uint8_t, kModuleEntrySize> entry{};
  uint32_t frameCount = 0;     // 1 for a delete
  std::vector<uint8_t> image;  // the bytes to send (operation 2)

  uint32_t size() const;
  void setSize(uint32_t v);
  uint16_t crc() const;
  void setCrc(uint16_t v);
  uint32_t attributeWord() const;
  void setAttributeWord(uint32_t v);
  uint32_t importantDataSize() const;
  void setImportantDataSize(uint32_t v);
  Field16 tag() const;
  void setTag(const Field16& f);
  Field16 moduleName() const;
  void setModuleName(const Field16& f);
  Field16 typeName() const;
  void setTypeName(const Field16& f);
  Field16 version() const;
  void setVersion(const Field16& f);
  Field16 moduleClass() const;
  void setModuleClass(const Field16& f);
  uint8_t operation() const { return entry[101]; }
  void setOperation(uint8_t op) { entry[101] = op; }
  uint8_t status() const { return entry[102]; }
  void setStatus(uint8_t s) { entry[102] = s; }

  // Same module: module name, type name and class equal up to their first NUL.
  bool SameModule(const ModuleRecord& other) const;
};

// The length of one countdown second is given by the caller. Shows
// "下装成功! 过 %d 秒后将重新开始.." for seconds, seconds-1, ... 1 with progress
// 0..seconds. Returns false (after showing "用户取消操作!") when the stop request was
// seen after one of the seconds. A second ends early when token is stopped.
bool RunCountdown(DownloadView& view, int seconds, uint32_t secondMs, const StopToken& token = {});

class CDwnVEX32V4Thread {
 public:
  CDwnVEX32V4Thread(const DownloadJob& job, DownloadView& view, Port& port);

  // Terminal after terminal until a step fails or the stop request ends the countdown.
  // 0: single download done, or stopped during the countdown; 1: a step failed or was
  // cancelled.
  int Run();

  bool Negotiate();
  bool Transfer();
  void ClearLists();
  void AddDownloadModule(ModuleRecord record);
  bool AddToList(ModuleRecord record);
  bool CheckRequirements(std::string& message);

  // Takes in a received installed-module package (counts, free spaces, installed
  // programs with duplicates merged, parameters, drivers). False with the text to show
  // when the package is shorter than its counts say or exceeds the kept bounds.
  bool TakeInPackage(const uint8_t* package, size_t length, std::string& error);

  // State, for the page's tests and diagnostics.
  const std::vector<ModuleRecord>& ProgramList() const { return programs_; }
  const std::vector<ModuleRecord>& Installed() const { return installed_; }
  const std::vector<ApiRequirement>& Requirements() const { return requirements_; }
  int64_t FreeSystemSpace() const { return freeSystem_; }
  int64_t FreeImportantSpace() const { return freeImportant_; }
  int32_t ProgramSlotsLeft() const { return programSlots_; }
  int32_t ParamSlotsLeft() const { return paramSlots_; }
  uint32_t TotalFrames() const { return totalFrames_; }
  uint16_t StartFrame() const { return startFrame_; }
  uint16_t FrameSize() const { return frameSize_; }

 private:
  bool Abort(uint8_t code, const std::string& text);
  // A wait the stop token ended where no stop point is: "用户取消操作!", nothing sent.
  bool EndStopped();
  // A transfer step failed: its text (or the port's loss) in the status, nothing sent.
  bool TransferFailed(const char* text);
  bool AddPageFiles(std::string& error);
  bool AddBaseSystemModules(std::string& error);
  bool ReadBasePackage(BaseSystemPackage& pkg, std::string& error) const;
  bool ReadDriverNames(std::string& error);
  bool TerminalHasDriver(const std::string& name, const std::string* type) const;
  bool ReplyAccepted(uint32_t length) const;
  std::vector<uint8_t> BuildModuleList() const;
  uint16_t PackageWord(size_t offset) const;

  const DownloadJob& job_;
  DownloadView& view_;
  Port& port_;

  std::vector<ModuleRecord> programs_;
  std::vector<std::array<uint8_t, kParamEntrySize>> params_;  // always empty: never sent
  std::vector<ApiRequirement> requirements_;
  std::vector<std::string> driverNames_;  // module names of the base package's drivers

  std::vector<ModuleRecord> installed_;
  std::vector<std::array<uint8_t, kParamEntrySize>> installedParams_;
  std::vector<std::pair<std::string, std::string>> drivers_;  // name, type
  std::vector<uint8_t> package_;  // the received PackageInfo (16384 bytes)
  size_t packageLength_ = 0;
  Field16 osName_{};
  Field16 osVersion_{};

  // Space and slot counters, kept wide so that no sum wraps around.
  int64_t freeSystem_ = 0;
  int64_t freeImportant_ = 0;
  int32_t programSlots_ = 0;
  int32_t paramSlots_ = 0;
  uint32_t totalFrames_ = 0;
  uint16_t frameSize_ = 0;
  uint16_t startFrame_ = 0;
  std::vector<uint8_t> reply_;  // 8192 bytes
};

// The worker body: the session for one run, then the page is given back (the view's
// RunEnded). With job.ownRun the port is closed at the end. Returns Run's result.
int RunDownloadWorker(const DownloadJob& job, DownloadView& view, Port& port);

}  // namespace ol
