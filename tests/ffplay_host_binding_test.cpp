// Host windows shared and moved: two players on one native widget, a widget given a new
// parent, a paused stream moved to another widget, the display kept from one stream to
// the next and let go. Qt on xcb and SDL on x11 under Xvfb,
// as the other host-window tests; skipped without an X display.
#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LogRecorder.h"
#include "PlayerTestSupport.h"
#include "XcbHost.h"
#include "components/FFPlay.h"
#include "components/gui/PlayerWindowBinding.h"
#include "runtime/FFLogWorker.h"
#include "runtime/SDL2Stubs.h"

namespace {

// What the host-window tests share: a clip, the player's drivers, widgets, and the log.
struct THostSetUp {
  std::unique_ptr<PlayerTestSupport::TClips> Clips;
  std::string File;
  bool Ready = false;
  FFLogWorker::TFFLogWorker* Log = FFLogWorker::VEDovedo;
  bool Synchronous = false;
  bool InMainThread = true;

  THostSetUp() {
    PlayerTestSupport::RequirePlayerLibraries();
    if (!XcbHost::App()) return;
    Clips = std::make_unique<PlayerTestSupport::TClips>("ffplay_binding");
    if (Clips->Dir().empty() || Clips->Write("video.mkv", "v", 2.0) != 0) return;
    File = Clips->Dir() + "/video.mkv";
    if (SDL2Stubs::SDL_Quit) SDL2Stubs::SDLLoader->QuitAll();
    Synchronous = Log->GetSynchronous();
    InMainThread = Log->GetTriggerEventInMainThread();
    Log->SetActive(true);
    Log->SetSynchronous(true);
    Log->SetTriggerEventInMainThread(false);
    LogRecorder::TLogRecorder::Get().Clear();
    Log->SetOnLog(LogRecorder::TLogRecorder::Get().Event());
    Ready = true;
  }
  ~THostSetUp() {
    if (!Ready) return;
    Log->SetOnLog({});
    Log->SetSynchronous(Synchronous);
    Log->SetTriggerEventInMainThread(InMainThread);
  }
  static void Prepare(FFPlay::TCustomPlayer& APlayer) {
    APlayer.SetAudioDriver("dummy");
    APlayer.SetVideoDriver("x11");
  }
  static QWidget* NewWidget() {
    auto* w = new QWidget;
    w->resize(160, 120);
    return w;
  }
  // The picture of a paused open is up in AWidget's window.
  static bool Bound(FFPlay::TCustomPlayer& APlayer) {
    Platform::TBitmap* bmp = nullptr;
    std::int64_t pts = 0;
    return XcbHost::PumpUntil([&] { return APlayer.GetCurrentBitmap(bmp, pts); });
  }
};

// Two players bound to one shown widget; the bindings and the widget go before the
// players, whatever the test's end.
struct TTwoPlayersOneWidget {
  FFPlay::TZAVereve First, Second;
  QWidget* Widget = THostSetUp::NewWidget();
  std::unique_ptr<PlayerGui::TPlayerWindowBinding> FirstBinding, SecondBinding;
  TTwoPlayersOneWidget() {
    THostSetUp::Prepare(First);
    THostSetUp::Prepare(Second);
    FirstBinding = std::make_unique<PlayerGui::TPlayerWindowBinding>(&First, Widget);
    SecondBinding = std::make_unique<PlayerGui::TPlayerWindowBinding>(&Second, Widget);
    Widget->show();
  }
  // The first player opens AFile paused into the shown widget and binds its window.
  void OpenFirst(const std::string& AFile) {
    ASSERT_TRUE(XcbHost::PumpUntil([&] { return Widget->isVisible(); }));
    ASSERT_TRUE(First.Open(AFile, FirstBinding->Handle(), "-pause")) << First.LastErrMsg();
    ASSERT_TRUE(THostSetUp::Bound(First));
  }
  ~TTwoPlayersOneWidget() {
    FirstBinding.reset();
    SecondBinding.reset();
    delete Widget;
    QApplication::processEvents();
  }
};

// Two players given one host window: one draws into it at a time. The second plays on
// without a display while the first holds the window, and takes it once it is free.
TEST(FFPlayHostWindowTest, TwoPlayersOnOneWindowTakeItInTurn) {
  THostSetUp setup;
  if (!setup.Ready) GTEST_SKIP() << "needs Qt on xcb with an X display";
  TTwoPlayersOneWidget two;
  auto& [first, second, widget, first_binding, second_binding] = two;
  ASSERT_NO_FATAL_FAILURE(two.OpenFirst(setup.File));
  ASSERT_TRUE(second.Open(setup.File, second_binding->Handle(), "-pause")) << second.LastErrMsg();
  // The second player's display step has met the window: taken, or refused.
  ASSERT_TRUE(XcbHost::PumpUntil([&] {
    return second.Window() != nullptr ||
           LogRecorder::TLogRecorder::Get().Contains("is shown by another player");
  }));
  EXPECT_EQ(second.Window(), nullptr) << "two players bound one window";
  EXPECT_NE(first.Window(), nullptr);
  EXPECT_TRUE(second.Opened()) << "the second plays on without a display";

  first.Stop(true);
  EXPECT_TRUE(XcbHost::PumpUntil([&] { return second.Window() != nullptr; })) << "the free window is taken";
  EXPECT_TRUE(THostSetUp::Bound(second));
  EXPECT_TRUE(XcbHost::ShowsPicture(widget));
  second.Stop(true);
}

// Given a new parent, a native widget keeps its X window (Qt still tells of a new window
// id): the player keeps drawing into it and follows its size.
TEST(FFPlayHostWindowTest, ANewParentKeepsTheWindowBinding) {
  THostSetUp setup;
  if (!setup.Ready) GTEST_SKIP() << "needs Qt on xcb with an X display";
  const struct {
    const char* Name;
    bool NativeParent;
  } rows[] = {{"into a top-level window", false}, {"into a native child", true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    if (SDL2Stubs::SDL_Quit) SDL2Stubs::SDLLoader->QuitAll();
    FFPlay::TZAVereve player;
    THostSetUp::Prepare(player);
    QWidget* widget = THostSetUp::NewWidget();
    auto binding = std::make_unique<PlayerGui::TPlayerWindowBinding>(&player, widget);
    widget->show();
    ASSERT_TRUE(XcbHost::PumpUntil([&] { return widget->isVisible(); }));
    ASSERT_TRUE(player.Open(setup.File, binding->Handle(), "-pause")) << player.LastErrMsg();
    ASSERT_TRUE(THostSetUp::Bound(player));

    auto* container = new QWidget;
    container->resize(400, 300);
    container->show();
    QWidget* parent = container;
    if (r.NativeParent) {
      parent = new QWidget(container);
      parent->setAttribute(Qt::WA_NativeWindow);
      parent->resize(300, 200);
      parent->show();
    }
    const WId id = widget->winId();
    widget->setParent(parent);
    widget->show();
    ASSERT_TRUE(XcbHost::PumpUntil([&] { return widget->isVisible(); }));
    ASSERT_EQ(widget->winId(), id) << "the X window is kept";
    EXPECT_EQ(binding->Handle(), reinterpret_cast<Platform::HWND>(static_cast<std::uintptr_t>(id)));
    EXPECT_NE(player.Window(), nullptr) << "the window binding was dropped";
    widget->resize(200, 150);
    EXPECT_TRUE(XcbHost::PumpUntil([&] {
      const SDL_Rect rect = player.DisplayRect();
      return rect.w - rect.x == 200 && rect.h - rect.y == 150;
    })) << "the display follows the widget's size";
    player.Stop(true);
    binding.reset();
    delete container;
    QApplication::processEvents();
  }
}

// A paused stream given another window is drawn there at once, without a refresh asked
// for: whether its display still held the first window, or that window had gone.
TEST(FFPlayHostWindowTest, APausedStreamGivenANewWindowIsDrawnThere) {
  THostSetUp setup;
  if (!setup.Ready) GTEST_SKIP() << "needs Qt on xcb with an X display";
  const struct {
    const char* Name;
    bool FirstGone;
  } rows[] = {{"from a bound window", false}, {"after the window went", true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    if (SDL2Stubs::SDL_Quit) SDL2Stubs::SDLLoader->QuitAll();
    FFPlay::TZAVereve player;
    THostSetUp::Prepare(player);
    QWidget* first = THostSetUp::NewWidget();
    auto binding = std::make_unique<PlayerGui::TPlayerWindowBinding>(&player, first);
    first->show();
    ASSERT_TRUE(XcbHost::PumpUntil([&] { return first->isVisible(); }));
    ASSERT_TRUE(player.Open(setup.File, binding->Handle(), "-pause")) << player.LastErrMsg();
    ASSERT_TRUE(THostSetUp::Bound(player));
    ASSERT_TRUE(XcbHost::ShowsPicture(first));
    if (r.FirstGone) {
      delete first;  // the binding lets go of it first
      first = nullptr;
      QApplication::processEvents();
      ASSERT_EQ(player.Window(), nullptr);
    }
    binding.reset();

    // No binding on the new window: nothing tells the player of its exposes, so only
    // the player's own refresh can draw it.
    QWidget* second = THostSetUp::NewWidget();
    second->setAttribute(Qt::WA_NativeWindow);
    second->show();
    ASSERT_TRUE(XcbHost::PumpUntil([&] { return second->isVisible(); }));
    player.SetScreenHandle(reinterpret_cast<Platform::HWND>(static_cast<std::uintptr_t>(second->winId())));
    EXPECT_TRUE(XcbHost::ShowsPicture(second)) << "the picture was not drawn in the new window";
    EXPECT_TRUE(player.Paused());
    player.Stop(true);  // lets go of the window before it goes
    delete second;
    delete first;
    QApplication::processEvents();
  }
}

// Notes the picture each stream showed first (the video's pts, in seconds): the step
// in which the stream's count of shown pictures leaves 0. Freed with delete, so that its
// threads end before any destructor runs.
class TFirstShownProbe : public FFPlay::TZAVereve {
 public:
  void video_refresh(FFPlay::TVideoState* is, double& remaining_time) override {
    const int before = is->pictures_since_seek;
    TZAVereve::video_refresh(is, remaining_time);
    if (Stream() != is || before != 0 || is->pictures_since_seek == 0 || !is->pictq.rindex_shown) return;
    std::lock_guard<std::mutex> g(FLock);
    FFirst.push_back(FFBasePlay::frame_queue_peek_last(&is->pictq)->pts);
  }
  std::vector<double> FirstShown() {
    std::lock_guard<std::mutex> g(FLock);
    return FFirst;
  }

 private:
  std::mutex FLock;
  std::vector<double> FFirst;
};

// A host that plays one stream after another in its widget pays for the SDL window and
// renderer once: each Open into the same window takes up the display of the last
// stream, and each stream begins with its first picture. A widget resized between two
// streams is bound afresh at its new size.
TEST(FFPlayHostWindowTest, OpensIntoTheSameWindowKeepItsRenderer) {
  THostSetUp setup;
  if (!setup.Ready) GTEST_SKIP() << "needs Qt on xcb with an X display";
  const auto owned = std::make_unique<TFirstShownProbe>();
  TFirstShownProbe& player = *owned;
  THostSetUp::Prepare(player);
  QWidget* widget = THostSetUp::NewWidget();
  auto binding = std::make_unique<PlayerGui::TPlayerWindowBinding>(&player, widget);
  widget->show();
  ASSERT_TRUE(XcbHost::PumpUntil([&] { return widget->isVisible(); }));
  ASSERT_TRUE(player.Open(setup.File, binding->Handle())) << player.LastErrMsg();
  ASSERT_TRUE(XcbHost::PumpUntil([&] { return player.FirstShown().size() == 1; }));
  SDL_Window* const window = player.Window();
  ASSERT_NE(window, nullptr);
  ASSERT_EQ(player.RenderersMade(), 1u);

  const struct {
    const char* Name;
    bool StopFirst;
    const char* Options;
  } rows[] = {
      {"after Stop(True)", true, ""},
      {"replacing the playing stream", false, ""},
      {"paused, after Stop(True)", true, "-pause"},
      {"replacing the paused stream", false, "-pause"},
  };
  std::size_t streams = 1;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    if (r.StopFirst) {
      player.Stop(true);
      EXPECT_FALSE(player.HasRenderer()) << "the host's own paint is swallowed while nothing plays";
      EXPECT_EQ(player.Window(), window) << "the display was not kept";
    }
    ASSERT_TRUE(player.Open(setup.File, binding->Handle(), r.Options)) << player.LastErrMsg();
    ++streams;
    ASSERT_TRUE(XcbHost::PumpUntil([&] { return player.FirstShown().size() == streams; }));
    EXPECT_NEAR(player.FirstShown().back(), 0.0, 0.001) << "the first picture shown is the file's first";
    EXPECT_TRUE(XcbHost::ShowsPicture(widget));
    EXPECT_TRUE(player.HasRenderer());
    EXPECT_EQ(player.Window(), window);
    EXPECT_EQ(player.RenderersMade(), 1u);
  }
  EXPECT_TRUE(player.Paused()) << "the paused open stays paused";

  player.Stop(true);
  widget->resize(200, 150);
  ASSERT_TRUE(player.Open(setup.File, binding->Handle(), "-pause")) << player.LastErrMsg();
  EXPECT_TRUE(XcbHost::PumpUntil([&] {
    const SDL_Rect rect = player.DisplayRect();
    return rect.w - rect.x == 200 && rect.h - rect.y == 150;
  })) << "the display follows the widget's new size";
  EXPECT_EQ(player.RenderersMade(), 2u) << "the resized window is bound afresh";
  ASSERT_TRUE(XcbHost::PumpUntil([&] { return player.FirstShown().size() == streams + 1; }));
  EXPECT_NEAR(player.FirstShown().back(), 0.0, 0.001);
  player.Stop(true);
  binding.reset();
  EXPECT_EQ(player.Window(), nullptr) << "an unwatched window is not held";
  delete widget;
  QApplication::processEvents();
}

// A player that keeps its display idle gives the window up to another player that opens
// into it, and makes a new display when it opens there again after that one stopped.
TEST(FFPlayHostWindowTest, AnotherPlayerTakesTheWindowFromAStoppedOne) {
  THostSetUp setup;
  if (!setup.Ready) GTEST_SKIP() << "needs Qt on xcb with an X display";
  TTwoPlayersOneWidget two;
  auto& [first, second, widget, first_binding, second_binding] = two;
  ASSERT_NO_FATAL_FAILURE(two.OpenFirst(setup.File));
  first.Stop(true);
  ASSERT_NE(first.Window(), nullptr) << "the display was not kept";
  for (int turn = 0; turn < 2; ++turn) {
    SCOPED_TRACE(turn);
    ASSERT_TRUE(second.Open(setup.File, second_binding->Handle(), "-pause")) << second.LastErrMsg();
    EXPECT_TRUE(THostSetUp::Bound(second));
    EXPECT_TRUE(XcbHost::ShowsPicture(widget));
    EXPECT_EQ(first.Window(), nullptr) << "the idle display was not given up";
    second.Stop(true);
    ASSERT_TRUE(first.Open(setup.File, first_binding->Handle(), "-pause")) << first.LastErrMsg();
    EXPECT_TRUE(THostSetUp::Bound(first));
    EXPECT_TRUE(XcbHost::ShowsPicture(widget));
    EXPECT_EQ(second.Window(), nullptr);
    EXPECT_EQ(first.RenderersMade(), static_cast<unsigned>(turn) + 2);
    first.Stop(true);
  }
}

// The display kept between streams goes when its window goes (told by the binding), when
// nothing watches the window any more, when the player is given another window, when
// SDL starts anew, and on Shutdown; the player then plays into a new window as before.
TEST(FFPlayHostWindowTest, TheKeptDisplayGoesWithItsWindowOrThePlayer) {
  THostSetUp setup;
  if (!setup.Ready) GTEST_SKIP() << "needs Qt on xcb with an X display";
  enum TWay { wWidgetDeleted, wBindingGone, wOtherHandle, wSDLRestarted, wShutdown };
  const struct {
    const char* Name;
    TWay Way;
  } rows[] = {
      {"the widget is deleted", wWidgetDeleted}, {"the binding goes, then the widget", wBindingGone},
      {"another screen handle", wOtherHandle},   {"SDL restarted", wSDLRestarted},
      {"Shutdown", wShutdown},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    const auto player = std::make_unique<FFPlay::TZAVereve>();
    THostSetUp::Prepare(*player);
    QWidget* widget = THostSetUp::NewWidget();
    auto binding = std::make_unique<PlayerGui::TPlayerWindowBinding>(player.get(), widget);
    widget->show();
    ASSERT_TRUE(XcbHost::PumpUntil([&] { return widget->isVisible(); }));
    ASSERT_TRUE(player->Open(setup.File, binding->Handle(), "-pause")) << player->LastErrMsg();
    ASSERT_TRUE(THostSetUp::Bound(*player));
    player->Stop(true);
    ASSERT_NE(player->Window(), nullptr) << "the display was not kept";

    switch (r.Way) {
      case wWidgetDeleted:
        delete widget;
        widget = nullptr;
        QApplication::processEvents();
        EXPECT_EQ(player->Window(), nullptr);
        break;
      case wBindingGone:
        binding.reset();
        EXPECT_EQ(player->Window(), nullptr);
        delete widget;
        widget = nullptr;
        QApplication::processEvents();
        break;
      case wOtherHandle: {
        QWidget* other = THostSetUp::NewWidget();
        other->setAttribute(Qt::WA_NativeWindow);
        other->show();
        ASSERT_TRUE(XcbHost::PumpUntil([&] { return other->isVisible(); }));
        player->SetScreenHandle(reinterpret_cast<Platform::HWND>(static_cast<std::uintptr_t>(other->winId())));
        EXPECT_EQ(player->Window(), nullptr);
        delete other;
        QApplication::processEvents();
        break;
      }
      case wSDLRestarted:
        // SDL frees no renderer as it shuts down: the kept one goes first.
        SDL2Stubs::SDLLoader->QuitAll();
        EXPECT_EQ(player->Window(), nullptr);
        break;
      case wShutdown:
        player->Shutdown();
        EXPECT_EQ(player->Window(), nullptr);
        break;
    }
    if (r.Way != wShutdown) {
      if (!widget) {
        widget = THostSetUp::NewWidget();
        binding = std::make_unique<PlayerGui::TPlayerWindowBinding>(player.get(), widget);
        widget->show();
        ASSERT_TRUE(XcbHost::PumpUntil([&] { return widget->isVisible(); }));
      }
      ASSERT_TRUE(player->Open(setup.File, binding->Handle(), "-pause")) << player->LastErrMsg();
      EXPECT_TRUE(THostSetUp::Bound(*player));
      EXPECT_TRUE(XcbHost::ShowsPicture(widget));
      EXPECT_EQ(player->RenderersMade(), 2u);
      player->Stop(true);
    }
    binding.reset();
    delete widget;
    QApplication::processEvents();
  }
}

}  // namespace
