/*
 * Collects the error-level log lines of each thread into that thread's innermost live TCapture and
 * turns them into a failure text. A thread_local pointer heads a chain of captures linked through
 * FOuter: construction pushes and destruction pops, so captures on one thread must end in reverse
 * order of creation. Note and NoteLine feed Add, which keeps whole lines only; TPart::Failed hands
 * its capture's text to the shared cause once.
 */
#include "runtime/ErrorLines.h"

#include "platform/Format.h"
#include "runtime/AVUtilStubs.h"

namespace ErrorLines {

namespace {

thread_local TCapture* t_Capture = nullptr;

// The text without the line breaks and spaces that end it.
std::string Trimmed(const std::string& AText) {
  size_t end = AText.size();
  while (end > 0 && (AText[end - 1] == '\n' || AText[end - 1] == '\r' || AText[end - 1] == ' '))
    --end;
  return AText.substr(0, end);
}

}  // namespace

TCapture::TCapture() : FOuter(t_Capture) { t_Capture = this; }

TCapture::~TCapture() { t_Capture = FOuter; }

void TCapture::Add(const std::string& AText) {
  FPartial += AText;
  size_t lf;
  // A message split over calls waits in FPartial for its line feed: "abc" then "d\nx" yields the
  // line "abcd" and leaves "x".
  while ((lf = FPartial.find('\n')) != std::string::npos) {
    const std::string line = Trimmed(FPartial.substr(0, lf));
    FPartial.erase(0, lf + 1);
    if (line.empty() || line[0] == ' ' || line[0] == '\t') continue;
    // A repeated line ("Error while decoding ..." for each packet) says it once.
    if (!FLines.empty() && FLines.back() == line) continue;
    FLines.push_back(line);
    if (FLines.size() > CMaxLines) FLines.pop_front();
  }
}

std::string TCapture::Text() const {
  std::string text;
  auto add = [&text](const std::string& ALine) {
    if (ALine.empty() || ALine[0] == ' ' || ALine[0] == '\t') return;
    if (!text.empty()) text += "\r\n";
    text += ALine;
  };
  for (const std::string& line : FLines) add(line);
  add(Trimmed(FPartial));
  return text;
}

std::string TShared::Cause() const {
  std::lock_guard<std::mutex> g(FLock);
  return FCause;
}

void TPart::Failed() {
  // The text is built before the lock is taken, so formatting never holds the shared lock.
  std::string text = FCapture.Text();
  std::lock_guard<std::mutex> g(FShared.FLock);
  if (FShared.FFailed) return;
  FShared.FFailed = true;
  FShared.FCause = std::move(text);
}

void Note(int ALevel, const char* AFormat, va_list AArgs) {
  TCapture* capture = t_Capture;
  if (!capture || ALevel > AV_LOG_ERROR || !AFormat) return;
  capture->Add(Platform::FormatV(AFormat, AArgs));
}

bool Capturing(int ALevel) { return t_Capture && ALevel <= AV_LOG_ERROR; }

void NoteLine(int ALevel, const std::string& AText) {
  TCapture* capture = t_Capture;
  if (!capture || ALevel > AV_LOG_ERROR) return;
  capture->Add(AText.empty() || AText.back() != '\n' ? AText + "\n" : AText);
}

}  // namespace ErrorLines
