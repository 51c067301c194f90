// What a short job costs beyond its work: wall time against CPU time of jobs that do
// almost nothing, where any waiting at the start and at the end of a job (thread
// hand-overs, the end noticed late, joins) shows as wall time without CPU.
//   (a) the one-task host program bench/convert run as a process of its own, as a shell
//       user runs it (loading the libraries, the parse, the job, the exit):
//         - a 10-frame 320x240 MPEG-4 + AAC mp4 re-encoded to mp4 ("-i in.mp4 out.mp4"),
//         - one lavfi frame to the null muxer ("-f lavfi -i testsrc2 -frames:v 1 -f null -");
//   (b) the same two command lines as one task in this process (ParseOptions and a
//       synchronous Start on the main thread, then the free): the task's own cost,
//       without the process around it.
// Each row runs its command line N times (first argument, default 20), the rows taking
// turns; it prints the median, the minimum and the mean of the wall time and of the CPU
// time (user + system, every thread), and the median of wall minus CPU (below zero where
// the job's threads work side by side; waiting raises it). Target: a short job within
// about 3 ms of FFmpeg's converter on the same machine, i.e. wall time no longer than
// the work needs. On a busy machine, run it under a real-time policy (chrt -f 10) so that
// the figures measure the job rather than the queue for a core.
// A program of its own (no benchmark library timing): figures are printed at the end.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "BenchLibraries.h"
#include "BenchTask.h"
#include "runtime/AVUtilStubs.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct TSample {
  double WallMs;
  double CpuMs;
};

double Ms(const timeval& ATime) { return ATime.tv_sec * 1000.0 + ATime.tv_usec / 1000.0; }

double CpuMs(int AWho) {
  rusage usage{};
  getrusage(AWho, &usage);
  return Ms(usage.ru_utime) + Ms(usage.ru_stime);
}

std::string ConvertPath() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "convert").string();
}

// Runs convert with AArgs, its output thrown away; the sample, or a negative wall time
// when it failed.
TSample RunProcess(const std::vector<std::string>& AArgs) {
  static const std::string program = ConvertPath();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : AArgs) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const Clock::time_point start = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {-1, 0};
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return {-1, 0};
  const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {-1, 0};
  return {wall, Ms(usage.ru_utime) + Ms(usage.ru_stime)};
}

// Runs ACommandLine as one task on this (the main) thread, the task freed within.
TSample RunInProcess(const std::string& ACommandLine) {
  const double cpu0 = CpuMs(RUSAGE_SELF);
  const Clock::time_point start = Clock::now();
  const std::string err = BenchTask::RunTask(ACommandLine);
  const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const double cpu = CpuMs(RUSAGE_SELF) - cpu0;
  if (!err.empty()) {
    std::fprintf(stderr, "task failed: %s\n", err.c_str());
    return {-1, 0};
  }
  return {wall, cpu};
}

struct TRow {
  const char* Name;
  std::function<TSample()> Run;
  std::vector<TSample> Samples;
};

double Median(std::vector<double> AValues) {
  std::sort(AValues.begin(), AValues.end());
  const std::size_t n = AValues.size();
  return n % 2 ? AValues[n / 2] : (AValues[n / 2 - 1] + AValues[n / 2]) / 2;
}

void Print(const TRow& ARow) {
  std::vector<double> wall, cpu, idle;
  for (const TSample& s : ARow.Samples) {
    wall.push_back(s.WallMs);
    cpu.push_back(s.CpuMs);
    idle.push_back(s.WallMs - s.CpuMs);
  }
  const double n = static_cast<double>(wall.size());
  std::printf("%-34s wall %7.1f (min %7.1f, mean %7.1f)   cpu %7.1f (min %7.1f, mean %7.1f)   "
              "wall-cpu %7.1f\n",
              ARow.Name, Median(wall), *std::min_element(wall.begin(), wall.end()),
              std::accumulate(wall.begin(), wall.end(), 0.0) / n, Median(cpu),
              *std::min_element(cpu.begin(), cpu.end()),
              std::accumulate(cpu.begin(), cpu.end(), 0.0) / n, Median(idle));
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  if (!BenchLibraries::Load()) return 1;
  AVUtilStubs::av_log_set_level(AV_LOG_ERROR);

  std::string dir = (std::filesystem::temp_directory_path() / "ostrevan_short_job_XXXXXX").string();
  if (!mkdtemp(dir.data())) return 1;
  const std::string input = dir + "/in10.mp4";
  const std::string output = dir + "/out.mp4";
  const std::string made = BenchTask::RunTask(
      "-y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
      "-frames:v 10 -t 0.4 -c:v mpeg4 -q:v 3 -c:a aac \"" + input + "\"");
  if (!made.empty()) {
    std::fprintf(stderr, "cannot make the input: %s\n", made.c_str());
    return 1;
  }

  const std::vector<std::string> mp4Args = {"-hide_banner", "-nostdin", "-y", "-i", input, output};
  const std::vector<std::string> lavfiArgs = {"-hide_banner", "-nostdin", "-f", "lavfi", "-i",
                                              "testsrc2", "-frames:v", "1", "-f", "null", "-"};
  const std::string mp4Line = "-y -i \"" + input + "\" \"" + output + "\"";
  const std::string lavfiLine = "-f lavfi -i testsrc2 -frames:v 1 -f null -";

  std::vector<TRow> rows = {
      {"convert: 10-frame mp4 -> mp4", [&] { return RunProcess(mp4Args); }, {}},
      {"convert: 1 lavfi frame -> null", [&] { return RunProcess(lavfiArgs); }, {}},
      {"task: 10-frame mp4 -> mp4", [&] { return RunInProcess(mp4Line); }, {}},
      {"task: 1 lavfi frame -> null", [&] { return RunInProcess(lavfiLine); }, {}},
  };
  // One warm-up round (the page cache, the libraries' first use), then the runs in turn.
  for (TRow& row : rows)
    if (row.Run().WallMs < 0) {
      std::fprintf(stderr, "%s: the run failed\n", row.Name);
      return 1;
    }
  for (int i = 0; i < runs; i++)
    for (TRow& row : rows) {
      const TSample s = row.Run();
      if (s.WallMs < 0) {
        std::fprintf(stderr, "%s: the run failed\n", row.Name);
        return 1;
      }
      row.Samples.push_back(s);
    }

  std::printf("Short jobs, %d runs each, milliseconds (median, min, mean):\n", runs);
  for (const TRow& row : rows) Print(row);
  std::filesystem::remove_all(dir);
  return 0;
}
