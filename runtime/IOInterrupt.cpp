// The watching thread and the signal of runtime/IOInterrupt.h.
//
// One lock (TWatcher::Lock) guards the list of marked calls, the wake flag and the
// thread's start; the checks of the marked calls run under it. It is a leaf: nothing else
// is taken while it is held, and pthread_kill does not wait for the signalled thread.
#include "runtime/IOInterrupt.h"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Streams.h"

namespace IOInterrupt {

namespace {

// The handler does nothing: its only purpose is that a blocked system call returns EINTR.
void OnSignal(int) {}

void InstallHandler() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the blocked call returns EINTR
  (void)sigaction(Signal(), &sa, nullptr);
}

constexpr std::chrono::milliseconds CPeriod{50};
// How long a marked call runs before a signal may end it: a read that makes progress (a
// regular file, a pipe whose writer writes) is over well before, and is never cut in the
// middle of a packet by a stop (the demuxer would report the cut packet as an error of
// the file); only one that waits that long is taken as stalled.
constexpr std::chrono::milliseconds CGrace{150};

}  // namespace

struct TWatcher {
  std::mutex Lock;
  std::condition_variable Cond;
  TBlockingCall* Head = nullptr;  // guarded by Lock
  bool Woken = false;             // guarded by Lock
  bool Started = false;           // guarded by Lock

  // Kept for the whole process (never freed): a marked call may still end on a thread
  // that outlives static destruction.
  static TWatcher& Get() {
    static TWatcher* watcher = new TWatcher;
    return *watcher;
  }

  void Run() {
    std::unique_lock<std::mutex> g(Lock);
    for (;;) {
      if (!Head) {
        Cond.wait(g, [this] { return Head != nullptr; });
        continue;
      }
      Woken = false;
      const auto stalled = std::chrono::steady_clock::now() - CGrace;
      for (TBlockingCall* c = Head; c; c = c->FNext)
        if (c->FSince <= stalled && c->FDue(c->FOpaque)) (void)pthread_kill(c->FThread, Signal());
      Cond.wait_for(g, CPeriod, [this] { return Woken; });
    }
  }

  // Lock held.
  void StartLocked() {
    if (Started) return;
    InstallHandler();
    std::thread([this] { Run(); }).detach();
    Started = true;
  }
};

bool MayBlock(const char* AUrl) {
  if (!AUrl) return true;
  std::string path(AUrl);
  if (path.rfind("file:", 0) == 0) path.erase(0, 5);
  return !Platform::FileExists(path);
}

TBlockingCall::TBlockingCall(TDueCheck ADue, void* AOpaque, bool AMayBlock)
    : FDue(ADue), FOpaque(AOpaque), FThread(pthread_self()), FMarked(AMayBlock),
      FSince(std::chrono::steady_clock::now()) {
  if (!FMarked) return;
  TWatcher& w = TWatcher::Get();
  bool first;
  {
    std::lock_guard<std::mutex> g(w.Lock);
    w.StartLocked();
    first = w.Head == nullptr;
    FNext = w.Head;
    if (FNext) FNext->FPrev = this;
    w.Head = this;
  }
  if (first) w.Cond.notify_one();
}

TBlockingCall::~TBlockingCall() {
  if (!FMarked) return;
  TWatcher& w = TWatcher::Get();
  std::lock_guard<std::mutex> g(w.Lock);
  if (FPrev)
    FPrev->FNext = FNext;
  else
    w.Head = FNext;
  if (FNext) FNext->FPrev = FPrev;
}

void Wake() {
  TWatcher& w = TWatcher::Get();
  {
    std::lock_guard<std::mutex> g(w.Lock);
    if (!w.Head) return;
    w.Woken = true;
  }
  w.Cond.notify_one();
}

int Signal() { return SIGRTMIN + 3; }

}  // namespace IOInterrupt
