// convert: runs the conversion given on its own command line as one task, the way a
// person tries the engine from a shell (and what the conversion benchmark times).
//
//   convert -f lavfi -i testsrc2=d=2 -c:v mpeg4 out.mp4
//
// The FFmpeg libraries are loaded from the LibAV folder beside the program; the task runs
// synchronously on the main thread; every log line goes to standard error, so an output
// named "-" can go to standard output. What an information option asks for (-h, -version,
// -encoders, -filters ...) goes to standard output, so `convert -encoders | grep aac`
// finds it; a help text is followed there by the program's exit lines, as the
// converter's is. As with the converter, -v/-loglevel governs every log line, the banner
// included (shown at the info level and up, unless -hide_banner or -version). Lines end
// in LF. The exit status is 0 when the conversion succeeded (or an information option was
// shown, or an output was left alone because it exists and -y was not given); when the
// run failed with an error code, that code's low byte (a reader of the output that went
// away: 224), as with the converter; 1 when it failed otherwise; 2 when the libraries
// could not be loaded.
//
// Stopping: Ctrl+C (SIGINT) or SIGTERM stops the task, which still finishes its outputs
// (an MP4 gets its index); the program then says "Exiting normally, received signal N."
// and ends with status 255. A fourth signal ends it at once (status 123), for a stop
// that does not come. "q" on standard input stops the task the same way, with the
// status of the conversion. Standard input is read as the converter reads it: one key at
// most per report period (-stats_period, at least 0.1 s), the first once the first
// period has passed, so a short job run in a loop that reads its list from standard
// input leaves the list alone. -nostdin, or an input read from standard input ("-",
// pipe:, fd:, /dev/stdin), leaves standard input alone altogether.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/FFmpeg.h"
#include "platform/Dispatcher.h"
#include "runtime/AVUtilStubs.h"
#include "runtime/CmdUtils.h"
#include "runtime/FFLoad.h"
#include "runtime/FFLogWorker.h"
#include "runtime/MyUtils.h"
#include "runtime/OptCommon.h"

namespace {

std::mutex GOutputLock;

// ATo receives AText with every line ended in LF: the log worker ends the lines inside a
// message (the banner's, a listing's) with CR LF, which a terminal or a file on this
// system does not want.
void WriteText(std::FILE* ATo, const std::string& AText) {
  std::string text;
  text.reserve(AText.size() + 1);
  for (std::size_t i = 0; i < AText.size(); i++)
    if (AText[i] != '\r' || i + 1 >= AText.size() || AText[i + 1] != '\n') text += AText[i];
  if (text.empty() || text.back() != '\n') text += '\n';
  std::lock_guard<std::mutex> g(GOutputLock);
  std::fputs(text.c_str(), ATo);
}

void WriteLine(void*, Platform::TObject*, int, FFLogWorker::TLogLevel, const std::string& AMsg) {
  WriteText(stderr, AMsg);
}

// Set once a help text has been shown.
std::atomic<bool> GHelpShown{false};

// Help, version and lists: standard output.
void WriteInformation(const std::string& AText, OptCommon::TInfoKind AKind) {
  if (AKind == OptCommon::TInfoKind::Help) GHelpShown.store(true);
  WriteText(stdout, AText);
}

// The program's last lines, which the converter logs at the verbose level. After a help
// text they follow it on standard output whatever the level, as the converter's do: its
// help leaves the log on its own printer to the end, which prints every level there.
void WriteExitLines(int AStatus) {
  if (GHelpShown.load()) {
    WriteText(stdout, "\nExiting with exit code " + std::to_string(AStatus) + "\n");
    return;
  }
  AVUtilStubs::av_log(nullptr, AV_LOG_VERBOSE, "\n");
  AVUtilStubs::av_log(nullptr, AV_LOG_VERBOSE, "Exiting with exit code %d\n", AStatus);
}

// The signals that stop the task. They are blocked in every thread from the start of
// main (the threads made later inherit the mask) and read by the stop watcher alone, so
// no handler runs in the middle of the job's code.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// True when an input of the task may read standard input ("-", any pipe: or fd: URL,
// /dev/stdin): what comes there is its data, and a key read away would corrupt it.
bool InputReadsStandardInput(const FFmpeg::TFFmpeg& ATask) {
  for (int i = 0; i < ATask.Fnb_input_files; i++) {
    const AVFormatContext* ic = ATask.Finput_files[i]->ctx;
    const char* url = ic && ic->url ? ic->url : "";
    if (!std::strcmp(url, "-") || !std::strncmp(url, "pipe:", 5) || !std::strncmp(url, "fd:", 3) ||
        !std::strcmp(url, "/dev/stdin"))
      return true;
  }
  return false;
}

// A terminal on standard input hands over each key as it is typed, without echo, while
// the watcher reads it; the settings are back when this goes.
class TKeyboard {
 public:
  TKeyboard() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &FSaved) != 0) return;
    termios raw = FSaved;
    raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    FRestore = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~TKeyboard() {
    if (FRestore) tcsetattr(STDIN_FILENO, TCSANOW, &FSaved);
  }
  TKeyboard(const TKeyboard&) = delete;
  TKeyboard& operator=(const TKeyboard&) = delete;

 private:
  termios FSaved{};
  bool FRestore = false;
};

// Stops the task on a stop signal or on "q" typed on standard input. The thread of its
// own only notices them; the stop is handed to the main thread, which runs the job and
// serves its queue from the job's waiting loop: there the job has begun for certain (a
// stop asked before Start would be undone by it), and Stop, on the job's own thread,
// only asks. Ended by Finish, after the job: one write on an event descriptor that the
// thread polls beside the others; a stop still queued then is run by the caller.
class TStopWatcher {
 public:
  TStopWatcher(FFmpeg::TFFmpeg& ATask, bool AReadKeys)
      : FTask(ATask),
        FSignals(signalfd(-1, &Set(), SFD_CLOEXEC)),
        FDone(eventfd(0, EFD_CLOEXEC)),
        FThread([this, AReadKeys] { Watch(AReadKeys); }) {}
  ~TStopWatcher() { Finish(); }
  TStopWatcher(const TStopWatcher&) = delete;
  TStopWatcher& operator=(const TStopWatcher&) = delete;

  void Finish() {
    if (!FThread.joinable()) return;
    const std::uint64_t one = 1;
    (void)!write(FDone, &one, sizeof one);
    FThread.join();
    close(FDone);
    close(FSignals);
  }
  // The first stop signal received (0: none).
  int Signal() const { return FSignal.load(); }

 private:
  static const sigset_t& Set() {
    static const sigset_t set = StopSignals();
    return set;
  }

  void AskStop() {
    FFmpeg::TFFmpeg* task = &FTask;
    Platform::PostToMainThread([task] { task->Stop(false); });
  }

  // Keys are taken as the converter takes them: at most one per report period, and
  // none before the first period has passed.
  void Watch(bool AReadKeys) {
    using TClock = std::chrono::steady_clock;
    const auto period = std::max<std::chrono::microseconds>(
        std::chrono::microseconds(FTask.Fstats_period.load()), std::chrono::milliseconds(100));
    TClock::time_point nextKey = TClock::now() + period;
    int received = 0;
    for (;;) {
      int timeout = -1;
      if (AReadKeys) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextKey - TClock::now());
        timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1000 * 1000));
      }
      pollfd fds[2] = {{FDone, POLLIN, 0}, {FSignals, POLLIN, 0}};
      if (poll(fds, 2, timeout) < 0) continue;  // EINTR
      if (fds[0].revents) return;
      if (fds[1].revents & POLLIN) {
        signalfd_siginfo info{};
        if (read(FSignals, &info, sizeof info) != sizeof info) continue;
        if (++received > 3) {
          // the stop does not come: end at once
          static const char CText[] = "Received > 3 system signals, hard exiting.\n";
          (void)!write(STDERR_FILENO, CText, sizeof CText - 1);
          _exit(123);
        }
        int none = 0;
        FSignal.compare_exchange_strong(none, static_cast<int>(info.ssi_signo));
        AskStop();
      }
      if (AReadKeys && TClock::now() >= nextKey) {
        nextKey = TClock::now() + period;
        AReadKeys = ReadKey();
      }
    }
  }

  // Takes one key when one is waiting; False once standard input has ended.
  bool ReadKey() {
    pollfd in = {STDIN_FILENO, POLLIN, 0};
    if (poll(&in, 1, 0) <= 0 || !in.revents) return true;
    char key = 0;
    if (read(STDIN_FILENO, &key, 1) != 1) return false;
    if (key == 'q') {
      AVUtilStubs::av_log(nullptr, AV_LOG_INFO, "\n\n[q] command received. Exiting.\n\n");
      AskStop();
    }
    return true;
  }

  FFmpeg::TFFmpeg& FTask;
  std::atomic<int> FSignal{0};
  int FSignals;
  int FDone;
  std::thread FThread;  // last: it starts once the rest is in place
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s [options] [[infile options] -i infile]... {[outfile options] outfile}...\n",
                 argv[0]);
    return 1;
  }

  // Before any thread exists, so that every thread has the stop signals blocked.
  const sigset_t stopSignals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  FFLogWorker::TFFLogWorker& log = *FFLogWorker::VEDovedo;
  log.SetSynchronous(true);  // every line leaves before the program does
  log.SetTriggerEventInMainThread(false);
  log.SetLogWithTime(false);
  log.SetLogWithThreadID(false);
  log.SetActive(true);

  // Nothing is written while the libraries load: the banner they would log comes below,
  // once the command line's log level is known.
  FFLoad::FFLoader->SetLibraryPath(MyUtils::ExePath() + "LibAV");
  if (!FFLoad::FFLoader->Load(FFLoad::CEncoderLibraries)) {
    std::fprintf(stderr, "%s\n", FFLoad::FFLoader->GetLastErrMsg().c_str());
    return 2;
  }
  log.SetOnLog(FFLogWorker::TLogEvent::FromFunction(&WriteLine, nullptr));
  log.InstallAVLogCallback();
  OptCommon::SetInfoOutput(&WriteInformation);

  std::string commandLine;
  for (int i = 1; i < argc; i++) {
    if (i > 1) commandLine += ' ';
    commandLine += MyUtils::QuoteArgument(argv[i]);
  }

  int status;
  {
    FFmpeg::TFFmpeg task;
    // The log level first (the task applies it again), then the banner at the info level.
    const int nargs = argc - 1;
    const char* const* args = argv + 1;
    int idx = CmdUtils::locate_option(nargs, args, task.FOptionDef, "loglevel");
    if (idx < 0) idx = CmdUtils::locate_option(nargs, args, task.FOptionDef, "v");
    if (idx >= 0 && idx + 1 < nargs &&
        OptCommon::opt_loglevel(nullptr, "loglevel", args[idx + 1]) < 0)
      return 1;
    idx = CmdUtils::locate_option(nargs, args, task.FOptionDef, "hide_banner");
    // -version shows the same lines on standard output
    const bool hideBanner = (idx >= 0 && std::strncmp(args[idx], "-no", 3) != 0) ||
                            CmdUtils::locate_option(nargs, args, task.FOptionDef, "version") >= 0;
    if (!hideBanner && FFLogWorker::LogLevelToInt(log.GetLogLevel()) >= AV_LOG_INFO)
      OptCommon::show_banner();

    const int ret = task.ParseOptions(commandLine);
    if (ret < 0) {
      // an information option (-h, -version ...) ends the parse without a job, and an
      // output left alone because it exists (no -y, or -n) is what was asked for, as
      // the converter exits for both; a failure's text is already in the log
      status = ret == AVERROR_EXIT || ret == AVERROR(EEXIST) ? 0 : 1;
    } else {
      std::unique_ptr<TKeyboard> keyboard;
      const bool readKeys = task.Fstdin_interaction && !InputReadsStandardInput(task);
      if (readKeys) keyboard = std::make_unique<TKeyboard>();
      TStopWatcher watcher(task, readKeys);
      task.Start(false);
      watcher.Finish();
      // a stop handed over when the job no longer served the queue
      Platform::ProcessMainThreadQueue();
      // A run that failed with an error code ends with it as the converter's does
      // (AVERROR(EPIPE): 224); any other failure with 1.
      status = task.RunResult() < 0 ? (task.RunResult() & 0xff) : task.HasError() ? 1 : 0;
      if (watcher.Signal()) {
        AVUtilStubs::av_log(nullptr, AV_LOG_INFO, "Exiting normally, received signal %d.\n",
                            watcher.Signal());
        status = 255;
      }
    }
  }
  WriteExitLines(status);
  std::fflush(stdout);
  log.SetOnLog(nullptr);
  return status;
}
