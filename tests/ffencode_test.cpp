// The encoder component over real conversions: a small NUT file with video and audio
// made from lavfi sources at test time, converted to MP4 by tasks run one after another
// on the caller or N at a time on convert threads, with the start and terminate events,
// the end of the run (index -1), stopping, misuse and the settings copied into tasks.
// What its handlers may do, and its destruction, are in tests/contract/
// encoder_contract_test.cpp.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>
#include <fstream>

#include "components/FFDecode.h"
#include "components/FFEncode.h"
#include "components/FFLog.h"
#include "engine/FFmpeg.h"
#include "platform/Dispatcher.h"
#include "platform/Exception.h"
#include "runtime/FFLoad.h"
#include "runtime/FFLogWorker.h"
#include "support/EncoderFixture.h"
#include "MainThreadPump.h"
#include "TempFolder.h"
#include "Watchdog.h"

namespace {

using FFEncode::TCustomEncoder;
using FFEncode::TTerminateInfo;
using FFEncode::TVEDavirev;
using Platform::TObject;

using EncoderTestSupport::PumpUntil;
using EncoderTestSupport::TEvent;
using EncoderTestSupport::TEventLog;

bool Exists(const std::string& APath) {
  struct stat st {};
  return stat(APath.c_str(), &st) == 0 && st.st_size > 0;
}

class FFEncodeTest : public EncoderTestSupport::TEncoderFixture {};

// ---- Runs ---------------------------------------------------------------------------------

TEST_F(FFEncodeTest, LimitedRunStartsTwoAtATimeAndEndsWithIndexMinusOneLast) {
  TVEDavirev encoder;
  encoder.AutoFreeTask = false;  // the start handler looks at the tasks
  TEventLog log(encoder);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(encoder.AddTask(Short("out" + std::to_string(i) + ".mp4")), i)
        << encoder.LastErrMsg();
    log.Tasks.push_back(encoder.GetTask(i));
  }

  encoder.StartTask(2);
  EXPECT_EQ(log.Indexes('S'), (std::vector<int>{0, 1})) << "the first two start at once";
  ASSERT_TRUE(PumpUntil([&] { return log.RunEnded(); }));

  EXPECT_EQ(log.Indexes('S'), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_LE(log.MaxRunning(), 2);
  const std::vector<TEvent> ends = log.Of('T');
  ASSERT_EQ(ends.size(), 6u);
  std::set<int> seen;
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    seen.insert(ends[i].Index);
    EXPECT_TRUE(ends[i].Finished);
    EXPECT_FALSE(ends[i].HasException) << ends[i].Message;
    EXPECT_EQ(ends[i].Thread, Platform::GetCurrentThreadId()) << "delivered on the main thread";
  }
  EXPECT_EQ(seen, (std::set<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(ends[5].Index, -1);
  EXPECT_TRUE(ends[5].Finished);
  EXPECT_FALSE(ends[5].HasException);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Exists(Path("out" + std::to_string(i) + ".mp4"))) << i;
  EXPECT_TRUE(encoder.Working()) << "a run ends without clearing the working state";
  encoder.ClearTasks();
  EXPECT_FALSE(encoder.Working());
  EXPECT_EQ(encoder.TaskCount(), 0);
}

TEST_F(FFEncodeTest, LimitedRunFreesEachEndedTaskBeforeTheFinalEvent) {
  TVEDavirev encoder;
  TEventLog log(encoder);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(encoder.AddTask(Short("out" + std::to_string(i) + ".mp4")), i);
  std::vector<int> listedAtEnd;
  log.AfterTerminate = [&](const TTerminateInfo& AInfo) {
    if (AInfo.TaskIndex == -1)
      for (int i = 0; i < 3; ++i) listedAtEnd.push_back(encoder.GetTask(i) != nullptr);
  };
  encoder.StartTask(3);
  ASSERT_TRUE(PumpUntil([&] { return log.RunEnded(); }));
  EXPECT_EQ(listedAtEnd, (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(encoder.TaskCount(), 3) << "slots keep their places";
}

TEST_F(FFEncodeTest, SynchronousRunRaisesEveryEventOnTheCallerBeforeReturning) {
  TVEDavirev encoder;
  TEventLog log(encoder);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(encoder.AddTask(Short("out" + std::to_string(i) + ".mp4")), i);

  encoder.StartTask(0);

  const std::vector<TEvent> events = log.Events();
  std::vector<std::pair<char, int>> order;
  for (const TEvent& e : events) {
    order.emplace_back(e.Kind, e.Index);
    EXPECT_EQ(e.Thread, Platform::GetCurrentThreadId());
  }
  EXPECT_EQ(order, (std::vector<std::pair<char, int>>{
                       {'S', 0}, {'T', 0}, {'S', 1}, {'T', 1}, {'S', 2}, {'T', 2}, {'T', -1}}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(encoder.GetTask(i)) << "a synchronous run frees nothing";
    EXPECT_TRUE(Exists(Path("out" + std::to_string(i) + ".mp4"))) << i;
  }
}

TEST_F(FFEncodeTest, EmptySlotsCountAsEndedAndAnEmptyListEndsAtOnce) {
  struct TRow {
    const char* Name;
    int Tasks;
    std::vector<int> Freed;  // slots emptied before the run
    int N;
    std::vector<int> Starts;
  };
  const TRow rows[] = {
      {"empty slot in the middle, one at a time", 3, {1}, 1, {0, 2}},
      {"empty slot at the end, one at a time", 2, {1}, 1, {0}},
      {"empty slot at the end, synchronous", 2, {1}, 0, {0}},
      {"every slot empty", 2, {0, 1}, 2, {}},
      {"empty list, limited", 0, {}, 1, {}},
      {"empty list, synchronous", 0, {}, 0, {}},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TVEDavirev encoder;
    TEventLog log(encoder);
    for (int i = 0; i < row.Tasks; ++i)
      ASSERT_EQ(encoder.AddTask(Short("out" + std::to_string(i) + ".mp4")), i);
    for (int i : row.Freed) delete encoder.GetTask(i);
    encoder.StartTask(row.N);
    if (row.N <= 0) {
      EXPECT_TRUE(log.RunEnded()) << "before StartTask returned";
    }
    ASSERT_TRUE(PumpUntil([&] { return log.RunEnded(); }));
    EXPECT_EQ(log.Indexes('S'), row.Starts);
    std::vector<int> ends = log.Indexes('T');
    EXPECT_EQ(ends.back(), -1);
    ends.pop_back();
    EXPECT_EQ(ends, row.Starts);
    encoder.ClearTasks();  // the run ended: allowed
  }
}

TEST_F(FFEncodeTest, StopInALimitedRunStartsNothingMoreAndEveryTaskReportsItsEnd) {
  TVEDavirev encoder;
  TEventLog log(encoder);
  std::atomic<int> progress{0};
  struct TProgress {
    static void On(void* AData, TObject*, FFEncode::PProgressInfo AInfo) {
      if (AInfo->TaskIndex == 0) static_cast<std::atomic<int>*>(AData)->fetch_add(1);
    }
  };
  encoder.OnProgress = FFEncode::TEncProgressEvent::FromFunction(&TProgress::On, &progress);
  encoder.SetProgressInterval(20);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(encoder.AddTask(Long("out" + std::to_string(i) + ".mp4")), i);
  encoder.StartTask(1);
  ASSERT_TRUE(PumpUntil([&] { return progress.load() > 0; })) << "task 0 runs";

  encoder.Stop(true);

  ASSERT_TRUE(PumpUntil([&] { return log.RunEnded(); }));
  EXPECT_EQ(log.Indexes('S'), (std::vector<int>{0})) << "no task starts after Stop";
  const std::vector<TEvent> ends = log.Of('T');
  ASSERT_EQ(ends.size(), 4u);
  std::set<int> seen;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    seen.insert(ends[i].Index);
    EXPECT_FALSE(ends[i].Finished);
  }
  EXPECT_EQ(seen, (std::set<int>{0, 1, 2}));
  EXPECT_EQ(ends[3].Index, -1);
  EXPECT_TRUE(ends[3].Finished);
}

// An empty slot that the run had not reached when it was stopped never reports: it
// counts as ended all the same, and the run ends.
TEST_F(FFEncodeTest, StopBeforeAnEmptySlotIsReachedStillEndsTheRun) {
  TVEDavirev encoder;
  TEventLog log(encoder);
  std::atomic<int> progress{0};
  struct TProgress {
    static void On(void* AData, TObject*, FFEncode::PProgressInfo) {
      static_cast<std::atomic<int>*>(AData)->fetch_add(1);
    }
  };
  encoder.OnProgress = FFEncode::TEncProgressEvent::FromFunction(&TProgress::On, &progress);
  encoder.SetProgressInterval(20);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(encoder.AddTask(Long("out" + std::to_string(i) + ".mp4")), i);
  delete encoder.GetTask(1);
  encoder.StartTask(1);
  ASSERT_TRUE(PumpUntil([&] { return progress.load() > 0; })) << "task 0 runs";
  encoder.Stop(true);
  ASSERT_TRUE(PumpUntil([&] { return log.RunEnded(); })) << "the run never ended";
  std::vector<int> ends = log.Indexes('T');
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_EQ(ends.back(), -1);
  ends.pop_back();
  EXPECT_EQ(std::set<int>(ends.begin(), ends.end()), (std::set<int>{0, 2}));
}

TEST_F(FFEncodeTest, PauseAndResumeActOnTheRunningTasks) {
  TVEDavirev encoder;
  encoder.AutoFreeTask = false;
  TEventLog log(encoder);
  ASSERT_EQ(encoder.AddTask(Long("out.mp4")), 0);
  FFEncode::TFFmpeg* task = encoder.GetTask(0);
  encoder.Pause();  // not working: nothing
  EXPECT_EQ(task->PauseState(), -1);
  encoder.StartTask(1);
  encoder.Pause();
  EXPECT_EQ(task->PauseState(), 1);
  encoder.Resume();
  EXPECT_EQ(task->PauseState(), 0);
  encoder.Stop(true);
  ASSERT_TRUE(PumpUntil([&] { return log.RunEnded(); }));
}

// A pause that comes while the convert thread is still on its way to the scheduler's
// start holds the job all the same. The thread is caught there: its stream mapping line
// goes synchronously to a log handler on the main thread, which pauses the run while
// the thread waits for it. The short conversion then does not end while paused, and
// goes on to its end once resumed.
TEST_F(FFEncodeTest, PauseBeforeTheSchedulerStartsHoldsTheJob) {
  TVEDavirev encoder;
  TEventLog log(encoder);
  ASSERT_EQ(encoder.AddTask(Short("held.mp4")), 0);
  FFLog::TVEDovedo logger;
  logger.SetSynchronous(true);
  logger.SetTriggerEventInMainThread(true);
  struct TCatch {
    TVEDavirev* Encoder;
    bool Paused = false;
    static void OnLog(void* AData, TObject*, int, FFLogWorker::TLogLevel, const std::string& AMsg) {
      auto* self = static_cast<TCatch*>(AData);
      if (self->Paused || AMsg.find("Stream mapping") == std::string::npos) return;
      EXPECT_TRUE(Platform::IsMainThread());
      self->Encoder->Pause();
      self->Paused = true;
    }
  } catcher{&encoder};
  logger.SetOnLog(FFLogWorker::TLogEvent::FromFunction(&TCatch::OnLog, &catcher));
  encoder.StartTask(1);
  // The job waits for the delivery of its line, so the pause comes before its scheduler
  // starts, however late the line arrives.
  ASSERT_TRUE(PumpUntil([&] { return catcher.Paused || log.RunEnded(); })) << "no pause came";
  ASSERT_TRUE(catcher.Paused) << "the run ended before its pause";
  // Held: far longer than the whole conversion takes unpaused, the run goes on. (On a
  // slow machine an unheld run could go unseen here; a held one never fails this.)
  EXPECT_FALSE(PumpUntil([&] { return log.RunEnded(); }, 1.0)) << "the run ended while paused";
  encoder.Resume();
  ASSERT_TRUE(PumpUntil([&] { return log.RunEnded(); }));
  logger.SetOnLog({});
  logger.SetSynchronous(false);
  const std::vector<TEvent> ends = log.Of('T');
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_TRUE(ends[0].Finished);
  EXPECT_FALSE(ends[0].HasException) << ends[0].Message;
}

TEST_F(FFEncodeTest, StopFromAProgressHandlerOfASynchronousRunEndsItBeforeStartTaskReturns) {
  TVEDavirev encoder;
  TEventLog log(encoder);
  struct TStopper {
    TVEDavirev* Encoder;
    int Calls = 0;
    static void On(void* AData, TObject*, FFEncode::PProgressInfo) {
      auto* self = static_cast<TStopper*>(AData);
      if (self->Calls++ == 0) self->Encoder->Stop(true);
    }
  } stopper{&encoder};
  encoder.OnProgress = FFEncode::TEncProgressEvent::FromFunction(&TStopper::On, &stopper);
  encoder.SetProgressInterval(20);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(encoder.AddTask(Long("out" + std::to_string(i) + ".mp4")), i);

  encoder.StartTask(0);

  EXPECT_EQ(log.Indexes('S'), (std::vector<int>{0}));
  const std::vector<TEvent> ends = log.Of('T');
  ASSERT_EQ(ends.size(), 4u);
  std::set<int> seen;
  for (std::size_t i = 0; i < 3; ++i) {
    seen.insert(ends[i].Index);
    EXPECT_FALSE(ends[i].Finished) << i;
  }
  EXPECT_EQ(seen, (std::set<int>{0, 1, 2}));
  EXPECT_EQ(ends[3].Index, -1);
}

// The start handler of a limited run runs on the thread that reported the previous
// task's end while that task's event is delivered and the task freed on a delivery
// thread; it calls the component (2 ms after that delivery: the free is under way
// then). Nothing deadlocks: every task starts and ends and the run ends. A hang fails
// after the bound, and the encoder is then left alone (its destructor would hang too).
TEST_F(FFEncodeTest, StartHandlerOfALimitedRunMayCallTheComponent) {
  struct TRow {
    const char* Name;
    void (*Call)(TVEDavirev&);
  };
  const TRow rows[] = {
      {"progress interval", [](TVEDavirev& e) { e.SetProgressInterval(250); }},
      {"pause and resume", [](TVEDavirev& e) {
         e.Pause();
         e.Resume();
       }},
      {"preview and time-outs", [](TVEDavirev& e) {
         e.SetPreviewInterval(50);
         e.SetReadTimeout(20000);
       }},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    struct TProbe {
      TProbe(TVEDavirev* AEncoder, void (*ACall)(TVEDavirev&)) : Encoder(AEncoder), Call(ACall) {}
      TVEDavirev* Encoder;
      void (*Call)(TVEDavirev&);
      std::mutex Lock;
      std::condition_variable Changed;
      std::vector<int> Starts;
      std::set<int> Delivered;
      bool Ended = false;
      static void OnStart(void* AData, TObject*, int AIndex) {
        auto* self = static_cast<TProbe*>(AData);
        {
          std::unique_lock<std::mutex> g(self->Lock);
          self->Starts.push_back(AIndex);
          if (AIndex > 0)
            self->Changed.wait_for(g, std::chrono::seconds(60),
                                   [&] { return self->Delivered.count(AIndex - 1) > 0; });
        }
        if (AIndex > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        self->Call(*self->Encoder);
      }
      static void OnTerminate(void* AData, TObject*, const TTerminateInfo& AInfo) {
        auto* self = static_cast<TProbe*>(AData);
        std::lock_guard<std::mutex> g(self->Lock);
        if (AInfo.TaskIndex < 0)
          self->Ended = true;
        else
          self->Delivered.insert(AInfo.TaskIndex);
        self->Changed.notify_all();
      }
    };
    auto* encoder = new TVEDavirev;
    encoder->TriggerEventInMainThread = false;
    auto* probe = new TProbe(encoder, row.Call);
    encoder->OnStart = FFEncode::TStartEvent::FromFunction(&TProbe::OnStart, probe);
    encoder->OnTerminate = FFEncode::TTerminateEvent::FromFunction(&TProbe::OnTerminate, probe);
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(encoder->AddTask(Short("out" + std::to_string(i) + ".mp4")), i);
    encoder->StartTask(1);
    if (!PumpUntil([&] {
          std::lock_guard<std::mutex> g(probe->Lock);
          return probe->Ended;
        })) {
      ADD_FAILURE() << "the run hung";
      return;  // the encoder and the probe stay: their threads are stuck in them
    }
    {
      std::lock_guard<std::mutex> g(probe->Lock);
      EXPECT_EQ(probe->Starts, (std::vector<int>{0, 1, 2}));
      EXPECT_EQ(probe->Delivered, (std::set<int>{0, 1, 2}));
    }
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(Exists(Path("out" + std::to_string(i) + ".mp4"))) << i;
    encoder->Stop(true);
    delete encoder;
    delete probe;
  }
}

// Stop(True) on the host's thread while a start handler on a convert thread calls the
// component: the handler is not held up by the waiting Stop, the run ends, and Stop
// returns. The Stop runs on a thread of its own so that a hang fails after the bound.
TEST_F(FFEncodeTest, StopWhileAStartHandlerCallsTheComponentReturns) {
  struct TProbe {
    explicit TProbe(TVEDavirev* AEncoder) : Encoder(AEncoder) {}
    TVEDavirev* Encoder;
    std::mutex Lock;
    std::condition_variable Changed;
    bool InCall = false;
    bool Stopping = false;
    bool HandlerDone = false;
    bool Ended = false;
    static void OnStart(void* AData, TObject*, int AIndex) {
      auto* self = static_cast<TProbe*>(AData);
      if (AIndex == 0) return;
      {
        std::unique_lock<std::mutex> g(self->Lock);
        self->InCall = true;
        self->Changed.notify_all();
        self->Changed.wait_for(g, std::chrono::seconds(60), [&] { return self->Stopping; });
      }
      // The Stop is on its way into its wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      self->Encoder->SetProgressInterval(300);
      std::lock_guard<std::mutex> g(self->Lock);
      self->HandlerDone = true;
      self->Changed.notify_all();
    }
    static void OnTerminate(void* AData, TObject*, const TTerminateInfo& AInfo) {
      auto* self = static_cast<TProbe*>(AData);
      std::lock_guard<std::mutex> g(self->Lock);
      if (AInfo.TaskIndex < 0) self->Ended = true;
      self->Changed.notify_all();
    }
  };
  auto* encoder = new TVEDavirev;
  encoder->TriggerEventInMainThread = false;
  auto* probe = new TProbe(encoder);
  encoder->OnStart = FFEncode::TStartEvent::FromFunction(&TProbe::OnStart, probe);
  encoder->OnTerminate = FFEncode::TTerminateEvent::FromFunction(&TProbe::OnTerminate, probe);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(encoder->AddTask(Short("out" + std::to_string(i) + ".mp4")), i);
  encoder->StartTask(1);
  {
    std::unique_lock<std::mutex> g(probe->Lock);
    ASSERT_TRUE(probe->Changed.wait_for(g, std::chrono::seconds(60), [&] { return probe->InCall; }));
  }
  auto* stopped = new std::atomic<bool>(false);
  std::thread stopper([encoder, probe, stopped] {
    {
      std::lock_guard<std::mutex> g(probe->Lock);
      probe->Stopping = true;
      probe->Changed.notify_all();
    }
    encoder->Stop(true);
    stopped->store(true);
  });
  const bool returned = PumpUntil([&] {
    std::lock_guard<std::mutex> g(probe->Lock);
    return stopped->load() && probe->HandlerDone && probe->Ended;
  });
  if (!returned) {
    stopper.detach();
    ADD_FAILURE() << "Stop(True) or the run hung";
    return;  // everything stays: threads are stuck in it
  }
  stopper.join();
  delete encoder;
  delete probe;
  delete stopped;
}

// The setters of the progress and terminate handlers change them under the locks their
// deliveries read them under (a host clears them while the tasks' threads deliver). A
// progress call is held inside the handler while another thread clears it: the clear
// does not return before that call has, and no call comes after it. The end of a task
// still running when its terminate handler is cleared reaches nobody.
TEST_F(FFEncodeTest, HandlerSettersWaitForTheCallUnderWay) {
  TVEDavirev encoder;
  encoder.TriggerEventInMainThread = false;  // progress on the convert thread
  encoder.AutoFreeTask = false;
  struct TProbe {
    std::mutex Lock;
    std::condition_variable Changed;
    int Calls = 0;
    bool Inside = false;
    bool Release = false;
    bool ClearedWhileInside = false;
    std::atomic<bool> Cleared{false};
    std::atomic<int> Ends{0};
    static void OnProgress(void* AData, TObject*, FFEncode::PProgressInfo) {
      auto* self = static_cast<TProbe*>(AData);
      std::unique_lock<std::mutex> g(self->Lock);
      if (++self->Calls > 1) return;
      self->Inside = true;
      self->Changed.notify_all();
      self->Changed.wait_for(g, std::chrono::seconds(60), [&] { return self->Release; });
      self->ClearedWhileInside = self->Cleared.load();
    }
    static void OnTerminate(void* AData, TObject*, const TTerminateInfo&) {
      static_cast<TProbe*>(AData)->Ends.fetch_add(1);
    }
  } probe;
  encoder.SetOnProgress(FFEncode::TEncProgressEvent::FromFunction(&TProbe::OnProgress, &probe));
  encoder.SetOnTerminate(FFEncode::TTerminateEvent::FromFunction(&TProbe::OnTerminate, &probe));
  encoder.SetProgressInterval(20);
  ASSERT_EQ(encoder.AddTask(Long("out.mp4")), 0);
  encoder.StartTask(1);
  {
    std::unique_lock<std::mutex> g(probe.Lock);
    ASSERT_TRUE(probe.Changed.wait_for(g, std::chrono::seconds(60), [&] { return probe.Inside; }));
  }
  std::thread clearer([&] {
    encoder.SetOnProgress({});
    probe.Cleared.store(true);
  });
  // A clear that does not wait shows within this bound; one that waits holds on until
  // the handler is let go.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (!probe.Cleared.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    std::lock_guard<std::mutex> g(probe.Lock);
    probe.Release = true;
    probe.Changed.notify_all();
  }
  clearer.join();
  int calls;
  {
    std::lock_guard<std::mutex> g(probe.Lock);
    EXPECT_FALSE(probe.ClearedWhileInside) << "the setter returned while the handler ran";
    calls = probe.Calls;
  }
  encoder.SetOnTerminate({});
  encoder.Stop(true);  // more reports would have come meanwhile: the task ran on
  ASSERT_TRUE(PumpUntil([&] { return encoder.AllDone(); }));
  std::lock_guard<std::mutex> g(probe.Lock);
  EXPECT_EQ(probe.Calls, calls) << "a progress call after the clear";
  EXPECT_EQ(probe.Ends.load(), 0) << "a terminate event after the clear";
}

// The final event waits for every task event handed to a delivery thread before it,
// however late that one is delivered.
TEST_F(FFEncodeTest, FinalEventNeverOvertakesALateTaskEvent) {
  TVEDavirev encoder;
  encoder.TriggerEventInMainThread = false;  // delivered on the delivery threads
  struct TGate {
    std::mutex Lock;
    std::condition_variable Changed;
    bool Open = false;
    bool First = true;
    std::vector<int> Delivered;  // in order of the handlers' returns
    static void On(void* AData, TObject*, const TTerminateInfo& AInfo) {
      auto* self = static_cast<TGate*>(AData);
      std::unique_lock<std::mutex> g(self->Lock);
      if (AInfo.TaskIndex >= 0 && self->First) {
        self->First = false;
        self->Changed.wait(g, [self] { return self->Open; });
      }
      self->Delivered.push_back(AInfo.TaskIndex);
      self->Changed.notify_all();
    }
  } gate;
  encoder.OnTerminate = FFEncode::TTerminateEvent::FromFunction(&TGate::On, &gate);
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(encoder.AddTask(Short("out" + std::to_string(i) + ".mp4")), i);
  encoder.StartTask(2);
  {
    std::unique_lock<std::mutex> g(gate.Lock);
    // The other task's event is delivered and the run has ended while the first one is
    // still held.
    ASSERT_TRUE(gate.Changed.wait_for(g, std::chrono::seconds(60), [&] {
      return gate.Delivered.size() == 1 && encoder.AllDone();
    }));
    EXPECT_NE(gate.Delivered[0], -1);
    gate.Open = true;
    gate.Changed.notify_all();
    ASSERT_TRUE(gate.Changed.wait_for(g, std::chrono::seconds(60),
                                      [&] { return gate.Delivered.size() == 3; }));
    EXPECT_EQ(gate.Delivered[2], -1);
  }
}

// Delivery threads free ended tasks while the main thread walks the list again and
// again (run under the sanitizers).
TEST_F(FFEncodeTest, WalksOverTheListWhileDeliveryThreadsFreeTasks) {
  TVEDavirev encoder;
  TEventLog log(encoder);
  for (int i = 0; i < 6; ++i)
    ASSERT_EQ(encoder.AddTask(Short("out" + std::to_string(i) + ".mp4")), i);
  encoder.StartTask(3);
  int round = 0;
  ASSERT_TRUE(PumpUntil([&] {
    ++round;
    encoder.SetProgressInterval(100 + round % 50);
    encoder.SetPreviewBitmap(round & 1);
    encoder.SetReadTimeout(1000 + round);
    encoder.Pause();
    encoder.Resume();
    return log.RunEnded();
  }));
  EXPECT_GT(round, 1);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(encoder.GetTask(i), nullptr) << i;
  EXPECT_EQ(log.Indexes('S'), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST_F(FFEncodeTest, EngineEventsCarryTheTaskIndex) {
  TVEDavirev encoder;
  encoder.AutoFreeTask = false;
  TEventLog log(encoder);
  struct TSeen {
    std::mutex Lock;
    std::map<std::string, std::set<int>> Indexes;
    std::map<int, int> VideoOutputCalls;
    bool HookOnMain = false;
    bool ProgressOffMain = false;
    std::vector<std::pair<TObject*, AVFormatContext*>> Opened;
    void Add(const std::string& AKind, int AIndex, bool AHook) {
      std::lock_guard<std::mutex> g(Lock);
      Indexes[AKind].insert(AIndex);
      if (AHook && Platform::IsMainThread()) HookOnMain = true;
      if (!AHook && !Platform::IsMainThread()) ProgressOffMain = true;
    }
    static void Audio(void* AData, TObject*, int ATaskIndex, const std::int64_t&, AVFrame* AFrame,
                      int, int, int, AVSampleFormat) {
      if (AFrame) static_cast<TSeen*>(AData)->Add("audio", ATaskIndex, true);
    }
    static void Video(void* AData, TObject*, FFEncode::PHookInfo AInfo) {
      auto* self = static_cast<TSeen*>(AData);
      self->Add("video", AInfo->TaskIndex, true);
      std::lock_guard<std::mutex> g(self->Lock);
      ++self->VideoOutputCalls[AInfo->TaskIndex];
      AInfo->StopHook = true;  // never again for this task
    }
    static void Frame(void* AData, TObject*, FFEncode::PFrameHookInfo AInfo) {
      if (AInfo->Picture && AInfo->Width > 0)
        static_cast<TSeen*>(AData)->Add("frame", AInfo->TaskIndex, true);
    }
    static void Progress(void* AData, TObject*, FFEncode::PProgressInfo AInfo) {
      static_cast<TSeen*>(AData)->Add("progress", AInfo->TaskIndex, false);
    }
    static void Before(void* AData, TObject* ASender, AVFormatContext* AContext) {
      static_cast<TSeen*>(AData)->Opened.emplace_back(ASender, AContext);
    }
  } seen;
  encoder.OnAudioOutputHook = FFEncode::TEncAudioHookEvent::FromFunction(&TSeen::Audio, &seen);
  encoder.OnVideoOutputHook = FFEncode::TEncVideoHookEvent::FromFunction(&TSeen::Video, &seen);
  encoder.OnFrameInputHook = FFEncode::TEncFrameHookEvent::FromFunction(&TSeen::Frame, &seen);
  encoder.OnProgress = FFEncode::TEncProgressEvent::FromFunction(&TSeen::Progress, &seen);
  encoder.OnBeforeFindStreamInfo =
      FFBaseComponent::TBeforeFindStreamInfoEvent::FromFunction(&TSeen::Before, &seen);
  encoder.SetProgressInterval(10);
  FFEncode::THookChoice hooks{};
  hooks[FFEncode::hkAudioOutput] = true;
  hooks[FFEncode::hkVideoOutput] = true;
  hooks[FFEncode::hkFrameInput] = true;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(encoder.AddTask(Short("out" + std::to_string(i) + ".mp4"), &hooks), i);
    ASSERT_EQ(seen.Opened.size(), static_cast<std::size_t>(i + 1));
    EXPECT_EQ(seen.Opened[i].first, encoder.GetTask(i)) << "Sender is the task";
    EXPECT_NE(seen.Opened[i].second, nullptr);
  }
  encoder.StartTask(2);
  ASSERT_TRUE(PumpUntil([&] { return log.RunEnded(); }));
  std::lock_guard<std::mutex> g(seen.Lock);
  for (const char* kind : {"audio", "video", "frame", "progress"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(seen.Indexes[kind], (std::set<int>{0, 1}));
  }
  EXPECT_EQ(seen.VideoOutputCalls, (std::map<int, int>{{0, 1}, {1, 1}})) << "StopHook reached the task";
  EXPECT_FALSE(seen.HookOnMain) << "hooks run on the engine's threads";
  EXPECT_FALSE(seen.ProgressOffMain) << "progress is handed to the main thread";
}

// SetOnProgress from inside the progress handler (on the main thread while the task's
// thread waits for it, or on the task's thread itself) applies at once: the later
// reports reach the new handler.
TEST_F(FFEncodeTest, ProgressHandlerMayReplaceItself) {
  TestWatchdog::TWatchdog watchdog;
  for (bool main : {true, false}) {
    SCOPED_TRACE(main ? "on the main thread" : "on the convert thread");
    TVEDavirev encoder;
    TEventLog log(encoder);
    encoder.TriggerEventInMainThread = main;
    struct TProbe {
      TVEDavirev* Encoder;
      std::atomic<int> First{0};
      std::atomic<int> Second{0};
      static void OnFirst(void* AData, TObject*, FFEncode::PProgressInfo) {
        auto* self = static_cast<TProbe*>(AData);
        self->First.fetch_add(1);
        self->Encoder->SetOnProgress(FFEncode::TEncProgressEvent::FromFunction(&OnSecond, self));
      }
      static void OnSecond(void* AData, TObject*, FFEncode::PProgressInfo) {
        static_cast<TProbe*>(AData)->Second.fetch_add(1);
      }
    } probe{&encoder};
    encoder.SetOnProgress(FFEncode::TEncProgressEvent::FromFunction(&TProbe::OnFirst, &probe));
    encoder.SetProgressInterval(20);
    ASSERT_EQ(encoder.AddTask("-re -f lavfi -i testsrc2=s=64x48:r=25:d=20 -c:v mpeg4 -f null -"), 0);
    watchdog.Arm(main ? "progress on the main thread" : "progress on the convert thread", 120);
    encoder.StartTask(1);
    EXPECT_TRUE(PumpUntil([&] { return probe.Second.load() > 0; }, 110));
    encoder.Stop(true);
    EXPECT_TRUE(PumpUntil([&] { return log.RunEnded(); }, 110));
    watchdog.Disarm();
    EXPECT_EQ(probe.First.load(), 1);
  }
}

TEST_F(FFEncodeTest, DestroyingDuringALimitedRunStopsTheTasksWithoutEvents) {
  auto encoder = std::make_unique<TVEDavirev>();
  TEventLog log(*encoder);
  std::atomic<int> progress{0};
  struct TProgress {
    static void On(void* AData, TObject*, FFEncode::PProgressInfo) {
      static_cast<std::atomic<int>*>(AData)->fetch_add(1);
    }
  };
  encoder->OnProgress = FFEncode::TEncProgressEvent::FromFunction(&TProgress::On, &progress);
  encoder->SetProgressInterval(20);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(encoder->AddTask(Long("out" + std::to_string(i) + ".mp4")), i);
  encoder->StartTask(2);
  ASSERT_TRUE(PumpUntil([&] { return progress.load() > 0; }));

  encoder.reset();

  EXPECT_EQ(log.Indexes('S'), (std::vector<int>{0, 1}));
  EXPECT_TRUE(log.Of('T').empty()) << "the handlers were cleared before the tasks stopped";
}

// ---- Failures -----------------------------------------------------------------------------

TEST_F(FFEncodeTest, CallsWhileWorkingRaiseWithTheOperationsName) {
  TVEDavirev encoder;
  TEventLog log(encoder);
  ASSERT_EQ(encoder.AddTask(Long("long.mp4")), 0);
  encoder.StartTask(1);
  struct TRow {
    const char* Text;
    std::function<void()> Call;
  };
  const TRow rows[] = {
      {"Cannot AddTask while working.", [&] { (void)encoder.AddTask(Short("x.mp4")); }},
      {"Cannot StartTask while working.", [&] { encoder.StartTask(1); }},
      {"Cannot ClearTasks while working.", [&] { encoder.ClearTasks(); }},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Text);
    try {
      row.Call();
      ADD_FAILURE() << "no exception";
    } catch (const Platform::Exception& e) {
      EXPECT_EQ(std::string(e.what()), row.Text);
    }
  }
  EXPECT_EQ(encoder.TaskCount(), 1) << "nothing was listed";
  encoder.Stop(true);
  ASSERT_TRUE(PumpUntil([&] { return log.RunEnded(); }));
  // Once the run ended only AddTask and StartTask still raise, until ClearTasks.
  EXPECT_THROW((void)encoder.AddTask(Short("x.mp4")), Platform::Exception);
  encoder.ClearTasks();
  EXPECT_EQ(encoder.AddTask(Short("x.mp4")), 0);
}

[[noreturn]] void AddTaskWithoutLibraries(const std::string& ACommandLine, const std::string& ADir) {
  // This process ends without the fixture's clean-up: the folder its set-up made goes here.
  (void)std::system(("rm -rf '" + ADir + "'").c_str());
  FFLoad::FFLoader->Unload(FFLoad::avDevice);
  TVEDavirev encoder;
  try {
    (void)encoder.AddTask(ACommandLine);
  } catch (const Platform::Exception& e) {
    std::exit(std::string(e.what()) == "FFmpeg libraries not loaded." ? 0 : 2);
  }
  std::exit(1);
}

TEST_F(FFEncodeTest, AddTaskWithoutTheLibrariesRaises) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(AddTaskWithoutLibraries(Short("x.mp4"), FDir), ::testing::ExitedWithCode(0), "");
}

TEST_F(FFEncodeTest, ParseFailureListsNothingAndKeepsTheTasksText) {
  TVEDavirev encoder;
  ASSERT_EQ(encoder.AddTask(Short("first.mp4")), 0);
  struct TRow {
    std::string CommandLine;
    std::string Text;  // the task's own text
  };
  const TRow rows[] = {
      {"-i \"" + Path("missing.nut") + "\" \"" + Path("x.mp4") + "\"",
       "Error opening input: No such file or directory\r\nError opening input file " +
           Path("missing.nut") + ".\r\nError opening input files: No such file or directory"},
      {"-nosuchoption 1 -i \"" + Path("in.nut") + "\" \"" + Path("x.mp4") + "\"",
       "Unrecognized option 'nosuchoption'\r\nError splitting the argument list: Option not found"},
      {"-i \"" + Path("in.nut") + "\"", "At least one output file must be specified"},
      {"-y -i \"" + Path("in.nut") + "\" \"" + Path("no/such/x.mp4") + "\"",
       "Error opening output " + Path("no/such/x.mp4") +
           ": No such file or directory\r\nError opening output file " + Path("no/such/x.mp4") +
           ".\r\nError opening output files: No such file or directory"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.CommandLine);
    EXPECT_LT(encoder.AddTask(row.CommandLine), 0);
    EXPECT_EQ(encoder.LastErrMsg(), row.Text);
    EXPECT_EQ(encoder.TaskCount(), 1);
  }
  EXPECT_EQ(encoder.AddTask(Short("second.mp4")), 1) << "the list goes on unchanged";
}

// A task cannot ask whether to overwrite: without -y an output that exists is refused with
// the converter's text and keeps its bytes, whether the task is only parsed and freed or
// queued on the encoder and cleared; -y empties it but never removes it. Only a file that
// the task itself created is removed when it is left empty.
TEST_F(FFEncodeTest, AnExistingOutputIsNeverLostWithoutY) {
  const std::string kept = "the user's own bytes";
  auto contents = [](const std::string& APath) -> std::string {
    if (::access(APath.c_str(), F_OK) != 0) return "<missing>";
    return TempFolder::ReadFile(APath);
  };
  struct TRow {
    const char* Name;
    const char* Flag;
    bool Exists;       // the output is there before the parse
    bool Encoder;      // AddTask and ClearTasks, else a task parsed and freed
    bool Refused;      // the parse fails with "File '...' already exists. Exiting."
    const char* After; // the output's contents afterwards (nullptr: the bytes kept)
  };
  const TRow rows[] = {
      {"neither, task", "", true, false, true, nullptr},
      {"neither, encoder", "", true, true, true, nullptr},
      {"-n, task", "-n ", true, false, true, nullptr},
      {"-n, encoder", "-n ", true, true, true, nullptr},
      {"-y, task: emptied, not removed", "-y ", true, false, false, ""},
      {"-y, encoder: emptied, not removed", "-y ", true, true, false, ""},
      {"new file, task: created empty, removed", "", false, false, false, "<missing>"},
      {"new file, encoder: created empty, removed", "", false, true, false, "<missing>"},
  };
  int n = 0;
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    const std::string out = Path("out" + std::to_string(n++) + ".avi");
    if (row.Exists) std::ofstream(out, std::ios::binary) << kept;
    const std::string line =
        std::string(row.Flag) + "-i \"" + Path("in.nut") + "\" -c:v mpeg4 -c:a mp2 \"" + out + "\"";
    const std::string refusal = "File '" + out + "' already exists. Exiting.\r\nError opening output file " +
                                out + ".\r\nError opening output files: File exists";
    if (row.Encoder) {
      TVEDavirev encoder;
      const int index = encoder.AddTask(line);
      if (row.Refused) {
        EXPECT_LT(index, 0);
        EXPECT_EQ(encoder.LastErrMsg(), refusal);
        EXPECT_EQ(encoder.TaskCount(), 0);
      } else {
        EXPECT_EQ(index, 0) << encoder.LastErrMsg();
      }
      // queued: a refused output is untouched, an accepted one is open (and empty)
      EXPECT_EQ(contents(out), row.Refused ? kept : "") << "after AddTask";
      encoder.ClearTasks();
    } else {
      auto task = std::make_unique<FFmpeg::TCustomFFmpeg>();
      const int ret = task->ParseOptions(line);
      if (row.Refused) {
        EXPECT_EQ(ret, AVERROR(EEXIST));
        EXPECT_EQ(task->LastErrMsg(), refusal);
      } else {
        EXPECT_GE(ret, 0) << task->LastErrMsg();
      }
      task.reset();
    }
    EXPECT_EQ(contents(out), row.After ? row.After : kept);
  }
}

TEST_F(FFEncodeTest, FailingTaskReportsItsErrorInTheTerminateEventAndTheRunGoesOn) {
  struct TRow {
    const char* Name;
    int N;
  };
  for (const TRow& row : {TRow{"limited", 1}, TRow{"synchronous", 0}}) {
    SCOPED_TRACE(row.Name);
    TVEDavirev encoder;
    TEventLog log(encoder);
    // The encoder cannot open at that sample rate: the job fails once frames arrive.
    const int index = encoder.AddTask("-y -i \"" + Path("in.nut") +
                                      "\" -vn -c:a aac -ar 1234 \"" + Path("bad.mp4") + "\"");
    ASSERT_EQ(index, 0) << encoder.LastErrMsg();
    ASSERT_EQ(encoder.AddTask(Short("out.mp4")), 1);
    encoder.StartTask(row.N);
    ASSERT_TRUE(PumpUntil([&] { return log.RunEnded(); }));
    const std::vector<TEvent> ends = log.Of('T');
    ASSERT_EQ(ends.size(), 3u);
    EXPECT_EQ(ends[0].Index, 0);
    EXPECT_TRUE(ends[0].HasException);
    // the reason as the log gives it, first
    EXPECT_EQ(ends[0].Message.rfind("Specified sample rate 1234 is not supported by the aac "
                                    "encoder\r\n",
                                    0),
              0u)
        << ends[0].Message;
    EXPECT_EQ(ends[1].Index, 1) << "the next task still runs";
    EXPECT_FALSE(ends[1].HasException) << ends[1].Message;
    EXPECT_EQ(ends[2].Index, -1);
  }
}

// ---- Settings -----------------------------------------------------------------------------

TEST_F(FFEncodeTest, IntervalsAreCopiedIntoEveryTaskInMicroseconds) {
  TVEDavirev encoder;
  EXPECT_EQ(encoder.GetPreviewInterval(), 100);
  EXPECT_EQ(encoder.GetProgressInterval(), 500);
  ASSERT_EQ(encoder.AddTask(Short("a.mp4")), 0);
  ASSERT_EQ(encoder.AddTask(Short("b.mp4")), 1);
  EXPECT_EQ(encoder.GetTask(0)->FPreviewInterval.load(), 100000);
  EXPECT_EQ(encoder.GetTask(0)->Fstats_period.load(), 500000);
  struct TRow {
    int Set;
    int Stored;
  };
  for (const TRow& row : {TRow{5, 10}, TRow{10, 10}, TRow{250, 250}}) {
    SCOPED_TRACE(row.Set);
    encoder.SetPreviewInterval(row.Set);
    encoder.SetProgressInterval(row.Set);
    EXPECT_EQ(encoder.GetPreviewInterval(), row.Stored);
    EXPECT_EQ(encoder.GetProgressInterval(), row.Stored);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(encoder.GetTask(i)->FPreviewInterval.load(), row.Stored * 1000);
      EXPECT_EQ(encoder.GetTask(i)->Fstats_period.load(), row.Stored * 1000);
    }
  }
  encoder.SetPreviewInterval(5);
  ASSERT_EQ(encoder.AddTask(Short("c.mp4")), 2);
  EXPECT_EQ(encoder.GetTask(2)->FPreviewInterval.load(), 10000) << "a new task takes it too";
}

TEST_F(FFEncodeTest, PreviewFlagsTimeoutsAndDecodersReachTheTasks) {
  TVEDavirev encoder;
  encoder.SetPreviewBitmap(true);
  encoder.SetReadTimeout(1234);
  ASSERT_EQ(encoder.AddTask(Short("a.mp4")), 0);
  FFEncode::TFFmpeg* task = encoder.GetTask(0);
  EXPECT_EQ(task->PreviewFlags(), FFmpeg::PREVIEW_BITMAP);
  EXPECT_EQ(task->FReadTimeout.load(), 1234);
  encoder.SetPreviewVideo(true);
  encoder.SetPreviewBitmap(false);
  EXPECT_EQ(task->PreviewFlags(), FFmpeg::PREVIEW_WINDOW);
  encoder.SetPreviewVideo(false);
  EXPECT_EQ(task->PreviewFlags(), 0);
  encoder.SetWriteTimeout(4321);
  EXPECT_EQ(task->FWriteTimeout.load(), 4321);
  encoder.SetPreviewAudio(true);
  EXPECT_TRUE(task->FAudioPreview.load());
  ASSERT_EQ(task->FDecoders.size(), 1u) << "one decoder per input";
  auto* decoder = dynamic_cast<FFDecode::TVIZoravaz*>(task->FDecoders[0]);
  ASSERT_TRUE(decoder);
  EXPECT_EQ(decoder->StreamCount(), 2);
  EXPECT_FALSE(decoder->OwnsContext());
}

}  // namespace
