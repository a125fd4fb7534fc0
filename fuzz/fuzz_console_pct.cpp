// Fuzzes the configuration table reader: the PCT header and checksum, the KALV5 record
// walk and the block-padded buffer, on any bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "console/ConfigFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> file(data, data + size);
  const auto pct = ol::console::ParsePct(file);
  if (size < 64 && pct) std::abort();
  if (pct && pct->bodyChecksum != ol::console::PctBodyChecksum(file)) std::abort();
  const auto records = ol::console::WalkKalvRecords(file);
  if (size >= 64 && records.size() > (size - 64) / 64) std::abort();
  if (size <= 1 << 20) {
    const auto padded = ol::console::BlockPadded(file);
    if (padded.size() % 4096 != 1 || padded.size() < size + 1) std::abort();
  }
  return 0;
}
