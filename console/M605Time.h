// M605 time setting over PC/SC: poll the readers until a terminal appears, hand it the
// PC's local time with the "@SetTime" handshake, release it and poll for the next one.
//
// Poll: the first 1000 ms after the start, then 500 ms after each terminal; a poll
// connects to the first reader that accepts (ReaderConnection::Open). Serve: "@SetTime"
// until the reply is exactly "@SetTimeOK" (a short pause between failed attempts, none
// after a good one), then the 15-byte time text (14 digits and their exclusive-or), and
// the reply must be exactly "END". Then 200 ms, disconnect (leaving the card), release.
// A terminal that stays in its reader is found and set again at the next poll.
//
// Threads: RunM605Time runs on the caller's thread; the stop token ends it between
// transmissions (a transmission itself ends when the reader driver answers). Only what
// is held is released. No exception leaves it.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "console/BoardTestView.h"
#include "platform/Pcsc.h"
#include "platform/StopToken.h"

namespace ol::console {

// "%ld%02ld%02ld%02ld%02ld%02ld" of the local time and the exclusive-or of the 14
// characters: 15 bytes, the last one possibly 0.
std::string M605TimeText(const std::tm& local);

struct M605Serve {
  bool handshake = false;  // "@SetTimeOK" came
  bool set = false;        // the reply to the time was exactly "END"
  bool lost = false;       // the terminal (or the reader) went away during the handshake
};

// One terminal on an open card link. handshakePauseMs: the pause after a failed
// handshake. now: the local time source (tests); empty: the clock.
M605Serve ServeM605Terminal(CardChannel& card, const AppendFn& append, const StopToken& stop,
                            uint32_t handshakePauseMs = 100, std::function<std::tm()> now = {});

struct M605TimeOptions {
  int maxTerminals = 0;       // 0: until the stop (the page); else end after that many
  uint32_t firstPollMs = 1000;
  uint32_t nextPollMs = 500;
  uint32_t handshakePauseMs = 100;
};

struct M605TimeResult {
  int served = 0;      // terminals that answered the handshake
  int succeeded = 0;   // of those, the ones that answered "END"
};

M605TimeResult RunM605Time(const AppendFn& append, const StopToken& stop, const M605TimeOptions& options = {});

}  // namespace ol::console
