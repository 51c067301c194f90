// The engine half of the player component: a port of the playback tool packaged as a
// component. It owns the option table and option parsing, the public operations (open,
// stop, pause, resume, seek), library and SDL start-up, the player's events and threads,
// and declares the rendering operations that the output class supplies.
//
// Threads of an open player:
// - the caller's thread (normally the main thread): every public operation;
// - the read thread (SDL, "read_thread"): opens the input (unless the open runs in the
//   caller) and feeds the packet queues; it hands an open that was not waited for to
//   the main thread, which completes it (OnFileOpen, the threads below) from its queue;
// - the decoder threads (SDL, "audio_decoder", "video_decoder", "subtitle_decoder");
// - SDL's audio thread: the audio callback;
// - the play thread (TPlayThread): the play loop, which handles the player's event queue
//   and calls video_refresh;
// - the event thread (TFFEventThread): delivers position and state reports to the host
//   through the hidden message window (0x401 posted, 0x402 sent);
// - the fail thread (TFailThread): closes a stream whose open (one that nobody waits for)
//   failed on the read thread and raises OnOpenFailed; a waited Open raises it itself;
// - one SDL event thread per process (TSDLEventThread): pumps SDL and forwards window
//   and quit events to the players.
//
// Locks of the player, its output side (components/FFPlay.h) included, in the order they
// may be taken (a lock is only ever taken while holding locks above it):
// 1. the stream lock (LockStream): the play loop around event handling and
//    video_refresh (the output side lets go of it while it makes its display, see
//    WithoutStreamLock); Stop's wait while it decides to close from the caller's thread; the
//    public operations while they touch the open stream (a stream that closes on its own
//    is then never freed under them; on the main thread they serve its queue while they
//    wait for it, as its holder may be closing the stream, joining a thread that waits
//    for the main thread). A stream is closed under it, and closing joins the
//    read and decoder threads: those threads never wait for it (the read thread hands
//    the range-end action to the play loop; a host's call from a handler on one of them
//    only tries it, and gives up once the stream closes), but for the read thread's
//    withdrawal of an open whose completion Shutdown ended there: Shutdown waits for
//    the open only where its caller does not hold the lock;
// 2. the output side's FDisplayLock: window, renderer and textures. The play loop only
//    tries it and skips its work when it is busy; ChangeScreenHandle tries it and
//    SetScreenHandle retries every 10 ms, so neither side waits for the other. Outside
//    it, no thread has an OpenGL renderer's context current (ReleaseRenderContext), as
//    any thread may close the display. The list of host windows (FFPlay.cpp) is taken
//    inside it; under that list a player claiming a host window only tries the
//    FDisplayLock of the idle player that holds the window (never waits for it);
// 3. the output side's FRenderLock: the renderer's draw calls that present (clear, fill,
//    present);
// 4. FPhaseLock: the player's phase, both halves (TOpenPhase: the open and the stop;
//    TStreamPhase: the open stream's life), the hand-over of a stream from opening to
//    open, and the count of the stream threads' handler calls in progress. The gate of
//    the stream's handlers takes it with any of the locks above held. Nothing is taken
//    under it but an event's own lock;
// 5. the player list's lock (process-wide): registration and the SDL event thread's
//    dispatch; it takes a player's event queue lock inside;
// 6. FPositionLock: the position reports (the play loop's, and the final one that goes
//    ahead of the end of playback on the read thread); it takes the ring's lock inside;
//    the output side's FBitmapLock (GetCurrentBitmap's converter, under the stream lock)
//    takes a picture's own lock inside;
// 7. leaves: the queues' own locks, the clocks' locks, the report ring's lock,
//    FDeliveredLock, a picture's own lock (TFrame::lock: queue_picture while filling it,
//    GetCurrentBitmap while converting it), the output side's FRectLock, and
//    SDL2Stubs::WindowLock (process-wide: each of SDL's window and renderer life calls,
//    kept apart from the SDL event thread's pump).
// SDLLoader's lock is held around the audio device open only.
//
// Handlers: the player keeps the handler contract of runtime/Handlers.h. Its
// events run on these threads:
// - OnPosition, OnPosition2 and OnState: the main thread, through the hidden window (the
//   event thread waits for OnState);
// - OnFileOpen and OnBeforeFindStreamInfo: the main thread with TriggerEventInMainThread
//   (the read thread waits for OnBeforeFindStreamInfo), else the thread that completes
//   the open (the caller of a waited Open, or the read thread);
// - OnOpenFailed: the caller of Open, or the fail thread's delivery (the main thread with
//   TriggerEventInMainThread; the fail thread waits for it);
// - OnError, OnFrameHook and the output side's video hook: the video thread; OnAudioHook:
//   SDL's audio thread; the output side's OnVideoRender: the play loop (under the stream
//   lock).
// The waits of the public operations on the main thread (Open, Stop(True), a waited
// Seek, Shutdown) serve its queue: the main-thread events of every object (this player's,
// another player's, the logger's) run there meanwhile, as at any other time. A closing
// from the main thread tells the stream's threads to end and serves the queue until
// they have, before it joins them (they may be waiting for the main thread).
// The player may be freed from OnPosition, OnPosition2, OnState, OnOpenFailed (also on
// the fail thread) and from OnFileOpen on the main thread; a free from the other events
// is refused. OnFileOpen runs before the open is complete: a call from there that would
// wait for the completion (a waited Seek, an Open) fails at once (LastErrMsg). A Stop
// from OnFileOpen of a waited Open cancels that Open: it returns False and OnOpenFailed
// follows, once (Stop(True) closes the stream at once). From OnFileOpen of a TryOpen it
// stops the stream, which the play thread then closes (Stop(True) closes it at once;
// on the read thread it cannot, and only asks, LastErrMsg telling so). The stream
// closes only once a handler on one of its threads (OnError, the hooks, OnVideoRender)
// has returned: from there Stop(True) asks for the stop as Stop(False) does, and a
// waited Seek or an Open fails at once. A stream that a handler replaces (Open,
// TryOpen) is reported stopped (psStop) before the next one plays, whichever handler it
// was.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "components/FFBaseComponent.h"
#include "components/FFBasePlayQueues.h"
#include "components/FFBasePlayState.h"
#include "components/FFDecode.h"
#include "platform/Dispatcher.h"
#include "platform/Sync.h"
#include "runtime/CmdUtils.h"
#include "runtime/Handlers.h"

namespace FormatConvert {
class TFormatConverter;
}
namespace Handlers {
struct TCallFrame;
}

namespace FFBasePlay {

using FFBaseComponent::TPlayState;
using FFBaseComponent::TSeekFlags;
using TNotifyEvent = Platform::TMethod<void(Platform::TObject* Sender)>;

constexpr Platform::Cardinal WM_PLAYER_POSITION = 0x401;  // posted
constexpr Platform::Cardinal WM_PLAYER_STATE = 0x402;     // sent

// What the range-end action does when the "ss"/"t" range or the file ends.
enum TRangeEndAction : int {
  reNothing = 0,
  reStop = 1,
  reSeekBack = 2,
  rePause = 3,
  rePauseSeekBack = 4,
  reReportEnd = 5,
};

// One report for the event thread: a position (microseconds, bytes) or a state.
struct TReport {
  int Kind = 0;  // 0 none, 1 position, 2 state, 3 end of delivery
  std::int64_t Position = 0;
  std::int64_t Bytes = 0;
  TPlayState State = FFBaseComponent::psStop;
  // A position's: the seeks asked for when it was read (the player's count of Seek
  // calls). One that a later Seek call makes stale is not delivered.
  std::uint64_t Seeks = 0;
};
constexpr int CReportPosition = 1;
constexpr int CReportState = 2;
constexpr int CReportEnd = 3;

// The ring of 10 reports between the engine and the event thread. A report of the same
// kind as the newest one replaces it (positions collapse into the latest), except that
// state reports never replace one another: every state reaches the host. A full ring
// drops its oldest report.
class TReportRing {
 public:
  static constexpr int CCapacity = 10;
  void Push(const TReport& AReport);
  // The oldest report, or one of kind 0 when the ring is empty (its event is then reset).
  TReport Pop();
  void Clear();
  int Count() const;
  // Set while reports wait.
  Platform::TEvent& Event() { return FEvent; }

 private:
  mutable std::mutex FLock;
  // Guarded by FLock.
  TReport FRing[CCapacity];
  int FRead = 0;
  int FCount = 0;
  Platform::TEvent FEvent{true, false};
};

class TPlayThread;
class TFFEventThread;
class TFailThread;

class TFFBasePlayer : public FFBaseComponent::TFFBaseComponent, public TPlayerCore {
 public:
  explicit TFFBasePlayer(Platform::TComponent* AOwner = nullptr);
  // Only delete runs BeforeDestruction: freed with delete, the player shuts down
  // (Shutdown) before any destructor of its classes runs, so no thread of it calls a
  // virtual operation or a bound handler of a descendant already destroyed. A player
  // destroyed otherwise (a member, on the stack, by std::make_shared or any smart
  // pointer that does not delete it) is shut down only by the destructor of each of its
  // classes that calls Shutdown: the output side's (TCustomPlayer, TZAVereve) and this
  // one. A class of the host derived from a player (one that overrides a virtual or
  // binds its own methods as handlers) must call Shutdown() first in its destructor,
  // before its own parts go; one that does not, destroyed that way after an open
  // that no Stop(True) has ended, ends the process with a text that says so
  // (ShutdownFrom, Handlers::THostGuard), every time. That refusal is a diagnostic: it
  // comes after the host's destructor, when the player's threads may have called the
  // destroyed class already; Shutdown() first is what makes the destruction safe.
  void BeforeDestruction() override;
  ~TFFBasePlayer() override;

  // Ends the player before its parts go: from here on no event reaches the host, an
  // open in progress is cancelled (its completion raises nothing), the stream is closed
  // and every thread of the player has ended. It may run more than once; an Open or
  // TryOpen afterwards fails (LastErrMsg). The destructor of a host class derived from a
  // player calls it first (see BeforeDestruction). Called from a handler that a free is
  // supported from, it leaves the thread that waits for that handler to end by itself.
  // Called from a handler that a thread of the player runs or waits for (see "Handlers"
  // above), it cannot wait for that thread: it asks the stream (or the open) to stop, as
  // Stop(False) does, and returns; delete or a later Shutdown ends the player. So too
  // while the calling thread holds the stream lock (LockStream), which the play loop and
  // the completion of an open wait for; LastErrMsg then says so. The player is freed only
  // once that lock is let go.
  void Shutdown();

  // ---- Libraries ----
  // FFLoader has loaded the player's libraries (the FFmpeg libraries, the C run-time and
  // SDL2).
  bool LibrariesLoaded() const;
  // Loads them from APath, then SoundTouch when present (its absence is only logged).
  bool LoadLibraries(const std::string& APath);

  // ---- Operations (main thread) ----
  // Opens AFileName with the ffplay-style AOptions and waits for the result; raises
  // OnOpenFailed and returns False on failure (LastErrMsg tells why).
  bool Open(const std::string& AFileName, Platform::HWND AScreenHandle = nullptr,
            const std::string& AOptions = "");
  // The same without waiting: the read thread opens the input and the main thread
  // completes the open from its queue, or the fail thread raises OnOpenFailed.
  bool TryOpen(const std::string& AFileName, Platform::HWND AScreenHandle = nullptr,
               const std::string& AOptions = "");
  // Closes the stream: with AWait returns once the play thread has ended. State() reads
  // psStop as soon as the stream is closed (Opened() False), and psStop is reported
  // then. An open in progress is cancelled instead, from whichever thread Stop is called
  // (also from a handler that a wait of that Open serves, before or after it has closed
  // the previous stream): an Open until it returns (a Stop from its OnFileOpen included),
  // a TryOpen until its completion begins (OnFileOpen is about to be raised). A cancelled
  // open never plays and always ends as a failed open: OnOpenFailed is raised for it
  // (once), a waited Open returns False with LastErrMsg "The open was cancelled by
  // Stop.". Once Stop(True) has returned, no picture, sample, hook call or event of the
  // stopped stream (or of the cancelled open, but for the failure of a waited Open, which
  // its caller raises) reaches the host; once Stop(False) has led to psStop, none does.
  // Stop(True) returns once a cancelled TryOpen has ended, except from inside its
  // OnBeforeFindStreamInfo or OnFileOpen, which that end waits for.
  void Stop(bool AWait);
  void Pause();
  void Resume();
  // Seeks to APosition (microseconds from the start, or bytes with sfByte). The latest
  // request wins: one that the read thread has not taken yet is replaced by the next
  // (target and flags), so a slider dragged and let go plays on from where it was let
  // go. Requests count in the order the calls were made: a seek made by a handler that
  // this call's wait for the stream lock runs (main thread) comes after it. With AWait
  // returns once this seek or one requested after it was served (and a new picture
  // arrived, with video); a failed seek counts as served, and so does a request whose
  // stream closed. From OnFileOpen, where playback has not started yet, the seek is
  // requested and the wait fails at once (LastErrMsg).
  void Seek(TSeekFlags AFlags, bool AWait, std::int64_t APosition);
  void RequestRefresh();
  // Waits up to ATimeout ms for the stream lock. From a handler on a thread of the
  // stream (OnError, the hooks) a wait without limit ends with wrAbandoned once the
  // stream closes (its closer waits for that thread). On the main thread a wait without
  // limit serves the queue, and ends with wrAbandoned when a handler run meanwhile freed
  // the player.
  Platform::TWaitResult LockStream(Platform::Cardinal ATimeout);
  void UnlockStream();

  // Parses an option string into the option targets: True on success; False with the
  // error text (and a handler's message) in LastErrMsg.
  bool ParseOptions(const std::string& AOptions);
  const std::string& OptionString() const { return FOptionString; }
  CmdUtils::POptionDef OptionDef() const { return FOptionTable.data(); }

  // ---- State ----
  bool Opened() const { return FStream.load() != nullptr; }
  // An open is in progress: from the moment its stream state exists (or the read thread
  // opens its input) until it has failed, or its completion has ended (its play thread
  // started, its stream released to it).
  bool Opening() const;
  bool Paused();
  TPlayState State() const { return FState.load(); }
  std::string FileName() const;
  // The values last delivered to the host (main thread).
  std::int64_t DeliveredPosition() const { return FDeliveredPosition.load(); }
  std::int64_t DeliveredBytes() const { return FDeliveredBytes.load(); }
  TPlayState DeliveredState() const { return FDeliveredState.load(); }
  FFDecode::TVIZoravaz* Decoder() const { return FDecoder; }
  // The open stream's state (nullptr when none); valid while the stream is open.
  TVideoState* Stream() const { return FStream.load(); }
  // The reports waiting for the event thread.
  TReportRing& Reports() { return FReports; }

  // ---- Published settings ----
  // The display's size: the host and the play thread (on a resize of the window) set it,
  // the video thread reads it for the default window size.
  std::atomic<int> ScreenWidth{0};
  std::atomic<int> ScreenHeight{0};
  bool TriggerEventInMainThread = true;
  std::atomic<bool> FrameHook{false};
  std::atomic<bool> VideoHook{false};
  std::string GetAudioDriver() const;
  void SetAudioDriver(const std::string& AValue);
  std::string GetVideoDriver() const;
  void SetVideoDriver(const std::string& AValue);

  // Published events.
  FFBaseComponent::TBeforeFindStreamInfoEvent OnBeforeFindStreamInfo;
  TNotifyEvent OnOpenFailed;
  FFBaseComponent::TPositionEvent OnPosition;
  FFBaseComponent::TPosition2Event OnPosition2;
  FFBaseComponent::TFrameHookEvent OnFrameHook;
  FFBaseComponent::TPlayStateEvent OnState;
  FFBaseComponent::TFileOpenEvent OnFileOpen;
  FFBaseComponent::TErrorNotifyEvent OnError;

  // ---- Option targets (the option string writes them; Open resets most per open) ----
  std::int32_t audio_disable = 0;
  std::int32_t video_disable = 0;
  std::int32_t subtitle_disable = 0;
  std::int32_t display_disable = 0;
  char* wanted_stream_spec[AVMEDIA_TYPE_NB] = {};
  std::int32_t seek_by_bytes = -1;
  std::int64_t start_time = AV_NOPTS_VALUE;  // microseconds
  std::int64_t duration = AV_NOPTS_VALUE;    // microseconds
  std::int32_t fast = 0;
  std::int32_t genpts = 0;
  std::int32_t lowres = 0;
  std::int32_t infinite_buffer = -1;
  char* audio_codec_name = nullptr;
  char* subtitle_codec_name = nullptr;
  char* video_codec_name = nullptr;
  double rdftspeed = 0.02;  // seconds
  std::int32_t autorotate = 1;
  std::int32_t find_stream_info = 1;
  std::int32_t filter_nbthreads = 0;
  std::int32_t is_full_screen = 0;
  std::int32_t start_paused = 0;
  std::int32_t convert_colorspace = 0;
  double max_frame_duration = 0.0;
  std::int64_t memory_stream = 0;
  const AVInputFormat* file_iformat = nullptr;
  // The target of "rdftspeed": milliseconds, -1 while not given. The setting itself is
  // the Double rdftspeed in seconds, set from it after each parse.
  std::int32_t rdftspeed_ms = -1;

  // ---- Public settings ----
  // The playback speed and the sync type are TPlayerCore's `speed` and `av_sync_type`,
  // taken by each new stream: the speed acts only with av_sync_type
  // AV_SYNC_EXTERNAL_CLOCK (the pictures follow that clock, the sound is stretched to it
  // and corrected towards it like at 1.0). With the audio clock (the default) or the video
  // clock as the master the stream plays at its own pace whatever the speed; the log says
  // so once.
  // The ffplay-style filter descriptions; the decoder threads read them while playing (a
  // changed video filter text rebuilds the video graph).
  std::string GetVideoFilters() const;
  void SetVideoFilters(const std::string& AValue);
  std::string GetAudioFilters() const;
  void SetAudioFilters(const std::string& AValue);
  std::atomic<bool> RebuildFilters{false};
  bool RebuildOnSeek = false;
  std::atomic<int> FilterGeneration{0};
  std::atomic<int> RangeEndAction{reNothing};
  std::int64_t PositionThreshold = 30000;  // microseconds
  bool ResumeVideoClock = false;
  bool PreferAudioPosition = false;
  bool EndOnIOEof = true;
  bool StopOnIOError = true;
  bool EofOnPermError = true;
  bool VerticalFlip = false;
  bool OpenInCaller = false;
  std::atomic<int> ShowMode{SHOW_MODE_NONE};
  // The I/O watchdog's time of the last activity (microseconds); INT64_MAX disables it,
  // 0 cancels a blocking open.
  std::atomic<std::int64_t> IOActivityTime{INT64_MAX};
  // The accepted pixel formats of the video filters' output, ended by -1: at most 18
  // formats. The output side fills it (FillSupportedPixelFormats) with
  // ClearPixelFormats and AddPixelFormat, which keep the end mark in place.
  static constexpr int CPixelFormatSlots = 19;
  int PixelFormats[CPixelFormatSlots];
  void ClearPixelFormats();
  // Appends AFormat; False (nothing changed) when the list is full.
  bool AddPixelFormat(int AFormat);
  int PixelFormatCount() const;
  // The display background colour (red, green, blue).
  std::uint8_t BackgroundColor[3] = {255, 255, 255};

  // ---- For the output side and the engine's threads ----
  // Reports the state to the host (through the event thread).
  void ReportState(TPlayState AState);
  // Reports the position of the open stream (after each display step).
  void ReportPosition();
  // Reports the end of playback (read thread): the final position first, when positions
  // are reported (a display, or a report came), then psEnd.
  void ReportEnd(TVideoState* is);
  // Runs the range-end action once the position has passed the "ss"/"t" range (play
  // loop, after each refresh step, with or without a display).
  void CheckRangeEnd(TVideoState* is);
  // The range-end action (the "ss"/"t" range or the file has ended).
  void DoRangeEnd();
  // Logs AText as an error; with AKeep keeps it as LastErrMsg.
  using TPlayerCore::ReportError;
  // The picture-arrived event: set by the video thread after each picture.
  Platform::TEvent& PictureArrived() { return FPictureArrived; }
  // Raises OnError (video thread).
  void DoError(FFBaseComponent::TErrorType AError, const std::string& AMessage);
  // Raises OnFrameHook for a picture when FrameHook is on (video thread).
  void DoFrameHook(AVFrame* AFrame, double APts);
  // The "seek pending" flag of the video thread.
  std::atomic<bool> VideoSeekPending{false};
  // Asks the play loop to close the stream (the quit event).
  void RequestQuit();
  // Queues a window event of this player's SDL window (SDL event thread).
  void ForwardWindowEvent(const SDL_Event& AEvent);
  // Queues an event for the play loop.
  void PushEvent(const SDL_Event& AEvent);
  // The SDL window the output side renders into (0: none); set by the output side.
  std::atomic<Uint32> FWindowID{0};
  // Raises the state and position events (the hidden window's message method).
  void WndProc(Platform::TMessage& AMessage);

  // ---- Rendering operations of the output class ----
  // Runs the hooks on a decoded picture and queues it; 0, or -1 when the queue was
  // aborted (video thread).
  virtual int queue_picture(TVideoState* is, AVFrame* src_frame, double pts, double duration,
                            std::int64_t pos, int serial) = 0;
  // The subtitle decoding loop (subtitle thread).
  virtual int subtitle_thread(TVideoState* is) = 0;
  // One display step; lowers remaining_time to the time until the next due action (play
  // loop, under the stream lock).
  virtual void video_refresh(TVideoState* is, double& remaining_time) = 0;
  virtual void HandleUserEvent(TVideoState* is, const SDL_Event& AEvent);
  virtual void FillSupportedPixelFormats(TVideoState* is);
  virtual void show_usage();
  virtual void DoFileOpen() = 0;
  virtual void SetShowMode(int AMode) = 0;
  virtual bool GetCurrentBitmap(Platform::TBitmap*& ABitmap, std::int64_t& APTS) = 0;
  virtual void SetScreenHandle(Platform::HWND AHandle);
  // The stream has closed: the display closes, or is kept for the next stream.
  virtual void CloseDisplay();
  // The player shuts down: a display kept for a next stream goes too.
  virtual void DropDisplay();

 protected:
  // For the destructor of a class of the player that shuts it down (AClass: that class,
  // typeid(*this) there): when the object is of a class derived from AClass (whose
  // destructor has run without Shutdown) and the player was opened (Open, TryOpen) with
  // no Stop(True) since that left nothing of it running, the process ends with a text
  // that names that class and says to call Shutdown() first in its destructor
  // (FHostGuard): its threads may have called into the parts already gone. Otherwise
  // shuts the player down.
  void ShutdownFrom(const std::type_info& AClass);

 private:
  // The handler of this player on this thread that a thread of the player runs or waits
  // for (its stream's threads, OnBeforeFindStreamInfo, OnFileOpen of an open completed on
  // the read thread: their rows in CPlayerContract); nullptr when there is none.
  const Handlers::TCallFrame* HandlerWaitedFor() const;
  // The teardown of Shutdown, BeforeDestruction and the destructors (refused, with
  // RefuseFreeFromHandler's text, from a handler whose row in CPlayerContract says so).
  void Teardown();

 protected:
  // Raises OnFileOpen for DoFileOpen; False when a handler freed the player (the caller
  // returns at once then, touching nothing of it).
  bool RaiseFileOpen(std::int64_t ADuration, int AFrameWidth, int AFrameHeight, int& AWidth,
                     int& AHeight);
  // The gate of the handlers that the stream's threads call (OnError, the hooks, the
  // output side's OnVideoRender): True when the call may go to the host, which the caller
  // then ends with EndStreamHandler. False once a Stop cancelled the open whose stream
  // runs, or Shutdown began: a Stop(True) waits for the calls already under way. Taken
  // under the stream lock too (OnVideoRender): FPhaseLock comes after it.
  bool BeginStreamHandler() override;
  void EndStreamHandler() override;
  // Sets the default window size from a picture's size and aspect (used at open).
  void set_default_window_size(int width, int height, AVRational sar);
  // Written by the read and video threads, read by the play loop when it opens the display.
  std::atomic<int> default_width{640};
  std::atomic<int> default_height{480};
  Platform::HWND FScreenHandle = nullptr;
  // For the play loop's display step, which holds the stream lock once (around
  // video_refresh): runs AWork with the stream lock let go, so that the host's calls do
  // not wait for slow work of the output side. True when AStream is still the open stream
  // afterwards; else it was closed meanwhile and is gone.
  template <class F>
  bool WithoutStreamLock(TVideoState* AStream, F&& AWork) {
    {
      FStreamLock.unlock();
      struct TRelock {
        std::recursive_mutex& M;
        ~TRelock() { M.lock(); }
      } relock{FStreamLock};
      AWork();
    }
    return FStream.load() == AStream;
  }
  // The open stream under the stream lock, for AWork; False without a stream (or, from a
  // handler on a thread of the stream, once it closes). The stream cannot close meanwhile.
  template <class F>
  bool WithStream(F&& AWork) {
    std::unique_lock<std::recursive_mutex> g(FStreamLock, std::defer_lock);
    if (!LockStreamFromCall(g)) return false;
    TVideoState* is = FStream.load();
    if (!is) return false;
    AWork(is);
    return true;
  }

 private:
  friend class TPlayThread;
  friend class TFFEventThread;
  friend class TFailThread;
  friend struct TEngineAccess;

  bool DoOpen(const std::string& AFileName, Platform::HWND AScreenHandle,
              const std::string& AOptions, bool AWaitOpen);
  // ---- The open/stop life (FFBasePlayOpen.cpp, FFBasePlayStop.cpp) ----
  // Where the player's open/stop life is. One field (FPhase) names it; it changes only in
  // Step, under FPhaseLock, and every step of an open, Stop, Shutdown and the delivery of
  // events read it there. A stream state belongs to the open in progress from the moment
  // it exists (Reading) until the open has failed or its completion has started the play
  // thread; then it is the open stream, until it closes.
  enum class TOpenPhase : std::uint8_t {
    Idle,              // no open in progress (a stream may be open)
    Preparing,         // Open/TryOpen closes the previous stream (keeping the range) and
                       // parses its options; no stream state yet
    PreparingStopped,  // a Stop came meanwhile: the open fails at its next step
    Reading,           // the stream state exists: its input is being opened
    HandedOver,        // the input is open and the stream published (FStream); its
                       // completion has not begun
    Completing,        // the completion raises OnFileOpen (a TryOpen's is committed now: a
                       // Stop stops its stream; an Open's is not yet: a Stop cancels it)
    Starting,          // the completion starts the play and event threads; the play loop
                       // waits (the stream is Held) until Start ends the open: a TryOpen's
                       // stream is stopped as the open one meanwhile, an Open's is still
                       // cancelled by a Stop (its threads then end unheard)
    Cancelled,         // a Stop cancelled the open: it runs out and fails, OnOpenFailed once
    Failed,            // the read thread failed a waited open: its caller raises OnOpenFailed
    ShuttingDown,      // Shutdown began with an open in progress: it runs out, raising nothing
    ShutDown,          // Shutdown began: no event reaches the host, and no open begins
  };
  // What moves the phase; Step applies it (and nothing else writes FPhase).
  enum class TOpenStep : std::uint8_t {
    Begin,       // Idle/Preparing/PreparingStopped -> Preparing: an Open begins (new serial)
    Stop,        // the host's Stop: Preparing -> PreparingStopped; Reading, HandedOver and an
                 // Open's Completing and Starting -> Cancelled (its stream is aborted)
    Shutdown,    // Idle/Preparing/PreparingStopped -> ShutDown; an open in progress ->
                 // ShuttingDown (its stream is aborted)
    Read,        // Preparing -> Reading, PreparingStopped -> Cancelled (stream_open)
    HandOver,    // Reading -> HandedOver: the published stream is Held
    Complete,    // HandedOver -> Completing (Reading -> Completing on the read thread, the
                 // stream published Held)
    Commit,      // Completing -> Starting
    Start,       // Starting -> Idle: the open has succeeded, its stream Held -> Running. The
                 // last thing a completion does: a Stop before it cancels an Open
    ReadFailed,  // Reading -> Failed (a waited open)
    End,         // an open in progress -> Idle, ShuttingDown -> ShutDown
  };
  // The open stream's life, from its hand-over (FStream) until it is closed: the other
  // half of the player's phase, moved by the same steps under the same lock.
  enum class TStreamPhase : std::uint8_t {
    Closed,    // no stream is open
    Held,      // handed over, its open not ended yet: the play loop waits (it shows and
               // reports nothing of a stream whose open does not end well); a cancelled
               // open closes it from there
    Running,   // the open has ended: the play loop plays it
    Stopping,  // a Stop asked for its close (the quit event): the play loop closes it, or
               // the stopper once the play loop has not taken the quit in its turn
    Closing,   // CloseStream is closing it
  };
  // What moves the stream's life besides TOpenStep (HandOver enters Held, Start leaves it).
  enum class TStreamStep : std::uint8_t {
    Stop,    // the stream is asked to close (the quit event): Held or Running -> Stopping
    Close,   // CloseStream begins: the open stream -> Closing
    Closed,  // CloseStream has taken it out of FStream (or the read thread withdrew it)
  };
  // Applies AStep under FPhaseLock (held by the caller) and returns the phase afterwards.
  // With ASerial (not 0) the step applies only to the open of that serial (Begin's), whose
  // Preparing a nested Open may have taken over. The stream's life moves here too (see
  // SetStreamPhaseLocked), so both halves change in one place.
  TOpenPhase StepLocked(TOpenStep AStep, std::uint64_t ASerial = 0);
  TOpenPhase Step(TOpenStep AStep, std::uint64_t ASerial = 0);
  TStreamPhase StreamStepLocked(TStreamStep AStep);
  TStreamPhase StreamStep(TStreamStep AStep);
  // The one writer of FStreamPhase (under FPhaseLock).
  void SetStreamPhaseLocked(TStreamPhase APhase);
  // Whether stream is is no longer the open one, or is being closed (its life has left
  // Running): its read thread then leaves without asking the play loop to quit, and
  // reports no end of playback. Lock-free.
  bool StreamClosing(const TVideoState* is) const;
  TOpenPhase Phase() const { return FPhase.load(); }
  TStreamPhase StreamPhase() const { return FStreamPhase.load(); }
  // The phases in which an open is in progress (Opening()).
  static bool OpenRuns(TOpenPhase APhase);
  // The phases in which the open's stream is run out by its opener, not stopped as the
  // open stream is.
  bool OpenOwnsStream(TOpenPhase APhase) const;
  // Shutdown has begun: no event reaches the host.
  bool ShutDownBegun() const {
    const TOpenPhase p = FPhase.load();
    return p == TOpenPhase::ShuttingDown || p == TOpenPhase::ShutDown;
  }
  // The open in progress is waited for by the caller of Open.
  bool OpenWaited();
  // The player's own closing of a stream (Open closing the previous one, Shutdown, the
  // range-end action) and the closing half of Stop.
  void StopStream(bool AWait);
  // What a stop reaches, as the phase names it under FPhaseLock.
  struct TStopTarget {
    bool Open = false;          // the stream (if any) is the open's in progress, which runs
                                // it out (OpenOwnsStream)
    bool Waited = false;        // that open is an Open's
    TVideoState* Stream = nullptr;  // the open stream (FStream)
    std::uint64_t Serial = 0;   // its hand-over number
  };
  // StopStream's halves. AskStreamToStop: the open stream is asked to close (the quit),
  // under the stream lock (ALock); False when it was closed here instead, or the wait
  // refused, or a handler freed the player (ALock then released): nothing is left to
  // wait for. WaitStoppedOpen: until nothing of a cancelled open reaches the host.
  // WaitStreamClosed: until stream is (number ASerial) is closed and its play thread
  // has ended.
  bool AskStreamToStop(TVideoState* is, bool AWait, std::unique_lock<std::recursive_mutex>& ALock);
  void WaitStoppedOpen(bool AWaited);
  void WaitStreamClosed(TVideoState* is, std::uint64_t ASerial);
  // Closes the open stream from the caller's thread (main thread: Stop's wait) once the
  // play loop did not take the quit: the stream's threads are told to end and the
  // main thread's queue is served until they have (they may be waiting for it), then the
  // stream is closed. False while they have not ended yet (the caller asks again).
  bool CloseStreamServing(TVideoState* is);
  // Ends the open as failed: Idle (or ShutDown), then OnOpenFailed unless Shutdown began.
  // ASerial: that of DoOpen (see StepLocked).
  void OpenFailed(std::uint64_t ASerial = 0);
  // Completes an open: OnFileOpen, then the play and event threads. AOnReadThread: run by
  // the read thread itself (TriggerEventInMainThread off). False when the open was
  // cancelled instead (or a handler freed the player: then nothing of it is touched);
  // on the read thread the stream is then withdrawn from FStream for the fail thread.
  bool OpenCompleted(bool AOnReadThread);
  // Starts the play thread of an open being completed; its loop waits until the
  // completion releases it (ReleasePlayThread), and plays only when the open succeeded.
  // The thread object lives until it has been released: nothing joins it before.
  TPlayThread* StartPlayThread();
  // The open has ended (APlay: it succeeded): the play loop goes on, or its thread ends
  // without showing or reporting anything of the stream. Taken by pointer, as the open
  // has ended and FPlayThread may already be in a joiner's hands.
  static void ReleasePlayThread(TPlayThread* AThread, bool APlay);
  // The event thread and the SDL event thread, started before the open's last step: a
  // cancelled open ends its event thread silently (StopEventThread(true)).
  void StartEventThreads();
  // Joins the play thread (taken out first: a handler run meanwhile may free the player).
  void JoinPlayThread();
  // The read thread's hand-over of a completed open that nobody waits for: completed on
  // the main thread (posted, so that the read thread never waits for a handler).
  void CompleteOpenLater();
  // Makes the stream whose input was opened the open stream (FStream); False when it is
  // not this open's any more (a Stop cancelled the open, Shutdown took it: reported as
  // cancelled when so). ACommit: the completion follows on this thread at once.
  bool HandOverStream(TVideoState* is, bool ACommit);
  // A Stop cancelled the open before its completion began, or meanwhile (main thread,
  // or the caller of a waited Open): the stream is closed and the open fails.
  void CancelCompletion();
  // Waits, serving the main thread's queue, until a cancelled open has ended and its
  // failure has been raised.
  void WaitOpenEnded();
  // Waits, serving the main thread's queue, until no handler call of the stream's
  // threads is under way (see BeginStreamHandler).
  void WaitStreamHandlers();
  // Waits for the fail thread to end (it may still be raising OnOpenFailed).
  void JoinFailThread();
  static void RaiseBeforeFindStreamInfoOf(TFFBasePlayer* APlayer);
  static constexpr const char* COpenCancelled = "The open was cancelled by Stop.";
  static void RaiseFileOpenOf(TFFBasePlayer* APlayer);
  // The same on the read thread, under a kind of its own (CFileOpenOnReadThreadHandler).
  static void RaiseFileOpenOnReadThreadOf(TFFBasePlayer* APlayer);
  // The player's libraries but SDL2 are loaded.
  static bool FFmpegLibrariesLoaded();
  // The handler that runs on the calling thread when that thread is one of the stream's
  // own (OnError and the hooks: the video thread, SDL's audio thread; OnVideoRender: the
  // play loop), which closing the stream waits for (EndWaits in CPlayerContract); nullptr
  // otherwise. A call from there never waits for the stream.
  const Handlers::TCallFrame* StreamThreadHandler() const;
  // Takes the stream lock into ALock. From a StreamThreadHandler it gives up (False) once
  // the stream closes: its closer holds the lock while it waits for that thread. On the
  // main thread it serves the queue while it waits (Handlers::LockServing), and gives up
  // (False) when a handler run meanwhile freed the player: the caller then returns at
  // once, touching nothing of it.
  bool LockStreamFromCall(std::unique_lock<std::recursive_mutex>& ALock);
  // Waits until ADone holds or the process terminates, serving the main thread's queue
  // (Handlers::WaitServing); False when a handler run meanwhile freed the player: the
  // caller then returns at once, touching nothing of it.
  bool ServeUntil(const std::function<bool()>& ADone);
  // The state of the player without a stream (the range apart).
  void ResetPlaybackState();
  // Unless an Open is preparing (it closes the previous stream, keeping what the host
  // set for it): no range ("ss", "t"), range-end action 0, byte seeking automatic.
  void ResetRange();
  void InitOptionsContext();
  void FreeOptionStrings();
  int ParseStep(int argc, char** argv);
  bool StartSDL();
  void SyncCall(void (*AFunc)(TFFBasePlayer*));
  static void RaiseOpenFailedOf(TFFBasePlayer* APlayer);
  // Ends the event thread; it reports psStop unless it delivered it already or ASilent
  // (its stream's open was cancelled: nothing of it reaches the host).
  void StopEventThread(bool ASilent = false);
  // The read thread's open failed: a waited open's caller closes the stream (Failed);
  // else the fail thread does and raises OnOpenFailed.
  void StartFailThread(TVideoState* is);
  static bool TryLockStreamFor(std::unique_lock<std::recursive_mutex>& ALock,
                               Platform::Cardinal AMilliseconds);
  // The calling thread holds the stream lock through LockStream.
  bool HoldsStreamLock() const;
  void JoinWorkerThreads();
  void PushReport(const TReport& AReport);
  // The position of the open stream by the clock the reports follow: UseAudio tells
  // which; Clock is read with its serial check off, Current with it (NaN while the clock
  // still shows the time before a seek); Position in microseconds from the start.
  struct TPositionReading {
    bool UseAudio = false;
    double Clock = 0;
    double Current = 0;
    std::int64_t Position = 0;
  };
  // False while there is none (no audio played since the last seek).
  bool ReadPosition(TVideoState* is, TPositionReading& AReading);
  // The byte position of the last frame shown of the reports' source (else of the other
  // source, else the input's offset); -1 when unknown.
  std::int64_t BytePosition(TVideoState* is, bool AUseAudio);
  // Reports psPlay, then psPause when the stream is paused already (play loop).
  void ReportPlaying();
  static void ShowHelpDefault(void* AOptionsCtx, const char* ATopic, const char* AParam);

  // Option handlers.
  static int opt_width(void* o, const char* opt, const char* arg);
  static int opt_height(void* o, const char* opt, const char* arg);
  static int opt_format(void* o, const char* opt, const char* arg);
  static int opt_codec(void* o, const char* opt, const char* arg);

  // ---- The engine (FFBasePlayEngine.cpp) ----
  // ASerial: the open's (DoOpen's Begin); the stream belongs to that open or is not made.
  bool stream_open(const std::string& AFileName, const AVInputFormat* AInputFormat,
                   std::uint64_t ASerial, bool AWaitOpen, bool AStartPaused);
  static int read_thread(void* arg);
  int read_thread_open(TVideoState* is);
  int read_loop(TVideoState* is);
  int stream_component_open(TVideoState* is, int stream_index);
  void stream_component_close(TVideoState* is, int stream_index);
  void stream_close(TVideoState* is);
  // Requests a seek, replacing a request not yet served (target, relative step, flags);
  // returns the request's number, which SeekServed takes. ANumber: the number the caller
  // took (++FSeekCalls) when the seek was asked for, before it waited for the stream
  // lock; a request overtaken meanwhile by a later one is not written. 0: a number is
  // taken here. Under the stream lock.
  std::uint64_t stream_seek(TVideoState* is, int AFlags, std::int64_t ARelative,
                            std::int64_t APosition, std::uint64_t ANumber = 0);
  // Whether the request ARequest, or one made after it, has been served (also when it
  // failed, or the stream closed before).
  bool SeekServed(std::uint64_t ARequest) const;
  // Marks every request served once the stream's read thread is gone.
  void SeeksEnded();
  // Raises the served count to ARequest (it only grows).
  void MarkSeekServed(std::uint64_t ARequest);
  // A position read when ASeeks seeks had been asked for is still of the current place:
  // no Seek call came after it.
  bool PositionCurrent(std::uint64_t ASeeks) const { return ASeeks >= FSeekCalls.load(); }
  void stream_toggle_pause(TVideoState* is);
  int configure_video_filters(AVFilterGraph* graph, TVideoState* is, const char* vfilters,
                              AVFrame* frame);
  int configure_audio_filters(TVideoState* is, const char* afilters, bool force_output_format);
  static int audio_thread(void* arg);
  static int video_thread(void* arg);
  static int subtitle_thread_entry(void* arg);
  static int decode_interrupt_cb(void* ctx);
  static IOCancel::TWaiter ReadWaiter(TVideoState* is);
  // The play loop of the open stream, once its open has succeeded (see TPlayThread).
  void event_loop();
  bool refresh_loop_wait_event(SDL_Event& AEvent);
  void CloseStream();
  void FreeStream(TVideoState* is);

  // Guarded by the caller (main thread).
  std::vector<CmdUtils::TOptionDef> FOptionTable;
  CmdUtils::TDefaultOptions FOptions{};
  std::string FOptionString;
  char** FArgv = nullptr;
  mutable std::mutex FFileNameLock;
  std::string FFileName;  // Guarded by FFileNameLock (the play thread clears it).
  mutable std::mutex FDriversLock;
  std::string FAudioDriver, FVideoDriver;  // Guarded by FDriversLock.

  // The open/stop life: guarded by FPhaseLock (FPhase is written only by StepLocked, and
  // read without the lock where a moment's value is enough). The hand-over of a stream
  // from opening to open, the fail thread's release of a stream whose open failed, and
  // Stop's choice between quitting the open stream and cancelling the opening one happen
  // under it, so that Stop never reaches a freed stream nor misses one in between. A
  // stream published in FStream stays there until CloseStream (under the stream lock).
  std::mutex FPhaseLock;
  std::atomic<TOpenPhase> FPhase{TOpenPhase::Idle};
  std::uint64_t FOpenSerial = 0;  // Guarded by FPhaseLock: the latest Begin's
  bool FOpenWaited = false;       // Guarded by FPhaseLock: the open in progress is an Open
  // Guarded by FPhaseLock: the Stops so far. An Open that waits for the previous open to
  // end takes it first, and is stopped at its Begin when a Stop came meanwhile.
  std::uint64_t FStops = 0;
  // Guarded by FPhaseLock: handler calls of the stream's threads under way.
  int FStreamHandlers = 0;
  std::atomic<TVideoState*> FStream{nullptr};         // the open stream
  std::atomic<TVideoState*> FOpeningStream{nullptr};  // a stream being opened
  AVFormatContext* FOpeningContext = nullptr;  // for OnBeforeFindStreamInfo (read thread)
  // For ShutdownFrom: entered by an open (Open, TryOpen) for the player's threads as a
  // whole, cleared by a Stop(True) that leaves nothing of the player running and by the
  // teardown; it keeps the class of the object as the open saw it.
  Handlers::THostGuard FHostGuard{this};
  // The open stream's life (TStreamPhase): written by SetStreamPhaseLocked only, read
  // without the lock where a moment's value is enough.
  std::atomic<TStreamPhase> FStreamPhase{TStreamPhase::Closed};
  // The streams handed over so far, the open one's number included (written under
  // FPhaseLock with its Held): a Stop(True) waits for the stream it stopped and for that
  // stream's play thread, not for those of a stream that a handler run in its wait opened
  // meanwhile (at the same address, perhaps).
  std::atomic<std::uint64_t> FStreamSerial{0};
  // The player's life core (runtime/Handlers.h), ended by the destructor: the callers of
  // its handlers, its waits, its event thread and the calls it queues for the main thread
  // learn from it whether a handler freed the player.
  const std::shared_ptr<Handlers::TLife> FLife = std::make_shared<Handlers::TLife>();
  mutable std::mutex FFiltersLock;
  std::string FVideoFilters;  // Guarded by FFiltersLock.
  std::string FAudioFilters;  // Guarded by FFiltersLock.
  bool FCustomFormat = false;  // "f" named a format of the custom registry
  std::atomic<TPlayState> FState{FFBaseComponent::psStop};
  // The throttle of the position reports: the reports write it under FPositionLock.
  std::mutex FPositionLock;
  std::atomic<std::int64_t> FLastPosition{AV_NOPTS_VALUE};
  std::atomic<std::int64_t> FLastBytes{-1};
  // Written by the event thread, read by the message method on the main thread; the
  // position, its bytes and its seek count (TReport::Seeks) together under
  // FDeliveredLock (a leaf).
  mutable std::mutex FDeliveredLock;
  std::atomic<std::int64_t> FDeliveredPosition{0};
  std::atomic<std::int64_t> FDeliveredBytes{0};
  std::uint64_t FDeliveredSeeks = 0;  // Guarded by FDeliveredLock.
  std::atomic<TPlayState> FDeliveredState{FFBaseComponent::psStop};

  FFDecode::TVIZoravaz* FDecoder = nullptr;  // owned (a component of this player)
  std::unique_ptr<FormatConvert::TFormatConverter> FConverter1, FConverter2;
  TEventQueue FEventQueue;
  // Re-entrant: the range-end action runs the public operations from inside the play
  // loop's display step, which holds it already.
  std::recursive_mutex FStreamLock;
  // The thread that holds the stream lock through LockStream, and how often (the depth
  // is guarded by the lock itself).
  std::atomic<std::thread::id> FHostLockOwner{};
  int FHostLockDepth = 0;
  // The seek requests' numbers, handed out in the order the seeks were asked for, from 1
  // (FSeekCalls, the last one handed out); the latest request written for the read thread
  // (FSeekRequests) and the latest that it has served (FSeeksServed). All only grow,
  // across streams. The last two are written under the stream's seek_lock; SeeksEnded
  // catches the served number up once the read thread is gone.
  std::atomic<std::uint64_t> FSeekCalls{0};
  std::atomic<std::uint64_t> FSeekRequests{0};
  std::atomic<std::uint64_t> FSeeksServed{0};
  // Set while no request is pending (reset by a request, set when the latest is served).
  Platform::TEvent FSeekServed{true, true};
  Platform::TEvent FPictureArrived{true, true};
  Platform::TEvent FPlayDone{true, true};
  TReportRing FReports;
  Platform::HWND FMsgWnd = nullptr;
  bool FUseMsgWnd = true;

  // The threads this player owns; joined before the next open and by the destructor.
  std::unique_ptr<TFFEventThread> FEventThread;
  std::unique_ptr<TPlayThread> FPlayThread;
  std::mutex FFailLock;
  std::unique_ptr<TFailThread> FFailThread;  // Guarded by FFailLock.
};

// The process-wide list of players (the SDL event thread dispatches to it).
void RegisterPlayer(TFFBasePlayer* APlayer);
void UnregisterPlayer(TFFBasePlayer* APlayer);

}  // namespace FFBasePlay
