/*
 * Start pins the process's data folder to the demonstration's own, builds the installation, writes
 * InstallPath and starts a TerminalModel on a COM link. Stop undoes this in reverse: it stops the
 * model, closes its port and restores the previous folder. Start calls Stop first, so it can be
 * called again.
 */
#include "sim/Demo.h"

#include "platform/DataDir.h"
#include "platform/Settings.h"

namespace ol::sim {

namespace {
constexpr const char* kInstallationFolder = "demo-installation";
constexpr const char* kDemoFolder = "demo/";
}  // namespace

std::string DemoDataFolder() { return ol::OperatorAppDirectory() + kDemoFolder; }

DemoTerminal::~DemoTerminal() { Stop(); }

bool DemoTerminal::Start(std::string* error, int com, bool paced) {
  Stop();
  com_ = com;
  // From here on every setting, port link and log of this process is the demonstration's.
  const std::string dataFolder = DemoDataFolder();  // ends in '/'
  // PinAppDirectory hands back the previous pin, which Stop restores. pinned_ is set before the
  // first step that can fail, so the folder is restored even after a failed Start.
  previousPin_ = ol::PinAppDirectory(dataFolder);
  pinned_ = true;
  if (!ol::MakeDirs(dataFolder)) {
    if (error) *error = "cannot create the demonstration's data folder " + dataFolder;
    return false;
  }
  if (!MakeDemoInstallation(dataFolder + kInstallationFolder, installation_, error)) return false;
  if (ol::Result r = ol::UpdateSetting("Download", "InstallPath", installation_.folder); !r) {
    if (error) *error = "cannot write the install path: " + r.detail;
    return false;
  }
  SimPortOptions port;
  port.com = com;
  port.portsDir = ol::PortsDirectory();
  port.paceBaud = paced ? 115200 : 0;  // the model itself switches to 57600 for the wake-up
  TerminalOptions terminal;
  terminal.package = installation_.terminal;
  auto model = std::make_unique<TerminalModel>(port, terminal);
  // On failure the port is closed so no COM link remains, and model_ stays empty, so Running() is
  // false.
  if (!model->Start(error)) {
    model->Port().Close();
    return false;
  }
  model_ = std::move(model);
  return true;
}

void DemoTerminal::Stop() {
  if (model_) {
    model_->Stop();
    // The model is stopped before its port is closed, so its thread no longer uses the port.
    model_->Port().Close();  // removes the COM link
    model_.reset();
  }
  if (pinned_) {
    ol::PinAppDirectory(previousPin_);
    pinned_ = false;
  }
}

std::string DemoTerminal::PortName() const { return "COM" + std::to_string(com_); }

std::string DemoTerminal::LinkPath() const { return model_ ? model_->LinkPath() : std::string(); }

std::string DemoTerminal::ModuleFolder() const {
  // The result is empty until an installation has been made.
  return installation_.folder.empty() ? std::string() : installation_.folder + "/modules";
}

size_t DemoTerminal::CompletedDownloads() const { return model_ ? model_->CompletedDownloads() : 0; }

std::string DemoTerminal::Describe() const {
  std::string text = "Demonstration mode: a simulated terminal answers on " + PortName() + " (" + LinkPath() +
                     "), a new terminal after every download.\n";
  text += "On the download page choose " + PortName() + ", add the module files from\n  " + ModuleFolder() +
          "/\nand press Start. Files:\n";
  for (const auto& f : installation_.moduleFiles) text += "  " + f + "\n";
  text += "Installation (base system package and DownloadConfig.ini): " + installation_.folder + "\n";
  return text;
}

}  // namespace ol::sim
