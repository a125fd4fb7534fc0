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
#pragma once

#include <memory>
#include <vector>

#include "sim/StagedRelay.h"
#include "sim/TerminalModel.h"
#include "sim/TestProgramModel.h"

namespace ol::sim {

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
