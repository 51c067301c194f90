// How far the player's sound lies from its pictures at each playback speed, on sound
// devices whose clock runs slow or fast, and how that offset drifts: a generated clip
// whose sound marks its media time plays with the external clock as the master through
// SDL's disk audio driver into a device of the probe's own that takes the sound at its own
// pace (a card whose clock is off by device_pct - 100 %), and the offscreen video driver.
// The moment each picture's present returned is compared with the moment the device took
// the sound of the same media time (see tests/support/SyncProbe.h): what a viewer meets,
// the device's delay counted.
//
//   player_speed_bench [--duration=SECONDS] [benchmark flags]
//
// --duration: the clip's length in seconds of media (default 30); every speed plays it
// through, so 0.5x takes twice as long. Counters, in milliseconds of wall time: offset
// (median; positive: the sound is heard before its picture is shown), worst, early and
// late (medians over the first and last third of the pictures), drift_per_min (late -
// early per minute of media), clock_error (the player's audio clock less the media time
// heard at the same moment: how much of the offset is the player's count of the device's
// delay), audio_to_master and picture_to_master (the player's audio clock and the
// picture's time less the master clock when the picture was shown); pace (media seconds
// per second of heard sound at the nominal rate) and underruns (times the device ran
// dry: a machine too busy to feed it, whose gaps put the sound behind). The first second
// is left out (the sync's settling). A second benchmark plays at 1.0 on a device of the
// nominal pace with the audio clock (master 0) and the external clock (master 2) as the
// master.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "MediaBuilder.h"
#include "PlayerTestSupport.h"
#include "SyncProbe.h"
#include "components/FFBasePlay.h"
#include "platform/Dispatcher.h"
#include "platform/Exception.h"
#include "runtime/SoundTouchStubs.h"

namespace {

double GDuration = 30;
std::string GClip;

void Measure(benchmark::State& state, double speed, bool soundtouch, double device_pace,
             int master) {
  if (soundtouch && !SoundTouchStubs::soundtouch_createInstance) {
    state.SkipWithError("SoundTouch is not installed");
    return;
  }
  SyncProbe::TRun run;
  for (auto _ : state) {
    run = SyncProbe::Play(GClip, GDuration, speed, soundtouch, 1.0, device_pace, master);
    if (!run.Error.empty()) {
      state.SkipWithError(run.Error.c_str());
      return;
    }
  }
  const SyncProbe::TFigures& f = run.Figures;
  state.counters["pictures"] = f.Pictures;
  state.counters["offset_ms"] = f.Offset * 1000;
  state.counters["worst_ms"] = f.Worst * 1000;
  state.counters["early_ms"] = f.Early * 1000;
  state.counters["late_ms"] = f.Late * 1000;
  state.counters["drift_ms_per_min"] = f.Drift * 60000;
  state.counters["pace"] = run.Pace;
  state.counters["clock_error_ms"] = f.ClockError * 1000;
  state.counters["audio_to_master_ms"] = f.AudioToMaster * 1000;
  state.counters["picture_to_master_ms"] = f.PictureToMaster * 1000;
  state.counters["underruns"] = run.Underruns;
}

void BM_SoundAgainstPictures(benchmark::State& state) {
  Measure(state, static_cast<double>(state.range(0)) / 100, state.range(1) != 0,
          static_cast<double>(state.range(2)) / 100, FFBasePlay::AV_SYNC_EXTERNAL_CLOCK);
}

BENCHMARK(BM_SoundAgainstPictures)
    ->ArgNames({"speed_pct", "soundtouch", "device_pct"})
    ->ArgsProduct({{50, 100, 150, 200}, {1, 0}, {98, 100, 101}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// At 1.0 on a device of the nominal pace, with each master clock: the audio clock (the
// player's default) and the external clock.
void BM_SoundAgainstPicturesByMaster(benchmark::State& state) {
  Measure(state, 1.0, false, 1.0, static_cast<int>(state.range(0)));
}

BENCHMARK(BM_SoundAgainstPicturesByMaster)
    ->ArgName("master")
    ->Arg(FFBasePlay::AV_SYNC_AUDIO_MASTER)
    ->Arg(FFBasePlay::AV_SYNC_EXTERNAL_CLOCK)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // Our own flags first; the rest are the benchmark library's.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--duration=", 11) == 0)
      GDuration = std::atof(argv[i] + 11);
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  if (GDuration < 3) {
    std::fprintf(stderr, "--duration must be 3 seconds or more\n");
    return 1;
  }
  Platform::SetMainThreadToCurrent();
  try {
    PlayerTestSupport::RequirePlayerLibraries();
  } catch (const Platform::Exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  const PlayerTestSupport::TClips clips("player_speed_bench");
  GClip = clips.Dir() + "/marked.mkv";
  if (clips.Dir().empty() ||
      MediaBuilder::WriteMedia(GClip, nullptr, SyncProbe::MarkedClip(GDuration)) != 0) {
    std::fprintf(stderr, "cannot write the clip\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
