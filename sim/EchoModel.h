// Loopback device: every byte received is sent straight back (paced when the port is).
#pragma once

#include "sim/SimPort.h"

namespace ol::sim {

class EchoModel : public SimModel {
 public:
  explicit EchoModel(SimPortOptions options) : SimModel(std::move(options)) {}
  ~EchoModel() override { Stop(); }

  // Fault switch "silent" (nonzero): bytes are received and recorded but not echoed.
  static constexpr const char* kFaultSilent = "silent";

 protected:
  void Run(const std::atomic<bool>& stop) override;
};

}  // namespace ol::sim
