// One command line run as one task on the calling thread, for the benchmarks.
#pragma once
#include <string>

#include "engine/FFmpeg.h"

namespace BenchTask {

// Empty when the task parsed and ran without an error; else "parse: " and the parse's
// failure text, or the run's error text.
inline std::string RunTask(const std::string& ACommandLine) {
  FFmpeg::TCustomFFmpeg task;
  if (task.ParseOptions(ACommandLine) < 0) return "parse: " + task.LastErrMsg();
  task.Start(false);
  return task.HasError() ? task.ErrorText() : "";
}

}  // namespace BenchTask
