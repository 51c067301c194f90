// How long a host waits for the first picture in its own window: the time from a waited
// Open's call until the player draws the clip's first picture into a native Qt widget
// (xcb, SDL on x11), bound as a host binds it (PlayerGui::TPlayerWindowBinding).
//
//   player_first_picture_bench [benchmark flags]      (needs an X display: xvfb-run)
//
// Rows: "first_open", a fresh player and widget for each Open (the window and its renderer
// are made for it); "next_open", Open after Open into the same widget by the same player,
// each stream stopped (Stop(True)) before the next one opens, as a host that plays a list.
// The time is the wall time in milliseconds (manual time), from the call of Open until the
// player's OnVideoRender for the first picture (the draw follows at once); the counter
// "renderers" of next_open: the SDL renderers its Opens made.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "PlayerTestSupport.h"
#include "XcbHost.h"
#include "components/FFPlay.h"
#include "components/gui/PlayerWindowBinding.h"
#include "platform/Dispatcher.h"
#include "platform/Exception.h"

namespace {

using TClock = std::chrono::steady_clock;

std::string GClip;

// A player in a widget of its own; the moment of its first draw of each stream.
struct THost {
  std::unique_ptr<FFPlay::TZAVereve> Player = std::make_unique<FFPlay::TZAVereve>();
  QWidget* Widget = new QWidget;
  std::unique_ptr<PlayerGui::TPlayerWindowBinding> Binding;
  std::atomic<bool> Drawn{false};
  TClock::time_point DrawnAt;

  THost() {
    Player->SetAudioDriver("dummy");
    Player->SetVideoDriver("x11");
    Player->OnVideoRender = FFBasePlay::TNotifyEvent::Bind<&THost::OnRender>(this);
    Widget->resize(320, 240);
    Binding = std::make_unique<PlayerGui::TPlayerWindowBinding>(Player.get(), Widget);
    Widget->show();
    (void)XcbHost::PumpUntil([this] { return Widget->isVisible(); });
  }
  ~THost() {
    Player->Stop(true);
    Binding.reset();
    delete Widget;
    QApplication::processEvents();
    Player.reset();
  }
  void OnRender(Platform::TObject*) {
    if (Drawn) return;
    DrawnAt = TClock::now();
    Drawn = true;
  }
  // Seconds from the call of Open to the first picture drawn; negative on failure.
  double OpenToFirstPicture() {
    Drawn = false;
    const auto start = TClock::now();
    if (!Player->Open(GClip, Binding->Handle(), "")) {
      std::fprintf(stderr, "%s\n", Player->LastErrMsg().c_str());
      return -1;
    }
    if (!XcbHost::PumpUntil([this] { return Drawn.load(); })) return -1;
    return std::chrono::duration<double>(DrawnAt - start).count();
  }
};

void BM_FirstOpen(benchmark::State& state) {
  for (auto _ : state) {
    THost host;
    const double t = host.OpenToFirstPicture();
    if (t < 0) {
      state.SkipWithError("no picture was drawn");
      return;
    }
    state.SetIterationTime(t);
  }
}

void BM_NextOpen(benchmark::State& state) {
  THost host;
  if (host.OpenToFirstPicture() < 0) {
    state.SkipWithError("no picture was drawn");
    return;
  }
  host.Player->Stop(true);
  const unsigned made = host.Player->RenderersMade();
  for (auto _ : state) {
    const double t = host.OpenToFirstPicture();
    if (t < 0) {
      state.SkipWithError("no picture was drawn");
      return;
    }
    state.SetIterationTime(t);
    host.Player->Stop(true);
  }
  // Renderers made by the Opens measured (0 when each Open takes up the last one's).
  state.counters["renderers"] = host.Player->RenderersMade() - made;
}

BENCHMARK(BM_FirstOpen)->Name("first_open")->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NextOpen)->Name("next_open")->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  Platform::SetMainThreadToCurrent();
  try {
    PlayerTestSupport::RequirePlayerLibraries();
  } catch (const Platform::Exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  if (!XcbHost::App()) {
    std::fprintf(stderr, "needs Qt on xcb with an X display (run it under xvfb-run)\n");
    return 1;
  }
  PlayerTestSupport::TClips clips("player_first_picture_bench");
  GClip = clips.Dir() + "/av.mkv";
  if (clips.Dir().empty() || clips.Write("av.mkv", "va", 4.0) != 0) {
    std::fprintf(stderr, "cannot write the clip\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
