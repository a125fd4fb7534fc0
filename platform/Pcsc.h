// PC/SC readers through pcsc-lite (libpcsclite talking to pcscd).
//
// ReaderConnection holds the two handles of one operation: the context and the card.
// A handle that is not held is 0. Open establishes a system-scope context, lists the
// readers (the library allocates the list), connects to each reader in list order in
// shared mode with T=0 or T=1 preferred, keeps the first that accepts, and frees the list.
// Close disconnects leaving the card as it is, then releases the context; it only acts
// when both handles are held. Transmit sends with the T=1 protocol control record and
// no receive record.
//
// A transmission cannot be interrupted from outside: it ends when the reader driver
// answers or gives up (a real reader's driver bounds it by the card's waiting time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Result.h"

namespace ol {

// One card link as the exchanges see it.
class CardChannel {
 public:
  virtual ~CardChannel() = default;
  // Sends n bytes and receives at most recvCapacity bytes into recv; recvLen is the
  // received length (0 when the transmission failed). Returns the PC/SC status (0: success).
  virtual long Transmit(const uint8_t* send, size_t n, uint8_t* recv, size_t recvCapacity, size_t& recvLen) = 0;
  virtual void Close() = 0;
};

class ReaderConnection : public CardChannel {
 public:
  ReaderConnection() = default;
  // Releases whatever is still held (a failed disconnect leaves nothing behind here).
  ~ReaderConnection() override;
  ReaderConnection(const ReaderConnection&) = delete;
  ReaderConnection& operator=(const ReaderConnection&) = delete;

  // Failure codes: NotFound (no reader, or none accepted a connection), Io (the service
  // is not reachable); detail names the PC/SC status.
  Result Open();
  void Close() override;
  long Transmit(const uint8_t* send, size_t n, uint8_t* recv, size_t recvCapacity, size_t& recvLen) override;

  bool IsOpen() const { return cardHandle != 0 && contextHandle != 0; }
  const std::string& ReaderName() const { return readerName_; }
  // The protocol the card reported on connection (1: T=0, 2: T=1); not examined.
  unsigned long ActiveProtocol() const { return activeProtocol_; }

  intptr_t cardHandle = 0;
  intptr_t contextHandle = 0;

 private:
  std::string readerName_;
  unsigned long activeProtocol_ = 0;
};

// The readers the service lists now, in its order (empty when none or no service).
std::vector<std::string> ListPcscReaders(Result* why = nullptr);
// "0x80100069 (Card was removed.)".
std::string PcscStatusText(long status);

}  // namespace ol
