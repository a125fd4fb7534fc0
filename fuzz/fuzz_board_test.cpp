// Fuzzes the board test's reading of what a card reader and its PIN pad answer (reader
// frames with their announced lengths, the boot version block, the PIN pad's length-led
// version): the input is everything the device writes, on the in-memory scripted port
// (virtual time, the tool's writes accepted without a script). The operator answers
// "test again" a few times, then Cancel, so every input ends.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "console/BoardTest.h"
#include "platform/Clock.h"
#include "serial/ScriptedPort.h"

namespace {

class CountingView : public ol::console::BoardTestView {
 public:
  size_t shown = 0;
  int asked = 0;
  void Append(const std::string& utf8) override { shown += utf8.size(); }
  void SetColour(ol::console::Colour) override {}
  void SetStatus(const std::string&) override {}
  bool Ask(ol::console::BoardQuestion) override { return ++asked < 4; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ol::ScriptedPort port;
  ol::ScopedClock clock{port.Clock()};
  port.AllowUnscriptedWrites(true);
  port.Feed(data, size);
  CountingView view;
  ol::StopSource stop;
  port.SetStopToken(stop.Token());
  const ol::console::BoardTestResult r = ol::console::RunBoardTestOn(port, view, stop.Token());
  if (r.passed + r.failed > view.asked + 1) std::abort();  // a device ended without a question
  return 0;
}
