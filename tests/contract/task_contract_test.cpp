// The handler contract of the conversion task (runtime/Handlers.h): every event of the
// task, as its table of call kinds (FFmpeg::CTaskContract) lists them, x the calls that
// start, parse, wait or tear down.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "engine/FFmpeg.h"
#include "engine/FFmpegInternal.h"
#include "runtime/FFLoad.h"
#include "HandlerTestSupport.h"
#include "LoaderTestSupport.h"
#include "MainThreadPump.h"
#include "Watchdog.h"

namespace {

using FFmpeg::TFFmpeg;
using Platform::TObject;

class TaskContractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LoaderTestSupport::RequireLoaded(FFLoad::CEncoderLibraries))
        << FFLoad::FFLoader->GetLastErrMsg();
  }
};

// ---- Every handler of the task x the calls that wait or build ---------------------------------

// The calls a handler of the table below makes.
enum class TTaskCall { StartAsync, StartSync, Parse, Shutdown, StopWait };
const char* TaskCallName(TTaskCall ACall) {
  switch (ACall) {
    case TTaskCall::StartAsync: return "Start(True)";
    case TTaskCall::StartSync: return "Start(False)";
    case TTaskCall::Parse: return "ParseOptions";
    case TTaskCall::Shutdown: return "Shutdown";
    case TTaskCall::StopWait: return "Stop(True)";
  }
  return "?";
}

// A short job with video and audio: every event of the task is raised in it.
constexpr const char* kEveryEventJob =
    "-f lavfi -i testsrc2=size=64x48:rate=25:duration=2 -f lavfi -i sine=duration=2 "
    "-c:v mpeg4 -c:a pcm_s16le -f null -";

// The host of one row: every event of the task is bound; the row's event makes the row's
// call once, and what came of it is kept.
struct TTaskCallHost {
  TFFmpeg* Task = nullptr;
  std::string Event;
  TTaskCall Call = TTaskCall::Shutdown;
  std::atomic<bool> Acted{false};
  std::atomic<bool> Returned{false};
  std::atomic<int> Terminations{0};
  int ParseResult = 0;  // written before Returned
  std::string Text;     // the task's LastErrMsg after the call, written before Returned

  void On(const char* AEvent) {
    if (Event != AEvent || Acted.exchange(true)) return;
    switch (Call) {
      case TTaskCall::StartAsync: Task->Start(true); break;
      case TTaskCall::StartSync: Task->Start(false); break;
      case TTaskCall::Parse: ParseResult = Task->ParseOptions(kEveryEventJob); break;
      case TTaskCall::Shutdown: Task->Shutdown(); break;
      case TTaskCall::StopWait: Task->Stop(true); break;
    }
    Text = Task->LastErrMsg();
    Returned.store(true);
  }

  // Binds the task's event AEvent (a member name of engine/FFmpeg.h) to On; False for an
  // event this table does not know how to raise.
  bool Bind(const std::string& AEvent) {
    using namespace FFmpeg;
    TFFmpeg& t = *Task;
    if (AEvent == "FOnAudioInputHook" || AEvent == "FOnAudioOutputHook") {
      (AEvent == "FOnAudioInputHook" ? t.FOnAudioInputHook : t.FOnAudioOutputHook) =
          TTaskAudioHookEvent::FromFunction(
              [](void* AData, TObject*, const std::int64_t&, AVFrame*, int, int, int,
                 AVSampleFormat) {
                auto* self = static_cast<TTaskCallHost*>(AData);
                self->On(self->Event.c_str());
              },
              this);
    } else if (AEvent == "FOnVideoInputHook" || AEvent == "FOnVideoOutputHook") {
      (AEvent == "FOnVideoInputHook" ? t.FOnVideoInputHook : t.FOnVideoOutputHook) =
          TTaskVideoHookEvent::FromFunction(
              [](void* AData, TObject*, Platform::TBitmap*, int, const std::int64_t&, bool&,
                 bool&) {
                auto* self = static_cast<TTaskCallHost*>(AData);
                self->On(self->Event.c_str());
              },
              this);
    } else if (AEvent == "FOnFrameInputHook" || AEvent == "FOnFrameOutputHook") {
      (AEvent == "FOnFrameInputHook" ? t.FOnFrameInputHook : t.FOnFrameOutputHook) =
          TTaskFrameHookEvent::FromFunction(
              [](void* AData, TObject*, FFUtils::PAVPicture, AVPixelFormat, int, int, int,
                 const std::int64_t&) {
                auto* self = static_cast<TTaskCallHost*>(AData);
                self->On(self->Event.c_str());
              },
              this);
    } else if (AEvent == "FOnPreviewBitmap") {
      t.FOnPreviewBitmap = TTaskPreviewEvent::FromFunction(
          [](void* AData, TObject*, Platform::TBitmap*, int, const std::int64_t&) {
            static_cast<TTaskCallHost*>(AData)->On("FOnPreviewBitmap");
          },
          this);
      t.FPreviewInterval.store(-1);
      t.SetPreviewFlags(PREVIEW_BITMAP);
    } else if (AEvent == "FOnProgress") {
      t.FOnProgress = TTaskProgressEvent::FromFunction(
          [](void* AData, TObject*, int, int, int, float, float, const std::int64_t&,
             const std::int64_t&, const std::int64_t&) {
            static_cast<TTaskCallHost*>(AData)->On("FOnProgress");
          },
          this);
      t.Fstats_period.store(1000);
    } else if (AEvent == "FOnBeforeFindStreamInfo") {
      t.FOnBeforeFindStreamInfo = TBeforeFindStreamInfoEvent::FromFunction(
          [](void* AData, TObject*, AVFormatContext*) {
            static_cast<TTaskCallHost*>(AData)->On("FOnBeforeFindStreamInfo");
          },
          this);
    } else if (AEvent == "FOnDestroy") {
      t.FOnDestroy = Platform::TNotifyEvent::FromFunction(
          [](void* AData, void*) { static_cast<TTaskCallHost*>(AData)->On("FOnDestroy"); }, this);
    } else if (AEvent != "FOnTerminate") {
      return false;
    }
    // Every row counts the ends; the terminate handler's row acts there too.
    t.FOnTerminate = Platform::TNotifyEvent::FromFunction(
        [](void* AData, void*) {
          auto* self = static_cast<TTaskCallHost*>(AData);
          self->Terminations.fetch_add(1);
          self->On("FOnTerminate");
        },
        this);
    return true;
  }
};

// Every event the task raises (taken from its table of call kinds, so that an event added
// later is in the table at once) x the calls that start, parse, wait or tear down: each call returns
// (a hang ends the test through the watchdog, an abort ends the process), the job runs
// once and ends once. A Start from the parse's handler fails at once with its text and
// leaves the task startable; a second ParseOptions is refused with the one text, also
// from the parse's own handler.
TEST_F(TaskContractTest, EveryHandlerMayMakeTheCallsThatWaitOrBuild) {
  const std::vector<std::string> events = FFmpeg::CTaskContract.Events();
  ASSERT_GE(events.size(), 11u) << HandlerTestSupport::Joined(events);
  const TTaskCall calls[] = {TTaskCall::StartAsync, TTaskCall::StartSync, TTaskCall::Parse,
                             TTaskCall::Shutdown, TTaskCall::StopWait};
  TestWatchdog::TWatchdog watchdog;
  for (const std::string& event : events) {
    for (TTaskCall call : calls) {
      const std::string name = event + " calls " + TaskCallName(call);
      SCOPED_TRACE(name);
      TTaskCallHost host;
      host.Task = new TFFmpeg;
      host.Event = event;
      host.Call = call;
      ASSERT_TRUE(host.Bind(event)) << "the table cannot raise " << event << ": give it a row";
      const bool inParse = event == "FOnBeforeFindStreamInfo";
      watchdog.Bounded(name, 120, [&] {
        ASSERT_EQ(host.Task->ParseOptions(kEveryEventJob), 0) << host.Task->LastErrMsg();
        if (inParse) {
          ASSERT_TRUE(host.Returned.load());
          EXPECT_FALSE(host.Task->Running());
          EXPECT_FALSE(host.Task->Terminated()) << "nothing ended inside the parse";
        }
        host.Task->Start(true);
        ASSERT_TRUE(MainThreadPump::PumpUntil([&] { return host.Terminations.load() > 0; }, 110))
            << "the job did not end";
        delete host.Task;
      });
      if (HasFatalFailure()) return;
      EXPECT_TRUE(host.Returned.load()) << "the handler's call did not return";
      EXPECT_EQ(host.Terminations.load(), 1);
      if (call == TTaskCall::Parse) {
        EXPECT_EQ(host.ParseResult, -1);
        EXPECT_NE(host.Text.find("Assertion failure (FFmpeg, line 2132): the task has parsed a "
                                 "command line already"),
                  std::string::npos)
            << host.Text;
      }
      if (inParse && (call == TTaskCall::StartAsync || call == TTaskCall::StartSync)) {
        EXPECT_NE(host.Text.find("Cannot start the task while it parses its command line: it "
                                 "has no outputs yet."),
                  std::string::npos)
            << host.Text;
      }
    }
  }
}

}  // namespace
