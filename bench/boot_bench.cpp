// Boot loader benchmark: each loader against its model paced at the line rate, the time a
// whole image takes against the image's own wire time, and the CPU the tool's thread used.
//
//   type 16: 64 KiB through the system-memory loader, 115200 baud at 8E1 (11 bits a byte)
//   frames:  64 KiB through the boot loader's frame protocol, 115200 baud 8N1
//   type 32: the 22528-byte ROM image, 115200 baud 8N1, plus 2 ms after each 8-byte block
//
// Usage: boot_bench [type16|frames|type32]... (all three when none is named)
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/ThreadCpu.h"
#include "bootload/BootDownload.h"
#include "bootload/RomLoader.h"
#include "bootload/SysMemLoader.h"
#include "platform/Clock.h"
#include "sim/BootFixtures.h"
#include "sim/BootModel.h"
#include "sim/RomLoaderModel.h"
#include "sim/SysMemModel.h"

namespace {

class QuietView : public ol::BootView {
 public:
  void SetStatus(const std::string&) override {}
  void SetElapsed(const std::string&) override {}
  void SetSizeText(const std::string&) override {}
  void SetCounterText(const std::string&) override {}
  void SetProgressRange(int, int) override {}
  void SetProgressPos(int) override {}
  void ShowMessage(const std::string&) override {}
  void SetRunControls(bool) override {}
  bool CancelCheckpoint() override { return false; }
};

// Times send() on the tool's thread, then checks with arrived() what the model got, and
// reports the time against the wire time and the CPU the thread used.
template <typename Send, typename Arrived>
void Measure(const char* name, double wire, Send send, Arrived arrived) {
  const double cpu0 = ThreadCpuSeconds();
  const uint64_t t0 = ol::TickUs();
  bool ok = send();
  const double seconds = static_cast<double>(ol::TickUs() - t0) / 1e6;
  ok = ok && arrived();
  const double cpu = ThreadCpuSeconds() - cpu0;
  std::printf("%-8s %s  %.3f s for %.3f s of wire time: %.3f x, tool thread CPU %.3f s (%.1f%% of a core)\n", name,
              ok ? "ok    " : "FAILED", seconds, wire, seconds / wire, cpu, 100.0 * cpu / seconds);
}

ol::sim::SimPortOptions Paced(uint32_t bitsPerByte) {
  ol::sim::SimPortOptions p;
  p.paceBaud = 115200;
  p.bitsPerByte = bitsPerByte;
  return p;
}

// The tool's side of one case: the port on the model's slave, a view, a cancel state.
struct Tool {
  explicit Tool(ol::sim::SimModel& model) {
    model.Start();
    ol::OpenBootPort(port, model.SlavePath(), 115200, cancel.token);
  }
  ol::SerialComm port;
  ol::BootCancel cancel;
  QuietView view;
};

void Type16() {
  ol::sim::SysMemModel model(Paced(11), {});
  Tool tool(model);
  auto& [port, cancel, view] = tool;
  std::vector<uint8_t> image = ol::sim::SeededBytes(65536, 1);
  Measure(
      "type16", 65536.0 * 11 / 115200,
      [&] { return ol::WriteSysMemImage(port, image, ol::TickMs(), view, cancel) == ol::LoaderOutcome::Written; },
      [&] {
        const std::vector<uint8_t> flash = model.Flash();
        return std::equal(image.begin(), image.end(), flash.begin());
      });
}

void Frames() {
  ol::sim::BootModel model(Paced(10), {});
  Tool tool(model);
  auto& [port, cancel, view] = tool;
  std::vector<uint8_t> program = ol::sim::SeededBytes(65536, 2);
  Measure(
      "frames", 65536.0 * 10 / 115200,
      [&] { return ol::SendProgram(port, 'C', 0, program, "", ol::TickMs(), view, cancel) == ol::FrameOutcome::Sent; },
      [&] { return !model.Programs().empty() && model.Programs().back().data == program; });
}

void Type32() {
  ol::sim::RomLoaderModel model(Paced(10), {});
  Tool tool(model);
  auto& port = tool.port;
  std::vector<uint8_t> image = ol::sim::SeededBytes(22528, 3);
  // The loader's own exchanges before the blocks (reset pulse, prompt, identity, prepare)
  // are not part of the image's time: measure from the first block.
  ol::RomLoaderPort loader(port);
  loader.SyncPrompt();
  std::string id, text;
  uint8_t info[5];
  loader.ReadIdentity(id);
  loader.ReadString(text, 256);
  loader.ReadInfo(info);
  loader.Prepare();
  // Wire time of the block frames (14 bytes each) and of the status exchanges, plus the
  // pauses the protocol asks for (2 ms a block, 20 ms before each status).
  const double wire = (2816.0 * 14 + 11 * 4) * 10 / 115200 + 2816 * 0.002 + 11 * 0.020;
  Measure(
      "type32", wire,
      [&] {
        bool ok = true;
        for (size_t off = 0; off < image.size() && ok; off += 8) {
          ok = loader.WriteBlock(image.data() + off, static_cast<uint32_t>(off / 2), 8) == 1;
          if (off % 2048 == 0) {
            ol::RomLoaderPort::DelayMs(20);
            int err = -1;
            ok = ok && loader.GetStatus(nullptr, &err) == 1 && err == 0;
          }
        }
        return ok;
      },
      [&] {
        const auto boards = model.Boards();
        return std::equal(image.begin(), image.end(), boards[0].memory.begin());
      });
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> which(argv + 1, argv + argc);
  if (which.empty()) which = {"type16", "frames", "type32"};
  for (const auto& w : which) {
    if (w == "type16") Type16();
    else if (w == "frames") Frames();
    else if (w == "type32") Type32();
    else {
      std::fprintf(stderr, "boot_bench: unknown case %s (type16, frames, type32)\n", w.c_str());
      return 2;
    }
  }
  return 0;
}
