// The process-wide log worker: every log line of the process passes through it.
//
// VEDovedo receives every FFmpeg log message (through the av_log callback it installs
// when the loader has bound libavutil) and every message the system logs itself through
// its Log methods. The callback assembles fragments into whole lines per thread, gives
// each line its context prefix and folds identical consecutive lines; finished lines
// pass through an output queue to the log thread (or are emitted at once on the
// producing thread in synchronous mode), which formats them with time, thread id, prefix
// and level, appends them to the log file when enabled and raises OnLog.
//
// What it owns: the worker VEDovedo and the unit's process-wide state (the settings, the
// pending-line and output queues, the held line that repeats fold into, the open log
// file and the log thread).
//
// Threads: the callback runs on whatever thread FFmpeg logs from, Log on the caller's
// thread; the log thread (created on the first asynchronous line) drains the output
// queue; OnLog runs on the main thread while TriggerEventInMainThread is True, else on
// the thread that emits the line.
//
// Locks, in the order they are taken: the callback lock (FFmpeg lines; also guards the
// held line) or the worker lock (Log, the setters), then a queue's lock, then the
// settings lock (log file, open stream and the reading of OnLog), then the handler lock
// (handler calls in progress). No log lock is held while a line waits for the main
// thread: such deliveries run once the thread's outermost log entry has released them.
#pragma once
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>

#include "platform/Method.h"
#include "platform/Object.h"

namespace FFLogWorker {

enum TLogLevel : std::uint8_t {
  llQuiet,
  llPanic,
  llFatal,
  llError,
  llWarning,
  llInfo,
  llVerbose,
  llDebug,
  llTrace
};

// The FFmpeg level of ALogLevel (llQuiet -8, llPanic 0, ... llTrace 56).
int LogLevelToInt(TLogLevel ALogLevel);
// The log level of an FFmpeg level: -8 llQuiet, 0..7 llPanic, 32..39 llInfo, 56.. llTrace.
TLogLevel IntToLogLevel(int ALevel);
// "Quiet", "Panic", ... "Trace".
const char* LogLevelName(TLogLevel ALogLevel);

// One finished log line: the object that logged (nullptr for the message-only Log, the
// log worker for FFmpeg lines), the producing thread, the level and the whole line.
using TLogEvent = Platform::TMethod<void(Platform::TObject* Sender, int AThreadID,
                                         TLogLevel ALogLevel, const std::string& ALogMsg)>;

class TFFLogWorker : public Platform::TObject {
 public:
  // Only one instance may exist (VEDovedo).
  TFFLogWorker();
  ~TFFLogWorker() override;
  TFFLogWorker(const TFFLogWorker&) = delete;
  TFFLogWorker& operator=(const TFFLogWorker&) = delete;

  // The bare message: no time, thread, prefix or level, and no level filter.
  void Log(const std::string& AMsg);
  // A line of ASender at ALogLevel, dropped when the level is above LogLevel.
  void Log(Platform::TObject* ASender, TLogLevel ALogLevel, const std::string& AMsg);
  // The same with AFormat formatted printf-style with the arguments that follow. The
  // format must be a literal (the compiler checks it); a host text goes through the
  // overloads above, which never read it as a format.
  void Log(Platform::TObject* ASender, TLogLevel ALogLevel, const char* AFormat, ...)
      __attribute__((format(printf, 4, 5)));

  // Emits a held repeated line now.
  void FlushRepeats();
  // Truncates the open log file, or deletes the log file when none is open.
  void ClearLogFile();
  // Installs the av_log callback and passes the log flags and level to FFmpeg.
  void InstallAVLogCallback();

  bool GetActive() const;
  void SetActive(bool AValue);
  std::string GetLogFile() const;
  void SetLogFile(const std::string& AValue);
  // Bit 1 folds repeated lines, bit 2 prints the level name.
  int GetLogFlags() const;
  void SetLogFlags(int AValue);
  TLogLevel GetLogLevel() const;
  void SetLogLevel(TLogLevel AValue);
  bool GetLogToFile() const;
  void SetLogToFile(bool AValue);
  bool GetLogWithLevel() const;
  void SetLogWithLevel(bool AValue);
  bool GetLogWithThreadID() const;
  void SetLogWithThreadID(bool AValue);
  bool GetLogWithTime() const;
  void SetLogWithTime(bool AValue);
  bool GetSynchronous() const;
  void SetSynchronous(bool AValue);
  bool GetTriggerEventInMainThread() const { return FTriggerEventInMainThread.load(); }
  void SetTriggerEventInMainThread(bool AValue) { FTriggerEventInMainThread.store(AValue); }
  TLogEvent GetOnLog() const;
  // Once this returns, the handler it replaced neither runs nor is called any more, so
  // its object may go; lines that were on their way to it are dropped. Called from
  // inside a handler call it does not wait for that call. On the main thread it serves
  // the main thread's queue while it waits. The handler keeps the contract stated in
  // runtime/Handlers.h.
  void SetOnLog(TLogEvent AValue);

  // True while nothing would receive a line (inactive, or no handler and no log file).
  bool Skipping() const { return FSkip.load(std::memory_order_relaxed); }

 private:
  void UpdateSkip();
  void LogV(Platform::TObject* ASender, TLogLevel ALogLevel, const char* AFormat, va_list AArgs)
      __attribute__((format(printf, 4, 0)));

  std::atomic<bool> FSkip{true};
  std::atomic<bool> FTriggerEventInMainThread{true};
  TLogEvent FOnLog;

  friend struct TLogAccess;
};

// ---- Per-thread delivery ----------------------------------------------------------

// How the calling thread's lines are delivered, whatever Synchronous says.
enum TLogDelivery : std::uint8_t {
  ldDefault,       // as Synchronous says
  ldSynchronous,   // emitted at once on the calling thread
  ldAsynchronous,  // queued for the log thread
};

// Overrides the delivery of the calling thread's lines while it lives and restores the
// thread's previous delivery at its end. Other threads and the process-wide Synchronous
// switch are left alone.
class TThreadLogDelivery {
 public:
  explicit TThreadLogDelivery(TLogDelivery ADelivery);
  ~TThreadLogDelivery();
  TThreadLogDelivery(const TThreadLogDelivery&) = delete;
  TThreadLogDelivery& operator=(const TThreadLogDelivery&) = delete;

 private:
  TLogDelivery FPrevious;
};

// The log worker's av_log callback, for a callback that takes the FFmpeg log over for a
// while and passes every message on (the report).
void AVLogCallback(void* AContext, int ALevel, const char* AFormat, va_list AArgs);

// The process-wide log worker, alive from the unit's initialization to its
// finalization (see TUnitInit).
extern TFFLogWorker* VEDovedo;

// Module initialization and finalization of the unit. Every source that includes this
// header holds one counted instance, so the unit is initialized before the first of
// them and finalized after the last of them: the log worker first, then the log thread
// and its queues.
struct TUnitInit {
  TUnitInit();
  ~TUnitInit();
};
static TUnitInit GFFLogWorkerInit;

}  // namespace FFLogWorker
