// The I/O contexts of runtime/IOCancel.h.
//
// A context's state (TPollIO) belongs to the one thread that reads or writes through the
// context at a time (FFmpeg's I/O contexts are not shared between threads); the only
// state that other threads touch is the TCancel's counter and flag, which are atomic or
// the kernel's.
#include "runtime/IOCancel.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "runtime/AVFormatStubs.h"
#include "runtime/AVUtilStubs.h"

namespace IOCancel {

using AVFormatStubs::avio_alloc_context;
using AVFormatStubs::avio_closep;
using AVFormatStubs::avio_context_free;
using AVFormatStubs::avio_find_protocol_name;
using AVFormatStubs::avio_flush;
using AVFormatStubs::avio_open2;
using AVUtilStubs::av_dict_get;
using AVUtilStubs::av_dict_set;
using AVUtilStubs::av_free;
using AVUtilStubs::av_freep;
using AVUtilStubs::av_gettime_relative;
using AVUtilStubs::av_malloc;

// ---- TCancel ----------------------------------------------------------------------------------

TCancel::TCancel() : FFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TCancel::~TCancel() {
  if (FFd >= 0) (void)close(FFd);
}

void TCancel::Cancel() {
  if (FCancelled.exchange(true)) return;
  if (FFd < 0) return;
  const std::uint64_t one = 1;
  // The counter cannot overflow from one write: the only failure left is EINTR.
  while (write(FFd, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

void TCancel::Reset() {
  if (!FCancelled.exchange(false)) return;
  if (FFd < 0) return;
  std::uint64_t value;
  while (read(FFd, &value, sizeof(value)) < 0 && errno == EINTR) {
  }
}

namespace {

constexpr int CBufferSize = 32768;

// One context's descriptor and what its waits consult.
struct TPollIO {
  int Fd = -1;
  bool Owned = false;   // opened here: closed here, and non-blocking
  bool Socket = false;  // a socket: written with send(MSG_NOSIGNAL)
  bool Failed = false;  // a read or write gave up: every later one fails at once
  TWaiter Waiter;
};

// What a wait ended with: the descriptor is ready (or poll failed: the read or write
// that follows reports it), the cancel came, the deadline passed with Due saying 1, or
// the caller's own period ran out.
enum class TWake { Ready, Cancelled, Due, Period };

std::int64_t Now() { return av_gettime_relative(); }

bool CancelRaised(const TWaiter& AWaiter) {
  return AWaiter.Cancel && AWaiter.Cancel->Cancelled();
}

// Milliseconds until AUntil (at least 1 once passed: the loop never spins), or -1 for
// INT64_MAX.
int MsUntil(std::int64_t AUntil) {
  if (AUntil == std::numeric_limits<std::int64_t>::max()) return -1;
  const std::int64_t left = AUntil - Now();
  return left <= 0 ? 1 : static_cast<int>(std::min<std::int64_t>((left + 999) / 1000, INT_MAX));
}

std::int64_t DeadlineOf(const TWaiter& AWaiter) {
  return AWaiter.Deadline ? AWaiter.Deadline(AWaiter.Opaque)
                          : std::numeric_limits<std::int64_t>::max();
}

// Waits until AFd has AEvents (AFd < 0: no descriptor), the waiter is cancelled (unless
// AIgnoreCancel), its deadline passes with Due saying 1, or APeriodMs (-1: none) passes.
TWake Wait(const TWaiter& AWaiter, int AFd, short AEvents, int APeriodMs,
           bool AIgnoreCancel = false) {
  constexpr std::int64_t CNever = std::numeric_limits<std::int64_t>::max();
  const std::int64_t periodEnd = APeriodMs < 0 ? CNever : Now() + std::int64_t(APeriodMs) * 1000;
  const int cancelFd = AIgnoreCancel || !AWaiter.Cancel ? -1 : AWaiter.Cancel->Fd();
  // Without an eventfd, the cancel flag is looked at every CFallbackPeriodMs.
  const bool lookAtFlag = !AIgnoreCancel && AWaiter.Cancel && cancelFd < 0;
  for (;;) {
    if (!AIgnoreCancel && CancelRaised(AWaiter)) return TWake::Cancelled;
    pollfd fds[2];
    nfds_t n = 0;
    if (AFd >= 0) fds[n++] = pollfd{AFd, AEvents, 0};
    if (cancelFd >= 0) fds[n++] = pollfd{cancelFd, POLLIN, 0};
    const std::int64_t deadline = DeadlineOf(AWaiter);
    int timeout = MsUntil(std::min(deadline, periodEnd));
    if (lookAtFlag && (timeout < 0 || timeout > CFallbackPeriodMs)) timeout = CFallbackPeriodMs;
    const int r = poll(fds, n, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return TWake::Ready;
    }
    if (cancelFd >= 0 && fds[n - 1].revents) return TWake::Cancelled;
    if (AFd >= 0 && fds[0].revents) return TWake::Ready;
    const std::int64_t now = Now();
    if (deadline != CNever && now >= deadline && AWaiter.Due && AWaiter.Due(AWaiter.Opaque))
      return TWake::Due;
    if (now >= periodEnd) return TWake::Period;
  }
}

void Progressed(const TWaiter& AWaiter) {
  if (AWaiter.Progress) AWaiter.Progress(AWaiter.Opaque);
}

int ReadPacket(void* AOpaque, std::uint8_t* ABuf, int ASize) {
  auto* io = static_cast<TPollIO*>(AOpaque);
  // A demuxer may read again after a failed read (a resync, or an EAGAIN to its caller,
  // which then starts a new read and a new time-out): the time-out ends the input once.
  if (io->Failed) return AVERROR_EXIT;
  for (;;) {
    if (Wait(io->Waiter, io->Fd, POLLIN, -1) != TWake::Ready) {
      io->Failed = true;
      return AVERROR_EXIT;
    }
    const ssize_t n = read(io->Fd, ABuf, static_cast<std::size_t>(ASize));
    if (n > 0) {
      Progressed(io->Waiter);
      return static_cast<int>(n);
    }
    if (n == 0) return AVERROR_EOF;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return AVERROR(errno);
  }
}

// Blocks SIGPIPE in this thread for a write and, when the write raised one, consumes it
// (unless one was already pending before: that one is not this write's).
class TSigPipeGuard {
 public:
  TSigPipeGuard() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    (void)pthread_sigmask(SIG_BLOCK, &pipe, &FOld);
    sigset_t pending;
    FPendingBefore = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
  ~TSigPipeGuard() { (void)pthread_sigmask(SIG_SETMASK, &FOld, nullptr); }
  TSigPipeGuard(const TSigPipeGuard&) = delete;
  TSigPipeGuard& operator=(const TSigPipeGuard&) = delete;

  // After a write failed with EPIPE.
  void ConsumeRaised() {
    if (FPendingBefore) return;
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }

 private:
  sigset_t FOld;
  bool FPendingBefore = false;
};

int WritePacket(void* AOpaque, const std::uint8_t* ABuf, int ASize) {
  auto* io = static_cast<TPollIO*>(AOpaque);
  if (io->Failed) return AVERROR_EXIT;
  TSigPipeGuard guard;
  int done = 0;
  // Once cancelled, the write waits for room at most CWriteGraceMs after the cancel was
  // seen or the last bytes went, and no longer for the cancel itself.
  bool cancelled = false;
  std::int64_t graceEnd = 0;
  while (done < ASize) {
    if (!cancelled && CancelRaised(io->Waiter)) {
      cancelled = true;
      graceEnd = Now() + std::int64_t(CWriteGraceMs) * 1000;
    }
    int cap = -1;
    if (cancelled) {
      const std::int64_t left = graceEnd - Now();
      if (left <= 0) {
        io->Failed = true;
        return AVERROR_EXIT;
      }
      cap = static_cast<int>((left + 999) / 1000);
    }
    const TWake wake = Wait(io->Waiter, io->Fd, POLLOUT, cap, cancelled);
    if (wake == TWake::Due) return AVERROR_EXIT;
    if (wake != TWake::Ready) continue;  // the grace starts, or goes on being counted
    std::size_t chunk = static_cast<std::size_t>(ASize - done);
    // A descriptor of the host's may block: poll's room is PIPE_BUF bytes at least.
    if (!io->Owned && chunk > PIPE_BUF) chunk = PIPE_BUF;
    const ssize_t n = io->Socket ? send(io->Fd, ABuf + done, chunk, MSG_NOSIGNAL)
                                 : write(io->Fd, ABuf + done, chunk);
    if (n > 0) {
      done += static_cast<int>(n);
      Progressed(io->Waiter);
      if (cancelled) graceEnd = Now() + std::int64_t(CWriteGraceMs) * 1000;
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0 && errno == EPIPE) {
      guard.ConsumeRaised();
      return AVERROR(EPIPE);
    }
    return n < 0 ? AVERROR(errno) : AVERROR(EIO);
  }
  return ASize;
}

// Not seekable, size unknown: what FFmpeg's pipe protocol answers.
std::int64_t SeekPacket(void*, std::int64_t, int) { return AVERROR(ENOSYS); }

// Whether a file of this kind always answers a read or write at once.
bool KindNeverStalls(const struct stat& ASt) { return S_ISREG(ASt.st_mode) || S_ISBLK(ASt.st_mode); }

// The host's descriptor that a "pipe:" or "fd:" URL names, or -1 when AUrl names none
// (another protocol, a path). AUsesOption: the "fd" option of AOptions gave it.
int HostDescriptor(const char* AProtocol, const char* AUrl, int AFlags,
                   const AVDictionary* AOptions, bool& AUsesOption) {
  const int standard = (AFlags & AVIO_FLAG_WRITE) ? 1 : 0;
  const AVDictionaryEntry* opt = AOptions ? av_dict_get(AOptions, "fd", nullptr, 0) : nullptr;
  AUsesOption = false;
  int fd = -1;
  if (opt) {
    char* end = nullptr;
    const long v = std::strtol(opt->value, &end, 10);
    if (end != opt->value && *end == '\0' && v >= 0 && v <= INT_MAX) fd = static_cast<int>(v);
    if (fd < 0) return -1;  // FFmpeg tells what is wrong with it
  }
  if (std::strcmp(AProtocol, "pipe") == 0) {
    if (fd < 0) {
      const char* p = std::strchr(AUrl, ':');
      p = p ? p + 1 : "";
      char* end = nullptr;
      const long v = std::strtol(p, &end, 10);
      if (end == p)
        fd = standard;
      else if (v < 0 || v > INT_MAX)
        return -1;
      else
        fd = static_cast<int>(v);
    }
  } else if (std::strcmp(AProtocol, "fd") == 0) {
    // the descriptor comes from the option only; the URL itself is "fd:"
    if (std::strcmp(AUrl, "fd:") != 0) return -1;
    if (fd < 0) fd = standard;
  } else {
    return -1;
  }
  AUsesOption = opt != nullptr;
  return fd;
}

// What a URL names, as far as stalling goes.
struct TTarget {
  enum TKind {
    Other,        // no descriptor of ours: another protocol, a path that does not exist,
                  // a socket file or a folder (FFmpeg's protocols serve it)
    NeverStalls,  // a regular file or block device, by path or descriptor
    MayStall,     // a named pipe, terminal or device, by path or descriptor
  } Kind = Other;
  const char* Path = nullptr;  // the path to open, for a path; else nullptr
  int Fd = -1;                 // the host's descriptor, for "pipe:" and "fd:"
  bool UsesOption = false;     // the "fd" option named the host's descriptor
  struct stat St {};
};

TTarget Classify(const char* AUrl, int AFlags, const AVDictionary* AOptions) {
  TTarget t;
  const char* protocol = AUrl ? avio_find_protocol_name(AUrl) : nullptr;
  if (!protocol) return t;
  if (std::strcmp(protocol, "file") == 0) {
    const char* path = AUrl;
    if (std::strncmp(path, "file:", 5) == 0) path += 5;
    if (stat(path, &t.St) != 0 || S_ISSOCK(t.St.st_mode) || S_ISDIR(t.St.st_mode)) return t;
    t.Kind = KindNeverStalls(t.St) ? TTarget::NeverStalls : TTarget::MayStall;
    t.Path = path;
    return t;
  }
  const int host = HostDescriptor(protocol, AUrl, AFlags, AOptions, t.UsesOption);
  if (host < 0 || fstat(host, &t.St) != 0) return t;
  t.Kind = KindNeverStalls(t.St) ? TTarget::NeverStalls : TTarget::MayStall;
  t.Fd = host;
  return t;
}

// Opens the named pipe or device APath without blocking; for writing, retries while no
// reader has opened a pipe. Returns the descriptor or an AVERROR.
int OpenPath(const char* APath, int AFlags, const TWaiter& AWaiter) {
  const int mode = (AFlags & AVIO_FLAG_WRITE) ? O_WRONLY : O_RDONLY;
  for (;;) {
    const int fd = open(APath, mode | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    if (errno != ENXIO || mode != O_WRONLY) return AVERROR(errno);
    // A pipe without a reader: the kernel says nothing when one comes, look again soon.
    const TWake wake = Wait(AWaiter, -1, 0, CFallbackPeriodMs);
    if (wake == TWake::Cancelled || wake == TWake::Due) return AVERROR_EXIT;
  }
}

}  // namespace

int OpenIfMayStall(AVIOContext** APb, const char* AUrl, int AFlags, AVDictionary** AOptions,
                   const TWaiter& AWaiter) {
  *APb = nullptr;
  const TTarget target = Classify(AUrl, AFlags, AOptions ? *AOptions : nullptr);
  if (target.Kind != TTarget::MayStall) return 0;

  int fd = target.Fd;
  const bool owned = target.Path != nullptr;
  const struct stat& st = target.St;
  if (owned) {
    fd = OpenPath(target.Path, AFlags, AWaiter);
    if (fd < 0) return fd;
  } else if (target.UsesOption) {
    av_dict_set(AOptions, "fd", nullptr, 0);
  }

  auto* io = new (std::nothrow) TPollIO;
  auto* buffer = static_cast<unsigned char*>(av_malloc(CBufferSize));
  AVIOContext* pb = nullptr;
  const bool write = (AFlags & AVIO_FLAG_WRITE) != 0;
  if (io && buffer)
    pb = avio_alloc_context(buffer, CBufferSize, write ? 1 : 0, io, write ? nullptr : ReadPacket,
                            write ? WritePacket : nullptr, SeekPacket);
  if (!pb) {
    av_free(buffer);
    delete io;
    if (owned) (void)close(fd);
    return AVERROR(ENOMEM);
  }
  io->Fd = fd;
  io->Owned = owned;
  io->Socket = S_ISSOCK(st.st_mode);
  io->Waiter = AWaiter;
  pb->seekable = 0;
  *APb = pb;
  return 1;
}

bool NeverStalls(const char* AUrl, const AVDictionary* AOptions) {
  return Classify(AUrl, AVIO_FLAG_READ, AOptions).Kind == TTarget::NeverStalls;
}

int Open(AVIOContext** APb, const char* AUrl, int AFlags, const AVIOInterruptCB* AInterrupt,
         AVDictionary** AOptions, const TWaiter& AWaiter) {
  const int ret = OpenIfMayStall(APb, AUrl, AFlags, AOptions, AWaiter);
  if (ret != 0) return ret;
  return avio_open2(APb, AUrl, AFlags, AInterrupt, AOptions);
}

bool Owns(const AVIOContext* APb) {
  return APb && (APb->read_packet == ReadPacket || APb->write_packet == WritePacket);
}

int Close(AVIOContext** APb) {
  AVIOContext* pb = *APb;
  if (!pb) return 0;
  if (!Owns(pb)) return avio_closep(APb);
  auto* io = static_cast<TPollIO*>(pb->opaque);
  if (pb->write_flag) avio_flush(pb);
  int ret = pb->error < 0 ? pb->error : 0;
  if (io->Owned && close(io->Fd) != 0 && ret >= 0) ret = AVERROR(errno);
  delete io;
  av_freep(&pb->buffer);
  avio_context_free(APb);
  return ret;
}

}  // namespace IOCancel
