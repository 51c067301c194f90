// The handler contract of the encoder component (runtime/Handlers.h) over real
// conversions: what its handlers may call (every event, as its table of call kinds
// FFEncode::CEncoderContract lists them, x the calls that build, start, wait or tear
// down), where a free of the encoder or of a task is supported or refused, that nothing
// reaches the host once a free has returned, and how the encoder and its tasks go when
// they are not freed with delete.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "EncoderFixture.h"
#include "HandlerTestSupport.h"
#include "MainThreadPump.h"
#include "ProcessThreads.h"
#include "Watchdog.h"
#include "components/FFEncode.h"
#include "engine/FFmpeg.h"
#include "platform/Dispatcher.h"

namespace {

using EncoderTestSupport::PumpUntil;
using EncoderTestSupport::TEventLog;
using FFEncode::TCustomEncoder;
using FFEncode::TTerminateInfo;
using FFEncode::TVEDavirev;
using Platform::TObject;

class EncoderContractTest : public EncoderTestSupport::TEncoderFixture {};

// A handler stops the component, waiting or not, whatever the number of tasks and the
// thread it runs on: the main thread while the reporting task's thread waits for it, or
// a task's own thread holding the family's lock that the other tasks' threads wait for.
// The call returns, every task reports its end and the run ends. A hang ends the process
// after the bound, naming the case.
TEST_F(EncoderContractTest, HandlersMayStopTheComponentWaitingOrNot) {
  enum TKind { kProgress, kPreview, kVideoHook };
  struct TRow {
    const char* Name;
    TKind Kind;
    bool Main;  // TriggerEventInMainThread
    int Tasks;
    int N;      // StartTask(N); 0: one after another on this (the main) thread
  };
  const TRow rows[] = {
      {"OnProgress on the main thread, 1 task", kProgress, true, 1, 1},
      {"OnProgress on the main thread, 2 tasks", kProgress, true, 2, 2},
      {"OnProgress on the convert thread, 2 tasks", kProgress, false, 2, 2},
      {"OnPreviewBitmap on the main thread, 1 task", kPreview, true, 1, 1},
      {"OnPreviewBitmap on the main thread, 2 tasks", kPreview, true, 2, 2},
      {"OnPreviewBitmap on an encoder thread, 2 tasks", kPreview, false, 2, 2},
      {"OnVideoOutputHook, 2 tasks", kVideoHook, true, 2, 2},
      {"OnVideoOutputHook, 3 tasks", kVideoHook, true, 3, 3},
      {"OnVideoOutputHook of a synchronous run on the main thread", kVideoHook, true, 1, 0},
  };
  TestWatchdog::TWatchdog watchdog;
  for (const TRow& row : rows) {
    for (bool wait : {true, false}) {
      const std::string name = std::string(row.Name) + (wait ? ", Stop(True)" : ", Stop(False)");
      SCOPED_TRACE(name);
      struct TProbe {
        TVEDavirev* Encoder;
        bool Wait;
        std::atomic<int> Calls{0};
        std::atomic<bool> Returned{false};
        void Once() {
          if (Calls.fetch_add(1) != 0) return;
          Encoder->Stop(Wait);
          Returned.store(true);
        }
        static void Progress(void* AData, TObject*, FFEncode::PProgressInfo) {
          static_cast<TProbe*>(AData)->Once();
        }
        static void Preview(void* AData, TObject*, const FFEncode::TPreviewInfo&) {
          static_cast<TProbe*>(AData)->Once();
        }
        static void Hook(void* AData, TObject*, FFEncode::PHookInfo) {
          static_cast<TProbe*>(AData)->Once();
        }
      };
      auto encoder = std::make_unique<TVEDavirev>();
      TProbe probe{encoder.get(), wait};
      TEventLog log(*encoder);
      encoder->TriggerEventInMainThread = row.Main;
      encoder->SetProgressInterval(20);
      encoder->SetPreviewInterval(10);
      FFEncode::THookChoice hooks{};
      switch (row.Kind) {
        case kProgress:
          encoder->OnProgress = FFEncode::TEncProgressEvent::FromFunction(&TProbe::Progress, &probe);
          break;
        case kPreview:
          encoder->SetPreviewBitmap(true);
          encoder->OnPreviewBitmap =
              FFEncode::TEncPreviewBitmapEvent::FromFunction(&TProbe::Preview, &probe);
          break;
        case kVideoHook:
          hooks[FFEncode::hkVideoOutput] = true;
          encoder->OnVideoOutputHook = FFEncode::TEncVideoHookEvent::FromFunction(&TProbe::Hook, &probe);
          break;
      }
      for (int i = 0; i < row.Tasks; ++i)
        ASSERT_EQ(encoder->AddTask("-re -f lavfi -i testsrc2=s=64x48:r=25:d=20 -c:v mpeg4 -f null -",
                                   &hooks),
                  i);
      watchdog.Arm(name, 120);
      encoder->StartTask(row.N);
      const bool ended = PumpUntil([&] { return log.RunEnded(); }, 110);
      watchdog.Disarm();
      EXPECT_TRUE(probe.Returned.load()) << "the handler's Stop did not return";
      ASSERT_TRUE(ended) << "the run did not end";
      EXPECT_EQ(log.Of('T').size(), static_cast<std::size_t>(row.Tasks) + 1);
      EXPECT_EQ(log.Of('T').back().Index, -1);
      watchdog.Bounded("freeing the encoder: " + name, 120, [&] { encoder.reset(); });
    }
  }
}

// Runs one task whose progress or preview event, handed to the main thread, frees the
// task; the process ends with 3 only when the free was not refused, and a hang ends with
// the watchdog's text.
[[noreturn]] void FreeTaskFromMainThreadHandler(bool AProgress) {
  TestWatchdog::TWatchdog watchdog;
  watchdog.Arm("freeing the task from the handler", 60);
  TVEDavirev encoder;
  struct TFree {
    TVEDavirev* Encoder;
    static void Progress(void* AData, TObject*, FFEncode::PProgressInfo AInfo) {
      delete static_cast<TFree*>(AData)->Encoder->GetTask(AInfo->TaskIndex);
    }
    static void Preview(void* AData, TObject*, const FFEncode::TPreviewInfo& AInfo) {
      delete static_cast<TFree*>(AData)->Encoder->GetTask(AInfo.TaskIndex);
    }
  } free{&encoder};
  if (AProgress) {
    encoder.OnProgress = FFEncode::TEncProgressEvent::FromFunction(&TFree::Progress, &free);
    encoder.SetProgressInterval(20);
  } else {
    encoder.SetPreviewBitmap(true);
    encoder.SetPreviewInterval(10);
    encoder.OnPreviewBitmap = FFEncode::TEncPreviewBitmapEvent::FromFunction(&TFree::Preview, &free);
  }
  if (encoder.AddTask("-re -f lavfi -i testsrc2=s=64x48:r=25:d=20 -c:v mpeg4 -f null -") == 0) {
    encoder.StartTask(1);
    (void)MainThreadPump::PumpUntil([] { return false; }, 50);
  }
  std::exit(3);
}

// Freeing a task from its progress or preview event handed to the main thread (the
// task's thread waits for the handler, so it cannot end while the free waits for it) is
// refused with a text that says so, rather than hanging.
TEST_F(EncoderContractTest, FreeingATaskFromItsEventOnTheMainThreadIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool progress : {true, false}) {
    SCOPED_TRACE(progress ? "OnProgress" : "OnPreviewBitmap");
    EXPECT_DEATH(FreeTaskFromMainThreadHandler(progress),
                 HandlerTestSupport::RefusedFree(
                     "FFEncode", progress ? "progress handler" : "preview handler"));
  }
}

// ---- The handler contract ------------------------------------------------------------------

// What a handler of the table below does.
enum TEncCall {
  kTaskStopWait,     // its task's Stop(True)
  kFreeEncoder,      // frees the encoder
  kSetIntervals,     // sets the preview and progress intervals
};
enum TEncEvent { kOnProgress, kOnPreview, kOnVideoHook, kOnTaskEnd, kOnRunEnd, kOnStart };

// One host of the encoder for a row: the encoder on the heap (a handler may free it), the
// handler of one event doing one call, and what reached the host.
struct TContractHost {
  TVEDavirev* Encoder = new TVEDavirev;
  TEncEvent Event = kOnProgress;
  TEncCall Call = kTaskStopWait;
  bool Once = true;  // only the first call of the handler acts
  std::atomic<int> Calls{0};
  std::atomic<int> Returned{0};
  std::atomic<bool> Freed{false};  // the free has returned
  std::atomic<int> EventsAfterFree{0};
  std::atomic<bool> RunEnded{false};

  void Bind() {
    Encoder->OnProgress = FFEncode::TEncProgressEvent::FromFunction(
        [](void* AData, TObject*, FFEncode::PProgressInfo AInfo) {
          static_cast<TContractHost*>(AData)->On(kOnProgress, AInfo->TaskIndex);
        },
        this);
    Encoder->OnPreviewBitmap = FFEncode::TEncPreviewBitmapEvent::FromFunction(
        [](void* AData, TObject*, const FFEncode::TPreviewInfo& AInfo) {
          static_cast<TContractHost*>(AData)->On(kOnPreview, AInfo.TaskIndex);
        },
        this);
    Encoder->OnVideoOutputHook = FFEncode::TEncVideoHookEvent::FromFunction(
        [](void* AData, TObject*, FFEncode::PHookInfo AInfo) {
          static_cast<TContractHost*>(AData)->On(kOnVideoHook, AInfo->TaskIndex);
        },
        this);
    Encoder->OnStart = FFEncode::TStartEvent::FromFunction(
        [](void* AData, TObject*, int AIndex) {
          static_cast<TContractHost*>(AData)->On(kOnStart, AIndex);
        },
        this);
    Encoder->OnTerminate = FFEncode::TTerminateEvent::FromFunction(
        [](void* AData, TObject*, const TTerminateInfo& AInfo) {
          auto* self = static_cast<TContractHost*>(AData);
          if (AInfo.TaskIndex < 0) self->RunEnded.store(true);
          self->On(AInfo.TaskIndex < 0 ? kOnRunEnd : kOnTaskEnd, AInfo.TaskIndex);
        },
        this);
  }

  void On(TEncEvent AEvent, int ATaskIndex) {
    if (Freed.load()) EventsAfterFree.fetch_add(1);
    if (AEvent != Event) return;
    if (Calls.fetch_add(1) != 0 && Once) return;
    switch (Call) {
      case kTaskStopWait:
        if (FFEncode::TFFmpeg* task = Encoder->GetTask(ATaskIndex)) task->Stop(true);
        break;
      case kFreeEncoder:
        delete Encoder;
        Freed.store(true);
        break;
      case kSetIntervals:
        Encoder->SetPreviewInterval(10 + Encoder->GetPreviewInterval() % 7);
        Encoder->SetProgressInterval(10 + Encoder->GetProgressInterval() % 5);
        break;
    }
    Returned.fetch_add(1);
  }
};

// Handler x call x delivery thread: every call returns, the run ends (or, freed, the
// encoder returns at once and no further event reaches the host), and no thread touches
// the freed encoder (AddressSanitizer and ThreadSanitizer runs show it otherwise).
TEST_F(EncoderContractTest, HandlerCallsReturnAndSupportedFreesEndQuietly) {
  struct TRow {
    const char* Name;
    TEncEvent Event;
    TEncCall Call;
    bool Main;       // TriggerEventInMainThread
    int Tasks;
    bool HostStop;   // the host waits in Stop(True) meanwhile (on the main thread)
  };
  const TRow rows[] = {
      {"OnProgress on the main thread: its task's Stop(True)", kOnProgress, kTaskStopWait, true, 1,
       false},
      {"OnPreviewBitmap on the main thread: its task's Stop(True)", kOnPreview, kTaskStopWait, true,
       1, false},
      {"OnProgress on the convert thread: its task's Stop(True)", kOnProgress, kTaskStopWait, false,
       1, false},
      {"final OnTerminate on the main thread frees the encoder", kOnRunEnd, kFreeEncoder, true, 2,
       false},
      {"final OnTerminate on its delivery thread frees the encoder", kOnRunEnd, kFreeEncoder, false,
       2, false},
      {"a task's OnTerminate on the main thread frees the encoder", kOnTaskEnd, kFreeEncoder, true,
       2, false},
      {"a task's OnTerminate on its delivery thread frees the encoder", kOnTaskEnd, kFreeEncoder,
       false, 2, false},
      {"the host waits in Stop(True), a task's OnTerminate on the main thread frees the encoder",
       kOnTaskEnd, kFreeEncoder, true, 2, true},
      {"OnProgress on the convert thread and OnVideoOutputHook set the intervals at once",
       kOnProgress, kSetIntervals, false, 2, false},
  };
  TestWatchdog::TWatchdog watchdog;
  for (const TRow& row : rows) {
    for (int round = 0; round < 2; round++) {
      const std::string name = std::string(row.Name) + ", round " + std::to_string(round);
      SCOPED_TRACE(name);
      TContractHost host;
      host.Event = row.Event;
      host.Call = row.Call;
      host.Once = row.Call != kSetIntervals;
      host.Bind();
      TVEDavirev* encoder = host.Encoder;
      encoder->TriggerEventInMainThread = row.Main;
      encoder->SetProgressInterval(20);
      encoder->SetPreviewInterval(10);
      FFEncode::THookChoice hooks{};
      if (row.Event == kOnPreview) encoder->SetPreviewBitmap(true);
      if (row.Call == kSetIntervals) {
        hooks[FFEncode::hkVideoOutput] = true;
        // the hook sets them too, on an encoder thread, while the progress handler does
        encoder->OnVideoOutputHook = FFEncode::TEncVideoHookEvent::FromFunction(
            [](void* AData, TObject*, FFEncode::PHookInfo) {
              TVEDavirev* encoder = static_cast<TContractHost*>(AData)->Encoder;
              encoder->SetPreviewInterval(11 + encoder->GetPreviewInterval() % 3);
            },
            &host);
      }
      for (int i = 0; i < row.Tasks; ++i)
        ASSERT_EQ(
            encoder->AddTask("-re -f lavfi -i testsrc2=s=64x48:r=25:d=20 -c:v mpeg4 -f null -",
                             &hooks),
            i);
      watchdog.Bounded(name, 120, [&] {
        encoder->StartTask(row.Tasks);
        if (row.Call == kSetIntervals) {
          ASSERT_TRUE(PumpUntil([&] { return host.Calls.load() > 20; }, 110));
          encoder->Stop(true);
        } else if (row.Call == kFreeEncoder || row.HostStop) {
          // the tasks end at once (never waiting for ever on the long job)
          if (row.HostStop)
            encoder->Stop(true);  // returns once the handler freed the encoder meanwhile
          else
            encoder->Stop(false);
        }
        if (row.Call == kFreeEncoder) {
          // the handler's last touch of the host is its count of returned calls
          ASSERT_TRUE(PumpUntil([&] { return host.Returned.load() > 0; }, 110));
        } else {
          ASSERT_TRUE(PumpUntil([&] { return host.RunEnded.load(); }, 110));
          delete encoder;
        }
      });
      EXPECT_GT(host.Returned.load(), 0) << "the handler's call did not return";
      EXPECT_EQ(host.Freed.load(), row.Call == kFreeEncoder);
      // Nothing more reaches the host once the encoder is freed.
      EXPECT_TRUE(MainThreadPump::KeepsHolding([&] { return host.EventsAfterFree.load() == 0; }));
    }
  }
}

// A call of a main-thread handler that serves the main thread's queue (a lock or a wait
// of any object) would run an end event delivered meanwhile inside that handler, where a
// free of the encoder is refused: the end event comes only once the handler returned,
// and frees the encoder there as supported.
TEST_F(EncoderContractTest, AnEndEventOnTheMainThreadWaitsForTheHandlerRunningThere) {
  struct THost {
    TVEDavirev* Encoder = nullptr;
    bool StoppedFirst = false;
    bool InPreviewHandler = false;
    bool Ended = false;
    bool EndedInsidePreview = false;
    bool Freed = false;
  } host;
  host.Encoder = new TVEDavirev;
  host.Encoder->TriggerEventInMainThread = true;
  host.Encoder->SetPreviewBitmap(true);
  host.Encoder->SetPreviewInterval(10);
  host.Encoder->OnPreviewBitmap = FFEncode::TEncPreviewBitmapEvent::FromFunction(
      [](void* AData, TObject*, const FFEncode::TPreviewInfo& AInfo) {
        auto* self = static_cast<THost*>(AData);
        if (self->StoppedFirst || AInfo.TaskIndex != 1) return;
        self->StoppedFirst = true;
        self->InPreviewHandler = true;
        // The first task (audio only: it reports no preview) ends, and its end is
        // delivered, while this handler serves the queue.
        self->Encoder->GetTask(0)->Stop(false);
        (void)MainThreadPump::PumpUntil([self] { return self->Ended; }, 2.0);
        self->InPreviewHandler = false;
      },
      &host);
  host.Encoder->OnTerminate = FFEncode::TTerminateEvent::FromFunction(
      [](void* AData, TObject*, const TTerminateInfo& AInfo) {
        auto* self = static_cast<THost*>(AData);
        if (AInfo.TaskIndex != 0) return;
        self->Ended = true;
        self->EndedInsidePreview = self->InPreviewHandler;
        if (self->EndedInsidePreview) return;
        delete self->Encoder;
        self->Freed = true;
      },
      &host);
  ASSERT_EQ(host.Encoder->AddTask("-y -re -f lavfi -i sine=duration=60 -c:a aac \"" +
                                  Path("first.m4a") + "\""),
            0);
  ASSERT_EQ(host.Encoder->AddTask(Long("second.mp4")), 1);
  TestWatchdog::TWatchdog watchdog;
  watchdog.Bounded("the end event and the free", 120, [&] {
    host.Encoder->StartTask(2);
    ASSERT_TRUE(PumpUntil([&] { return host.Ended && !host.InPreviewHandler; }, 110));
    if (!host.Freed) delete host.Encoder;
  });
  EXPECT_FALSE(host.EndedInsidePreview) << "the end event ran inside the preview handler";
  EXPECT_TRUE(host.Freed);
}

// Runs an encoder whose handler of AEvent frees it; returns (and the process ends with 3)
// only when the free was not refused. A hang ends with the watchdog's text.
[[noreturn]] void FreeEncoderFromHandler(TEncEvent AEvent, bool AMain, int AN) {
  TestWatchdog::TWatchdog watchdog;
  watchdog.Arm("freeing the encoder from its handler", 60);
  TContractHost host;
  host.Event = AEvent;
  host.Call = kFreeEncoder;
  host.Bind();
  FFEncode::THookChoice hooks{};
  hooks[FFEncode::hkVideoOutput] = true;
  host.Encoder->TriggerEventInMainThread = AMain;
  host.Encoder->SetProgressInterval(20);
  // A short task first (a synchronous run reaches its end at once), then one that runs
  // until it is stopped.
  if (host.Encoder->AddTask("-f lavfi -i testsrc2=s=64x48:r=25:d=0.2 -c:v mpeg4 -f null -",
                            &hooks) == 0 &&
      host.Encoder->AddTask("-re -f lavfi -i testsrc2=s=64x48:r=25:d=20 -c:v mpeg4 -f null -",
                            &hooks) == 1) {
    host.Encoder->StartTask(AN);
    (void)MainThreadPump::PumpUntil([] { return false; }, 50);
  }
  std::exit(3);
}

// Freeing the encoder from a handler that runs while a task's thread (or a run on this
// thread) waits for it is refused at once with the one text, rather than hanging or
// crashing.
TEST_F(EncoderContractTest, FreeingTheEncoderFromItsRunningHandlersIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct TRow {
    const char* Name;
    TEncEvent Event;
    bool Main;
    int N;
    const char* Handler;
  };
  const TRow rows[] = {
      {"OnProgress on the convert thread", kOnProgress, false, 2, "progress handler"},
      {"OnProgress on the main thread", kOnProgress, true, 2, "progress handler"},
      {"OnVideoOutputHook on an encoder thread", kOnVideoHook, true, 2, "video hook handler"},
      {"OnStart of a limited run", kOnStart, true, 1, "start handler"},
      {"OnTerminate of a synchronous run", kOnTaskEnd, true, 0,
       "terminate handler of a synchronous run"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    EXPECT_DEATH(FreeEncoderFromHandler(row.Event, row.Main, row.N),
                 HandlerTestSupport::RefusedFree("FFEncode", row.Handler));
  }
}

// A host's own subclass of the component that overrides a trampoline, freed while its
// tasks run: they are stopped before any destructor runs, so the override never runs on
// a half-destroyed object (ThreadSanitizer reports a race on the object's class
// otherwise) and a member of the subclass never goes while the tasks may call it.
TEST_F(EncoderContractTest, ASubclassIsStoppedBeforeItsOwnDestructorRuns) {
  struct TMember {
    TCustomEncoder* Owner = nullptr;
    std::atomic<int>* WorkingAtDestruction = nullptr;
    ~TMember() {
      if (Owner->GetTask(0)) WorkingAtDestruction->fetch_add(1);
    }
  };
  struct TCountingEncoder : TCustomEncoder {
    std::atomic<int> Reports{0};
    TMember Member;
    void DoProgress(TObject* Sender, int AFileIndex, int AFrameNumber, int AFPS, float AQuality,
                    float ABitRate, const std::int64_t& ATotalSize,
                    const std::int64_t& ACurrentDuration,
                    const std::int64_t& ATotalDuration) override {
      Reports.fetch_add(1);
      TCustomEncoder::DoProgress(Sender, AFileIndex, AFrameNumber, AFPS, AQuality, ABitRate,
                                 ATotalSize, ACurrentDuration, ATotalDuration);
    }
  };
  std::atomic<int> workingAtDestruction{0};
  TestWatchdog::TWatchdog watchdog;
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    auto* encoder = new TCountingEncoder;
    encoder->Member.Owner = encoder;
    encoder->Member.WorkingAtDestruction = &workingAtDestruction;
    encoder->SetProgressInterval(10);
    ASSERT_EQ(encoder->AddTask(Long("sub.mp4")), 0);
    encoder->StartTask(1);
    ASSERT_TRUE(PumpUntil([&] { return encoder->Reports.load() > 2; }));
    watchdog.Bounded("freeing the running subclass", 60,
                     [&] { delete static_cast<TCustomEncoder*>(encoder); });
  }
  EXPECT_EQ(workingAtDestruction.load(), 0) << "the tasks ran on while the subclass was destroyed";
}

// A seeded random host: from random handlers (on the main thread or on the tasks' and
// the delivery threads) it calls random methods of the component and of the task an
// event is about, and from its end events delivered by a delivery thread it sometimes
// frees the component. Every call returns, and once a free has returned no event reaches
// the host any more (a failing seed repeats).
TEST_F(EncoderContractTest, SeededRandomHostCallsAndFreesFromItsHandlers) {
  struct THost {
    TVEDavirev* Encoder = nullptr;
    unsigned Seed = 0;
    std::atomic<unsigned> Draws{0};
    std::atomic<bool> Freeing{false};
    std::atomic<bool> FreeReturned{false};
    std::atomic<bool> FreedFromAHandler{false};
    std::atomic<bool> RunEnded{false};
    std::atomic<int> EventsAfterFree{0};
    std::atomic<int> Calls{0};

    unsigned Roll(unsigned AChoices) {
      std::minstd_rand draw(Seed * 7919u + Draws.fetch_add(1));
      return draw() % AChoices;
    }
    void Act(int ATaskIndex, bool AMayFree) {
      if (FreeReturned.load()) EventsAfterFree.fetch_add(1);
      if (AMayFree && Roll(3) == 0 && !Freeing.exchange(true)) {
        delete Encoder;
        FreedFromAHandler.store(true);
        FreeReturned.store(true);  // the handler's last touch of the host
        return;
      }
      Calls.fetch_add(1);
      switch (Roll(9)) {
        case 0: Encoder->SetPreviewInterval(static_cast<int>(Roll(50))); break;
        case 1: Encoder->SetProgressInterval(static_cast<int>(10 + Roll(40))); break;
        case 2: Encoder->SetPreviewBitmap(Roll(2) == 0); break;
        case 3: Encoder->Stop(false); break;
        case 4: Encoder->Stop(true); break;
        case 5:
          if (FFEncode::TFFmpeg* task = Encoder->GetTask(ATaskIndex)) task->Stop(true);
          break;
        case 6:
          if (FFEncode::TFFmpeg* task = Encoder->GetTask(ATaskIndex)) task->Stop(false);
          break;
        default: break;
      }
    }
  };
  TestWatchdog::TWatchdog watchdog;
  int handlerFrees = 0;
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    THost host;
    host.Seed = seed;
    host.Encoder = new TVEDavirev;
    TVEDavirev& encoder = *host.Encoder;
    encoder.TriggerEventInMainThread = host.Roll(2) == 0;
    encoder.SetProgressInterval(20);
    encoder.SetPreviewInterval(10);
    encoder.SetPreviewBitmap(true);
    encoder.OnProgress = FFEncode::TEncProgressEvent::FromFunction(
        [](void* AData, TObject*, FFEncode::PProgressInfo AInfo) {
          static_cast<THost*>(AData)->Act(AInfo->TaskIndex, false);
        },
        &host);
    encoder.OnPreviewBitmap = FFEncode::TEncPreviewBitmapEvent::FromFunction(
        [](void* AData, TObject*, const FFEncode::TPreviewInfo& AInfo) {
          static_cast<THost*>(AData)->Act(AInfo.TaskIndex, false);
        },
        &host);
    encoder.OnVideoOutputHook = FFEncode::TEncVideoHookEvent::FromFunction(
        [](void* AData, TObject*, FFEncode::PHookInfo AInfo) {
          static_cast<THost*>(AData)->Act(AInfo->TaskIndex, false);
        },
        &host);
    encoder.OnStart = FFEncode::TStartEvent::FromFunction(
        [](void* AData, TObject*, int AIndex) { static_cast<THost*>(AData)->Act(AIndex, false); },
        &host);
    encoder.OnTerminate = FFEncode::TTerminateEvent::FromFunction(
        [](void* AData, TObject*, const TTerminateInfo& AInfo) {
          auto* self = static_cast<THost*>(AData);
          if (AInfo.TaskIndex < 0) self->RunEnded.store(true);
          self->Act(AInfo.TaskIndex, true);
        },
        &host);
    FFEncode::THookChoice hooks{};
    hooks[FFEncode::hkVideoOutput] = true;
    const int tasks = 3;
    for (int i = 0; i < tasks; ++i)
      ASSERT_EQ(encoder.AddTask("-re -f lavfi -i testsrc2=s=64x48:r=25:d=1 -c:v mpeg4 -f null -",
                                &hooks),
                i);
    watchdog.Bounded("seed " + std::to_string(seed), 120, [&] {
      encoder.StartTask(1 + static_cast<int>(host.Roll(tasks)));
      ASSERT_TRUE(PumpUntil([&] { return host.FreeReturned.load() || host.RunEnded.load(); }, 110));
      if (!host.Freeing.exchange(true)) {
        delete host.Encoder;
        host.FreeReturned.store(true);
      }
      // A handler that took the free ends it before the host goes.
      ASSERT_TRUE(PumpUntil([&] { return host.FreeReturned.load(); }, 110));
    });
    EXPECT_TRUE(MainThreadPump::KeepsHolding([&] { return host.EventsAfterFree.load() == 0; }));
    if (host.FreedFromAHandler.load()) ++handlerFrees;
  }
  EXPECT_GT(handlerFrees, 0) << "no seed freed the component from a handler";
}

// ---- Every handler of the encoder x the calls that build, start, wait or tear down ------------

enum class TEncoderCall { AddTask, StartTask, Shutdown, StopWait };
const char* EncoderCallName(TEncoderCall ACall) {
  switch (ACall) {
    case TEncoderCall::AddTask: return "AddTask";
    case TEncoderCall::StartTask: return "StartTask";
    case TEncoderCall::Shutdown: return "Shutdown";
    case TEncoderCall::StopWait: return "Stop(True)";
  }
  return "?";
}

// The host of one row: every event of the encoder is bound; the row's event makes the
// row's call once (what it raised is kept), and the end events are recorded in order.
struct TEncoderCallHost {
  TVEDavirev* Encoder = nullptr;
  std::string Event;
  TEncoderCall Call = TEncoderCall::StopWait;
  std::string Job;  // the command line of an AddTask from the handler
  std::atomic<bool> Acted{false};
  std::atomic<bool> Returned{false};
  int Added = -2;     // AddTask's result; written before Returned
  std::string Raised;  // the text the call raised; written before Returned
  std::mutex Lock;
  std::vector<int> Ends;  // the indexes of the end events, in order (guarded by Lock)
  std::vector<bool> Finished;  // whether each task's end says finished, in order (Lock)
  std::atomic<bool> RunEnded{false};

  void On(const char* AEvent) {
    if (Event != AEvent || Acted.exchange(true)) return;
    try {
      switch (Call) {
        case TEncoderCall::AddTask: Added = Encoder->AddTask(Job); break;
        case TEncoderCall::StartTask: Encoder->StartTask(1); break;
        case TEncoderCall::Shutdown: Encoder->Shutdown(); break;
        case TEncoderCall::StopWait: Encoder->Stop(true); break;
      }
    } catch (const std::exception& e) {
      Raised = e.what();
    }
    Returned.store(true);
  }
  // Binds every event of the encoder to On; False when AEvent (a member name of
  // components/FFEncode.h) is none of them.
  bool Bind(const std::string& AEvent) {
    using namespace FFEncode;
    TVEDavirev& e = *Encoder;
#define OSTREVAN_BIND(member, type, ...)                                                    \
  e.member = type::FromFunction(                                                            \
      [](void* AData, __VA_ARGS__) { static_cast<TEncoderCallHost*>(AData)->On(#member); }, \
      this)
    OSTREVAN_BIND(OnBeforeFindStreamInfo, TBeforeFindStreamInfoEvent, TObject*, AVFormatContext*);
    OSTREVAN_BIND(OnStart, TStartEvent, TObject*, int);
    OSTREVAN_BIND(OnProgress, TEncProgressEvent, TObject*, PProgressInfo);
    OSTREVAN_BIND(OnPreviewBitmap, TEncPreviewBitmapEvent, TObject*, const TPreviewInfo&);
    OSTREVAN_BIND(OnAudioInputHook, TEncAudioHookEvent, TObject*, int, const std::int64_t&,
                  AVFrame*, int, int, int, AVSampleFormat);
    OSTREVAN_BIND(OnAudioOutputHook, TEncAudioHookEvent, TObject*, int, const std::int64_t&,
                  AVFrame*, int, int, int, AVSampleFormat);
    OSTREVAN_BIND(OnVideoInputHook, TEncVideoHookEvent, TObject*, PHookInfo);
    OSTREVAN_BIND(OnVideoOutputHook, TEncVideoHookEvent, TObject*, PHookInfo);
    OSTREVAN_BIND(OnFrameInputHook, TEncFrameHookEvent, TObject*, PFrameHookInfo);
    OSTREVAN_BIND(OnFrameOutputHook, TEncFrameHookEvent, TObject*, PFrameHookInfo);
#undef OSTREVAN_BIND
    e.OnTerminate = TTerminateEvent::FromFunction(
        [](void* AData, TObject*, const TTerminateInfo& AInfo) {
          auto* self = static_cast<TEncoderCallHost*>(AData);
          {
            std::lock_guard<std::mutex> g(self->Lock);
            self->Ends.push_back(AInfo.TaskIndex);
            if (AInfo.TaskIndex >= 0) self->Finished.push_back(AInfo.Finished);
          }
          if (AInfo.TaskIndex >= 0) self->On("OnTerminate");
          if (AInfo.TaskIndex < 0) self->RunEnded.store(true);
        },
        this);
    static const std::set<std::string> known = {
        "OnBeforeFindStreamInfo", "OnStart", "OnProgress", "OnPreviewBitmap", "OnTerminate",
        "OnAudioInputHook", "OnAudioOutputHook", "OnVideoInputHook", "OnVideoOutputHook",
        "OnFrameInputHook", "OnFrameOutputHook"};
    return known.count(AEvent) > 0;
  }
};

// Every event the encoder raises (taken from its table of call kinds, so that an event added
// later is in the table at once) x the calls that build, start, wait or tear down: each call
// returns. AddTask from OnBeforeFindStreamInfo lists the task it adds (the parse raises
// the handler again for it); StartTask there is refused as inside a run ("while working":
// the task being added is not listed yet); Shutdown from any handler asks the run to stop
// and returns, raising nothing. The run then ends, its final event after every task's end.
// Where the handler runs inside the run, the job of a Shutdown or a Stop(True) row reads
// a minute of sources at their own rate: only the call ends it, so its end says not
// finished (a call that did nothing lets it run to its end).
TEST_F(EncoderContractTest, EveryHandlerMayMakeTheCallsThatBuildStartWaitOrTearDown) {
  const std::vector<std::string> events = FFEncode::CEncoderContract.Events();
  ASSERT_GE(events.size(), 11u) << HandlerTestSupport::Joined(events);
  const TEncoderCall calls[] = {TEncoderCall::AddTask, TEncoderCall::StartTask,
                                TEncoderCall::Shutdown, TEncoderCall::StopWait};
  TestWatchdog::TWatchdog watchdog;
  for (const std::string& event : events) {
    for (TEncoderCall call : calls) {
      const std::string name = event + " calls " + EncoderCallName(call);
      SCOPED_TRACE(name);
      const bool inRun = event != "OnBeforeFindStreamInfo" && event != "OnTerminate";
      const bool stops = inRun && (call == TEncoderCall::Shutdown || call == TEncoderCall::StopWait);
      const std::string job =
          stops ? "-y -re -f lavfi -i testsrc2=size=64x48:rate=25:duration=60 -re -f lavfi -i "
                  "sine=duration=60 -c:v mpeg4 -c:a aac \"" + Path("out.mp4") + "\""
                : Short("out.mp4");
      TEncoderCallHost host;
      host.Encoder = new TVEDavirev;
      host.Event = event;
      host.Call = call;
      host.Job = Short("added.mp4");
      ASSERT_TRUE(host.Bind(event)) << "the table cannot raise " << event << ": give it a row";
      host.Encoder->SetProgressInterval(10);
      host.Encoder->SetPreviewInterval(10);
      host.Encoder->SetPreviewBitmap(true);
      FFEncode::THookChoice hooks;
      hooks.fill(true);
      const bool inAdd = event == "OnBeforeFindStreamInfo";
      watchdog.Bounded(name, 120, [&] {
        ASSERT_GE(host.Encoder->AddTask(job, &hooks), 0)
            << host.Encoder->LastErrMsg();
        if (inAdd) {
          ASSERT_TRUE(host.Returned.load());
        }
        if (!host.Encoder->Working()) host.Encoder->StartTask(1);
        ASSERT_TRUE(PumpUntil([&] { return host.RunEnded.load(); }, 110)) << "the run did not end";
        delete host.Encoder;
      });
      if (HasFatalFailure()) return;
      EXPECT_TRUE(host.Returned.load()) << "the handler's call did not return";
      std::vector<int> ends;
      std::vector<bool> finished;
      {
        std::lock_guard<std::mutex> g(host.Lock);
        ends = host.Ends;
        finished = host.Finished;
      }
      ASSERT_FALSE(ends.empty());
      EXPECT_EQ(ends.back(), -1) << "the final event comes last";
      EXPECT_EQ(std::count(ends.begin(), ends.end(), -1), 1);
      const int tasks = inAdd && call == TEncoderCall::AddTask ? 2 : 1;
      EXPECT_EQ(static_cast<int>(ends.size()), tasks + 1) << "every task ends once";
      if (stops) {
        ASSERT_EQ(finished.size(), 1u);
        EXPECT_FALSE(finished[0]) << "the call did not stop the job";
      }
      switch (call) {
        case TEncoderCall::AddTask:
          if (inAdd)
            EXPECT_EQ(host.Added, 0) << host.Raised;
          else
            EXPECT_EQ(host.Raised, "Cannot AddTask while working.");
          break;
        case TEncoderCall::StartTask:
          EXPECT_EQ(host.Raised, "Cannot StartTask while working.");
          break;
        case TEncoderCall::Shutdown:
          // It asks the run to stop and returns, as in the task and the player.
          EXPECT_EQ(host.Raised, "");
          break;
        case TEncoderCall::StopWait: EXPECT_EQ(host.Raised, ""); break;
      }
    }
  }
}

// With AutoFreeTask off, the end handler frees the task that ended (enc->GetTask(i))
// while the host waits in Stop(True), the ends delivered on delivery threads or handed to
// the main thread: Stop never touches a task freed meanwhile (AddressSanitizer reports a
// use after free otherwise), returns, and every task reports its end.
TEST_F(EncoderContractTest, StopWaitsPastTasksFreedFromTheirOwnEndEvents) {
  struct TRow {
    const char* Name;
    bool Main;  // TriggerEventInMainThread
  };
  const TRow rows[] = {{"ends on the delivery threads", false},
                       {"ends handed to the main thread", true}};
  TestWatchdog::TWatchdog watchdog;
  for (const TRow& row : rows) {
    for (int round = 0; round < 4; ++round) {
      const std::string name = std::string(row.Name) + ", round " + std::to_string(round);
      SCOPED_TRACE(name);
      struct THost {
        TVEDavirev Encoder;
        std::atomic<int> Freed{0};
        std::atomic<bool> RunEnded{false};
      } host;
      host.Encoder.AutoFreeTask = false;
      host.Encoder.TriggerEventInMainThread = row.Main;
      host.Encoder.OnTerminate = FFEncode::TTerminateEvent::FromFunction(
          [](void* AData, TObject*, const TTerminateInfo& AInfo) {
            auto* self = static_cast<THost*>(AData);
            if (AInfo.TaskIndex < 0) {
              self->RunEnded.store(true);
              return;
            }
            delete self->Encoder.GetTask(AInfo.TaskIndex);
            self->Freed.fetch_add(1);
          },
          &host);
      const int tasks = 4;
      for (int i = 0; i < tasks; ++i)
        ASSERT_EQ(host.Encoder.AddTask(Long("long" + std::to_string(i) + ".mp4")), i);
      watchdog.Bounded(name, 120, [&] {
        host.Encoder.StartTask(tasks);
        host.Encoder.Stop(true);
        ASSERT_TRUE(PumpUntil([&] { return host.RunEnded.load(); }, 110));
      });
      EXPECT_EQ(host.Freed.load(), tasks);
      for (int i = 0; i < tasks; ++i) EXPECT_EQ(host.Encoder.GetTask(i), nullptr);
    }
  }
}

// ---- Objects not freed with delete --------------------------------------------------------

// The host's own classes: each binds a handler to itself and overrides what the unit's
// threads call, and counts the calls that came once its destructor had begun.
std::atomic<int> GLateCalls{0};

class THostTask : public FFEncode::TFFmpeg {
 public:
  explicit THostTask(bool AShutdown) : FShutdown(AShutdown) {
    FOnProgress = FFmpeg::TTaskProgressEvent::Bind<&THostTask::Progress>(this);
    Fstats_period.store(10000);
  }
  ~THostTask() override {
    if (FShutdown) Shutdown();
    FGone.store(true);
  }
  void Progress(TObject*, int, int, int, float, float, const std::int64_t&, const std::int64_t&,
                const std::int64_t&) {
    if (FGone.load()) GLateCalls.fetch_add(1);
    FReported.store(true);
  }
  std::atomic<bool> FReported{false};

 private:
  const bool FShutdown;
  std::atomic<bool> FGone{false};
};

class THostEncoder : public TVEDavirev {
 public:
  explicit THostEncoder(bool AShutdown) : FShutdown(AShutdown) { SetProgressInterval(10); }
  ~THostEncoder() override {
    if (FShutdown) Shutdown();
    FGone.store(true);
  }
  std::atomic<bool> FReported{false};

 protected:
  void DoProgress(TObject* Sender, int AFileIndex, int AFrameNumber, int AFPS, float AQuality,
                  float ABitRate, const std::int64_t& ATotalSize,
                  const std::int64_t& ACurrentDuration,
                  const std::int64_t& ATotalDuration) override {
    if (FGone.load()) GLateCalls.fetch_add(1);
    FReported.store(true);
    TVEDavirev::DoProgress(Sender, AFileIndex, AFrameNumber, AFPS, AQuality, ABitRate, ATotalSize,
                           ACurrentDuration, ATotalDuration);
  }

 private:
  const bool FShutdown;
  std::atomic<bool> FGone{false};
};

enum class TForm { Member, Stack, MakeShared };
enum class TUnit { Task, Encoder };

// Runs the unit's object of class T (made with AArgs) in the form AForm: started on threads,
// then destroyed that way while it runs.
template <class T, class... A>
void RunAndDestroy(TForm AForm, const std::string& ALongJob, A... AArgs) {
  auto run = [&](T& AObject) {
    if constexpr (std::is_base_of_v<FFmpeg::TCustomFFmpeg, T>) {
      ASSERT_GE(AObject.ParseOptions(ALongJob), 0) << AObject.LastErrMsg();
      AObject.Start(true);
    } else {
      ASSERT_EQ(AObject.AddTask(ALongJob), 0) << AObject.LastErrMsg();
      AObject.StartTask(1);
    }
    // The host's class has been called on the unit's threads.
    if constexpr (std::is_same_v<T, THostTask> || std::is_same_v<T, THostEncoder>) {
      ASSERT_TRUE(PumpUntil([&] { return AObject.FReported.load(); }, 60));
    }
  };
  switch (AForm) {
    case TForm::Member: {
      struct THolder {
        explicit THolder(A... AHolderArgs) : Object(AHolderArgs...) {}
        T Object;
      };
      auto* holder = new THolder(AArgs...);
      run(holder->Object);
      delete holder;  // the holder is no object of the hierarchy: no BeforeDestruction
      break;
    }
    case TForm::Stack: {
      T object(AArgs...);
      run(object);
      break;
    }
    case TForm::MakeShared: {
      auto object = std::make_shared<T>(AArgs...);
      run(*object);
      object.reset();
      break;
    }
  }
}

void RunAndDestroy(TUnit AUnit, TForm AForm, bool AHostClass, bool AShutdown,
                   const std::string& ALongJob) {
  if (AUnit == TUnit::Task) {
    if (AHostClass)
      RunAndDestroy<THostTask>(AForm, ALongJob, AShutdown);
    else
      RunAndDestroy<FFEncode::TFFmpeg>(AForm, ALongJob);
  } else {
    if (AHostClass)
      RunAndDestroy<THostEncoder>(AForm, ALongJob, AShutdown);
    else
      RunAndDestroy<TVEDavirev>(AForm, ALongJob);
  }
}

// A unit's object that is not freed with delete (a member, a local, std::make_shared)
// gets no BeforeDestruction. The unit's own classes are safe that way; a host class that
// calls Shutdown() first in its destructor too; one that does not is refused every time,
// with a text that says what to do, rather than letting the threads call it once gone.
TEST_F(EncoderContractTest, ObjectsNotFreedWithDeleteAreSafeOrRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct TRow {
    TUnit Unit;
    TForm Form;
    bool HostClass;
    bool Shutdown;
  };
  std::vector<TRow> rows;
  for (TUnit unit : {TUnit::Task, TUnit::Encoder})
    for (TForm form : {TForm::Member, TForm::Stack, TForm::MakeShared}) {
      rows.push_back({unit, form, false, false});
      rows.push_back({unit, form, true, true});
      rows.push_back({unit, form, true, false});
    }
  const char* forms[] = {"member", "stack", "make_shared"};
  TestWatchdog::TWatchdog watchdog;
  for (const TRow& row : rows) {
    const bool task = row.Unit == TUnit::Task;
    const std::string cls = row.HostClass ? (task ? "THostTask" : "THostEncoder")
                                          : (task ? "TFFmpeg" : "TVEDavirev");
    const std::string name = cls + " as a " + forms[static_cast<int>(row.Form)] +
                             (row.HostClass ? (row.Shutdown ? ", Shutdown() first" : ", no Shutdown()")
                                            : "");
    SCOPED_TRACE(name);
    const std::string job = Long("subclass.mp4");
    if (row.HostClass && !row.Shutdown) {
      EXPECT_DEATH(RunAndDestroy(row.Unit, row.Form, true, false, job),
                   HandlerTestSupport::RefusedDestroy(task ? "FFmpeg" : "FFEncode", cls));
      continue;
    }
    GLateCalls.store(0);
    watchdog.Bounded(name, 120,
                     [&] { RunAndDestroy(row.Unit, row.Form, row.HostClass, row.Shutdown, job); });
    if (HasFatalFailure()) return;
    EXPECT_EQ(GLateCalls.load(), 0) << "a thread called the host's class once its destructor ran";
  }
}

// A host's class whose asynchronous run has completely ended (its end event delivered and
// the threads that called the host gone, also after a waited Stop, Terminate, ResetJob or
// ClearTasks) is destroyed on the stack without Shutdown() in peace: no thread of the unit
// may call it any more, so there is nothing to refuse. (While threads may call, the
// refusal stands: see above.)
TEST_F(EncoderContractTest, AHostClassWhoseRunHasEndedIsDestroyedWithoutShutdownInPeace) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  enum class TEnd { EndEvent, StopWait, TerminateWait, StopAndResetJob, NeverRunTerminate, ClearTasks };
  struct TRow {
    const char* Name;
    TUnit Unit;
    TEnd End;
  };
  const TRow rows[] = {
      {"task, its end event delivered", TUnit::Task, TEnd::EndEvent},
      {"task, Stop(True)", TUnit::Task, TEnd::StopWait},
      {"task, Terminate(True)", TUnit::Task, TEnd::TerminateWait},
      {"task, Stop(True) and ResetJob", TUnit::Task, TEnd::StopAndResetJob},
      {"task that never ran, Terminate(True)", TUnit::Task, TEnd::NeverRunTerminate},
      {"encoder, its final event delivered", TUnit::Encoder, TEnd::EndEvent},
      {"encoder, Stop(True)", TUnit::Encoder, TEnd::StopWait},
      {"encoder, Stop(True) and ClearTasks", TUnit::Encoder, TEnd::ClearTasks},
  };
  // The threads that called the host last: the one that ran the task's end (its job's or
  // its terminate thread), and the encoder's delivery thread of the final event.
  struct TLast {
    std::atomic<bool> Ended{false};
    std::atomic<pid_t> EndThread{0};
    std::atomic<pid_t> DeliveryThread{0};
    bool Gone() const {
      return Ended.load() && (!EndThread.load() || !ProcessThreads::Alive(EndThread.load())) &&
             (!DeliveryThread.load() || !ProcessThreads::Alive(DeliveryThread.load()));
    }
  };
  class TEndingEncoder : public THostEncoder {
   public:
    explicit TEndingEncoder(TLast& ALast) : THostEncoder(false), FLast(ALast) {}

   protected:
    void DoTerminate(void* ASender) override {
      FLast.EndThread.store(ProcessThreads::Self());
      THostEncoder::DoTerminate(ASender);
    }

   private:
    TLast& FLast;
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    const std::string shortJob = Short("ended.mp4");
    const std::string longJob = Long("ended_long.mp4");
    // In a process of its own: a refusal ends the process, which fails the row.
    EXPECT_EXIT(
        {
          TLast last;
          bool ok = false;
          GLateCalls.store(0);
          if (row.Unit == TUnit::Task) {
            THostTask task(false);
            task.FOnTerminate = Platform::TNotifyEvent::FromFunction(
                [](void* AData, void*) {
                  auto* l = static_cast<TLast*>(AData);
                  l->EndThread.store(ProcessThreads::Self());
                  l->Ended.store(true);
                },
                &last);
            const bool longRun = row.End != TEnd::EndEvent;
            if (task.ParseOptions(longRun ? longJob : shortJob) < 0) std::_Exit(10);
            switch (row.End) {
              case TEnd::EndEvent:
                task.Start(true);
                break;
              case TEnd::StopWait:
              case TEnd::TerminateWait:
              case TEnd::StopAndResetJob:
                task.Start(true);
                if (!PumpUntil([&] { return task.FReported.load(); }, 60)) std::_Exit(11);
                if (row.End == TEnd::TerminateWait)
                  task.Terminate(true);
                else
                  task.Stop(true);
                if (row.End == TEnd::StopAndResetJob) task.ResetJob();
                break;
              case TEnd::NeverRunTerminate:
                task.Terminate(true);
                break;
              default: break;
            }
            ok = PumpUntil([&] { return last.Gone(); }, 60);
          } else {
            TEndingEncoder encoder(last);
            // The final event on its delivery thread, whose id then tells when it is gone.
            encoder.TriggerEventInMainThread = false;
            encoder.OnTerminate = FFEncode::TTerminateEvent::FromFunction(
                [](void* AData, TObject*, const TTerminateInfo& AInfo) {
                  auto* l = static_cast<TLast*>(AData);
                  if (AInfo.TaskIndex >= 0) return;
                  l->DeliveryThread.store(ProcessThreads::Self());
                  l->Ended.store(true);
                },
                &last);
            const bool longRun = row.End != TEnd::EndEvent;
            if (encoder.AddTask(longRun ? longJob : shortJob) != 0) std::_Exit(10);
            encoder.StartTask(1);
            if (longRun) {
              if (!PumpUntil([&] { return encoder.FReported.load(); }, 60)) std::_Exit(11);
              encoder.Stop(true);
            }
            ok = PumpUntil([&] { return last.Gone(); }, 60);
            if (row.End == TEnd::ClearTasks) encoder.ClearTasks();
          }
          // The object of the host's class is destroyed here, without Shutdown().
          std::_Exit(!ok ? 12 : GLateCalls.load() != 0 ? 13 : 0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
