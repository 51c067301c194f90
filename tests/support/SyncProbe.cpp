#include "SyncProbe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "SavedEnvironment.h"
#include "TempFolder.h"
#include "components/FFBasePlayClock.h"
#include "components/FFBasePlayQueues.h"
#include "platform/Format.h"

namespace SyncProbe {

namespace {

// Levels of the tone (of full scale) and the window the level is read over.
constexpr double CLoud = 0.8;
constexpr double CSoft = 0.2;
constexpr int CWindow = CRate / 250;  // 4 ms: four periods of the tone, two at half pitch
constexpr std::size_t CFrameBytes = CDeviceChannels * sizeof(std::int16_t);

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

double SampleAt(const std::vector<TMark>& AMarks, double AMedia) {
  if (AMarks.size() < 2 || AMedia < AMarks.front().Media || AMedia > AMarks.back().Media)
    return NAN;
  const auto next = std::upper_bound(AMarks.begin(), AMarks.end(), AMedia,
                                     [](double m, const TMark& k) { return m < k.Media; });
  const TMark& b = next == AMarks.end() ? AMarks.back() : *next;
  const TMark& a = *(next == AMarks.end() ? next - 2 : next - 1);
  if (b.Media == a.Media) return static_cast<double>(a.Sample);
  return static_cast<double>(a.Sample) +
         static_cast<double>(b.Sample - a.Sample) * (AMedia - a.Media) / (b.Media - a.Media);
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TDevice::TDevice(const std::string& APath, double APace) : FPath(APath), FPace(APace) {
  if (::mkfifo(FPath.c_str(), 0600) != 0) {
    FError = std::string("mkfifo: ") + std::strerror(errno);
    return;
  }
  // Read and write: the open never waits for the driver, and the FIFO never reads as
  // ended between two of the driver's opens.
  FFifo = ::open(FPath.c_str(), O_RDWR | O_CLOEXEC);
  FWake = ::eventfd(0, EFD_CLOEXEC);
  if (FFifo < 0 || FWake < 0) {
    FError = std::string("open: ") + std::strerror(errno);
    return;
  }
  // One device buffer of the player's: 2048 frames.
  if (::fcntl(FFifo, F_SETPIPE_SZ, 2048 * CFrameBytes) < 0) {
    FError = std::string("F_SETPIPE_SZ: ") + std::strerror(errno);
    return;
  }
  FThread = std::thread([this] { Run(); });
}

TDevice::~TDevice() {
  Stop();
  if (FFifo >= 0) ::close(FFifo);
  if (FWake >= 0) ::close(FWake);
  ::unlink(FPath.c_str());
}

void TDevice::Stop() {
  if (!FThread.joinable()) return;
  const std::uint64_t one = 1;
  (void)!::write(FWake, &one, sizeof one);
  FThread.join();
}

void TDevice::Run() {
  double due = NAN;  // when the next step is taken (NaN: at the first sound)
  char bytes[CStep * CFrameBytes];
  std::size_t have = 0;  // bytes of a frame that a read split, kept for the next step
  for (;;) {
    // The device's clock: wait for the step's moment (or Stop).
    pollfd wake{FWake, POLLIN, 0};
    if (!std::isnan(due)) {
      const double wait = due - Now();
      if (wait > 0 && ::poll(&wake, 1, static_cast<int>(std::ceil(wait * 1000))) > 0) return;
    }
    // Take a step's worth. Written by then, it is heard at the device's moment (this
    // thread's own lateness is not the card's); else the device has run dry, and the pace
    // starts again when the driver's sound comes.
    pollfd fds[2] = {{FFifo, POLLIN, 0}, {FWake, POLLIN, 0}};
    bool underrun = std::isnan(due);
    if (::poll(fds, 2, 0) <= 0 || !(fds[0].revents & POLLIN)) {
      if (!underrun) FUnderruns++;
      underrun = true;
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const ssize_t got = ::read(FFifo, bytes + have, sizeof bytes - have);
    if (got <= 0) continue;
    const double heard = underrun ? Now() : due;
    have += static_cast<std::size_t>(got);
    const std::size_t frames = have / CFrameBytes;
    if (frames == 0) continue;
    FSteps.push_back({static_cast<std::int64_t>(FSamples.size()), heard});
    for (std::size_t i = 0; i < frames; ++i) {
      std::int16_t first;
      std::memcpy(&first, bytes + i * CFrameBytes, sizeof first);
      FSamples.push_back(first);
    }
    const std::size_t used = frames * CFrameBytes;
    std::memmove(bytes, bytes + used, have - used);
    have -= used;
    due = heard + static_cast<double>(frames) / (CRate * FPace);
  }
}

double TDevice::HeardAt(double ASample) const {
  if (FSteps.empty() || std::isnan(ASample) || ASample < 0 ||
      ASample >= static_cast<double>(FSamples.size()))
    return NAN;
  const auto next = std::upper_bound(FSteps.begin(), FSteps.end(), ASample,
                                     [](double s, const TStep& t) { return s < static_cast<double>(t.Sample); });
  const TStep& step = *(next - 1);
  return step.Time + (ASample - static_cast<double>(step.Sample)) / (CRate * FPace);
}

double TDevice::SampleHeardAt(double ATime) const {
  if (FSteps.empty() || std::isnan(ATime) || ATime < FSteps.front().Time) return NAN;
  const auto next = std::upper_bound(FSteps.begin(), FSteps.end(), ATime,
                                     [](double t, const TStep& s) { return t < s.Time; });
  const TStep& step = *(next - 1);
  const double end = next == FSteps.end() ? static_cast<double>(FSamples.size())
                                          : static_cast<double>(next->Sample);
  const double sample = static_cast<double>(step.Sample) + (ATime - step.Time) * CRate * FPace;
  // Past the step's samples the device ran dry until the next step.
  if (sample >= end) return next == FSteps.end() ? NAN : end;
  return sample;
}

TFigures Measure(const std::vector<TMark>& AMarks, const TDevice& ADevice,
                 const std::vector<TPicture>& APictures, double ASkip, double ASpeed) {
  TFigures f;
  std::vector<double> pts, offsets, clock_errors, audio_lags, picture_lags;
  for (const TPicture& p : APictures) {
    if (std::isnan(p.Pts) || p.Pts < ASkip) continue;
    const double heard = ADevice.HeardAt(SampleAt(AMarks, p.Pts));
    if (std::isnan(heard)) continue;
    pts.push_back(p.Pts);
    offsets.push_back(p.Shown - heard);
    const double heard_sample = ADevice.SampleHeardAt(p.Shown);
    const double heard_media =
        std::isnan(heard_sample) ? NAN : MediaAt(AMarks, static_cast<std::int64_t>(heard_sample));
    if (!std::isnan(p.Audio) && !std::isnan(heard_media))
      clock_errors.push_back((p.Audio - heard_media) / ASpeed);
    if (!std::isnan(p.Master)) {
      if (!std::isnan(p.Audio)) audio_lags.push_back((p.Audio - p.Master) / ASpeed);
      picture_lags.push_back((p.Pts - p.Master) / ASpeed);
    }
  }
  f.ClockError = Median(clock_errors);
  f.AudioToMaster = Median(audio_lags);
  f.PictureToMaster = Median(picture_lags);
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
  TZAVereve::video_refresh(is, remaining_time);
  if (!is->video_st || !is->pictq.rindex_shown) return;
  // The picture up now: the last one shown, its present has returned.
  const FFBasePlay::TFrame* vp = FFBasePlay::frame_queue_peek_last(&is->pictq);
  if (vp->serial == FLastSerial && vp->pts == FLastPts) return;
  FLastSerial = vp->serial;
  FLastPts = vp->pts;
  const double shown = Now();
  const double audio = FFBasePlay::get_clock(&is->audclk);
  const double master = FFBasePlay::get_master_clock(is);
  std::lock_guard<std::mutex> g(FLock);
  FPictures.push_back({vp->pts, shown, audio, master});
}

std::vector<TPicture> TProbePlayer::Pictures() const {
  std::lock_guard<std::mutex> g(FLock);
  return FPictures;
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
          double ASkip, double ADevicePace, int AMaster) {
  TRun run;
  const std::string dir = TempFolder::MakeDir("sync_probe");
  if (dir.empty()) {
    run.Error = "cannot make the device's folder";
    return run;
  }
  {
    TDevice device(dir + "/device", ADevicePace);
    if (!device.Error().empty()) {
      run.Error = device.Error();
      return run;
    }
    const TestEnvironment::TSavedVariables saved(
        {"SDL_DISKAUDIOFILE", "SDL_DISKAUDIODELAY", "SDL_AUDIO_CHANNELS"});
    ::setenv("SDL_DISKAUDIOFILE", (dir + "/device").c_str(), 1);
    ::setenv("SDL_AUDIO_CHANNELS", Platform::Format("%d", CDeviceChannels).c_str(), 1);
    // The driver writes as fast as the device takes: the device's clock paces it.
    ::setenv("SDL_DISKAUDIODELAY", "0", 1);
    std::vector<TPicture> pictures;
    {
      TProbePlayer player;
      player.SetAudioDriver("disk");
      player.SetVideoDriver("offscreen");
      player.av_sync_type = AMaster;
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
      pictures = player.Pictures();
    }
    device.Stop();
    const std::vector<TMark> marks = FindMarks(device.Samples(), ASpeed);
    run.Marks = marks.size();
    run.Underruns = device.Underruns();
    if (marks.size() >= 2)
      run.Pace = (marks.back().Media - marks.front().Media) /
                 (static_cast<double>(marks.back().Sample - marks.front().Sample) / CRate);
    run.Figures = Measure(marks, device, pictures, ASkip, ASpeed);
  }
  ::rmdir(dir.c_str());
  return run;
}

}  // namespace SyncProbe
