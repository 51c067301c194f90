#include "runtime/Handlers.h"

#include <cstdio>
#include <cstdlib>

#include "platform/Application.h"
#include "platform/Dispatcher.h"
#include "platform/Format.h"
#include "runtime/MyUtils.h"

namespace Handlers {

namespace {
thread_local TCallFrame* tCalls = nullptr;  // innermost first
}  // namespace

TCallScope::TCallScope(const void* AObject, const char* AKind, const void* AAbout)
    : FFrame{AObject, AKind, AAbout, false, tCalls} {
  tCalls = &FFrame;
}

TCallScope::~TCallScope() { tCalls = FFrame.Outer; }

const TCallFrame* FindCall(const std::function<bool(const TCallFrame&)>& APredicate) {
  for (const TCallFrame* f = tCalls; f; f = f->Outer)
    if (f->Kind && APredicate(*f)) return f;
  return nullptr;
}

bool InCall(const void* AObject, const char* AKind) {
  for (const TCallFrame* f = tCalls; f; f = f->Outer)
    if (f->Object == AObject && f->Kind && (!AKind || f->Kind == AKind)) return true;
  return false;
}

void MarkFreed(const void* AObject) {
  for (TCallFrame* f = tCalls; f; f = f->Outer)
    if (f->Object == AObject) f->Freed = true;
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

void RefuseFreeFromHandler(const char* AUnit, int ALine, const char* AHandler,
                           const std::function<void(const std::string&)>& ALog) {
  Refuse(Platform::AssertionText(
             AUnit, ALine,
             Platform::Format("an object cannot be freed from its own %s: that handler runs on "
                              "a thread of the object, which goes on only once the handler "
                              "has returned. Free it from its end event on the main thread, "
                              "or once it has ended.",
                              AHandler)),
         ALog);
}

void RefuseDestroyWithoutShutdown(const char* AUnit, int ALine, const std::string& AClass,
                                  const std::function<void(const std::string&)>& ALog) {
  Refuse(Platform::AssertionText(
             AUnit, ALine,
             Platform::Format("an object of class %s was destroyed without delete while threads "
                              "of its own may still call it. Call Shutdown() first in the "
                              "destructor of %s, or free it with delete.",
                              AClass.c_str(), AClass.c_str())),
         ALog);
}

// ---- Waiting on the main thread ----------------------------------------------------------

bool WaitServing(const std::function<bool(Cardinal AMilliseconds)>& ADone, const void* AObject) {
  if (!Platform::IsMainThread()) {
    while (!ADone(Platform::INFINITE)) {
    }
    return true;
  }
  // A handler run from the queue may free AObject: this frame learns of it.
  const TCallScope waiting(AObject, nullptr);
  for (;;) {
    if (ADone(0)) return true;
    const bool served = MyUtils::MyProcessMessages();
    if (AObject && waiting.Freed()) return false;
    // Whoever ends the wait without queueing a call wakes the main thread (or the slice
    // ends): NotifyMainThread.
    if (!served) (void)Platform::WaitForMainThreadWork(5);
  }
}

bool WaitServing(Platform::TEvent& AEvent, const void* AObject) {
  return WaitServing(
      [&AEvent](Cardinal AMilliseconds) {
        return AEvent.WaitFor(AMilliseconds) == Platform::TWaitResult::wrSignaled;
      },
      AObject);
}

}  // namespace Handlers
