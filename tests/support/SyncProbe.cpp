#include "SyncProbe.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "SavedEnvironment.h"
#include "TempFolder.h"
#include "components/FFBasePlayClock.h"
#include "platform/Format.h"

namespace SyncProbe {

namespace {

// Levels of the tone (of full scale) and the window the level is read over.
constexpr double CLoud = 0.8;
constexpr double CSoft = 0.2;
constexpr int CWindow = CRate / 250;  // 4 ms: four periods of the tone, two at half pitch

double Median(std::vector<double> AValues) {
  if (AValues.empty()) return NAN;
  const std::size_t mid = AValues.size() / 2;
  std::nth_element(AValues.begin(), AValues.begin() + static_cast<long>(mid), AValues.end());
  return AValues[mid];
}

}  // namespace

MediaBuilder::TMediaSpec MarkedClip(double ADuration) {
  MediaBuilder::TMediaSpec spec;
  spec.Streams = "va";
  spec.Duration = ADuration;
  spec.SampleRate = CRate;
  spec.Channels = 1;
  spec.AudioSource = Platform::Format(
      "aevalsrc=exprs='(%g+%g*lt(mod(t,%g),%g))*sin(2*PI*1000*t)'", CSoft, CLoud - CSoft,
      CMarkPeriod, CMarkPeriod / 2);
  return spec;
}

std::vector<TMark> FindMarks(const std::vector<std::int16_t>& ASamples, double ASpeed) {
  // Each window's level: 0 silent, 1 soft, 2 loud (between them a window that a change
  // of level or a cross-fade of the stretch falls in).
  const double loud_rms = CLoud * 32767 / std::sqrt(2.0);
  const double soft_rms = CSoft * 32767 / std::sqrt(2.0);
  const double split = (loud_rms + soft_rms) / 2;
  const std::size_t windows = ASamples.size() / CWindow;
  std::vector<double> level(windows);
  for (std::size_t w = 0; w < windows; ++w) {
    double sum = 0;
    for (int i = 0; i < CWindow; ++i) {
      const double v = ASamples[w * CWindow + static_cast<std::size_t>(i)];
      sum += v * v;
    }
    level[w] = std::sqrt(sum / CWindow);
  }

  // A level counts once it has lasted CSteady windows: the stretch repeats or skips
  // pieces of some tens of milliseconds, which can flicker across a change of level.
  constexpr int CSteady = 10;
  std::vector<TMark> marks;
  // Media time runs with the sounding samples only: silence is the device fed nothing.
  std::int64_t sounding = 0;          // sounding samples before the current window
  std::int64_t last_sounding = -1;    // ... at the last mark (-1: before the first sound)
  double last_media = 0;
  int steady = 0;                     // the level that lasted: 1 soft, 2 loud (0: none yet)
  int run_state = 0, run_length = 0;  // the current run of windows of one level
  std::int64_t run_at = 0, run_sounding = 0;  // where it began
  for (std::size_t w = 0; w < windows; ++w) {
    if (level[w] < soft_rms / 4) {
      run_state = 0;  // a gap: a change across it is not a mark
      continue;
    }
    const int state = level[w] >= split ? 2 : 1;
    if (last_sounding < 0) last_sounding = sounding;  // the clip starts loud, at 0
    if (state != run_state) {
      run_state = state;
      run_length = 0;
      run_at = static_cast<std::int64_t>(w) * CWindow;
      run_sounding = sounding;
    }
    sounding += CWindow;
    if (++run_length != CSteady) continue;
    if (steady && state != steady) {
      // The media time the sound has run through since the last mark, at about ASpeed;
      // the mark is the nearest time of its kind (loud starts at 0 of a period, soft at
      // its middle).
      const double guess = last_media + (run_sounding - last_sounding) * ASpeed / CRate;
      const double phase = state == 2 ? 0.0 : CMarkPeriod / 2;
      const double media = std::round((guess - phase) / CMarkPeriod) * CMarkPeriod + phase;
      if (media > last_media) {
        marks.push_back({run_at, media});
        last_media = media;
        last_sounding = run_sounding;
      }
    }
    steady = state;
  }
  return marks;
}

double MediaAt(const std::vector<TMark>& AMarks, std::int64_t ASample) {
  if (AMarks.size() < 2 || ASample < AMarks.front().Sample || ASample > AMarks.back().Sample)
    return NAN;
  const auto next = std::upper_bound(AMarks.begin(), AMarks.end(), ASample,
                                     [](std::int64_t s, const TMark& m) { return s < m.Sample; });
  const TMark& b = next == AMarks.end() ? AMarks.back() : *next;
  const TMark& a = *(next == AMarks.end() ? next - 2 : next - 1);
  if (b.Sample == a.Sample) return a.Media;
  return a.Media + (b.Media - a.Media) * static_cast<double>(ASample - a.Sample) /
                       static_cast<double>(b.Sample - a.Sample);
}

TFigures Measure(const std::vector<TMark>& AMarks, const std::vector<TPicture>& APictures,
                 double ASkip) {
  TFigures f;
  std::vector<double> pts, offsets;
  for (const TPicture& p : APictures) {
    if (std::isnan(p.Pts) || p.Pts < ASkip) continue;
    const double heard = MediaAt(AMarks, p.Written);
    if (std::isnan(heard)) continue;
    pts.push_back(p.Pts);
    offsets.push_back(heard - p.Pts);
  }
  f.Pictures = static_cast<int>(offsets.size());
  if (offsets.size() < 3) return f;
  f.Offset = Median(offsets);
  for (double o : offsets)
    if (std::fabs(o) > std::fabs(f.Worst)) f.Worst = o;
  const std::size_t third = offsets.size() / 3;
  const auto part = [&](std::size_t AFrom, std::size_t ATo) {
    return std::vector<double>(offsets.begin() + static_cast<long>(AFrom),
                               offsets.begin() + static_cast<long>(ATo));
  };
  f.Early = Median(part(0, third));
  f.Late = Median(part(offsets.size() - third, offsets.size()));
  const double span = pts[offsets.size() - 1 - third / 2] - pts[third / 2];
  f.Drift = span > 0 ? (f.Late - f.Early) / span : 0;
  return f;
}

TProbePlayer::~TProbePlayer() { ShutdownFrom(typeid(TProbePlayer)); }

void TProbePlayer::video_refresh(FFBasePlay::TVideoState* is, double& remaining_time) {
  const int shown = Shown;
  THeadlessPlayer::video_refresh(is, remaining_time);
  if (Shown == shown) return;
  // The picture is up: what has the device written by now?
  double pts;
  {
    std::lock_guard<std::mutex> g(is->vidclk.lock);
    pts = is->vidclk.pts;
  }
  struct stat st {};
  const std::int64_t written = ::stat(FFile.c_str(), &st) == 0 ? st.st_size / 2 : 0;
  std::lock_guard<std::mutex> g(FLock);
  FPictures.push_back({pts, written});
}

std::vector<TPicture> TProbePlayer::Pictures() const {
  std::lock_guard<std::mutex> g(FLock);
  return FPictures;
}

std::vector<std::int16_t> ReadSamples(const std::string& AFile) {
  const std::string bytes = TempFolder::ReadFile(AFile);
  std::vector<std::int16_t> samples(bytes.size() / 2);
  std::copy_n(bytes.data(), samples.size() * 2, reinterpret_cast<char*>(samples.data()));
  return samples;
}

namespace {

struct TStates {
  std::mutex Lock;
  std::vector<FFBaseComponent::TPlayState> States;
  void OnState(Platform::TObject*, FFBaseComponent::TPlayState AState) {
    std::lock_guard<std::mutex> g(Lock);
    States.push_back(AState);
  }
  bool Stopped() {
    std::lock_guard<std::mutex> g(Lock);
    return !States.empty() && States.back() == FFBaseComponent::psStop;
  }
};

}  // namespace

TRun Play(const std::string& AClip, double ADuration, double ASpeed, bool ASoundTouch,
          double ASkip, const char* ADeviceDelay) {
  TRun run;
  const std::string sound = TempFolder::MakeFile("sync_probe", ".raw");
  if (sound.empty()) {
    run.Error = "cannot make the sound file";
    return run;
  }
  {
    const TestEnvironment::TSavedVariables saved({"SDL_DISKAUDIOFILE", "SDL_DISKAUDIODELAY"});
    ::setenv("SDL_DISKAUDIOFILE", sound.c_str(), 1);
    if (ADeviceDelay)
      ::setenv("SDL_DISKAUDIODELAY", ADeviceDelay, 1);
    else
      ::unsetenv("SDL_DISKAUDIODELAY");
    TProbePlayer player(sound);
    player.SetAudioDriver("disk");
    player.SetVideoDriver("offscreen");
    player.av_sync_type = FFBasePlay::AV_SYNC_EXTERNAL_CLOCK;
    player.speed = ASpeed;
    player.UseSoundTouch = ASoundTouch;
    player.RangeEndAction = FFBasePlay::reStop;
    TStates states;
    player.OnState = FFBaseComponent::TPlayStateEvent::Bind<&TStates::OnState>(&states);
    if (!player.Open(AClip)) {
      run.Error = "open: " + player.LastErrMsg();
    } else {
      // A bound for a hung run, not a speed target.
      if (!PlayerTestSupport::PumpUntil([&] { return states.Stopped(); },
                                        60 + 4 * ADuration / ASpeed))
        run.Error = "the clip did not play to its end";
    }
    player.Stop(true);
    const std::vector<TMark> marks = FindMarks(ReadSamples(sound), ASpeed);
    run.Marks = marks.size();
    if (marks.size() >= 2)
      run.Pace = (marks.back().Media - marks.front().Media) /
                 (static_cast<double>(marks.back().Sample - marks.front().Sample) / CRate);
    run.Figures = Measure(marks, player.Pictures(), ASkip);
  }
  std::remove(sound.c_str());
  return run;
}

}  // namespace SyncProbe
