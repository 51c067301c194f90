// The threads of the test process: what shows that the threads of an object have gone,
// or that one of them is blocked in a wait (events to wait for, not a time).
#pragma once
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <dirent.h>

#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

namespace ProcessThreads {

// The kernel's id of the calling thread.
inline pid_t Self() { return gettid(); }

// Whether the thread ATid of this process is blocked in one of the system calls
// ACalls: the first field of its /proc entry "syscall" is the number of the call it is
// blocked in.
inline bool BlockedIn(pid_t ATid, std::initializer_list<long> ACalls) {
  std::ifstream in("/proc/self/task/" + std::to_string(ATid) + "/syscall");
  long number = -1;
  if (!(in >> number)) return false;
  for (const long call : ACalls)
    if (number == call) return true;
  return false;
}

// Whether the thread ATid of this process is blocked in a futex wait (a condition
// variable's, a lock's).
inline bool Waiting(pid_t ATid) { return BlockedIn(ATid, {SYS_futex}); }

// Whether a thread of this process named AName (its name as the kernel keeps it, at most
// 15 characters) is blocked in a poll: waiting for I/O on a descriptor.
inline bool NamedThreadPolls(const std::string& AName) {
  std::vector<pid_t> named;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name) && name == AName) named.push_back(std::stoi(e->d_name));
    }
    closedir(dir);
  }
  for (const pid_t tid : named)
    if (BlockedIn(tid, {SYS_poll, SYS_ppoll})) return true;
  return false;
}

// Whether the thread ATid of this process still exists.
inline bool Alive(pid_t ATid) {
  return access(("/proc/self/task/" + std::to_string(ATid)).c_str(), F_OK) == 0;
}

}  // namespace ProcessThreads
