// The stop of the player: Stop (which cancels an open in progress or closes the open
// stream), Shutdown and the teardown of the destructors, and the gate through which the
// stream's threads call the host's handlers.
//
// Stop first moves the open/stop phase (TOpenPhase, FFBasePlay.h) one step: an open in
// progress is cancelled there, under FPhaseLock, whatever thread Stop is called on. Then
// it closes: the open stream through the play loop's quit (or from the caller's thread
// when the play loop does not take it), a cancelled open by letting it run out on its own
// thread. Lock order: the stream lock, then FPhaseLock.
#include "components/FFBasePlay.h"
#include "platform/Format.h"
#include "platform/Threads.h"
#include "runtime/Handlers.h"
#include "runtime/MyUtils.h"

namespace FFBasePlay {

using FFLogWorker::llFatal;
using MyUtils::GAppTerminated;

// ---- Shutdown ------------------------------------------------------------------------------

const Handlers::TCallFrame* TFFBasePlayer::HandlerWaitedFor() const {
  return CPlayerContract.FindFrame(this, [](const Handlers::TCallKind& ARow) {
    return ARow.WaitedBy != Handlers::TWaitedBy::Nobody;
  });
}

const Handlers::TCallFrame* TFFBasePlayer::StreamThreadHandler() const {
  return CPlayerContract.FindFrame(this,
                                   [](const Handlers::TCallKind& ARow) { return ARow.EndWaits; });
}

void TFFBasePlayer::Shutdown() {
  // A thread of the player runs this handler or waits for it: nothing of the teardown
  // can end before the handler returns. The stream (or the open) is asked to stop; the
  // teardown is left to delete or a later Shutdown.
  if (const Handlers::TCallFrame* f = CPlayerContract.FindFrame(
          this, [](const Handlers::TCallKind& ARow) {
            return ARow.Shutdown != Handlers::TShutdownFrom::Completes;
          })) {
    if (CPlayerContract.Row(f->Kind).Shutdown == Handlers::TShutdownFrom::Asks) Stop(false);
    return;
  }
  if (HoldsStreamLock()) {
    // The play loop, and the completion of an open on the read thread that the teardown
    // would cancel, wait for the stream lock that the caller holds: they end only once it
    // lets go. The stream is asked to stop, as from a handler.
    ReportError("Cannot shut down while holding the stream lock (LockStream): the stream is "
                "asked to stop; call Shutdown again once the lock is let go.",
                true);
    Stop(false);
    return;
  }
  Teardown();
}

void TFFBasePlayer::Teardown() {
  // A thread of the player that runs a handler (or waits for it: OnBeforeFindStreamInfo
  // on the main thread, OnFileOpen of an open completed on the read thread) goes on
  // using the player once the handler returns, and cannot end before: a free from there
  // is refused.
  if (const Handlers::TCallFrame* f = CPlayerContract.FindFrame(
          this, [](const Handlers::TCallKind& ARow) {
            return ARow.Free() == Handlers::TFreeFrom::Refused;
          }))
    Handlers::RefuseFreeFromHandler(CPlayerContract.Unit, f->Kind,
                                   [this](const std::string& AText) { Log(llFatal, AText); });
  // From here on no event reaches the host; an open in progress is cancelled (its stream
  // aborted) and runs out first: its read thread uses this player until then.
  (void)Step(TOpenStep::Shutdown);
  // An open whose OnFileOpen or OnOpenFailed runs on this thread is over once that
  // handler returns.
  if (!CPlayerContract.InEvent(this, "OnFileOpen") &&
      !Handlers::InCall(this, COpenFailedHandler)) {
    if (Handlers::InCall(this, CWaitedOpen)) {
      // A waited Open on this thread waits below for the read thread's verdict, and
      // touches nothing once this free returns: its stream is released here.
      if (TVideoState* is = FOpeningStream.load()) {
        (void)ServeUntil([is] {
          const TReadLife l = is->read_life.load();
          return l != TReadLife::Opening && l != TReadLife::Failed;
        });
        {
          std::lock_guard<std::mutex> g(FPhaseLock);
          if (FOpeningStream.load() == is)
            FOpeningStream = nullptr;
          else
            is = nullptr;
        }
        FreeStream(is);
      }
      (void)Step(TOpenStep::End);
    }
    (void)ServeUntil([this] { return !Opening(); });
  }
  // Then the stream is closed and every thread of this player has ended before anything
  // it uses goes.
  StopStream(true);
  JoinWorkerThreads();
  StopEventThread();
  DropDisplay();
  FHostGuard.Clear();
}

void TFFBasePlayer::ShutdownFrom(const std::type_info& AClass) {
  // The destructor of the host's class has run with the player's threads still going:
  // they may have called its overrides and bound handlers meanwhile.
  FHostGuard.CheckDestroy(AClass, "FFBasePlay",
                          [this](const std::string& AText) { Log(llFatal, AText); });
  Teardown();
}

void TFFBasePlayer::BeforeDestruction() {
  Teardown();
  TFFBaseComponent::BeforeDestruction();
}

// ---- Stop ----------------------------------------------------------------------------------

void TFFBasePlayer::Stop(bool AWait) {
  // The phase first: an open that runs now is cancelled at its next step, wherever it is
  // (or whatever wait of it serves this call).
  (void)Step(TOpenStep::Stop);
  if (!AWait) {
    StopStream(false);
    return;
  }
  const Handlers::PLife life = FLife;
  StopStream(true);
  if (!life->Alive()) return;
  // Nothing of the player runs any more (a wait that was only asked for, from a handler,
  // leaves the stream or its open behind): its class may go without Shutdown.
  if (!FStream.load() && !Opening() &&
      FPlayDone.WaitFor(0) == Platform::TWaitResult::wrSignaled)
    FHostGuard.Clear();
}

bool TFFBasePlayer::OpenOwnsStream(TOpenPhase APhase) const {
  switch (APhase) {
    case TOpenPhase::Reading:
    case TOpenPhase::HandedOver:
    case TOpenPhase::Cancelled:
    case TOpenPhase::Failed:
    case TOpenPhase::ShuttingDown:
      return true;
    case TOpenPhase::Completing:
    case TOpenPhase::Starting:
      // A TryOpen's completion is committed: its stream is stopped as the open one. An
      // Open's is not until Open returns.
      return FOpenWaited;
    default:
      return false;
  }
}

void TFFBasePlayer::StopStream(bool AWait) {
  // The stream closes only once a handler on one of its threads has returned: from there
  // the stop is asked for, and psStop follows.
  if (StreamThreadHandler()) AWait = false;
  TStopTarget target;
  {
    std::unique_lock<std::recursive_mutex> g(FStreamLock, std::defer_lock);
    if (!LockStreamFromCall(g)) return;
    {
      // Either the stream is open (and stays so under the stream lock), or it belongs to
      // the open in progress and cannot be handed over, completed or freed meanwhile.
      std::lock_guard<std::mutex> o(FPhaseLock);
      target.Open = OpenOwnsStream(FPhase.load());
      target.Waited = FOpenWaited;
      target.Stream = FStream.load();
      target.Serial = FStreamSerial.load();
    }
    // Nothing open: an open that may be blocking in I/O is cancelled (its stream was
    // aborted by the phase's step; a stream the open has not made yet learns it here).
    if (!target.Stream) IOActivityTime = 0;
    if (target.Open) {
      // OnFileOpen of a waited Open (or of an open Shutdown ended) on this thread: the
      // completion fails once the handler returns, and closes nothing more.
      if (target.Stream && AWait && Handlers::InCall(this, CFileOpenHandler)) CloseStream();
    } else if (target.Stream && !AskStreamToStop(target.Stream, AWait, g)) {
      return;  // closed (or refused) here, under the lock
    }
  }
  if (!AWait) return;
  if (target.Open)
    WaitStoppedOpen(target.Waited);
  else if (target.Stream)
    WaitStreamClosed(target.Stream, target.Serial);
}

bool TFFBasePlayer::AskStreamToStop(TVideoState* is, bool AWait,
                                    std::unique_lock<std::recursive_mutex>& ALock) {
  if (is->paused) stream_toggle_pause(is);
  is->step = 0;
  (void)StreamStep(TStreamStep::Stop);
  RequestQuit();
  if (!AWait) return true;
  if (CPlayerContract.InEvent(this, "OnFileOpen")) {
    // OnFileOpen of a TryOpen: the play thread starts only after this handler, so nobody
    // else would close.
    if (Handlers::InCall(this, CFileOpenOnReadThreadHandler)) {
      // Closing joins the read thread, which runs this handler.
      ReportError("Cannot wait for the stop in OnFileOpen on the read thread: the stream "
                  "closes once the open has completed.", true);
      return false;
    }
    CloseStream();
    return false;
  }
  if (HoldsStreamLock()) {
    // The caller holds the stream lock, so the play loop cannot take the quit: the stream
    // is closed here, and the play thread ends once the caller lets go. An open completed
    // on the read thread is completed first (OnFileOpen is raised for it).
    if (!ServeUntil([this] { return !Opening(); })) {
      // A handler run meanwhile freed the player, lock and all.
      (void)ALock.release();
      return false;
    }
    CloseStream();
    return false;
  }
  return true;
}

void TFFBasePlayer::WaitStoppedOpen(bool AWaited) {
  // Nothing of the cancelled open reaches the host once this returns: the handler calls
  // its stream's threads have under way end first, and an asynchronous open ends (its
  // failure raised) unless this comes from a handler that its end waits for. A waited
  // Open's caller sees it fail.
  WaitStreamHandlers();
  if (!AWaited && !CPlayerContract.InEvent(this, "OnBeforeFindStreamInfo") &&
      !CPlayerContract.InEvent(this, "OnFileOpen"))
    WaitOpenEnded();
}

void TFFBasePlayer::WaitStreamClosed(TVideoState* is, std::uint64_t ASerial) {
  // Every wait below serves the main thread's queue: events of every object (this
  // player's, another player's, the logger's) stay on the main thread meanwhile. A
  // handler run between passes may free the player (on psStop, say), or open another
  // stream once this one has closed: that one stays, and its play thread is not waited
  // for. Gone: closed, or withdrawn by the read thread (a completion that Shutdown
  // ended); the number tells a stream opened since at the same address.
  auto closed = [&] { return FStreamSerial.load() != ASerial || FStream.load() != is; };
  auto pass = [&] {
    // The play loop's turn: it takes the quit within one refresh step.
    if (FPlayDone.WaitFor(10) == Platform::TWaitResult::wrSignaled) return true;
    if (closed()) return true;
    std::unique_lock<std::recursive_mutex> g(FStreamLock, std::defer_lock);
    if (!TryLockStreamFor(g, 10)) return false;
    // Still the stream stopped, and open while the lock is held.
    if (closed()) return true;
    // A stream that its open still holds (its completion, on the read thread, ends the
    // open first) is left to the play loop, which takes the quit once released. One
    // that the play loop did not close in its turn (busy outside the stream lock, or not
    // running) is closed from here.
    if (Opening() || StreamPhase() == TStreamPhase::Held) {
      RequestQuit();
      return false;
    }
    return CloseStreamServing(is);
  };
  if (!ServeUntil(pass)) return;
  if (GAppTerminated &&
      !Handlers::WaitServing(
          [this](Platform::Cardinal AMilliseconds) {
            for (;;) {
              {
                std::unique_lock<std::recursive_mutex> g(FStreamLock);
                TVideoState* is = FStream.load();
                if (!is || CloseStreamServing(is)) return true;
              }
              if (AMilliseconds != Platform::INFINITE) return false;
              Platform::Sleep(1);
            }
          },
          FLife))
    return;
  // A stream handed over since is another one's: the stopped one's play thread was
  // joined before (and the play-done event reset for the new one).
  (void)ServeUntil([&] {
    return FPlayDone.WaitFor(0) == Platform::TWaitResult::wrSignaled ||
           FStreamSerial.load() != ASerial;
  });
}

bool TFFBasePlayer::CloseStreamServing(TVideoState* is) {
  // Joining the stream's threads would block the main thread while one of them waits for
  // it (a video hook's bitmap, a host stream read on the main thread, a log line): they
  // are told to end first, and the caller's wait serves the queue until they have.
  is->Abort();
  if (is->auddec.queue) decoder_signal_abort(&is->auddec, &is->sampq);
  if (is->viddec.queue) decoder_signal_abort(&is->viddec, &is->pictq);
  if (is->subdec.queue) decoder_signal_abort(&is->subdec, &is->subpq);
  if (is->read_life != TReadLife::Left || is->auddec.running || is->viddec.running ||
      is->subdec.running)
    return false;
  CloseStream();
  return true;
}

// ---- The gate of the stream's handlers ---------------------------------------------------------

bool TFFBasePlayer::BeginStreamHandler() {
  std::lock_guard<std::mutex> g(FPhaseLock);
  const TOpenPhase p = FPhase.load();
  if (p == TOpenPhase::Cancelled || p == TOpenPhase::ShuttingDown || p == TOpenPhase::ShutDown)
    return false;
  ++FStreamHandlers;
  return true;
}

void TFFBasePlayer::EndStreamHandler() {
  std::lock_guard<std::mutex> g(FPhaseLock);
  --FStreamHandlers;
}

void TFFBasePlayer::WaitStreamHandlers() {
  (void)ServeUntil([this] {
    std::lock_guard<std::mutex> g(FPhaseLock);
    return FStreamHandlers == 0;
  });
}

}  // namespace FFBasePlay
