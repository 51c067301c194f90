// I/O on descriptors that may stall, which a stop or a time-out ends without a signal.
//
// FFmpeg's file and pipe protocols read() and write() a named pipe, a terminal, a device,
// standard input or output in the kernel until the other side moves: the interrupt
// callback is asked only between calls, so a stop or a time-out set meanwhile is seen only
// once the writer writes or the reader reads, which a stalled one never does. For such a
// descriptor this unit does the I/O itself, in an AVIOContext of its own: each read or
// write first waits with poll() on the descriptor together with the wake-up descriptor of
// a TCancel (an eventfd), and only then reads or writes what is ready. A stop writes the
// wake-up descriptor; a time-out ends the wait at its deadline. Nothing is interrupted,
// no signal is sent or handled: the host's signal masks and handlers change nothing.
//
// A local regular file (and a block device), whose reads and writes always return, keeps
// FFmpeg's own file protocol, as does every other protocol (network protocols wait on
// the interrupt callback themselves).
//
// Writes never let SIGPIPE reach the process: each write runs with SIGPIPE blocked in
// the writing thread, and one that fails with EPIPE consumes the SIGPIPE it raised, so
// the write fails with AVERROR(EPIPE) and the host lives.
#pragma once
#include <atomic>
#include <cstdint>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/dict.h>
}

namespace IOCancel {

// The wake-up descriptor of one task or player: Cancel ends every wait of the I/O
// contexts opened with it, at once and for good (until Reset).
class TCancel {
 public:
  TCancel();
  ~TCancel();
  TCancel(const TCancel&) = delete;
  TCancel& operator=(const TCancel&) = delete;

  // Any thread, never blocks; idempotent.
  void Cancel();
  // Clears a cancel: only while no I/O context opened with it waits (before a new run).
  void Reset();
  [[nodiscard]] bool Cancelled() const { return FCancelled.load(); }
  // Readable (POLLIN) once cancelled; -1 when no eventfd could be made (the waits then
  // look at Cancelled() every CFallbackPeriodMs).
  [[nodiscard]] int Fd() const { return FFd; }

 private:
  int FFd = -1;
  std::atomic<bool> FCancelled{false};
};

// How long a wait without an eventfd sleeps between looks at Cancelled(), and how often
// an open of a named pipe without a reader retries (the kernel gives no event for a
// reader's arrival): milliseconds.
constexpr int CFallbackPeriodMs = 50;

// After a cancel, a write still goes on while the reader takes data (a stop finishes the
// output); one that finds no room for this long fails with AVERROR_EXIT: milliseconds.
constexpr int CWriteGraceMs = 500;

// What an I/O context of this unit consults while it waits. All callbacks get Opaque and
// run on the thread that reads or writes; any may be null.
struct TWaiter {
  TCancel* Cancel = nullptr;
  void* Opaque = nullptr;
  // Asked when a wait reaches Deadline: 1 ends the read or write with AVERROR_EXIT (a
  // time-out), 0 waits on. It may log.
  int (*Due)(void* AOpaque) = nullptr;
  // When Due may next return 1, in av_gettime_relative() microseconds; INT64_MAX: never.
  std::int64_t (*Deadline)(void* AOpaque) = nullptr;
  // Bytes were read or written: a time-out measures the silence after them.
  void (*Progress)(void* AOpaque) = nullptr;
};

// Opens AUrl here for reading or writing (AFlags: AVIO_FLAG_READ or AVIO_FLAG_WRITE) when
// it is a descriptor that may stall: a named pipe, terminal or device given by path or
// "file:" path; "pipe:", "pipe:N" (or with the "fd" option); "fd:" with the "fd" option
// of AOptions (else standard input or output). The "fd" option is then taken out of
// AOptions. Returns 1 with *APb set, waiting with AWaiter; 0 with *APb null when AUrl is
// not such a descriptor (a regular file, a path that does not exist, another protocol:
// nothing is opened, FFmpeg's protocols serve it); or an AVERROR, AVERROR_EXIT when a
// cancel or a time-out ended the open.
// The context is not seekable and its size unknown, as with FFmpeg's pipe protocol. A
// named pipe is opened without blocking: for reading, the reads then wait for a writer's
// data; for writing, the open retries (every CFallbackPeriodMs) until a reader opens it.
// The descriptors of "pipe:" and "fd:" are the host's: they are never closed, and their
// O_NONBLOCK is left as it is (a write then writes at most PIPE_BUF bytes each time poll
// says there is room).
[[nodiscard]] int OpenIfMayStall(AVIOContext** APb, const char* AUrl, int AFlags,
                                 AVDictionary** AOptions, const TWaiter& AWaiter);

// Whether AUrl, read with AOptions, names a local regular file or a block device, by path
// or "file:" path, or by the descriptor of "pipe:" or "fd:": reads of it always return,
// and each at once. False for every descriptor that OpenIfMayStall opens, for a path that
// does not exist and for other protocols.
[[nodiscard]] bool NeverStalls(const char* AUrl, const AVDictionary* AOptions);

// OpenIfMayStall, else avio_open2(APb, AUrl, AFlags, AInterrupt, AOptions): 0 or 1 when
// opened, else an AVERROR.
[[nodiscard]] int Open(AVIOContext** APb, const char* AUrl, int AFlags,
                       const AVIOInterruptCB* AInterrupt, AVDictionary** AOptions,
                       const TWaiter& AWaiter);

// Whether APb was opened here (Open returned 1).
[[nodiscard]] bool Owns(const AVIOContext* APb);

// Closes a context of Open, whichever opened it (avio_closep for FFmpeg's), flushing
// what it holds; sets *APb to null. Returns 0 or the flush's or close's AVERROR.
int Close(AVIOContext** APb);

}  // namespace IOCancel
