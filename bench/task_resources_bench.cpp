// What a task holds while it waits in a queue, and how fast a stop ends a stalled read.
//   (a) Threads, resident memory and descriptors that parsed tasks hold before they run
//       (as a host's AddTask leaves them queued): N tasks of one command line over a
//       720p and a 240p input, the process's figures before and after, per task.
//   (b) A task reading a named pipe whose writer stalls after part of the file: the time
//       that Stop(true), Terminate(true) and delete take from the call to its return,
//       that a Stop takes to end a parse blocked in its probe, and how far past a read
//       time-out of 500 ms a parse blocked in its probe ends. Target: well under a second each.
// A program of its own (no benchmark library timing): figures are printed at the end.
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchLibraries.h"
#include "BenchTask.h"
#include "engine/FFmpeg.h"
#include "runtime/AVUtilStubs.h"

namespace {

using Clock = std::chrono::steady_clock;

bool LoadLibraries() {
  if (!BenchLibraries::Load()) return false;
  AVUtilStubs::av_log_set_level(AV_LOG_QUIET);
  return true;
}

using BenchTask::RunTask;

struct TUsage {
  long Threads = 0, RssKiB = 0, Fds = 0;
};

TUsage Usage() {
  TUsage u;
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") status >> u.Threads;
    else if (key == "VmRSS:") status >> u.RssKiB;
  }
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++u.Fds;
    closedir(d);
  }
  return u;
}

void MeasureQueued(const std::string& ADir, const std::string& AInput, const char* AName) {
  constexpr int N = 40;
  std::vector<std::unique_ptr<FFmpeg::TCustomFFmpeg>> tasks;
  const TUsage before = Usage();
  for (int i = 0; i < N; ++i) {
    auto task = std::make_unique<FFmpeg::TCustomFFmpeg>();
    const std::string line = "-y -i \"" + AInput + "\" -c:v mpeg4 -c:a aac \"" + ADir + "/q" +
                             std::to_string(i) + ".mp4\"";
    if (task->ParseOptions(line) < 0) {
      std::fprintf(stderr, "%s\n", task->LastErrMsg().c_str());
      return;
    }
    tasks.push_back(std::move(task));
  }
  const TUsage after = Usage();
  std::printf("queued task, %s input: %.1f threads, %.2f MiB, %.1f descriptors per task (%d tasks)\n",
              AName, double(after.Threads - before.Threads) / N,
              double(after.RssKiB - before.RssKiB) / 1024 / N, double(after.Fds - before.Fds) / N, N);
  tasks.clear();
  const TUsage freed = Usage();
  std::printf("  after freeing them: %+ld threads, %+ld descriptors\n", freed.Threads - before.Threads,
              freed.Fds - before.Fds);
}

// A named pipe holding the first part of AData, written by a thread that then holds it open.
class TStall {
 public:
  TStall(const std::string& APath, const std::string& AData) : FPath(APath) {
    unlink(APath.c_str());
    // Opened for reading and writing, so that the open does not wait for a reader.
    if (mkfifo(APath.c_str(), 0600) != 0 || (FFd = open(APath.c_str(), O_RDWR | O_CLOEXEC)) < 0) {
      std::perror(APath.c_str());
      std::exit(2);
    }
    FWriter = std::thread([this, AData] {
      size_t done = 0;
      while (done < AData.size()) {
        const ssize_t n = write(FFd, AData.data() + done, AData.size() - done);
        if (n <= 0) return;
        done += size_t(n);
      }
      FWritten = true;
    });
  }
  ~TStall() {
    const int rd = open(FPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    char buf[65536];
    while (!FWritten && rd >= 0 && read(rd, buf, sizeof buf) > 0) {
    }
    if (rd >= 0) close(rd);
    FWriter.join();
    close(FFd);
    unlink(FPath.c_str());
  }
  // Everything written and taken by the reader, which then sits in its next read. A
  // reader that stops taking the data (a failed open) ends the program after 30 s.
  void WaitDrained() {
    int unread = 1;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!FWritten || ioctl(FFd, FIONREAD, &unread) != 0 || unread != 0) {
      if (Clock::now() > deadline) {
        std::fprintf(stderr, "the pipe's reader stopped taking the data\n");
        std::exit(2);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

 private:
  std::string FPath;
  int FFd = -1;
  std::atomic<bool> FWritten{false};
  std::thread FWriter;
};

double Ms(Clock::time_point A, Clock::time_point B) {
  return std::chrono::duration<double, std::milli>(B - A).count();
}

void Report(const char* AName, std::vector<double> AMs) {
  std::sort(AMs.begin(), AMs.end());
  double sum = 0;
  for (double v : AMs) sum += v;
  std::printf("%-44s mean %7.1f ms  max %7.1f ms  (%zu runs)\n", AName, sum / AMs.size(), AMs.back(),
              AMs.size());
}

void MeasureStalls(const std::string& ADir, const std::string& AMedia) {
  const std::string line0 = "-analyzeduration 400000 -i \"";
  const std::string part = AMedia.substr(0, AMedia.size() * 6 / 10);
  const struct {
    const char* Name;
    std::function<void(FFmpeg::TCustomFFmpeg*&)> Call;
  } calls[] = {
      {"Stop(true) of a run blocked in a read", [](FFmpeg::TCustomFFmpeg*& T) { T->Stop(true); }},
      {"Terminate(true) of a run blocked in a read", [](FFmpeg::TCustomFFmpeg*& T) { T->Terminate(true); }},
      {"delete of a run blocked in a read",
       [](FFmpeg::TCustomFFmpeg*& T) {
         delete T;
         T = nullptr;
       }},
  };
  for (const auto& c : calls) {
    std::vector<double> times;
    for (int i = 0; i < 8; ++i) {
      TStall stall(ADir + "/pipe", part);
      auto* task = new FFmpeg::TCustomFFmpeg;
      if (task->ParseOptions(line0 + ADir + "/pipe\" -f null -") < 0) {
        std::fprintf(stderr, "%s\n", task->LastErrMsg().c_str());
        delete task;
        return;
      }
      task->Start(true);
      stall.WaitDrained();
      const auto t0 = Clock::now();
      c.Call(task);
      times.push_back(Ms(t0, Clock::now()));
      delete task;
    }
    Report(c.Name, times);
  }
  {
    std::vector<double> times;
    for (int i = 0; i < 8; ++i) {
      TStall stall(ADir + "/pipe", AMedia.substr(0, 16));
      FFmpeg::TCustomFFmpeg task;
      Clock::time_point stopped;
      std::thread parser([&] { (void)task.ParseOptions(line0 + ADir + "/pipe\" -f null -"); });
      stall.WaitDrained();
      stopped = Clock::now();
      task.Stop(false);
      parser.join();
      times.push_back(Ms(stopped, Clock::now()));
    }
    Report("Stop of a parse blocked in its probe", times);
  }
  {
    std::vector<double> times;
    for (int i = 0; i < 8; ++i) {
      TStall stall(ADir + "/pipe", AMedia.substr(0, 16));
      FFmpeg::TCustomFFmpeg task;
      task.FReadTimeout.store(500);
      const auto t0 = Clock::now();
      (void)task.ParseOptions(line0 + ADir + "/pipe\" -f null -");
      times.push_back(Ms(t0, Clock::now()) - 500);
    }
    Report("parse past a 500 ms read time-out", times);
  }
}

}  // namespace

int main() {
  if (!LoadLibraries()) return 2;
  std::string dir = (std::filesystem::temp_directory_path() / "ostrevan_resources_XXXXXX").string();
  if (!mkdtemp(dir.data())) return 2;
  const std::string in720 = dir + "/in720.mp4", in240 = dir + "/in240.mp4", nut = dir + "/in.nut";
  for (const std::string& line :
       {"-y -f lavfi -i testsrc2=size=1280x720:rate=25:duration=2 -f lavfi -i sine=d=2 -c:v mpeg4 "
        "-c:a aac \"" + in720 + "\"",
        "-y -f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -f lavfi -i sine=d=2 -c:v mpeg4 "
        "-c:a aac \"" + in240 + "\"",
        "-y -f lavfi -i testsrc2=size=64x48:rate=25:duration=4 -c:v mpeg4 \"" + nut + "\""}) {
    const std::string err = RunTask(line);
    if (!err.empty()) {
      std::fprintf(stderr, "cannot make the input: %s\n", err.c_str());
      return 2;
    }
  }
  std::printf("%u cores\n", std::thread::hardware_concurrency());
  MeasureQueued(dir, in720, "720p");
  MeasureQueued(dir, in240, "240p");
  std::ifstream in(nut, std::ios::binary);
  const std::string media((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  MeasureStalls(dir, media);
  std::filesystem::remove_all(dir);
  return 0;
}
