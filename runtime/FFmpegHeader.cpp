#include "runtime/FFmpegHeader.h"

#include "runtime/FFLogWorker.h"
#include "runtime/MyUtils.h"

namespace FFmpegHeader {

int err_merge(int err0, int err1) {
  // a real error in the second value wins only over success and end of file
  if ((err0 >= 0 || err0 == AVERROR_EOF) && err1 < 0) return err1;
  return err0 < 0 ? err0 : 0;
}

int clone_side_data(AVFrameSideData**& ADst, int& ANbDst, AVFrameSideData* const* ASrc,
                    int ANbSrc, unsigned AFlags) {
  using AVUtilStubs::av_frame_side_data_clone;
  for (int i = 0; i < ANbSrc; ++i) {
    const int ret = av_frame_side_data_clone(&ADst, &ANbDst, ASrc[i], AFlags);
    if (ret < 0) return ret;
  }
  return 0;
}

namespace {

constexpr std::int64_t CNoOperation = std::numeric_limits<std::int64_t>::max();

void LogWatchdog(TBaseFFmpeg* ATask, const char* AMessage) {
  if (FFLogWorker::VEDovedo) FFLogWorker::VEDovedo->Log(ATask, FFLogWorker::llInfo, std::string(AMessage));
}

// True when an operation is under way (ALast) and is older than ATimeout milliseconds.
bool TimedOut(std::int64_t ALast, std::int32_t ATimeout) {
  using AVUtilStubs::av_gettime_relative;
  if (ALast == CNoOperation || ATimeout <= 0) return false;
  return av_gettime_relative() - ALast > std::int64_t(ATimeout) * 1000;
}

// Steps shared by both directions: 1 when ALast is older than ATimeout milliseconds.
int Expired(TBaseFFmpeg* ATask, std::int64_t ALast, std::int32_t ATimeout, const char* ATimedOut,
            const char* ACanceled) {
  if (!TimedOut(ALast, ATimeout)) return 0;
  LogWatchdog(ATask, ALast != 0 ? ATimedOut : ACanceled);
  return 1;
}

// The read time-out: 1 when it has passed.
int ReadExpired(TBaseFFmpeg* ATask) {
  return Expired(ATask, ATask->FLastRead.load(), ATask->FReadTimeout.load(),
                 "connecting/reading timeout", "connecting/reading canceled");
}

}  // namespace

namespace {

// When an operation stamped at ALast times out after ATimeout milliseconds; the largest
// Int64 when none is under way or the time-out is off.
std::int64_t DeadlineOf(std::int64_t ALast, std::int32_t ATimeout) {
  if (ALast == CNoOperation || ATimeout <= 0) return CNoOperation;
  return ALast + std::int64_t(ATimeout) * 1000;
}

std::int64_t ReadDeadline(void* AOpaque) {
  auto* task = static_cast<TBaseFFmpeg*>(AOpaque);
  return DeadlineOf(task->FLastRead.load(), task->FReadTimeout.load());
}

std::int64_t WriteDeadline(void* AOpaque) {
  auto* task = static_cast<TBaseFFmpeg*>(AOpaque);
  return DeadlineOf(task->FLastWrite.load(), task->FWriteTimeout.load());
}

void ReadProgress(void* AOpaque) {
  using AVUtilStubs::av_gettime_relative;
  static_cast<TBaseFFmpeg*>(AOpaque)->FLastRead.store(av_gettime_relative());
}

void WriteProgress(void* AOpaque) {
  using AVUtilStubs::av_gettime_relative;
  static_cast<TBaseFFmpeg*>(AOpaque)->FLastWrite.store(av_gettime_relative());
}

}  // namespace

namespace {

IOCancel::TWaiter TaskWaiter(TBaseFFmpeg* ATask, int (*ADue)(void*),
                             std::int64_t (*ADeadline)(void*), void (*AProgress)(void*)) {
  IOCancel::TWaiter w;
  w.Cancel = &ATask->FCancel;
  w.Opaque = ATask;
  w.Due = ADue;
  w.Deadline = ADeadline;
  w.Progress = AProgress;
  return w;
}

}  // namespace

IOCancel::TWaiter read_waiter(TBaseFFmpeg* ATask) {
  return TaskWaiter(ATask, read_interrupt_callback, ReadDeadline, ReadProgress);
}

IOCancel::TWaiter write_waiter(TBaseFFmpeg* ATask) {
  return TaskWaiter(ATask, write_interrupt_callback, WriteDeadline, WriteProgress);
}

int input_interrupt_callback(void* AOpaque) {
  using AVUtilStubs::av_gettime_relative;
  auto* watch = static_cast<TInputWatch*>(AOpaque);
  const AVIOContext* pb = watch->Ctx ? watch->Ctx->pb : nullptr;
  // The task's own I/O stamps its progress as the bytes arrive; a late look here would
  // stamp a later time and put the time-out off.
  if (pb && !IOCancel::Owns(pb) && pb->bytes_read != watch->Seen) {
    watch->Seen = pb->bytes_read;
    watch->Task->FLastRead.store(av_gettime_relative());
  }
  TBaseFFmpeg* task = watch->Task;
  if (watch->NeverStalls && watch->InPacket && task->FBroken.load()) {
    // the packet is finished first: the demuxer thread stops before the next one
    const std::int64_t now = av_gettime_relative();
    if (watch->StopSeen == 0) watch->StopSeen = now;
    if (now - watch->StopSeen < std::int64_t(CStopGraceMs) * 1000)
      return ReadExpired(task);
  }
  return read_interrupt_callback(task);
}

int read_interrupt_callback(void* AOpaque) {
  auto* task = static_cast<TBaseFFmpeg*>(AOpaque);
  if (task->FBroken.load()) {
    LogWatchdog(task, "reading broken");
    return 1;
  }
  return ReadExpired(task);
}

int write_interrupt_callback(void* AOpaque) {
  auto* task = static_cast<TBaseFFmpeg*>(AOpaque);
  return Expired(task, task->FLastWrite.load(), task->FWriteTimeout.load(),
                 "connecting/writing timeout", "connecting/writing canceled");
}

TBaseFFmpeg::TBaseFFmpeg() {
  FReadCallback.callback = read_interrupt_callback;
  FReadCallback.opaque = this;
  FWriteCallback.callback = write_interrupt_callback;
  FWriteCallback.opaque = this;
}

TBaseFFmpeg::~TBaseFFmpeg() {
  if (FCmdLineBuf) {
    MyUtils::free_cmdline(FCmdLineBuf);
    FCmdLineBuf = nullptr;
  }
}

}  // namespace FFmpegHeader
