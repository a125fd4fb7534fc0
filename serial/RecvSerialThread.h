// RecvSerialThread: the monitor thread that listens on an owner's OverlappedComm for a
// terminal that talks by itself.
//
// The thread waits for received bytes (or its stop request) and acts on the first byte:
//   02   a framed message (OverlappedComm.h); type 1 and type 2 payloads (32-bit type, low
//        byte first) go to the owner, other types are read and dropped; a frame with a
//        wrong XOR or end byte is dropped silently, without discarding the input;
//   '@'  six more bytes; "START@" is answered with "@START@", anything else dropped;
//   else raw text: gathered until the input stops growing, then handed to the owner.
// Every buffer handed to the owner holds a zero byte right behind the data.
//
// The owner's notifications run on the monitor thread. While the thread runs, the port's
// reads also wake on the thread's stop request (the owner's own stop token is put back
// when the thread ends), so Stop ends the thread within milliseconds; Stop returns within
// kStopWaitMs in any case. A thread that has not ended by then (an owner notification
// that blocks) cannot be killed safely: Stop reports "关闭线程失败" and the object's
// destructor waits for it.
//
// Raw text gathering ends when the count of waiting bytes stays the same across a 10 ms
// sleep, when a whole work buffer (8191 bytes) is waiting, or on the stop request, so a
// device that never pauses cannot hold the thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/StopToken.h"
#include "serial/OverlappedComm.h"

namespace ol {

class RecvSerialOwner {
 public:
  virtual ~RecvSerialOwner() = default;
  // The port the thread listens on (the owner's, open before Start).
  virtual OverlappedComm& MonitorPort() = 0;
  // Called on the monitor thread; data[n] is 0.
  virtual void OnRawData(const uint8_t* data, size_t n) = 0;
  virtual void OnType1Message(const uint8_t* payload, size_t n) = 0;
  virtual void OnType2Message(const uint8_t* payload, size_t n) = 0;
  // An error box over the owner's window (text, caption "错误"); may be called on any
  // thread that calls Start or Stop.
  virtual void ShowMonitorError(const std::string& text) = 0;
};

inline constexpr const char* kTextCreateEventsFailed = "创建事件失败";
inline constexpr const char* kTextCreateThreadFailed = "创建监测线程失败";
inline constexpr const char* kTextCloseThreadFailed = "关闭线程失败";
inline constexpr const char* kTextErrorCaption = "错误";

class RecvSerialThread {
 public:
  static constexpr uint32_t kStopWaitMs = 2000;
  static constexpr size_t kWorkBufferSize = 8193;

  explicit RecvSerialThread(RecvSerialOwner& owner);
  virtual ~RecvSerialThread();
  RecvSerialThread(const RecvSerialThread&) = delete;
  RecvSerialThread& operator=(const RecvSerialThread&) = delete;

  // Sets the running flag and starts the thread; returns the running flag.
  bool Start();
  // Only when running: clears the flag, wakes the thread, waits up to kStopWaitMs.
  // True when the thread has ended.
  bool Stop();
  bool Running() const { return running_.load(); }
  // Pause: the thread stops reading the port (for an exchange the owner runs itself) and
  // waits for Resume; nothing waiting in the input is discarded, so bytes that arrive
  // meanwhile are read after Resume. True when the thread is parked (within kStopWaitMs).
  // A pause that meets a message half read cuts that message short.
  bool Pause();
  void Resume();
  // The thread has left its loop (by Stop or because the port wait failed).
  bool Ended() const { return ended_.load(); }

 private:
  void Run();
  void Monitor(OverlappedComm& port, uint8_t* work);
  void OnFrame(OverlappedComm& port);
  void OnAt(OverlappedComm& port, uint8_t* work);
  void OnRawText(OverlappedComm& port, uint8_t first, uint8_t* work);
  void JoinFinished();
  // On the monitor thread, after a wake-up: parks while a pause is requested. False when
  // the wake-up was not a pause.
  bool ParkIfPaused();

  RecvSerialOwner& owner_;
  bool eventsOk_ = false;
  std::atomic<bool> running_{false};
  std::atomic<bool> ended_{true};
  StopSource stop_;
  std::thread thread_;
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = true;
  std::mutex pauseMu_;
  std::condition_variable pauseCv_;
  bool pauseRequested_ = false;
  bool parked_ = false;
};

}  // namespace ol
