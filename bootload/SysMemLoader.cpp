/*
 * Speaks the microcontroller's system-memory boot loader over a Port. SysMemLoaderPort sends each
 * command as the byte and its complement, waits for the 0x79 acknowledgement, and sends addresses
 * and data blocks with their check bytes. WriteSysMemImage runs the operations in a fixed order:
 * sync until acknowledged, even parity, Get, two reads at the flash size address, a one-page
 * erase, an erase of the image's pages from page 0, then writes from the flash start. Each write
 * chunk stays inside one flash page. A failed step returns Failed, or Cancelled if the operator
 * asked to stop.
 */
#include "bootload/SysMemLoader.h"

#include <algorithm>

#include "bootload/BootFiles.h"

namespace ol {

// Examples: the single byte 0x11 gives 0xEE, and the address bytes 08 00 00 00 give 0x08. An empty
// span gives 0.
uint8_t LoaderChecksum(std::span<const uint8_t> bytes) {
  if (bytes.size() == 1) return static_cast<uint8_t>(~bytes[0]);
  uint8_t x = 0;
  for (uint8_t b : bytes) x ^= b;
  return x;
}

bool SysMemLoaderPort::Send(std::span<const uint8_t> bytes) {
  return port_.Write(bytes.data(), bytes.size(), static_cast<uint32_t>(1000 + bytes.size())).count == bytes.size();
}

uint8_t SysMemLoaderPort::WaitAck() {
  // Ten single-byte reads; anything but 0x79 (a NACK included) only uses one of them.
  uint32_t each = ackTimeout / 10;
  for (int i = 0; i < 10; ++i) {
    uint8_t b = 0;
    IoResult r = port_.Read(&b, 1, each);
    if (r.count == 1 && b == kLoaderAck) return kLoaderOk;
    if (r.code == Rc::HungUp || r.code == Rc::NotOpen || r.code == Rc::Stopped) break;
  }
  return kLoaderFailed;
}

uint8_t SysMemLoaderPort::Command(uint8_t code) {
  // Example: Write Memory 0x31 goes out as 31 CE.
  const uint8_t cmd[2] = {code, static_cast<uint8_t>(~code)};
  if (!Send(cmd)) return kLoaderFailed;
  return WaitAck();
}

uint8_t SysMemLoaderPort::Sync() {
  const uint8_t b = 0x7F;
  if (!Send({&b, 1})) return kLoaderFailed;
  return WaitAck();
}

uint8_t SysMemLoaderPort::Get(uint8_t& version, std::vector<uint8_t>& commands) {
  if (Command(0x00) != kLoaderOk) return kLoaderFailed;
  uint8_t n = 0;
  // After the acknowledgement the loader sends a count n, then n + 1 bytes (the version and n
  // command codes), then a final acknowledgement.
  if (port_.Read(&n, 1, ackTimeout).count != 1) return kLoaderFailed;
  std::vector<uint8_t> bytes(static_cast<size_t>(n) + 1);
  if (port_.Read(bytes.data(), bytes.size(), ackTimeout).count != bytes.size()) return kLoaderFailed;
  if (WaitAck() != kLoaderOk) return kLoaderFailed;
  version = bytes[0];
  commands.assign(bytes.begin() + 1, bytes.end());
  return kLoaderOk;
}

namespace {
void PutAddress(uint8_t* out, uint32_t address) {
  out[0] = static_cast<uint8_t>(address >> 24);
  out[1] = static_cast<uint8_t>(address >> 16);
  out[2] = static_cast<uint8_t>(address >> 8);
  out[3] = static_cast<uint8_t>(address);
  out[4] = LoaderChecksum({out, 4});
}
}  // namespace

uint8_t SysMemLoaderPort::ReadMemory(uint32_t address, uint8_t* out, uint32_t count) {
  // The count goes out as count - 1 followed by its complement, so 256 is sent as FF 00 and 1 as
  // 00 FF. The reply data follows without a further acknowledgement.
  if (count < 1 || count > 256) return kLoaderFailed;
  if (Command(0x11) != kLoaderOk) return kLoaderFailed;
  uint8_t addr[5];
  PutAddress(addr, address);
  if (!Send(addr) || WaitAck() != kLoaderOk) return kLoaderFailed;
  const uint8_t n[2] = {static_cast<uint8_t>(count - 1), static_cast<uint8_t>(~(count - 1))};
  if (!Send(n) || WaitAck() != kLoaderOk) return kLoaderFailed;
  return port_.Read(out, count, ackTimeout).count == count ? kLoaderOk : kLoaderFailed;
}

uint8_t SysMemLoaderPort::Erase(uint8_t pageCount, const uint8_t* pages) {
  size_t done = 0;
  // A pageCount of 0xFF sends the pair FF 00 and returns that acknowledgement. Otherwise pages go
  // out in groups of up to ten, each under a fresh 0x43 command: 23 pages give groups of 10, 10
  // and 3. Each group is sent as k - 1, the page numbers, then the xor of those bytes. A pageCount
  // of 0 sends nothing and succeeds.
  while (pageCount == 0xFF || done < pageCount) {
    if (Command(0x43) != kLoaderOk) return kLoaderFailed;
    if (pageCount == 0xFF) {
      const uint8_t all[2] = {0xFF, 0x00};
      if (!Send(all)) return kLoaderFailed;
      return WaitAck();
    }
    size_t k = std::min<size_t>(pageCount - done, 10);
    std::vector<uint8_t> block;
    block.push_back(static_cast<uint8_t>(k - 1));
    block.insert(block.end(), pages + done, pages + done + k);
    block.push_back(LoaderChecksum(block));
    if (!Send(block) || WaitAck() != kLoaderOk) return kLoaderFailed;
    done += k;
  }
  return kLoaderOk;
}

uint8_t SysMemLoaderPort::WriteMemory(uint32_t address, const uint8_t* data, uint32_t length) {
  if (length < 1 || length > 256) return kLoaderFailed;
  if (Command(0x31) != kLoaderOk) return kLoaderFailed;
  uint8_t addr[5];
  PutAddress(addr, address);
  if (!Send(addr) || WaitAck() != kLoaderOk) return kLoaderFailed;
  std::vector<uint8_t> block;
  block.reserve(length + 2);
  // The block is length - 1, then the data, then the xor of both. The acknowledgement that follows
  // is the call's result.
  block.push_back(static_cast<uint8_t>(length - 1));
  block.insert(block.end(), data, data + length);
  block.push_back(LoaderChecksum(block));
  if (!Send(block)) return kLoaderFailed;
  return WaitAck();
}

// Example: 3000 bytes with 1024-byte pages give 252 four times, 16 (reaching 1024), 252 four
// times, 16 (reaching 2048), then 252 three times and 196. A length of 0 gives no chunks. pageSize
// must not be 0, since the offset is taken modulo it.
std::vector<uint32_t> WriteChunks(uint32_t imageLength, uint32_t pageSize) {
  std::vector<uint32_t> chunks;
  uint32_t offset = 0;
  while (offset < imageLength) {
    uint32_t leftInPage = pageSize - offset % pageSize;
    uint32_t n = std::min({static_cast<uint32_t>(kWriteChunkMax), imageLength - offset, leftInPage});
    chunks.push_back(n);
    offset += n;
  }
  return chunks;
}

LoaderOutcome WriteSysMemImage(Port& port, std::span<const uint8_t> image, uint64_t startTicks, BootView& view,
                               BootCancel& cancel) {
  SysMemLoaderPort loader(port);
  view.SetStatus("正在握手...");
  view.SetElapsed("");
  view.SetProgressRange(0, 100);
  // Sync until acknowledged; only the operator (or a vanished device) ends it.
  for (uint32_t attempt = 1;; ++attempt) {
    if (CancelRequested(view, cancel)) return LoaderOutcome::Cancelled;
    if (loader.Sync() == kLoaderOk) break;
    if (port.HungUp()) return LoaderOutcome::Failed;
    view.SetProgressPos(static_cast<int>(attempt % 100));
  }
  // Even parity from here on; a line that refuses it goes on as it is.
  port.SetLine(LineSettings{115200, 8, Parity::Even, StopBits::One});

  auto failed = [&] { return CancelRequested(view, cancel) ? LoaderOutcome::Cancelled : LoaderOutcome::Failed; };
  uint8_t version = 0;
  std::vector<uint8_t> commands;
  if (loader.Get(version, commands) != kLoaderOk) return failed();
  uint8_t sizeBytes[2];
  if (loader.ReadMemory(kFlashSizeAddress, sizeBytes, 2) != kLoaderOk) return failed();
  // The two bytes are read as a little-endian size in KB. For example, 80 00 (128) gives 1024-byte
  // pages, and 00 02 (512) gives 2048-byte pages.
  uint32_t flashKB = static_cast<uint32_t>(sizeBytes[0] | (sizeBytes[1] << 8));
  uint32_t pageSize = flashKB < 256 ? 1024 : 2048;
  uint8_t second[2];
  if (loader.ReadMemory(kFlashSizeAddress + 2, second, 2) != kLoaderOk) return failed();
  view.SetProgressRange(0, static_cast<int>(image.size()));
  // Erases the single page whose number is the first byte read from kFlashSizeAddress + 2. The
  // progress range has already switched to bytes for the writes that follow.
  if (loader.Erase(1, &second[0]) != kLoaderOk) return failed();
  ShowTransferred(view, "", 0, startTicks);

  // The page count is one byte and 255 means the whole flash: an image that needs 256
  // pages or more cannot be erased page by page and is refused.
  uint32_t pages = static_cast<uint32_t>(image.size()) / pageSize + 1;
  // One page more than the image's whole pages is erased. Example: 3000 bytes with 1024-byte pages
  // erase pages 0, 1 and 2, and an image of exactly 2048 bytes also erases three.
  if (pages > 255) return LoaderOutcome::Failed;
  std::vector<uint8_t> pageList(pages);
  for (uint32_t p = 0; p < pages; ++p) pageList[p] = static_cast<uint8_t>(p);
  if (loader.Erase(static_cast<uint8_t>(pages), pageList.data()) != kLoaderOk) return failed();

  uint32_t offset = 0;
  // offset advances by each chunk length, so every write starts at kFlashStart + offset and the
  // progress shows the bytes written so far. Cancelling is checked before each chunk.
  for (uint32_t n : WriteChunks(static_cast<uint32_t>(image.size()), pageSize)) {
    if (CancelRequested(view, cancel)) return LoaderOutcome::Cancelled;
    if (loader.WriteMemory(kFlashStart + offset, image.data() + offset, n) != kLoaderOk) return failed();
    offset += n;
    ShowTransferred(view, "", offset, startTicks);
  }
  return LoaderOutcome::Written;
}

}  // namespace ol
