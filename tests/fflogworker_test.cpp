// The log worker, driven through the real av_log of the loaded libavutil and through
// its own Log methods.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "LoaderTestSupport.h"
#include "LogRecorder.h"
#include "platform/Dispatcher.h"
#include "platform/Exception.h"
#include "platform/Format.h"
#include "platform/MessageHook.h"
#include "platform/Object.h"
#include "platform/Time.h"
#include "runtime/FFLoad.h"
#include "runtime/FFLogWorker.h"
#include "MainThreadPump.h"
#include "TempFolder.h"

namespace {

using namespace FFLoad;
using namespace FFLogWorker;

using LogRecorder::TRecord;
using TRecorder = LogRecorder::TLogRecorder;
using TempFolder::ReadFile;

// The recorder is one shared object; its event is the worker's handler in the fixture's tests.
TRecorder& Recorder() { return TRecorder::Get(); }

// FFmpeg-style log contexts: a record whose first field is its class.
struct TContext {
  // av_log reads the AVClass pointer from the start of the context, so Class has to be the first
  // field.
  const AVClass* Class;
  // Reached through parent_log_context_offset by CChildClass only; an offset of zero in the other
  // classes means no parent.
  TContext* Parent;
};

// As item_name, this replaces the class name and the address in the prefix, giving "[dec:h264]".
const char* DecoderName(void*) { return "dec:h264"; }

// All the other AVClass fields stay zero-initialised.
AVClass MakeClass(const char* AName, const char* (*AItemName)(void*), int AParentOffset) {
  AVClass c{};
  c.class_name = AName;
  c.item_name = AItemName;
  c.version = LIBAVUTIL_VERSION_INT;
  c.parent_log_context_offset = AParentOffset;
  return c;
}

const AVClass CPlainClass = MakeClass("TestContext", nullptr, 0);
const AVClass CChildClass = MakeClass("ChildContext", nullptr, offsetof(TContext, Parent));
const AVClass COwnClass = MakeClass("LantorObject", DecoderName, 0);

// The text goes in as an argument to "%s", so a percent sign inside it is never read as a format
// directive.
void AvLog(void* AContext, int ALevel, const std::string& AText) {
  AVUtilStubs::av_log(AContext, ALevel, "%s", AText.c_str());
}
// An INFO line with no context; INFO passes at the log level the worker has while these tests run.
void AvLog(const std::string& AText) { AvLog(nullptr, AV_LOG_INFO, AText); }

class TTestObject : public Platform::TObject {};
class TTestComponent : public Platform::TComponent {};

// Loads the libraries, installs the callback again (other tests install their own) and
// sets the worker to deliver bare lines synchronously to the recorder; every setting is
// restored afterwards.
class LogWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LoaderTestSupport::RequireLoaded(CDecoderLibraries)) << FFLoader->GetLastErrMsg();
    W = VEDovedo;
    W->InstallAVLogCallback();
    W->SetSynchronous(true);
    W->SetTriggerEventInMainThread(false);
    W->SetLogWithTime(false);
    W->SetLogWithThreadID(false);
    W->SetLogFlags(0);
    Recorder().Clear();
    // The handler is set after Clear, so every line the test logs lands in an empty recorder.
    W->SetOnLog(Recorder().Event());
  }
  void TearDown() override {
    // Lines a test left in the queue reach the handler before a marker sent after them.
    W->SetActive(true);
    W->SetOnLog(Recorder().Event());
    // Switching to asynchronous delivery queues the marker behind any lines a test left in the
    // ring, so its arrival shows the ring has drained.
    W->SetSynchronous(false);
    W->Log("-- drained --");
    EXPECT_TRUE(Recorder().WaitForLine("-- drained --"));
    FSaved.Restore();
    Recorder().Clear();
  }

  TFFLogWorker* W = nullptr;

 private:
  LoaderTestSupport::TLogWorkerSettings FSaved;
};

TEST(LogLevels, MapToFFmpegLevelsAndBack) {
  const struct {
    TLogLevel Level;
    int FFmpeg;
  } levels[] = {{llQuiet, -8}, {llPanic, 0},    {llFatal, 8},  {llError, 16}, {llWarning, 24},
                {llInfo, 32},  {llVerbose, 40}, {llDebug, 48}, {llTrace, 56}};
  for (const auto& l : levels) {
    EXPECT_EQ(LogLevelToInt(l.Level), l.FFmpeg);
    EXPECT_EQ(IntToLogLevel(l.FFmpeg), l.Level);
  }
  const struct {
    int FFmpeg;
    TLogLevel Level;
  } ranges[] = {{-100, llQuiet}, {-9, llQuiet}, {7, llPanic}, {39, llInfo}, {57, llTrace}, {1000, llTrace}};
  for (const auto& r : ranges) EXPECT_EQ(IntToLogLevel(r.FFmpeg), r.Level) << r.FFmpeg;
}

TEST(LogWorker, OnlyOneInstance) {
  try {
    // The global worker already exists, so constructing a second one throws, and VEDovedo stays
    // set.
    TFFLogWorker second;
    FAIL() << "a second log worker was created";
  } catch (const Platform::EAssertionFailed& e) {
    EXPECT_EQ(e.Message().rfind("Allow creating only one instance of TFFLogWorker.", 0), 0u) << e.Message();
  }
  ASSERT_NE(VEDovedo, nullptr);
}

TEST_F(LogWorkerTest, FragmentsAssembleIntoLines) {
  const std::string longText(20000, 'x');
  // A line goes out only at a newline; text without one waits for the next fragment. Newlines
  // inside a fragment become CR LF within the one line that ends at its last newline, and the rest
  // waits: "one\ntwo\nthree" gives "one\r\ntwo" and keeps "three". Control bytes below 0x20 become
  // '?', except tab, backspace, vertical tab and form feed. A line over the limit is cut to 10,239
  // characters and the rest of that text is dropped.
  const struct {
    const char* Name;
    std::vector<std::string> Fragments;
    std::vector<std::string> Lines;
  } cases[] = {
      {"split fragments join", {"abc", "def\n"}, {"abcdef"}},
      {"several lines in one message", {"one\ntwo\nthree", "\n"}, {"one\r\ntwo", "three"}},
      {"control bytes", {"a\x01" "b\x07" "c\x0e" "d\x1f" "e\tf\x08g\x0bh\x0ci\n"},
       {"a?b?c?d?e\tf\x08g\x0bh\x0ci"}},
      {"empty line", {"\n"}, {""}},
      {"long text grows across fragments", {std::string(3000, 'a'), std::string(3000, 'b') + "\n"},
       {std::string(3000, 'a') + std::string(3000, 'b')}},
      {"over-long text is cut and ends its line", {longText + "\n", "after\n"},
       {std::string(10239, 'x'), "after"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Recorder().Clear();
    for (const std::string& f : c.Fragments) AvLog(f);
    EXPECT_EQ(Recorder().Lines(), c.Lines);
  }
}

TEST_F(LogWorkerTest, JoinedLineKeepsTimeThreadPrefixAndLevelOfItsFirstFragment) {
  W->SetLogWithTime(true);
  W->SetLogWithThreadID(true);
  W->SetLogWithLevel(true);
  TContext first{&CPlainClass, nullptr};
  TContext second{&COwnClass, nullptr};
  AvLog(&first, AV_LOG_ERROR, "abc");
  // Taken after the first fragment and 20 ms before the second. A line time no later than this one
  // shows the time comes from the first fragment; the fixed-width format lets string comparison
  // stand in for time comparison.
  const std::string afterFirst = Platform::FormatDateTime("hh:nn:ss.zzz", Platform::Now());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  AvLog(&second, AV_LOG_WARNING, "def\n");

  const std::vector<TRecord> records = Recorder().Records();
  ASSERT_EQ(records.size(), 1u);
  const std::string& line = records[0].Msg;
  // The line is a 12-character time, one space, then the rest from position 13 on.
  ASSERT_GT(line.size(), 13u);
  EXPECT_LE(line.substr(0, 12), afterFirst) << line;
  // The '*' after the thread id marks the main thread, on which this test runs. The context and
  // level are those of the first fragment; the second fragment's "@ %p" context and its Warning
  // level do not appear.
  const std::string rest =
      Platform::Format("[%.8x]* [TestContext @ %p] [Error] abcdef",
                       static_cast<unsigned>(Platform::GetCurrentThreadId()), static_cast<void*>(&first));
  EXPECT_EQ(line.substr(13), rest);
  // Lines from FFmpeg carry the worker itself as their sender.
  EXPECT_EQ(records[0].Sender, W);
  EXPECT_EQ(records[0].Level, llError);
  EXPECT_EQ(records[0].ThreadID, static_cast<int>(Platform::GetCurrentThreadId()));

  // Another thread's line carries its id without the main-thread mark.
  Recorder().Clear();
  W->SetLogWithTime(false);
  unsigned tid = 0;
  std::thread([&] {
    tid = static_cast<unsigned>(Platform::GetCurrentThreadId());
    AvLog(nullptr, AV_LOG_INFO, "worker\n");
  }).join();
  EXPECT_EQ(Recorder().Lines(), std::vector<std::string>{Platform::Format("[%.8x] [Info] worker", tid)});
}

TEST_F(LogWorkerTest, ContextPrefixes) {
  TContext plain{&CPlainClass, nullptr};
  TContext own{&COwnClass, nullptr};
  // A context with a parent prints the parent's prefix before its own.
  TContext child{&CChildClass, &plain};
  TContext orphan{&CChildClass, nullptr};
  TTestObject object;
  TTestComponent component;
  component.SetName("Logger1");
  const struct {
    const char* Name;
    std::function<void()> Log;
    std::string Line;
  } cases[] = {
      {"FFmpeg context", [&] { AvLog(&plain, AV_LOG_INFO, "m\n"); },
       Platform::Format("[TestContext @ %p] m", static_cast<void*>(&plain))},
      {"own FFmpeg-class context", [&] { AvLog(&own, AV_LOG_INFO, "m\n"); }, "[dec:h264] m"},
      {"context with a parent", [&] { AvLog(&child, AV_LOG_INFO, "m\n"); },
       Platform::Format("[TestContext @ %p] [ChildContext @ %p] m", static_cast<void*>(&plain),
                        static_cast<void*>(&child))},
      {"context without its parent", [&] { AvLog(&orphan, AV_LOG_INFO, "m\n"); },
       Platform::Format("[ChildContext @ %p] m", static_cast<void*>(&orphan))},
      {"no context", [&] { AvLog(nullptr, AV_LOG_INFO, "m\n"); }, "m"},
      {"component", [&] { W->Log(&component, llInfo, "m"); }, "[TTestComponent.Logger1] m"},
      {"object, formatted", [&] { W->Log(&object, llWarning, "%s-%d%%", "m", 5); }, "[TTestObject] m-5%"},
      {"no sender", [&] { W->Log(nullptr, llError, "m"); }, "m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Recorder().Clear();
    c.Log();
    EXPECT_EQ(Recorder().Lines(), std::vector<std::string>{c.Line});
  }
}

TEST_F(LogWorkerTest, LogMethodsSendersAndLevelFilter) {
  W->SetLogWithTime(true);
  W->SetLogWithThreadID(true);
  W->SetLogWithLevel(true);
  TTestObject object;
  // Verbose is below the log level in force here, so this line is dropped.
  W->Log(&object, llVerbose, "hidden at the default level");
  // The bare Log overload adds no time, thread id or level even with those settings on, and it
  // reports llQuiet with a null sender.
  W->Log("bare text");
  W->Log(&object, llInfo, "shown");
  AvLog(nullptr, AV_LOG_VERBOSE, "hidden too\n");
  const std::vector<TRecord> records = Recorder().Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Msg, "bare text");
  EXPECT_EQ(records[0].Sender, nullptr);
  EXPECT_EQ(records[0].Level, llQuiet);
  EXPECT_NE(records[1].Msg.find("[TTestObject] [Info] shown"), std::string::npos) << records[1].Msg;
  EXPECT_EQ(records[1].Sender, &object);

  // SetLogLevel also sets libavutil's own level, and SetLogFlags below passes its value on to
  // libavutil.
  W->SetLogLevel(llDebug);
  EXPECT_EQ(AVUtilStubs::av_log_get_level(), AV_LOG_DEBUG);
  W->Log(&object, llVerbose, "now shown");
  EXPECT_EQ(Recorder().Records().size(), 3u);
  W->SetLogFlags(1);
  EXPECT_EQ(AVUtilStubs::av_log_get_flags(), 1);
}

TEST_F(LogWorkerTest, RepeatedLinesFold) {
  // Flag value 1 turns on folding of repeats; the last block of the test shows that with 0 every
  // line goes out.
  W->SetLogFlags(1);
  TContext a{&CPlainClass, nullptr};
  TContext b{&CPlainClass, nullptr};
  struct TStep {
    int Thread;  // 0: this thread, 1: another one
    TContext* Context;
    const char* Text;  // nullptr: FlushRepeats
  };
  const struct {
    const char* Name;
    std::vector<TStep> Steps;
    std::vector<std::string> Lines;
  } cases[] = {
      {"four times, then another line",
       {{0, nullptr, "L1"}, {0, nullptr, "L1"}, {0, nullptr, "L1"}, {0, nullptr, "L1"}, {0, nullptr, "M1"}},
       {"L1", "L1 (repeated 3 times)", "M1"}},
      {"twice, then another line", {{0, nullptr, "L2"}, {0, nullptr, "L2"}, {0, nullptr, "M2"}},
       {"L2", "L2", "M2"}},
      {"flushed after three", {{0, nullptr, "L3"}, {0, nullptr, "L3"}, {0, nullptr, "L3"}, {0, nullptr, nullptr}},
       {"L3", "L3 (repeated 2 times)"}},
      {"another thread", {{0, nullptr, "L4"}, {1, nullptr, "L4"}, {0, nullptr, "L4"}}, {"L4", "L4", "L4"}},
      {"another context", {{0, &a, "L5"}, {0, &b, "L5"}, {0, &a, "L5"}}, {"L5", "L5", "L5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Recorder().Clear();
    for (const TStep& step : c.Steps) {
      if (!step.Text) {
        W->FlushRepeats();
      } else if (step.Thread == 1) {
        std::thread([&] { AvLog(step.Context, AV_LOG_INFO, std::string(step.Text) + "\n"); }).join();
      } else {
        AvLog(step.Context, AV_LOG_INFO, std::string(step.Text) + "\n");
      }
    }
    std::vector<std::string> lines = Recorder().Lines();
    for (std::string& l : lines) {  // drop the context prefixes
      // Cuts everything up to the last "] ", so only the text of the line is compared.
      const size_t end = l.rfind("] ");
      if (end != std::string::npos) l = l.substr(end + 2);
    }
    EXPECT_EQ(lines, c.Lines);
  }
  // Without the flag every line goes out.
  W->SetLogFlags(0);
  Recorder().Clear();
  for (int i = 0; i < 3; ++i) AvLog("L6\n");
  EXPECT_EQ(Recorder().Lines(), std::vector<std::string>(3, "L6"));
}

TEST_F(LogWorkerTest, NothingIsKeptWhileNobodyListens) {
  W->SetOnLog(nullptr);
  // With no handler and no file logging the worker skips all input; the fragment "abc" below is
  // dropped instead of being kept, so "def" arrives alone.
  EXPECT_TRUE(W->Skipping());
  AvLog("abc");  // dropped, not kept as a fragment
  W->SetOnLog(Recorder().Event());
  EXPECT_FALSE(W->Skipping());
  AvLog("def\n");
  // Inactive also means skipping, so "inactive" never arrives.
  W->SetActive(false);
  EXPECT_TRUE(W->Skipping());
  W->Log("inactive");
  W->SetActive(true);
  EXPECT_EQ(Recorder().Lines(), std::vector<std::string>{"def"});
}

TEST_F(LogWorkerTest, AsynchronousRingDropsTheOldestLinesWhileTheHandlerBlocks) {
  W->SetSynchronous(false);
  // The next handler call blocks until Release, which holds the log thread with "ring 0".
  Recorder().BlockNextCall();
  AvLog("ring 0\n");
  ASSERT_TRUE(Recorder().WaitUntilBlocked());
  // The log thread waits in the handler with line 0; the ring keeps the newest 1,023.
  for (int i = 1; i < 1100; ++i) AvLog(Platform::Format("ring %d\n", i));
  Recorder().Release();
  ASSERT_TRUE(Recorder().WaitForLine("ring 1099"));
  const std::vector<std::string> lines = Recorder().Lines();
  ASSERT_EQ(lines.size(), 1024u);
  EXPECT_EQ(lines[0], "ring 0");
  // After "ring 0", position i holds ring i+76: position 1 holds ring 77 and position 1023 holds
  // ring 1099.
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i], Platform::Format("ring %zu", i + 76));
  W->SetSynchronous(true);
}

TEST_F(LogWorkerTest, EventsOnTheMainThread) {
  W->SetTriggerEventInMainThread(true);
  // Asynchronous: the log thread hands the line to the main thread.
  W->SetSynchronous(false);
  // The line is handed by the log thread to the main thread, and WaitForLine serves the main
  // thread's queue until it arrives.
  std::thread([] { AvLog("async from a worker\n"); }).join();
  ASSERT_TRUE(Recorder().WaitForLine("async from a worker"));
  W->SetSynchronous(true);

  // Synchronous, from a worker: the worker waits for the main thread without holding the
  // log's locks, so the main thread may log meanwhile.
  std::atomic<bool> done{false};
  std::thread worker([&] {
    AvLog("sync from a worker\n");
    done = true;
  });
  bool queued = false;
  // Waits for up to about 10 s, in 10 ms steps, until the worker's call has been queued for the
  // main thread or the worker has finished.
  for (int i = 0; i < 1000 && !queued && !done; ++i) queued = Platform::WaitForMainThreadWork(10);
  // Logged from the main thread while the worker waits. This line must not deadlock, and it goes
  // to the handler straight away, ahead of the worker's queued line, as the record order below
  // shows.
  AvLog("from the main thread\n");
  ASSERT_TRUE(MainThreadPump::PumpUntil([&] { return done.load(); }));
  worker.join();
  const std::vector<TRecord> records = Recorder().Records();
  ASSERT_EQ(records.size(), 3u);
  for (const TRecord& r : records) EXPECT_TRUE(r.OnMainThread) << r.Msg;
  EXPECT_EQ(records[1].Msg, "from the main thread");
  EXPECT_EQ(records[2].Msg, "sync from a worker");
}

TEST_F(LogWorkerTest, LogFileAppendsAndClears) {
  const std::string path = TempFolder::PathOf(Platform::Format("ostrevan_ffload_%d.log", static_cast<int>(::getpid())));
  // The file starts out with content, which shows that enabling file logging appends to it.
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fputs("old line\n", f);
    std::fclose(f);
  }
  W->SetOnLog(nullptr);
  W->SetLogFile(path);
  EXPECT_TRUE(W->Skipping()) << "a log file alone does not count while file logging is off";
  W->SetLogToFile(true);
  EXPECT_FALSE(W->Skipping());
  W->Log("bare line");
  AvLog("from FFmpeg\n");
  // The file is closed here, so ReadFile sees every line written.
  W->SetLogToFile(false);  // closes the file
  EXPECT_EQ(ReadFile(path), "old line\nbare line\nfrom FFmpeg\n");

  W->SetLogToFile(true);
  W->Log("before clearing");
  // With the file open, clearing empties it, so "before clearing" is lost.
  W->ClearLogFile();
  W->Log("after clearing");
  W->SetLogToFile(false);
  EXPECT_EQ(ReadFile(path), "after clearing\n");

  // With file logging off, clearing removes the file altogether.
  W->ClearLogFile();  // no file open: the file goes
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

// The log file has the platform's line ends: LF between the lines and inside a line of
// several, whatever breaks the text came with; OnLog still gets CR LF inside a line.
TEST_F(LogWorkerTest, LogFileHasThePlatformsLineEnds) {
  const std::string path = TempFolder::PathOf(Platform::Format("ostrevan_ffload_lf_%d.log", static_cast<int>(::getpid())));
  ::unlink(path.c_str());
  W->SetLogFile(path);
  W->SetLogToFile(true);
  // Both CR LF and a lone CR become LF in the file.
  W->Log("one\r\ntwo");
  W->Log("three\rfour");
  AvLog("five\nsix\n");
  W->Log(nullptr, llInfo, std::string("seven"));
  W->SetLogToFile(false);  // closes the file
  const std::string text = ReadFile(path);
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  EXPECT_NE(text.find("one\ntwo\nthree\nfour\nfive\nsix\n"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.substr(text.size() - 6), "seven\n") << text;
  // The handler still receives CR LF inside the line.
  EXPECT_EQ(Recorder().Lines().front(), "one\r\ntwo");
  ::unlink(path.c_str());
}

// The log thread writes the file while the main thread renames and clears it: every
// use of the file goes through one lock, so nothing is written to a closed file.
TEST_F(LogWorkerTest, LogFileChangesWhileTheLogThreadWrites) {
  const std::string first = TempFolder::PathOf(Platform::Format("ostrevan_ffload_a_%d.log", static_cast<int>(::getpid())));
  const std::string second = TempFolder::PathOf(Platform::Format("ostrevan_ffload_b_%d.log", static_cast<int>(::getpid())));
  W->SetSynchronous(false);
  W->SetLogFile(first);
  W->SetLogToFile(true);
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    for (int i = 0; !stop; ++i) AvLog(Platform::Format("line %d\n", i));
  });
  // Keep changing the file until the log thread has handled a good number of lines.
  for (int i = 0; Recorder().Count() < 2000 && i < 10000000; ++i) {
    W->SetLogFile(i % 2 ? first : second);
    if (i % 3 == 0) W->ClearLogFile();
    if (i % 7 == 0) W->SetLogToFile(i % 14 != 0);
  }
  stop = true;
  producer.join();
  W->SetLogToFile(true);
  W->SetLogFile(first);
  // This line reaches the recorder after every earlier line, so once it arrives the first file
  // ends with it.
  W->Log("last line");  // queued behind every line before it
  ASSERT_TRUE(Recorder().WaitForLine("last line"));
  W->SetLogToFile(false);
  const std::string text = ReadFile(first);
  EXPECT_GE(text.size(), 10u);
  EXPECT_EQ(text.substr(text.size() - 10), "last line\n");
  ::unlink(first.c_str());
  ::unlink(second.c_str());
}

TEST_F(LogWorkerTest, UnwritableLogFileSwitchesFileLoggingOffAndTellsOnce) {
  struct TBox {
    std::string Text, Title;
  };
  // Static, so that the lambda below can reach it without capturing anything.
  static std::vector<TBox> boxes;
  boxes.clear();
  Platform::SetMessageBoxHandler(
      [](const std::string& AText, const std::string& ATitle) { boxes.push_back({AText, ATitle}); });
  W->SetLogFile("/nonexistent-ostrevan-folder/sub/x.log");
  W->SetLogToFile(true);
  W->Log("first");
  AvLog("second\n");
  Platform::SetMessageBoxHandler(nullptr);

  EXPECT_FALSE(W->GetLogToFile());
  // Only one box appears for two lines, because the first failure switches file logging off.
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Title, "Information");
  EXPECT_NE(boxes[0].Text.find("/nonexistent-ostrevan-folder/sub/x.log"), std::string::npos) << boxes[0].Text;
  // The lines still reach the handler.
  EXPECT_EQ(Recorder().Lines(), (std::vector<std::string>{"first", "second"}));
}

}  // namespace
