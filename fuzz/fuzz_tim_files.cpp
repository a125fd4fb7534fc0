// Fuzzes the TIM card parsers: hexadecimal text, the file payload of a received frame,
// and "TimCard.ini" read into the table.
//
// Input layout: byte 0 picks the parser (0 hex text, 1 file payload, 2 INI text), the
// rest is its input.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "timcard/TimFiles.h"
#include "timcard/TimTransfer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t* in = data + 1;
  const size_t n = size - 1;
  switch (data[0] % 3) {
    case 0: {
      const std::string text(reinterpret_cast<const char*>(in), n);
      const auto bytes = ol::tim::HexTextToBytes(text);
      if (bytes.size() != (n + 1) / 2) std::abort();
      const std::string hex = ol::tim::BytesToHex(bytes.data(), bytes.size());
      if (hex.size() != bytes.size() * 2) std::abort();
      if (ol::tim::HexTextToBytes(hex) != bytes) std::abort();
      const std::string path = ol::tim::DataFilePath("/tim/", text);
      if (path.rfind("/tim/", 0) != 0 || path.find('/', 5) != std::string::npos) std::abort();
      break;
    }
    case 1: {
      size_t len = 0;
      if (ol::tim::FileInPayload(in, n, len) && len + 4 > n) std::abort();
      break;
    }
    default: {
      static const std::string path = "/tmp/fuzz_tim_files_" + std::to_string(getpid()) + ".ini";
      FILE* f = std::fopen(path.c_str(), "wb");
      if (!f) std::abort();
      if (n) std::fwrite(in, 1, n, f);
      std::fclose(f);
      const auto rows = ol::tim::LoadTable(path);
      if (rows.size() > static_cast<size_t>(ol::tim::kMaxFiles)) std::abort();
      for (const auto& r : rows)
        if (r.fid.size() > ol::tim::kMaxKeyText) std::abort();
      std::remove(path.c_str());
      break;
    }
  }
  return 0;
}
