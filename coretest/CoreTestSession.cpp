/*
 * Drives one core board over a serial port. Open opens the port, the day's workbook and a monitor
 * thread. The thread's callbacks acknowledge board reports, log them through the view and queue
 * workbook records under mu_. Those records are saved when the view's write timer calls
 * WritePending. SendSerial parks the monitor so that SendSerialOver reads the board's handshake
 * bytes itself, and Close clears monitorWanted_, stops the thread, then saves and closes the
 * workbook and the port.
 */
#include "coretest/CoreTestSession.h"

#include <algorithm>
#include <cstdio>

#include "platform/Gbk.h"

namespace ol::coretest {
namespace {

constexpr uint32_t kWriteTimeoutMs = OverlappedComm::kWriteTimeoutMs;

bool WriteAll(Port& port, const uint8_t* data, size_t n) {
  return port.Write(data, n, kWriteTimeoutMs).ok();
}

}  // namespace

// An empty entry skips the handshake and sends one CR byte; *sentSerial is then left unchanged.
bool SendSerialOver(Port& port, const std::string& entry, std::string* sentSerial) {
  if (entry.empty()) {
    const uint8_t cr = 0x0D;
    return WriteAll(port, &cr, 1);
  }
  const std::string padded = PadSerial(Utf8ToGbk(entry));
  // Set before the handshake, so a send that fails later still reports the padded serial.
  if (sentSerial) *sentSerial = padded;
  bool shook = false;
  // Each try sends 'S' and waits for an echoed 'S'; any other byte or silence purges the input
  // before the next try.
  for (int i = 0; i < kSerialHandshakeTries && !shook; ++i) {
    if (port.GetStopToken().StopRequested()) return false;
    const uint8_t s = 'S';
    // A failed write ends the send only on a hung-up port; otherwise the read below still gets its
    // chance.
    if (!WriteAll(port, &s, 1) && port.HungUp()) return false;
    uint8_t b = 0;
    const IoResult r = port.Read(&b, 1, kSerialHandshakeTimeoutMs);
    // These codes mean the port can no longer answer; a plain timeout falls through to the retry.
    if (r.code == Rc::Stopped || r.code == Rc::HungUp || r.code == Rc::NotOpen) return false;
    if (r.count == 1 && b == 'S') shook = true;
    else port.PurgeInput();
  }
  if (!shook) return false;
  const std::vector<uint8_t> frame = SerialFrame(padded);
  // 02, 00 and 20 one at a time, the serial in one write, then the check byte and 03.
  for (size_t i = 0; i < 3; ++i)
    if (!WriteAll(port, &frame[i], 1)) return false;
  if (!WriteAll(port, frame.data() + 3, kSerialLength)) return false;
  for (size_t i = 3 + kSerialLength; i < frame.size(); ++i)
    if (!WriteAll(port, &frame[i], 1)) return false;
  uint8_t answer = 0;
  const IoResult r = port.Read(&answer, 1, kSerialAnswerTimeoutMs);
  // Only the byte kSerialAccepted within kSerialAnswerTimeoutMs counts; a timeout or any other
  // byte fails.
  return r.count == 1 && answer == kSerialAccepted;
}

std::tm CoreTestSession::SystemLocalTime() {
  const std::time_t t = std::time(nullptr);
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

CoreTestSession::CoreTestSession(CoreTestView& view, std::string historyDir, LocalClock now)
    : view_(view), historyDir_(std::move(historyDir)), now_(std::move(now)) {}

CoreTestSession::~CoreTestSession() { Close(); }

CoreTestSession::OpenOutcome CoreTestSession::Open(const std::string& portName, uint32_t baud) {
  OpenOutcome out;
  if (comm_.IsOpen()) Close();
  if (!comm_.Open(portName)) {
    out.portError = comm_.LastOpenResult();
    // A failed open whose port gave no error detail still reports Io with the port name.
    if (out.portError.ok()) out.portError = Result(Rc::Io, portName);
    return out;
  }
  comm_.Configure(baud);
  // A refused line setting shows up as the port being closed afterwards.
  if (!comm_.IsOpen()) {
    out.portError = Result(Rc::InvalidArgument, portName + ": the line settings cannot be set");
    return out;
  }
  out.portOk = true;
  const std::tm today = now_();
  out.workbookError = workbook_.Open(historyDir_, today.tm_year + 1900, today.tm_mon + 1, today.tm_mday);
  out.workbookOk = out.workbookError.ok();
  {
    std::lock_guard<std::mutex> lock(mu_);
    currentRow_ = out.workbookOk ? workbook_.UsedRows() : 1;
    inTest_ = false;
    serialEntry_ = false;
  }
  // Set even if the thread then fails to start, so IsOpen and ManualUpload treat the port as open.
  monitorWanted_ = true;
  out.monitorOk = StartMonitor();
  return out;
}

bool CoreTestSession::StartMonitor() {
  // Stored even when Start fails, so MonitorLost and StopMonitor still see it.
  auto monitor = std::make_unique<RecvSerialThread>(*this);
  const bool ok = monitor->Start();
  std::lock_guard<std::mutex> lock(monMu_);
  monitor_ = std::move(monitor);
  return ok;
}

void CoreTestSession::StopMonitor() {
  std::unique_ptr<RecvSerialThread> monitor;
  {
    std::lock_guard<std::mutex> lock(monMu_);
    monitor = std::move(monitor_);
  }
  if (monitor) monitor->Stop();  // the destructor waits for a thread that outlived the bound
}

Result CoreTestSession::Close() {
  // Cleared first so SendSerial and ManualUpload refuse; the thread stops before the workbook and
  // port close, so no callback uses them closed.
  monitorWanted_ = false;
  StopMonitor();
  Result r = workbook_.Close();
  comm_.Close();
  std::lock_guard<std::mutex> lock(mu_);
  inTest_ = false;
  serialEntry_ = false;
  return r;
}

bool CoreTestSession::IsOpen() const { return monitorWanted_.load(); }

bool CoreTestSession::MonitorRunning() const { return monitorWanted_.load(); }

bool CoreTestSession::MonitorLost() const {
  std::lock_guard<std::mutex> lock(monMu_);
  return monitor_ && monitor_->Ended();
}

bool CoreTestSession::SendSerial(const std::string& entry, StopToken stop, bool* attempted) {
  if (attempted) *attempted = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!serialEntry_ || !monitorWanted_.load()) return false;
  }
  if (attempted) *attempted = true;
  // The monitor must not consume the board's answers: it is parked for the send, and
  // what the board sends right after the send waits in the input for it.
  RecvSerialThread* monitor = nullptr;
  {
    std::lock_guard<std::mutex> lock(monMu_);
    monitor = monitor_.get();
  }
  // Sends only when the monitor is parked, absent or already ended; a live monitor that refuses to
  // pause leaves ok false.
  const bool paused = monitor && monitor->Pause();
  bool ok = false;
  std::string padded;
  if (paused || !monitor || monitor->Ended()) {
    // The caller's stop token is installed on the port only for the send, then the previous one is
    // restored.
    const StopToken before = comm_.GetStopToken();
    comm_.SetStopToken(stop);
    ok = SendSerialOver(comm_, entry, &padded);
    comm_.SetStopToken(before);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The padded serial is kept even after a failed send; only success closes the serial-entry
    // window.
    if (!padded.empty()) currentSerial_ = GbkToUtf8(padded);
    if (ok) serialEntry_ = false;
  }
  if (paused) monitor->Resume();
  if (!ok && !stop.StopRequested()) view_.AppendLog(kTextSerialFailed);
  return ok;
}

std::string CoreTestSession::ManualUpload(int choiceIndex, const std::string& choiceText, const std::string& entry,
                                          Result* writeResult) {
  if (writeResult) *writeResult = Result::Success();
  if (!MonitorRunning()) return kTextUploadNotOpen;
  // Index 2 is refused with the same text as no choice at all.
  if (choiceIndex < 0 || choiceIndex == 2) return kTextUploadNoChoice;
  if (entry.empty()) return kTextUploadNoSerial;
  {
    std::lock_guard<std::mutex> lock(mu_);
    currentSerial_ = GbkToUtf8(PadSerial(Utf8ToGbk(entry)));
    // Past the header the row advances by 2, from it by 1: row 1 gives 2, row 5 gives 7. The cap
    // at kMaxRow + 1 keeps the int32 in range, and AddRecord drops that row.
    const int64_t next = static_cast<int64_t>(currentRow_) + (currentRow_ >= 2 ? 2 : 1);
    currentRow_ = static_cast<int32_t>(std::min<int64_t>(next, int64_t{kMaxRow} + 1));
    RecordLocked(0, choiceText);
  }
  Result r = workbook_.WritePending();
  // A workbook that was never usable saves nothing yet reports success, so that case becomes
  // NotOpen.
  if (r.ok() && !workbook_.Usable()) r = Result(Rc::NotOpen, kTextNoWorkbook);
  if (writeResult) *writeResult = r;
  return {};
}

Result CoreTestSession::WritePending() { return workbook_.WritePending(); }

bool CoreTestSession::InTest() const {
  std::lock_guard<std::mutex> lock(mu_);
  return inTest_;
}

bool CoreTestSession::SerialEntryOpen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return serialEntry_;
}

std::string CoreTestSession::CurrentSerial() const {
  std::lock_guard<std::mutex> lock(mu_);
  return currentSerial_;
}

int32_t CoreTestSession::CurrentRow() const {
  std::lock_guard<std::mutex> lock(mu_);
  return currentRow_;
}

// Called with mu_ held; AddRecord takes the workbook's lock inside it, so the session lock always
// comes before the workbook lock.
void CoreTestSession::RecordLocked(int32_t step, const std::string& textUtf8) {
  for (auto& c : EventCells(currentRow_, step, currentSerial_, ClockText(now_()), textUtf8))
    workbook_.AddRecord(c.row, c.col, std::move(c.text));
}

void CoreTestSession::OnRawData(const uint8_t* data, size_t n) {
  std::string bytes;
  bytes.reserve(n);
  for (size_t i = 0; i < n; ++i)
    if (data[i] != 0) bytes += static_cast<char>(data[i]);
  if (!bytes.empty()) view_.AppendLog(GbkToUtf8(bytes));
}

void CoreTestSession::OnType1Message(const uint8_t* payload, size_t n) {
  comm_.WriteData(kAck, sizeof kAck);
  const BoardReport r = ParseBoardReport(payload, n);
  std::vector<std::string> log;
  bool write = false, serialRequested = false, ended = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (r.step == kStepSerialRequest) {
      inTest_ = true;
      serialEntry_ = true;
      currentSerial_ = GbkToUtf8(r.serial);
      log.push_back(kTextCurrentSerial + currentSerial_);
      log.push_back(kTextEnterSerial);
      write = true;
      serialRequested = true;
    } else {
      // The unsigned cast makes negative steps huge, so -1 and every step from 4 up close the
      // serial-entry window; steps 0 to 3 leave it.
      if (static_cast<uint32_t>(r.step) >= 4) serialEntry_ = false;
      if (r.step == kStepEnd) ended = true;
      // An end outside a test falls to the branch below: its text is logged but not recorded.
      if (r.step == kStepEnd && inTest_) {
        inTest_ = false;
        write = true;
      } else {
        const std::string text = GbkToUtf8(r.text);
        log.push_back(text);
        if (inTest_) {
          currentRow_ = AdvanceRow(currentRow_, r.step);
          RecordLocked(r.step, text);
          // A power-save step adds a second row carrying kTextPowerSaveFailed.
          if (r.step == kStepPowerSave) {
            currentRow_ = AdvanceRow(currentRow_, 0);
            RecordLocked(r.step, kTextPowerSaveFailed);
          }
        }
      }
    }
  }
  // The view is called only after mu_ is released; empty texts are skipped.
  for (const auto& t : log)
    if (!t.empty()) view_.AppendLog(t);
  if (write) view_.StartWriteTimer();
  if (serialRequested) view_.SerialRequested();
  if (ended) view_.TestEnded();
}

void CoreTestSession::OnType2Message(const uint8_t* payload, size_t n) {
  comm_.WriteData(kAck, sizeof kAck);
  const BoardReport r = ParseBoardReport(payload, n);
  const std::string serial = GbkToUtf8(r.serial);
  const std::string seconds = StartupSeconds(r.startupMs);
  view_.AppendLog(kTextStartupSerial + serial + "\r\n");
  view_.AppendLog(kTextStartupTime + seconds + kTextSeconds);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded whether or not a test runs, on a new row across columns 1 to 4.
    currentRow_ = AdvanceRow(currentRow_, 0);
    const std::string clock = ClockText(now_());
    workbook_.AddRecord(currentRow_, 1, "'" + serial + "'");
    workbook_.AddRecord(currentRow_, 2, clock);
    workbook_.AddRecord(currentRow_, 3, seconds);
    workbook_.AddRecord(currentRow_, 4, kTextStartupCell);
  }
  view_.StartWriteTimer();
}

void CoreTestSession::ShowMonitorError(const std::string& text) { view_.ShowError(text); }

}  // namespace ol::coretest
