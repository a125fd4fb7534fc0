/*
 * Runs the two serial transfers the page starts on its worker: sending table files to a terminal,
 * and receiving files from it. Both begin with a one-byte handshake, 'P' answered by 'Q'. Frames
 * follow: the opener "TimCard:01" acknowledged with 06 01, one frame per file acknowledged with
 * its two FID bytes, and "TimCardSendOK" acknowledged with 06 06. A file frame holds the FID
 * bytes, a two-byte little-endian length and the data. Every return of RunTimSend and RunTimGet
 * closes the port through Finish; a requested stop ends as Cancelled.
 */
#include "timcard/TimTransfer.h"

#include <sys/stat.h>

#include <cstring>

namespace ol::tim {

namespace {

constexpr char kOpener[] = "TimCard:01";          // 10 bytes
constexpr char kSendOk[] = "TimCardSendOK";       // 13 bytes
// The lengths exclude the terminating zero, so the terminator is never sent or compared.
constexpr size_t kOpenerLen = sizeof kOpener - 1;
constexpr size_t kSendOkLen = sizeof kSendOk - 1;

// A reply shorter than the prefix never matches.
bool StartsWith(const uint8_t* p, size_t n, const void* prefix, size_t m) {
  return n >= m && std::memcmp(p, prefix, m) == 0;
}

void SendBytes(OverlappedComm& port, std::initializer_list<uint8_t> bytes) {
  const std::vector<uint8_t> v(bytes);
  port.SendFrame(v);
}

bool IsRegularFile(const std::string& path, uint64_t* size = nullptr) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size) *size = static_cast<uint64_t>(st.st_size);
  return true;
}

// Ends a worker: the port is given back whatever happened.
TimOutcome Finish(OverlappedComm& port, TimOutcome outcome) {
  port.Close();
  return outcome;
}

// Checked before each handshake step: the stop request or a vanished port ends the worker.
bool HandshakeEnds(OverlappedComm& port, TimView& view, const StopToken& stop, TimOutcome& outcome) {
  // The stop request is checked before the port state, so a stop ends as Cancelled even when the
  // port is also gone.
  if (stop.StopRequested()) {
    view.Status(kTextCancelled);
    outcome = Finish(port, TimOutcome::Cancelled);
    return true;
  }
  if (port.HungUp() || !port.IsOpen()) {
    view.Status(kTextPortGone);
    outcome = Finish(port, TimOutcome::Failed);
    return true;
  }
  return false;
}

}  // namespace

// Scanning ends at the first row with an empty FID; rows without a path are skipped. The first bad
// or oversized path returns with pathFault set. With no path at all the result is kTextNoFiles,
// without pathFault.
SendCheck CheckSendRows(const std::vector<TimRow>& rows) {
  SendCheck c;
  if (rows.empty()) {
    c.text = kTextNoFiles;
    return c;
  }
  size_t withPath = 0;
  for (const auto& r : rows) {
    if (r.fid.empty()) break;
    if (r.path.empty()) continue;
    uint64_t size = 0;
    if (!IsRegularFile(r.path, &size)) {
      c.text = r.path + kTextBadPath;
      c.pathFault = true;
      return c;
    }
    if (size > kMaxSendFile) {
      c.text = r.path + kTextTooLarge;
      c.pathFault = true;
      return c;
    }
    ++withPath;
  }
  if (withPath == 0) c.text = kTextNoFiles;
  return c;
}

// FID "EF16" with 300 bytes gives EF 16 2C 01 followed by the data (300 = 0x012C, low byte first).
std::vector<uint8_t> FilePayload(const std::string& fid, const std::vector<uint8_t>& data) {
  const auto f = FidBytes(fid);
  std::vector<uint8_t> p = {f[0], f[1], static_cast<uint8_t>(data.size() & 0xFF),
                            static_cast<uint8_t>((data.size() >> 8) & 0xFF)};
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

// Bytes after the declared length are ignored. With n = 10, a declared 6 passes and a declared 7
// is refused.
bool FileInPayload(const uint8_t* payload, size_t n, size_t& fileLength) {
  fileLength = 0;
  if (payload == nullptr || n < 4) return false;
  const size_t declared = payload[2] | (static_cast<size_t>(payload[3]) << 8);
  if (declared > n - 4) return false;
  fileLength = declared;
  return true;
}

TimOutcome RunTimSend(OverlappedComm& port, const std::vector<TimRow>& rows, TimView& view,
                      StopToken stop) {
  port.SetStopToken(stop);
  view.Status(kTextHandshake);
  // Stale input is dropped first, so an old byte cannot count as the 'Q'.
  port.DiscardInput();
  TimOutcome ended;
  for (;;) {
    if (HandshakeEnds(port, view, stop, ended)) return ended;
    // 'P' is sent again after each read that times out (300) without a 'Q'.
    port.WriteByte('P');
    uint8_t b = 0;
    if (port.ReadData(&b, 1, 300) == 1 && b == 'Q') break;
  }

  // A failed receive while the stop is requested is the operator's stop, not a fault.
  auto failed = [&](const char* text) {
    const bool cancelled = stop.StopRequested();
    view.Status(cancelled ? kTextCancelled : text);
    return Finish(port, cancelled ? TimOutcome::Cancelled : TimOutcome::Failed);
  };

  // The buffer is sized to the largest frame payload, so ReceiveFrame can fill any frame.
  std::vector<uint8_t> reply(OverlappedComm::kMaxFramePayload);
  size_t len = 0;
  view.Status(kTextSendProtocol);
  port.SendFrame(reinterpret_cast<const uint8_t*>(kOpener), kOpenerLen);
  if (!port.ReceiveFrame(reply.data(), len) || !StartsWith(reply.data(), len, "\x06\x01", 2))
    return failed(kTextProtocolReplyFailed);

  view.Status(kTextSendingFiles);
  for (const auto& row : rows) {
    if (row.fid.empty() || row.path.empty()) continue;
    std::vector<uint8_t> data;
    const Result r = ReadFileWhole(row.path, data, kMaxSendFile);
    if (!r) {
      // InvalidArgument is also returned for a path that is not a regular file, so IsRegularFile
      // separates the oversized case.
      if (r.code == Rc::InvalidArgument && IsRegularFile(row.path)) {
        // Grown past what one frame can carry since the table was checked.
        view.Status(row.path + kTextTooLarge);
        return Finish(port, TimOutcome::Failed);
      }
      continue;  // cannot be opened for reading: skipped
    }
    port.SendFrame(FilePayload(row.fid, data));
    const auto fid = FidBytes(row.fid);
    // The acknowledgement must begin with the same two FID bytes the frame carried.
    if (!port.ReceiveFrame(reply.data(), len) || !StartsWith(reply.data(), len, fid.data(), 2))
      return failed(kTextReplyFailed);
    // The stop is checked only after an acknowledgement, so the file just acknowledged has been
    // delivered.
    if (stop.StopRequested()) {
      view.Status(kTextCancelled);
      return Finish(port, TimOutcome::Cancelled);
    }
  }

  port.SendFrame(reinterpret_cast<const uint8_t*>(kSendOk), kSendOkLen);
  if (port.ReceiveFrame(reply.data(), len) && StartsWith(reply.data(), len, "\x06\x06", 2)) {
    view.Status(kTextSendOk);
    return Finish(port, TimOutcome::Success);
  }
  return failed(kTextEndReplyFailed);
}

// Here the terminal sends the 'P'. Input is discarded after it arrives so that repeated 'P's do
// not reach the frame reader, and then 'Q' answers.
TimOutcome RunTimGet(OverlappedComm& port, std::vector<TimRow>& rows, const std::string& folder,
                     TimView& view, StopToken stop) {
  port.SetStopToken(stop);
  std::vector<uint8_t> buf(OverlappedComm::kMaxFramePayload);
  view.Status(kTextHandshake);
  TimOutcome ended;
  for (;;) {
    if (HandshakeEnds(port, view, stop, ended)) return ended;
    uint8_t b = 0;
    if (port.ReadData(&b, 1, 300) == 1 && b == 'P') break;
  }
  port.DiscardInput();
  port.WriteByte('Q');

  // Refusal or failure: the terminal hears 05 05 and the transfer ends.
  auto refuse = [&](const char* text) {
    port.SendFrame(std::vector<uint8_t>{0x05, 0x05});
    const bool cancelled = stop.StopRequested();
    view.Status(cancelled ? kTextCancelled : text);
    return Finish(port, cancelled ? TimOutcome::Cancelled : TimOutcome::Failed);
  };

  size_t len = 0;
  view.Status(kTextRecvProtocol);
  if (!port.ReceiveFrame(buf.data(), len) || !StartsWith(buf.data(), len, kOpener, kOpenerLen))
    return refuse(kTextRecvProtocolFailed);
  SendBytes(port, {0x06, 0x01});

  // Both the table and the worker's rows lose their paths, so only files received in this run show
  // a path.
  view.ClearPaths();
  for (auto& r : rows) r.path.clear();
  view.Status(kTextReceivingFiles);
  while (!stop.StopRequested()) {
    if (!port.ReceiveFrame(buf.data(), len)) return refuse(kTextGetFileFailed);
    if (StartsWith(buf.data(), len, kSendOk, kSendOkLen)) {
      view.Status(kTextGetOk);
      SendBytes(port, {0x06, 0x06});
      return Finish(port, TimOutcome::Success);
    }
    // FID, length and that many bytes: a frame that holds fewer is refused, never
    // written past what arrived.
    size_t declared = 0;
    if (!FileInPayload(buf.data(), len, declared)) return refuse(kTextFileShort);

    // Takes the first row whose FID bytes match. For an unknown FID, such as 1F 20, a row "1F20"
    // is appended; row then equals the old size, which is the new row's index.
    size_t row = rows.size();
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].fid.empty()) continue;
      const auto f = FidBytes(rows[i].fid);
      if (f[0] == buf[0] && f[1] == buf[1]) {
        row = i;
        break;
      }
    }
    if (row == rows.size()) {
      TimRow added;
      added.fid = BytesToHex(buf.data(), 2);
      rows.push_back(added);
      view.AppendRow(added.fid);
    }
    const std::string path = DataFilePath(folder, rows[row].fid);
    // Writes the declared bytes after the 4-byte header; any extra bytes in the frame are dropped.
    if (!WriteFileWhole(path, buf.data() + 4, declared)) return refuse(kTextCreateFileFailed);
    rows[row].path = path;
    view.SetRowPath(row, path);
    // Echoing the FID bytes acknowledges the file.
    SendBytes(port, {buf[0], buf[1]});
  }
  // Reached only when the stop is seen at the top of the loop; the terminal hears 05 05 here as
  // well.
  view.Status(kTextCancelled);
  port.SendFrame(std::vector<uint8_t>{0x05, 0x05});
  return Finish(port, TimOutcome::Cancelled);
}

}  // namespace ol::tim
