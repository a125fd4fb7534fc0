// The core board's ROM loader over a simulated port, and the board's boot loader that
// takes the monitor program after the start command.
//
//   0x0D        banner text, a zero byte, then ">" (the prompt; ignored `silentPrompts`
//               times first, as a board that has not come out of reset yet)
//   F3 0E/F3 0F the two identity parts, each followed by ">"
//   0x05        five bytes of information
//   0x02, 0x00  prepare: one byte after each
//   0x04        status: flags, error code, ">"
//   0x90 n 00 a0 a1 a2 data(2n)   a block to word address a (least significant first)
//   0x01        start: a complete image starts the boot loader, which serves one program
//               with the frame protocol (BootResponder); then the next board follows.
// Fault "status-error-from" = n: once n block bytes have arrived, status answers error 5.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sim/BootModel.h"
#include "sim/SimPort.h"

namespace ol::sim {

struct RomLoaderOptions {
  std::string banner = "ROM LOADER 2.1\r\n";
  std::string identity1 = "VOLTAN2-";
  std::string identity2 = "CB0012345678";
  int silentPrompts = 0;
  uint32_t imageLength = 22528;  // a complete image; the start command then runs it
  BootModelOptions boot;         // the boot loader behind the start command
};

struct RomBoard {
  std::vector<uint8_t> memory;      // the bytes written, from address 0
  size_t blockBytes = 0;
  std::vector<uint32_t> wordAddresses;  // of every block, in order
  std::vector<std::vector<uint8_t>> frames;  // the first few block frames as sent
  size_t statusRequests = 0;
  bool started = false;
  std::vector<uint8_t> monitor;     // the program sent after the start
  bool monitorComplete = false;
};

class RomLoaderModel : public SimModel {
 public:
  RomLoaderModel(SimPortOptions port, RomLoaderOptions options);
  ~RomLoaderModel() override;

  // The boards so far; the last one is the board on the line now.
  std::vector<RomBoard> Boards() const;

 protected:
  void Run(const std::atomic<bool>& stop) override;

 private:
  bool Serve(const std::atomic<bool>& stop);
  RomBoard& Board();

  RomLoaderOptions options_;
  BootResponder responder_;
  mutable std::mutex mu_;
  std::vector<RomBoard> boards_;
  int promptsIgnored_ = 0;
};

}  // namespace ol::sim
