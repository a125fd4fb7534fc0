// Models that take one line one after another: the relay owns the port the tool opens,
// hands the tool's bytes to the stage on the line, and sends whatever any stage writes
// back to the tool, so nothing a stage wrote just before the hand-over is lost. A stage
// keeps the line until its `done` test says it has finished (the last one keeps it).
// Each stage is a model on a pty of its own without a COM link.
#pragma once

#include <atomic>
#include <functional>
#include <vector>

#include "sim/SimPort.h"

namespace ol::sim {

class StagedRelay : public SimModel {
 public:
  explicit StagedRelay(SimPortOptions port) : SimModel(std::move(port)) {}
  ~StagedRelay() override { Stop(); }

  // Before Start. The relay starts a stage's model when it has not been started; the
  // model stays the caller's and must outlive the relay (declare it first).
  void AddStage(SimModel& model, std::function<bool()> done = {});
  // The index of the stage on the line.
  size_t Stage() const { return stage_.load(); }

 protected:
  void Run(const std::atomic<bool>& stop) override;

 private:
  struct Entry {
    SimModel* model = nullptr;
    std::function<bool()> done;
    int fd = -1;  // this side of the stage's pty
  };
  std::vector<Entry> stages_;
  std::atomic<size_t> stage_{0};
};

}  // namespace ol::sim
