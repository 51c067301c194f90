// The handler contract, which the conversion task and every component keep (their
// headers point here), and the one mechanism that keeps it: a mark on the calling
// thread's stack of what an object is doing there (a handler call, a job, a parse, a
// wait), the one refusal of a free that cannot be supported, and the waits that serve
// the main thread's queue.
#pragma once
#include <functional>
#include <mutex>
#include <string>

#include "platform/Sync.h"
#include "platform/Types.h"

namespace Handlers {

using Platform::Cardinal;

// ---- The contract ----------------------------------------------------------------------
//
// A handler is a host method that an object calls for one of its events (also its hooks),
// on the main thread or on one of the object's own threads, as the object's header says.
//  1. Any public method of an object may be called from any of its handlers, on whichever
//     thread the handler runs, and it returns. A call that would wait for something that
//     can happen only once the handler has returned (the handler's own thread, the
//     delivery that runs it, a job that waits for it) does not wait for that: it asks and
//     returns, and the events that report the end still follow. Where a call cannot give
//     its result without such a wait, it fails at once, in the unit's usual way of
//     failing (a False or error result with its error text).
//  2. Freeing the object from one of its own handlers is either supported or refused;
//     never a hang, a crash or a corrupted heap. It is supported from the player's
//     reports on the main thread (OnPosition, OnPosition2, OnState, OnFileOpen) and from
//     its OnOpenFailed (also on its fail thread); from a task's terminate handler (on any
//     thread); from the encoder's end events that its delivery threads hand over (a
//     task's end and the final one, on the main thread or on the delivery thread), and a
//     task of it from the end event about that task; and from every handler of a host
//     event stream (runtime/MemoryProtocol.h). Each header lists its own. A supported
//     free returns, no further event of the object reaches the host, and the object's
//     threads end by themselves without touching it.
//  3. From every other handler the free is refused at once: the process ends with
//     RefuseFreeFromHandler's text, on the log and on the standard error stream. These are
//     the handlers that a thread of the object runs or waits for, which go on using the
//     object once the handler returns: a task's progress, hook, preview and
//     before-find-stream-info handlers; the player's error event, its hooks, its
//     OnBeforeFindStreamInfo (the read thread waits for it, also on the main thread) and
//     its OnFileOpen of an open completed on the read thread; the encoder's handlers that
//     a task's thread waits for, and its end events inside a run of StartTask on the
//     calling thread (StartTask goes on using the encoder).
//  4. A call that waits on another frame of the same thread (the host in a waited Stop,
//     Terminate, Open or Seek, serving the main thread's queue) returns when a handler run
//     meanwhile frees the object, touching nothing of it.
//  5. The setters a handler may call are safe when handlers on two threads call them at
//     once.
//  6. Only delete runs an object's BeforeDestruction (platform/Object.h), which ends its
//     threads before any destructor runs. An object destroyed otherwise (a member, on the
//     stack, std::make_shared) is ended by the destructors of the unit's own classes, which
//     is enough for those classes. A host class derived from one, which overrides a
//     virtual or binds its own methods as handlers, calls the object's public Shutdown()
//     first in its own destructor: without it, once threads of the object may call it
//     (each header says when), its destruction ends the process with
//     RefuseDestroyWithoutShutdown's text, every time. From one of the object's handlers
//     Shutdown cannot wait for the threads that run or wait for the handler: it keeps
//     point 1 (the task and the player ask the object to stop, as Stop(False) does, and
//     return; the encoder raises its error).
//
// ---- The mark ------------------------------------------------------------------------
//
// The mark tells a unit what it is doing on the calling thread: which of its handlers (or
// other calls out to the host) run there, and which of its own calls that a handler may
// reach again (a job, a parse, a wait). It lives on the thread's stack and never in the
// object, so a handler that frees the object leaves it intact.

// One call of an object in progress on this thread. Kind names it ("progress handler",
// "parse"): each unit declares one constant per kind and compares by that constant's
// address. A frame with a null Kind only watches for MarkFreed: a wait of WaitServing, or
// a caller of a handler that must learn whether the handler freed the object; FindCall
// and InCall skip it.
struct TCallFrame {
  const void* Object;  // whose call
  const char* Kind;
  const void* About;  // what the event is about (a task of the encoder ...); nullptr: none
  bool Freed;         // set by MarkFreed: a handler freed Object while this frame lived
  TCallFrame* Outer;
};

// Marks a call of AObject on this thread while it lives (also through an exception).
class TCallScope {
 public:
  TCallScope(const void* AObject, const char* AKind, const void* AAbout = nullptr);
  ~TCallScope();
  TCallScope(const TCallScope&) = delete;
  TCallScope& operator=(const TCallScope&) = delete;
  // Whether the object was freed on this thread while this scope lived (MarkFreed).
  bool Freed() const { return FFrame.Freed; }

 private:
  TCallFrame FFrame;
};

// The innermost frame on this thread that APredicate accepts; nullptr when there is none.
const TCallFrame* FindCall(const std::function<bool(const TCallFrame&)>& APredicate);
// Whether this thread is inside a marked call of AObject with a kind (of AKind only, when
// given).
bool InCall(const void* AObject, const char* AKind = nullptr);
// Called by an object's destructor: every frame of AObject on this thread learns that it
// was freed, so the callers of its handlers (and its waits, see WaitServing) touch
// nothing of it when they resume.
void MarkFreed(const void* AObject);

// Ends the process for a free from a handler that cannot support it (point 3 above): the
// one text, built with Platform::AssertionText(AUnit, ALine, ...) and naming AHandler, is
// handed to ALog (the unit's log, when it has one) and written to the standard error
// stream, then the process aborts.
[[noreturn]] void RefuseFreeFromHandler(const char* AUnit, int ALine, const char* AHandler,
                                        const std::function<void(const std::string&)>& ALog = {});
// Ends the process the same way for an object of the host's class AClass (derived from a
// unit's class) destroyed without delete and without Shutdown() while threads of the
// object may still call it (point 6): the text says to call Shutdown() first in the
// destructor of AClass.
[[noreturn]] void RefuseDestroyWithoutShutdown(
    const char* AUnit, int ALine, const std::string& AClass,
    const std::function<void(const std::string&)>& ALog = {});

// ---- Waiting on the main thread ----------------------------------------------------------
//
// A thread of an object may be waiting for the main thread (MySynchronize, a send to a
// message-only window) while the main thread waits for that thread. The two waits below
// never deadlock on that: on the main thread they run what is queued for it meanwhile
// (handlers included, which may call back into the waiting object or free it); on any
// other thread they simply block.

// Waits until ADone returns True. ADone(AMilliseconds) waits up to that long for the
// condition (Platform::INFINITE: until it holds) and returns whether it holds; the main
// thread asks it with 0 between runs of its queue. With AObject, the wait also ends, with
// False, when a handler run meanwhile on this thread freed AObject (MarkFreed): the caller
// then returns at once, touching nothing of it. True once ADone held.
bool WaitServing(const std::function<bool(Cardinal AMilliseconds)>& ADone,
                 const void* AObject = nullptr);
// The same for an event: returns when it is signalled (True) or AObject was freed (False).
bool WaitServing(Platform::TEvent& AEvent, const void* AObject = nullptr);

// Takes ALock (any lockable) and returns it held, serving the main thread's queue as
// WaitServing does: the holder may be a worker waiting for the main thread right then.
template <class M>
[[nodiscard]] std::unique_lock<M> LockServing(M& ALock) {
  std::unique_lock<M> g(ALock, std::defer_lock);
  (void)WaitServing([&g](Cardinal AMilliseconds) {
    if (AMilliseconds == 0) return g.try_lock();
    g.lock();
    return true;
  });
  return g;
}

}  // namespace Handlers
