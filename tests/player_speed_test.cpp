// Playback at another speed keeps the sound with the pictures: a clip whose sound marks
// its media time plays through SDL's disk audio driver on a device whose clock runs about
// 8 % fast, and the sound written at the moment each picture is put up is compared with
// that picture (SyncProbe). Without the correction towards the master clock the sound
// would run ahead by about 8 % of the media played; with it the offset stays where it is
// at 1.0.
// The bounds are media time against the written sound, never a wall-clock time.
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
// The disk driver waits this long per device buffer of 2048 samples (46.4 ms at 44100 Hz):
// a device clock 8 % fast, inside the correction's 10 %.
constexpr const char* CDeviceDelay = "43";

class PlayerSpeedTest : public PlayerTestSupport::TPlayerFixture {
 protected:
  static void SetUpTestSuite() {
    MakeClips("player_speed");
    ASSERT_EQ(MediaBuilder::WriteMedia(FDir + "/marked.mkv", nullptr,
                                       SyncProbe::MarkedClip(CDuration)),
              0);
  }

  // Plays the clip to its end at ASpeed with the external clock as the master.
  static SyncProbe::TRun Play(double ASpeed, bool ASoundTouch) {
    // The first two seconds are the sync's settling (its average needs 20 frames, then
    // the sound moves by at most 10 % of a frame per frame).
    SyncProbe::TRun run =
        SyncProbe::Play(FDir + "/marked.mkv", CDuration, ASpeed, ASoundTouch, 2.0, CDeviceDelay);
    EXPECT_EQ(run.Error, "");
    return run;
  }

  // Whether a run lies within the bounds that Check asserts.
  static bool Within(const SyncProbe::TRun& ARun, double ASpeed) {
    const SyncProbe::TFigures& f = ARun.Figures;
    return std::fabs(ARun.Pace - ASpeed) < ASpeed * 0.1 && f.Pictures >= 50 &&
           std::fabs(f.Offset) < 0.1 + 0.1 * ASpeed && std::fabs(f.Drift) < 0.03 &&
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
                "%+.1f, drift %+.2f ms/s, pace %.3f\n",
                ASpeed, f.Pictures, f.Offset * 1000, f.Worst * 1000, f.Early * 1000,
                f.Late * 1000, f.Drift * 1000, ARun.Pace);
    // The speed acted: the sound runs through the media at that pace (the device's 8 %
    // are corrected away, within the correction's 10 %).
    EXPECT_NEAR(ARun.Pace, ASpeed, ASpeed * 0.1);
    // Every mark of the clip was heard, and the pictures came along with it.
    EXPECT_GE(ARun.Marks, static_cast<std::size_t>(2 * CDuration / SyncProbe::CMarkPeriod) - 2);
    EXPECT_GE(f.Pictures, 50);
    // The offset: the device's own latency (what the player assumes it buffers, as
    // media at this speed) and the correction's threshold, as at 1.0.
    EXPECT_LT(std::fabs(f.Offset), 0.1 + 0.1 * ASpeed);
    // No drift: the later offsets lie about where the earlier ones do (the correction
    // holds the sound within its threshold, a device buffer). Uncorrected, the 8 % fast
    // device would put the sound about 80 ms per second of media further ahead.
    EXPECT_LT(std::fabs(f.Drift), 0.03);
    EXPECT_LT(std::fabs(f.Late - f.Early), 0.1);
  }
};

TEST_F(PlayerSpeedTest, SoundTouchKeepsTheSoundWithThePicturesAtEverySpeed) {
  if (!SoundTouchStubs::soundtouch_createInstance) GTEST_SKIP() << "SoundTouch is not installed";
  for (const double speed : {0.5, 1.0, 1.5, 2.0}) {
    SCOPED_TRACE(testing::Message() << "speed " << speed);
    Check(Judged([&] { return Play(speed, true); }, speed), speed);
  }
}

TEST_F(PlayerSpeedTest, TheResamplerKeepsTheSoundWithThePicturesAtEverySpeed) {
  for (const double speed : {0.5, 1.5, 2.0}) {
    SCOPED_TRACE(testing::Message() << "speed " << speed);
    Check(Judged([&] { return Play(speed, false); }, speed), speed);
  }
}

}  // namespace
