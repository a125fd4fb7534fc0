#include "download/EepromDownload.h"

#include <algorithm>

#include "download/DownloadSession.h"
#include "download/TerminalFiles.h"
#include "download/TerminalLink.h"

namespace ol {

namespace {

constexpr uint8_t kTerminalReady = '@';
constexpr uint8_t kImageAccepted = 0x05;
constexpr uint32_t kReadyWaitMs = 100;
constexpr uint32_t kAnswerWaitMs = 200;
constexpr int kReadyCounterMax = 30;
constexpr int kCountdownSeconds = 3;

// One byte per write, within the port's write time-out (1000 ms + 1 ms per byte).
void WriteByte(Port& port, uint8_t b) { port.Write(&b, 1, 1001); }

// A read of one byte within timeoutMs plus the port's 1 ms per byte.
IoResult ReadByte(Port& port, uint8_t& b, uint32_t timeoutMs) { return port.Read(&b, 1, timeoutMs + 1); }

}  // namespace

bool LoadEepromImage(const std::string& path, std::vector<uint8_t>& image, std::string& error) {
  return ReadEepromImageFile(path, image, error);
}

std::vector<uint8_t> EepromMessage(const std::vector<uint8_t>& image) {
  const size_t n = image.size();
  std::vector<uint8_t> msg = {'S', 0x02, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  uint8_t x = 0;
  for (uint8_t b : image) {
    msg.push_back(b);
    x ^= b;
  }
  msg.push_back(x);
  msg.push_back(0x03);
  return msg;
}

EepromResult RunEepromWorker(const EepromJob& job, DownloadView& view, Port& port) {
  EepromResult result;
  view.StopPortRefresh();
  {
    LineSettings line;
    line.baud = 115200;
    port.SetLine(line);
  }
  const int n = static_cast<int>(std::min<size_t>(job.image.size(), kMaxEepromImageSize));

  auto end = [&](const char* text) {
    port.Close();
    if (text) view.SetStatus(text);
    view.RunEnded();
    return result;
  };

  for (;;) {
    port.PurgeInput();
    view.SetStatus(std::string(kTextEepromDescription) + job.description + kTextEepromHandshake);
    view.SetProgressRange(0, kReadyCounterMax);

    // Wait for the terminal's '@'. The stop is looked at after every read, also the one
    // that brought the '@': a terminal that keeps sending '@' must not keep a stopped run
    // writing images. A read the stop token ended counts as the stop.
    int counter = 0;
    for (;;) {
      uint8_t b = 0;
      const IoResult r = ReadByte(port, b, kReadyWaitMs);
      const bool ready = r.count == 1 && b == kTerminalReady;
      if (!ready) {
        view.SetProgressPos(counter);
        counter = counter >= kReadyCounterMax ? 0 : counter + 1;
      }
      if (view.StopRequested() || r.code == Rc::Stopped) {
        result.stopped = true;
        return end(kTextUserCancelled);
      }
      if (ready) break;
      // A closed or vanished port answers every read at once: waiting on would spin.
      if (!port.IsOpen() || port.HungUp()) {
        result.portLost = true;
        return end(kTextPortLost);
      }
    }

    WriteByte(port, 'S');
    view.SetStatus(kTextEepromSending);
    view.SetProgressRange(0, n + 5);
    WriteByte(port, 0x02);
    WriteByte(port, static_cast<uint8_t>(n >> 8));
    WriteByte(port, static_cast<uint8_t>(n));
    view.SetProgressPos(3);
    uint8_t x = 0;
    for (int i = 0; i < n; ++i) {
      const uint8_t b = job.image[static_cast<size_t>(i)];
      WriteByte(port, b);
      x ^= b;
      view.SetProgressPos(i + 3);
    }
    WriteByte(port, x);
    WriteByte(port, 0x03);
    ++result.sent;

    // The answer to the image just sent is read in full (200 ms at most) even after a
    // stop, so that an image the terminal took is counted as taken.
    uint8_t answer = 0;
    bool good = false;
    {
      StopTokenSetAside answerWait(port);
      good = ReadByte(port, answer, kAnswerWaitMs).count == 1 && answer == kImageAccepted;
    }
    if (good) {
      ++result.accepted;
      view.SetProgressPos(n + 5);
    }
    if (job.maxImages != 0 && result.sent >= job.maxImages) return end(nullptr);
    // A stop during the countdown only ends the countdown; the wait for '@' sees it.
    if (good) RunCountdown(view, kCountdownSeconds, job.countdownSecondMs, port.GetStopToken());
  }
}

}  // namespace ol
