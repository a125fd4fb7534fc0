// Steady clock ticks and precise sleeps (stand-ins for GetTickCount, QueryPerformanceCounter, Sleep).
#pragma once

#include <cstdint>

namespace ol {

uint64_t TickMs();   // milliseconds of the steady clock
uint64_t TickUs();   // microseconds of the steady clock
void SleepMs(uint32_t ms);
void SleepUs(uint64_t us);  // sleeps the full time even when interrupted by a signal

}  // namespace ol
