// Demonstration mode: a simulated terminal and a demonstration installation, so that a
// new user without a terminal can add the module files, press Start and watch the
// download complete, terminal after terminal.
//
// The demonstration has a data folder of its own, "demo/" below the operator's data
// folder (platform/DataDir.h). Start() pins the process to it before it writes anything,
// so the operator's orchardline.ini (whose [Download] InstallPath a later recovery-mode
// download would use on a real terminal), port overrides and logs stay untouched:
//   <demo folder>/demo-installation/   base system package, "DownloadConfig.ini" and
//                                      modules/ with the program files (fixture builder)
//   <demo folder>/orchardline.ini      [Download] InstallPath = that folder
//   <demo folder>/ports/COM<n>         the simulated terminal's port (115200 baud paced,
//                                      the wake-up at 57600 like the real line)
// Stop() gives the process its previous data folder back.
// The terminal reports DemoTerminalPackage() every time, so each new wake-up is a new
// terminal that wants the same download. No Qt here: the GUI and scripts share it.
#pragma once

#include <memory>
#include <string>

#include "sim/Fixtures.h"
#include "sim/TerminalModel.h"

namespace ol::sim {

// "demo/" below the operator's data folder.
std::string DemoDataFolder();

class DemoTerminal {
 public:
  static constexpr int kDefaultCom = 9;

  DemoTerminal() = default;
  ~DemoTerminal();
  DemoTerminal(const DemoTerminal&) = delete;
  DemoTerminal& operator=(const DemoTerminal&) = delete;

  // Switches the process to the demonstration's data folder, writes the installation
  // and the setting there, then starts the terminal on COM<com>, paced like the real
  // line unless paced is false (tests). False with a reason in *error when a file, the
  // setting or the port cannot be made; nothing is left running then, and the data
  // folder stays the demonstration's (so nothing else writes the operator's settings).
  bool Start(std::string* error = nullptr, int com = kDefaultCom, bool paced = true);
  // Stops the terminal and removes its COM link. Harmless when not running.
  void Stop();
  bool Running() const { return model_ != nullptr; }

  const DemoInstallation& Installation() const { return installation_; }
  std::string PortName() const;   // "COM9"
  std::string LinkPath() const;   // <data folder>/ports/COM9
  std::string ModuleFolder() const;
  // Downloads the terminal has completed so far.
  size_t CompletedDownloads() const;
  // Lines for the operator: which port to choose and where the files are.
  std::string Describe() const;

 private:
  DemoInstallation installation_;
  std::unique_ptr<TerminalModel> model_;
  int com_ = kDefaultCom;
  bool pinned_ = false;
  std::string previousPin_;
};

}  // namespace ol::sim
