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
#include <mutex>
#include <string>

namespace ErrorLines {

class TCapture {
 public:
  TCapture();
  ~TCapture();
  TCapture(const TCapture&) = delete;
  TCapture& operator=(const TCapture&) = delete;

  // The last lines kept (at most CMaxLines, a repeated line once), oldest first, joined
  // with CR LF; empty when nothing was logged at error level or worse. An indented line
  // (an item of a list that a message goes on with, such as an encoder's supported
  // sample rates) is left out: it would push the line that says why out of the text.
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

// The error lines of a step that runs on several threads at once (a task's job: its
// demuxers, decoders, filters, encoders and muxers each on a thread). Each thread keeps
// its own lines while it takes part (TPart), so that the lines of one thread never mix
// with another's; the first part that fails hands its lines to the whole: they are the
// cause of the step's failure, logged where it arose, while the failures that follow
// (an encoder that got no frame, a muxer that got no packet) are its consequences.
// Thread-safe.
class TShared {
 public:
  // The lines of the first part that failed (TCapture::Text); empty when none failed or
  // the one that did logged nothing.
  std::string Cause() const;

 private:
  friend class TPart;
  mutable std::mutex FLock;
  std::string FCause;  // guarded by FLock
  bool FFailed = false;  // guarded by FLock
};

// One thread's part in a TShared: a TCapture on the constructing thread, which is the
// only thread that may call Failed.
class TPart {
 public:
  explicit TPart(TShared& AShared) : FShared(AShared) {}
  TPart(const TPart&) = delete;
  TPart& operator=(const TPart&) = delete;
  // This thread's part failed: its lines so far become the shared cause, unless another
  // part failed first.
  void Failed();

 private:
  TShared& FShared;
  TCapture FCapture;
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
