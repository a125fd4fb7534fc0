// A console view that records what the worker shows, PCT files built for tests, a
// bounded wait, and what a terminal's download firmware got from a test file download.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "console/ConsoleSession.h"
#include "console/ConsoleView.h"
#include "download/TerminalFiles.h"
#include "serial/ScriptedPort.h"
#include "sim/Fixtures.h"
#include "sim/TerminalModel.h"

namespace oltest {

// Checks done() every 5 ms until it holds or ms have passed; its last answer.
template <typename F>
bool WaitUntil(F done, int ms = 3000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

class RecordingConsole : public ol::console::ConsoleView {
 public:
  void Append(const std::string& utf8) override {
    std::lock_guard<std::mutex> lock(m);
    appends.push_back(utf8);
    events.push_back("text:" + utf8);
  }
  void SetColour(ol::console::Colour c) override {
    std::lock_guard<std::mutex> lock(m);
    events.push_back(c == ol::console::Colour::Red ? "red" : "black");
  }
  void ConsoleAnswered() override {
    std::lock_guard<std::mutex> lock(m);
    ++answered;
  }
  std::string ChooseFile(const std::string& kind) override {
    std::lock_guard<std::mutex> lock(m);
    asked.push_back(kind);
    if (files.empty()) return {};
    std::string f = files.front();
    files.pop_front();
    return f;
  }
  void ShowMessage(const std::string& utf8) override {
    std::lock_guard<std::mutex> lock(m);
    messages.push_back(utf8);
  }
  void FilesChanged() override {}

  std::string Text() const {
    std::lock_guard<std::mutex> lock(m);
    std::string s;
    for (const auto& a : appends) s += a;
    return s;
  }

  mutable std::mutex m;
  std::vector<std::string> appends;
  std::vector<std::string> events;
  std::vector<std::string> asked;
  std::vector<std::string> messages;
  std::deque<std::string> files;  // what ChooseFile answers, in order
  int answered = 0;
};

using Bytes = std::vector<uint8_t>;

inline Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A console session on the in-memory scripted port, on the port's virtual clock.
struct ScriptedConsole {
  ol::ScriptedPort port;
  ol::ScopedClock clock{port.Clock()};
  RecordingConsole view;
  ol::console::ConfigFiles files;
  ol::console::ConsoleDrivers drivers;
  ol::StopSource stop;
  ol::console::ConsoleSession session{port, view, files, drivers, stop.Token(), false};
  ScriptedConsole() {
    session.now = [] { return ol::console::ConsoleSession::LocalTime{2012, 6, 20, 15, 30, 5}; };
  }
};

inline void PutLe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A PCT file: tag, checksum digits (computed unless given), version, name, body.
inline Bytes MakePct(const std::string& tag, const Bytes& body, const std::string& name = "TABLE",
                     const std::string& version = "V1.0", bool lowerDigits = false) {
  Bytes f(64, 0);
  for (size_t i = 0; i < 16 && i < tag.size(); ++i) f[i] = static_cast<uint8_t>(tag[i]);
  f.insert(f.end(), body.begin(), body.end());
  uint32_t x = 0;
  for (size_t off = 64; off + 4 <= f.size(); off += 4)
    x ^= static_cast<uint32_t>(f[off]) | (static_cast<uint32_t>(f[off + 1]) << 8) |
         (static_cast<uint32_t>(f[off + 2]) << 16) | (static_cast<uint32_t>(f[off + 3]) << 24);
  char digits[9];
  std::snprintf(digits, sizeof digits, lowerDigits ? "%08x" : "%08X", x);
  for (int i = 0; i < 8; ++i) f[0x10 + i] = static_cast<uint8_t>(digits[i]);
  for (size_t i = 0; i < 4 && i < version.size(); ++i) f[0x1A + i] = static_cast<uint8_t>(version[i]);
  for (size_t i = 0; i < 32 && i < name.size(); ++i) f[0x20 + i] = static_cast<uint8_t>(name[i]);
  return f;
}

// One 64-byte KALV5 record.
inline Bytes KalvRecordBytes(const std::string& name, char digit, const std::string& text) {
  Bytes r(64, 0);
  for (size_t i = 0; i < 21 && i < name.size(); ++i) r[i] = static_cast<uint8_t>(name[i]);
  r[0x18] = static_cast<uint8_t>(digit);
  for (size_t i = 0; i < 35 && i < text.size(); ++i) r[0x1A + i] = static_cast<uint8_t>(text[i]);
  return r;
}

class TempFiles {
 public:
  TempFiles() {
    char tmpl[] = "/tmp/console-test-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~TempFiles() { std::filesystem::remove_all(dir); }
  std::string Write(const std::string& name, const Bytes& data) {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                static_cast<std::streamsize>(data.size()));
    return path;
  }
  std::string dir;
};

// Test file lists for the demonstration installation's terminal: one it takes, and one it
// refuses (a module that needs a newer operating system than the terminal's, with no
// operating system in the list).
struct TestFileCase {
  std::vector<std::string> files;
  bool succeeds = false;
};
inline std::vector<TestFileCase> DemoTestFileCases(const ol::sim::DemoInstallation& demo) {
  const std::string& payApp = demo.moduleFiles[0];
  const std::string& emv = demo.moduleFiles[1];
  const std::string& driver = demo.moduleFiles[2];
  return {{{emv, driver}, true}, {{driver, payApp}, false}};
}

// One download session on the terminal's download firmware for the test files: complete
// with every file's module arrived whole when it succeeds, none of them otherwise.
inline void ExpectTestFilesArrived(const ol::sim::TerminalModel& terminal, const std::vector<std::string>& files,
                                   bool succeeds) {
  auto moduleName = [](const std::string& path) {
    ol::Classification c;
    EXPECT_TRUE(ol::ClassifyPath(path, c)) << path;
    return ol::FieldText(c.record.moduleName);
  };
  const auto sessions = terminal.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].completed, succeeds);
  std::set<std::string> received;
  for (const auto& m : sessions[0].modules) {
    EXPECT_TRUE(m.crcOk) << m.entry.name;
    received.insert(m.entry.name);
  }
  for (const auto& f : files) EXPECT_EQ(received.count(moduleName(f)), succeeds ? 1u : 0u) << f;
}

}  // namespace oltest
