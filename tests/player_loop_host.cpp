// A host program without Qt: it opens players, lets them play and deletes them, round
// after round, on SDL's offscreen and x11 video drivers (x11 on the X display that the
// suite provides, and on an X server of the test's own that resets between players). Each delete frees the last player, so SDL quits and unloads what it
// loaded for the display (the GL and EGL libraries of its renderers). A thread that had
// drawn and ended only after that would run those libraries' thread-data destructors in
// unloaded code: every thread the player started must be gone when SDL quits.
//
// A program of its own (not part of ostrevan_tests, which loads Qt for the demo's form):
// nothing of Qt may be in the process.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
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

// Whether the thread of the task folder ATask has left user space for good: it has let
// go of the process's memory map (the size in its stat reads 0). A thread that a join has
// just ended is still listed for a moment after the join returns, on its way out in the
// kernel, and a busy machine makes that moment long.
bool Exited(const std::filesystem::path& ATask) {
  std::ifstream stat(ATask / "stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return false;
  std::istringstream fields(line.substr(name_end + 1));
  std::string field;
  // The fields after the name start with the state (the third); the size is the 23rd.
  for (int i = 3; i <= 23; ++i)
    if (!(fields >> field)) return false;
  return field == "0";
}

TThreads LiveThreads() {
  TThreads result;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    if (Exited(e.path())) continue;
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

// An X server that resets when its last client leaves (Xvfb without -noreset), with no
// client but this host's players: each player deleted takes SDL's connections, the last
// ones, with it, and the next player's SDL start must still find the display. Rounds of
// open and delete on a server of the test's own.
class XServerOfItsOwn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    PlayerTestSupport::RequirePlayerLibraries();
    FClips = std::make_unique<PlayerTestSupport::TClips>("player_loop_host_reset");
    ASSERT_FALSE(FClips->Dir().empty());
    ASSERT_EQ(FClips->Write("av.mkv", "va", 1.0), 0);
  }
  static void TearDownTestSuite() { FClips.reset(); }

  // Starts Xvfb on a free display and returns its name (":N"); empty when it cannot run.
  std::string StartServer() {
    int fds[2];
    if (pipe(fds) != 0) return {};
    // Made before the fork: the child only closes and runs the server.
    const std::string fd = std::to_string(fds[1]);
    FServer = fork();
    if (FServer == 0) {
      close(fds[0]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
             "320x240x24", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    if (FServer < 0) {
      close(fds[0]);
      return {};
    }
    // The server writes its display number once it accepts clients.
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    return number.empty() ? std::string() : ":" + number;
  }
  void TearDown() override {
    if (FServer > 0) {
      kill(FServer, SIGTERM);
      waitpid(FServer, nullptr, 0);
    }
  }

  static std::unique_ptr<PlayerTestSupport::TClips> FClips;
  pid_t FServer = -1;
  TestWatchdog::TWatchdog FWatchdog;
};

std::unique_ptr<PlayerTestSupport::TClips> XServerOfItsOwn::FClips;

TEST_F(XServerOfItsOwn, x11PlayersComeAndGoWhileTheServerResetsBetweenThem) {
  const std::string display = StartServer();
  if (display.empty()) GTEST_SKIP() << "Xvfb cannot run here";
  const char* before = std::getenv("DISPLAY");
  const std::string saved = before ? before : "";
  setenv("DISPLAY", display.c_str(), 1);
  const int rounds = 24;
  int failed = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto* player = new FFPlay::TZAVereve;
    player->SetAudioDriver("dummy");
    player->SetVideoDriver("x11");
    bool opened = false;
    FWatchdog.Bounded("Open", 60, [&] { opened = player->Open(FClips->Dir() + "/av.mkv", nullptr); });
    if (!opened) {
      ++failed;
      ADD_FAILURE() << player->LastErrMsg();
    }
    FWatchdog.Bounded("delete", 60, [&] { delete player; });
  }
  EXPECT_EQ(failed, 0) << "of " << rounds << " opens";
  if (saved.empty())
    unsetenv("DISPLAY");
  else
    setenv("DISPLAY", saved.c_str(), 1);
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
