// How many threads the test process has: what shows that the threads of an object have
// gone (a count to wait for, not a time).
#pragma once
#include <dirent.h>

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

}  // namespace ProcessThreads
