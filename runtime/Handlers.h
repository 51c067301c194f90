// The handler contract, which the conversion task and every component keep (their
// headers point here), and the kit that keeps it: a mark on the calling thread's stack
// of what an object is doing there (a handler call, a job, a parse), the one idiom for
// "the object was freed under me" (the object's life core), the one refusal of a free
// that cannot be supported, and the waits that serve the main thread's queue.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <typeinfo>
#include <vector>

#include "platform/Object.h"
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
//     OnVideoRender (the play loop draws on after it), its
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
//     first in its own destructor: without it, while threads of the object may call it
//     (each header says when; THostGuard below keeps the count), its destruction ends the
//     process with RefuseDestroyWithoutShutdown's text, every time. Once those threads have
//     ended (the run's end event delivered and its threads gone, or a waited Stop,
//     Terminate, ClearTasks or the like) the host's class goes in peace without it. From
//     one of the object's handlers Shutdown cannot wait for the threads that run or wait
//     for the handler: it keeps point 1 in every unit, asking the object to stop as
//     Stop(False) does, and returning.
//
// ---- The life core: "the object was freed under me" ----------------------------------------
//
// An object that a handler may free while something of it still runs (below the handler
// on the same thread, or on another thread waiting for the handler, or in a call queued
// for the main thread) owns a life core: one TLife, made with the object and owned
// through a shared pointer, which the object's destructor ends (End). Whoever may go on
// after such a free holds a reference to the core (PLife), taken while the object lived,
// and asks it (Alive) before touching the object again; once it is False nothing of the
// object is touched, only the core. It covers:
//  - a free on the same thread: the caller of a handler, or a wait below it that served
//    the main thread's queue (WaitServing), learns of it when the handler returns;
//  - a free on another thread: a thread of the object that waits for a handler run on
//    the main thread (a state delivery, a completion handed over) learns of it when the
//    wait returns; a call queued for the main thread is dropped (PostToMainThread);
//  - memory a waiter still touches after the free: what a wait waits on (the events of
//    a task's job and of its notification) and the lock a call holds across its handler
//    live in the core, not in the object. A unit derives its core from TLife with those
//    parts; the last reference, the object's or a waiter's, frees them.
// A reference is taken while the object is certainly alive: by the object itself, by a
// thread of the object before it can be freed, or by a caller that the object's
// destructor waits for. A core says whether the object lives; it never keeps it alive.
//
// Why a core rather than a mark on the stack that the destructor reaches: such a mark
// reaches only the freeing thread's frames, so the other threads and the queued calls
// would need tokens of their own, and the memory their waits touch an owner apart; one
// core reaches every thread, and is itself that memory.
class TLife {
 public:
  TLife() = default;
  TLife(const TLife&) = delete;
  TLife& operator=(const TLife&) = delete;
  // True until End. False is seen with everything the destructor did before End.
  bool Alive() const noexcept { return FAlive.load(std::memory_order_acquire); }
  // Called once by the object's destructor: after its own waits (which still see the
  // object alive), and before it wakes a waiter on another thread (which then sees it
  // ended).
  void End() noexcept { FAlive.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> FAlive{true};
};
// A holder's reference to an object's core.
using PLife = std::shared_ptr<const TLife>;

// Queues ACall for the main thread (Platform::PostToMainThread), holding ALife: it runs
// there only if the object still lives then, and is dropped otherwise.
void PostToMainThread(PLife ALife, std::function<void()> ACall);

// ---- The mark ------------------------------------------------------------------------
//
// The mark tells a unit what it is doing on the calling thread: which of its handlers (or
// other calls out to the host) run there, and which of its own calls that a handler may
// reach again (a job, a parse, a waited open). It lives on the thread's stack and never in
// the object, so a handler that frees the object leaves it intact. Whether the object is
// still alive once the handler returns is its life core's to say, not the mark's.

// One call of an object in progress on this thread. Kind names it ("progress handler",
// "parse"): each unit declares one constant per kind and compares by that constant's
// address.
struct TCallFrame {
  const void* Object;  // whose call
  const char* Kind;
  const void* About;  // what the event is about (a task of the encoder ...); nullptr: none
  TCallFrame* Outer;
};

// Marks a call of AObject on this thread while it lives (also through an exception).
class TCallScope {
 public:
  TCallScope(const void* AObject, const char* AKind, const void* AAbout = nullptr);
  ~TCallScope();
  TCallScope(const TCallScope&) = delete;
  TCallScope& operator=(const TCallScope&) = delete;

 private:
  TCallFrame FFrame;
};

// The innermost frame on this thread that APredicate accepts; nullptr when there is none.
const TCallFrame* FindCall(const std::function<bool(const TCallFrame&)>& APredicate);
// Whether this thread is inside a marked call of AObject (of AKind only, when given).
bool InCall(const void* AObject, const char* AKind = nullptr);

// The unit's log for a refusal's text (may be empty: then only the standard error stream).
using TRefusalLog = std::function<void(const std::string&)>;

// Ends the process for a free from a handler that cannot support it (point 3 above): the
// one text, built with Platform::AssertionText(AUnit, <the line of the caller>, ...) and
// naming AHandler, is handed to ALog (the unit's log, when it has one) and written to
// the standard error stream, then the process aborts. Every unit refuses through here,
// so the unit and line of the text are found the same way in each.
[[noreturn]] void RefuseFreeFromHandler(
    const char* AUnit, const char* AHandler, const TRefusalLog& ALog = {},
    int ALine = __builtin_LINE());
// Ends the process the same way for an object of the host's class AClass (derived from a
// unit's class) destroyed without delete and without Shutdown() while threads of the
// object may still call it (point 6): the text says to call Shutdown() first in the
// destructor of AClass.
[[noreturn]] void RefuseDestroyWithoutShutdown(
    const char* AUnit, const std::string& AClass, const TRefusalLog& ALog = {},
    int ALine = __builtin_LINE());

// ---- A unit's call kinds, as data ----------------------------------------------------------
//
// Each unit lists its kinds of call in one table (TUnitContract): the code decides from a
// frame's row whether a free or a wait is possible there, and the suite's contract
// tables take their rows from the same table, so a kind added later is tested at once.

// Where a kind of call runs.
enum class TRunsOn {
  Main,              // the main thread
  ObjectThread,      // a thread of the object
  MainOrObjectThread,  // a thread of the object, or the main thread for it (as the host asks)
  Caller,            // the thread that called the object (a synchronous run, a parse, a wait)
};
// Who waits for a call of the kind to return, going on with the object afterwards.
enum class TWaitedBy {
  Nobody,        // nothing of the object goes on after it (an end event handed over)
  ObjectThread,  // the thread of the object that runs it, or that waits for it
  Caller,        // the call of the host below it on the same thread (StartTask, ParseOptions)
};
// A free of the object from inside a call of the kind (points 2 and 3).
enum class TFreeFrom { Supported, Refused };
// Shutdown() from inside a call of the kind (point 1 and 6).
enum class TShutdownFrom {
  Asks,           // asks the object to stop, as Stop(False), and returns
  ReturnsAtOnce,  // nothing of the object is left to stop: returns
  Completes,      // nothing of the object waits for the call: it ends the object as anywhere
};

// One kind of call of a unit. Kind is the unit's own constant, whose address a frame
// carries (TCallScope) and whose text a refusal names.
struct TCallKind {
  const char* Kind;
  const char* Event;  // the host's event (the member's name, "OnProgress") it runs; nullptr
                      // for a frame that runs no handler (a job, a parse, a run)
  TRunsOn RunsOn;
  TWaitedBy WaitedBy;
  TShutdownFrom Shutdown;
  // Whether the end of the object's running work (an encoder's tasks, a player's open
  // stream) waits for this call to return: the call runs on a thread that the end joins,
  // or holds a lock of the object that such a thread takes. A waited end of that work
  // does not wait inside it: it asks for the end, or fails at once.
  bool EndWaits = false;

  // A free is supported exactly where nothing of the object goes on after the call.
  TFreeFrom Free() const {
    return WaitedBy == TWaitedBy::Nobody ? TFreeFrom::Supported : TFreeFrom::Refused;
  }
};

// A unit's name (as its refusal texts give it) and its call kinds. The rows of one kind
// (one per event it runs) agree in every column but Event.
struct TUnitContract {
  const char* Unit;
  std::span<const TCallKind> Kinds;
  // The row of AKind (compared by address); nullptr for a kind of another unit.
  const TCallKind* Find(const char* AKind) const;
  // The row of AKind, or for a kind without one CUnlisted: nothing says that anything
  // may be done from inside it.
  const TCallKind& Row(const char* AKind) const;
  // The innermost frame of AObject on this thread whose row (Row) ARow accepts; nullptr
  // when there is none. Every frame of AObject counts, not only the innermost: a call
  // run inside another (a report served on the main thread inside a handler that a
  // thread of the object waits for) still has that thread waiting below it.
  const TCallFrame* FindFrame(const void* AObject,
                              const std::function<bool(const TCallKind&)>& ARow) const;
  // Whether this thread is inside a handler of AObject for the host event AEvent (the
  // member's name), on whichever thread its rows run.
  bool InEvent(const void* AObject, const char* AEvent) const;
  // The host events that the unit's handlers run, each once, sorted.
  std::vector<std::string> Events() const;

  // The row of a kind that a unit's table does not list: run on a thread of the object
  // that waits for it and whose end waits for it; a free refused; Shutdown asks.
  static const TCallKind CUnlisted;
};

// The innermost frame of AObject on this thread when its row in AContract refuses a free
// (the innermost call decides: a terminate handler inside the job that it ends supports
// it); nullptr when there is no frame of AObject here or the innermost supports it.
const TCallFrame* RefusedFrame(const TUnitContract& AContract, const void* AObject);
// Whether a wait for the end of the object AObject (a task), owned by AOwner (its
// encoder; nullptr: none) would wait for itself on this thread: inside a frame of
// AObject, a frame about AObject, or a frame of AOwner whose row says that the end of
// its tasks waits for it (EndWaits). AOwnerContract: the owner's table.
bool WaitWouldHang(const void* AObject, const void* AOwner = nullptr,
                   const TUnitContract* AOwnerContract = nullptr);

// ---- The guard of a host's class ------------------------------------------------------------
//
// A unit's object may be of a host's class derived from one of the unit's classes, whose
// overrides and bound handlers the object's threads call (point 6). Freed with delete, the
// object ends its threads (BeforeDestruction) before any destructor runs. Destroyed
// otherwise, the host's destructor runs first, and the unit can do nothing about the
// threads until its own destructor runs.
//
// THostGuard counts the threads of its object that may call the host's class: the unit
// enters one before such a thread starts and leaves it once the thread has made its last
// call out (a unit whose threads are not counted one by one enters once for the whole
// of their life and clears at its end). While the count is not zero the guard keeps the
// most-derived class the object had when the count rose. Once the threads have ended the
// count is zero, and a host's class goes in peace without Shutdown().
//
// CheckDestroy, called first by the destructor of every class of the unit, refuses when
// threads may still call and the object was of another class than the one whose
// destructor runs: a host's class, whose destructor has already run. The refusal is a
// diagnostic, not a protection: it comes after the host's destructor, and in between the
// threads may have called the destroyed class. What makes such a destruction safe is
// Shutdown() called first in the host's destructor, while its class is whole.
class THostGuard {
 public:
  // AOwner: the object the guard is part of (its class is read when threads start).
  explicit THostGuard(const Platform::TObject* AOwner) : FOwner(AOwner) {}
  THostGuard(const THostGuard&) = delete;
  THostGuard& operator=(const THostGuard&) = delete;

  // Counts the guard of the object's owner (an encoder for its task) in as well: a thread
  // of the object calls the owner's class too. The parent outlives the object's threads.
  void SetParent(THostGuard* AParent);
  // A thread that may call the host's class is about to start (or has started).
  void Enter();
  // AThreads of them have made their last call out. Never below zero.
  void Leave(int AThreads = 1);
  // Every thread of the object has ended (its teardown waited for them, or the object is
  // freed with delete): the count is zero.
  void Clear();
  // See above. ADestroying: typeid(*this) in the destructor that calls it (the class whose
  // destructor runs). AUnit and ALog as for RefuseDestroyWithoutShutdown.
  void CheckDestroy(const std::type_info& ADestroying, const char* AUnit,
                    const TRefusalLog& ALog = {},
                    int ALine = __builtin_LINE()) const;

 private:
  const Platform::TObject* const FOwner;
  mutable std::mutex FLock;
  // Guarded by FLock.
  int FThreads = 0;
  const std::type_info* FClass = nullptr;  // the owner's class when FThreads rose from 0
  std::string FClassName;
  THostGuard* FParent = nullptr;
};

// ---- Waiting on the main thread ----------------------------------------------------------
//
// A thread of an object may be waiting for the main thread (MySynchronize, a send to a
// message-only window) while the main thread waits for that thread. The two waits below
// never deadlock on that: on the main thread they run what is queued for it meanwhile
// (handlers included, which may call back into the waiting object or free it); on any
// other thread they simply block.

// Waits until ADone returns True. ADone(AMilliseconds) waits up to that long for the
// condition (Platform::INFINITE: until it holds) and returns whether it holds; the main
// thread asks it with 0 between runs of its queue. With ALife (the life core of the
// object waited on, held by the wait) the result says whether the object still lives:
// on the main thread the wait ends, with False and without asking ADone again, once the
// object is freed (by a handler run meanwhile from the queue, or on another thread);
// elsewhere it ends only when ADone holds, with False when the object was freed by then
// (a free on another thread must make ADone hold: ADone then reaches only what the core
// keeps, as the events of a task's job). On False the caller returns at once, touching
// nothing of the object. True otherwise.
bool WaitServing(const std::function<bool(Cardinal AMilliseconds)>& ADone, PLife ALife = {});
// The same for an event: returns when it is signalled (on the main thread the event
// wakes it when set, instead of being noticed at the end of a slice); False when ALife
// ended.
bool WaitServing(Platform::TEvent& AEvent, PLife ALife = {});

// Takes ALock (any lockable) and returns it held, serving the main thread's queue as
// WaitServing does: the holder may be a worker waiting for the main thread right then.
// With ALife (the life core of the object the lock belongs to) the result holds nothing
// (owns_lock() False) when the object was freed meanwhile: the caller then returns at
// once, touching nothing of it, the lock included.
template <class M>
[[nodiscard]] std::unique_lock<M> LockServing(M& ALock, PLife ALife = {}) {
  std::unique_lock<M> g(ALock, std::defer_lock);
  if (!WaitServing(
          [&g](Cardinal AMilliseconds) {
            if (AMilliseconds == 0) return g.try_lock();
            g.lock();
            return true;
          },
          std::move(ALife)))
    (void)g.release();
  return g;
}

}  // namespace Handlers
