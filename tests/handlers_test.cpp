// The mark of an object's calls on a thread and the waits that serve the main thread's
// queue.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Watchdog.h"
#include "platform/Dispatcher.h"
#include "platform/Sync.h"
#include "runtime/Handlers.h"

namespace {

// WaitServing on the main thread runs what other threads queue for it while it waits. It
// ends with True once its condition holds (an event's too), or with False, without
// looking at the condition again, once a handler run meanwhile freed the object waited
// for; on another thread it simply blocks until the condition holds. A wait that did not
// end would be stopped by the watchdog.
TEST(WaitServing, ServesTheQueueAndEndsWhenDoneOrWhenTheObjectIsFreed) {
  struct TRow {
    const char* Name;
    bool Event;   // the TEvent overload
    bool Free;    // the queued call frees the object instead of ending the wait
    bool Worker;  // the wait runs on a thread of its own
  };
  const TRow rows[] = {
      {"condition, done", false, false, false},
      {"condition, freed", false, true, false},
      {"event, done", true, false, false},
      {"event, freed", true, true, false},
      {"condition on another thread", false, false, true},
      {"event on another thread", true, false, true},
  };
  TestWatchdog::TWatchdog watchdog;
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    int object = 0;  // what the wait is about
    Platform::TEvent event(true, false);
    std::atomic<bool> done{false};
    std::atomic<int> served{0};
    std::atomic<int> looksAfterFree{0};
    std::atomic<bool> freed{false};
    auto finish = [&] {
      if (row.Free) {
        Handlers::MarkFreed(&object);
        freed.store(true);
      } else if (row.Event) {
        event.SetEvent();
      } else {
        done.store(true);
      }
    };
    auto wait = [&] {
      if (row.Event) return Handlers::WaitServing(event, &object);
      return Handlers::WaitServing(
          [&](Platform::Cardinal AMilliseconds) {
            if (freed.load()) looksAfterFree.fetch_add(1);
            if (AMilliseconds == Platform::INFINITE)
              while (!done.load()) std::this_thread::yield();
            return done.load();
          },
          &object);
    };
    bool result = false;
    watchdog.Bounded(row.Name, 60, [&] {
      if (row.Worker) {
        std::thread waiter([&] { result = wait(); });
        finish();
        waiter.join();
        return;
      }
      std::thread worker([&] {
        Platform::SendToMainThread([&] {
          served.fetch_add(1);
          finish();
        });
      });
      result = wait();
      worker.join();
    });
    EXPECT_EQ(result, !row.Free);
    if (!row.Worker) {
      EXPECT_EQ(served.load(), 1) << "the queued call did not run in the wait";
    }
    EXPECT_EQ(looksAfterFree.load(), 0) << "the condition was looked at after the free";
  }
}

// The mark: InCall and FindCall see the handler frames of this thread, innermost
// first, and not the watching frames (no kind) nor the frames of other threads;
// MarkFreed reaches every frame of the object on this thread, the watching ones too.
TEST(HandlerMark, FramesAreSeenOnTheirThreadAndLearnOfAFree) {
  static const char kOuter[] = "outer handler";
  static const char kInner[] = "inner handler";
  int object = 0, other = 0;
  EXPECT_FALSE(Handlers::InCall(&object));
  {
    const Handlers::TCallScope outer(&object, kOuter);
    const Handlers::TCallScope watch(&object, nullptr);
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
    EXPECT_EQ(
        Handlers::FindCall([](const Handlers::TCallFrame& AFrame) { return !AFrame.Kind; }),
        nullptr);
    bool elsewhere = true;
    std::thread([&] { elsewhere = Handlers::InCall(&object); }).join();
    EXPECT_FALSE(elsewhere);
    Handlers::MarkFreed(&object);
    EXPECT_TRUE(outer.Freed());
    EXPECT_TRUE(watch.Freed());
    EXPECT_TRUE(inner.Freed());
    EXPECT_FALSE(unrelated.Freed());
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
      {kWaited, "OnWaited", TRunsOn::ObjectThread, TWaitedBy::ObjectThread, TFreeFrom::Refused,
       TShutdownFrom::Asks, true},
      {kReport, "OnReport", TRunsOn::Main, TWaitedBy::Nobody, TFreeFrom::Supported,
       TShutdownFrom::Completes},
      {kReport, "OnReport2", TRunsOn::Main, TWaitedBy::Nobody, TFreeFrom::Supported,
       TShutdownFrom::Completes},
  };
  const Handlers::TUnitContract contract{"Unit", kinds};
  auto refused = [](const TCallKind& ARow) { return ARow.Free == TFreeFrom::Refused; };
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
    const Handlers::TCallScope watch(&object, nullptr);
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
