// The fixture of tests that run the encoder component over real conversions (a small NUT
// file with video and audio made from lavfi sources for each test), and the record of
// the start and terminate events that they check.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "components/FFEncode.h"
#include "platform/Threads.h"

namespace EncoderTestSupport {

// What the encoder's start and terminate events delivered, in order.
struct TEvent {
  char Kind;  // 'S' start, 'T' terminate
  int Index;
  bool Finished;
  bool HasException;
  std::string Message;
  Platform::TThreadID Thread;
};

// Binds the encoder's OnStart and OnTerminate and records what they deliver (on
// whichever thread they run).
class TEventLog {
 public:
  explicit TEventLog(FFEncode::TCustomEncoder& AEncoder);

  std::vector<TEvent> Events();
  std::vector<TEvent> Of(char AKind);
  std::vector<int> Indexes(char AKind);
  // The final terminate event (index -1) came.
  bool RunEnded();
  // The most tasks found running at any start, the task being started included.
  int MaxRunning() const { return FMaxRunning.load(); }
  // Set before the run when the start handler should count running tasks.
  std::vector<FFEncode::TFFmpeg*> Tasks;
  // Called from the terminate handler (main thread or the reporting thread).
  std::function<void(const FFEncode::TTerminateInfo&)> AfterTerminate;

 private:
  static void OnStart(void* AData, Platform::TObject*, int ATaskIndex);
  static void OnTerminate(void* AData, Platform::TObject*, const FFEncode::TTerminateInfo& AInfo);

  std::mutex FLock;
  std::vector<TEvent> FEvents;  // Guarded by FLock.
  std::atomic<int> FMaxRunning{0};
};

// Serves the main thread's queue until APredicate holds or ASeconds passed, then what
// was queued with it: whether APredicate held.
bool PumpUntil(const std::function<bool()>& APredicate, double ASeconds = 60);

// Checks the encoder's libraries and writes the test input (in.nut: 0.5 s of video and
// audio) into a folder of the test's own, removed after the test.
class TEncoderFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string Path(const std::string& AName) const { return FDir + "/" + AName; }
  // A short conversion of the test input into AOutput (in the test folder).
  std::string Short(const std::string& AOutput) const;
  // A conversion that reads a 60 s source at its own rate: it runs until stopped.
  std::string Long(const std::string& AOutput) const;

  std::string FDir;
};

}  // namespace EncoderTestSupport
