// The microcontroller's system-memory boot loader (the STM32 USART boot loader):
// sync byte 0x7F, acknowledgement 0x79, every command byte followed by its complement.
// Five operations are used: sync, Get, Read Memory, Erase and Write Memory.
//
// Operations return 0 on success and 0x10 on failure (no acknowledgement, a short read,
// or a port that is closed or gone).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bootload/BootView.h"
#include "serial/Port.h"

namespace ol {

inline constexpr uint8_t kLoaderOk = 0x00;
inline constexpr uint8_t kLoaderFailed = 0x10;
inline constexpr uint8_t kLoaderAck = 0x79;
inline constexpr uint8_t kLoaderNack = 0x1F;
inline constexpr uint32_t kFlashStart = 0x08000000;
inline constexpr uint32_t kFlashSizeAddress = 0x1FFFF7E0;
inline constexpr size_t kWriteChunkMax = 252;

// Check byte of a block: the complement for one byte, else the xor of all bytes.
uint8_t LoaderChecksum(std::span<const uint8_t> bytes);

class SysMemLoaderPort {
 public:
  explicit SysMemLoaderPort(Port& port) : port_(port) {}

  // Total time for an acknowledgement and the time-out of reply data (ms).
  uint32_t ackTimeout = 1000;

  uint8_t WaitAck();
  uint8_t Sync();
  uint8_t Get(uint8_t& version, std::vector<uint8_t>& commands);
  // count 1..256 bytes.
  uint8_t ReadMemory(uint32_t address, uint8_t* out, uint32_t count);
  // pageCount 255: erase everything; otherwise the pages in commands of at most 10.
  uint8_t Erase(uint8_t pageCount, const uint8_t* pages);
  // length 1..256 bytes (252 at most in this tool).
  uint8_t WriteMemory(uint32_t address, const uint8_t* data, uint32_t length);

 private:
  bool Send(std::span<const uint8_t> bytes);
  uint8_t Command(uint8_t code);
  Port& port_;
};

// The chunk lengths of the write loop: at most 252 bytes, never across a flash page.
std::vector<uint32_t> WriteChunks(uint32_t imageLength, uint32_t pageSize);

enum class LoaderOutcome { Written, Failed, Cancelled };

// The type-16 sequence on an open line (115200 8N1): sync until acknowledged, even
// parity, Get, flash size and page size, the erases, the write loop from 0x08000000.
// Status, elapsed time and progress go to the view; startTicks is the run's start.
LoaderOutcome WriteSysMemImage(Port& port, std::span<const uint8_t> image, uint64_t startTicks, BootView& view,
                               BootCancel& cancel);

}  // namespace ol
