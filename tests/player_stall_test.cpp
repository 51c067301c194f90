// A player whose input is a named pipe with a stalled writer: a Stop during a waited Open
// (before or during the stream probe) cancels it, and Stop(True) and a free of a playing
// player return, each while the writer still stalls.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "PlayerFixture.h"
#include "PlayerTestSupport.h"
#include "StalledPipe.h"
#include "TempFolder.h"
#include "Watchdog.h"
#include "components/FFBasePlay.h"

namespace {

using namespace FFBasePlay;
using PlayerTestSupport::THeadlessPlayer;
using StalledPipe::TStalledPipe;

// Seconds the watchdog allows each bounded Open, Stop or delete below.
constexpr double CBound = 60.0;

class PlayerStallTest : public PlayerTestSupport::TPlayerFixture {
 protected:
  static void SetUpTestSuite() {
    MakeClips("player_stall");
    // The 4-second clip whose bytes every pipe is fed from.
    ASSERT_EQ(FClips->Write("av.nut", "va", 4.0), 0);
  }
  void SetUp() override {
    TPlayerFixture::SetUp();
    FMedia = TempFolder::ReadFile(File("/av.nut"));
    // The clip must be longer than 4096 bytes, so the stream-probe row's 4096-byte prefix still
    // leaves the writer bytes to hold back.
    ASSERT_GT(FMedia.size(), 4096u);
  }

  std::string FMedia;
  TestWatchdog::TWatchdog FWatchdog;
};

// Counts OnOpenFailed calls and notes whether OnBeforeFindStreamInfo ran, so each row can check
// how far the open got before the Stop cancelled it.
struct TFailures {
  int Count = 0;
  bool Probing = false;  // the stream probe began
  void OnOpenFailed(Platform::TObject*) { ++Count; }
  void OnBeforeFindStreamInfo(Platform::TObject*, AVFormatContext*) { Probing = true; }
};

TEST_F(PlayerStallTest, AStopCancelsAWaitedOpenOfAStalledPipe) {
  const struct {
    const char* Name;
    std::size_t Bytes;  // what the writer gives before it stalls
    bool InStreamProbe;
  } rows[] = {{"nothing written", 0, false},
              {"in the format probe", 16, false},
              {"in the stream probe", 4096, true}};
  // Numbers the pipes open0, open1 and open2, giving each row its own path.
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    TStalledPipe pipe(FDir + "/open" + std::to_string(n++), FMedia.substr(0, row.Bytes));
    TFailures failures;
    THeadlessPlayer player;
    Prepare(player);
    player.OnOpenFailed = TNotifyEvent::Bind<&TFailures::OnOpenFailed>(&failures);
    player.OnBeforeFindStreamInfo =
        FFBaseComponent::TBeforeFindStreamInfoEvent::Bind<&TFailures::OnBeforeFindStreamInfo>(
            &failures);
    std::atomic<bool> stopped{false};
    // Stop(true) comes from another thread, once the reader is blocked on the pipe, while the main
    // thread is inside Open.
    std::thread stopper([&] {
      if (pipe.WaitReaderBlocked()) player.Stop(true);
      stopped = true;
    });
    // Starts true, so an Open that never assigns it still fails EXPECT_FALSE.
    bool opened = true;
    FWatchdog.Bounded("the cancelled Open", CBound,
                      [&] { opened = player.Open(pipe.Path(), nullptr, "-nodisp"); });
    stopper.join();
    EXPECT_TRUE(pipe.Stalled()) << "the Open returned only once the writer was released";
    EXPECT_FALSE(opened);
    EXPECT_EQ(player.LastErrMsg(), "The open was cancelled by Stop.");
    EXPECT_EQ(failures.Count, 1);
    // With 0 or 16 bytes the open is still in the format probe; 4096 bytes carry it into the
    // stream probe.
    EXPECT_EQ(failures.Probing, row.InStreamProbe);
    EXPECT_FALSE(pipe.ReleasedBySafety());
  }
}

TEST_F(PlayerStallTest, StopAndFreeEndAPlayerWhoseInputStalls) {
  for (const bool free : {false, true}) {
    SCOPED_TRACE(free ? "delete" : "Stop(True)");
    // Half the clip lets play begin before the input stalls.
    TStalledPipe pipe(FDir + (free ? "/play1" : "/play0"), FMedia.substr(0, FMedia.size() / 2));
    // Signal handlers are read before and after Open to check that Open leaves the host's handlers
    // unchanged.
    struct sigaction intBefore {}, termBefore {}, intAfter {}, termAfter {};
    ASSERT_EQ(sigaction(SIGINT, nullptr, &intBefore), 0);
    ASSERT_EQ(sigaction(SIGTERM, nullptr, &termBefore), 0);
    auto player = std::make_unique<THeadlessPlayer>();
    Prepare(*player);
    ASSERT_TRUE(player->Open(pipe.Path(), nullptr, "-nodisp")) << player->LastErrMsg();
    // The host's signals stay as the host left them.
    ASSERT_EQ(sigaction(SIGINT, nullptr, &intAfter), 0);
    ASSERT_EQ(sigaction(SIGTERM, nullptr, &termAfter), 0);
    EXPECT_EQ(intAfter.sa_handler, intBefore.sa_handler);
    EXPECT_EQ(termAfter.sa_handler, termBefore.sa_handler);
    // The player is ended only while its reader is blocked on the stalled pipe.
    ASSERT_TRUE(pipe.WaitReaderBlocked());
    if (free)
      FWatchdog.Bounded("delete", CBound, [&] { player.reset(); });
    else
      FWatchdog.Bounded("Stop(True)", CBound, [&] { player->Stop(true); });
    EXPECT_TRUE(pipe.Stalled());
    // Frees the player in the Stop(True) row; in the delete row the pointer is already null, so
    // this does nothing.
    player.reset();
    EXPECT_FALSE(pipe.ReleasedBySafety());
  }
}

}  // namespace
