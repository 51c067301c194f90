// The rendering half of the player component: TCustomPlayer draws what the engine
// (TFFBasePlayer) decodes and times. It binds SDL2 rendering to a window of the host
// (an X11 window id given as the screen handle) or opens a window of its own, keeps the
// renderer and the textures, shows pictures at their time and drops late ones, draws
// subtitles and the audio visualisation, runs the video and frame hooks and supplies the
// last shown picture as a bitmap. TZAVereve only publishes. Its handlers (the video
// hook, OnVideoRender) keep the handler contract of runtime/Handlers.h, as
// components/FFBasePlay.h says for the player's events; their rows are in the player's
// table of call kinds (FFBasePlay::CPlayerContract).
//
// Threads:
// - the play loop: video_refresh, video_display and everything that draws;
// - the video decoding thread: queue_picture (with the hooks), FillSupportedPixelFormats;
// - the subtitle thread: subtitle_thread;
// - the caller's thread (the main thread): the public operations, SetScreenHandle, and
//   the host binding's calls (a Qt event filter in the GUI part, see
//   components/gui/PlayerWindowBinding.h), which forwards resizes and exposes as window
//   events and releases the window before the host destroys it.
//
// Locks: FDisplayLock (window, renderer and textures), FRenderLock (the draw calls that
// present), FBitmapLock, a picture's own lock and FRectLock take their places in the
// player's one lock order, stated in components/FFBasePlay.h.
#pragma once
#include <SDL.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>

#include "components/FFBasePlay.h"

struct SwsContext;

namespace FormatConvert {
class TFormatConverter;
}

namespace FFPlay {

using FFBasePlay::TVideoState;

// The FFmpeg pixel format -> SDL pixel format map, searched in this order.
struct TPixelFormatMapEntry {
  int AVFormat;
  Uint32 SDLFormat;
};
constexpr int CPixelFormatMapSize = 19;
extern const TPixelFormatMapEntry CPixelFormatMap[CPixelFormatMapSize];
// The SDL format of an FFmpeg pixel format; 0 (unknown) when the map has none.
Uint32 SDLFormatOf(int AVFormat);
// The FFmpeg pixel format of the first map row with ASDLFormat; -1 when none.
int AVFormatOf(Uint32 ASDLFormat);
// The YUV conversion mode SDL should use for AFrame (nullptr: automatic): JPEG (0) for
// full-range, BT601 (1), BT709 (2) or automatic (3) for 4:2:0, YUYV and UYVY pictures;
// automatic for every other picture.
int YUVConversionModeOf(const AVFrame* AFrame);

// The pure timing decision of one refresh step for the picture after the last shown one.
struct TRefreshTiming {
  double FrameTimer;  // in: the shown picture's start; out: the next picture's start
  bool Show;          // out: the next picture is due
  bool DropLate;      // out: it is due and already late (its successor is due too)
  double Wait;        // out: seconds until it is due (when not Show)
};
// AFrameTimer is when the last shown picture went up, ADelay how long it stays, ANow the
// time, ANextDuration the due picture's own duration (or NaN when it has no successor);
// ADropAllowed: late dropping may apply (framedrop, not stepping, no_late_drop off).
TRefreshTiming ComputeRefreshTiming(double AFrameTimer, double ADelay, double ANow,
                                    double ANextDuration, bool ADropAllowed);

class TCustomPlayer : public FFBasePlay::TFFBasePlayer {
 public:
  explicit TCustomPlayer(Platform::TComponent* AOwner = nullptr);
  ~TCustomPlayer() override;

  // ---- Operations of the engine that this side supplies ----
  int queue_picture(TVideoState* is, AVFrame* src_frame, double pts, double duration,
                    std::int64_t pos, int serial) override;
  int subtitle_thread(TVideoState* is) override;
  void video_refresh(TVideoState* is, double& remaining_time) override;
  // Fills PixelFormats from the renderer's texture formats: waits for the play loop to
  // open the display (only trying FDisplayLock), and keeps the current list when the
  // stream is aborted or the display cannot be made; video thread.
  void FillSupportedPixelFormats(TVideoState* is) override;
  void show_usage() override;
  // Raises OnFileOpen; with a host window, unless both screen sizes are set, takes the
  // host window's client size (HostClientSize).
  void DoFileOpen() override;
  // 0 = video when the stream has video, else waves; 1 video, 2 waves, 3 spectrum.
  void SetShowMode(int AMode) override;
  // The last shown picture as a bitmap of the player's converter and its pts in
  // microseconds from the start (AV_NOPTS_VALUE when it has none); False when no
  // picture has been shown or the conversion failed (the reason is logged).
  bool GetCurrentBitmap(Platform::TBitmap*& ABitmap, std::int64_t& APTS) override;
  // Moves the display to AHandle (nullptr: a window of the player's own); retries every
  // 10 ms while the display is busy.
  void SetScreenHandle(Platform::HWND AHandle) override;
  // Closes the display when a stream closes (clears the window per ClearOnClose). A host
  // window's display whose going the host tells (WatchHostWindow) is kept instead, idle,
  // for the player's next stream in that window: a new SDL window and renderer are made
  // only when the window, the screen handle or SDL's start (and so its video driver)
  // changes, or the host window's size changed meanwhile. While idle it draws nothing
  // (HasRenderer is False), leaves no OpenGL context current, and is let go when another
  // player claims that window, when the host releases or unwatches the window, when the
  // screen handle changes, and on Shutdown and delete.
  void CloseDisplay() override;
  // Shutdown: the idle display goes.
  void DropDisplay() override;

  // ---- Public ----
  double GetAspectRatio() const { return FAspectRatio; }
  void SetAspectRatio(double AValue);
  // The last display rectangle (left, top, right, bottom).
  SDL_Rect DisplayRect() const;
  // The SDL window and the renderer's driver name (nullptr / empty while none); an idle
  // display kept for the next stream counts.
  SDL_Window* Window() const;
  std::string RendererName() const;
  // How many SDL renderers this player has made so far.
  unsigned RenderersMade() const { return FRenderersMade.load(); }
  // Right before SDL2 shuts down (SDLLoader's before-quit procs): the idle displays of
  // every player go while SDL2 can still free them (its shut-down frees no renderer). One
  // whose player is busy that moment is forgotten afterwards (DisplayLive).
  static void DropIdleDisplays();
  bool OwnWindow() const { return FOwnWindow; }

  // ---- For the host binding (main thread) ----
  // The host window got a new client size: forwarded to the play loop as a resize.
  void HostResized(int AWidth, int AHeight);
  // The host window needs repainting.
  void HostExposed();
  // A renderer draws into the host window (the host's own paint is then swallowed).
  bool HasRenderer() const { return FHasRenderer.load(); }
  // The host window is about to be destroyed: the SDL window and renderer are dropped
  // first (an idle one too); the stream plays on without a display until SetScreenHandle
  // gives a new one.
  void ReleaseHostWindow();
  // AWatched: the host window AHandle will be released (ReleaseHostWindow) before it is
  // destroyed, so a display into it may stay between streams (the last window told
  // counts). Else AHandle is not watched any more: an idle display into it goes at once,
  // and the host may destroy the window freely. Main thread; it waits for FDisplayLock.
  void WatchHostWindow(Platform::HWND AHandle, bool AWatched = true);
  // Set by the binding: the host window's client size; False when unknown.
  std::function<bool(int& AWidth, int& AHeight)> HostClientSize;

  // Clear the window when the display closes: > 0 always, < 0 unless an open is in
  // progress, 0 never.
  int ClearOnClose = -1;
  // Kept for the host binding: forward the host window's input to the player.
  bool FSubclass = true;
  // Published events.
  FFBaseComponent::TVideoHookEvent OnVideoHook;
  FFBasePlay::TNotifyEvent OnVideoRender;

 protected:
  int video_open(TVideoState* is);
  bool CreateDisplay(Platform::HWND AHandle, int& W, int& H);
  bool ChangeScreenHandle(Platform::HWND AHandle);
  void video_display(TVideoState* is);
  void video_image_display(TVideoState* is);
  void video_audio_display(TVideoState* is);
  int realloc_texture(SDL_Texture** texture, Uint32 new_format, int new_width, int new_height,
                      SDL_BlendMode blendmode, bool init_texture);
  // 0, or -1 (a texture that cannot be made, or planes of mixed line-size signs).
  int upload_texture(SDL_Texture** tex, AVFrame* frame);
  void set_sdl_yuv_conversion_mode(AVFrame* frame);
  void fill_rectangle(int x, int y, int w, int h);
  void DoVideoHook(AVFrame* AFrame, double APts);
  // Play loop: wipes a subtitle that goes off the screen from the subtitle texture.
  void ClearSubtitle(FFBasePlay::TFrame* sp);
  void UpdateDisplayRect(const SDL_Rect& ARect);
  // Under FDisplayLock: the textures and the renderer; DestroyDisplay the window too. A
  // display of an earlier SDL start (DisplayLive False) is forgotten, not destroyed.
  void DestroyTextures();
  void DestroyRenderer();
  void DestroyDisplay();
  bool DisplayLive() const;
  // Under FDisplayLock: the idle display serves the stream again (W, H: the window's
  // size); False when it cannot (another window, SDL restarted, the host window resized
  // meanwhile): it is destroyed then.
  bool TakeIdleDisplay(Platform::HWND AHandle, int& W, int& H);
  // Ends a section under FDisplayLock that drew with the renderer: an OpenGL renderer's
  // commands are flushed and its context is left current on no thread, so whichever
  // thread holds FDisplayLock next may use or destroy the renderer.
  void ReleaseRenderContext();
  // Frees the spectrum's transform and buffers; the next spectrum sets them up anew.
  void FreeSpectrumTransform();
  // Under FDisplayLock: takes the host window AHandle for this player's display; False
  // (this player waits for it) while another player's display holds it. An idle holder
  // is made to let it go: its FDisplayLock is only tried (this player holds its own), and
  // when that holder is busy the claim is tried again at the next display step
  // (FHostWindowRetry).
  bool ClaimHostWindow(Platform::HWND AHandle);
  // Under FDisplayLock: marks the claimed window idle (the players waiting for it are
  // asked to refresh, and may take it) or in use again; False when this player no longer
  // holds it.
  bool MarkHostWindowIdle(bool AIdle);
  // Under FDisplayLock: lets the claimed host window go; the players waiting for it are
  // asked to refresh.
  void ReleaseHostWindowClaim();
  // Leaves every host window's list (destructor).
  void ForgetHostWindows();

 private:
  // Guarded by FDisplayLock.
  SDL_Window* FWindow = nullptr;
  SDL_Renderer* FRenderer = nullptr;
  SDL_RendererInfo FRendererInfo{};
  SDL_Texture* FVidTexture = nullptr;
  SDL_Texture* FSubTexture = nullptr;
  SDL_Texture* FVisTexture = nullptr;
  SwsContext* FSubConvertCtx = nullptr;
  // A subtitle went off the screen while the display was busy: its pixels are still in
  // FSubTexture (play loop).
  bool FSubTextureStale = false;
  // The size of the last picture given to queue_picture (video thread).
  std::atomic<int> FLastWidth{0};
  std::atomic<int> FLastHeight{0};
  mutable std::mutex FRectLock;
  SDL_Rect FDisplayRect{};  // Guarded by FRectLock (x, y = left, top; w, h = right, bottom).
  std::string FRendererName;  // Guarded by FDisplayLock.
  // The play loop's display openings (video_open), for the video thread that waits for
  // the renderer's formats: each opening sets FDisplayAttempted when it ends, and one that
  // could not make the display counts in FDisplayDeclined.
  std::atomic<unsigned> FDisplayDeclined{0};
  Platform::TEvent FDisplayAttempted{false};
  // The video thread looks again at least this often (ms) for an aborted stream, and gives
  // up after CDisplayWaitNet seconds when the play loop never comes to the display.
  static constexpr Platform::Cardinal CDisplayWaitSlice = 50;
  static constexpr int CDisplayWaitNet = 30;
  mutable std::recursive_mutex FDisplayLock;
  std::mutex FRenderLock;
  std::atomic<bool> FChanging{false};
  bool FChangePending = false;
  std::atomic<bool> FHostReleased{false};  // the host window went away: no display
  bool FOwnWindow = false;
  std::atomic<bool> FHasRenderer{false};
  // Guarded by FDisplayLock: the host window this player's display holds, and whether
  // the last attempt found it held by another player (logged once per wait).
  Platform::HWND FClaimedHandle = nullptr;
  bool FHostWindowBusy = false;
  // Guarded by FDisplayLock: the display is kept for the next stream (no stream uses
  // it); the window the host tells of before destroying it (WatchHostWindow); SDL's
  // generation the display was made in; the last claim met an idle holder that was busy.
  bool FIdle = false;
  Platform::HWND FWatchedHandle = nullptr;
  unsigned FDisplayGeneration = 0;
  bool FHostWindowRetry = false;
  std::atomic<unsigned> FRenderersMade{0};
  // The host window's size as the host last told it (HostResized; 0: never told).
  std::atomic<int> FHostWidth{0};
  std::atomic<int> FHostHeight{0};
  // (Play loop) a display step found the display busy: the forced refresh stays.
  bool FDisplayMissed = false;
  std::atomic<double> FAspectRatio{0.0};
  // The converters of the video hook and of GetCurrentBitmap.
  std::unique_ptr<FormatConvert::TFormatConverter> FHookConverter;
  std::unique_ptr<FormatConvert::TFormatConverter> FBitmapConverter;
  std::mutex FBitmapLock;  // GetCurrentBitmap's converter
  // The visualisation (play loop).
  int rdft_bits = 0;
  void* rdft = nullptr;  // AVTXContext
  void (*rdft_fn)(void*, void*, void*, std::ptrdiff_t) = nullptr;
  float* real_data = nullptr;
  void* rdft_data = nullptr;  // AVComplexFloat
  int xpos = 0;
  int last_i_start = 0;
};

// The player a host uses. Only delete runs BeforeDestruction, which shuts the player down
// before any destructor runs. A TZAVereve destroyed otherwise (a member, on the stack,
// std::make_shared) shuts down in this destructor. A host class derived from it (or from
// TCustomPlayer) that overrides a virtual or binds its own methods as handlers calls
// Shutdown() first in its own destructor: the player's threads run until then and may
// call into it. Destroyed without delete and without that call after an open, such a
// class ends the process with a text that names it (every time, not only when a thread
// happened to call in).
class TZAVereve : public TCustomPlayer {
 public:
  explicit TZAVereve(Platform::TComponent* AOwner = nullptr) : TCustomPlayer(AOwner) {}
  // Freed with delete, the player has shut down already (BeforeDestruction). Otherwise
  // its threads end here, before the object stops being what they call into.
  ~TZAVereve() override { ShutdownFrom(typeid(TZAVereve)); }
};

}  // namespace FFPlay
