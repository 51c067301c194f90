// The threads of the test process: what shows that the threads of an object have gone
// (an event to wait for, not a time).
#pragma once
#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace ProcessThreads {

// The kernel's id of the calling thread.
inline pid_t Self() { return gettid(); }

// Whether the thread ATid of this process still exists.
inline bool Alive(pid_t ATid) {
  return access(("/proc/self/task/" + std::to_string(ATid)).c_str(), F_OK) == 0;
}

}  // namespace ProcessThreads
