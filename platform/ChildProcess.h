// Runs an outside program and collects what it prints.
//
// The program is started directly from an argument vector (fork and exec, never a
// shell), so a file name with blanks, quotes or '$' reaches it as one argument unchanged.
// Its standard output and standard error go to one pipe, which is read while the program
// runs: up to outputLimit bytes are kept, whatever comes beyond is read and dropped, so a
// chatty program never blocks on a full pipe. Standard input is /dev/null.
//
// The program runs in a process group of its own; when it is still running at the time
// limit, or when the stop token is stopped, the whole group is killed (SIGKILL) and
// reaped. What it printed up to then is kept.
//
// Threads: any thread; no exception leaves RunChild.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/StopToken.h"

namespace ol {

struct ChildRun {
  enum class Status {
    Exited,       // ended by itself; exitCode holds its exit status (or 128 + signal)
    Killed,       // ran past the time limit (or the stop) and was killed
    PipeFailed,   // the output pipe could not be made; nothing was started
    StartFailed,  // fork or exec failed (a missing or non-executable program)
  };
  Status status = Status::StartFailed;
  int exitCode = -1;
  std::string output;   // at most outputLimit bytes, in the order printed
  size_t dropped = 0;   // bytes read beyond outputLimit and dropped
  std::string error;    // why the start failed, for the log
};

// argv[0] is the program's path (not searched in PATH). An empty argv is a StartFailed.
ChildRun RunChild(const std::vector<std::string>& argv, size_t outputLimit, uint32_t timeoutMs,
                  const StopToken& stop = {});

}  // namespace ol
