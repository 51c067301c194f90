// The threads of the test process: what shows that the threads of an object have gone,
// or that one of them is blocked in a wait (events to wait for, not a time).
#pragma once
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace ProcessThreads {

// The kernel's id of the calling thread.
inline pid_t Self() { return gettid(); }

// Whether the thread ATid of this process is blocked in a futex wait (a condition
// variable's, a lock's): the first field of its /proc entry "syscall" is the number of
// the call it is blocked in.
inline bool Waiting(pid_t ATid) {
  std::ifstream in("/proc/self/task/" + std::to_string(ATid) + "/syscall");
  long number = -1;
  return static_cast<bool>(in >> number) && number == SYS_futex;
}

// Whether the thread ATid of this process still exists.
inline bool Alive(pid_t ATid) {
  return access(("/proc/self/task/" + std::to_string(ATid)).c_str(), F_OK) == 0;
}

}  // namespace ProcessThreads
