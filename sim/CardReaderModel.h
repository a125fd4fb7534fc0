// A card reader with its PIN pad, as the board test of mode "612R/K420R" sees it: it
// answers the five steps' fixed commands (see console/BoardTest.h for the bytes).
// A pty has no real line rate, so the PIN pad's rate switch is modelled by the command
// alone: the 115200 rate command is not acknowledged, the 28800 one is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/SimPort.h"

namespace ol::sim {

class CardReaderModel : public SimModel {
 public:
  explicit CardReaderModel(SimPortOptions options) : SimModel(std::move(options)) {}
  ~CardReaderModel() override { Stop(); }

  static constexpr const char* kBootVersion = "RDBOOT V1.05";
  static constexpr const char* kFactoryVersion = "FACTORY-612R-20261201";
  static constexpr const char* kPinpadVersion = "PINPAD K420R V2.3";

  // Fault switches. Steps: 1, 2 (2a boot), 3 (2b factory), 4 (3 PIN pad default),
  // 5 (4b rate at 28800), 6 (5 PIN pad version).
  static constexpr const char* kFaultSilentStep = "silent_step";  // no answer to this command
  static constexpr const char* kFaultSilentTimes = "silent_times"; // ... this many times (0: always)
  static constexpr const char* kFaultAck4a = "ack_4a";            // acknowledge the 115200 command too
  // Reader frames (steps 1, 2b and 3): 1 wrong check byte, end 03 (accepted);
  // 2 right check byte, end 00 (accepted); 3 both wrong (refused).
  static constexpr const char* kFaultFrameTail = "frame_tail";
  static constexpr const char* kFaultReaderModeByte = "mode_byte";  // step 1's first data byte
  // Step 3 answers a refused frame whose data starts 00 00.
  static constexpr const char* kFaultDefaultZeros = "default_zeros";
  static constexpr const char* kFaultShortFactory = "short_factory";  // 2b data of 40 bytes

  // Which commands came in, in order (1..6 as above; 7 for the 115200 rate command).
  std::vector<int> Commands() const;

 protected:
  void Run(const std::atomic<bool>& stop) override;

 private:
  void Answer(int command);
  std::vector<uint8_t> Frame(uint8_t start, const std::vector<uint8_t>& data) const;

  mutable std::mutex mu_;
  std::vector<int> commands_;
  long silentServed_ = 0;
};

}  // namespace ol::sim
