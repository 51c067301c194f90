// Ending a blocking read that its interrupt callback wants ended.
//
// FFmpeg's I/O layer asks an AVIOInterruptCB before each read and between retries, but a
// read() of the file protocol on a named pipe or a terminal (file:, pipe:, fd:) blocks in
// the kernel until data comes: a stop or a read time-out set meanwhile is seen only once
// the writer delivers, which a stalled writer never does. Here a thread marks the calls
// in which it may block (TBlockingCall, around avformat_open_input, the stream probe and
// each read of a packet), naming the check that its interrupt callback makes. One
// watching thread looks at the checks of the marked calls whenever Wake is called (a
// stop) and every 50 ms while any call is marked (a time-out); for each call whose check
// says "abort", it sends the thread Signal() with pthread_kill, again every 50 ms until
// the call ends. The signal's handler does nothing and is installed without SA_RESTART,
// so the blocked read() (or open() of a pipe without a writer) returns EINTR; the I/O
// layer then asks the interrupt callback, which returns 1, and the call fails with
// AVERROR_EXIT. A signal that comes just before the thread enters read() is lost; the
// next one, 50 ms later, is not.
//
// Only a call whose check already says "abort", and that has lasted 150 ms, is signalled:
// a call that goes on is never cut short (another system call of it could fail with
// EINTR), and a read that makes progress is over before then, so a stop never cuts a
// packet in the middle with a signal. A stalled call ends within about 200 ms. The check
// runs on the watching thread, under the lock that marking and unmarking take, so it may read what the
// marking thread keeps alive for the call; it must be quick, take no lock of its own and
// log nothing (reading atomics only).
//
// The signal is a real-time one (SIGRTMIN + 3), installed process-wide by the first
// TBlockingCall; a host must leave it to the library.
#pragma once
#include <chrono>
#include <pthread.h>

namespace IOInterrupt {

// 1 when the blocked call should be aborted (the non-logging twin of the interrupt
// callback), else 0. AOpaque: the callback's opaque.
using TDueCheck = int (*)(void* AOpaque);

// Whether reading AUrl may block without end: False for a local regular file (a plain
// path or a "file:" one), whose reads always return; True for anything else (a pipe, a
// terminal, another protocol). A read that cannot stall is never signalled, so a stop
// cannot cut it in the middle of a packet however slow the machine is.
[[nodiscard]] bool MayBlock(const char* AUrl);

// Marks a call on this thread that may block in a read while it lives; with AMayBlock
// False (see MayBlock) it marks nothing.
class TBlockingCall {
 public:
  TBlockingCall(TDueCheck ADue, void* AOpaque, bool AMayBlock = true);
  ~TBlockingCall();
  TBlockingCall(const TBlockingCall&) = delete;
  TBlockingCall& operator=(const TBlockingCall&) = delete;

 private:
  friend struct TWatcher;
  // Set once by the constructor.
  TDueCheck FDue;
  void* FOpaque;
  pthread_t FThread;
  bool FMarked;
  std::chrono::steady_clock::time_point FSince;  // when the call was marked
  // Guarded by the watcher's lock: the list of marked calls.
  TBlockingCall* FPrev = nullptr;
  TBlockingCall* FNext = nullptr;
};

// Asks the watching thread to look at the marked calls now (after a stop was asked for),
// rather than at its next 50 ms tick. Any thread; never blocks on a marked call.
void Wake();

// The signal that interrupts a blocked call.
int Signal();

}  // namespace IOInterrupt
