// Waits on what pcscd reports about the virtual readers' cards. pcscd notices a virtual
// card coming or going only at its next poll of the reader driver, so a test that starts
// a card right after an earlier test stopped its own must first see the old one gone:
// otherwise it may talk to a reader whose card pcscd still thinks is the old one.
#pragma once

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "platform/Pcsc.h"

namespace ol::test {

inline constexpr const char* kFirstVirtualReader = "Virtual PCD 00 00";
inline constexpr const char* kSecondVirtualReader = "Virtual PCD 00 01";

// Checks done() every 50 ms until it holds or timeoutMs have passed.
template <typename F>
bool PollFor(F done, int timeoutMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Until a shared connection opens on a card in the named reader (any reader when empty).
inline bool WaitCardPresent(const std::string& reader, int timeoutMs) {
  return PollFor(
      [&] {
        ReaderConnection c;
        return c.Open().ok() && (reader.empty() || c.ReaderName() == reader);
      },
      timeoutMs);
}

// Until no reader holds a card.
inline bool WaitNoCard(int timeoutMs) {
  return PollFor(
      [] {
        ReaderConnection c;
        return !c.Open().ok();
      },
      timeoutMs);
}

// Starts the card once no earlier test's card is left, then waits until pcscd sees it in
// the named reader.
template <typename Card>
::testing::AssertionResult StartCardWhenFree(Card& card, const std::string& reader, int timeoutMs) {
  if (!WaitNoCard(timeoutMs)) return ::testing::AssertionFailure() << "a card of an earlier test is still present";
  card.Start();
  if (!WaitCardPresent(reader, timeoutMs)) return ::testing::AssertionFailure() << "no card in " << reader;
  return ::testing::AssertionSuccess();
}

}  // namespace ol::test
