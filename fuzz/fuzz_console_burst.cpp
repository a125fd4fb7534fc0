// Fuzzes the console's receive burst and the exchanges it starts: the input is what the
// terminal writes, on the in-memory scripted port (virtual time, the tool's writes are
// accepted without a script). No file is chosen, so requests that need one end quietly.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "console/ConsoleSession.h"
#include "serial/ScriptedPort.h"

namespace {

class NullView : public ol::console::ConsoleView {
 public:
  size_t shown = 0;
  void Append(const std::string& utf8) override { shown += utf8.size(); }
  void SetColour(ol::console::Colour) override {}
  void ConsoleAnswered() override {}
  std::string ChooseFile(const std::string&) override { return {}; }
  void ShowMessage(const std::string&) override {}
  void FilesChanged() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ol::ScriptedPort port;
  ol::ScopedClock clock{port.Clock()};
  port.AllowUnscriptedWrites(true);
  port.Feed(data, size);
  NullView view;
  ol::console::ConfigFiles files;
  ol::console::ConsoleDrivers drivers;
  ol::StopSource stop;
  ol::console::ConsoleSession session(port, view, files, drivers, stop.Token(), size > 0 && data[0] == 'K');
  // Each burst takes at least one byte, so this ends.
  for (size_t i = 0; i <= size && port.InputQueued() > 0; ++i) session.ReceiveBurst();
  return 0;
}
