// The mark of an object's calls on a thread, the life core, and the waits that serve the
// main thread's queue.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ProcessThreads.h"
#include "Watchdog.h"
#include "platform/Dispatcher.h"
#include "platform/Sync.h"
#include "runtime/Handlers.h"

namespace {

// An object with a life core, as a unit keeps one: the event its waits wait on lives in
// the core, and the destructor ends the core before it sets the event.
struct TLiving {
  struct TCore : Handlers::TLife {
    Platform::TEvent Done{true, false};
    std::mutex Lock;  // a lock that a call holds across a handler
  };
  const std::shared_ptr<TCore> Life = std::make_shared<TCore>();
  ~TLiving() {
    Life->End();
    Life->Done.SetEvent();
  }
};

// WaitServing on the main thread runs what other threads queue for it while it waits. It
// ends with True once its condition holds (an event's too), or with False once the object
// waited on is freed: by a call run from the queue meanwhile (without looking at the
// condition again), or on another thread. On another thread it blocks until the
// condition holds, and says False when the object was freed by then (the free, or the
// event, coming while it is blocked); the event it waits on is the core's, which
// outlives the object. A wait that did not end would be stopped by the watchdog; a touch
// of the freed object shows under ASan.
TEST(WaitServing, ServesTheQueueAndEndsWhenDoneOrWhenTheObjectIsFreed) {
  enum TEnd { kDone, kFreedByQueuedCall, kFreedElsewhere };
  struct TRow {
    const char* Name;
    bool Event;   // the TEvent overload
    TEnd End;     // what ends the wait
    bool Worker;  // the wait runs on a thread of its own
  };
  const TRow rows[] = {
      {"condition, done", false, kDone, false},
      {"condition, freed by a queued call", false, kFreedByQueuedCall, false},
      {"event, done", true, kDone, false},
      {"event, freed by a queued call", true, kFreedByQueuedCall, false},
      {"condition, freed on another thread", false, kFreedElsewhere, false},
      {"condition on another thread", false, kDone, true},
      {"event on another thread", true, kDone, true},
      {"event on another thread, freed on a third", true, kFreedElsewhere, true},
  };
  TestWatchdog::TWatchdog watchdog;
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    auto* object = new TLiving;
    const Handlers::PLife life = object->Life;
    const std::shared_ptr<TLiving::TCore> core = object->Life;
    std::atomic<bool> done{false};
    std::atomic<int> served{0};
    std::atomic<int> looks{0};  // of the condition
    std::atomic<int> looksAfterFree{0};
    std::atomic<bool> freed{false};
    auto finish = [&] {
      if (row.End != kDone) {
        delete object;
        freed.store(true);
      } else if (row.Event) {
        core->Done.SetEvent();
      } else {
        done.store(true);
      }
    };
    auto wait = [&] {
      if (row.Event) return Handlers::WaitServing(core->Done, life);
      return Handlers::WaitServing(
          [&](Platform::Cardinal AMilliseconds) {
            if (freed.load()) looksAfterFree.fetch_add(1);
            looks.fetch_add(1);
            if (AMilliseconds == Platform::INFINITE)
              while (!done.load()) std::this_thread::yield();
            return done.load();
          },
          life);
    };
    bool result = true;
    watchdog.Bounded(row.Name, 60, [&] {
      if (row.Worker) {
        std::atomic<pid_t> waiter_id{0};
        std::thread waiter([&] {
          waiter_id.store(ProcessThreads::Self());
          result = wait();
        });
        // An event's wait: once the waiter is blocked in it, so that the free or the
        // event wakes it (until then neither can have ended the wait).
        if (row.Event)
          while (waiter_id.load() == 0 || !ProcessThreads::Waiting(waiter_id.load()))
            std::this_thread::yield();
        finish();
        waiter.join();
        return;
      }
      std::thread worker([&] {
        if (row.End == kFreedElsewhere) {
          // Once the wait has begun: a gate on its first look.
          while (looks.load() == 0) std::this_thread::yield();
          finish();
          return;
        }
        Platform::SendToMainThread([&] {
          served.fetch_add(1);
          finish();
        });
      });
      result = wait();
      worker.join();
    });
    EXPECT_EQ(result, row.End == kDone);
    EXPECT_EQ(life->Alive(), row.End == kDone);
    if (row.End == kFreedByQueuedCall) {
      EXPECT_EQ(served.load(), 1) << "the queued call did not run in the wait";
      EXPECT_EQ(looksAfterFree.load(), 0) << "the condition was looked at after the free";
    }
    if (row.End == kDone) delete object;
  }
}

// LockServing on the main thread runs what the lock's holder queues for it while it
// waits. Given the object's core, it returns the lock held, or holding nothing once a
// call run from the queue freed the object meanwhile.
TEST(LockServing, ServesTheQueueAndHoldsNothingOnceTheObjectIsFreed) {
  TestWatchdog::TWatchdog watchdog;
  for (const bool free : {false, true}) {
    SCOPED_TRACE(free ? "freed by a queued call" : "let go");
    auto* object = new TLiving;
    const std::shared_ptr<TLiving::TCore> core = object->Life;
    std::atomic<bool> held{false};
    std::unique_lock<std::mutex> g;
    watchdog.Bounded("LockServing", 60, [&] {
      std::thread holder([&] {
        const std::lock_guard<std::mutex> h(core->Lock);
        held = true;
        Platform::SendToMainThread([&] {
          if (free) delete object;
        });
      });
      while (!held) std::this_thread::yield();
      g = Handlers::LockServing(core->Lock, object->Life);
      holder.join();
    });
    EXPECT_EQ(g.owns_lock(), !free);
    EXPECT_EQ(core->Alive(), !free);
    if (g.owns_lock()) g.unlock();
    if (!free) delete object;
  }
}

// The core outlives its object while a holder keeps it: a caller of a handler that
// freed the object learns of it on return, and a call queued for the main thread with
// the core runs only if the object still lives when it comes; the queue lets the core
// go either way.
TEST(LifeCore, HoldersLearnOfAFreeAndQueuedCallsAreDropped) {
  enum TStep { kFreeInHandler, kQueueThenRun, kQueueThenFree };
  struct TRow {
    const char* Name;
    TStep Step;
    bool Alive;  // after the step
    int Runs;    // of the queued call
  };
  const TRow rows[] = {
      {"a handler on this thread frees it", kFreeInHandler, false, 0},
      {"a queued call, the object alive", kQueueThenRun, true, 1},
      {"a queued call after the free", kQueueThenFree, false, 0},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    auto* object = new TLiving;
    std::weak_ptr<TLiving::TCore> gone = object->Life;
    int runs = 0;
    {
      const Handlers::PLife life = object->Life;
      const Handlers::TCallScope handler(object, "handler");
      switch (row.Step) {
        case kFreeInHandler:
          delete object;
          object = nullptr;
          break;
        case kQueueThenRun:
        case kQueueThenFree:
          // Queued from another thread, as a thread of the object would.
          std::thread([&] {
            Handlers::PostToMainThread(object->Life, [&runs, object] {
              ++runs;
              EXPECT_TRUE(object->Life->Alive());
            });
          }).join();
          if (row.Step == kQueueThenFree) {
            delete object;
            object = nullptr;
          }
          while (Platform::ProcessMainThreadQueue()) {
          }
          break;
      }
      EXPECT_EQ(life->Alive(), row.Alive);
      EXPECT_EQ(runs, row.Runs);
    }
    delete object;
    EXPECT_TRUE(gone.expired()) << "a holder kept the core";
  }
}

// The mark: InCall and FindCall see the handler frames of this thread, innermost
// first, and not the frames of other threads.
TEST(HandlerMark, FramesAreSeenOnTheirThread) {
  static const char kOuter[] = "outer handler";
  static const char kInner[] = "inner handler";
  int object = 0, other = 0;
  EXPECT_FALSE(Handlers::InCall(&object));
  {
    const Handlers::TCallScope outer(&object, kOuter);
    const Handlers::TCallScope inner(&object, kInner, &other);
    const Handlers::TCallScope unrelated(&other, kOuter);
    EXPECT_TRUE(Handlers::InCall(&object));
    EXPECT_TRUE(Handlers::InCall(&object, kOuter));
    EXPECT_FALSE(Handlers::InCall(&other, kInner));
    const Handlers::TCallFrame* found = Handlers::FindCall(
        [&](const Handlers::TCallFrame& AFrame) { return AFrame.Object == &object; });
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->Kind, kInner);
    EXPECT_EQ(found->About, &other);
    bool elsewhere = true;
    std::thread([&] { elsewhere = Handlers::InCall(&object); }).join();
    EXPECT_FALSE(elsewhere);
  }
  EXPECT_FALSE(Handlers::InCall(&object));
}

// A unit's table decides from its rows: FindFrame looks at every frame of the object on
// this thread (a report run inside a handler that a thread waits for still has that
// handler below it), where RefusedFrame lets the innermost decide; InEvent finds a frame
// by any row of its kind; a kind without a row allows nothing (CUnlisted).
TEST(UnitContract, FramesAreJudgedByTheirRows) {
  using Handlers::TCallKind;
  using Handlers::TFreeFrom;
  using Handlers::TRunsOn;
  using Handlers::TShutdownFrom;
  using Handlers::TWaitedBy;
  static const char kWaited[] = "waited handler";
  static const char kReport[] = "report";
  static const char kUnlisted[] = "unlisted handler";
  static const TCallKind kinds[] = {
      {kWaited, "OnWaited", TRunsOn::ObjectThread, TWaitedBy::ObjectThread, TShutdownFrom::Asks,
       true},
      {kReport, "OnReport", TRunsOn::Main, TWaitedBy::Nobody, TShutdownFrom::Completes},
      {kReport, "OnReport2", TRunsOn::Main, TWaitedBy::Nobody, TShutdownFrom::Completes},
  };
  const Handlers::TUnitContract contract{"Unit", kinds};
  auto refused = [](const TCallKind& ARow) { return ARow.Free() == TFreeFrom::Refused; };
  int object = 0, other = 0;
  {
    const Handlers::TCallScope report(&object, kReport);
    EXPECT_EQ(contract.FindFrame(&object, refused), nullptr);
    EXPECT_EQ(Handlers::RefusedFrame(contract, &object), nullptr);
    EXPECT_TRUE(contract.InEvent(&object, "OnReport"));
    EXPECT_TRUE(contract.InEvent(&object, "OnReport2")) << "the second row of the kind";
    EXPECT_FALSE(contract.InEvent(&object, "OnWaited"));
    EXPECT_FALSE(contract.InEvent(&other, "OnReport"));
  }
  {
    const Handlers::TCallScope waited(&object, kWaited);
    const Handlers::TCallScope report(&object, kReport);
    const Handlers::TCallScope unrelated(&other, kWaited);
    const Handlers::TCallFrame* below = contract.FindFrame(&object, refused);
    ASSERT_NE(below, nullptr) << "the waited handler below the report";
    EXPECT_EQ(below->Kind, kWaited);
    EXPECT_EQ(Handlers::RefusedFrame(contract, &object), nullptr) << "the innermost decides";
    EXPECT_TRUE(contract.InEvent(&object, "OnWaited"));
    const Handlers::TCallFrame* ends =
        contract.FindFrame(&object, [](const TCallKind& ARow) { return ARow.EndWaits; });
    ASSERT_NE(ends, nullptr);
    EXPECT_EQ(ends->Kind, kWaited);
  }
  {
    const Handlers::TCallScope unlisted(&object, kUnlisted);
    EXPECT_EQ(contract.Find(kUnlisted), nullptr);
    EXPECT_EQ(&contract.Row(kUnlisted), &Handlers::TUnitContract::CUnlisted);
    const Handlers::TCallFrame* found = contract.FindFrame(&object, refused);
    ASSERT_NE(found, nullptr) << "nothing says a free is supported there";
    EXPECT_EQ(found->Kind, kUnlisted);
    EXPECT_EQ(contract.Row(kUnlisted).Shutdown, TShutdownFrom::Asks);
  }
  EXPECT_EQ(contract.FindFrame(&object, [](const TCallKind&) { return true; }), nullptr);
  EXPECT_EQ(contract.Events(), (std::vector<std::string>{"OnReport", "OnReport2", "OnWaited"}));
}

}  // namespace
