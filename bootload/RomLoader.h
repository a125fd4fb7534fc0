// The core board's ROM loader: a ">" prompt on the serial line after a DTR reset pulse
// and a carriage return. Commands are single bytes (0x0D prompt, F3 0E / F3 0F identity,
// 0x02 then 0x00 prepare, 0x04 status, 0x05 five bytes of information, 0x90 write block,
// 0x01 start). The image goes in 8-byte blocks to 16-bit-word addresses, each followed by
// a 2 ms pause; the status is checked every 2048 bytes and at the end.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "bootload/BootView.h"
#include "serial/Port.h"

namespace ol {

inline constexpr size_t kRomIdentityMax = 20;  // the page keeps 20 characters
inline constexpr size_t kRomBlock = 8;

class RomLoaderPort {
 public:
  explicit RomLoaderPort(Port& port) : port_(port) {}

  int SyncPrompt();
  // flags and errorCode are the status bytes as signed 8-bit values; either may be null.
  int GetStatus(int* flags, int* errorCode);
  // Both identity parts, cut at maxChars.
  int ReadIdentity(std::string& text, size_t maxChars = kRomIdentityMax);
  int ReadString(std::string& text, size_t size);
  int ReadInfo(uint8_t info[5]);
  int Prepare();
  int WriteBlock(const uint8_t* data, uint32_t wordAddress, uint32_t length);
  // A pause of at least ms milliseconds, kept precisely (sleeps, then waits out the rest).
  static void DelayMs(uint32_t ms);

 private:
  bool Send(std::span<const uint8_t> bytes);
  // Reads single bytes (timeoutMs each) until `end`, appending at most maxKeep of the
  // others; false when a read returns nothing or the device sends too much.
  bool ReadUntil(uint8_t end, std::string& text, size_t maxKeep, uint32_t timeoutMs);
  Port& port_;
};

enum class RomOutcome { Written, Failed, Cancelled };

// The type-32 sequence on an open line, up to and including the start command:
// prompt until the loader answers (no attempt limit), identity, string and information,
// prepare, the blocks, the status checks and 0x01. bringToFront is called after the
// sync (driven mode). startTicks receives the start of the elapsed clock.
RomOutcome WriteRomImage(Port& port, std::span<const uint8_t> image, BootView& view, BootCancel& cancel,
                         bool driven, uint64_t& startTicks, std::string& identity);

}  // namespace ol
