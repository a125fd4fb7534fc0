/*
 * Implements the reader link over pcsc-lite. Open gets a context, connects to the first listed
 * reader that accepts, and keeps both handles in the object. Transmit sends bytes through the card
 * handle. Close and the destructor give the handles back. ListPcscReaders opens its own
 * short-lived context to read the reader names. Every failure becomes a Result whose detail
 * carries PcscStatusText.
 */
#include "platform/Pcsc.h"

#include <winscard.h>

#include <cstdio>
#include <cstring>

namespace ol {

namespace {

// Walks a multi-string ("a\0b\0\0") of at most len bytes.
std::vector<std::string> SplitMultiString(const char* list, unsigned long len) {
  std::vector<std::string> names;
  if (list == nullptr) return names;
  size_t i = 0;
  // The walk stops at the empty string that ends the list, or at len. For "a\0b\0\0" with len 5
  // this gives "a" (i ends at 1) and then "b" (i ends at 3), and the walk stops when it reaches
  // list[4].
  while (i < len && list[i] != '\0') {
    const size_t start = i;
    while (i < len && list[i] != '\0') ++i;
    names.emplace_back(list + start, i - start);
    // Steps over the null that ended this name.
    ++i;
  }
  return names;
}

Result StatusResult(const char* what, LONG rv) {
  // Only an unreachable service or a lack of memory counts as Io. Every other status, including an
  // empty reader list or a refused connection, counts as NotFound.
  const Rc code = rv == static_cast<LONG>(SCARD_E_NO_SERVICE) || rv == static_cast<LONG>(SCARD_E_NO_MEMORY)
                      ? Rc::Io
                      : Rc::NotFound;
  return Result(code, std::string(what) + ": " + PcscStatusText(rv));
}

}  // namespace

std::string PcscStatusText(long status) {
  char buf[128];
  // Masking to 32 bits makes a negative status, sign-extended in a 64-bit long, still print as
  // eight hex digits.
  std::snprintf(buf, sizeof buf, "0x%08lX (%s)", static_cast<unsigned long>(status) & 0xFFFFFFFFul,
                pcsc_stringify_error(static_cast<LONG>(status)));
  return buf;
}

ReaderConnection::~ReaderConnection() {
  Close();
  // Close clears a handle only after its release call succeeds. Here, whatever is still held is
  // released without checking.
  if (cardHandle != 0) SCardDisconnect(static_cast<SCARDHANDLE>(cardHandle), SCARD_LEAVE_CARD);
  if (contextHandle != 0) SCardReleaseContext(static_cast<SCARDCONTEXT>(contextHandle));
}

Result ReaderConnection::Open() {
  SCARDCONTEXT context = 0;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
  if (rv != SCARD_S_SUCCESS) {
    contextHandle = 0;
    return StatusResult("establish context", rv);
  }
  contextHandle = static_cast<intptr_t>(context);

  char* list = nullptr;
  // With SCARD_AUTOALLOCATE the library allocates the list and writes its length back. It is
  // released with SCardFreeMemory below.
  DWORD listLen = SCARD_AUTOALLOCATE;
  rv = SCardListReaders(context, nullptr, reinterpret_cast<char*>(&list), &listLen);
  // why first holds the listing failure. Once the listing succeeds, it becomes "no reader
  // accepted", and then the latest failed connect replaces it, so the last reader's refusal is
  // what gets reported.
  Result why = StatusResult("list readers", rv);
  if (rv == SCARD_S_SUCCESS) {
    why = Result(Rc::NotFound, "no reader accepted a connection");
    for (const std::string& name : SplitMultiString(list, listLen)) {
      SCARDHANDLE card = 0;
      DWORD protocol = 0;
      rv = SCardConnect(context, name.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                        &protocol);
      if (rv == SCARD_S_SUCCESS) {
        cardHandle = static_cast<intptr_t>(card);
        readerName_ = name;
        activeProtocol_ = protocol;
        break;
      }
      why = StatusResult(("connect " + name).c_str(), rv);
    }
    SCardFreeMemory(context, list);
  }
  if (cardHandle != 0) return Result::Success();
  // On every failure path the context is released, so a failed Open holds no handle.
  SCardReleaseContext(context);
  contextHandle = 0;
  cardHandle = 0;
  return why;
}

void ReaderConnection::Close() {
  if (cardHandle == 0 || contextHandle == 0) return;
  // If the disconnect fails, both handles are kept, so the destructor tries again.
  if (SCardDisconnect(static_cast<SCARDHANDLE>(cardHandle), SCARD_LEAVE_CARD) != SCARD_S_SUCCESS) return;
  cardHandle = 0;
  if (SCardReleaseContext(static_cast<SCARDCONTEXT>(contextHandle)) == SCARD_S_SUCCESS) contextHandle = 0;
}

long ReaderConnection::Transmit(const uint8_t* send, size_t n, uint8_t* recv, size_t recvCapacity, size_t& recvLen) {
  recvLen = 0;
  if (cardHandle == 0) return static_cast<long>(SCARD_E_INVALID_HANDLE);
  // len goes in as the buffer's capacity and comes back as the received length.
  DWORD len = static_cast<DWORD>(recvCapacity);
  const LONG rv = SCardTransmit(static_cast<SCARDHANDLE>(cardHandle), SCARD_PCI_T1, send, static_cast<DWORD>(n),
                                nullptr, recv, &len);
  // The length is capped at recvCapacity before it is reported.
  if (rv == SCARD_S_SUCCESS) recvLen = len <= recvCapacity ? len : recvCapacity;
  return rv;
}

std::vector<std::string> ListPcscReaders(Result* why) {
  SCARDCONTEXT context = 0;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
  if (rv != SCARD_S_SUCCESS) {
    if (why) *why = StatusResult("establish context", rv);
    return {};
  }
  char* list = nullptr;
  DWORD listLen = SCARD_AUTOALLOCATE;
  rv = SCardListReaders(context, nullptr, reinterpret_cast<char*>(&list), &listLen);
  std::vector<std::string> names;
  if (rv == SCARD_S_SUCCESS) {
    names = SplitMultiString(list, listLen);
    SCardFreeMemory(context, list);
    if (why) *why = Result::Success();
  } else if (why) {
    *why = StatusResult("list readers", rv);
  }
  // The context is released on success and on a listing failure alike.
  SCardReleaseContext(context);
  return names;
}

}  // namespace ol
