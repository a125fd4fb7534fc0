// EEPROM image download: one image (".C02"/".C64", at most 8192 bytes) sent to terminal
// after terminal with a byte protocol, without the framed link layer.
//
// Per terminal: wait for '@' (read 1 byte, 100 ms, progress 0..30 cycling), then send
//   'S' | 02 | N >> 8 | N & 0xFF | N image bytes | XOR of the image bytes | 03
// one write per byte, and read the answer (0x05 = good) within 200 ms. A good answer
// is followed by a three-second countdown. The stop request is only seen while
// waiting for '@', after every read including the one that brings the '@' (and it ends
// a running countdown). A wait that the port's stop token ends counts as the stop.
//
// The worker runs on the port its caller opened (and gave the run's stop token), and
// closes it at the end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "download/DownloadView.h"
#include "serial/Port.h"

namespace ol {

inline constexpr const char* kTextEepromDescription = "模块描述:";
inline constexpr const char* kTextEepromHandshake = "\r\n正在握手...";
inline constexpr const char* kTextEepromSending = "发送数据...";

struct EepromJob {
  std::vector<uint8_t> image;  // from LoadEepromImage, read before the port was opened
  std::string description;     // module description from the confirm dialog (UTF-8)
  // 0: terminal after terminal until stopped (the page). N: the run also ends after
  // the N-th image was sent (the command line's --count), without a last countdown.
  uint32_t maxImages = 0;
  uint32_t countdownSecondMs = 1000;  // one countdown second (tests shorten it)
};

struct EepromResult {
  uint32_t sent = 0;      // images sent
  uint32_t accepted = 0;  // answered with 0x05
  bool stopped = false;   // ended by the stop request
  bool portLost = false;  // ended because the port closed or vanished
};

// Reads an EEPROM image whole. Refuses (false, error = the message box text) a file
// that is not a regular file or cannot be read ("读取" + path + "文件失败!"), an empty
// one (nothing to write) and one over 8192 bytes, so that the port is never opened for
// an image that cannot be sent.
bool LoadEepromImage(const std::string& path, std::vector<uint8_t>& image, std::string& error);

// The message for one image: 'S' 02 len-hi len-lo image xor 03 (for tests and tools).
std::vector<uint8_t> EepromMessage(const std::vector<uint8_t>& image);

// The worker body. At its end the port is closed and the view's RunEnded is called.
EepromResult RunEepromWorker(const EepromJob& job, DownloadView& view, Port& port);

}  // namespace ol
