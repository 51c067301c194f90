#include "runtime/Handlers.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/Application.h"
#include "platform/Dispatcher.h"
#include "platform/Format.h"
#include "runtime/MyUtils.h"

namespace Handlers {

namespace {
thread_local TCallFrame* tCalls = nullptr;  // innermost first
}  // namespace

TCallScope::TCallScope(const void* AObject, const char* AKind, const void* AAbout)
    : FFrame{AObject, AKind, AAbout, tCalls} {
  tCalls = &FFrame;
}

TCallScope::~TCallScope() { tCalls = FFrame.Outer; }

const TCallFrame* FindCall(const std::function<bool(const TCallFrame&)>& APredicate) {
  for (const TCallFrame* f = tCalls; f; f = f->Outer)
    if (APredicate(*f)) return f;
  return nullptr;
}

bool InCall(const void* AObject, const char* AKind) {
  for (const TCallFrame* f = tCalls; f; f = f->Outer)
    if (f->Object == AObject && (!AKind || f->Kind == AKind)) return true;
  return false;
}

// ---- The life core -----------------------------------------------------------------------------

void PostToMainThread(PLife ALife, std::function<void()> ACall) {
  Platform::PostToMainThread([life = std::move(ALife), call = std::move(ACall)] {
    if (life->Alive()) call();
  });
}

namespace {
// The one way a refusal ends the process: the text on the unit's log and on stderr.
[[noreturn]] void Refuse(const std::string& AText,
                         const std::function<void(const std::string&)>& ALog) {
  if (ALog) ALog(AText);
  std::fprintf(stderr, "%s\n", AText.c_str());
  std::fflush(stderr);
  std::abort();
}
}  // namespace

void RefuseFreeFromHandler(const char* AUnit, const char* AHandler, const TRefusalLog& ALog,
                           int ALine) {
  Refuse(Platform::AssertionText(
             AUnit, ALine,
             Platform::Format("an object cannot be freed from its own %s: that handler runs on "
                              "a thread of the object, which goes on only once the handler "
                              "has returned. Free it from its end event on the main thread, "
                              "or once it has ended.",
                              AHandler)),
         ALog);
}

void RefuseDestroyWithoutShutdown(const char* AUnit, const std::string& AClass,
                                  const TRefusalLog& ALog, int ALine) {
  Refuse(Platform::AssertionText(
             AUnit, ALine,
             Platform::Format("an object of class %s was destroyed without delete while threads "
                              "of its own may still call it. Call Shutdown() first in the "
                              "destructor of %s, or free it with delete.",
                              AClass.c_str(), AClass.c_str())),
         ALog);
}

// ---- A unit's call kinds ---------------------------------------------------------------------

const TCallKind* TUnitContract::Find(const char* AKind) const {
  if (!AKind) return nullptr;
  for (const TCallKind& k : Kinds)
    if (k.Kind == AKind) return &k;
  return nullptr;
}

const TCallKind TUnitContract::CUnlisted{nullptr, nullptr, TRunsOn::ObjectThread,
                                         TWaitedBy::ObjectThread, TShutdownFrom::Asks, true};

const TCallKind& TUnitContract::Row(const char* AKind) const {
  const TCallKind* row = Find(AKind);
  return row ? *row : CUnlisted;
}

const TCallFrame* TUnitContract::FindFrame(
    const void* AObject, const std::function<bool(const TCallKind&)>& ARow) const {
  return FindCall([&](const TCallFrame& AFrame) {
    return AFrame.Object == AObject && ARow(Row(AFrame.Kind));
  });
}

bool TUnitContract::InEvent(const void* AObject, const char* AEvent) const {
  // The frame's kind has a row of AEvent (the first row of a kind speaks for its columns
  // only).
  return FindCall([&](const TCallFrame& AFrame) {
           if (AFrame.Object != AObject) return false;
           for (const TCallKind& k : Kinds)
             if (k.Kind == AFrame.Kind && k.Event && std::strcmp(k.Event, AEvent) == 0)
               return true;
           return false;
         }) != nullptr;
}

std::vector<std::string> TUnitContract::Events() const {
  std::set<std::string> events;
  for (const TCallKind& k : Kinds)
    if (k.Event) events.insert(k.Event);
  return {events.begin(), events.end()};
}

const TCallFrame* RefusedFrame(const TUnitContract& AContract, const void* AObject) {
  const TCallFrame* frame =
      FindCall([AObject](const TCallFrame& AFrame) { return AFrame.Object == AObject; });
  // A kind missing from the table is refused (CUnlisted): nothing says it may be.
  return frame && AContract.Row(frame->Kind).Free() == TFreeFrom::Refused ? frame : nullptr;
}

bool WaitWouldHang(const void* AObject, const void* AOwner, const TUnitContract* AOwnerContract) {
  return FindCall([=](const TCallFrame& AFrame) {
           if (AFrame.Object == AObject || AFrame.About == AObject) return true;
           if (!AOwner || AFrame.Object != AOwner) return false;
           return !AOwnerContract || AOwnerContract->Row(AFrame.Kind).EndWaits;
         }) != nullptr;
}

// ---- The guard of a host's class ---------------------------------------------------------------

void THostGuard::SetParent(THostGuard* AParent) {
  std::lock_guard<std::mutex> g(FLock);
  FParent = AParent;
}

void THostGuard::Enter() {
  THostGuard* parent;
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FThreads++ == 0) {
      FClass = &typeid(*FOwner);
      FClassName = FOwner->ClassName();
    }
    parent = FParent;
  }
  if (parent) parent->Enter();
}

void THostGuard::Leave(int AThreads) {
  THostGuard* parent;
  int left;
  {
    std::lock_guard<std::mutex> g(FLock);
    left = AThreads < FThreads ? AThreads : FThreads;
    FThreads -= left;
    parent = FParent;
  }
  if (parent && left > 0) parent->Leave(left);
}

void THostGuard::Clear() {
  std::lock_guard<std::mutex> g(FLock);
  // What the parent counted of this object's threads goes with them.
  if (FParent && FThreads > 0) FParent->Leave(FThreads);
  FThreads = 0;
}

void THostGuard::CheckDestroy(const std::type_info& ADestroying, const char* AUnit,
                              const TRefusalLog& ALog, int ALine) const {
  std::string name;
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FThreads == 0 || !FClass || *FClass == ADestroying) return;
    name = FClassName;
  }
  // The destructor of the host's class has run while threads of the object may still
  // call it. Whether one did is chance; the refusal is not.
  RefuseDestroyWithoutShutdown(AUnit, name, ALog, ALine);
}

// ---- Waiting on the main thread ----------------------------------------------------------

bool WaitServing(const std::function<bool(Cardinal AMilliseconds)>& ADone, PLife ALife) {
  if (!Platform::IsMainThread()) {
    while (!ADone(Platform::INFINITE)) {
    }
    return !ALife || ALife->Alive();
  }
  for (;;) {
    // The mark before the look: an end notified after the look is not lost.
    const std::uint64_t mark = Platform::MainThreadWorkMark();
    if (ADone(0)) return !ALife || ALife->Alive();
    const bool served = MyUtils::MyProcessMessages();
    // A handler run from the queue may have freed the object.
    if (ALife && !ALife->Alive()) return false;
    // Whoever ends the wait without queueing a call wakes the main thread (or the slice
    // ends): NotifyMainThread.
    if (!served) (void)Platform::WaitForMainThreadWork(5, mark);
  }
}

bool WaitServing(Platform::TEvent& AEvent, PLife ALife) {
  const auto done = [&AEvent](Cardinal AMilliseconds) {
    return AEvent.WaitFor(AMilliseconds) == Platform::TWaitResult::wrSignaled;
  };
  if (!Platform::IsMainThread()) return WaitServing(done, std::move(ALife));
  // The event wakes this thread when it is set. It lives in the core (which ALife, a
  // parameter, holds until the registration has gone), or the caller keeps it.
  struct TRegistration {
    Platform::TEvent& Event;
    explicit TRegistration(Platform::TEvent& AEvent) : Event(AEvent) { Event.AddMainThreadWaiter(); }
    ~TRegistration() { Event.RemoveMainThreadWaiter(); }
    TRegistration(const TRegistration&) = delete;
    TRegistration& operator=(const TRegistration&) = delete;
  } registration(AEvent);
  return WaitServing(done, ALife);
}

}  // namespace Handlers
