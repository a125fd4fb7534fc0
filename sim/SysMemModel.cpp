/*
 * Simulates a serial boot loader on a SimPort: Run loops over Serve, which answers one framed
 * command at a time from a flash array and read-only system and option areas. A sync byte starts a
 * session; each later command byte must be followed by its complement, and addresses, lengths and
 * data carry XOR checksums checked before memory changes. The model thread changes flash_ while
 * other threads copy flash_, boards_ and commands_ through the accessors, so those share mu_.
 * After a write, a quiet line starts a second model on its own port.
 */
#include "sim/SysMemModel.h"

namespace ol::sim {

namespace {
constexpr uint8_t kAck = 0x79;
constexpr uint8_t kNack = 0x1F;
constexpr uint32_t kFlashBase = 0x08000000;
constexpr uint32_t kSystemBase = 0x1FFFF000;
constexpr uint32_t kSystemSize = 0x800;
constexpr uint32_t kOptionBase = 0x1FFFF800;
constexpr uint32_t kOptionSize = 16;
// Get: the commands this loader knows.
constexpr uint8_t kCommands[] = {0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x43};
}  // namespace

SysMemModel::SysMemModel(SimPortOptions port, SysMemModelOptions options)
    : SimModel(std::move(port)), options_(options) {
  // Flash starts erased, 0xFF in every byte, at flashKB kilobytes; that size is also stored
  // little-endian at 0x7E0 of the system area, so 64 KB gives 0x40, 0x00.
  flash_.assign(static_cast<size_t>(options_.flashKB) * 1024, 0xFF);
  system_.assign(kSystemSize, 0x00);
  system_[0x7E0] = static_cast<uint8_t>(options_.flashKB);
  system_[0x7E1] = static_cast<uint8_t>(options_.flashKB >> 8);
  system_[0x7E2] = options_.word7E2[0];
  system_[0x7E3] = options_.word7E2[1];
  option_.assign(kOptionSize, 0xFF);
  option_[0] = 0xA5;
  option_[1] = 0x5A;
  nacksLeft_ = options_.nackSyncs;
}

// Stop comes first so Run no longer touches usb_; the USB model is then destroyed under mu_, so it
// is not torn down while Usb() is handing it out.
SysMemModel::~SysMemModel() {
  Stop();
  std::lock_guard<std::mutex> lock(mu_);
  usb_.reset();
}

std::vector<uint8_t> SysMemModel::Flash() const {
  std::lock_guard<std::mutex> lock(mu_);
  return flash_;
}

std::vector<std::vector<uint8_t>> SysMemModel::Boards() const {
  std::lock_guard<std::mutex> lock(mu_);
  return boards_;
}

std::vector<LoaderCommand> SysMemModel::Commands() const {
  std::lock_guard<std::mutex> lock(mu_);
  return commands_;
}

BootModel* SysMemModel::Usb() {
  std::lock_guard<std::mutex> lock(mu_);
  return usb_.get();
}

void SysMemModel::Note(LoaderCommand c) {
  std::lock_guard<std::mutex> lock(mu_);
  commands_.push_back(std::move(c));
}

bool SysMemModel::Ack() { return Port().WriteByte(kAck); }
bool SysMemModel::Nack() { return Port().WriteByte(kNack); }

// Flash is checked first and is the only area a write may reach. Worked: address 0x08000010, n 4
// in 64 KB of flash gives offset 0x10, which is within 65536, and 4 fits in the remaining 65520,
// so the pointer is flash_ + 0x10.
uint8_t* SysMemModel::Memory(uint32_t address, uint32_t n, bool forWrite) {
  auto inside = [&](uint32_t base, size_t size) {
    return address >= base && address - base <= size && n <= size - (address - base);
  };
  if (inside(kFlashBase, flash_.size())) return flash_.data() + (address - kFlashBase);
  if (forWrite) return nullptr;
  if (inside(kSystemBase, system_.size())) return system_.data() + (address - kSystemBase);
  if (inside(kOptionBase, option_.size())) return option_.data() + (address - kOptionBase);
  return nullptr;
}

// Returns false only when the read reported gone or stopped; a short read or a bad checksum just
// clears ok. Bytes arrive big-endian with an XOR check: 08 00 00 10 18 gives 0x08000010.
bool SysMemModel::ReadAddress(uint32_t& address, bool& ok) {
  uint8_t a[5];
  long n = Port().ReadExact(a, 5, 1000);
  if (n < 0) return false;
  ok = n == 5 && (a[0] ^ a[1] ^ a[2] ^ a[3]) == a[4];
  address = static_cast<uint32_t>(a[0]) << 24 | static_cast<uint32_t>(a[1]) << 16 |
            static_cast<uint32_t>(a[2]) << 8 | a[3];
  return true;
}

// The old USB model is moved out under mu_ and destroyed after the lock is released, so its
// teardown does not hold up Flash(), Boards() or Usb() callers.
void SysMemModel::NewBoard() {
  std::unique_ptr<BootModel> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    boards_.push_back(flash_);
    std::fill(flash_.begin(), flash_.end(), 0xFF);
    old = std::move(usb_);
  }
  old.reset();  // the previous terminal's USB port goes away
  written_ = false;
}

void SysMemModel::StartUsb() {
  SimPortOptions o;
  o.com = options_.usbCom;
  o.portsDir = Options().portsDir;
  auto model = std::make_unique<BootModel>(o, options_.usbBoot);
  if (!model->Start()) return;
  std::lock_guard<std::mutex> lock(mu_);
  usb_ = std::move(model);
}

void SysMemModel::Run(const std::atomic<bool>& stop) {
  while (!stop.load()) {
    // Serve returns false when the port is gone or stopped or a write failed; the loop then waits
    // for a replug instead of spinning on a dead pty.
    if (!Serve(stop)) {
      if (stop.load()) return;
      if (Port().Unplugged()) Port().WaitPlugged(-1);
    }
  }
}

bool SysMemModel::Serve(const std::atomic<bool>& stop) {
  SimPort& port = Port();
  // After a write, with a USB port configured and none started yet, the read timeout becomes
  // usbDelayMs, and a line silent that long starts the USB model.
  bool usbPending = written_ && options_.usbCom != 0 && Usb() == nullptr;
  uint8_t code = 0;
  long n = port.ReadByte(code, usbPending ? options_.usbDelayMs : 200);
  if (n < 0) return false;
  if (n == 0) {
    if (usbPending && !stop.load()) StartUsb();
    return true;
  }
  if (code == 0x7F) {
    syncs_.fetch_add(1);
    // Each of the first nackSyncs sync bytes gets a Nack before any is accepted.
    if (nacksLeft_ > 0) {
      --nacksLeft_;
      return Nack();
    }
    // A repeated sync inside a session is refused unless an image was written and
    // newBoardAfterImage is set; then the flash is archived to boards_ and a fresh erased board
    // acks.
    bool nextBoard = written_ && options_.newBoardAfterImage;
    if (synced_ && !nextBoard) return Nack();  // already talking to the loader
    if (nextBoard) NewBoard();
    synced_ = true;
    return Ack();
  }
  if (!synced_) return true;  // noise before the sync byte
  uint8_t complement = 0;
  n = port.ReadByte(complement, 1000);
  if (n < 0) return false;
  if (n == 0 || static_cast<uint8_t>(code ^ complement) != 0xFF) return Nack();

  LoaderCommand note;
  note.code = code;
  switch (code) {
    case 0x00: {
      // Reply: Ack, the count of codes (7), the version, the codes, Ack.
      std::vector<uint8_t> reply = {kAck, static_cast<uint8_t>(sizeof(kCommands)), options_.version};
      reply.insert(reply.end(), std::begin(kCommands), std::end(kCommands));
      reply.push_back(kAck);
      Note(note);
      return port.Write(reply);
    }
    case 0x01:
      Note(note);
      return port.Write(std::vector<uint8_t>{kAck, options_.version, 0x00, 0x00, kAck});
    case 0x02:
      Note(note);
      return port.Write(std::vector<uint8_t>{kAck, 0x01, static_cast<uint8_t>(options_.productId >> 8),
                                             static_cast<uint8_t>(options_.productId), kAck});
    case 0x11: {
      if (!Ack()) return false;
      bool ok = false;
      if (!ReadAddress(note.address, ok)) return false;
      // Only the start byte is checked before the length is read; the full span is checked again
      // under mu_ once the length is known.
      if (!ok || !Memory(note.address, 1, false)) return Nack();
      if (!Ack()) return false;
      uint8_t len[2];
      long got = port.ReadExact(len, 2, 1000);
      if (got < 0) return false;
      if (got != 2 || static_cast<uint8_t>(len[0] ^ len[1]) != 0xFF) return Nack();
      // The length byte is the count minus one: 0x00 reads 1 byte, 0xFF reads 256.
      note.length = static_cast<uint32_t>(len[0]) + 1;
      std::vector<uint8_t> reply{kAck};
      {
        std::lock_guard<std::mutex> lock(mu_);
        uint8_t* mem = Memory(note.address, note.length, false);
        if (!mem) return Nack();
        reply.insert(reply.end(), mem, mem + note.length);
      }
      Note(note);
      return port.Write(reply);
    }
    case 0x21: {
      if (!Ack()) return false;
      bool ok = false;
      if (!ReadAddress(note.address, ok)) return false;
      Note(note);
      return ok ? Ack() : Nack();
    }
    case 0x31: {
      if (!Ack()) return false;
      bool ok = false;
      if (!ReadAddress(note.address, ok)) return false;
      if (!ok || !Memory(note.address, 1, true)) return Nack();
      if (!Ack()) return false;
      uint8_t len = 0;
      if (port.ReadExact(&len, 1, 1000) != 1) return Nack();
      // len+1 data bytes plus the checksum, which is len XORed with every data byte.
      std::vector<uint8_t> data(static_cast<size_t>(len) + 2);
      long got = port.ReadExact(data.data(), data.size(), 2000);
      if (got < 0) return false;
      if (got != static_cast<long>(data.size())) return Nack();
      uint8_t x = len;
      for (size_t i = 0; i + 1 < data.size(); ++i) x ^= data[i];
      if (x != data.back()) return Nack();
      note.length = static_cast<uint32_t>(len) + 1;
      {
        std::lock_guard<std::mutex> lock(mu_);
        uint8_t* mem = Memory(note.address, note.length, true);
        if (!mem) return Nack();
        // Example: 0xF0 written over 0x3C stores 0x30; getting 0xF0 back needs an erase to 0xFF
        // first.
        for (uint32_t i = 0; i < note.length; ++i) mem[i] &= data[i];  // flash bits only clear
      }
      written_ = true;
      Note(note);
      return Ack();
    }
    case 0x43: {
      if (!Ack()) return false;
      uint8_t count = 0;
      if (port.ReadExact(&count, 1, 1000) != 1) return Nack();
      // A count of 0xFF means erase all and is followed by one 0x00 byte; otherwise count+1 page
      // numbers and an XOR checksum over the count and those pages follow, so count 1 reads 3
      // bytes.
      std::vector<uint8_t> rest(count == 0xFF ? 1 : static_cast<size_t>(count) + 2);
      long got = port.ReadExact(rest.data(), rest.size(), 2000);
      if (got < 0) return false;
      if (got != static_cast<long>(rest.size())) return Nack();
      uint32_t pageSize = PageSize();
      std::lock_guard<std::mutex> lock(mu_);
      if (count == 0xFF) {
        if (rest[0] != 0x00) return Nack();
        std::fill(flash_.begin(), flash_.end(), 0xFF);
        note.pages = {0xFF};
      } else {
        uint8_t x = count;
        for (size_t i = 0; i + 1 < rest.size(); ++i) x ^= rest[i];
        if (x != rest.back()) return Nack();
        for (size_t i = 0; i + 1 < rest.size(); ++i) {
          size_t start = static_cast<size_t>(rest[i]) * pageSize;
          // Page numbers scale by PageSize(); a page whose span runs past the end of flash gets a
          // Nack.
          if (start + pageSize > flash_.size()) return Nack();
          std::fill(flash_.begin() + static_cast<long>(start), flash_.begin() + static_cast<long>(start + pageSize), 0xFF);
          note.pages.push_back(rest[i]);
        }
      }
      // mu_ is already held here, so commands_ is appended directly; Note would try to lock it
      // again.
      commands_.push_back(note);
      return Ack();
    }
    default:
      return Nack();
  }
}

}  // namespace ol::sim
