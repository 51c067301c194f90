// Playback at another speed keeps the sound with the pictures as a viewer meets them: a
// clip whose sound marks its media time plays through SDL's disk audio driver into a sound
// device of the probe's own whose clock runs slow or fast, and the moment the sound of
// each picture's time is heard is compared with the moment that picture was shown
// (SyncProbe). The sound stays as close to its pictures at every speed as at 1.0, and
// does not drift.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "PlayerFixture.h"
#include "SyncProbe.h"
#include "components/FFBasePlay.h"
#include "runtime/SoundTouchStubs.h"

namespace {

constexpr double CDuration = 6.0;  // seconds of media
// Sound devices whose clock runs 2 % slow and 1 % fast.
constexpr double CDevices[] = {0.98, 1.01};
// The bound of the median offset, in wall time, at every speed: what a viewer takes for
// sound and picture together. On a device whose clock is off the sound drifts up to the
// correction's threshold (a quarter of the device's buffer on the wall, 12 ms) and back,
// and the device's step (6 ms) lies between the player's count of its delay and the sound
// heard: some 15 ms in all, the rest is left for the stalls of a busy machine.
constexpr double COffsetBound = 0.04;

class PlayerSpeedTest : public PlayerTestSupport::TPlayerFixture {
 protected:
  static void SetUpTestSuite() {
    MakeClips("player_speed");
    ASSERT_EQ(MediaBuilder::WriteMedia(FDir + "/marked.mkv", nullptr,
                                       SyncProbe::MarkedClip(CDuration)),
              0);
  }

  // Plays the clip to its end at ASpeed with the external clock as the master, on a device
  // of pace ADevice.
  static SyncProbe::TRun Play(double ASpeed, bool ASoundTouch, double ADevice) {
    // The first two seconds are the sync's settling (its average needs 20 frames, then
    // the sound moves by at most 10 % of a frame per frame).
    SyncProbe::TRun run =
        SyncProbe::Play(FDir + "/marked.mkv", CDuration, ASpeed, ASoundTouch, 2.0, ADevice);
    EXPECT_EQ(run.Error, "");
    return run;
  }

  // Whether a run lies within the bounds that Check asserts.
  static bool Within(const SyncProbe::TRun& ARun, double ASpeed) {
    const SyncProbe::TFigures& f = ARun.Figures;
    return std::fabs(ARun.Pace - ASpeed) < ASpeed * 0.1 && f.Pictures >= 50 &&
           std::fabs(f.Offset) < COffsetBound && std::fabs(f.Drift) < 0.03 &&
           std::fabs(f.Late - f.Early) < 0.1;
  }

  // A machine too busy to feed the device on time shows its own stalls in a run, not the
  // player's: a row gets up to three runs and the last is judged. A player that drifts
  // drifts in every run.
  template <class P>
  static SyncProbe::TRun Judged(P APlay, double ASpeed) {
    SyncProbe::TRun run = APlay();
    for (int i = 1; i < 3 && !Within(run, ASpeed); i++) run = APlay();
    return run;
  }

  // Checks one run against the bounds that hold at every speed.
  static void Check(const SyncProbe::TRun& ARun, double ASpeed) {
    const SyncProbe::TFigures& f = ARun.Figures;
    std::printf("speed %.2f: %d pictures, offset %+.1f ms (worst %+.1f), early %+.1f, late "
                "%+.1f, drift %+.2f ms/s, pace %.3f; player's audio clock %+.1f ms off the "
                "sound heard, audio %+.1f ms and pictures %+.1f ms from the master; %d "
                "underruns\n",
                ASpeed, f.Pictures, f.Offset * 1000, f.Worst * 1000, f.Early * 1000,
                f.Late * 1000, f.Drift * 1000, ARun.Pace, f.ClockError * 1000,
                f.AudioToMaster * 1000, f.PictureToMaster * 1000, ARun.Underruns);
    // The speed acted: the sound runs through the media at that pace (the device's own
    // error is corrected away).
    EXPECT_NEAR(ARun.Pace, ASpeed, ASpeed * 0.1);
    // Every mark of the clip was heard, and the pictures came along with it.
    EXPECT_GE(ARun.Marks, static_cast<std::size_t>(2 * CDuration / SyncProbe::CMarkPeriod) - 2);
    EXPECT_GE(f.Pictures, 50);
    // The offset on the wall, as at 1.0: played by the media duration alone, the pictures
    // ran ahead of their sound by the sync's threshold in media time (at 0.5x, 80 ms on
    // the wall), and the sound was corrected only a buffer of media away (at 0.5x, two
    // buffers on the wall): a quarter of a second behind in all. With SoundTouch, its
    // pieces put the sound heard 10 to 25 ms of media off the player's count.
    EXPECT_LT(std::fabs(f.Offset), COffsetBound);
    // No drift: the later offsets lie about where the earlier ones do.
    EXPECT_LT(std::fabs(f.Drift), 0.03);
    EXPECT_LT(std::fabs(f.Late - f.Early), 0.1);
  }
};

TEST_F(PlayerSpeedTest, SoundTouchKeepsTheSoundWithThePicturesAtEverySpeed) {
  if (!SoundTouchStubs::soundtouch_createInstance) GTEST_SKIP() << "SoundTouch is not installed";
  for (const double device : CDevices)
    for (const double speed : {0.5, 1.0, 2.0}) {
      SCOPED_TRACE(testing::Message() << "device " << device << " speed " << speed);
      Check(Judged([&] { return Play(speed, true, device); }, speed), speed);
    }
}

TEST_F(PlayerSpeedTest, TheResamplerKeepsTheSoundWithThePicturesAtEverySpeed) {
  for (const double device : CDevices)
    for (const double speed : {0.5, 1.5, 2.0}) {
      SCOPED_TRACE(testing::Message() << "device " << device << " speed " << speed);
      Check(Judged([&] { return Play(speed, false, device); }, speed), speed);
    }
}

}  // namespace
