// The threads of the test process: what shows that the threads of an object have gone
// (an event to wait for, not a time).
#pragma once
#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace ProcessThreads {

// The number of threads of this process (the entries of /proc/self/task); -1 when it
// cannot be read.
inline int Count() {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  int n = 0;
  while (const dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  return n;
}

// The kernel's id of the calling thread.
inline pid_t Self() { return gettid(); }

// Whether the thread ATid of this process still exists.
inline bool Alive(pid_t ATid) {
  return access(("/proc/self/task/" + std::to_string(ATid)).c_str(), F_OK) == 0;
}

}  // namespace ProcessThreads
