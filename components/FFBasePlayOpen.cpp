// The open of the player and its phases: Open and TryOpen, the hand-over of a stream from
// the read thread (or the caller of a waited Open) to the open stream, the completion
// (OnFileOpen, then the threads), and the failure of an open (OnOpenFailed, once).
//
// Where the open/stop life is lives in one field, FPhase (TOpenPhase in FFBasePlay.h),
// changed only by StepLocked below, under FPhaseLock. Each step of an open asks it whether
// it may go on: a Stop moves an open in progress to Cancelled (Preparing to
// PreparingStopped) and aborts its stream, Shutdown to ShuttingDown, and the open then
// runs out at its next step, on whichever thread that step is (the caller of Open, the
// read thread, the main thread's queue, the fail thread). Lock order: the stream lock,
// then FPhaseLock (see FFBasePlay.h).
#include <chrono>

#include "components/FFBasePlay.h"
#include "platform/Format.h"
#include "platform/Threads.h"
#include "runtime/FFLoad.h"
#include "runtime/Handlers.h"
#include "runtime/MyUtils.h"
#include "runtime/SDL2Stubs.h"

namespace FFBasePlay {

using MyUtils::GAppTerminated;
using Platform::Format;

// ---- The phase -----------------------------------------------------------------------------

bool TFFBasePlayer::OpenRuns(TOpenPhase APhase) {
  switch (APhase) {
    case TOpenPhase::Reading:
    case TOpenPhase::HandedOver:
    case TOpenPhase::Completing:
    case TOpenPhase::Starting:
    case TOpenPhase::Cancelled:
    case TOpenPhase::Failed:
    case TOpenPhase::ShuttingDown:
      return true;
    default:
      return false;
  }
}

bool TFFBasePlayer::Opening() const { return OpenRuns(FPhase.load()); }

bool TFFBasePlayer::OpenWaited() {
  std::lock_guard<std::mutex> g(FPhaseLock);
  return FOpenWaited;
}

TFFBasePlayer::TOpenPhase TFFBasePlayer::Step(TOpenStep AStep, std::uint64_t ASerial) {
  std::lock_guard<std::mutex> g(FPhaseLock);
  return StepLocked(AStep, ASerial);
}

TFFBasePlayer::TOpenPhase TFFBasePlayer::StepLocked(TOpenStep AStep, std::uint64_t ASerial) {
  using P = TOpenPhase;
  const P from = FPhase.load();
  // A nested Open (from a handler that a wait of Preparing served) has taken the phase
  // over: the steps of the earlier one no longer apply.
  if (ASerial != 0 && ASerial != FOpenSerial) return from;
  P to = from;
  // The stream of the open in progress, aborted when the open is cancelled: not yet
  // published, or published but not committed.
  auto abort_open_stream = [&] {
    if (TVideoState* is = FOpeningStream.load()) is->Abort();
    if (from == P::HandedOver || from == P::Completing || from == P::Starting)
      if (TVideoState* is = FStream.load()) is->Abort();
  };
  switch (AStep) {
    case TOpenStep::Begin:
      if (from == P::Idle || from == P::Preparing || from == P::PreparingStopped) {
        to = P::Preparing;
        ++FOpenSerial;
      }
      break;
    case TOpenStep::Stop:
      // Counted: the Opens still waiting for the previous open to end stop at their Begin.
      ++FStops;
      if (from == P::Preparing) {
        to = P::PreparingStopped;
      } else if (from == P::Reading || from == P::HandedOver ||
                 ((from == P::Completing || from == P::Starting) && FOpenWaited)) {
        abort_open_stream();
        to = P::Cancelled;
      }
      break;
    case TOpenStep::Shutdown:
      if (from == P::Idle || from == P::Preparing || from == P::PreparingStopped) {
        to = P::ShutDown;
      } else if (OpenRuns(from) && from != P::ShuttingDown) {
        // A TryOpen's completion under way runs out as well: it starts no thread.
        abort_open_stream();
        to = P::ShuttingDown;
      }
      break;
    case TOpenStep::Read:
      if (from == P::Preparing) to = P::Reading;
      if (from == P::PreparingStopped) to = P::Cancelled;
      break;
    case TOpenStep::HandOver:
      if (from == P::Reading) {
        to = P::HandedOver;
        SetStreamPhaseLocked(TStreamPhase::Held);
      }
      break;
    case TOpenStep::Complete:
      if (from == P::HandedOver || from == P::Reading) {
        if (from == P::Reading) SetStreamPhaseLocked(TStreamPhase::Held);
        to = P::Completing;
      }
      break;
    case TOpenStep::Commit:
      if (from == P::Completing) to = P::Starting;
      break;
    case TOpenStep::Start:
      if (from == P::Starting) {
        to = P::Idle;
        if (FStreamPhase == TStreamPhase::Held) SetStreamPhaseLocked(TStreamPhase::Running);
      }
      break;
    case TOpenStep::ReadFailed:
      if (from == P::Reading) to = P::Failed;
      break;
    case TOpenStep::End:
      if (from == P::ShuttingDown) {
        to = P::ShutDown;
      } else if (from != P::ShutDown) {
        to = P::Idle;
      }
      break;
  }
  FPhase = to;
  return to;
}

TFFBasePlayer::TStreamPhase TFFBasePlayer::StreamStep(TStreamStep AStep) {
  std::lock_guard<std::mutex> g(FPhaseLock);
  return StreamStepLocked(AStep);
}

TFFBasePlayer::TStreamPhase TFFBasePlayer::StreamStepLocked(TStreamStep AStep) {
  using S = TStreamPhase;
  const S from = FStreamPhase.load();
  switch (AStep) {
    case TStreamStep::Stop:
      if (from == S::Held || from == S::Running) SetStreamPhaseLocked(S::Stopping);
      break;
    case TStreamStep::Close:
      if (FStream.load() && from != S::Closed) SetStreamPhaseLocked(S::Closing);
      break;
    case TStreamStep::Closed:
      SetStreamPhaseLocked(S::Closed);
      break;
  }
  return FStreamPhase.load();
}

void TFFBasePlayer::SetStreamPhaseLocked(TStreamPhase APhase) { FStreamPhase = APhase; }

bool TFFBasePlayer::StreamClosing(const TVideoState* is) const {
  // Read lock-free, in the reverse of the order in which the hand-over writes them (the
  // closing moves the phase to Closing before it takes the stream out; a stream handed
  // over later has a larger number, written before its phase).
  const TVideoState* opening = FOpeningStream.load();
  const TStreamPhase phase = FStreamPhase.load();
  const std::uint64_t serial = is->hand_over_serial.load();
  // Still its open's (a waited Open's read thread reads before the hand-over), or let go
  // by its open to be freed.
  if (opening == is) return false;
  if (serial == 0) return true;
  // The phase names this stream while its number is the latest handed over and it is
  // still published.
  if (serial != FStreamSerial.load() || FStream.load() != is) return true;
  return phase == TStreamPhase::Closing || phase == TStreamPhase::Closed;
}

// ---- Open --------------------------------------------------------------------------------

bool TFFBasePlayer::Open(const std::string& AFileName, Platform::HWND AScreenHandle,
                         const std::string& AOptions) {
  return DoOpen(AFileName, AScreenHandle, AOptions, true);
}

bool TFFBasePlayer::TryOpen(const std::string& AFileName, Platform::HWND AScreenHandle,
                            const std::string& AOptions) {
  return DoOpen(AFileName, AScreenHandle, AOptions, false);
}

bool TFFBasePlayer::DoOpen(const std::string& AFileName, Platform::HWND AScreenHandle,
                           const std::string& AOptions, bool AWaitOpen) {
  if (ShutDownBegun()) {
    // No event would reach the host any more, nor would Shutdown run again for it.
    ReportError("Cannot open: the player has been shut down (Shutdown).", true);
    return false;
  }
  if (CPlayerContract.InEvent(this, "OnFileOpen")) {
    // The open whose OnFileOpen this is completes only after the handler.
    ReportError("Cannot open from OnFileOpen: the current open completes after it.", true);
    return false;
  }
  if (const Handlers::TCallFrame* f = HandlerWaitedFor()) {
    // The stream (or the open) that this handler belongs to goes on once it returns, and
    // must end before another one opens.
    ReportError(Format("Cannot open from the %s: the current stream goes on only once it has "
                       "returned.",
                       f->Kind),
                true);
    return false;
  }
  // Learns whether a handler run in one of the waits below freed the player.
  const Handlers::PLife life = FLife;
  FHostGuard.Enter();
  // 1. An open still in progress gets about a second to finish. Its completion and its
  // events run on the main thread meanwhile, as the host expects them there. A Stop
  // meanwhile stops this Open too.
  std::uint64_t stops_before;
  {
    std::lock_guard<std::mutex> g(FPhaseLock);
    stops_before = FStops;
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  if (!ServeUntil([&] { return !Opening() || std::chrono::steady_clock::now() >= give_up; }))
    return false;
  if (Opening()) {
    ReportError("Current trying open is not completed.", true);
    return false;
  }
  SetLastErrMsg("");
  if (!FFmpegLibrariesLoaded()) {
    ReportError("FFmpeg libraries not loaded.", true);
    return false;
  }
  if (!FFLoad::FFLoader->Loaded(FFLoad::TLibraries{FFLoad::SDL2}) || !SDL2Stubs::SDL_Init) {
    ReportError("SDL2 not loaded.", true);
    return false;
  }
  // The open begins: from here on its phase tells where it is.
  std::uint64_t serial = 0;
  {
    std::lock_guard<std::mutex> g(FPhaseLock);
    const TOpenPhase phase = StepLocked(TOpenStep::Begin);
    if (phase == TOpenPhase::Preparing) {
      serial = FOpenSerial;
      FOpenWaited = AWaitOpen;
      if (FStops != stops_before) (void)StepLocked(TOpenStep::Stop);
    }
  }
  if (serial == 0) {
    ReportError(ShutDownBegun() ? "Cannot open: the player has been shut down (Shutdown)."
                                : "Current trying open is not completed.",
                true);
    return false;
  }

  // The waits below serve the main thread's queue: a handler run there may free the
  // player, shut it down, or open another stream, which then stays (this open fails).
  // So may a host's SetScreenHandle (an override, or the OnLog of a line it logs).
  auto still_ours = [&] {
    if (!life->Alive()) return false;
    const char* lost = nullptr;
    {
      std::lock_guard<std::mutex> g(FPhaseLock);
      if (serial != FOpenSerial)
        lost = "Another open began while this one prepared.";
      else if (FPhase == TOpenPhase::ShutDown)
        lost = "Cannot open: the player has been shut down (Shutdown).";
    }
    // Reported once FPhaseLock is let go: a synchronous log runs the host's OnLog right
    // here, which may call the player.
    if (lost) ReportError(lost, true);
    return lost == nullptr;
  };
  bool ok = StartSDL();
  if (ok) {
    // A stream still open is closed first, keeping the range ("ss", "t" and the
    // range-end action) while Preparing: its threads read the option targets that the
    // per-open defaults and the parse below write. Its play thread is joined too: a
    // stream that closed by itself may still be releasing the options context.
    StopStream(true);
    if (!still_ours()) return false;
    StopEventThread();
    if (!still_ours()) return false;
    JoinWorkerThreads();
    if (!still_ours()) return false;

    // Per-open defaults; "ss", "t", "framedrop" and "rdftspeed" stay as they are.
    audio_disable = video_disable = subtitle_disable = display_disable = 0;
    FreeOptionStrings();
    seek_by_bytes = -1;
    fast = genpts = lowres = 0;
    decoder_reorder_pts = -1;
    infinite_buffer = -1;
    autorotate = 1;
    find_stream_info = 1;
    filter_nbthreads = 0;
    start_paused = 0;
    convert_colorspace = 0;
    max_frame_duration = 0.0;
    memory_stream = 0;
    file_iformat = nullptr;
    FCustomFormat = false;
    ok = ParseOptions(AOptions);
  }
  if (ok && audio_disable && (video_disable || display_disable)) {
    ReportError("Cannot disable audio and video/display at the same time.", true);
    ok = false;
  }
  if (ok && duration != AV_NOPTS_VALUE && duration <= 0) {
    // A range that ends where it starts (or before) is passed at once, and seeking back
    // to its start would pass it again, for ever. The refused range is not kept for the
    // next open.
    ReportError(Format("Invalid playing range: the duration (-t) must be above 0, not %g s.",
                       static_cast<double>(duration) / AV_TIME_BASE),
                true);
    start_time = AV_NOPTS_VALUE;
    duration = AV_NOPTS_VALUE;
    ok = false;
  }
  if (!ok) {
    // Failures before the stream exists are raised on the caller's thread.
    OpenFailed(serial);
    return false;
  }

  // The previous stream's reports and events.
  FReports.Clear();
  FLastPosition = AV_NOPTS_VALUE;
  FLastBytes = -1;
  (void)MyUtils::MyProcessMessages();
  if (!still_ours()) return false;
  FEventQueue.Clear();
  if (Phase() == TOpenPhase::PreparingStopped) {
    // Called (or served) in one of the waits above: the previous stream is closed, and
    // the new one never begins.
    ReportError(COpenCancelled, true);
    OpenFailed(serial);
    return false;
  }

  // Stored first: once the read thread runs, the fail thread may raise OnOpenFailed
  // (whose handler may free the player) before this call returns. A stream that does not
  // open clears it.
  {
    std::lock_guard<std::mutex> g(FFileNameLock);
    FFileName = AFileName;
  }
  try {
    SetScreenHandle(AScreenHandle);
    if (!still_ours()) return false;
    const bool opened = stream_open(AFileName, file_iformat, serial, AWaitOpen, start_paused != 0);
    if (!life->Alive()) return false;
    if (!opened) {
      CloseStream();
      // The read thread's failure of a waited open, and a waited open that a Stop
      // cancelled (whatever it was doing then), are raised here, with the stream gone.
      // A stream that could not be set up ends the open without the event.
      const TOpenPhase phase = Phase();
      if (phase == TOpenPhase::Cancelled || phase == TOpenPhase::PreparingStopped)
        ReportError(COpenCancelled, true);
      if (phase == TOpenPhase::Cancelled || phase == TOpenPhase::PreparingStopped ||
          phase == TOpenPhase::Failed || phase == TOpenPhase::ShuttingDown) {
        OpenFailed(serial);
      } else {
        (void)Step(TOpenStep::End, serial);
      }
      return false;
    }
  } catch (...) {
    (void)Step(TOpenStep::End, serial);
    throw;
  }
  // Nothing of the player is touched after the completion: OnFileOpen may free it.
  if (AWaitOpen) return OpenCompleted(false);
  return true;
}

void TFFBasePlayer::OpenFailed(std::uint64_t ASerial) {
  // The open is over before the host hears of it: the handler may open again or free the
  // player.
  if (Step(TOpenStep::End, ASerial) == TOpenPhase::Idle && OnOpenFailed.Assigned())
    OnOpenFailed(this);
}

void TFFBasePlayer::RaiseOpenFailedOf(TFFBasePlayer* APlayer) {
  // The fail thread waits for this handler.
  const Handlers::TCallScope mark(APlayer, COpenFailedHandler);
  APlayer->OpenFailed();
}

// ---- Hand-over and completion ------------------------------------------------------------

void TFFBasePlayer::CompleteOpenLater() {
  // Raised from the main thread's queue: the read thread goes on reading, so that a
  // handler of OnFileOpen may stop the stream (joining the read thread) or free the player.
  Handlers::PostToMainThread(FLife, [this] { (void)OpenCompleted(false); });
}

bool TFFBasePlayer::HandOverStream(TVideoState* is, bool ACommit) {
  {
    std::lock_guard<std::mutex> g(FPhaseLock);
    // Taken by Shutdown (a free from a handler that the waited Open's wait served).
    if (FOpeningStream.load() != is) return false;
    if (FPhase == TOpenPhase::Reading && !is->abort_request) {
      FPlayDone.ResetEvent();
      // In this order (the step makes the stream Held): StreamClosing reads them
      // lock-free in the reverse one.
      FStream = is;
      is->hand_over_serial = ++FStreamSerial;
      (void)StepLocked(ACommit ? TOpenStep::Complete : TOpenStep::HandOver);
      FOpeningStream = nullptr;
      return true;
    }
  }
  ReportError(COpenCancelled, true);
  return false;
}

void TFFBasePlayer::CancelCompletion() {
  {
    std::unique_lock<std::recursive_mutex> g(FStreamLock);
    CloseStream();
  }
  // A play thread started for the stream leaves without playing it (it was Held).
  JoinPlayThread();
  FPlayDone.SetEvent();
  ReportError(COpenCancelled, true);
  // Nothing of the player is touched after the handler.
  OpenFailed();
}

void TFFBasePlayer::WaitOpenEnded() {
  if (!ServeUntil([this] { return !Opening(); })) return;
  // Raised off the main thread (TriggerEventInMainThread off), OnOpenFailed follows the
  // end of the open.
  JoinFailThread();
}

void TFFBasePlayer::RaiseBeforeFindStreamInfoOf(TFFBasePlayer* APlayer) {
  // A cancelled open raises nothing more but its failure.
  if (!APlayer->FOpeningContext || APlayer->Phase() != TOpenPhase::Reading) return;
  const Handlers::TCallScope mark(APlayer, CBeforeFindStreamInfoHandler);
  APlayer->OnBeforeFindStreamInfo(APlayer, APlayer->FOpeningContext);
}

void TFFBasePlayer::RaiseFileOpenOf(TFFBasePlayer* APlayer) {
  const Handlers::TCallScope mark(APlayer, CFileOpenHandler);
  APlayer->DoFileOpen();
}

void TFFBasePlayer::RaiseFileOpenOnReadThreadOf(TFFBasePlayer* APlayer) {
  const Handlers::TCallScope mark(APlayer, CFileOpenOnReadThreadHandler);
  APlayer->DoFileOpen();
}

bool TFFBasePlayer::RaiseFileOpen(std::int64_t ADuration, int AFrameWidth, int AFrameHeight,
                                  int& AWidth, int& AHeight) {
  if (!OnFileOpen.Assigned()) return true;
  const Handlers::PLife life = FLife;
  OnFileOpen(this, ADuration, AFrameWidth, AFrameHeight, AWidth, AHeight);
  return life->Alive();
}

bool TFFBasePlayer::OpenCompleted(bool AOnReadThread) {
  // On the read thread the stream was handed over committed (Completing); elsewhere the
  // completion begins now, unless a Stop cancelled the open (or Shutdown began) first.
  if (!AOnReadThread && Step(TOpenStep::Complete) != TOpenPhase::Completing) {
    CancelCompletion();
    return false;
  }
  // The handler may run on another thread (SyncCall from a caller of Open that is not
  // the main thread).
  const Handlers::PLife life = FLife;
  TVideoState* is = FStream.load();
  if (is) FDecoder->SetFormatContext(is->ic);
  if (Phase() == TOpenPhase::Completing) {
    SyncCall(AOnReadThread ? &TFFBasePlayer::RaiseFileOpenOnReadThreadOf
                           : &TFFBasePlayer::RaiseFileOpenOf);
    if (!life->Alive()) return false;
  }
  // Every thread of the stream starts before the open ends (Start), which is the last
  // step here, so that a Stop that begins before an Open returns still cancels it: the
  // play thread waits until it is released, the event thread has nothing to deliver
  // meanwhile. A Stop from OnFileOpen cancelled a waited Open before, or Shutdown began
  // meanwhile: the open fails (raising nothing once Shutdown began).
  if (Step(TOpenStep::Commit) == TOpenPhase::Starting) {
    TPlayThread* play = StartPlayThread();
    StartEventThreads();
    // A TryOpen's stream that a Stop stopped, or closed from its OnFileOpen, is played
    // still: the play loop reports its start and end.
    const bool started = Step(TOpenStep::Start) == TOpenPhase::Idle;
    ReleasePlayThread(play, started);
    if (started) return true;
    StopEventThread(true);
  }
  if (!AOnReadThread) {
    CancelCompletion();
    return false;
  }
  // The read thread cannot close its own stream: it withdraws it, and the fail thread
  // closes it and raises the failure, as for any open that fails there.
  {
    // Only Shutdown ends a TryOpen's completion, and Shutdown waits for the open only
    // where its caller does not hold the stream lock (a holder's Shutdown, also from a
    // handler served in a holder's wait for the open, only asks): the holder lets go
    // without waiting for this thread.
    std::unique_lock<std::recursive_mutex> s(FStreamLock);
    std::lock_guard<std::mutex> g(FPhaseLock);
    FOpeningStream = FStream.exchange(nullptr);
    (void)StreamStepLocked(TStreamStep::Closed);
  }
  FDecoder->SetFormatContext(nullptr);
  FPlayDone.SetEvent();
  ReportError(COpenCancelled, true);
  return false;
}

}  // namespace FFBasePlay
