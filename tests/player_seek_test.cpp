// Seeks as a host makes them, headless (SDL's dummy audio and offscreen video): a slider
// dragged and let go gives a second seek before the first was served. The latest request
// wins, and a waited Seek returns once its own request or a later one was served.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "PlayerFixture.h"
#include "PlayerTestSupport.h"
#include "components/FFBasePlay.h"
#include "platform/Dispatcher.h"
#include "platform/Streams.h"
#include "runtime/MemoryProtocol.h"

namespace {

using FFBaseComponent::sfByte;
using FFBaseComponent::TSeekFlags;
using PlayerTestSupport::PumpUntil;
using PlayerTestSupport::THeadlessPlayer;

// A host stream over a file in memory (its handlers run on the reading thread) whose next
// seek to an offset from the start can be held until the test lets it go: the read
// thread then stays inside the seek it serves (or, for a demuxer that skips ahead by
// seeking, inside a read), and a seek requested meanwhile is one not yet served.
class TSeekGate : public MemoryProtocol::TCustomEventStream {
 public:
  TSeekGate() {
    SetTriggerEventInMainThread(false);
    SetOnOpen(MemoryProtocol::TStreamOpenEvent::Bind<&TSeekGate::DoOpen>(this));
    SetOnRead(MemoryProtocol::TStreamReadEvent::Bind<&TSeekGate::DoRead>(this));
    SetOnSeek(MemoryProtocol::TStreamSeekEvent::Bind<&TSeekGate::DoSeek>(this));
  }
  bool Load(const std::string& AFileName) {
    FILE* f = std::fopen(AFileName.c_str(), "rb");
    if (!f) return false;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) FData.Write(buf, static_cast<std::int64_t>(n));
    std::fclose(f);
    FSize = FData.Seek(0, Platform::TSeekOrigin::soEnd);
    FData.Seek(0, Platform::TSeekOrigin::soBeginning);
    return FSize > 0;
  }
  // Without a seek of its own: only the demuxer's seeks go through the seek handler.
  std::int64_t GetSize() override { return FSize; }
  // Holds the next seek; AOnHeld is queued for the main thread once it is held.
  void HoldNextSeek(std::function<void()> AOnHeld = {}) {
    std::lock_guard<std::mutex> g(FLock);
    FArmed = true;
    FHeld = FReleased = false;
    FOnHeld = std::move(AOnHeld);
  }
  void Release() {
    std::lock_guard<std::mutex> g(FLock);
    FArmed = false;
    FReleased = true;
    FCond.notify_all();
  }
  bool Held() {
    std::lock_guard<std::mutex> g(FLock);
    return FHeld;
  }
  // Where the last seek done went, in seconds of a stream of ADuration seconds whose
  // bytes lie evenly (PCM); -1 before any.
  double LastSoughtSeconds(double ADuration) {
    std::lock_guard<std::mutex> g(FLock);
    return FLast < 0 ? -1 : ADuration * static_cast<double>(FLast) / static_cast<double>(FSize);
  }

 private:
  bool DoOpen(void*, const std::string&, int& ASeekable) {
    ASeekable = 1;
    return true;
  }
  int DoRead(void*, void* ABuffer, int ACount) { return static_cast<int>(FData.Read(ABuffer, ACount)); }
  std::int64_t DoSeek(void*, std::int64_t AOffset, Platform::TSeekOrigin AOrigin) {
    if (AOrigin == Platform::TSeekOrigin::soBeginning) {
      std::unique_lock<std::mutex> g(FLock);
      if (FArmed) {
        FArmed = false;
        FHeld = true;
        if (FOnHeld) Platform::PostToMainThread(std::move(FOnHeld));
        FOnHeld = nullptr;
        FCond.wait(g, [&] { return FReleased; });
      }
      FLast = AOffset;
    }
    return FData.Seek(AOffset, AOrigin);
  }

  Platform::TMemoryStream FData;  // the reading thread's
  std::mutex FLock;
  std::condition_variable FCond;
  bool FArmed = false, FHeld = false, FReleased = false;
  std::function<void()> FOnHeld;
  std::int64_t FSize = 0;
  std::int64_t FLast = -1;
};

class PlayerSeekTest : public PlayerTestSupport::TPlayerFixture {
 protected:
  static void SetUpTestSuite() {
    MakeClips("player_seek");
    ASSERT_EQ(FClips->Write("tone.wav", "a", CDuration), 0);
    ASSERT_EQ(FClips->Write("av.mkv", "va", CDuration), 0);
  }
  static constexpr double CDuration = 10.0;
};

// When the first seek is requested, the read thread is already held inside a seek of the
// stream (the first seek, served then), or inside an earlier seek (the first seek stays
// pending). Targets: C the earlier seek, A the first, B the second (the latest).
enum TFirst { fServed, fPending };

TEST_F(PlayerSeekTest, TheLatestRequestWinsAndAWaitedSeekReturnsOnceItOrALaterOneIsServed) {
  constexpr std::int64_t C = 8000000, A = 6000000, B = 4000000;  // microseconds
  const struct {
    const char* Name;
    const char* File;
    TFirst First;
    bool AWaits, BWaits;
    bool AByBytes;  // the first request seeks to A's byte offset (sfByte)
  } rows[] = {
      {"while the first is served", "tone.wav", fServed, false, false, false},
      {"while the first is served, the first waits", "tone.wav", fServed, true, false, false},
      {"while the first is served, the second waits", "tone.wav", fServed, false, true, false},
      {"while the first is pending", "tone.wav", fPending, false, false, false},
      {"while the first is pending, the first waits", "tone.wav", fPending, true, false, false},
      {"while the first is pending, both wait", "tone.wav", fPending, true, true, false},
      {"a time seek replaces a byte seek", "tone.wav", fPending, false, false, true},
      {"with video, the first waits", "av.mkv", fServed, true, false, false},
      {"with video, pending, the second waits", "av.mkv", fPending, false, true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.Name) + " (" + r.File + ")");
    const bool pcm = std::string(r.File) == "tone.wav";
    TSeekGate stream;
    ASSERT_TRUE(stream.Load(FDir + "/" + r.File));
    // Gone in this order: the held read thread let go, the player, the stream.
    THeadlessPlayer player;
    struct TLetGo {
      TSeekGate& S;
      ~TLetGo() { S.Release(); }
    } let_go{stream};
    Prepare(player);
    std::vector<std::int64_t> positions;
    struct TPositions {
      std::vector<std::int64_t>* P;
      void On(Platform::TObject*, const std::int64_t& APts) { P->push_back(APts); }
    } sink{&positions};
    player.OnPosition = FFBaseComponent::TPositionEvent::Bind<&TPositions::On>(&sink);
    const std::string options = std::string(pcm ? "-nodisp " : "") + "-memory " +
                                std::to_string(reinterpret_cast<std::intptr_t>(&stream));
    ASSERT_TRUE(player.Open(std::string("memory.") + (pcm ? "wav" : "mkv"), nullptr, options))
        << player.LastErrMsg();
    ASSERT_TRUE(PumpUntil([&] { return !positions.empty(); }));

    // Where the stream was last sought to when each waited Seek returned (PCM only).
    std::vector<double> at_return_a, at_return_b;
    bool second_done = false;
    auto second = [&] {
      if (r.BWaits) {
        // Let go of the read thread from inside the wait, once B is requested.
        Platform::PostToMainThread([&] { stream.Release(); });
        player.Seek({}, true, B);
        at_return_b.push_back(stream.LastSoughtSeconds(CDuration));
      } else {
        player.Seek({}, false, B);
        stream.Release();
      }
      second_done = true;
    };
    const TSeekFlags a_flags = r.AByBytes ? TSeekFlags{sfByte} : TSeekFlags{};
    const std::int64_t a_target =
        r.AByBytes ? static_cast<std::int64_t>(stream.GetSize() * (A / 1e6) / CDuration) : A;
    // The positions reported once the first Seek call returned: every target lies past
    // what was played before the seeks (under 2 s), so none may be below B's.
    std::size_t first_returned = 0;
    if (r.First == fServed) {
      // The second seek is queued for the main thread once the first is being served; it
      // runs in the first's wait, or in the pump below.
      stream.HoldNextSeek(second);
    } else {
      stream.HoldNextSeek();
      player.Seek({}, false, C);
      first_returned = positions.size();
      ASSERT_TRUE(PumpUntil([&] { return stream.Held(); }));
      Platform::PostToMainThread(second);
    }
    player.Seek(a_flags, r.AWaits, a_target);
    if (r.First == fServed) first_returned = positions.size();
    if (r.AWaits) at_return_a.push_back(stream.LastSoughtSeconds(CDuration));
    const bool all_made = PumpUntil([&] { return second_done; });
    stream.Release();
    ASSERT_TRUE(all_made);

    // A waited Seek returned only once its own request, or a later one, was served: the
    // stream had been sought to its target or to B (never still held, never only at C).
    if (pcm && r.AWaits) {
      ASSERT_EQ(at_return_a.size(), 1u);
      const double t = at_return_a[0];
      const bool own = r.First == fServed && t > A / 1e6 - 0.3 && t < A / 1e6 + 0.3;
      const bool later = t > B / 1e6 - 0.3 && t < B / 1e6 + 0.3;
      EXPECT_TRUE(own || later) << "the first waited Seek returned with the stream at " << t << " s";
    }
    if (pcm && r.BWaits) {
      ASSERT_EQ(at_return_b.size(), 1u);
      EXPECT_NEAR(at_return_b[0], B / 1e6, 0.3) << "the second waited Seek returned early";
    }
    // Playback goes on from B: the first position past what was buffered before the seeks
    // (under 2 s) is B's, not A's or C's.
    std::int64_t after = -1;
    ASSERT_TRUE(PumpUntil([&] {
      for (std::int64_t p : positions)
        if (p >= 3000000) {
          after = p;
          return true;
        }
      return false;
    }));
    EXPECT_GE(after, B - 500000);
    EXPECT_LT(after, B + 700000);
    for (std::size_t i = first_returned; i < positions.size(); ++i)
      EXPECT_GE(positions[i], B - 500000) << "a position of the place before the seeks came after "
                                          << "the call (report " << i << ")";
    EXPECT_EQ(player.LastErrMsg(), "");
    player.Stop(true);
  }
}

}  // namespace
