// The console connection: the worker that owns the console port while the "其他" page's
// console mode (or K420 check mode) runs, shows the terminal's text and answers its
// in-band requests.
//
// Life: construct with the view, the loaded files and the hand-overs; Start(options)
// opens the port once as a check (open, set-up, 115200 8N1) and closes it, then starts the
// worker, which opens it for good. Stop() ends the worker; the destructor stops too.
//
// The worker waits for: the stop, the terminal's bytes (a receive burst), the
// configuration-download request (SendKey('3') during the terminal's "Download Config"
// menu), and a vanished device: when the port hangs up it is closed, and with
// Options::reopen the worker waits for the device to come back (a new device node or
// port link, or a poll every second) and reopens it, 10 attempts 100 ms apart; without
// reopen the worker ends (the command line's "the terminal's port closed").
//
// The worker also lends its open port between receive bursts: Lend(job) queues a job
// (the KALV5 switch) that the worker runs on its own thread at the top of its loop, as it
// would one of its own exchanges.
//
// Threads: Start, Stop, SendKey, SendConsoleRequest, SetDialNumber, HandOverEnded, Lend
// are called from the page's UI thread (any thread is fine); the view, the drivers and
// lent jobs are called from the worker thread only. No exception leaves the worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "console/ConfigFiles.h"
#include "console/ConsoleView.h"
#include "platform/StopToken.h"
#include "platform/UsbWatch.h"

namespace ol {
class Port;
class SerialComm;
}

namespace ol::console {

class ConsoleSession;

enum class ConsoleMode { Console = 1, K420Check = 2 };

struct ConsoleOptions {
  std::string portName;  // a port list entry ("COM12"), or a device path
  ConsoleMode mode = ConsoleMode::Console;
  bool reopen = true;    // wait for a vanished USB port to come back (the page); else end
};

// What the worker did, for the command line's exit code and for tests.
struct ConsoleCounts {
  int exchanges = 0;  // exchanges that got their "OK" and went on (downloads included)
  int failures = 0;   // of those, the ones that ended with a failure text
};

class SetTimeThread {
 public:
  SetTimeThread(ConsoleView& view, ConfigFiles& files, ConsoleDrivers drivers);
  ~SetTimeThread();
  SetTimeThread(const SetTimeThread&) = delete;
  SetTimeThread& operator=(const SetTimeThread&) = delete;

  // Opens the port once as a check and starts the worker. False when the port name
  // gives no number in 1..1024, or opening or setting up fails (why says which).
  bool Start(const ConsoleOptions& options, std::string* why = nullptr);

  // Ends the worker: clears the running flag, releases a hand-over wait, stops the
  // port's reads. Waits up to waitMs; false when the worker has not ended by then (the
  // page shows "关闭线程失败"; the worker still ends at its next check, and the
  // destructor waits for it). True when nothing was running.
  bool Stop(int waitMs = 1000);

  bool Running() const { return running_.load(); }
  // The worker has ended by itself (port gone without reopen, K420 sequence failed).
  bool Ended() const { return ended_.load(); }

  // The dial number for "@SetPhoneNO" (the input field, at most 15 characters; longer
  // text is cut to 15).
  void SetDialNumber(const std::string& text);

  // A byte from the keyboard mapping (MapKey). '3' while the terminal's "Download
  // Config" menu line is the last thing it wrote starts the configuration download on
  // the worker instead of being sent. False when nothing was written (no open port).
  bool SendKey(uint8_t byte);
  // The console request key (0xB0); the page's 90 ms timer calls it.
  bool SendConsoleRequest();
  // The serial number page ended the hand-over (success or failure).
  void HandOverEnded();

  bool DownloadOffered() const;
  ConsoleCounts Counts() const;

  // A job on the console's port, run on the worker's thread: the port is open and set up
  // (115200 8N1), unless it went away (below), and the worker reads nothing while the job
  // runs. The job writes and
  // reads as an exchange would, never closes or reopens the port, and ends promptly
  // once the token is stopped (its port reads wake on it).
  using PortJob = std::function<void(Port& port, const StopToken& stop)>;
  // Queues job for the worker, which takes it up at the top of its loop, between receive
  // bursts and exchanges (within its idle read of 100 ms when the terminal is quiet).
  // False, and the job is never run, when the worker is not running or the port is not
  // open (the caller shows its failure at once). Once accepted the job runs exactly
  // once: should the port go away or the connection stop before the worker reaches it,
  // it still runs, with the port closed and its I/O failing at once, so the caller always
  // hears back.
  bool Lend(PortJob job);

 private:
  void Body();
  bool OpenPort(std::string* why);
  void ClosePort();
  bool WaitForDevice(ArrivalWatch* watch);
  // The K420 burn-and-test sequence, or the test-mode entry alone; false on failure.
  bool RunK420(bool entryOnly);
  void RunLentJobs();

  ConsoleView& view_;
  ConfigFiles& files_;
  ConsoleDrivers drivers_;
  ConsoleOptions options_;
  std::unique_ptr<SerialComm> port_;
  std::unique_ptr<ConsoleSession> session_;
  bool inK420_ = false;  // a K420 sequence has the port (under portMutex_)
  mutable std::mutex portMutex_;  // open/close against writes from the UI thread
  StopSource stop_;
  StopEvent stopEvent_;              // wakes the wait for a returning device
  std::atomic<bool> configRequested_{false};
  std::mutex jobsMutex_;
  std::deque<PortJob> jobs_;  // queued under portMutex_ while the port is open
  std::atomic<bool> started_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> ended_{false};
  std::thread worker_;
};

}  // namespace ol::console
