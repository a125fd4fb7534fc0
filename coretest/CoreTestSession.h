// One watched core board: the port, its monitor thread, the board's reports, the serial
// number sent to the board and the day's workbook. The page and `orchardline-cli coretest`
// both drive it; it holds no Qt.
//
// Reports (on the monitor thread): every type-1 and type-2 message is acknowledged with
// kAck before anything else. Type 1 carries a step S: 1 asks for the serial (the
// serial-entry window opens), -1 ends the test, other steps are events recorded as one
// workbook row while a test runs (the row rules are in AdvanceRow and EventCells). Type 2
// is the start-up report, recorded whether or not a test runs. The records are written
// (the view's write timer) at the serial request, at the end of the test and after a
// start-up report: a save rewrites the whole day's file (about 130 ms at 10 000 rows), so
// the events in between wait in memory rather than stall the window once per event.
//
// Threads: the monitor thread calls the RecvSerialOwner notifications; every other member
// is called from one owning thread (the page's UI thread, the CLI's main thread), except
// SendSerial, which the page runs on a worker while the UI thread stays free. The state the
// two sides share is under the session's lock; the workbook has its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coretest/CoreBoardReport.h"
#include "coretest/CoreTestView.h"
#include "coretest/CoreTestWorkbook.h"
#include "platform/Result.h"
#include "platform/StopToken.h"
#include "serial/OverlappedComm.h"
#include "serial/RecvSerialThread.h"

namespace ol::coretest {

// Texts of the page and the command line.
inline constexpr const char* kTextPortBusy = "串口被占用! 请选择其他串口.";
inline constexpr const char* kTextPortOpened = "串口已经打开!";
inline constexpr const char* kTextPortClosed = "串口已经关闭!";
inline constexpr const char* kTextOpenPortFirst = "请先打开串口!";
inline constexpr const char* kTextCurrentSerial = "\r\n当前序列号:";
inline constexpr const char* kTextEnterSerial = "\r\n请在下框中输入序列号,结束请[回车]!\r\n";
inline constexpr const char* kTextSerialFailed = "\r\n序列号下装错误，请重试!\r\n";
inline constexpr const char* kTextStartupSerial = "序列号:";
inline constexpr const char* kTextStartupTime = "耗时:";
inline constexpr const char* kTextSeconds = " 秒\r\n";
inline constexpr const char* kTextStartupCell = "系统初始化耗时(s)";
inline constexpr const char* kTextUploadNotOpen = "请单击[打开], 以备上送数据!";
inline constexpr const char* kTextUploadNoChoice = "请先选择手动上送信息!";
inline constexpr const char* kTextUploadNoSerial = "请在左边的录入序列号栏中，输入Core板序列号!";
inline constexpr const char* kTextUploadDone = "数据上送成功!";
// A save of the workbook failed (the records stay for the next save).
inline constexpr const char* kTextSaveFailed = "数据保存失败!";

// Handshake and answer of the serial send.
inline constexpr int kSerialHandshakeTries = 10;
inline constexpr uint32_t kSerialHandshakeTimeoutMs = 200;
inline constexpr uint32_t kSerialAnswerTimeoutMs = 1000;
inline constexpr uint8_t kSerialAccepted = 0x05;

// Sends the serial (UTF-8 entry) over port: an empty entry is a single CR (success);
// otherwise up to 10 "S" handshakes, the frame, and the board's 0x05. *sentSerial gets
// the padded serial (GBK) when there was one. A stop request on the port's token ends it
// as a failure.
bool SendSerialOver(Port& port, const std::string& entry, std::string* sentSerial = nullptr);

class CoreTestSession : public RecvSerialOwner {
 public:
  // now(): the local time (tests give a fixed one).
  using LocalClock = std::function<std::tm()>;
  static std::tm SystemLocalTime();

  CoreTestSession(CoreTestView& view, std::string historyDir, LocalClock now = SystemLocalTime);
  ~CoreTestSession() override;
  CoreTestSession(const CoreTestSession&) = delete;
  CoreTestSession& operator=(const CoreTestSession&) = delete;

  // Open, steps in order: open the port by its listed name and set baud 8N1 (failure:
  // false, port closed, *portError explains); then the day's workbook (failure: the
  // caller shows kTextNoWorkbook once, *workbookError tells why); then the monitor
  // thread. Returns true when the port is open and the thread runs.
  struct OpenOutcome {
    bool portOk = false;
    Result portError;
    bool workbookOk = false;
    Result workbookError;
    bool monitorOk = false;
  };
  OpenOutcome Open(const std::string& portName, uint32_t baud);
  // Stops the monitor, writes the pending records, closes the workbook and the port.
  // Returns the result of the last workbook write.
  Result Close();
  bool IsOpen() const;
  // The monitor thread exists and runs (manual upload needs it).
  bool MonitorRunning() const;
  // The monitor thread left its loop by itself (the port went away).
  bool MonitorLost() const;

  // Enter in the serial entry. Nothing (false, *attempted false) unless the board waits
  // for its serial. Otherwise parks the monitor, sends, lets it go on; success
  // closes the serial-entry window, failure appends kTextSerialFailed to the log.
  // stop: ends the send early (the page closing).
  bool SendSerial(const std::string& entry, StopToken stop, bool* attempted = nullptr);

  // Manual upload: the refusal text (empty when accepted). Accepted: the record is made
  // and written at once; *writeResult tells whether the workbook took it.
  std::string ManualUpload(int choiceIndex, const std::string& choiceText, const std::string& entry,
                           Result* writeResult = nullptr);

  // Timer 2: writes the pending records. Failure when the workbook is usable and its save failed.
  Result WritePending();

  // State, for the page and tests.
  bool InTest() const;
  bool SerialEntryOpen() const;
  std::string CurrentSerial() const;  // UTF-8
  int32_t CurrentRow() const;
  CoreTestWorkbook& Workbook() { return workbook_; }
  OverlappedComm& Comm() { return comm_; }

  // ---- RecvSerialOwner (monitor thread)
  OverlappedComm& MonitorPort() override { return comm_; }
  void OnRawData(const uint8_t* data, size_t n) override;
  void OnType1Message(const uint8_t* payload, size_t n) override;
  void OnType2Message(const uint8_t* payload, size_t n) override;
  void ShowMonitorError(const std::string& text) override;

 private:
  bool StartMonitor();
  void StopMonitor();
  // Records an event of step S on the current row (session lock held).
  void RecordLocked(int32_t step, const std::string& textUtf8);

  CoreTestView& view_;
  std::string historyDir_;
  LocalClock now_;
  OverlappedComm comm_;
  mutable std::mutex monMu_;  // guards monitor_ (read by a serial send on a worker)
  std::unique_ptr<RecvSerialThread> monitor_;
  std::atomic<bool> monitorWanted_{false};  // between Open and Close
  CoreTestWorkbook workbook_;

  mutable std::mutex mu_;
  bool inTest_ = false;
  bool serialEntry_ = false;
  std::string currentSerial_;  // UTF-8
  int32_t currentRow_ = 1;
};

}  // namespace ol::coretest
