// How far a player's sound lies from its pictures, measured where a viewer meets them:
// the moment a stretch of sound is heard against the moment the picture of the same media
// time is shown, in wall time.
//
// The sound goes through SDL's "disk" audio driver into a FIFO that a device of the
// probe's own (TDevice) drains at a pace of its own: a sound card whose clock runs a given
// amount slow or fast. A sample is heard when the device takes it; what the driver has
// written but the device has not yet taken is the device's delay, as a real card's buffer
// is. The pictures are the real output side's, noted when their present has returned.
//
// The clip carries its media time in the sound: a 1 kHz tone, loud for the first half of
// every CMarkPeriod and soft for the second, so each change of level marks a known media
// time whether the player stretches the sound with SoundTouch (pitch kept) or with the
// resampler (pitch changed). After the run the level marks turn each picture's time into
// the sample that carries it, and the device's log turns that sample into the moment it
// was heard. Offsets are wall seconds, positive when the sound is heard before the
// picture of its time is shown.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "MediaBuilder.h"
#include "PlayerTestSupport.h"
#include "components/FFPlay.h"

namespace SyncProbe {

constexpr double CMarkPeriod = 0.5;  // seconds: loud first half, soft second half
constexpr int CRate = 44100;         // the clip's (and the device's) sample rate

// The marked clip of ADuration seconds: testsrc2 pictures (64 x 48, 25 fps) and the tone.
MediaBuilder::TMediaSpec MarkedClip(double ADuration);

// A change of level heard at sample Sample of the written sound, marking media time Media.
struct TMark {
  std::int64_t Sample;
  double Media;
};

// The level marks in ASamples (one channel of signed 16-bit at CRate), played at about
// ASpeed times the media's pace. Silence (the device fed nothing) neither marks nor
// counts as media.
std::vector<TMark> FindMarks(const std::vector<std::int16_t>& ASamples, double ASpeed);

// The media time heard at sample ASample, interpolated between the marks; NaN outside them.
double MediaAt(const std::vector<TMark>& AMarks, std::int64_t ASample);
// The sample (fractional) that carries media time AMedia; NaN outside the marks.
double SampleAt(const std::vector<TMark>& AMarks, double AMedia);

// A sound device of the probe's own behind SDL's disk driver: a FIFO whose reader takes
// the frames (CDeviceChannels channels of signed 16-bit at CRate) at APace times the
// nominal rate (0.98: a clock 2 % slow), in steps of CStep frames, and notes when each
// step was taken. A step that finds nothing written waits for it and takes it when it
// comes (an underrun); the pace goes on from there. The FIFO holds one device buffer of
// the player's (2048 frames at 44100 Hz), so the driver's write of the next buffer
// blocks until the device has room: what the player has handed to SDL waits in the
// device for as long as on a card that plays one buffer while SDL fills the next.
//
// The device is stereo (the player opens it so through SDL_AUDIO_CHANNELS, the clip's
// mono sound on both channels) because of how the driver writes: through a C stream
// whose buffer is one page. A mono buffer is one page too, and the stream kept every
// other one in its buffer until the next came, a buffer more of delay than the player
// counts and than a card has (it put the sound some 50 ms behind the pictures at every
// speed); a stereo buffer of two pages goes through whole on each write. Samples()
// holds the first channel.
constexpr int CDeviceChannels = 2;

class TDevice {
 public:
  static constexpr int CStep = 256;
  // Makes the FIFO at APath and starts taking from it; Error() says what failed.
  TDevice(const std::string& APath, double APace);
  ~TDevice();
  TDevice(const TDevice&) = delete;
  TDevice& operator=(const TDevice&) = delete;
  const std::string& Error() const { return FError; }
  // Stops taking (the FIFO stays until the device goes).
  void Stop();
  // After Stop: the samples taken (the first channel), and the wall time (seconds, the
  // steady clock) at which sample ASample (fractional) was heard; NaN outside what was
  // taken.
  const std::vector<std::int16_t>& Samples() const { return FSamples; }
  double HeardAt(double ASample) const;
  // The sample (fractional) heard at wall time ATime: the inverse of HeardAt; NaN outside
  // what was taken.
  double SampleHeardAt(double ATime) const;
  // After Stop: how many times the device ran dry after its first sound.
  int Underruns() const { return FUnderruns; }

 private:
  void Run();
  struct TStep {
    std::int64_t Sample;  // the first frame of the step
    double Time;          // when it was taken
  };
  const std::string FPath;
  const double FPace;
  std::string FError;
  int FFifo = -1;
  int FWake = -1;  // an eventfd: written by Stop
  std::thread FThread;
  // Owned by the device's thread until Stop joined it.
  std::vector<std::int16_t> FSamples;
  std::vector<TStep> FSteps;
  int FUnderruns = 0;
};

// Seconds on the steady clock (the clock the device notes its steps on).
double Now();

// A picture shown: its time, and the wall time at which its present had returned.
struct TPicture {
  double Pts;
  double Shown;
  double Audio;   // the player's audio clock then (media seconds; NaN: none)
  double Master;  // the player's master clock then
};

struct TFigures {
  int Pictures = 0;       // pictures measured (those within the marks, after ASkip)
  double Offset = 0;      // median offset, wall seconds
  double Worst = 0;       // the offset farthest from 0
  double Early = 0;       // median offset over the first third of the pictures measured
  double Late = 0;        // ... and over the last third
  double Drift = 0;       // (Late - Early) per second of media between the thirds' middles
  // Median of the player's audio clock less the media time heard at the same moment, in
  // wall seconds (positive: the player thinks the device further on than it is): the
  // part of the offset that comes from how the player counts the device's delay.
  double ClockError = NAN;
  // Medians of the player's audio clock and of the picture's time less its master clock
  // when the picture was shown, in wall seconds: where the player holds each.
  double AudioToMaster = NAN;
  double PictureToMaster = NAN;
};

// The figures of a run; pictures before media time ASkip (the sync's settling) are left out.
TFigures Measure(const std::vector<TMark>& AMarks, const TDevice& ADevice,
                 const std::vector<TPicture>& APictures, double ASkip, double ASpeed);

// The player with its real output side (SDL's offscreen video driver): notes each picture
// once its present has returned.
class TProbePlayer : public FFPlay::TZAVereve {
 public:
  ~TProbePlayer() override;
  void video_refresh(FFBasePlay::TVideoState* is, double& remaining_time) override;
  std::vector<TPicture> Pictures() const;

 private:
  mutable std::mutex FLock;
  std::vector<TPicture> FPictures;  // Guarded by FLock.
  // The last picture noted (play loop).
  double FLastPts = -1;
  int FLastSerial = -1;
};

struct TRun {
  std::string Error;       // empty when the clip played to its end
  TFigures Figures;
  double Pace = 0;         // media seconds per second of heard sound, over the marks
  std::size_t Marks = 0;
  int Underruns = 0;       // times the device ran dry
};

// Plays the marked clip AClip of ADuration seconds to its end (main thread) on SDL's disk
// audio driver into a TDevice of pace ADevicePace, and the offscreen video driver, with
// the master clock AMaster (FFBasePlay::TSyncType; a speed other than 1.0 needs the
// external clock) at ASpeed, through SoundTouch or the resampler, and measures it
// (pictures before ASkip left out).
TRun Play(const std::string& AClip, double ADuration, double ASpeed, bool ASoundTouch,
          double ASkip, double ADevicePace, int AMaster = FFBasePlay::AV_SYNC_EXTERNAL_CLOCK);

}  // namespace SyncProbe
