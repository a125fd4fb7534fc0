// The terminal's test program behind the production test console: it prints console
// text (GBK on the line), writes its in-band requests at scripted moments and plays the
// terminal's side of each exchange, offers the "Download Config" menu and reports
// "LOAD CONFIG ERROR!", and takes a configuration table by the handshake download.
//
// The script is a list of steps run once, in order, after Start. Each exchange is kept
// as a record (what arrived and whether it was right), so tests check what the terminal
// received, not only what the tool sent.
//
// Fault switches:
//   "no-ok"        1: requests get no "OK" (the tool must end the exchange silently)
//   "free-space"   the free space reported in the handshake (0: 1 MiB)
//   "bad-id"       1: the identification block's check byte is wrong
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "sim/SimPort.h"

namespace ol::sim {

class TestProgramModel : public SimModel {
 public:
  static constexpr const char* kFaultNoOk = "no-ok";
  static constexpr const char* kFaultFreeSpace = "free-space";
  static constexpr const char* kFaultBadId = "bad-id";

  enum class Step {
    Text,          // print text (UTF-8 given, GBK written)
    Pause,         // wait ms
    WaitForTool,   // wait (up to ms) until the tool has the port open and set up
    SetTime,       // "@SetTime"
    DownIni,       // "@DownIni"
    DownImg,       // "@DownImg"
    TestCom,       // "@TESTCOM"
    SetSerial,     // "@SetSerial", then the serial number exchange
    SetPhone,      // "@SetPhoneNO"
    Kalv5Config,   // "@Q60SetConfig"
    DownloadMenu,  // the menu line; waits for '3' (download) or '0'
    ConfigError,   // "LOAD CONFIG ERROR!", then the download
  };
  struct ScriptStep {
    Step step = Step::Text;
    std::string text;  // Text: what to print
    int ms = 0;        // Pause: how long; DownloadMenu: how long to wait for a key
  };
  struct Record {
    std::string what;            // "SetTime", "DownIni", ..., "Download"
    bool ok = false;             // the exchange was right from the terminal's view
    std::vector<uint8_t> data;   // time digits, file, dial frame, values, table, serial, answer
    std::string error;
  };

  explicit TestProgramModel(SimPortOptions port, std::vector<ScriptStep> script = {});
  // A whole test program: text in Chinese, every request, the download menu (waiting a
  // minute for the operator's '3' or '0') and the config error line.
  static std::vector<ScriptStep> DemoScript();
  ~TestProgramModel() override;

  std::vector<Record> Records() const;
  bool WaitForRecords(size_t n, int timeoutMs) const;
  // The script has run to its end.
  bool Done() const;
  bool WaitDone(int timeoutMs) const;

 protected:
  void Run(const std::atomic<bool>& stop) override;

 private:
  bool Say(const std::string& utf8);
  bool Request(const char* word, Record& rec);
  void FileRequest(const char* word);
  void TestCom();
  void SetSerial();
  void SetPhone();
  void Kalv5();
  void SetTime();
  void Menu(int waitMs);
  void ConfigError();
  void DownloadOrExit(int waitMs);
  void Download();
  void Keep(Record rec);

  std::vector<ScriptStep> script_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Record> records_;
  bool done_ = false;
};

}  // namespace ol::sim
