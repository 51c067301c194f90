// How far a player's sound lies from its pictures, measured where a user perceives it:
// the sound as SDL's "disk" audio driver writes it (what the device would play), against
// the picture put up at the same moment.
//
// The clip carries its media time in the sound: a 1 kHz tone, loud for the first half of
// every CMarkPeriod and soft for the second, so each change of level marks a known media
// time whether the player stretches the sound with SoundTouch (pitch kept) or with the
// resampler (pitch changed). Each time the player puts up a picture it notes the picture's
// time and how much sound the device has written by then; after the run the level marks
// found in the written sound turn that amount into media time. Offsets are media seconds,
// positive when the sound is ahead of the picture.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "MediaBuilder.h"
#include "PlayerTestSupport.h"

namespace SyncProbe {

constexpr double CMarkPeriod = 0.5;  // seconds: loud first half, soft second half
constexpr int CRate = 44100;         // the clip's (and the device's) sample rate, mono

// The marked clip of ADuration seconds: testsrc2 pictures (64 x 48, 25 fps) and the tone.
MediaBuilder::TMediaSpec MarkedClip(double ADuration);

// A change of level heard at sample Sample of the written sound, marking media time Media.
struct TMark {
  std::int64_t Sample;
  double Media;
};

// The level marks in ASamples (mono signed 16-bit at CRate), played at about ASpeed times
// the media's pace. Silence (the device fed nothing) neither marks nor counts as media.
std::vector<TMark> FindMarks(const std::vector<std::int16_t>& ASamples, double ASpeed);

// The media time heard at sample ASample, interpolated between the marks; NaN outside them.
double MediaAt(const std::vector<TMark>& AMarks, std::int64_t ASample);

// A picture put up: its time, and the samples the device had written at that moment.
struct TPicture {
  double Pts;
  std::int64_t Written;
};

struct TFigures {
  int Pictures = 0;       // pictures measured (those within the marks, after ASkip)
  double Offset = 0;      // median offset, media seconds
  double Worst = 0;       // the offset farthest from 0
  double Early = 0;       // median offset over the first third of the pictures measured
  double Late = 0;        // ... and over the last third
  double Drift = 0;       // (Late - Early) per second of media between the thirds' middles
};

// The figures of a run; pictures before media time ASkip (the sync's settling) are left out.
TFigures Measure(const std::vector<TMark>& AMarks, const std::vector<TPicture>& APictures,
                 double ASkip);

// A headless player that notes every picture it puts up with the device's written
// amount: the size of AFile, the file SDL's disk driver writes (SDL_DISKAUDIOFILE).
class TProbePlayer : public PlayerTestSupport::THeadlessPlayer {
 public:
  explicit TProbePlayer(const std::string& AFile) : FFile(AFile) {}
  ~TProbePlayer() override;
  void video_refresh(FFBasePlay::TVideoState* is, double& remaining_time) override;
  std::vector<TPicture> Pictures() const;

 private:
  const std::string FFile;
  mutable std::mutex FLock;
  std::vector<TPicture> FPictures;  // Guarded by FLock.
};

// Reads the mono signed 16-bit samples of AFile.
std::vector<std::int16_t> ReadSamples(const std::string& AFile);

struct TRun {
  std::string Error;       // empty when the clip played to its end
  TFigures Figures;
  double Pace = 0;         // media seconds per second of written sound, over the marks
  std::size_t Marks = 0;
};

// Plays the marked clip AClip of ADuration seconds to its end (main thread) on SDL's disk
// audio and offscreen video drivers with the external clock as the master at ASpeed,
// through SoundTouch or the resampler, and measures it (pictures before ASkip left out).
// ADeviceDelay: the disk driver's wait per device buffer in milliseconds
// (SDL_DISKAUDIODELAY), nullptr for its own (the buffer's play time, whole milliseconds).
// The written sound goes in a temporary file, removed afterwards.
TRun Play(const std::string& AClip, double ADuration, double ASpeed, bool ASoundTouch,
          double ASkip, const char* ADeviceDelay);

}  // namespace SyncProbe
