// A stand-in for the CPLD player program, for tests. Its one argument is the .vme file,
// whose lines say what to do:
//   echo TEXT   print TEXT and a new line     nul        print one zero byte
//   err TEXT    print TEXT on standard error  flood N    print N bytes of 'x'
//   sleep MS    sleep                         exit CODE  end with CODE
// A file that cannot be opened (or a wrong argument count) prints "cannot open" and ends 3.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::printf("cannot open: %d arguments\n", argc - 1);
    return 3;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::printf("cannot open <%s>\n", argv[1]);
    return 3;
  }
  std::string line;
  while (std::getline(in, line)) {
    auto sp = line.find(' ');
    std::string word = line.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (word == "echo") {
      std::printf("%s\n", rest.c_str());
    } else if (word == "err") {
      std::fflush(stdout);
      std::fprintf(stderr, "%s\n", rest.c_str());
    } else if (word == "nul") {
      std::fputc(0, stdout);
    } else if (word == "flood") {
      long n = std::atol(rest.c_str());
      for (long i = 0; i < n; ++i) std::fputc('x', stdout);
    } else if (word == "sleep") {
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(rest.c_str())));
    } else if (word == "exit") {
      std::fflush(stdout);
      return std::atoi(rest.c_str());
    }
  }
  return 0;
}
