/*
 * Both inner models run on unlinked ports and become relay stages. The test program holds the line
 * until its Done() turns true, then the terminal takes over. The destructor stops the relay before
 * its parts.
 */
#include "sim/ConsoleDownloadModel.h"

namespace ol::sim {

ConsoleDownloadModel::ConsoleDownloadModel(SimPortOptions port, std::vector<TestProgramModel::ScriptStep> script,
                                           TerminalOptions terminal)
    : StagedRelay(port) {
  SimPortOptions inner;
  inner.portsDir = port.portsDir;  // no link: only the relay talks to the parts
  program_ = std::make_unique<TestProgramModel>(inner, std::move(script));
  terminal_ = std::make_unique<TerminalModel>(inner, std::move(terminal));
  AddStage(*program_, [this] { return program_->Done(); });
  AddStage(*terminal_);
}

ConsoleDownloadModel::~ConsoleDownloadModel() {
  Stop();
  terminal_->Stop();
  program_->Stop();
}

}  // namespace ol::sim
