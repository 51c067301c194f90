#include "components/FFBasePlayState.h"

namespace FFBasePlay {

const char CStateHandler[] = "OnState handler";
const char CFileOpenHandler[] = "OnFileOpen handler";
const char COpenFailedHandler[] = "OnOpenFailed handler";
const char CBeforeFindStreamInfoHandler[] = "OnBeforeFindStreamInfo handler";
const char CErrorHandler[] = "OnError handler";
const char CFrameHookHandler[] = "OnFrameHook handler";
const char CVideoHookHandler[] = "OnVideoHook handler";
const char CAudioHookHandler[] = "OnAudioHook handler";
const char CWaitedOpen[] = "waited Open";
const char CPositionHandler[] = "position report";

namespace {

using Handlers::TCallKind;
using Handlers::TFreeFrom;
using Handlers::TRunsOn;
using Handlers::TShutdownFrom;
using Handlers::TWaitedBy;
// The reports on the main thread and OnOpenFailed end what they report: nothing of the
// player goes on after them, and a free there is supported. The stream's threads (video,
// SDL's audio) and the read thread run or wait for the others and go on using the player
// once they return: a free there is refused. From every handler Shutdown asks the player
// to stop, as Stop(False), and returns.
const TCallKind CPlayerKinds[] = {
    {CPositionHandler, "OnPosition", TRunsOn::Main, TWaitedBy::Nobody, TFreeFrom::Supported,
     TShutdownFrom::Asks},
    {CPositionHandler, "OnPosition2", TRunsOn::Main, TWaitedBy::Nobody, TFreeFrom::Supported,
     TShutdownFrom::Asks},
    // The event thread that sent the state waits for it, but touches nothing of the player
    // once it has returned.
    {CStateHandler, "OnState", TRunsOn::Main, TWaitedBy::Nobody, TFreeFrom::Supported,
     TShutdownFrom::Asks},
    // OnFileOpen on the main thread comes first: Find gives this row for the kind. The
    // open completed on the read thread is told apart by its frame's About (COnReadThread),
    // which the code checks itself (FileOpenOnReadThread).
    {CFileOpenHandler, "OnFileOpen", TRunsOn::Main, TWaitedBy::Nobody, TFreeFrom::Supported,
     TShutdownFrom::Asks},
    {CFileOpenHandler, "OnFileOpen", TRunsOn::ObjectThread, TWaitedBy::ObjectThread,
     TFreeFrom::Refused, TShutdownFrom::Asks},
    // On the main thread, or on the fail thread of an open that failed on the read thread.
    {COpenFailedHandler, "OnOpenFailed", TRunsOn::MainOrObjectThread, TWaitedBy::Nobody,
     TFreeFrom::Supported, TShutdownFrom::Asks},
    // The read thread runs it, or waits while the main thread runs it.
    {CBeforeFindStreamInfoHandler, "OnBeforeFindStreamInfo", TRunsOn::MainOrObjectThread,
     TWaitedBy::ObjectThread, TFreeFrom::Refused, TShutdownFrom::Asks},
    {CErrorHandler, "OnError", TRunsOn::ObjectThread, TWaitedBy::ObjectThread,
     TFreeFrom::Refused, TShutdownFrom::Asks},
    {CFrameHookHandler, "OnFrameHook", TRunsOn::ObjectThread, TWaitedBy::ObjectThread,
     TFreeFrom::Refused, TShutdownFrom::Asks},
    {CAudioHookHandler, "OnAudioHook", TRunsOn::ObjectThread, TWaitedBy::ObjectThread,
     TFreeFrom::Refused, TShutdownFrom::Asks},
    // A waited Open that serves the main thread's queue: a handler run meanwhile may free
    // the player, and the Open then returns touching nothing of it.
    {CWaitedOpen, nullptr, TRunsOn::Caller, TWaitedBy::Nobody, TFreeFrom::Supported,
     TShutdownFrom::Asks},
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
