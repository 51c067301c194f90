/*
 * Implements the single logger component as a thin forwarder: every getter and setter passes
 * straight to the process-wide worker VEDovedo, and the component keeps no setting of its own
 * apart from a copy of the OnLog handler set through it. A mutex-guarded instance count lets the
 * constructor refuse a second logger outside design time. The destructor lowers that count and
 * uses the kept handler copy to detach only its own handler from the worker.
 */
#include "components/FFLog.h"

#include <mutex>

#include "platform/Exception.h"

namespace FFLog {

namespace {

using FFLogWorker::VEDovedo;

std::mutex GInstanceLock;
// Designing instances are counted too, so a designed logger also blocks a later run-time one until
// it is destroyed.
int GInstanceCount = 0;  // under GInstanceLock

}  // namespace

TVEDovedo::TVEDovedo(Platform::TComponent* AOwner) : TFFBaseComponent(AOwner) {
  std::lock_guard<std::mutex> g(GInstanceLock);
  // The check and the increment share one lock, so two threads constructing at once cannot both
  // see zero; a throw leaves the count untouched.
  if (!Designing() && GInstanceCount > 0)
    throw Platform::EAssertionFailed(
        "Allow creating only one instance of TVEDovedo. (FFLog, line 92)");
  ++GInstanceCount;
}

TVEDovedo::~TVEDovedo() {
  {
    std::lock_guard<std::mutex> g(GInstanceLock);
    --GInstanceCount;
  }
  // Only the handler this logger installed goes: one that other code installed since,
  // even the same method of another object, stays.
  if (FOnLog.Assigned() && VEDovedo && VEDovedo->GetOnLog() == FOnLog) VEDovedo->SetOnLog(nullptr);
}

// These accessors hold no state: a value read here may have been set on the worker by other code.
bool TVEDovedo::GetActive() const { return VEDovedo->GetActive(); }
void TVEDovedo::SetActive(bool AValue) { VEDovedo->SetActive(AValue); }
std::string TVEDovedo::GetLogFile() const { return VEDovedo->GetLogFile(); }
void TVEDovedo::SetLogFile(const std::string& AValue) { VEDovedo->SetLogFile(AValue); }
TLogLevel TVEDovedo::GetLogLevel() const { return VEDovedo->GetLogLevel(); }
void TVEDovedo::SetLogLevel(TLogLevel AValue) { VEDovedo->SetLogLevel(AValue); }
bool TVEDovedo::GetLogToFile() const { return VEDovedo->GetLogToFile(); }
void TVEDovedo::SetLogToFile(bool AValue) { VEDovedo->SetLogToFile(AValue); }
bool TVEDovedo::GetLogWithLevel() const { return VEDovedo->GetLogWithLevel(); }
void TVEDovedo::SetLogWithLevel(bool AValue) { VEDovedo->SetLogWithLevel(AValue); }
bool TVEDovedo::GetLogWithThreadID() const { return VEDovedo->GetLogWithThreadID(); }
void TVEDovedo::SetLogWithThreadID(bool AValue) { VEDovedo->SetLogWithThreadID(AValue); }
bool TVEDovedo::GetLogWithTime() const { return VEDovedo->GetLogWithTime(); }
void TVEDovedo::SetLogWithTime(bool AValue) { VEDovedo->SetLogWithTime(AValue); }
bool TVEDovedo::GetSynchronous() const { return VEDovedo->GetSynchronous(); }
void TVEDovedo::SetSynchronous(bool AValue) { VEDovedo->SetSynchronous(AValue); }

bool TVEDovedo::GetTriggerEventInMainThread() const {
  return VEDovedo->GetTriggerEventInMainThread();
}

void TVEDovedo::SetTriggerEventInMainThread(bool AValue) {
  VEDovedo->SetTriggerEventInMainThread(AValue);
}

TLogEvent TVEDovedo::GetOnLog() const { return VEDovedo->GetOnLog(); }

void TVEDovedo::SetOnLog(TLogEvent AValue) {
  // Kept so the destructor can tell its own handler apart; GetOnLog reads the worker, which may
  // since hold another.
  FOnLog = AValue;
  VEDovedo->SetOnLog(AValue);
}

}  // namespace FFLog
