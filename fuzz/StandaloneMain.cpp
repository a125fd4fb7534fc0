// Runs a fuzz entry point without libFuzzer: over the files named on the command line
// (folders are walked one level deep), and with --random N [SEED] over N generated
// inputs as well. Generated inputs are random bytes of random length or, when files
// were given, copies of them with a few bytes changed, cut or extended. Used where
// clang's libFuzzer is not available and to replay a crash input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool ReadFile(const std::filesystem::path& p, std::vector<uint8_t>& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

void Run(const std::vector<uint8_t>& input) {
  // A copy with exactly input.size() bytes, so that reading past the end is caught.
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(input.empty() ? 1 : input.size()));
  if (!input.empty()) std::memcpy(copy, input.data(), input.size());
  LLVMFuzzerTestOneInput(copy, input.size());
  std::free(copy);
}

std::vector<uint8_t> Mutate(std::vector<uint8_t> b, std::mt19937& rng) {
  const int edits = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < edits; ++i) {
    switch (rng() % 4) {
      case 0:  // change a byte
        if (!b.empty()) b[rng() % b.size()] = static_cast<uint8_t>(rng());
        break;
      case 1:  // cut
        if (!b.empty()) b.resize(rng() % b.size());
        break;
      case 2:  // extend
        b.resize(b.size() + 1 + rng() % 64, static_cast<uint8_t>(rng()));
        break;
      default:  // put an extreme 32-bit value somewhere
        if (b.size() >= 4) {
          const uint32_t v = (rng() % 2) ? 0xFFFFFFFFu : static_cast<uint32_t>(rng());
          std::memcpy(b.data() + rng() % (b.size() - 3), &v, 4);
        }
        break;
    }
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  long randomRuns = 0;
  unsigned seed = 1;
  std::vector<std::vector<uint8_t>> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--random" && i + 1 < argc) {
      randomRuns = std::strtol(argv[++i], nullptr, 10);
      if (i + 1 < argc && argv[i + 1][0] != '-' && std::strspn(argv[i + 1], "0123456789") == std::strlen(argv[i + 1])) {
        seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
      }
      continue;
    }
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
      for (const auto& e : std::filesystem::directory_iterator(arg, ec)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
    } else {
      files.emplace_back(arg);
    }
    for (const auto& f : files) {
      std::vector<uint8_t> data;
      if (!ReadFile(f, data)) {
        std::fprintf(stderr, "cannot read %s\n", f.c_str());
        return 2;
      }
      Run(data);
      inputs.push_back(std::move(data));
    }
  }
  std::mt19937 rng(seed);
  for (long n = 0; n < randomRuns; ++n) {
    if (!inputs.empty() && rng() % 4 != 0) {
      Run(Mutate(inputs[rng() % inputs.size()], rng));
    } else {
      std::vector<uint8_t> b(rng() % 4096);
      for (auto& x : b) x = static_cast<uint8_t>(rng());
      Run(b);
    }
  }
  std::printf("%zu files and %ld random inputs ran\n", inputs.size(), randomRuns);
  return 0;
}
