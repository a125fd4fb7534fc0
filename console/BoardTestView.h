// What the board test, the USB throughput test and the K420 check need from whoever
// shows them: the "其他" page, the command line, or a test that records.
//
// Threads: every call is made from the worker's thread. A page hands the work to its UI
// thread; Ask waits for the operator's answer but must return (false) at once when the
// worker's stop token is stopped, so a Stop never hangs on its own worker.
#pragma once

#include <functional>
#include <string>

#include "console/ConsoleView.h"

namespace ol::console {

// The operator's questions of the board test.
enum class BoardQuestion {
  // "测试失败!请确认设备是否存在问题？..." titled "错误", OK and Cancel, error icon.
  Failed,
  // "该设备测试成功!..." titled "成功", OK and Cancel, information icon.
  Passed,
};

class BoardTestView {
 public:
  virtual ~BoardTestView() = default;
  // Console append in the current colour (UTF-8).
  virtual void Append(const std::string& utf8) = 0;
  virtual void SetColour(Colour colour) = 0;
  // Status bar part 1 (the USB test's rate line).
  virtual void SetStatus(const std::string& utf8) = 0;
  // True for OK, false for Cancel (or a stop).
  virtual bool Ask(BoardQuestion question) = 0;
};

// A console append alone (UTF-8), for the workers that only write text.
using AppendFn = std::function<void(const std::string&)>;

inline constexpr const char* kBoardFailedQuestion =
    "测试失败!请确认设备是否存在问题？\r\n\n确认-重新测试\r\n取消-退出测试";
inline constexpr const char* kBoardFailedTitle = "错误";
inline constexpr const char* kBoardPassedQuestion = "该设备测试成功!\r\n\n确认 - 继续下一台测试\r\n取消 - 退出测试";
inline constexpr const char* kBoardPassedTitle = "成功";

}  // namespace ol::console
