/*
 * Implements the encoder tests' event log and fixture. TEventLog hands the encoder its two static
 * handlers with itself as the data pointer, so each start and terminate event appends a record
 * under FLock, and the readers take a copy of that list before filtering it. PumpUntil wraps the
 * main-thread pump and drains the queue once more after success. The fixture loads the encoder
 * libraries, makes a temporary folder and writes in.nut into it in SetUp, builds command lines
 * that point into that folder, and removes the folder in TearDown.
 */
#include "EncoderFixture.h"

#include <cstdlib>

#include "LoaderTestSupport.h"
#include "MainThreadPump.h"
#include "MediaBuilder.h"
#include "TempFolder.h"
#include "platform/Dispatcher.h"
#include "runtime/FFLoad.h"

namespace EncoderTestSupport {

TEventLog::TEventLog(FFEncode::TCustomEncoder& AEncoder) {
  AEncoder.OnStart = FFEncode::TStartEvent::FromFunction(&OnStart, this);
  AEncoder.OnTerminate = FFEncode::TTerminateEvent::FromFunction(&OnTerminate, this);
}

// Returns a copy taken under the lock, so callers can iterate it while handler threads keep
// appending.
std::vector<TEvent> TEventLog::Events() {
  std::lock_guard<std::mutex> g(FLock);
  return FEvents;
}

std::vector<TEvent> TEventLog::Of(char AKind) {
  std::vector<TEvent> r;
  for (const TEvent& e : Events())
    if (e.Kind == AKind) r.push_back(e);
  return r;
}

std::vector<int> TEventLog::Indexes(char AKind) {
  std::vector<int> r;
  for (const TEvent& e : Of(AKind)) r.push_back(e.Index);
  return r;
}

bool TEventLog::RunEnded() {
  for (const TEvent& e : Of('T'))
    if (e.Index == -1) return true;
  return false;
}

void TEventLog::OnStart(void* AData, Platform::TObject*, int ATaskIndex) {
  auto* self = static_cast<TEventLog*>(AData);
  // Starts at 1 for the task being started; each other task in Tasks that reports Running adds
  // one, so with Tasks empty the count is 1.
  int running = 1;
  for (FFEncode::TFFmpeg* t : self->Tasks)
    if (t && t->Running()) ++running;
  if (running > self->FMaxRunning.load()) self->FMaxRunning.store(running);
  std::lock_guard<std::mutex> g(self->FLock);
  self->FEvents.push_back({'S', ATaskIndex, false, false, "", Platform::GetCurrentThreadId()});
}

void TEventLog::OnTerminate(void* AData, Platform::TObject*,
                            const FFEncode::TTerminateInfo& AInfo) {
  auto* self = static_cast<TEventLog*>(AData);
  {
    std::lock_guard<std::mutex> g(self->FLock);
    self->FEvents.push_back({'T', AInfo.TaskIndex, AInfo.Finished, AInfo.HasException,
                             AInfo.ExceptionMsg, Platform::GetCurrentThreadId()});
  }
  if (self->AfterTerminate) self->AfterTerminate(AInfo);
}

bool PumpUntil(const std::function<bool()>& APredicate, double ASeconds) {
  // On timeout the queue is not drained again and false comes back.
  if (!MainThreadPump::PumpUntil(APredicate, ASeconds)) return false;
  Platform::ProcessMainThreadQueue();
  return true;
}

void TEncoderFixture::SetUp() {
  // A failed ASSERT in SetUp ends the test before it runs, printing the loader's last error.
  ASSERT_TRUE(LoaderTestSupport::RequireLoaded(FFLoad::CEncoderLibraries))
      << FFLoad::FFLoader->GetLastErrMsg();
  FDir = TempFolder::MakeDir("ostrevan_encode");
  ASSERT_FALSE(FDir.empty());
  MediaBuilder::TMediaSpec spec;
  spec.Streams = "va";
  spec.Duration = 0.5;
  // WriteMedia gives 0 on success or a negative FFmpeg error code.
  ASSERT_EQ(MediaBuilder::WriteMedia(Path("in.nut"), "nut", spec), 0);
}

void TEncoderFixture::TearDown() {
  // The folder is removed only if SetUp got as far as making it; the path is single-quoted for the
  // shell.
  if (!FDir.empty()) (void)std::system(("rm -rf '" + FDir + "'").c_str());
}

std::string TEncoderFixture::Short(const std::string& AOutput) const {
  // For example, Short("out.mp4") converts FDir/in.nut into FDir/out.mp4 with AAC audio and MPEG-4
  // video, and -y overwrites any earlier output.
  return "-y -i \"" + Path("in.nut") + "\" -c:a aac -b:a 128k -ar 44100 -c:v mpeg4 -b:v 320k \"" +
         Path(AOutput) + "\"";
}

std::string TEncoderFixture::Long(const std::string& AOutput) const {
  // -re paces reading at the source's own rate, so this conversion lasts about 60 s unless the
  // test stops it.
  return "-y -re -f lavfi -i testsrc2=size=64x48:rate=25:duration=60 -c:v mpeg4 \"" +
         Path(AOutput) + "\"";
}

}  // namespace EncoderTestSupport
