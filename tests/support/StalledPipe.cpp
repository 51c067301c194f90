#include "StalledPipe.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace StalledPipe {

namespace {

// Whether the pollfd array at AAddress (ACount entries, on a blocked thread's stack)
// waits for AEvents on one of AFds. Read through /proc/self/mem: a thread that has moved
// on meanwhile gives stale bytes or a failed read, never a fault.
bool PollWaitsOn(unsigned long AAddress, unsigned long ACount, const std::vector<int>& AFds,
                 short AEvents) {
  if (ACount == 0 || ACount > 64) return false;
  const int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (mem < 0) return false;
  std::vector<pollfd> fds(ACount);
  const ssize_t size = static_cast<ssize_t>(ACount * sizeof(pollfd));
  const bool read = pread(mem, fds.data(), static_cast<std::size_t>(size),
                          static_cast<off_t>(AAddress)) == size;
  close(mem);
  if (!read) return false;
  for (const pollfd& p : fds)
    for (int f : AFds)
      if (p.fd == f && (p.events & AEvents)) return true;
  return false;
}

}  // namespace

std::vector<int> DescriptorsOf(const std::string& APath, int AExcept) {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return fds;
  while (dirent* e = readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    if (e->d_name[0] == '.' || fd == AExcept) continue;
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    target[n] = 0;
    if (APath == target) fds.push_back(fd);
  }
  closedir(dir);
  return fds;
}

bool ThreadWaitsOn(const std::vector<int>& AFds, bool AWrite) {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return false;
  bool found = false;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/syscall");
    long number = -1;
    std::string a0, a1;
    if (!(in >> number >> a0 >> a1)) continue;
    const unsigned long v0 = std::strtoul(a0.c_str(), nullptr, 16);
    const unsigned long v1 = std::strtoul(a1.c_str(), nullptr, 16);
    if (number == (AWrite ? SYS_write : SYS_read)) {
      for (int f : AFds)
        if (static_cast<long>(v0) == f) found = true;
    } else if (number == SYS_poll || number == SYS_ppoll) {
      if (PollWaitsOn(v0, v1, AFds, AWrite ? POLLOUT : POLLIN)) found = true;
    }
  }
  closedir(dir);
  return found;
}

namespace {

}  // namespace

TStalledPipe::TStalledPipe(const std::string& APath, std::string AData, double ASafetySeconds)
    : FPath(APath), FData(std::move(AData)) {
  (void)unlink(FPath.c_str());
  if (mkfifo(FPath.c_str(), 0600) != 0) {
    std::perror("mkfifo");
    std::abort();
  }
  FFd = open(FPath.c_str(), O_RDWR | O_CLOEXEC);
  if (FFd < 0) {
    std::perror("open fifo");
    std::abort();
  }
  FWriter = std::thread([this] {
    size_t done = 0;
    while (done < FData.size()) {
      const ssize_t n = write(FFd, FData.data() + done, FData.size() - done);
      if (n <= 0) return;  // released meanwhile
      done += size_t(n);
    }
    FWritten.store(true);
  });
  FSafety = std::thread([this, ASafetySeconds] {
    std::unique_lock<std::mutex> g(FLock);
    if (!FCond.wait_for(g, std::chrono::milliseconds(static_cast<long long>(ASafetySeconds * 1000)),
                        [this] { return FQuit; })) {
      FBySafety.store(true);
      g.unlock();
      std::fprintf(stderr, "StalledPipe: released %s after %.0f s\n", FPath.c_str(), ASafetySeconds);
      Release();
    }
  });
}

TStalledPipe::~TStalledPipe() {
  {
    std::lock_guard<std::mutex> g(FLock);
    FQuit = true;
  }
  FCond.notify_all();
  FSafety.join();
  Release();
  (void)unlink(FPath.c_str());
}

bool TStalledPipe::WaitReaderBlocked() {
  while (!FReleased.load()) {
    int unread = -1;
    if (FWritten.load() && ioctl(FFd, FIONREAD, &unread) == 0 && unread == 0 &&
        ThreadWaitsOn(DescriptorsOf(FPath, FFd), false))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

void TStalledPipe::Release() {
  if (FReleased.exchange(true)) return;
  // The writer thread may be blocked in write(): a reader that drains the pipe lets it
  // go, and so does the end of every reader; shutting the descriptor ends it too.
  const int fd = FFd;
  if (FWriter.joinable() && !FWritten.load()) {
    // Drain what no reader takes, so that the writer's write() returns.
    const int rd = open(FPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    char buf[65536];
    while (!FWritten.load() && rd >= 0 && read(rd, buf, sizeof(buf)) > 0) {
    }
    if (rd >= 0) close(rd);
  }
  if (FWriter.joinable()) FWriter.join();
  close(fd);
}

}  // namespace StalledPipe
