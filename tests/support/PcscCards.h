// Waits on what pcscd reports about the virtual readers' cards. pcscd notices a virtual
// card coming or going only at its next poll of the reader driver, so a test that starts
// a card right after an earlier test stopped its own must first see the old one gone:
// otherwise it may talk to a reader whose card pcscd still thinks is the old one.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "platform/Pcsc.h"

namespace ol::test {

inline constexpr const char* kFirstVirtualReader = "Virtual PCD 00 00";
inline constexpr const char* kSecondVirtualReader = "Virtual PCD 00 01";

// Until a shared connection opens on a card in the named reader (any reader when empty).
inline bool WaitCardPresent(const std::string& reader, int timeoutMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < until) {
    ReaderConnection c;
    if (c.Open().ok() && (reader.empty() || c.ReaderName() == reader)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Until no reader holds a card.
inline bool WaitNoCard(int timeoutMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < until) {
    ReaderConnection c;
    if (!c.Open().ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace ol::test
