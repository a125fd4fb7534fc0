// Fuzzes the API-edition trailer parser and the requirement merge.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "download/TerminalFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<ol::ApiRequirement> reqs = ol::ParseApiEditionTrailer({data, size});
  if (reqs.size() > (size >= 32 ? (size - 32) / 32 : 0)) std::abort();

  std::vector<ol::ApiRequirement> list;
  for (const auto& r : reqs) ol::MergeRequirement(list, r);
  // One entry per name, each holding the greatest minimum version given for it.
  for (size_t i = 0; i < list.size(); ++i) {
    for (size_t j = i + 1; j < list.size(); ++j) {
      if (list[i].name == list[j].name) std::abort();
    }
    for (const auto& r : reqs) {
      if (r.name == list[i].name && std::memcmp(r.minVersion.data(), list[i].minVersion.data(), 16) > 0) {
        std::abort();
      }
    }
  }
  for (const auto& r : reqs) {
    if (std::none_of(list.begin(), list.end(), [&](const ol::ApiRequirement& k) { return k.name == r.name; })) {
      std::abort();
    }
  }
  return 0;
}
