// A named pipe whose writer stalls: the test writes the bytes it chooses into it and then
// holds it open without writing more, so that a reader of the pipe blocks in read() until
// the pipe is released: when it is destroyed, or by a safety release after ASafetySeconds
// that keeps a test that never returns from hanging; the release ends the writer (the
// reader then sees the end of the file). The safety release is recorded
// (ReleasedBySafety), and a test that needed it has failed.
#pragma once
#include <csignal>
#include <pthread.h>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/FFmpeg.h"

namespace StalledPipe {

// The descriptors of this process that refer to APath (a named pipe), except AExcept.
std::vector<int> DescriptorsOf(const std::string& APath, int AExcept = -1);
// Whether a thread of this process waits to read (to write, with AWrite) one of AFds:
// blocked in read() (write()) on it, or in poll() for it.
bool ThreadWaitsOn(const std::vector<int>& AFds, bool AWrite);

class TStalledPipe {
 public:
  // Makes the pipe at APath and starts writing AData into it (from a thread of its own: a
  // pipe holds 64 KiB until a reader takes them).
  TStalledPipe(const std::string& APath, std::string AData, double ASafetySeconds = 120);
  ~TStalledPipe();
  TStalledPipe(const TStalledPipe&) = delete;
  TStalledPipe& operator=(const TStalledPipe&) = delete;

  const std::string& Path() const { return FPath; }
  // Returns once a thread of this process other than the writer waits to read the pipe
  // (in read() or poll()), with every byte written and taken: the reader waits for the stalled writer.
  // False when that did not happen before the safety release.
  bool WaitReaderBlocked();
  // Whether the writer still stalls (not released).
  bool Stalled() const { return !FReleased.load(); }
  bool ReleasedBySafety() const { return FBySafety.load(); }

 private:
  // Ends the writer: the reader sees the end of the file.
  void Release();

  std::string FPath;
  std::string FData;
  int FFd = -1;  // read-write: the pipe never has no writer until released
  std::atomic<bool> FWritten{false};
  std::atomic<bool> FReleased{false};
  std::atomic<bool> FBySafety{false};
  std::mutex FLock;
  std::condition_variable FCond;
  bool FQuit = false;  // guarded by FLock
  std::thread FWriter;
  std::thread FSafety;
};

// Signalled by the task's terminate notification.
struct TEnded {
  std::mutex Lock;
  std::condition_variable Cond;
  bool Done = false;
  static void OnTerminate(void* AData, void*) {
    auto* self = static_cast<TEnded*>(AData);
    std::lock_guard<std::mutex> g(self->Lock);
    self->Done = true;
    self->Cond.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> g(Lock);
    Cond.wait(g, [this] { return Done; });
  }
};

// Runs ABody on this thread, or (AMasked) on a thread that blocks every signal, as a
// server that reads its signals with signalfd does: the engine's threads inherit it.
inline void RunAsHost(bool AMasked, const std::function<void()>& ABody) {
  if (!AMasked) {
    ABody();
    return;
  }
  std::thread host([&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    ABody();
  });
  host.join();
}

// A call that ends a task from outside, as a row of a table: Call may free the task
// (and then sets it to nullptr).
struct TStopCall {
  const char* Name;
  std::function<void(FFmpeg::TCustomFFmpeg*&)> Call;
};

// Stop(True), Terminate(True) and delete: the ways a host ends a task that is blocked.
inline std::vector<TStopCall> StopCalls() {
  return {{"Stop(True)", [](FFmpeg::TCustomFFmpeg*& ATask) { ATask->Stop(true); }},
          {"Terminate(True)", [](FFmpeg::TCustomFFmpeg*& ATask) { ATask->Terminate(true); }},
          {"delete", [](FFmpeg::TCustomFFmpeg*& ATask) {
             delete ATask;
             ATask = nullptr;
           }}};
}

}  // namespace StalledPipe
