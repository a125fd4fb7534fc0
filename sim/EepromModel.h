// The terminal's EEPROM loader: it prompts with '@' (0x40) every promptIntervalMs until
// a message starts, then takes 'S' 0x02 len-hi len-lo image xor 0x03, checks it and
// answers 0x05 for a good image. It keeps every message it took.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "sim/SimPort.h"

namespace ol::sim {

struct EepromOptions {
  uint32_t promptIntervalMs = 75;
  uint32_t byteTimeoutMs = 1000;  // the longest gap inside a message
  size_t maxImage = 8192;         // the EEPROM's size; a longer message is refused
};

struct EepromRecord {
  uint16_t length = 0;            // the length the message announced
  std::vector<uint8_t> image;     // what arrived (complete when ok)
  uint8_t check = 0;              // the check byte that arrived
  bool ok = false;                // complete, check byte right, 0x03 at the end
  int answer = -1;                // the byte answered, -1 when none
  std::string error;              // why the message was not taken
};

class EepromModel : public SimModel {
 public:
  static constexpr const char* kFaultSilent = "silent";  // 1: never prompt
  static constexpr const char* kFaultAnswer = "answer";  // a byte to answer instead of 0x05; -1: no answer

  EepromModel(SimPortOptions port, EepromOptions options = {});
  ~EepromModel() override;

  std::vector<EepromRecord> Records() const;
  bool WaitForRecords(size_t n, int timeoutMs) const;
  size_t Prompts() const;  // '@' bytes sent

 protected:
  void Run(const std::atomic<bool>& stop) override;

 private:
  void ReceiveMessage();
  void Keep(EepromRecord record);

  EepromOptions options_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<EepromRecord> records_;
  size_t prompts_ = 0;
};

}  // namespace ol::sim
