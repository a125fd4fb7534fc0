// A terminal whose test program and download firmware share its one port: the test
// program serves the production test console (its text, its requests, the configuration
// download after "LOAD CONFIG ERROR!"), and once its script has run the terminal answers
// the download protocol, so the console's 83XX test file download meets the terminal on
// the console's own port.
//
// The two parts are the existing models (TestProgramModel, TerminalModel), each on a pty
// of its own without a COM link. This model owns the port the tool opens and relays: the
// tool's bytes go to the part on the line, and whatever any part writes comes back to the
// tool, so nothing a part wrote just before the hand-over is lost.
//
// StagedRelay is the general piece: models that take the line one after another, each
// until its `done` test says it has finished (the last one keeps the line).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "sim/SimPort.h"
#include "sim/TerminalModel.h"
#include "sim/TestProgramModel.h"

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

class ConsoleDownloadModel : public StagedRelay {
 public:
  ConsoleDownloadModel(SimPortOptions port, std::vector<TestProgramModel::ScriptStep> script,
                       TerminalOptions terminal);
  ~ConsoleDownloadModel() override;

  TestProgramModel& Program() { return *program_; }
  TerminalModel& Terminal() { return *terminal_; }
  // The download firmware has the line (the test program's script has run).
  bool Downloading() const { return Stage() == 1; }

 private:
  std::unique_ptr<TestProgramModel> program_;
  std::unique_ptr<TerminalModel> terminal_;
};

}  // namespace ol::sim
