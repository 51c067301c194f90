// A host program without Qt: it opens players, lets them play and deletes them, round
// after round, on SDL's offscreen and x11 video drivers (x11 on the X display that the
// suite provides). Each delete frees the last player, so SDL quits and unloads what it
// loaded for the display (the GL and EGL libraries of its renderers). A thread that had
// drawn and ended only after that would run those libraries' thread-data destructors in
// unloaded code: every thread the player started must be gone when SDL quits.
//
// A program of its own (not part of ostrevan_tests, which loads Qt for the demo's form):
// nothing of Qt may be in the process.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PlayerTestSupport.h"
#include "Watchdog.h"
#include "components/FFPlay.h"
#include "platform/Dispatcher.h"
#include "runtime/SDL2Stubs.h"

namespace {

using PlayerTestSupport::PumpUntil;

// The threads of this process (id -> name) as the kernel lists them.
using TThreads = std::map<std::string, std::string>;

TThreads LiveThreads() {
  TThreads result;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    result[e.path().filename().string()] = name;
  }
  return result;
}

// The threads in ANow that AThen lacks, as "id (name)".
std::vector<std::string> NewThreads(const TThreads& AThen, const TThreads& ANow) {
  std::vector<std::string> result;
  for (const auto& [id, name] : ANow)
    if (!AThen.count(id)) result.push_back(id + " (" + name + ")");
  return result;
}

// SDL_Quit of the bound library, watched: the threads alive each time SDL has quit and
// unloaded what it loaded (the GL driver's own threads end in there).
decltype(SDL2Stubs::SDL_Quit) GRealQuit = nullptr;
std::mutex GQuitLock;
std::vector<TThreads> GAfterQuit;  // Guarded by GQuitLock.

void WatchedQuit() {
  GRealQuit();
  std::lock_guard<std::mutex> g(GQuitLock);
  GAfterQuit.push_back(LiveThreads());
}

int QtModule(dl_phdr_info* AInfo, size_t, void* AFound) {
  if (AInfo->dlpi_name && std::string(AInfo->dlpi_name).find("libQt") != std::string::npos)
    *static_cast<bool*>(AFound) = true;
  return 0;
}

bool QtLoaded() {
  bool found = false;
  dl_iterate_phdr(QtModule, &found);
  return found;
}

// A connection of the host's own to the X server for the whole test, as a desktop keeps
// some: an X server whose last client leaves resets, and refuses connections meanwhile
// (SDL's next start-up then finds "x11 not available"). Bound at run time, like SDL's.
class TXConnection {
 public:
  TXConnection() {
    FLib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!FLib) return;
    using TOpen = void* (*)(const char*);
    if (auto open = reinterpret_cast<TOpen>(dlsym(FLib, "XOpenDisplay"))) FDisplay = open(nullptr);
  }
  ~TXConnection() {
    using TClose = int (*)(void*);
    if (FDisplay) reinterpret_cast<TClose>(dlsym(FLib, "XCloseDisplay"))(FDisplay);
    if (FLib) dlclose(FLib);
  }
  TXConnection(const TXConnection&) = delete;
  TXConnection& operator=(const TXConnection&) = delete;
  bool Opened() const { return FDisplay != nullptr; }

 private:
  void* FLib = nullptr;
  void* FDisplay = nullptr;
};

// The moments at which the host deletes a player.
enum TMoment { mOpening, mOpened, mFirstPicture, mPlayed };

class PlayerLoopHost : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() {
    PlayerTestSupport::RequirePlayerLibraries();
    FClips = std::make_unique<PlayerTestSupport::TClips>("player_loop_host");
    ASSERT_FALSE(FClips->Dir().empty());
    ASSERT_EQ(FClips->Write("av.mkv", "va", 2.0), 0);
    if (SDL2Stubs::SDL_Quit != WatchedQuit) {
      GRealQuit = SDL2Stubs::SDL_Quit;
      SDL2Stubs::SDL_Quit = WatchedQuit;
    }
  }
  static void TearDownTestSuite() {
    // The loader quits SDL once more at exit, after this file's statics are gone.
    if (SDL2Stubs::SDL_Quit == WatchedQuit) SDL2Stubs::SDL_Quit = GRealQuit;
    FClips.reset();
  }

  static std::unique_ptr<PlayerTestSupport::TClips> FClips;
  TestWatchdog::TWatchdog FWatchdog;
};

std::unique_ptr<PlayerTestSupport::TClips> PlayerLoopHost::FClips;

struct TSeen {
  std::atomic<int> Rendered{0};
  std::atomic<std::int64_t> Position{0};
  void OnRender(Platform::TObject*) { ++Rendered; }
  void OnPosition(Platform::TObject*, const std::int64_t& APTS) { Position = APTS; }
};

// Rounds of open, play, delete; the moment of the delete goes round the table, twice
// (PLAYER_LOOP_ROUNDS sets the number of rounds).
TEST_P(PlayerLoopHost, OpensPlaysAndDeletesPlayers) {
  const char* driver = GetParam();
  const char* env = std::getenv("PLAYER_LOOP_ROUNDS");
  // Idle: another player, never opened, stays meanwhile (SDL has no other client).
  const struct {
    TMoment Moment;
    bool Idle;
    const char* Name;
  } rows[] = {{mOpening, false, "deleted while it opens (TryOpen)"},
              {mOpened, false, "deleted once opened"},
              {mFirstPicture, false, "deleted after the first picture"},
              {mPlayed, false, "deleted after 0.3 s of play"},
              {mOpening, true, "deleted while it opens (TryOpen), an idle player stays"},
              {mOpened, true, "deleted once opened, an idle player stays"},
              {mFirstPicture, true, "deleted after the first picture, an idle player stays"},
              {mPlayed, true, "deleted after 0.3 s of play, an idle player stays"}};
  const int rounds = env ? std::atoi(env) : 2 * static_cast<int>(std::size(rows));
  const double bound = 60;
  std::unique_ptr<TXConnection> x;
  if (std::string(driver) == "x11") {
    x = std::make_unique<TXConnection>();
    ASSERT_TRUE(x->Opened()) << "no X display";
  }
  for (int round = 0; round < rounds; ++round) {
    const auto& m = rows[round % std::size(rows)];
    SCOPED_TRACE(std::string(driver) + ", round " + std::to_string(round) + ", " + m.Name);
    {
      std::lock_guard<std::mutex> g(GQuitLock);
      GAfterQuit.clear();
    }
    std::unique_ptr<FFPlay::TZAVereve> idle;
    if (m.Idle) idle = std::make_unique<FFPlay::TZAVereve>();
    const TThreads before = LiveThreads();
    TSeen seen;
    auto* player = new FFPlay::TZAVereve;
    player->SetAudioDriver("dummy");
    player->SetVideoDriver(driver);
    player->OnVideoRender = FFBasePlay::TNotifyEvent::Bind<&TSeen::OnRender>(&seen);
    player->OnPosition = FFBaseComponent::TPositionEvent::Bind<&TSeen::OnPosition>(&seen);
    bool opened = false;
    FWatchdog.Bounded("Open", bound, [&] {
      const std::string file = FClips->Dir() + "/av.mkv";
      opened = m.Moment == mOpening ? player->TryOpen(file, nullptr) : player->Open(file, nullptr);
    });
    EXPECT_TRUE(opened) << player->LastErrMsg();
    if (opened && m.Moment == mFirstPicture) {
      EXPECT_TRUE(PumpUntil([&] { return seen.Rendered > 0; }, bound)) << "no picture was drawn";
    } else if (opened && m.Moment == mPlayed) {
      EXPECT_TRUE(PumpUntil([&] { return seen.Position >= 300000; }, bound)) << "the play did not advance";
    }
    FWatchdog.Bounded(std::string("delete (") + driver + ")", bound, [&] { delete player; });

    std::vector<TThreads> after_quit;
    {
      std::lock_guard<std::mutex> g(GQuitLock);
      after_quit = GAfterQuit;
    }
    ASSERT_FALSE(after_quit.empty()) << "SDL did not quit with its last player";
    for (const TThreads& threads : after_quit)
      EXPECT_TRUE(NewThreads(before, threads).empty())
          << "threads alive once SDL had quit: " << ::testing::PrintToString(NewThreads(before, threads));
    EXPECT_TRUE(NewThreads(before, LiveThreads()).empty())
        << "threads left after delete: " << ::testing::PrintToString(NewThreads(before, LiveThreads()));
    FWatchdog.Bounded("delete (idle)", bound, [&] { idle.reset(); });
  }
  EXPECT_FALSE(QtLoaded()) << "a module of Qt is loaded in this host";
}

INSTANTIATE_TEST_SUITE_P(Drivers, PlayerLoopHost, ::testing::Values("offscreen", "x11"),
                         [](const ::testing::TestParamInfo<const char*>& AInfo) {
                           return std::string(AInfo.param);
                         });

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  Platform::SetMainThreadToCurrent();
  return RUN_ALL_TESTS();
}
