// The error lines of a step, for its failure text.
//
// A host shows a failure's text to its user, and the reason is in the log: the error and
// fatal lines that the failing step logged ("Invalid duration for option t: NaN", "Error
// opening input file in.mp4."), not only the text of its error code. A TCapture on the
// calling thread keeps the error and fatal lines logged on that thread while it lives,
// through av_log (FFmpeg's own and this system's, as long as the log worker's callback is
// installed: FFLoad's SetInstallLogger) and through the log worker's Log, at whatever
// level the log is set to; the step then builds its failure text from them
// (Text), as the converter's last lines on its terminal give it. A capture belongs to one
// step on one thread: it is per thread, so steps on other threads (other tasks, other
// components) never add their lines to it, and it needs no lock.
#pragma once
#include <cstdarg>
#include <deque>
#include <string>

namespace ErrorLines {

class TCapture {
 public:
  TCapture();
  ~TCapture();
  TCapture(const TCapture&) = delete;
  TCapture& operator=(const TCapture&) = delete;

  // The last lines kept (at most CMaxLines, a repeated line once), oldest first, joined
  // with CR LF; empty when nothing was logged at error level or worse.
  std::string Text() const;
  bool Empty() const { return Text().empty(); }

  static constexpr size_t CMaxLines = 5;

 private:
  friend void Note(int, const char*, va_list);
  friend void NoteLine(int, const std::string&);
  void Add(const std::string& AText);
  std::deque<std::string> FLines;
  std::string FPartial;  // a message not yet ended by a line feed
  TCapture* FOuter;
};

// Called by the log pipeline for every message, before its level filter: a message of
// AV_LOG_ERROR or worse (an av_log level) goes to this thread's innermost capture.
// AFormat/AArgs as av_log's callback gets them (AArgs is copied, not consumed).
void Note(int ALevel, const char* AFormat, va_list AArgs);
// The same for a whole line of the log worker's Log (ALevel an av_log level).
void NoteLine(int ALevel, const std::string& AText);
// Whether a message of ALevel would be kept on this thread (to format it only then).
bool Capturing(int ALevel);

}  // namespace ErrorLines
