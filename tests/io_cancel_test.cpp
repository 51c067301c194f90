// Outputs that stall or break, in a host whose threads may block every signal: a named
// pipe or a host's pipe whose reader takes nothing more, a pipe whose reader goes away,
// and a parse that waits for the reader of an output pipe. Each call must return while
// the reader still stalls; a reader that leaves ends the task with its error, and the
// process lives. And a network input that trickles: the read time-out counts silence.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "LoaderTestSupport.h"
#include "MediaBuilder.h"
#include "StalledPipe.h"
#include "TempFolder.h"
#include "components/FFEncode.h"
#include "engine/FFmpeg.h"
#include "runtime/AVUtilStubs.h"
#include "runtime/FFLoad.h"
#include "runtime/IOCancel.h"

namespace {

using FFmpeg::TCustomFFmpeg;

using StalledPipe::RunAsHost;
using StalledPipe::TEnded;

// Waits until a thread of this process waits for room to write one of AFds (the pipe is
// full: its reader takes nothing).
void WaitWriterBlocked(const std::function<std::vector<int>()>& AFds) {
  while (!StalledPipe::ThreadWaitsOn(AFds(), true))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

class StallingOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LoaderTestSupport::RequireLoaded(FFLoad::CEncoderLibraries))
        << FFLoad::FFLoader->GetLastErrMsg();
    // A SIGPIPE that reached this process would end it: it keeps the default action.
    struct sigaction sa {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &sa), 0);
    ASSERT_EQ(sa.sa_handler, SIG_DFL);
    FDir = TempFolder::MakeDir("ostrevan_outstall");
    ASSERT_FALSE(FDir.empty());
  }
  void TearDown() override { (void)std::system(("rm -rf '" + FDir + "'").c_str()); }

  // A long conversion: it fills any pipe long before it ends.
  static std::string Line(const std::string& AOutput) {
    return "-y -f lavfi -i testsrc2=size=160x120:rate=25:d=600 -c:v mpeg4 -f nut \"" + AOutput +
           "\"";
  }

  // The output a row writes: a named pipe whose reader is this test (open, never reading),
  // or the write end of a pipe handed over as "pipe:N". Holds the reader's descriptor.
  struct TOutput {
    std::string Url;
    std::string Fifo;  // the named pipe's path, or empty
    int Reader = -1;
    int Writer = -1;  // of the anonymous pipe
    ~TOutput() {
      if (Reader >= 0) close(Reader);
      if (Writer >= 0) close(Writer);
    }
    std::vector<int> WriterFds() const {
      return Fifo.empty() ? std::vector<int>{Writer} : StalledPipe::DescriptorsOf(Fifo, Reader);
    }
  };
  std::unique_ptr<TOutput> MakeOutput(bool ANamed, const std::string& AName) {
    auto out = std::make_unique<TOutput>();
    if (ANamed) {
      out->Fifo = FDir + "/" + AName;
      EXPECT_EQ(mkfifo(out->Fifo.c_str(), 0600), 0);
      out->Reader = open(out->Fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      out->Url = out->Fifo;
    } else {
      int fds[2];
      EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
      out->Reader = fds[0];
      out->Writer = fds[1];
      out->Url = "pipe:" + std::to_string(fds[1]);
    }
    return out;
  }

  std::string FDir;
};

// The task writes until the pipe is full, then waits for its reader, which never reads.
TEST_F(StallingOutput, StopsEndATaskWhoseOutputReaderStalls) {
  std::vector<StalledPipe::TStopCall> calls = StalledPipe::StopCalls();
  calls.push_back({"write time-out", [](TCustomFFmpeg*&) {}});
  int n = 0;
  for (bool masked : {false, true})
    for (bool named : {true, false})
      for (const auto& call : calls) {
        SCOPED_TRACE(std::string(call.Name) + (named ? " named pipe" : " pipe:N") +
                     (masked ? ", every signal blocked" : ""));
        RunAsHost(masked, [&] {
          auto out = MakeOutput(named, "out" + std::to_string(n++));
          TEnded ended;
          auto* task = new TCustomFFmpeg;
          task->FOnTerminate = Platform::TNotifyEvent::FromFunction(&TEnded::OnTerminate, &ended);
          const bool timeOut = std::string(call.Name) == "write time-out";
          if (timeOut) task->FWriteTimeout.store(300);
          ASSERT_EQ(task->ParseOptions(Line(out->Url)), 0) << task->LastErrMsg();
          task->Start(true);
          WaitWriterBlocked([&] { return out->WriterFds(); });
          call.Call(task);
          if (task) {
            ended.Wait();
            if (timeOut) {
              EXPECT_TRUE(task->HasError());
            }
            delete task;
          }
          // The reader never read: whatever returned, returned with the pipe full.
          char byte;
          EXPECT_EQ(read(out->Reader, &byte, 1), 1);
        });
      }
}

TEST_F(StallingOutput, EncoderStopAndFreeEndATaskWhoseOutputReaderStalls) {
  for (bool masked : {false, true}) {
    SCOPED_TRACE(masked ? "every signal blocked" : "default mask");
    RunAsHost(masked, [&] {
      auto out = MakeOutput(true, masked ? "enc1" : "enc0");
      auto* encoder = new FFEncode::TVEDavirev;
      ASSERT_EQ(encoder->AddTask(Line(out->Url)), 0) << encoder->LastErrMsg();
      encoder->StartTask(1);
      WaitWriterBlocked([&] { return out->WriterFds(); });
      encoder->Stop(true);
      EXPECT_TRUE(!encoder->GetTask(0) || !encoder->GetTask(0)->Running());
      delete encoder;
    });
  }
}

// The reader takes some of the output and closes its end: the next write fails with
// EPIPE, which ends the task with that error, and no SIGPIPE ends the process.
TEST_F(StallingOutput, AReaderThatLeavesEndsTheTaskWithBrokenPipe) {
  for (bool masked : {false, true}) {
    SCOPED_TRACE(masked ? "every signal blocked" : "default mask");
    RunAsHost(masked, [&] {
      auto out = MakeOutput(false, "");
      TEnded ended;
      TCustomFFmpeg task;
      task.FOnTerminate = Platform::TNotifyEvent::FromFunction(&TEnded::OnTerminate, &ended);
      ASSERT_EQ(task.ParseOptions(Line(out->Url)), 0) << task.LastErrMsg();
      task.Start(true);
      char buf[4096];
      std::size_t taken = 0;
      while (taken < 100000) {
        const ssize_t r = read(out->Reader, buf, sizeof(buf));
        ASSERT_GT(r, 0);
        taken += static_cast<std::size_t>(r);
      }
      close(out->Reader);
      out->Reader = -1;
      ended.Wait();
      EXPECT_TRUE(task.HasError());
      EXPECT_NE(task.ErrorText().find("Broken pipe"), std::string::npos) << task.ErrorText();
    });
  }
}

// The parse opens an output named pipe that no reader opens: it waits, and a stop or a
// free of the task ends the wait.
TEST_F(StallingOutput, StopAndFreeEndAParseWaitingForAReader) {
  const struct {
    const char* Name;
    bool Free;
  } rows[] = {{"Stop(True)", false}, {"delete", true}};
  int n = 0;
  for (bool masked : {false, true})
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.Name) + (masked ? ", every signal blocked" : ""));
      RunAsHost(masked, [&] {
        const std::string fifo = FDir + "/noreader" + std::to_string(n++);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        auto* task = new TCustomFFmpeg;
        int result = 0;
        std::string text;
        std::thread parser([&] {
          result = task->ParseOptions(Line(fifo));
          if (!row.Free) text = task->LastErrMsg();
        });
        // The parse waits on the task's wake-up descriptor between its tries.
        while (!StalledPipe::ThreadWaitsOn(StalledPipe::DescriptorsOf("anon_inode:[eventfd]"),
                                           false))
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (row.Free)
          delete task;
        else
          task->Stop(true);
        parser.join();
        EXPECT_LT(result, 0);
        if (!row.Free) {
          EXPECT_EQ(text, "The task was stopped while it parsed its command line.");
          delete task;
        }
        // No reader ever came: nothing opened the pipe for reading meanwhile.
        EXPECT_LT(open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC), 0);
      });
    }
}

}  // namespace

namespace {

// A loopback server of the test's own: it sends AHead at once, then one byte of ATail
// every APeriodMs, then nothing more until the client leaves.
class TTrickleServer {
 public:
  TTrickleServer(std::string AHead, std::string ATail, int APeriodMs)
      : FHead(std::move(AHead)), FTail(std::move(ATail)), FPeriodMs(APeriodMs) {
    FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (FListen < 0 || bind(FListen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(FListen, 1) != 0 || getsockname(FListen, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    FPort = ntohs(addr.sin_port);
    FThread = std::thread([this] { Serve(); });
  }
  ~TTrickleServer() {
    if (FThread.joinable()) FThread.join();
    if (FListen >= 0) close(FListen);
  }
  int Port() const { return FPort; }
  // Every byte of the tail was sent while the client was still reading.
  bool TrickledToTheEnd() const { return FTrickled.load(); }

 private:
  void Serve() {
    const int c = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    bool ok = send(c, FHead.data(), FHead.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(FHead.size());
    for (std::size_t i = 0; ok && i < FTail.size(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(FPeriodMs));
      ok = send(c, &FTail[i], 1, MSG_NOSIGNAL) == 1;
      // a client that left makes a later send fail: look at it each time
      pollfd p{c, POLLRDHUP, 0};
      if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) ok = false;
    }
    FTrickled = ok;
    // Silent from here until the client leaves.
    char byte;
    while (recv(c, &byte, 1, 0) > 0) {
    }
    close(c);
  }

  std::string FHead, FTail;
  int FPeriodMs;
  int FListen = -1;
  int FPort = 0;
  std::atomic<bool> FTrickled{false};
  std::thread FThread;
};

// A network input that still delivers, a byte now and then, is not cut by the read
// time-out, however long it trickles; once it falls silent, the time-out ends the run as
// a failure that names the input.
TEST(ReadTimeOut, MeasuresSilenceNotTheRead) {
  ASSERT_TRUE(LoaderTestSupport::RequireLoaded(FFLoad::CEncoderLibraries))
      << FFLoad::FFLoader->GetLastErrMsg();
  const std::string dir = TempFolder::MakeDir("ostrevan_trickle");
  ASSERT_FALSE(dir.empty());
  MediaBuilder::TMediaSpec spec;
  spec.Duration = 4;
  ASSERT_EQ(MediaBuilder::WriteMedia(dir + "/in.nut", "nut", spec), 0);
  const std::string media = TempFolder::ReadFile(dir + "/in.nut");
  (void)std::system(("rm -rf '" + dir + "'").c_str());
  const std::size_t head = media.size() * 6 / 10;
  // Twenty bytes 100 ms apart: two seconds of trickle, twice the time-out.
  TTrickleServer server(media.substr(0, head), media.substr(head, 20), 100);
  ASSERT_GT(server.Port(), 0);
  const std::string url = "tcp://127.0.0.1:" + std::to_string(server.Port());
  TEnded ended;
  TCustomFFmpeg task;
  task.FOnTerminate = Platform::TNotifyEvent::FromFunction(&TEnded::OnTerminate, &ended);
  task.FReadTimeout.store(1000);
  ASSERT_EQ(task.ParseOptions("-analyzeduration 400000 -i " + url + " -f null -"), 0)
      << task.LastErrMsg();
  task.Start(true);
  ended.Wait();
  EXPECT_TRUE(server.TrickledToTheEnd()) << "the time-out cut an input that still delivered";
  EXPECT_TRUE(task.HasError());
  EXPECT_NE(task.ErrorText().find("Connection timed out"), std::string::npos) << task.ErrorText();
  EXPECT_NE(task.ErrorText().find(url), std::string::npos) << task.ErrorText();
}


// What the engine lets finish a packet on a stop (a local file) and what it keeps
// interruptible inside reads (descriptors that may stall, other protocols).
TEST(NeverStalls, TellsLocalFilesFromWhatMayStall) {
  ASSERT_TRUE(LoaderTestSupport::RequireLoaded(FFLoad::CEncoderLibraries))
      << FFLoad::FFLoader->GetLastErrMsg();
  const std::string dir = TempFolder::MakeDir("ostrevan_neverstalls");
  ASSERT_FALSE(dir.empty());
  const std::string file = dir + "/in.nut", fifo = dir + "/fifo";
  {
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int file_fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  int pipe_fds[2];
  ASSERT_GE(file_fd, 0);
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);

  struct {
    std::string Url;
    int FdOption;  // -1: none
    bool Expected;
  } const rows[] = {
      {file, -1, true},
      {"file:" + file, -1, true},
      {"pipe:" + std::to_string(file_fd), -1, true},
      {"fd:", file_fd, true},
      {fifo, -1, false},
      {"file:" + fifo, -1, false},
      {"pipe:" + std::to_string(pipe_fds[0]), -1, false},
      {"fd:", pipe_fds[0], false},
      {dir + "/missing.nut", -1, false},
      {dir, -1, false},
      {"tcp://127.0.0.1:9", -1, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Url + (r.FdOption >= 0 ? " fd=" + std::to_string(r.FdOption) : ""));
    AVDictionary* options = nullptr;
    if (r.FdOption >= 0)
      (void)AVUtilStubs::av_dict_set(&options, "fd", std::to_string(r.FdOption).c_str(), 0);
    EXPECT_EQ(IOCancel::NeverStalls(r.Url.c_str(), options), r.Expected);
    AVUtilStubs::av_dict_free(&options);
  }
  close(file_fd);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  (void)std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
