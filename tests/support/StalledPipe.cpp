#include "StalledPipe.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace StalledPipe {

namespace {

// The descriptors of this process that refer to APath, except AExcept.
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

// Whether a thread of this process is blocked in read() (system call 0) on one of AFds.
bool ThreadReading(const std::vector<int>& AFds) {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return false;
  bool found = false;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/syscall");
    long number = -1;
    std::string fd;
    if (!(in >> number >> fd) || number != 0) continue;
    const long value = std::strtol(fd.c_str(), nullptr, 16);
    for (int f : AFds)
      if (value == f) found = true;
  }
  closedir(dir);
  return found;
}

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
        ThreadReading(DescriptorsOf(FPath, FFd)))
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
