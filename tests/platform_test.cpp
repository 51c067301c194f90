// The platform layer's class library: events, critical sections, threads, string
// lists, streams, the root class and components.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/Dispatcher.h"
#include "platform/Object.h"
#include "platform/Streams.h"
#include "platform/Strings.h"
#include "platform/Sync.h"
#include "platform/Threads.h"
#include "platform/Types.h"
#include "MainThreadPump.h"

using namespace Platform;
using Clock = std::chrono::steady_clock;

namespace {

using MainThreadPump::KeepsHolding;
using MainThreadPump::PumpUntil;

// Returns the milliseconds since AStart on the steady clock, truncated toward zero (59.9 ms gives
// 59), so the upper bounds on waits and poll loops are not thrown off by wall-clock changes.
long ElapsedMs(Clock::time_point AStart) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - AStart).count());
}

}  // namespace

// ---------------------------------------------------------------- events, locks

// ---- TObject ------------------------------------------------------------------------------

// delete of an object runs BeforeDestruction once, first, on the whole object (a virtual
// call there reaches the most derived class), then the destructors, most derived first,
// and frees the whole object also through a base that does not start it.
TEST(PlatformObject, DeleteRunsBeforeDestructionOnTheWholeObjectFirst) {
  // BeforeDestruction logs through the virtual Name, so the entry shows which override was
  // reached; "before derived" proves the call came while TDerived was still whole.
  struct TBase : TObject {
    std::vector<std::string>* Log = nullptr;
    ~TBase() override { Log->push_back("~base"); }
    void BeforeDestruction() override { Log->push_back("before " + Name()); }
    virtual std::string Name() { return "base"; }
  };
  // Name returns the member Own, which lives only until ~TDerived has run, so a correct "derived"
  // entry also shows BeforeDestruction ran before any destructor.
  struct TDerived : TBase {
    std::string Own = "derived";
    ~TDerived() override { Log->push_back("~derived"); }
    std::string Name() override { return Own; }
  };
  // As TMixed's first base, TOther puts the TBase subobject at a nonzero offset, so the pointer
  // being deleted is not the start of the allocation. TOther logs nothing, so the expected log is
  // the same for both cases.
  struct TOther {
    virtual ~TOther() = default;
    long Payload[4] = {};
  };
  // GCC takes the destroying delete in the class's deleting destructor for a plain free
  // of the base's address; it frees the whole object (the case this test is about).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
  struct TMixed : TOther, TDerived {};
#pragma GCC diagnostic pop
  // false deletes a TDerived whose TBase begins the object; true deletes a TMixed through a TBase
  // pointer inside it.
  for (bool mixed : {false, true}) {
    SCOPED_TRACE(mixed ? "through a base inside the object" : "through the first base");
    std::vector<std::string> log;
    TBase* object = mixed ? static_cast<TBase*>(new TMixed) : new TDerived;
    object->Log = &log;
    delete object;
    // The order is BeforeDestruction first, then the destructors, most derived first.
    EXPECT_EQ(log, (std::vector<std::string>{"before derived", "~derived", "~base"}));
  }
}

TEST(PlatformSync, ManualResetReleasesEveryWaiterAndStaysSignaled) {
  // The first argument selects manual reset and the second the initial state, as these tests use
  // them: here manual reset, not signaled.
  TEvent event(true, false);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i)
    waiters.emplace_back([&] {
      // Each waiter counts only a signaled wake, within 10 s; a timeout leaves the count short of
      // 2.
      if (event.WaitFor(10000) == TWaitResult::wrSignaled) ++released;
    });
  // a waiter released before the signal would show within the poll
  EXPECT_TRUE(KeepsHolding([&] { return released.load() == 0; }));
  EXPECT_EQ(released.load(), 0);
  // A manual-reset event releases both waiters and stays set; join waits until both have counted.
  event.SetEvent();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released.load(), 2);
  EXPECT_TRUE(event.IsSignaled());
  EXPECT_EQ(event.WaitFor(0), TWaitResult::wrSignaled);
  // Once reset, a zero wait times out at once instead of blocking.
  event.ResetEvent();
  EXPECT_FALSE(event.IsSignaled());
  EXPECT_EQ(event.WaitFor(0), TWaitResult::wrTimeout);
}

TEST(PlatformSync, AutoResetReleasesOneWaiterPerSignal) {
  // Auto reset, not signaled: each SetEvent lets exactly one waiter through.
  TEvent event(false, false);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i)
    waiters.emplace_back([&] {
      if (event.WaitFor(10000) == TWaitResult::wrSignaled) ++released;
    });
  EXPECT_TRUE(KeepsHolding([&] { return released.load() == 0; }));
  event.SetEvent();
  // Waits up to 5 s, polling every millisecond, for the first release; only then can "no second
  // release" be checked.
  const auto start = Clock::now();
  while (released.load() < 1 && ElapsedMs(start) < 5000) Sleep(1);
  // a second waiter released by the same signal would show within the poll
  EXPECT_TRUE(KeepsHolding([&] { return released.load() <= 1; }));
  EXPECT_EQ(released.load(), 1);
  EXPECT_FALSE(event.IsSignaled());  // consumed by the waiter
  // The second signal is for the waiter still blocked; join returns only after it has counted.
  event.SetEvent();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released.load(), 2);
  EXPECT_FALSE(event.IsSignaled());

  // Auto reset, initially signaled: the first zero wait takes the signal, so the second finds
  // none.
  TEvent initially(false, true);
  EXPECT_EQ(initially.WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_EQ(initially.WaitFor(0), TWaitResult::wrTimeout);
}

TEST(PlatformSync, WaitTimesOut) {
  TEvent event;
  const auto start = Clock::now();
  // The event is never set. The wait must last at least the full 60 ms, and the 5 s cap catches a
  // wait that ran on far past its timeout.
  EXPECT_EQ(event.WaitFor(60), TWaitResult::wrTimeout);
  const long elapsed = ElapsedMs(start);
  EXPECT_GE(elapsed, 60);
  EXPECT_LT(elapsed, 5000);
}

// What wakes a main thread that waits on its queue, and what does not, when it comes
// from another thread after the mark and before the wait begins: a wake-up in that gap
// must end the wait at once (a lost one would leave it to the end of its time).
TEST(PlatformSync, AWakeUpAfterTheMarkEndsTheWaitThatFollows) {
  // Wake is what the other thread does; MainThreadWaitsForTheEvent registers the main thread on
  // the event first; Wakes is the expected outcome.
  struct TRow {
    const char* Name;
    void (*Wake)(TEvent&);
    bool MainThreadWaitsForTheEvent;
    bool Wakes;
  };
  const auto setEvent = [](TEvent& AEvent) { AEvent.SetEvent(); };
  const TRow rows[] = {
      {"a notification", [](TEvent&) { NotifyMainThread(); }, false, true},
      {"a posted call", [](TEvent&) { PostToMainThread([] {}); }, false, true},
      {"an event the main thread waits for", setEvent, true, true},
      {"an event nobody on the main thread waits for", setEvent, false, false},
  };
  ASSERT_TRUE(IsMainThread());
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    // Drains earlier posts and notifications, so any work seen after the mark is this row's.
    ProcessMainThreadQueue();
    TEvent event;
    // Registering the main thread as a waiter is what lets a SetEvent from another thread wake the
    // main queue. The last row leaves it out, and its SetEvent must not wake the queue.
    if (row.MainThreadWaitsForTheEvent) event.AddMainThreadWaiter();
    // The mark is taken before the wake, and the wait is given the same mark, so a wake that lands
    // between the two still counts.
    const std::uint64_t mark = MainThreadWorkMark();
    // join returns before the wait starts, which puts the wake inside that gap.
    std::thread([&] { row.Wake(event); }).join();
    // Nothing else of this process wakes the main thread: a wait that ends is this row's.
    if (row.Wakes)
      EXPECT_TRUE(WaitForMainThreadWork(60000, mark));
    else
      EXPECT_FALSE(WaitForMainThreadWork(0, mark));
    // Undoes the registration before the event leaves scope.
    if (row.MainThreadWaitsForTheEvent) event.RemoveMainThreadWaiter();
  }
  // Runs the empty posted call, leaving the queue empty for later tests.
  ProcessMainThreadQueue();
}

TEST(PlatformSync, CriticalSectionIsReentrant) {
  TCriticalSection cs;
  cs.Enter();
  // The owner's second entry succeeds; it now holds the section twice.
  ASSERT_TRUE(cs.TryEnter());  // the owner enters again
  {
    // std::lock_guard needs only lock and unlock, so the section can be used as a standard
    // lockable; this entry is undone at the brace, back to two.
    std::lock_guard<TCriticalSection> again(cs);
  }
  bool otherGotIt = true;
  // Another thread fails while the section is held.
  std::thread([&] { otherGotIt = cs.TryEnter(); }).join();
  EXPECT_FALSE(otherGotIt);
  // After one Leave the section is still held once, so the other thread still fails.
  cs.Leave();
  std::thread([&] { otherGotIt = cs.TryEnter(); }).join();
  EXPECT_FALSE(otherGotIt);  // still held once
  cs.Leave();
  // After the second Leave another thread gets the section and releases it again.
  std::thread([&] {
    otherGotIt = cs.TryEnter();
    if (otherGotIt) cs.Leave();
  }).join();
  EXPECT_TRUE(otherGotIt);
}

// ---------------------------------------------------------------- threads

namespace {

// Execute records the thread it ran on and sets 42, the value that WaitFor and ReturnValue report.
class TValueThread : public TThread {
 public:
  TThreadID SeenID = 0;

 protected:
  void Execute() override {
    SeenID = GetCurrentThreadId();
    SetReturnValue(42);
  }
};

// Running tells the test that Execute has begun. The loop runs until Terminate is observed, then
// ends with 7.
class TLoopThread : public TThread {
 public:
  TEvent Running;
  std::atomic<bool> TerminatedSetCalled{false};
  std::atomic<int> Rounds{0};

 protected:
  void Execute() override {
    Running.SetEvent();
    while (!Terminated()) {
      ++Rounds;
      Sleep(1);
    }
    SetReturnValue(7);
  }
  // The test reads the flag right after Terminate returns, so the hook must already have run by
  // then.
  void TerminatedSet() override { TerminatedSetCalled = true; }
};

// Deletes itself; its destructor raises the flag and the event.
class TSelfFreeingThread : public TThread {
 public:
  // FreeOnTerminate is set before Start: the thread then deletes the object itself when it ends.
  TSelfFreeingThread(std::atomic<bool>& ADestroyed, TEvent& ADestroyedEvent)
      : FDestroyed(ADestroyed), FDestroyedEvent(ADestroyedEvent) {
    FreeOnTerminate = true;
  }
  // The only sign the object was freed: the tests wait on the event rather than touching the
  // pointer.
  ~TSelfFreeingThread() override {
    FDestroyed = true;
    FDestroyedEvent.SetEvent();
  }

 protected:
  // Keeps the thread alive past Start, so the free happens after the caller has let go of the
  // object.
  void Execute() override { Sleep(20); }

 private:
  // References to objects the test owns, which outlive the thread.
  std::atomic<bool>& FDestroyed;
  TEvent& FDestroyedEvent;
};

class TSyncThread : public TThread {
 public:
  bool RanOnMain = false;
  TThreadID RanOnID = 0;
  std::atomic<bool> SyncReturned{false};
  std::atomic<int> Queued{0};

  void OnMain() {
    RanOnMain = IsMainThread();
    RanOnID = GetCurrentThreadId();
  }
  void Count() { ++Queued; }

 protected:
  void Execute() override {
    // Queue posts Count without waiting. Synchronize blocks until OnMain has run on the main
    // thread, which must be inside WaitFor to serve it.
    Queue(TThreadMethod::Bind<&TSyncThread::Count>(this));
    Sleep(20);  // the main thread is in WaitFor by now
    Synchronize(TThreadMethod::Bind<&TSyncThread::OnMain>(this));
    SyncReturned = true;
  }
};

class TThrowingThread : public TThread {
 protected:
  // The exception leaves Execute; the thread keeps it in FatalException instead of ending the
  // process.
  void Execute() override { throw Exception("boom"); }
};

// Filled in by RecordTerminate on each OnTerminate call.
struct TTerminateRecord {
  bool OnMain = false;
  void* Sender = nullptr;
  bool FinishedSeen = false;
  int Calls = 0;
};

// A plain-function handler: AData is the record, ASender the thread. It samples Finished at the
// moment OnTerminate runs.
void RecordTerminate(void* AData, void* ASender) {
  auto* r = static_cast<TTerminateRecord*>(AData);
  r->OnMain = IsMainThread();
  r->Sender = ASender;
  r->FinishedSeen = static_cast<TThread*>(ASender)->Finished();
  ++r->Calls;
}

}  // namespace

TEST(PlatformThread, RunsExecuteAndReturnsItsValue) {
  TValueThread t;
  // Not started until Start; starting a second time throws.
  EXPECT_FALSE(t.Started());
  t.Start();
  EXPECT_TRUE(t.Started());
  const TThreadID id = t.ThreadID();
  // The thread has a real id of its own, distinct from the test's thread.
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());
  EXPECT_EQ(t.WaitFor(), 42);
  EXPECT_EQ(t.ReturnValue(), 42);
  EXPECT_EQ(t.SeenID, id);
  EXPECT_TRUE(t.Finished());
  EXPECT_FALSE(t.FatalException());
  EXPECT_EQ(t.WaitFor(), 42);  // a second wait returns at once
  EXPECT_THROW(t.Start(), Exception);
}

TEST(PlatformThread, TerminateIsObserved) {
  TLoopThread t;
  t.Start();
  ASSERT_EQ(t.Running.WaitFor(10000), TWaitResult::wrSignaled);
  EXPECT_FALSE(t.Terminated());
  // Terminate sets the flag, which the loop sees; WaitFor then returns Execute's value, 7.
  t.Terminate();
  EXPECT_TRUE(t.Terminated());
  EXPECT_TRUE(t.TerminatedSetCalled.load());
  EXPECT_EQ(t.WaitFor(), 7);
}

namespace {
// Global, so that Execute's last write does not touch the object whose derived part may already be
// destroyed.
std::atomic<bool> gPollingThreadLeft{false};

// Touches no member of its own class after its loop: its destructor runs before
// TThread's waits.
class TPollingThread : public TThread {
 public:
  explicit TPollingThread(TEvent& ARunning) : FRunning(ARunning) {}

 protected:
  void Execute() override {
    FRunning.SetEvent();
    while (!Terminated()) Sleep(1);
    gPollingThreadLeft = true;
  }

 private:
  TEvent& FRunning;
};
}  // namespace

TEST(PlatformThread, DestroyingARunningThreadTerminatesAndWaits) {
  TEvent running;
  auto* t = new TPollingThread(running);
  t->Start();
  ASSERT_EQ(running.WaitFor(10000), TWaitResult::wrSignaled);
  // Cleared before the delete, so only this thread's exit can set it.
  gPollingThreadLeft = false;
  delete t;
  // the destructor asked the loop to end and waited for Execute to return
  EXPECT_TRUE(gPollingThreadLeft.load());
}

TEST(PlatformThread, FreeOnTerminateDeletesTheObject) {
  std::atomic<bool> destroyed{false};
  TEvent destroyedEvent;
  auto* t = new TSelfFreeingThread(destroyed, destroyedEvent);
  t->Start();
  // The pointer is dropped; the destroyed event is the only way back to the object.
  t = nullptr;  // the thread owns itself now
  ASSERT_EQ(destroyedEvent.WaitFor(10000), TWaitResult::wrSignaled);
  EXPECT_TRUE(destroyed.load());
}

// A self-freeing thread that ends at once never frees itself while Start still uses
// it (the sanitizer builds check; without the hand-over it could hang or touch freed
// memory).
TEST(PlatformThread, FreeOnTerminateThreadsThatEndAtOnceStartSafely) {
  // An empty Execute ends the thread at once. The 300 rounds give the self-free many chances to
  // overlap Start.
  class TQuickThread : public TSelfFreeingThread {
   public:
    using TSelfFreeingThread::TSelfFreeingThread;

   protected:
    void Execute() override {}
  };
  for (int i = 0; i < 300; ++i) {
    std::atomic<bool> destroyed{false};
    TEvent destroyedEvent;
    auto* t = new TQuickThread(destroyed, destroyedEvent);
    t->Start();
    ASSERT_EQ(destroyedEvent.WaitFor(10000), TWaitResult::wrSignaled);
  }
}

TEST(PlatformThread, FreeOnTerminateRunsOnTerminateOnTheMainThreadFirst) {
  std::atomic<bool> destroyed{false};
  TEvent destroyedEvent;
  TTerminateRecord record;
  auto* t = new TSelfFreeingThread(destroyed, destroyedEvent);
  // Kept as a plain value, since the object is freed before the checks.
  void* const sender = t;
  // FromFunction binds RecordTerminate with the record as its data pointer.
  t->OnTerminate = TNotifyEvent::FromFunction(&RecordTerminate, &record);
  t->Start();
  // PumpUntil serves the main queue, and OnTerminate runs there before the free; without pumping
  // the thread would never be freed.
  ASSERT_TRUE(PumpUntil([&] { return destroyedEvent.IsSignaled(); }));
  EXPECT_TRUE(destroyed.load());
  EXPECT_EQ(record.Calls, 1);
  EXPECT_TRUE(record.OnMain);
  EXPECT_EQ(record.Sender, sender);
  EXPECT_TRUE(record.FinishedSeen);
}

// WaitFor, called on the main thread, runs the posted OnTerminate before returning.
TEST(PlatformThread, OnTerminateRunsOnTheMainThreadDuringWaitFor) {
  ASSERT_TRUE(IsMainThread());
  TTerminateRecord record;
  TValueThread t;
  t.OnTerminate = TNotifyEvent::FromFunction(&RecordTerminate, &record);
  t.Start();
  EXPECT_EQ(t.WaitFor(), 42);  // would deadlock if WaitFor did not serve the queue
  EXPECT_EQ(record.Calls, 1);
  EXPECT_TRUE(record.OnMain);
  EXPECT_EQ(record.Sender, static_cast<void*>(&t));
  EXPECT_TRUE(record.FinishedSeen);
}

TEST(PlatformThread, WaitForOnTheMainThreadServesSynchronize) {
  ASSERT_TRUE(IsMainThread());
  TSyncThread t;
  t.Start();
  const auto start = Clock::now();
  // WaitFor on the main thread serves both the queued Count and the Synchronize call; the 5 s
  // bound shows it did not wait out a timeout.
  t.WaitFor();
  EXPECT_LT(ElapsedMs(start), 5000);
  EXPECT_TRUE(t.SyncReturned.load());
  EXPECT_TRUE(t.RanOnMain);
  EXPECT_EQ(t.RanOnID, GetCurrentThreadId());
  EXPECT_EQ(t.Queued.load(), 1);
}

TEST(PlatformThread, WaitForOffTheMainThreadJoins) {
  TValueThread t;
  t.Start();
  int result = 0;
  // Off the main thread, WaitFor simply joins and still returns 42.
  std::thread([&] { result = t.WaitFor(); }).join();
  EXPECT_EQ(result, 42);
}

TEST(PlatformThread, KeepsTheExceptionThatEscapedExecute) {
  TThrowingThread t;
  t.Start();
  t.WaitFor();
  ASSERT_TRUE(t.FatalException());
  try {
    // The kept exception keeps its type and message.
    std::rethrow_exception(t.FatalException());
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "boom");
  }
}

TEST(PlatformThread, SynchronizeOnTheMainThreadRunsDirectly) {
  int calls = 0;
  auto bump = [](void* AData) { ++*static_cast<int*>(AData); };
  // On the main thread Synchronize calls at once. Queue defers even there, until the queue is
  // processed.
  TThread::Synchronize(TThreadMethod::FromFunction(bump, &calls));
  EXPECT_EQ(calls, 1);
  TThread::Queue(TThreadMethod::FromFunction(bump, &calls));
  EXPECT_EQ(calls, 1);
  ProcessMainThreadQueue();
  EXPECT_EQ(calls, 2);
}

// ---------------------------------------------------------------- string lists

TEST(PlatformStrings, TextAndSetText) {
  TStringList list;
  EXPECT_EQ(list.Text(), "");
  EXPECT_EQ(list.Add("one"), 0);
  EXPECT_EQ(list.Add("two"), 1);
  // An empty string is a real item: it shows as an empty line, and it moves "two" to index 2.
  list.Insert(1, "");
  // Text ends every item with "\n", the last one too.
  EXPECT_EQ(list.Text(), "one\n\ntwo\n");
  EXPECT_EQ(list.IndexOf("two"), 2);
  EXPECT_EQ(list.IndexOf("three"), -1);
  list.Delete(0);
  EXPECT_EQ(list.Text(), "\ntwo\n");
  // Out-of-range indexes, negative ones included, throw EStringListError.
  EXPECT_THROW(list[5], EStringListError);
  EXPECT_THROW(list.Delete(-1), EStringListError);

  // Splits on both "\r\n" and "\n". The final piece without a newline is still an item, which
  // gives 4.
  list.SetText("a\r\nb\n\nc");
  ASSERT_EQ(list.Count(), 4);
  EXPECT_EQ(list[0], "a");
  EXPECT_EQ(list[1], "b");
  EXPECT_EQ(list[2], "");
  EXPECT_EQ(list[3], "c");
  EXPECT_EQ(list.Text(), "a\nb\n\nc\n");
  // A trailing newline adds no empty item.
  list.SetText("x\n");
  EXPECT_EQ(list.Count(), 1);
  list.SetText("");
  EXPECT_EQ(list.Count(), 0);

  TStringList other;
  other.SetText("p\nq\n");
  list.Add("o");
  list.AddStrings(other);
  // Appending the list to itself copies only the 3 items it had, giving 6, not an endless loop.
  list.AddStrings(list);
  EXPECT_EQ(list.Text(), "o\np\nq\no\np\nq\n");
  // operator[] returns a reference, so assignment changes the stored item.
  list[0] = "z";
  EXPECT_EQ(list.Items().front(), "z");
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

// ---------------------------------------------------------------- streams

TEST(PlatformStreams, MemoryStreamRoundTripSeekAndSize) {
  TMemoryStream s;
  EXPECT_EQ(s.GetSize(), 0);
  const char text[] = "hello, world";
  // Writes the 12 characters without the terminating zero.
  s.WriteBuffer(text, 12);
  EXPECT_EQ(s.GetPosition(), 12);
  EXPECT_EQ(s.GetSize(), 12);
  EXPECT_EQ(s.GetPosition(), 12);  // GetSize leaves the position
  s.SetPosition(7);
  char buf[16] = {};
  // From position 7, 5 bytes give "world"; buf's zeros end the C string.
  s.ReadBuffer(buf, 5);
  EXPECT_STREQ(buf, "world");
  // Read returns a short count of 0 at the end, while ReadBuffer throws on any short read.
  EXPECT_EQ(s.Read(buf, 4), 0);  // at the end
  EXPECT_THROW(s.ReadBuffer(buf, 1), EStreamError);
  // Size 12 and -5 from the end give 7; then 7 - 2 gives 5.
  EXPECT_EQ(s.Seek(-5, TSeekOrigin::soEnd), 7);
  EXPECT_EQ(s.Seek(-2, TSeekOrigin::soCurrent), 5);
  // A target before the start returns -1 and leaves the position at 5.
  EXPECT_EQ(s.Seek(-1, TSeekOrigin::soBeginning), -1);
  EXPECT_EQ(s.GetPosition(), 5);
  // writing past the end leaves zeros in the gap
  EXPECT_EQ(s.Seek(14, TSeekOrigin::soBeginning), 14);
  s.WriteBuffer("!", 1);
  // Writing 1 byte at 14 makes the size 15 and zero-fills bytes 12 and 13.
  EXPECT_EQ(s.GetSize(), 15);
  EXPECT_EQ(s.Memory()[12], 0);
  EXPECT_EQ(s.Memory()[14], '!');
  // Truncating to 5 also pulls the position back from 15 to 5, so there is nothing left to read.
  s.SetSize(5);
  EXPECT_EQ(s.GetSize(), 5);
  EXPECT_EQ(s.GetPosition(), 5);
  EXPECT_EQ(std::memcmp(s.Memory(), "hello", 5), 0);
  try {
    s.ReadBuffer(buf, 1);
    FAIL();
  } catch (const EStreamError& e) {
    EXPECT_EQ(e.Message(), "Stream read error");
  }
  s.Clear();
  EXPECT_EQ(s.GetSize(), 0);
  EXPECT_EQ(s.GetPosition(), 0);
}

namespace {

class PlatformFileStream : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place and creates the folder, so every run gets a
    // fresh one.
    std::string pattern = ::testing::TempDir() + "platform_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    FDir = pattern;
  }
  void TearDown() override {
    // Removes only the two names these tests use, before removing the folder.
    for (const char* n : {"a.bin", "b.bin"}) ::unlink((FDir + "/" + n).c_str());
    ::rmdir(FDir.c_str());
  }
  std::string Path(const char* AName) const { return FDir + "/" + AName; }
  std::string FDir;
};

}  // namespace

TEST_F(PlatformFileStream, RoundTripSeekSizeAndTruncation) {
  const std::string path = Path("a.bin");
  {
    TFileStream f(path, fmCreate);
    // The handle is a descriptor: 0 or more once open.
    EXPECT_GE(f.Handle(), 0);
    EXPECT_EQ(f.FileName(), path);
    f.WriteBuffer("0123456789", 10);
    EXPECT_EQ(f.GetSize(), 10);
    EXPECT_EQ(f.Seek(2, TSeekOrigin::soBeginning), 2);
    char buf[4] = {};
    f.ReadBuffer(buf, 3);  // fmCreate opens read-write
    EXPECT_STREQ(buf, "234");
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // umask can only be read by setting it, so the next line puts the old mask back.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // A created file gets 0666 less the process's umask.
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
  {
    TFileStream f(path, fmOpenRead);
    EXPECT_EQ(f.GetSize(), 10);
    char buf[16] = {};
    // A 16-byte read of a 10-byte file returns 10.
    EXPECT_EQ(f.Read(buf, 16), 10);  // short at the end
    EXPECT_STREQ(buf, "0123456789");
    // 10 - 3 gives 7; then 7 + 1 gives 8.
    EXPECT_EQ(f.Seek(-3, TSeekOrigin::soEnd), 7);
    EXPECT_EQ(f.Seek(1, TSeekOrigin::soCurrent), 8);
    EXPECT_THROW(f.WriteBuffer("x", 1), EStreamError);  // read-only
    try {
      f.WriteBuffer("x", 1);
    } catch (const EStreamError& e) {
      EXPECT_EQ(e.Message(), "Stream write error");
    }
  }
  {
    TFileStream f(path, fmOpenWrite);  // does not truncate
    EXPECT_EQ(f.GetSize(), 10);
    // Writes at position 0 over "01", leaving the rest intact.
    f.WriteBuffer("ab", 2);
  }
  {
    TFileStream f(path, fmOpenReadWrite);  // does not truncate
    EXPECT_EQ(f.GetSize(), 10);
    char buf[11] = {};
    f.ReadBuffer(buf, 10);
    EXPECT_STREQ(buf, "ab23456789");
    // Truncating to 4 pulls the position back from 10 to 4.
    f.SetSize(4);
    EXPECT_EQ(f.GetSize(), 4);
    EXPECT_EQ(f.GetPosition(), 4);
    f.SetPosition(0);
    std::memset(buf, 0, sizeof buf);
    EXPECT_EQ(f.Read(buf, 10), 4);
    EXPECT_STREQ(buf, "ab23");
  }
  {
    TFileStream f(path, fmCreate);  // truncates
    EXPECT_EQ(f.GetSize(), 0);
  }
}

TEST_F(PlatformFileStream, OpenAndCreateErrorsNameTheFileAndTheReason) {
  const std::string missing = Path("b.bin");
  try {
    TFileStream f(missing, fmOpenRead);
    FAIL() << "opened a missing file";
  } catch (const EFOpenError& e) {
    // The text is the quoted file name, then ". ", then the system's error text.
    EXPECT_EQ(e.Message(), "Cannot open file \"" + missing + "\". No such file or directory");
  }
  const std::string noDir = Path("none/a.bin");
  try {
    TFileStream f(noDir, fmCreate);
    FAIL() << "created a file in a missing folder";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.Message(), "Cannot create file \"" + noDir + "\". No such file or directory");
  }
  // Opening a missing file read-write must throw an EStreamError or a class derived from it.
  EXPECT_THROW({ TFileStream f(missing, fmOpenReadWrite); }, EStreamError);
}

// ---------------------------------------------------------------- objects, components

namespace Foo {
// ClassName must strip the namespace.
class TBar : public TObject {};
template <class T>
class TBox : public TObject {};
}  // namespace Foo

namespace {

// A class in an anonymous namespace must still give its plain name.
class TLocal : public TObject {};

// Logs its name in its own destructor, which runs before ~TComponent frees the components it owns.
class TRecorded : public TComponent {
 public:
  TRecorded(TComponent* AOwner, const std::string& AName, std::vector<std::string>& ALog)
      : TComponent(AOwner), FLog(ALog) {
    SetName(AName);
  }
  ~TRecorded() override { FLog.push_back(Name()); }

 private:
  std::vector<std::string>& FLog;
};

}  // namespace

TEST(PlatformObject, ClassNameDropsNamespacesAndTemplateArguments) {
  Foo::TBar bar;
  EXPECT_EQ(bar.ClassName(), "TBar");
  Foo::TBox<Foo::TBar> box;
  EXPECT_EQ(box.ClassName(), "TBox");
  TLocal local;
  EXPECT_EQ(local.ClassName(), "TLocal");
  const TObject& asBase = bar;
  EXPECT_EQ(asBase.ClassName(), "TBar");  // the dynamic class
  TComponent component;
  EXPECT_EQ(component.ClassName(), "TComponent");
}

TEST(PlatformObject, OwnerDestroysItsComponentsLastCreatedFirst) {
  std::vector<std::string> log;
  auto* owner = new TRecorded(nullptr, "owner", log);
  auto* a = new TRecorded(owner, "a", log);
  auto* b = new TRecorded(owner, "b", log);
  auto* c = new TRecorded(owner, "c", log);
  auto* a1 = new TRecorded(a, "a1", log);
  auto* a2 = new TRecorded(a, "a2", log);
  EXPECT_EQ(owner->Owner(), nullptr);
  EXPECT_EQ(b->Owner(), owner);
  ASSERT_EQ(owner->ComponentCount(), 3);
  EXPECT_EQ(owner->Components(0), a);
  EXPECT_EQ(owner->Components(1), b);
  EXPECT_EQ(owner->Components(2), c);
  EXPECT_EQ(a->ComponentCount(), 2);
  (void)a1;
  (void)a2;

  // Deleting a component removes it from its owner's list, so the owner will not free it again.
  delete b;  // early: it leaves its owner's list
  ASSERT_EQ(owner->ComponentCount(), 2);
  EXPECT_EQ(owner->Components(0), a);
  EXPECT_EQ(owner->Components(1), c);
  EXPECT_EQ(log, std::vector<std::string>{"b"});

  log.clear();
  // The owner logs first, then its components in reverse creation order: c, then a, which in turn
  // frees a2 and a1.
  delete owner;
  // each destructor logs before its owned components go (they go in ~TComponent)
  EXPECT_EQ(log, (std::vector<std::string>{"owner", "c", "a", "a2", "a1"}));
}
