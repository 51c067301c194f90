// A task whose input is a named pipe with a stalled writer: a stop, a terminate and a
// free end it in the parse and in the run, and so does the read time-out. Each call
// must return while the writer still stalls (the pipe's writer is the test itself, and
// it writes nothing more until the call has returned).
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "LoaderTestSupport.h"
#include "LogRecorder.h"
#include "MediaBuilder.h"
#include "StalledPipe.h"
#include "TempFolder.h"
#include "components/FFEncode.h"
#include "engine/FFmpeg.h"
#include "runtime/FFLoad.h"
#include "runtime/FFLogWorker.h"

namespace {

using FFmpeg::TCustomFFmpeg;
using StalledPipe::TStalledPipe;

using StalledPipe::RunAsHost;
using StalledPipe::TEnded;

class StalledInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LoaderTestSupport::RequireLoaded(FFLoad::CEncoderLibraries))
        << FFLoad::FFLoader->GetLastErrMsg();
    FDir = TempFolder::MakeDir("ostrevan_stall");
    ASSERT_FALSE(FDir.empty());
    MediaBuilder::TMediaSpec spec;
    spec.Duration = 4;
    const std::string file = FDir + "/in.nut";
    ASSERT_EQ(MediaBuilder::WriteMedia(file, "nut", spec), 0);
    FMedia = TempFolder::ReadFile(file);
    ASSERT_GT(FMedia.size(), 4096u);
  }
  void TearDown() override { (void)std::system(("rm -rf '" + FDir + "'").c_str()); }

  // The line that reads the pipe; a short probe, so that the parse needs only the
  // beginning of the file.
  std::string Line(const std::string& APipe) const {
    return "-analyzeduration 400000 -i \"" + APipe + "\" -f null -";
  }
  // A pipe that holds the first part of the file: enough for the parse, not for the run.
  std::unique_ptr<TStalledPipe> RunPipe(const std::string& AName) {
    return std::make_unique<TStalledPipe>(FDir + "/" + AName, FMedia.substr(0, FMedia.size() * 6 / 10));
  }
  // A pipe that holds a few bytes of the header: the parse blocks in its probe.
  std::unique_ptr<TStalledPipe> ParsePipe(const std::string& AName) {
    return std::make_unique<TStalledPipe>(FDir + "/" + AName, FMedia.substr(0, 16));
  }

  std::string FDir;
  std::string FMedia;
};

// In the run: the task's demuxer is blocked in a read of the pipe when the call comes.
TEST_F(StalledInput, StopTerminateAndFreeEndARunBlockedInARead) {
  const std::vector<StalledPipe::TStopCall> rows = StalledPipe::StopCalls();
  int n = 0;
  for (const bool masked : {false, true})
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    SCOPED_TRACE(masked ? "every signal blocked" : "default mask");
    RunAsHost(masked, [&] {
    auto pipe = RunPipe("run" + std::to_string(n++));
    TEnded ended;
    auto* task = new TCustomFFmpeg;
    task->FOnTerminate = Platform::TNotifyEvent::FromFunction(&TEnded::OnTerminate, &ended);
    ASSERT_EQ(task->ParseOptions(Line(pipe->Path())), 0) << task->LastErrMsg();
    task->Start(true);
    ASSERT_TRUE(pipe->WaitReaderBlocked());
    row.Call(task);
    EXPECT_TRUE(pipe->Stalled()) << "the call returned only once the writer was released";
    if (task) {
      ended.Wait();
      EXPECT_FALSE(task->HasError()) << task->ErrorText();
      delete task;
    }
    EXPECT_FALSE(pipe->ReleasedBySafety());
    });
  }
}

TEST_F(StalledInput, EncoderStopEndsATaskBlockedInARead) {
  auto pipe = RunPipe("encoder");
  FFEncode::TVEDavirev encoder;
  ASSERT_EQ(encoder.AddTask(Line(pipe->Path())), 0) << encoder.LastErrMsg();
  encoder.StartTask(1);
  ASSERT_TRUE(pipe->WaitReaderBlocked());
  encoder.Stop(true);
  EXPECT_TRUE(pipe->Stalled());
  EXPECT_TRUE(!encoder.GetTask(0) || !encoder.GetTask(0)->Running());
  EXPECT_FALSE(pipe->ReleasedBySafety());
}

// In the parse: ParseOptions on another thread is blocked in its probe of the pipe.
TEST_F(StalledInput, StopAndFreeEndAParseBlockedInARead) {
  const struct {
    const char* Name;
    bool Free;  // delete the task; else Stop(True)
  } rows[] = {{"Stop(True)", false}, {"delete", true}};
  int n = 0;
  for (const bool masked : {false, true})
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    SCOPED_TRACE(masked ? "every signal blocked" : "default mask");
    RunAsHost(masked, [&] {
    auto pipe = ParsePipe("parse" + std::to_string(n++));
    auto* task = new TCustomFFmpeg;
    int result = 0;
    std::string text;
    std::thread parser([&] {
      result = task->ParseOptions(Line(pipe->Path()));
      if (!row.Free) text = task->LastErrMsg();
    });
    ASSERT_TRUE(pipe->WaitReaderBlocked());
    if (row.Free)
      delete task;
    else
      task->Stop(true);
    EXPECT_TRUE(pipe->Stalled());
    parser.join();
    EXPECT_TRUE(pipe->Stalled()) << "the parse returned only once the writer was released";
    EXPECT_LT(result, 0);
    if (!row.Free) {
      EXPECT_EQ(text, "The task was stopped while it parsed its command line.");
      delete task;
    }
    EXPECT_FALSE(pipe->ReleasedBySafety());
    });
  }
}

// The read time-out ends a read that the writer stalls, in the parse and in the run: in
// the parse as a failure that names the file.
TEST_F(StalledInput, ReadTimeOutEndsAStalledRead) {
  {
    SCOPED_TRACE("parse");
    auto pipe = ParsePipe("timeout_parse");
    TCustomFFmpeg task;
    task.FReadTimeout.store(200);
    EXPECT_LT(task.ParseOptions(Line(pipe->Path())), 0);
    EXPECT_TRUE(pipe->Stalled());
    EXPECT_NE(task.LastErrMsg().find(pipe->Path()), std::string::npos) << task.LastErrMsg();
    EXPECT_NE(task.LastErrMsg().find("Connection timed out"), std::string::npos) << task.LastErrMsg();
    EXPECT_FALSE(pipe->ReleasedBySafety());
  }
  {
    SCOPED_TRACE("run");
    LoaderTestSupport::TLogWorkerScope settings;
    FFLogWorker::TFFLogWorker& worker = *FFLogWorker::VEDovedo;
    worker.SetActive(true);
    worker.SetLogLevel(FFLogWorker::llInfo);
    worker.SetOnLog(LogRecorder::TLogRecorder::Get().Event());
    worker.InstallAVLogCallback();
    LogRecorder::TLogRecorder::Get().Clear();
    auto pipe = RunPipe("timeout_run");
    TEnded ended;
    TCustomFFmpeg task;
    task.FOnTerminate = Platform::TNotifyEvent::FromFunction(&TEnded::OnTerminate, &ended);
    ASSERT_EQ(task.ParseOptions(Line(pipe->Path())), 0) << task.LastErrMsg();
    task.FReadTimeout.store(200);
    task.Start(true);
    ended.Wait();
    EXPECT_TRUE(pipe->Stalled());
    // The input ends there and the output is finished, cut short: the run failed, and
    // says why and where.
    EXPECT_TRUE(task.HasError());
    EXPECT_NE(task.ErrorText().find("Connection timed out"), std::string::npos) << task.ErrorText();
    EXPECT_NE(task.ErrorText().find(pipe->Path()), std::string::npos) << task.ErrorText();
    EXPECT_TRUE(LogRecorder::TLogRecorder::Get().WaitForText(
        "Error during demuxing: Connection timed out"))
        << LogRecorder::TLogRecorder::Get().Joined();
    EXPECT_FALSE(pipe->ReleasedBySafety());
  }
}

}  // namespace
