// How long a task takes to end on I/O that stalls: the time Stop(True) takes on a task
// blocked reading a named pipe whose writer stalls (in the run), writing one whose reader
// takes nothing (the run finishes its output first: CWriteGraceMs), and in a parse that
// waits for the reader of an output pipe; and when a read time-out ends a stalled read,
// the time from the last byte to the task's end (the target: once, at the time-out).
// Target for the stops: within 2 s, most well under 1 s.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "engine/FFmpeg.h"
#include "runtime/FFLoad.h"

namespace {

using Clock = std::chrono::steady_clock;
using FFmpeg::TCustomFFmpeg;

struct TEnded {
  std::mutex Lock;
  std::condition_variable Cond;
  bool Done = false;
  Clock::time_point At;
  static void OnTerminate(void* AData, void*) {
    auto* self = static_cast<TEnded*>(AData);
    std::lock_guard<std::mutex> g(self->Lock);
    self->Done = true;
    self->At = Clock::now();
    self->Cond.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> g(Lock);
    Cond.wait(g, [this] { return Done; });
  }
};

bool Loaded() {
  static const bool loaded = [] {
    FFLoad::FFLoader->SetLibraryPath(OSTREVAN_LIBAV_DIR);
    return FFLoad::FFLoader->Load(FFLoad::CEncoderLibraries);
  }();
  return loaded;
}

std::string Dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/ostrevan_iobench_XXXXXX";
    return std::string(mkdtemp(tmpl) ? tmpl : "");
  }();
  return dir;
}

// A 4 s NUT file, made once by a task.
const std::string& Media() {
  static const std::string media = [] {
    const std::string path = Dir() + "/in.nut";
    TCustomFFmpeg task;
    if (task.ParseOptions("-y -f lavfi -i testsrc2=size=64x48:rate=25:d=4 -c:v mpeg4 \"" + path +
                          "\"") == 0)
      task.Start(false);
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }();
  return media;
}

// A named pipe holding AData for its reader, then nothing more: the returned descriptor
// (read-write) keeps it without end of file until closed.
int StalledFifo(const std::string& APath, const std::string& AData) {
  (void)unlink(APath.c_str());
  if (mkfifo(APath.c_str(), 0600) != 0) return -1;
  const int fd = open(APath.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) (void)fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  if (fd >= 0 && write(fd, AData.data(), AData.size()) != static_cast<ssize_t>(AData.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// Waits until the reader has taken every byte (it then waits for more), and a little
// longer so that it has reached its wait.
void WaitDrained(int AFd) {
  int unread = 1;
  while (ioctl(AFd, FIONREAD, &unread) == 0 && unread > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void StopOnStalledInput(benchmark::State& AState) {
  if (!Loaded()) return AState.SkipWithError("libraries");
  for (auto _ : AState) {
    const std::string path = Dir() + "/in.fifo";
    const int fd = StalledFifo(path, Media().substr(0, Media().size() * 6 / 10));
    TCustomFFmpeg task;
    (void)task.ParseOptions("-analyzeduration 400000 -i \"" + path + "\" -f null -");
    task.Start(true);
    WaitDrained(fd);
    const auto start = Clock::now();
    task.Stop(true);
    AState.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    close(fd);
  }
}

void StopOnStalledOutput(benchmark::State& AState) {
  if (!Loaded()) return AState.SkipWithError("libraries");
  for (auto _ : AState) {
    const std::string path = Dir() + "/out.fifo";
    (void)unlink(path.c_str());
    (void)mkfifo(path.c_str(), 0600);
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    TCustomFFmpeg task;
    (void)task.ParseOptions("-y -f lavfi -i testsrc2=size=160x120:rate=25:d=600 -c:v mpeg4 -f nut \"" +
                            path + "\"");
    task.Start(true);
    // full: the pipe holds what it can and no more comes for 100 ms
    int unread = 0, before = -1;
    while (unread < 32768 || unread != before) {
      before = unread;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (ioctl(reader, FIONREAD, &unread) != 0) break;
    }
    const auto start = Clock::now();
    task.Stop(true);
    AState.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    close(reader);
  }
}

void StopOnAParseWaitingForAReader(benchmark::State& AState) {
  if (!Loaded()) return AState.SkipWithError("libraries");
  for (auto _ : AState) {
    const std::string path = Dir() + "/noreader.fifo";
    (void)unlink(path.c_str());
    (void)mkfifo(path.c_str(), 0600);
    TCustomFFmpeg task;
    std::thread parser([&] {
      (void)task.ParseOptions("-y -f lavfi -i testsrc2=d=1 -f nut \"" + path + "\"");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = Clock::now();
    task.Stop(true);
    parser.join();
    AState.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}

// From the moment the reader has taken the last byte to the task's end, with a read
// time-out of the argument's milliseconds.
void ReadTimeOut(benchmark::State& AState) {
  if (!Loaded()) return AState.SkipWithError("libraries");
  for (auto _ : AState) {
    const std::string path = Dir() + "/timeout.fifo";
    const int fd = StalledFifo(path, Media().substr(0, Media().size() * 6 / 10));
    TEnded ended;
    TCustomFFmpeg task;
    task.FOnTerminate = Platform::TNotifyEvent::FromFunction(&TEnded::OnTerminate, &ended);
    (void)task.ParseOptions("-analyzeduration 400000 -i \"" + path + "\" -f null -");
    task.FReadTimeout.store(static_cast<int>(AState.range(0)));
    task.Start(true);
    int unread = 1;
    while (ioctl(fd, FIONREAD, &unread) == 0 && unread > 0)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto drained = Clock::now();
    ended.Wait();
    AState.SetIterationTime(std::chrono::duration<double>(ended.At - drained).count());
    close(fd);
  }
}

BENCHMARK(StopOnStalledInput)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(StopOnStalledOutput)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(StopOnAParseWaitingForAReader)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(ReadTimeOut)->Arg(1000)->Arg(3000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
