#include "components/FFBasePlayState.h"

namespace FFBasePlay {

const char CStateHandler[] = "OnState handler";
const char CFileOpenHandler[] = "OnFileOpen handler";
// The same text, another kind: the kinds are told apart by address.
const char CFileOpenOnReadThreadHandler[] = "OnFileOpen handler";
const char COpenFailedHandler[] = "OnOpenFailed handler";
const char CBeforeFindStreamInfoHandler[] = "OnBeforeFindStreamInfo handler";
const char CErrorHandler[] = "OnError handler";
const char CFrameHookHandler[] = "OnFrameHook handler";
const char CVideoHookHandler[] = "OnVideoHook handler";
const char CAudioHookHandler[] = "OnAudioHook handler";
const char CVideoRenderHandler[] = "OnVideoRender handler";
const char CWaitedOpen[] = "waited Open";
const char CPositionHandler[] = "position report";

namespace {

using Handlers::TCallKind;
using Handlers::TFreeFrom;
using Handlers::TRunsOn;
using Handlers::TShutdownFrom;
using Handlers::TWaitedBy;
// The reports on the main thread and OnOpenFailed end what they report: nothing of the
// player goes on after them, so a free is supported and Shutdown ends the player there
// as anywhere. The stream's threads (video, SDL's audio, the play loop) and the read
// thread run or wait for the others and go on using the player once they return: a free
// there is refused, and Shutdown asks the player to stop, as Stop(False), and returns.
// Closing the stream waits for the stream's threads (EndWaits), not for the read thread
// of an open.
const TCallKind CPlayerKinds[] = {
    {CPositionHandler, "OnPosition", TRunsOn::Main, TWaitedBy::Nobody, TShutdownFrom::Completes},
    {CPositionHandler, "OnPosition2", TRunsOn::Main, TWaitedBy::Nobody, TShutdownFrom::Completes},
    // The event thread that sent the state waits for it, but touches nothing of the player
    // once it has returned.
    {CStateHandler, "OnState", TRunsOn::Main, TWaitedBy::Nobody, TShutdownFrom::Completes},
    // On the main thread (or the caller of a waited Open): the completion that follows
    // learns of a free and touches nothing more.
    {CFileOpenHandler, "OnFileOpen", TRunsOn::Main, TWaitedBy::Nobody, TShutdownFrom::Completes},
    // The read thread completes the open itself (TriggerEventInMainThread off) and goes on
    // with the stream.
    {CFileOpenOnReadThreadHandler, "OnFileOpen", TRunsOn::ObjectThread, TWaitedBy::ObjectThread,
     TShutdownFrom::Asks},
    // On the main thread, or on the fail thread of an open that failed on the read thread.
    {COpenFailedHandler, "OnOpenFailed", TRunsOn::MainOrObjectThread, TWaitedBy::Nobody,
     TShutdownFrom::Completes},
    // The read thread runs it, or waits while the main thread runs it.
    {CBeforeFindStreamInfoHandler, "OnBeforeFindStreamInfo", TRunsOn::MainOrObjectThread,
     TWaitedBy::ObjectThread, TShutdownFrom::Asks},
    {CErrorHandler, "OnError", TRunsOn::ObjectThread, TWaitedBy::ObjectThread, TShutdownFrom::Asks,
     true},
    {CFrameHookHandler, "OnFrameHook", TRunsOn::ObjectThread, TWaitedBy::ObjectThread,
     TShutdownFrom::Asks, true},
    {CVideoHookHandler, "OnVideoHook", TRunsOn::ObjectThread, TWaitedBy::ObjectThread,
     TShutdownFrom::Asks, true},
    {CAudioHookHandler, "OnAudioHook", TRunsOn::ObjectThread, TWaitedBy::ObjectThread,
     TShutdownFrom::Asks, true},
    // The play loop, under the stream lock, right before a picture is drawn.
    {CVideoRenderHandler, "OnVideoRender", TRunsOn::ObjectThread, TWaitedBy::ObjectThread,
     TShutdownFrom::Asks, true},
    // A waited Open that serves the main thread's queue: a handler run meanwhile may free
    // the player, and the Open then returns touching nothing of it.
    {CWaitedOpen, nullptr, TRunsOn::Caller, TWaitedBy::Nobody, TShutdownFrom::Completes},
};

}  // namespace

const Handlers::TUnitContract CPlayerContract{"FFBasePlay", CPlayerKinds};

void TPlayerCore::ReportError(const std::string& AText, bool AKeep) {
  Log(FFLogWorker::llError, AText);
  if (AKeep) SetLastErrMsg(AText);
}

void TPlayerCore::Log(FFLogWorker::TLogLevel ALevel, const std::string& AText) {
  FFLogWorker::VEDovedo->Log(LogSender, ALevel, AText);
}

std::string TPlayerCore::LastErrMsg() const {
  std::lock_guard<std::mutex> g(FErrLock);
  return FLastErrMsg;
}

void TPlayerCore::SetLastErrMsg(const std::string& AText) {
  std::lock_guard<std::mutex> g(FErrLock);
  FLastErrMsg = AText;
}

}  // namespace FFBasePlay
