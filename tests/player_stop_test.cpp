// What a host sees of Stop: it cancels an Open wherever that Open is when the Stop is
// served, the stopped state shows as soon as the stream is closed, the events of every
// object stay on the main thread while Stop(True) waits, and a host's own player class
// goes safely (or is refused, every time) when it is destroyed without delete.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PlayerFixture.h"
#include "PlayerTestSupport.h"
#include "Watchdog.h"
#include "components/FFBasePlay.h"
#include "components/FFLog.h"
#include "components/FFPlay.h"
#include "platform/Dispatcher.h"
#include "runtime/MyUtils.h"

namespace FFBasePlay {

// Where an open is, for a test that acts at a moment of it.
struct TEngineAccess {
  // The open has been committed: its OnFileOpen has returned and it was not cancelled.
  static bool Committed(const TFFBasePlayer& APlayer) {
    const TFFBasePlayer::TOpenPhase p = APlayer.Phase();
    return p == TFFBasePlayer::TOpenPhase::Starting || p == TFFBasePlayer::TOpenPhase::Idle;
  }
  // Its completion starts its play thread, committed, and has not ended yet.
  static bool Starting(const TFFBasePlayer& APlayer) {
    return APlayer.Phase() == TFFBasePlayer::TOpenPhase::Starting;
  }
};

}  // namespace FFBasePlay

namespace {

using namespace FFBasePlay;
using FFBaseComponent::psPlay;
using FFBaseComponent::psStop;
using FFBaseComponent::TPlayState;
using PlayerTestSupport::PumpUntil;
using PlayerTestSupport::THeadlessPlayer;
using TestWatchdog::TWatchdog;

constexpr double CBound = 60.0;
constexpr const char* CCancelled = "The open was cancelled by Stop.";

class PlayerStopTest : public PlayerTestSupport::TPlayerFixture {
 protected:
  static void SetUpTestSuite() {
    MakeClips("player_stop");
    ASSERT_EQ(FClips->Write("audio.wav", "a", 0.5), 0);
    ASSERT_EQ(FClips->Write("av.mkv", "va", 0.5), 0);
    ASSERT_EQ(FClips->Write("long.wav", "a", 30.0), 0);
  }

  TWatchdog FWatchdog;
};

// Where the Stop that must cancel a waited Open is called or served.
enum class TMoment {
  // Queued before Open on a fresh player: served in Open's first run of the queue, before
  // its stream exists.
  Queued,
  // Queued before Open while a stream plays: served while Open closes that stream.
  QueuedWhilePlaying,
  // From the old stream's psStop, which Open's waits for the old threads deliver.
  OldStreamStopped,
  // From OnBeforeFindStreamInfo of the new open (the main thread, inside Open's wait).
  InBeforeFindStreamInfo,
  // Queued there: served in Open's wait once the handler has returned.
  QueuedFromBeforeFindStreamInfo,
  // From OnFileOpen of the new open: its pictures are on their way to the frame hook.
  InFileOpen,
};

// The thread that calls Stop at the moment: the handler's (or the queue's) own, or
// another thread that the handler starts and waits for.
enum class TCaller { Same, OtherThread };

// The host of one row (main thread, apart from the other thread's Stop and the frame
// hook on the video thread).
struct TStopHost {
  TFFBasePlayer* Player = nullptr;
  TMoment Moment = TMoment::Queued;
  TCaller Caller = TCaller::Same;
  bool Wait = false;
  bool Armed = false;
  std::atomic<bool> Acted{false};
  int OpenFailed = 0;
  int FileOpens = 0;
  std::vector<TPlayState> States;
  // Pictures of the new file that reached the frame hook once the Stop had returned, and
  // once Open had returned.
  std::atomic<bool> StopReturned{false};
  std::atomic<bool> OpenReturned{false};
  std::atomic<int> Pictures{0};
  std::atomic<int> PicturesAfterStop{0};
  std::atomic<int> PicturesAfterOpen{0};

  void Attach() {
    Player->OnState = FFBaseComponent::TPlayStateEvent::Bind<&TStopHost::OnState>(this);
    Player->OnOpenFailed = TNotifyEvent::Bind<&TStopHost::OnOpenFailedEvent>(this);
    Player->OnFileOpen = FFBaseComponent::TFileOpenEvent::Bind<&TStopHost::OnFileOpen>(this);
    Player->OnBeforeFindStreamInfo =
        FFBaseComponent::TBeforeFindStreamInfoEvent::Bind<&TStopHost::OnBeforeFindStreamInfo>(this);
    Player->OnFrameHook = FFBaseComponent::TFrameHookEvent::Bind<&TStopHost::OnFrameHook>(this);
  }
  void Stop() {
    Acted = true;
    if (Caller == TCaller::OtherThread) {
      std::thread other([this] {
        Player->Stop(Wait);
        StopReturned = true;
      });
      other.join();
    } else {
      Player->Stop(Wait);
      StopReturned = true;
    }
  }
  void Queue() { Platform::PostToMainThread([this] { Stop(); }); }
  // The Stop of the row at AMoment, once.
  void At(TMoment AMoment) {
    if (!Armed || Moment != AMoment) return;
    Armed = false;
    Stop();
  }
  void OnState(Platform::TObject*, TPlayState AState) {
    States.push_back(AState);
    if (AState == psStop) At(TMoment::OldStreamStopped);
  }
  void OnOpenFailedEvent(Platform::TObject*) { ++OpenFailed; }
  void OnFileOpen(Platform::TObject*, const std::int64_t&, int, int, int&, int&) {
    ++FileOpens;
    At(TMoment::InFileOpen);
  }
  void OnBeforeFindStreamInfo(Platform::TObject*, AVFormatContext*) {
    if (Armed && Moment == TMoment::QueuedFromBeforeFindStreamInfo) {
      Armed = false;
      Queue();
    }
    At(TMoment::InBeforeFindStreamInfo);
  }
  // The video thread.
  void OnFrameHook(Platform::TObject*, FFUtils::PAVPicture, AVPixelFormat, int, int,
                   const std::int64_t&) {
    ++Pictures;
    if (StopReturned) ++PicturesAfterStop;
    if (OpenReturned) ++PicturesAfterOpen;
  }
};

// A Stop called while a waited Open runs cancels it, wherever and on whichever thread the
// Stop is called or served: the Open fails with its text, OnOpenFailed comes once, and
// nothing of the new file plays; no picture of it reaches the frame hook once Stop(True)
// (or the Open) has returned.
TEST_F(PlayerStopTest, AStopCancelsAWaitedOpenWhereverItIsServed) {
  const struct {
    const char* Name;
    TMoment Moment;
    TCaller Caller;
    bool Playing;  // a stream plays when Open is called
  } moments[] = {
      {"queued, fresh player", TMoment::Queued, TCaller::Same, false},
      {"queued, a stream playing", TMoment::QueuedWhilePlaying, TCaller::Same, true},
      {"from the old stream's psStop", TMoment::OldStreamStopped, TCaller::Same, true},
      {"another thread at the old stream's psStop", TMoment::OldStreamStopped, TCaller::OtherThread, true},
      {"in OnBeforeFindStreamInfo", TMoment::InBeforeFindStreamInfo, TCaller::Same, false},
      {"in OnBeforeFindStreamInfo, a stream playing", TMoment::InBeforeFindStreamInfo, TCaller::Same, true},
      {"queued from OnBeforeFindStreamInfo", TMoment::QueuedFromBeforeFindStreamInfo, TCaller::Same, false},
      {"another thread in OnBeforeFindStreamInfo", TMoment::InBeforeFindStreamInfo, TCaller::OtherThread, false},
      {"in OnFileOpen", TMoment::InFileOpen, TCaller::Same, false},
      {"in OnFileOpen, a stream playing", TMoment::InFileOpen, TCaller::Same, true},
      {"another thread in OnFileOpen", TMoment::InFileOpen, TCaller::OtherThread, false},
  };
  for (const auto& m : moments) {
    for (const bool wait : {false, true}) {
      SCOPED_TRACE(m.Name);
      SCOPED_TRACE(wait ? "Stop(True)" : "Stop(False)");
      TStopHost host;  // outlives the player, whose last events reach it
      THeadlessPlayer player;
      Prepare(player);
      host.Player = &player;
      host.Moment = m.Moment;
      host.Caller = m.Caller;
      host.Wait = wait;
      host.Attach();
      if (m.Playing) {
        ASSERT_TRUE(player.Open(File("/long.wav"), nullptr, "-nodisp")) << player.LastErrMsg();
        ASSERT_TRUE(PumpUntil([&] { return !host.States.empty(); }));
        ASSERT_EQ(host.States.back(), psPlay);
      }
      host.States.clear();
      host.FileOpens = 0;
      player.FrameHook = true;
      host.Armed = true;
      if (m.Moment == TMoment::Queued || m.Moment == TMoment::QueuedWhilePlaying) host.Queue();
      bool opened = true;
      FWatchdog.Bounded("the cancelled Open", CBound,
                        [&] { opened = player.Open(File("/av.mkv")); });
      host.OpenReturned = true;
      EXPECT_TRUE(host.Acted) << "the Stop was served inside Open";
      EXPECT_FALSE(opened);
      EXPECT_EQ(player.LastErrMsg(), CCancelled);
      EXPECT_EQ(host.OpenFailed, 1) << "a cancelled open is reported failed, once";
      EXPECT_EQ(host.FileOpens, m.Moment == TMoment::InFileOpen ? 1 : 0);
      EXPECT_FALSE(player.Opened());
      EXPECT_FALSE(player.Opening());
      EXPECT_EQ(static_cast<int>(player.State()), static_cast<int>(psStop));
      // The old stream's end is the last state the host hears; the new file never plays.
      if (m.Playing) {
        ASSERT_TRUE(PumpUntil([&] { return !host.States.empty(); }));
      }
      EXPECT_EQ(std::count(host.States.begin(), host.States.end(), psPlay), 0);
      if (wait) {
        EXPECT_EQ(host.PicturesAfterStop, 0) << "of " << host.Pictures << " pictures";
      }
      // The player opens the next file as usual; what was on its way has arrived by then.
      host.Armed = false;
      ASSERT_TRUE(player.Open(File("/audio.wav"), nullptr, "-nodisp")) << player.LastErrMsg();
      EXPECT_EQ(host.PicturesAfterOpen, 0) << "of " << host.Pictures << " pictures";
      EXPECT_EQ(host.OpenFailed, 1);
      FWatchdog.Bounded("Stop(True)", CBound, [&] { player.Stop(true); });
    }
  }
}

// A Stop on another thread at the hand-over of a waited Open: once its new stream exists,
// or once its OnFileOpen has returned and it is committed. The Stop either cancels the
// Open (which fails with its text, OnOpenFailed once, the new file never plays) or, once
// the Open has ended, stops the stream it opened; it never leaves the Open starting its
// threads to play on. Either way the stream closes: no Stop is lost. Which of the two a
// round meets is up to the threads: each round checks the one it met.
TEST_F(PlayerStopTest, AStopOnAnotherThreadCancelsAWaitedOpenUntilItReturns) {
  enum class TWhen { HandedOver, Committed };
  const struct {
    const char* Name;
    TWhen When;
  } moments[] = {{"once the new stream exists", TWhen::HandedOver},
                 {"once the open is committed", TWhen::Committed}};
  constexpr int CRounds = 8;
  for (const auto& m : moments) {
    for (const bool wait : {false, true}) {
      SCOPED_TRACE(m.Name);
      SCOPED_TRACE(wait ? "Stop(True)" : "Stop(False)");
      int cancelled = 0, returned_first = 0;
      for (int round = 0; round < CRounds; ++round) {
        SCOPED_TRACE(round);
        struct THost {
          TFFBasePlayer* Player = nullptr;
          TWhen When = TWhen::HandedOver;
          bool Wait = false;
          std::thread Other;
          // 1: the Stop returned first, 2: Open returned first.
          std::atomic<int> First{0};
          bool Armed = true;
          // The open was still starting once the Stop had returned.
          std::atomic<bool> StartingAfterStop{false};
          std::atomic<bool> StopReturned{false};
          std::atomic<bool> OpenReturned{false};
          std::atomic<int> PicturesAfterStop{0};
          std::atomic<int> PicturesAfterOpen{0};
          int OpenFailed = 0;
          std::vector<TPlayState> States;
          void StopOnceThere() {
            Armed = false;
            Other = std::thread([this] {
              while (!OpenReturned && !(When == TWhen::HandedOver ? Player->Opened()
                                                                   : TEngineAccess::Committed(*Player)))
                std::this_thread::yield();
              Player->Stop(Wait);
              StopReturned = true;
              StartingAfterStop = TEngineAccess::Starting(*Player);
              int none = 0;
              (void)First.compare_exchange_strong(none, 1);
            });
          }
          void Returned() {
            int none = 0;
            (void)First.compare_exchange_strong(none, 2);
            OpenReturned = true;
          }
          void OnState(Platform::TObject*, TPlayState AState) { States.push_back(AState); }
          void OnOpenFailedEvent(Platform::TObject*) { ++OpenFailed; }
          void OnFileOpen(Platform::TObject*, const std::int64_t&, int, int, int&, int&) {
            if (When == TWhen::Committed && Armed) StopOnceThere();
          }
          void OnFrameHook(Platform::TObject*, FFUtils::PAVPicture, AVPixelFormat, int, int,
                           const std::int64_t&) {
            if (StopReturned) ++PicturesAfterStop;
            if (OpenReturned) ++PicturesAfterOpen;
          }
        } host;  // outlives the player, whose last events reach it
        THeadlessPlayer player;
        Prepare(player);
        host.Player = &player;
        host.When = m.When;
        host.Wait = wait;
        player.OnState = FFBaseComponent::TPlayStateEvent::Bind<&THost::OnState>(&host);
        player.OnOpenFailed = TNotifyEvent::Bind<&THost::OnOpenFailedEvent>(&host);
        player.OnFileOpen = FFBaseComponent::TFileOpenEvent::Bind<&THost::OnFileOpen>(&host);
        player.OnFrameHook = FFBaseComponent::TFrameHookEvent::Bind<&THost::OnFrameHook>(&host);
        player.FrameHook = true;
        if (m.When == TWhen::HandedOver) host.StopOnceThere();
        bool opened = false;
        FWatchdog.Bounded("the Open", CBound, [&] { opened = player.Open(File("/av.mkv")); });
        host.Returned();
        FWatchdog.Bounded("the other thread's Stop", CBound, [&] {
          if (host.Other.joinable()) host.Other.join();
        });
        if (host.First == 1) ++returned_first;
        EXPECT_FALSE(host.StartingAfterStop) << "the Stop left the open starting";
        const bool was_cancelled = !opened;
        if (was_cancelled) {
          ++cancelled;
          EXPECT_EQ(player.LastErrMsg(), CCancelled);
          EXPECT_EQ(host.OpenFailed, 1);
          EXPECT_FALSE(player.Opened());
          // Its threads ended unheard: not even psStop is reported for a stream that never
          // played.
          EXPECT_TRUE(host.States.empty()) << "a state of the cancelled open was reported";
          if (wait) {
            EXPECT_EQ(host.PicturesAfterStop, 0);
          }
        } else {
          EXPECT_EQ(host.OpenFailed, 0);
        }
        // The stream stopped closes: the Stop was not lost.
        EXPECT_TRUE(PumpUntil([&] { return !player.Opened() && !player.Opening(); }));
        // The next open plays as usual; its psPlay is the only one of a cancelled round.
        ASSERT_TRUE(player.Open(File("/audio.wav"), nullptr, "-nodisp")) << player.LastErrMsg();
        ASSERT_TRUE(PumpUntil([&] {
          return std::count(host.States.begin(), host.States.end(), psPlay) >= 1;
        }));
        if (was_cancelled) {
          EXPECT_EQ(std::count(host.States.begin(), host.States.end(), psPlay), 1)
              << "the cancelled open played";
          EXPECT_EQ(host.PicturesAfterOpen, 0);
        }
        FWatchdog.Bounded("Stop(True)", CBound, [&] { player.Stop(true); });
      }
      RecordProperty(std::string(m.Name) + (wait ? ", Stop(True)" : ", Stop(False)"),
                     std::to_string(cancelled) + " of " + std::to_string(CRounds) +
                         " Opens cancelled, " + std::to_string(returned_first) +
                         " Stops returned first");
    }
  }
}

// The video thread is inside the frame hook when another thread calls Stop(True) from
// OnFileOpen of a waited Open: the hook holds it there until the Stop has cancelled the
// open (its stream told to end), so the Stop finds a hook call under way. Once Stop(True)
// has returned, no call of the stream's hooks begins, although its threads run on until
// the cancelled open has closed the stream.
TEST_F(PlayerStopTest, NoHookCallBeginsOnceStopTrueReturnedWhileAHookRan) {
  struct THost {
    TFFBasePlayer* Player = nullptr;
    std::mutex Lock;
    std::condition_variable Cond;
    bool Held = false;                       // the first frame hook call holds
    bool HeldGaveUp = false;                 // main thread
    std::atomic<bool> ReleaseGaveUp{false};  // the video thread (HoldUntil)
    std::atomic<bool> StopReturned{false};
    std::atomic<int> Pictures{0};
    std::atomic<int> Samples{0};
    std::atomic<int> CallsAfterStop{0};
    int FileOpens = 0;
    int OpenFailed = 0;

    void OnOpenFailed(Platform::TObject*) { ++OpenFailed; }
    // Until AReady, or a bound that only a fault reaches (then ReleaseGaveUp).
    void HoldUntil(const std::function<bool()>& AReady) {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!AReady()) {
        if (std::chrono::steady_clock::now() >= give_up) {
          ReleaseGaveUp = true;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    // The open's stream (the player's once the read thread has handed it over) was told
    // to end.
    bool StreamToldToEnd() const {
      const TVideoState* is = Player->Stream();
      return is && is->abort_request;
    }
    // The video thread. The first call holds until the Stop has told the open's stream to
    // end. A later call that begins even so (after the cancel, which the first one
    // outlived) holds until the Stop has returned: it is one that Stop(True) left running.
    void OnFrameHook(Platform::TObject*, FFUtils::PAVPicture, AVPixelFormat, int, int,
                     const std::int64_t&) {
      if (StopReturned) ++CallsAfterStop;
      if (++Pictures != 1) {
        if (!StreamToldToEnd() || StopReturned) return;
        HoldUntil([this] { return StopReturned.load(); });
        if (StopReturned) ++CallsAfterStop;
        return;
      }
      {
        std::lock_guard<std::mutex> g(Lock);
        Held = true;
      }
      Cond.notify_all();
      HoldUntil([this] { return StreamToldToEnd(); });
    }
    void OnAudioHook(Platform::TObject*, const std::int64_t&, std::uint8_t*, int, int, int) {
      if (StopReturned) ++CallsAfterStop;
      ++Samples;
    }
    // The main thread, inside the first Open's wait: the Stop comes from another thread
    // once the video thread is held in the frame hook.
    void OnFileOpen(Platform::TObject*, const std::int64_t&, int, int, int&, int&) {
      if (++FileOpens != 1) return;
      {
        std::unique_lock<std::mutex> g(Lock);
        if (!Cond.wait_for(g, std::chrono::seconds(30), [&] { return Held; })) HeldGaveUp = true;
      }
      std::thread other([this] {
        Player->Stop(true);
        StopReturned = true;
      });
      other.join();
    }
  } host;  // outlives the player, whose last events reach it
  THeadlessPlayer player;
  Prepare(player);
  host.Player = &player;
  player.FrameHook = true;
  player.AudioHook = true;
  player.OnFrameHook = FFBaseComponent::TFrameHookEvent::Bind<&THost::OnFrameHook>(&host);
  player.OnAudioHook = FFBaseComponent::TAudioHookEvent::Bind<&THost::OnAudioHook>(&host);
  player.OnFileOpen = FFBaseComponent::TFileOpenEvent::Bind<&THost::OnFileOpen>(&host);
  player.OnOpenFailed = TNotifyEvent::Bind<&THost::OnOpenFailed>(&host);
  bool opened = true;
  FWatchdog.Bounded("the cancelled Open", CBound, [&] { opened = player.Open(File("/av.mkv")); });
  EXPECT_EQ(host.FileOpens, 1);
  ASSERT_FALSE(host.HeldGaveUp) << "no picture reached the frame hook during OnFileOpen";
  EXPECT_FALSE(host.ReleaseGaveUp) << "a frame hook call was held in vain";
  EXPECT_TRUE(host.StopReturned);
  EXPECT_FALSE(opened);
  EXPECT_EQ(player.LastErrMsg(), CCancelled);
  EXPECT_EQ(host.OpenFailed, 1);
  EXPECT_EQ(host.CallsAfterStop, 0)
      << "hook calls ran after Stop(True) returned (" << host.Pictures << " pictures, "
      << host.Samples << " samples in all)";
  // Nor later: the next open (of a file without pictures) has come through, and its end.
  player.AudioHook = false;
  ASSERT_TRUE(player.Open(File("/audio.wav"), nullptr, "-nodisp")) << player.LastErrMsg();
  FWatchdog.Bounded("Stop(True)", CBound, [&] { player.Stop(true); });
  EXPECT_EQ(host.CallsAfterStop, 0) << "of " << host.Pictures << " pictures";
}

// Stop(False) from OnFileOpen or from psPlay: State() reads psStop once the stream is
// closed (not only once its threads are joined), and psStop reaches the host then. From
// OnFileOpen of a waited Open the Stop cancels that Open instead: it never plays, and
// fails.
TEST_F(PlayerStopTest, TheStoppedStateShowsAsSoonAsTheStreamIsClosed) {
  struct THost {
    TFFBasePlayer* Player = nullptr;
    bool FromFileOpen = false;
    std::vector<TPlayState> States;
    bool OpenedAtStop = false;
    int OpenFailed = 0;
    void OnOpenFailed(Platform::TObject*) { ++OpenFailed; }
    void OnState(Platform::TObject*, TPlayState AState) {
      States.push_back(AState);
      if (AState == psPlay && !FromFileOpen) Player->Stop(false);
      if (AState == psStop) OpenedAtStop = Player->Opened();
    }
    void OnFileOpen(Platform::TObject*, const std::int64_t&, int, int, int&, int&) {
      if (FromFileOpen) Player->Stop(false);
    }
  };
  const int rounds = 5;
  for (const bool from_file_open : {true, false}) {
    for (const bool wait_open : {true, false}) {
      for (int i = 0; i < rounds; ++i) {
        SCOPED_TRACE(from_file_open ? "OnFileOpen" : "psPlay");
        SCOPED_TRACE(wait_open ? "Open" : "TryOpen");
        SCOPED_TRACE(i);
        THost host;
        THeadlessPlayer player;
        Prepare(player);
        host.Player = &player;
        host.FromFileOpen = from_file_open;
        player.OnState = FFBaseComponent::TPlayStateEvent::Bind<&THost::OnState>(&host);
        player.OnFileOpen = FFBaseComponent::TFileOpenEvent::Bind<&THost::OnFileOpen>(&host);
        player.OnOpenFailed = TNotifyEvent::Bind<&THost::OnOpenFailed>(&host);
        const bool cancels = from_file_open && wait_open;
        const bool opened =
            wait_open ? player.Open(File("/av.mkv")) : player.TryOpen(File("/av.mkv"));
        if (cancels) {
          EXPECT_FALSE(opened);
          EXPECT_EQ(player.LastErrMsg(), CCancelled);
        } else {
          ASSERT_TRUE(opened) << player.LastErrMsg();
        }
        TPlayState at_close = FFBaseComponent::psPlay;
        ASSERT_TRUE(PumpUntil([&] {
          if (player.Opened() || player.Opening()) return false;
          at_close = player.State();
          return true;
        }));
        EXPECT_EQ(static_cast<int>(at_close), static_cast<int>(psStop))
            << "State() once the stream is closed";
        if (cancels) {
          EXPECT_EQ(host.OpenFailed, 1);
          Platform::ProcessMainThreadQueue();
          EXPECT_TRUE(host.States.empty()) << "the cancelled open played";
          continue;
        }
        EXPECT_EQ(host.OpenFailed, 0);
        ASSERT_TRUE(PumpUntil([&] { return !host.States.empty() && host.States.back() == psStop; }));
        EXPECT_FALSE(host.OpenedAtStop);
        EXPECT_EQ(std::count(host.States.begin(), host.States.end(), psStop), 1);
        FWatchdog.Bounded("Stop(True)", CBound, [&] { player.Stop(true); });
      }
    }
  }
}

// While one player's Stop(True) waits, the events that other objects raise on the main
// thread still run there: the logger's lines, another player's OnBeforeFindStreamInfo
// and OnOpenFailed. The first player's close is held (in its audio hook, which the
// closing waits for) until the other player's open has failed.
TEST_F(PlayerStopTest, MainThreadEventsStayOnTheMainThreadDuringStopTrue) {
  struct THost {
    std::atomic<bool> Stopping{false};
    std::atomic<bool> Holding{false};
    std::atomic<int> Lines{0};  // logged while the first player stops
    std::atomic<int> LinesOffMain{0};
    std::atomic<int> FindStreamInfos{0};
    std::atomic<int> OpenFailures{0};
    std::atomic<int> EventsOffMain{0};
    std::atomic<bool> GaveUp{false};
    std::mutex Lock;
    std::condition_variable Cond;

    void Notify() {
      std::lock_guard<std::mutex> g(Lock);
      Cond.notify_all();
    }
    void OnLog(Platform::TObject*, int, FFLogWorker::TLogLevel, const std::string&) {
      if (!Stopping) return;
      if (!Platform::IsMainThread()) ++LinesOffMain;
      ++Lines;
      Notify();
    }
    void OnBeforeFindStreamInfo(Platform::TObject*, AVFormatContext*) {
      if (!Platform::IsMainThread()) ++EventsOffMain;
      ++FindStreamInfos;
    }
    void OnOpenFailed(Platform::TObject*) {
      if (!Platform::IsMainThread()) ++EventsOffMain;
      ++OpenFailures;
      Notify();
    }
    // SDL's audio thread of the first player: once the stop is under way, the closing
    // (which closes the audio device) waits here until the other player's open has failed.
    void OnAudioHook(Platform::TObject*, const std::int64_t&, std::uint8_t*, int, int, int) {
      if (!Stopping || Holding.exchange(true)) return;
      Notify();
      std::unique_lock<std::mutex> g(Lock);
      if (!Cond.wait_for(g, std::chrono::seconds(30), [&] { return OpenFailures > 0 && Lines > 0; }))
        GaveUp = true;
    }
  } host;
  FFLog::TVEDovedo logger;
  logger.SetTriggerEventInMainThread(true);
  logger.SetOnLog(FFLogWorker::TLogEvent::Bind<&THost::OnLog>(&host));
  {
    THeadlessPlayer first;
    THeadlessPlayer second;
    Prepare(first);
    Prepare(second);
    first.AudioHook = true;
    first.OnAudioHook = FFBaseComponent::TAudioHookEvent::Bind<&THost::OnAudioHook>(&host);
    second.OnBeforeFindStreamInfo =
        FFBaseComponent::TBeforeFindStreamInfoEvent::Bind<&THost::OnBeforeFindStreamInfo>(&host);
    second.OnOpenFailed = TNotifyEvent::Bind<&THost::OnOpenFailed>(&host);
    ASSERT_TRUE(first.Open(File("/long.wav"), nullptr, "-nodisp")) << first.LastErrMsg();
    host.Stopping = true;
    {
      // The audio thread is held in the hook before the stop begins.
      std::unique_lock<std::mutex> g(host.Lock);
      ASSERT_TRUE(host.Cond.wait_for(g, std::chrono::seconds(30), [&] { return host.Holding.load(); }));
    }
    // Fails once the input is open: nothing of it can be played.
    ASSERT_TRUE(second.TryOpen(File("/audio.wav"), nullptr, "-an")) << second.LastErrMsg();
    FWatchdog.Bounded("Stop(True) of the first player", CBound, [&] { first.Stop(true); });
    host.Stopping = false;
    EXPECT_FALSE(host.GaveUp) << "the other player's open failed while the first stopped";
    EXPECT_EQ(host.FindStreamInfos, 1);
    EXPECT_EQ(host.OpenFailures, 1);
    EXPECT_GT(host.Lines, 0);
    EXPECT_EQ(host.EventsOffMain, 0) << "another player's events ran off the main thread";
    EXPECT_EQ(host.LinesOffMain, 0) << "log lines ran off the main thread";
  }
  logger.SetOnLog({});
}

// A host's player class that hands its screen handle on to the player and then runs the
// host's own work (an override that the Open calls right before its stream exists).
class TScreenHandlePlayer : public THeadlessPlayer {
 public:
  void SetScreenHandle(Platform::HWND AHandle) override {
    THeadlessPlayer::SetScreenHandle(AHandle);
    if (AfterScreenHandle) AfterScreenHandle();
  }
  std::function<void()> AfterScreenHandle;
};

// A synchronous logger runs the host's OnLog on the main thread as each line is logged.
// An Open that a handler took over while it prepared (a Shutdown or another Open on psStop
// of the stream it closes, or another Open from the host's SetScreenHandle) reports so in
// a line and fails, leaving the player as the takeover left it; the host's OnLog that
// reads the line may call the player: the call returns, and so does the Open.
TEST_F(PlayerStopTest, AnOpenTakenOverMeanwhileIsReportedToALogHandlerThatCallsThePlayer) {
  enum class TWhere { StreamStopped, ScreenHandle };
  const struct {
    const char* Name;
    TWhere Where;
    bool Shutdown;  // else Open
    const char* Text;
  } rows[] = {
      {"Shutdown on psStop", TWhere::StreamStopped, true,
       "Cannot open: the player has been shut down (Shutdown)."},
      {"Open on psStop", TWhere::StreamStopped, false, "Another open began while this one prepared."},
      {"Open from SetScreenHandle", TWhere::ScreenHandle, false,
       "Another open began while this one prepared."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    struct THost {
      TScreenHandlePlayer* Player = nullptr;
      bool Shutdown = false;
      std::string Text;
      std::string File;
      bool Replacing = false;  // the second Open runs
      bool Acted = false;
      bool Opened = false;  // the takeover's Open
      int Stops = 0;
      void Act() {
        if (!Replacing || Acted) return;
        Acted = true;
        if (Shutdown)
          Player->Shutdown();
        else
          Opened = Player->Open(File, nullptr, "-nodisp");
      }
      void OnState(Platform::TObject*, TPlayState AState) {
        if (AState == psStop) Act();
      }
      void OnLog(Platform::TObject*, int, FFLogWorker::TLogLevel, const std::string& AMsg) {
        if (!Acted || AMsg.find(Text) == std::string::npos) return;
        EXPECT_TRUE(Platform::IsMainThread());
        Player->Stop(false);
        ++Stops;
      }
    } host;
    TScreenHandlePlayer player;
    Prepare(player);
    host.Player = &player;
    host.Shutdown = r.Shutdown;
    host.Text = r.Text;
    host.File = File("/audio.wav");
    if (r.Where == TWhere::StreamStopped)
      player.OnState = FFBaseComponent::TPlayStateEvent::Bind<&THost::OnState>(&host);
    else
      player.AfterScreenHandle = [&host] { host.Act(); };
    FFLog::TVEDovedo logger;
    logger.SetSynchronous(true);
    logger.SetTriggerEventInMainThread(true);
    logger.SetOnLog(FFLogWorker::TLogEvent::Bind<&THost::OnLog>(&host));
    ASSERT_TRUE(player.Open(File("/long.wav"), nullptr, "-nodisp")) << player.LastErrMsg();
    host.Replacing = true;
    bool opened = true;
    FWatchdog.Bounded("the Open that was taken over", CBound,
                      [&] { opened = player.Open(File("/long.wav"), nullptr, "-nodisp"); });
    EXPECT_TRUE(host.Acted) << "the takeover came while the Open prepared";
    EXPECT_EQ(host.Opened, !r.Shutdown) << "the takeover's Open";
    EXPECT_FALSE(opened);
    EXPECT_EQ(player.LastErrMsg(), r.Text);
    EXPECT_EQ(host.Stops, 1) << "the log handler's Stop returned";
    logger.SetOnLog({});
    logger.SetSynchronous(false);
    FWatchdog.Bounded("Stop(True) at the end", CBound, [&] { player.Stop(true); });
  }
}

// Shutdown while the host holds the stream lock: the play loop, or the completion of a
// TryOpen on the read thread, waits for that lock, so Shutdown cannot end them. It asks
// the stream to stop and returns, saying so; once the host lets go the stream ends, and a
// later Shutdown ends the player.
TEST_F(PlayerStopTest, ShutdownWhileHoldingTheStreamLockAsksAndReturns) {
  const struct {
    const char* Name;
    bool Completing;  // the read thread is in OnFileOpen of a TryOpen; else the stream plays
  } rows[] = {{"while the stream plays", false}, {"while the read thread completes a TryOpen", true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    struct TGate {
      std::mutex Lock;
      std::condition_variable Cond;
      bool In = false;
      bool Go = false;
      void OnFileOpen(Platform::TObject*, const std::int64_t&, int, int, int&, int&) {
        std::unique_lock<std::mutex> g(Lock);
        In = true;
        Cond.notify_all();
        Cond.wait(g, [&] { return Go; });
      }
      void Release() {
        std::lock_guard<std::mutex> g(Lock);
        Go = true;
        Cond.notify_all();
      }
    } gate;
    auto* player = new THeadlessPlayer;
    Prepare(*player);
    if (r.Completing) {
      player->TriggerEventInMainThread = false;
      player->OnFileOpen = FFBaseComponent::TFileOpenEvent::Bind<&TGate::OnFileOpen>(&gate);
      ASSERT_TRUE(player->TryOpen(File("/long.wav"), nullptr, "-nodisp")) << player->LastErrMsg();
      std::unique_lock<std::mutex> g(gate.Lock);
      gate.Cond.wait(g, [&] { return gate.In; });
    } else {
      ASSERT_TRUE(player->Open(File("/long.wav"), nullptr, "-nodisp")) << player->LastErrMsg();
    }
    ASSERT_EQ(player->LockStream(Platform::INFINITE), Platform::TWaitResult::wrSignaled);
    // The completion goes on only from the main thread's queue: inside Shutdown, were it to
    // wait there.
    Platform::PostToMainThread([&gate] { gate.Release(); });
    FWatchdog.Bounded("Shutdown holding the stream lock", CBound, [&] { player->Shutdown(); });
    EXPECT_EQ(player->LastErrMsg(),
              "Cannot shut down while holding the stream lock (LockStream): the stream is asked "
              "to stop; call Shutdown again once the lock is let go.");
    player->UnlockStream();
    EXPECT_TRUE(PumpUntil([&] { return !player->Opened() && !player->Opening(); }));
    FWatchdog.Bounded("Shutdown once the lock is let go", CBound, [&] { player->Shutdown(); });
    EXPECT_FALSE(player->Open(File("/audio.wav"), nullptr, "-nodisp"));
    EXPECT_EQ(player->LastErrMsg(), "Cannot open: the player has been shut down (Shutdown).");
    delete player;
  }
}

// A player whose play loop stalls outside the stream lock (as an output side that is slow
// to make its display), so that Stop(True) closes the stream from the main thread.
class TStalledPlayer : public THeadlessPlayer {
 public:
  std::atomic<bool> Stalled{false};
  void video_refresh(TVideoState* is, double& remaining_time) override {
    if (Stalled.exchange(true)) return THeadlessPlayer::video_refresh(is, remaining_time);
    // Until the stream is closed; then is is gone.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    (void)WithoutStreamLock(is, [&] {
      while (Stream() == is && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
};

// The stream's video thread waits for the main thread (a frame hook that hands work to
// it) right when Stop(True) closes the stream from the main thread: the close serves the
// main thread's queue until the thread has ended, and the work runs there.
TEST_F(PlayerStopTest, StopTrueClosingFromTheMainThreadServesTheStreamsThreads) {
  struct THost {
    TFFBasePlayer* Player = nullptr;
    std::atomic<bool> Waiting{false};
    std::atomic<int> Ran{0};
    std::atomic<int> RanOffMain{0};
    bool Once = false;  // video thread
    static void Work(void* AData) {
      auto* host = static_cast<THost*>(AData);
      if (!Platform::IsMainThread()) ++host->RanOffMain;
      ++host->Ran;
    }
    void OnFrameHook(Platform::TObject*, FFUtils::PAVPicture, AVPixelFormat, int, int, const std::int64_t&) {
      if (Once) return;
      Once = true;
      Waiting = true;
      // Until the stream is being closed (its threads told to end).
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      for (;;) {
        const TVideoState* is = Player->Stream();
        if ((is && is->abort_request) || std::chrono::steady_clock::now() >= give_up) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      MyUtils::MySynchronize(Platform::TThreadMethod::FromFunction(&THost::Work, this));
    }
  } host;
  TStalledPlayer player;
  Prepare(player);
  host.Player = &player;
  player.FrameHook = true;
  player.OnFrameHook = FFBaseComponent::TFrameHookEvent::Bind<&THost::OnFrameHook>(&host);
  ASSERT_TRUE(player.Open(File("/av.mkv"))) << player.LastErrMsg();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(player.Stalled && host.Waiting) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(player.Stalled && host.Waiting);
  FWatchdog.Bounded("Stop(True) with the play loop stalled", CBound, [&] { player.Stop(true); });
  EXPECT_FALSE(player.Opened());
  EXPECT_EQ(host.Ran, 1);
  EXPECT_EQ(host.RanOffMain, 0) << "the video thread's work for the main thread ran elsewhere";
}

// A host's own player class: it overrides an operation the play loop calls and binds its
// own method as a handler. Its destructor calls Shutdown() first, or (for the rows that
// must be refused) does not.
class THostPlayer : public FFPlay::TZAVereve {
 public:
  THostPlayer(bool AShutdownFirst, std::atomic<int>* ALateCalls)
      : FShutdownFirst(AShutdownFirst), FLateCalls(ALateCalls) {
    OnState = FFBaseComponent::TPlayStateEvent::Bind<&THostPlayer::StateChanged>(this);
  }
  ~THostPlayer() override {
    if (FShutdownFirst) Shutdown();
    FGone = true;
  }
  void video_refresh(TVideoState* is, double& remaining_time) override {
    if (FGone) ++*FLateCalls;
    ++Refreshes;
    TZAVereve::video_refresh(is, remaining_time);
  }
  void StateChanged(Platform::TObject*, TPlayState AState) {
    if (FGone) ++*FLateCalls;
    if (AState == psPlay) Playing = true;
  }
  std::atomic<int> Refreshes{0};
  bool Playing = false;

 private:
  const bool FShutdownFirst;
  std::atomic<int>* const FLateCalls;
  std::atomic<bool> FGone{false};
};

// A member of the host's object, on the stack, or made by std::make_shared: none is freed
// with delete, so only the class's own destructor can shut the player down.
enum class TForm { Member, Stack, Shared };

// Plays the long clip and destroys the player in AForm while it plays.
void PlayAndDestroy(TForm AForm, bool AShutdownFirst, const std::string& AFile,
                    std::atomic<int>& ALateCalls) {
  auto play = [&](THostPlayer& APlayer) {
    APlayer.SetAudioDriver("dummy");
    APlayer.SetVideoDriver("offscreen");
    ASSERT_TRUE(APlayer.Open(AFile, nullptr, "-nodisp")) << APlayer.LastErrMsg();
    ASSERT_TRUE(PumpUntil([&] { return APlayer.Playing && APlayer.Refreshes > 0; }));
    ASSERT_TRUE(APlayer.Opened());
  };
  switch (AForm) {
    case TForm::Member: {
      struct THolder {
        int Before = 0;
        THostPlayer Player;
        THolder(bool AShutdownFirst, std::atomic<int>* ALate) : Player(AShutdownFirst, ALate) {}
      };
      auto holder = std::make_unique<THolder>(AShutdownFirst, &ALateCalls);
      play(holder->Player);
      holder.reset();
      break;
    }
    case TForm::Stack: {
      THostPlayer player(AShutdownFirst, &ALateCalls);
      play(player);
      break;
    }
    case TForm::Shared: {
      auto player = std::make_shared<THostPlayer>(AShutdownFirst, &ALateCalls);
      play(*player);
      player.reset();
      break;
    }
  }
}

// What ends the child of a destruction that is refused: the refusal's text. The thread
// sanitizer may see the very fault that the refusal is about first (a thread of the
// player calling a virtual of the object whose destructor has run: a race on its vptr)
// and end the child with that report instead: the same death, told by the tool.
#ifdef __SANITIZE_THREAD__
constexpr const char* CRefusal =
    "(an object of class THostPlayer was destroyed without delete while threads of its own "
    "may still call it\\. Call Shutdown\\(\\) first in the destructor of THostPlayer|"
    "ThreadSanitizer: data race on vptr)";
#else
constexpr const char* CRefusal =
    "an object of class THostPlayer was destroyed without delete while threads of its own "
    "may still call it\\. Call Shutdown\\(\\) first in the destructor of THostPlayer";
#endif

TEST_F(PlayerStopTest, AHostClassDestroyedWithoutDeleteShutsDownOrIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* Name;
    TForm Form;
  } forms[] = {{"member", TForm::Member}, {"stack", TForm::Stack}, {"make_shared", TForm::Shared}};
  for (const auto& f : forms) {
    for (const bool shutdown_first : {true, false}) {
      SCOPED_TRACE(f.Name);
      SCOPED_TRACE(shutdown_first ? "Shutdown() in its destructor" : "no Shutdown()");
      std::atomic<int> late_calls{0};
      if (shutdown_first) {
        FWatchdog.Bounded("play and destroy", CBound,
                          [&] { PlayAndDestroy(f.Form, true, File("/long.wav"), late_calls); });
        EXPECT_EQ(late_calls, 0) << "the player called the host's class once its destructor ran";
      } else {
        EXPECT_DEATH(PlayAndDestroy(f.Form, false, File("/long.wav"), late_calls), CRefusal);
      }
    }
  }
  // Stopped first, the host's class may go without Shutdown: nothing of the player runs.
  {
    std::atomic<int> late_calls{0};
    THostPlayer player(false, &late_calls);
    Prepare(player);
    ASSERT_TRUE(player.Open(File("/long.wav"), nullptr, "-nodisp")) << player.LastErrMsg();
    FWatchdog.Bounded("Stop(True)", CBound, [&] { player.Stop(true); });
  }
  // Shut down, a player opens nothing more.
  THeadlessPlayer player;
  Prepare(player);
  ASSERT_TRUE(player.Open(File("/long.wav"), nullptr, "-nodisp")) << player.LastErrMsg();
  FWatchdog.Bounded("Shutdown", CBound, [&] { player.Shutdown(); });
  EXPECT_FALSE(player.Opened());
  EXPECT_FALSE(player.Open(File("/long.wav"), nullptr, "-nodisp"));
  EXPECT_EQ(player.LastErrMsg(), "Cannot open: the player has been shut down (Shutdown).");
}

}  // namespace
