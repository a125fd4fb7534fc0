// The microcontroller's system-memory USART boot loader (ST's AN3155), over a simulated
// port: 0x7F sync answered 0x79 (ACK); then commands as a byte and its complement:
//   0x00 Get, 0x01 Get Version, 0x02 Get ID, 0x11 Read Memory, 0x21 Go, 0x31 Write
//   Memory, 0x43 Erase (page list or 0xFF global erase).
// A wrong complement or check byte, or an address outside the memory, is answered 0x1F
// (NACK). Flash is 0xFF after an erase and a write can only clear bits, as on the chip.
// System memory holds the flash size in KB at 0x1FFFF7E0.
//
// Re-enumeration: with usbCom set, once the image has been written (the line has been
// quiet for usbDelayMs after a write), the terminal starts its boot loader on a new USB
// serial port: a boot loader model published as COM<usbCom>. A new sync starts the next
// board: the flash written so far is kept in Boards(), the flash is erased and the USB
// port removed (unless newBoardAfterImage is false).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/BootModel.h"
#include "sim/SimPort.h"

namespace ol::sim {

struct SysMemModelOptions {
  uint32_t flashKB = 128;     // 1024-byte pages below 256 KB, else 2048
  uint16_t productId = 0x410;
  uint8_t version = 0x22;
  uint8_t word7E2[2] = {0, 0};  // the two bytes at 0x1FFFF7E2
  int nackSyncs = 0;          // sync bytes answered 0x1F first
  // A sync after an image was written is the next board (the operator changed boards);
  // false: the same loader, which answers a second sync 0x1F as ST's does.
  bool newBoardAfterImage = true;
  int usbCom = 0;             // 0: no USB port after the image
  int usbDelayMs = 300;
  BootModelOptions usbBoot;   // the boot loader behind the USB port
};

// One command as the loader took it (for tests of the sequence).
struct LoaderCommand {
  uint8_t code = 0;
  uint32_t address = 0;
  uint32_t length = 0;          // bytes read or written
  std::vector<uint8_t> pages;   // Erase: the page numbers (0xFF alone: global)
};

class SysMemModel : public SimModel {
 public:
  SysMemModel(SimPortOptions port, SysMemModelOptions options);
  ~SysMemModel() override;

  std::vector<uint8_t> Flash() const;
  std::vector<std::vector<uint8_t>> Boards() const;
  std::vector<LoaderCommand> Commands() const;
  size_t SyncsSeen() const { return syncs_.load(); }
  // The boot loader behind the USB port (null before the image was written).
  BootModel* Usb();
  uint32_t PageSize() const { return options_.flashKB < 256 ? 1024 : 2048; }

 protected:
  void Run(const std::atomic<bool>& stop) override;

 private:
  bool Serve(const std::atomic<bool>& stop);
  bool Ack();
  bool Nack();
  bool ReadAddress(uint32_t& address, bool& ok);
  // The bytes at [address, address + n) if they lie in one memory region.
  uint8_t* Memory(uint32_t address, uint32_t n, bool forWrite);
  void Note(LoaderCommand c);
  void NewBoard();
  void StartUsb();

  SysMemModelOptions options_;
  mutable std::mutex mu_;
  std::vector<uint8_t> flash_;
  std::vector<uint8_t> system_;
  std::vector<uint8_t> option_;
  std::vector<std::vector<uint8_t>> boards_;
  std::vector<LoaderCommand> commands_;
  std::unique_ptr<BootModel> usb_;
  std::atomic<size_t> syncs_{0};
  bool synced_ = false;
  bool written_ = false;
  int nacksLeft_ = 0;
};

}  // namespace ol::sim
