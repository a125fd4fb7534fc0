/*
 * Serves the ROM loader's one-byte commands, one command per Serve call, and keeps what each board
 * receives in a RomBoard. boards_ is shared with Boards() under mu_; its last entry is the board
 * on the line, and each start command appends a new one. When a complete image has arrived, the
 * start command first lets responder_ run one boot-loader exchange on the same port.
 */
#include "sim/RomLoaderModel.h"

namespace ol::sim {

namespace {
// Each board's memory is 64 KiB of 0xFF, and block bytes past it are dropped.
constexpr size_t kMemory = 64 * 1024;
constexpr size_t kFramesKept = 512;
}  // namespace

RomLoaderModel::RomLoaderModel(SimPortOptions port, RomLoaderOptions options)
    : SimModel(std::move(port)),
      options_(std::move(options)),
      responder_(Port(), options_.boot, [this](const char* name) { return Fault(name); }) {
  // responder_ was built with the unadjusted boot options, so the adjusted copy is handed to it
  // here.
  BootModelOptions b = options_.boot;
  b.idleLimitMs = b.idleLimitMs > 0 ? b.idleLimitMs : 3000;
  b.resetByte = 0x0D;  // the next board's prompt
  responder_.SetOptions(b);
  boards_.emplace_back();
  boards_.back().memory.assign(kMemory, 0xFF);
}

RomLoaderModel::~RomLoaderModel() { Stop(); }

std::vector<RomBoard> RomLoaderModel::Boards() const {
  std::lock_guard<std::mutex> lock(mu_);
  return boards_;
}

// Takes no lock itself; every use in this file is inside a lock of mu_.
RomBoard& RomLoaderModel::Board() { return boards_.back(); }

void RomLoaderModel::Run(const std::atomic<bool>& stop) {
  while (!stop.load()) {
    // Serve returns false only when a port call fails. A stop then ends the thread, and an
    // unplugged port is waited for without a time limit.
    if (!Serve(stop)) {
      if (stop.load()) return;
      if (Port().Unplugged()) Port().WaitPlugged(-1);
    }
  }
}

bool RomLoaderModel::Serve(const std::atomic<bool>& stop) {
  SimPort& port = Port();
  uint8_t cmd = 0;
  // Negative means a stop or unplug, and 0 means nothing arrived within 200 ms.
  long n = port.ReadByte(cmd, 200);
  if (n < 0) return false;
  if (n == 0) return true;
  switch (cmd) {
    case 0x0D: {
      // promptsIgnored_ is reset for each new board, so every board ignores its first
      // silentPrompts prompts.
      if (promptsIgnored_ < options_.silentPrompts) {
        ++promptsIgnored_;
        return true;
      }
      std::vector<uint8_t> reply(options_.banner.begin(), options_.banner.end());
      reply.push_back(0x00);
      reply.push_back('>');
      return port.Write(reply);
    }
    case 0xF3: {
      uint8_t part = 0;
      if (port.ReadExact(&part, 1, 1000) != 1) return true;
      // Any part byte other than 0x0E gets identity2. A missing part byte drops the command
      // without failing the serve.
      const std::string& text = part == 0x0E ? options_.identity1 : options_.identity2;
      std::vector<uint8_t> reply(text.begin(), text.end());
      reply.push_back('>');
      return port.Write(reply);
    }
    case 0x05:
      return port.Write(std::vector<uint8_t>{0x11, 0x12, 0x13, 0x14, 0x15});
    case 0x02:
      return port.WriteByte(0x06);
    case 0x00:
      return port.WriteByte('>');
    case 0x04: {
      uint8_t error = 0;
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++Board().statusRequests;
        long from = Fault("status-error-from");
        // With status-error-from 1000, status answers 04 00 '>' until 1000 block bytes have
        // arrived and 04 05 '>' after that. An unset fault (0) never answers an error.
        if (from > 0 && Board().blockBytes >= static_cast<size_t>(from)) error = 5;
      }
      return port.Write(std::vector<uint8_t>{0x04, error, '>'});
    }
    case 0x90: {
      uint8_t head[5];
      if (port.ReadExact(head, 5, 1000) != 5) return true;
      // The count is in 16-bit words, so n = 3 reads 6 data bytes. The address is a word address
      // too: a = 0x000100 writes from byte 0x200.
      size_t len = static_cast<size_t>(head[0]) * 2;
      std::vector<uint8_t> data(len);
      if (port.ReadExact(data.data(), len, 1000) != static_cast<long>(len)) return true;
      uint32_t word = head[2] | (head[3] << 8) | (static_cast<uint32_t>(head[4]) << 16);
      std::lock_guard<std::mutex> lock(mu_);
      RomBoard& b = Board();
      size_t at = static_cast<size_t>(word) * 2;
      for (size_t i = 0; i < len && at + i < b.memory.size(); ++i) b.memory[at + i] = data[i];
      // blockBytes counts every received byte, including dropped ones and repeated addresses.
      b.blockBytes += len;
      b.wordAddresses.push_back(word);
      if (b.frames.size() < kFramesKept) {
        std::vector<uint8_t> frame{0x90};
        frame.insert(frame.end(), head, head + 5);
        frame.insert(frame.end(), data.begin(), data.end());
        b.frames.push_back(std::move(frame));
      }
      return true;
    }
    case 0x01: {
      bool complete = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        Board().started = true;
        complete = Board().blockBytes >= options_.imageLength;
      }
      if (complete) {
        size_t before = responder_.Programs().size();
        // If the boot exchange fails, this Serve returns false and no new board is started.
        if (!responder_.ServeOne(stop)) return false;
        auto programs = responder_.Programs();
        std::lock_guard<std::mutex> lock(mu_);
        // Only a program that the responder added during this exchange is copied to the board.
        if (programs.size() > before) {
          Board().monitor = programs.back().data;
          Board().monitorComplete = programs.back().complete;
        }
      }
      // The next board.
      std::lock_guard<std::mutex> lock(mu_);
      // A new board follows every start command, whether or not the image was complete.
      boards_.emplace_back();
      Board().memory.assign(kMemory, 0xFF);
      promptsIgnored_ = 0;
      return true;
    }
    default:
      return true;
  }
}

}  // namespace ol::sim
