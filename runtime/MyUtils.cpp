/*
 * Loads shared libraries and binds their symbols by name, flags the application's termination
 * through a terminate procedure registered while the program starts, splits and quotes command
 * lines, and hands methods to the main thread. It also gathers small path, file-size,
 * time-conversion and integer-parsing routines. The command-line splitter runs twice over the same
 * text: once to count the arguments and bytes, once to fill one heap block of that size. The
 * routines are otherwise independent; the only state they share is the two atomic flags and the
 * last performance-counter value.
 */
#include "runtime/MyUtils.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "platform/Application.h"
#include "platform/Format.h"
#include "platform/Streams.h"

namespace MyUtils {

namespace {
// PATH gets ADirectory in front unless it already lists it.
void PutDirectoryInPath(const std::string& ADirectory) {
  // Trailing slashes are stripped from the directory and from each entry, so "/opt/lib/" matches
  // "/opt/lib"; a lone "/" is kept.
  const char* old = std::getenv("PATH");
  const std::string path = old ? old : "";
  std::string dir = ADirectory;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  size_t start = 0;
  // Using <= lets the last entry be checked even when it is empty: PATH "/usr/bin:" gives
  // "/usr/bin" and then "". After the last entry, end is path.size(), so start passes it and the
  // loop ends.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string entry = path.substr(start, end - start);
    while (entry.size() > 1 && entry.back() == '/') entry.pop_back();
    if (entry == dir) return;
    start = end + 1;
  }
  // With PATH unset or empty, the directory is set alone, so no empty entry is added. The
  // directory goes in as given, not trimmed.
  const std::string value = path.empty() ? ADirectory : ADirectory + ":" + path;
  ::setenv("PATH", value.c_str(), 1);
}
}  // namespace

HMODULE MyLoadLibrary(const std::string& ADirectory, const std::string& AFileName,
                      Cardinal& AErrorCode) {
  HMODULE handle;
  std::string full;
  // A slash is added only when missing: "/opt/lib" and "libavutil.so" give
  // "/opt/lib/libavutil.so".
  if (!ADirectory.empty()) {
    full = ADirectory;
    if (full.back() != '/') full += '/';
    full += AFileName;
  }
  if (!full.empty() && Platform::FileExists(full)) {
    // A full path: the library's own dependencies come from its folder through its
    // run path, or from the libraries of that folder loaded before it.
    PutDirectoryInPath(ADirectory);
    handle = Platform::LoadLibrary(full);
  } else {
    // Used when no directory is given or the file is not there; the system's search decides.
    handle = Platform::LoadLibrary(AFileName);
  }
  // The error code is read right after the load, before another call can replace it; 0 means
  // success.
  AErrorCode = handle ? 0 : Platform::GetLastError();
  return handle;
}

bool MyFreeLibrary(HMODULE AHandle) { return Platform::FreeLibrary(AHandle); }

void FixupStub(const std::string& ALibName, HMODULE AHandle, const std::string& AEntryName,
               void*& AVariable, bool AOptional) {
  AVariable = Platform::GetProcAddress(AHandle, AEntryName.c_str());
  if (!AVariable && !AOptional)
    throw Platform::Exception(Platform::Format(
        "Load function %s@%s error: %s", AEntryName.c_str(), ALibName.c_str(),
        Platform::SysErrorMessage(Platform::GetLastError()).c_str()));
}

void LoadVariable(const std::string& ALibName, HMODULE AHandle, const std::string& AVarName,
                  void*& AVariable, bool AOptional) {
  AVariable = Platform::GetProcAddress(AHandle, AVarName.c_str());
  if (!AVariable && !AOptional)
    throw Platform::Exception(Platform::Format(
        "Load variable %s@%s error: %s", AVarName.c_str(), ALibName.c_str(),
        Platform::SysErrorMessage(Platform::GetLastError()).c_str()));
}

// ---- Process-wide flags ----------------------------------------------------------------

std::atomic<bool> GAppTerminated{false};
std::atomic<bool> GEnabledSynchronize{true};

namespace {
bool SetAppTerminated() {
  GAppTerminated.store(true);
  // Returning true lets the termination go on; the procedure only records it.
  return true;  // never vetoes
}

// The comma expression registers the procedure during this unit's static initialisation; the bool
// exists only to make that happen.
[[maybe_unused]] const bool gTerminateProcAdded =
    (Platform::AddTerminateProc(&SetAppTerminated), true);
}  // namespace

// ---- Command line and threads ------------------------------------------------------------

namespace {
// One pass over the UTF-8 command line. Counts the arguments and the bytes they need
// (each with its zero); with AArgv and ABuf given it also stores them. UTF-8 needs no
// lead-byte care: quote, blank, tab and backslash never occur inside a multi-byte
// character.
void SplitCommandLine(const char* AText, char** AArgv, char* ABuf, int& AArgc,
                      size_t& ABytes) {
  // Both passes must take identical paths through the text, or the second pass would overrun the
  // block sized by the first.
  AArgc = 0;
  ABytes = 0;
  const auto put = [&](char C) {
    if (ABuf) ABuf[ABytes] = C;
    ++ABytes;
  };
  const char* p = AText;
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) break;
    if (AArgv) AArgv[AArgc] = ABuf + ABytes;
    ++AArgc;
    bool inQuotes = false;
    for (;;) {
      // Example: a\\\"b has three backslashes before the quote, so n is 3: one backslash is
      // stored, and because n is odd the quote is literal, giving a\"b. With two backslashes, one
      // is stored and the quote toggles the quoted part.
      if (*p == '\\' || *p == '"') {
        size_t n = 0;
        while (p[n] == '\\') ++n;
        if (p[n] != '"') {  // backslashes without a quote are literal
          for (size_t i = 0; i < n; ++i) put('\\');
          p += n;
          continue;
        }
        for (size_t i = 0; i < n / 2; ++i) put('\\');
        p += n + 1;  // past the quote
        if (n % 2 == 1) {
          put('"');  // escaped quote
          continue;
        }
        // "a""b" reads as a"b: the pair inside quotes stores one quote and the toggle below closes
        // the quoted part.
        if (inQuotes && *p == '"') {  // "" inside quotes: one quote
          put('"');
          ++p;
        }
        inQuotes = !inQuotes;
        continue;
      }
      // The end of the text also ends an argument whose quote was never closed.
      if (!*p || (!inQuotes && (*p == ' ' || *p == '\t'))) break;
      put(*p++);
    }
    put('\0');
  }
}
}  // namespace

int parse_cmdline(const std::string& ACommandLine, char**& AArgv,
                  Tparse_cmdline_callback ACallback) {
  int argc;
  size_t bytes;
  // The first pass only counts. For "a bc", argc is 2 and bytes is 5 ("a\0bc\0"), so the block
  // holds 3 pointers and then 5 bytes.
  SplitCommandLine(ACommandLine.c_str(), nullptr, nullptr, argc, bytes);
  const size_t vectorSize = (static_cast<size_t>(argc) + 1) * sizeof(char*);
  // One block holds the vector and the texts, so free_cmdline frees both with a single free.
  void* block = std::malloc(vectorSize + bytes);
  // On failure AArgv is left untouched, and there is nothing to free.
  if (!block) throw std::bad_alloc();
  AArgv = static_cast<char**>(block);
  int filled;
  // The second pass parses the same text, so it yields the same argc and bytes and fills the block
  // exactly.
  SplitCommandLine(ACommandLine.c_str(), AArgv, static_cast<char*>(block) + vectorSize, filled,
                   bytes);
  AArgv[argc] = nullptr;
  // An exception from the callback leaves AArgv set, so the caller still frees it.
  return ACallback.Assigned() ? ACallback(argc, AArgv) : argc;
}

void free_cmdline(char** AArgv) { std::free(AArgv); }

std::string QuoteArgument(const std::string& AArgument) {
  // An empty argument is quoted to "" so that it survives as an argument of its own.
  if (!AArgument.empty() && AArgument.find_first_of(" \t\"") == std::string::npos) return AArgument;
  std::string s = "\"";
  std::size_t backslashes = 0;
  for (const char c : AArgument) {
    if (c == '\\') {
      backslashes++;
      continue;
    }
    // backslashes before a quote are doubled, and one more makes the quote literal
    s.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    s += c;
  }
  s.append(backslashes * 2, '\\');  // before the closing quote
  return s + "\"";
}

HWND AllocMsgHWnd(Platform::TWndMethod AMethod) {
  return Platform::CreateMsgWindow("QorvaneMsgWindow", AMethod);
}

void MySynchronize(const Platform::TThreadMethod& AMethod) {
  if (!AMethod.Assigned()) return;
  if (GEnabledSynchronize.load() && !Platform::IsMainThread())
    Platform::SendToMainThread([&AMethod] { AMethod(); });
  else
    AMethod();
}

bool MyProcessMessages() {
  // Only the main thread drains its own queue.
  if (!Platform::IsMainThread()) return false;
  return Platform::ProcessMainThreadQueue();
}

// ---- Files and paths -----------------------------------------------------------------------

TPathFileName ExeName() {
  char buf[PATH_MAX];
  // readlink does not add a terminating zero, so the returned length builds the string; a failure
  // (-1) gives an empty name.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? TPathFileName(buf, static_cast<size_t>(n)) : TPathFileName();
}

TPathFileName ExePath() {
  const TPathFileName name = ExeName();
  // When there is no '/', npos + 1 wraps to 0: ExePath gives an empty string and ExeFile the whole
  // name.
  return name.substr(0, name.rfind('/') + 1);
}

TPathFileName ExeFile() {
  const TPathFileName name = ExeName();
  return name.substr(name.rfind('/') + 1);
}

std::int64_t GetFileSize(const TPathFileName& AFileName) {
  struct stat st;
  // Directories and devices count as missing, like absent files.
  if (AFileName.empty() || ::stat(AFileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return -1;
  return st.st_size;
}

std::string FileSizeToStr(std::int64_t ASize) {
  // The comparisons are strict: exactly 1,073,741,824 gives "1024.00 MB", and 1,024 gives "1024
  // Byte". 1,536 gives "1.50 KB".
  if (ASize > 1073741824) return Platform::Format("%.2f GB", ASize / 1073741824.0);
  if (ASize > 1048576) return Platform::Format("%.2f MB", ASize / 1048576.0);
  if (ASize >= 1025) return Platform::Format("%.2f KB", ASize / 1024.0);
  return Platform::Format("%lld Byte", static_cast<long long>(ASize));
}

std::string Fetch(std::string& AText, const std::string& ADelimiter, bool ADelete) {
  // An empty delimiter counts as not found; find would otherwise match at position 0.
  const size_t pos = ADelimiter.empty() ? std::string::npos : AText.find(ADelimiter);
  if (pos == std::string::npos) {
    std::string result = AText;
    if (ADelete) AText.clear();
    return result;
  }
  std::string result = AText.substr(0, pos);
  // The delimiter goes too: "a=b=c" with "=" returns "a" and leaves "b=c".
  if (ADelete) AText.erase(0, pos + ADelimiter.size());
  return result;
}

// ---- Time ----------------------------------------------------------------------------------

std::string GetTimeZoneAbbreviation() {
  return GetTimeZoneAbbreviation(Platform::GetTimeZoneBias());
}

std::string GetTimeZoneAbbreviation(int ABiasMinutes) {
  if (ABiasMinutes == 0) return "UTC";
  // The bias is UTC minus local time: a negative bias lies east of UTC.
  const int minutes = ABiasMinutes < 0 ? -ABiasMinutes : ABiasMinutes;
  // A bias of -330 gives minutes 330 and so "UTC+05:30".
  return Platform::Format("%s%s%.2d:%.2d", "UTC", ABiasMinutes < 0 ? "+" : "-", minutes / 60,
                          minutes % 60);
}

// The bias is in minutes and a date-time in days: -480 / 1440 gives +0.333 days.
double DateTimeOffset() { return -Platform::GetTimeZoneBias() / 1440.0; }

std::int64_t DateTimeToUnix(Platform::TDateTime AValue) {
  return std::llround((AValue - Platform::UnixDateDelta) * 86400.0);
}

std::int64_t DateTimeToUnixEx(Platform::TDateTime AValue) {
  // Subtracting the zone's offset turns the local date-time into UTC before converting.
  return DateTimeToUnix(AValue - DateTimeOffset());
}

Platform::TDateTime UnixToDateTime(std::int64_t ASeconds) {
  return static_cast<double>(ASeconds) / 86400.0 + Platform::UnixDateDelta;
}

Platform::TDateTime UnixToDateTimeEx(std::int64_t ASeconds) {
  return UnixToDateTime(ASeconds) + DateTimeOffset();
}

std::string LogDateTime(Platform::TDateTime AValue, const std::string& AFormat) {
  return Platform::FormatDateTime(AFormat, AValue);
}

namespace {
std::atomic<std::int64_t> gLastCounter{0};
}

std::string CountTimeTickEx() {
  const std::int64_t now = Platform::QueryPerformanceCounter();
  const std::int64_t frequency = Platform::QueryPerformanceFrequency();
  // exchange stores now and returns the previous value in one step, so concurrent callers each
  // measure from a distinct start.
  const std::int64_t delta = now - gLastCounter.exchange(now);
  // Split to keep delta * 1,000,000 from overflowing for large counter values.
  const std::int64_t micro =
      delta / frequency * 1000000 + delta % frequency * 1000000 / frequency;
  return std::to_string(micro);
}

std::string GetCompiler() {
// Two levels of macro make the version macros expand before # turns them into text.
#define OSTREVAN_STR2(x) #x
#define OSTREVAN_STR(x) OSTREVAN_STR2(x)
#if defined(__clang__)
  std::string name = "Clang " OSTREVAN_STR(__clang_major__) "." OSTREVAN_STR(
      __clang_minor__) "." OSTREVAN_STR(__clang_patchlevel__);
#elif defined(__GNUC__)
  std::string name = "GCC " OSTREVAN_STR(__GNUC__) "." OSTREVAN_STR(
      __GNUC_MINOR__) "." OSTREVAN_STR(__GNUC_PATCHLEVEL__);
#else
  std::string name = "a C++ compiler";
#endif
#undef OSTREVAN_STR
#undef OSTREVAN_STR2
  // the language edition the build was compiled as: the year's last two digits
  const long edition = __cplusplus / 100 % 100;
  return name + " (C++" + std::to_string(edition) + ", Linux x86-64)";
}

// ---- C strings and integers ------------------------------------------------------------------

namespace {
bool IsAsciiAlnum(char C) {
  return (C >= '0' && C <= '9') || (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z');
}

int DigitValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'z') return C - 'a' + 10;
  return C - 'A' + 10;
}
}  // namespace

std::int64_t my_strtoll(const char* AText, char** AEnd, int ABase) {
  if (!AText) {
    if (AEnd) *AEnd = nullptr;
    return 0;
  }
  const char* p = AText;
  while (*p == ' ' || (*p >= 9 && *p <= 13)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int base = ABase;
  if ((ABase == 0 || ABase == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    p += 2;
    base = 16;
  } else if (ABase == 0) {
    base = 10;
  }
  const char* digits = p;
  while (IsAsciiAlnum(*p)) ++p;
  if (AEnd) *AEnd = const_cast<char*>(p);
  if (base < 2 || base > 36) return 0;

  // A negative value may reach a magnitude of 2^63, so INT64_MIN parses exactly.
  const std::uint64_t limit =
      negative ? static_cast<std::uint64_t>(INT64_MAX) + 1 : static_cast<std::uint64_t>(INT64_MAX);
  std::uint64_t value = 0;
  for (const char* q = digits; q < p; ++q) {
    const unsigned d = static_cast<unsigned>(DigitValue(*q));
    if (d >= static_cast<unsigned>(base)) break;
    // value * base + d exceeds limit exactly when value > (limit - d) / base. In base 10,
    // positive, value 922337203685477580 with d 8 exceeds 922337203685477579, so the result
    // saturates.
    if (value > (limit - d) / static_cast<unsigned>(base)) return negative ? INT64_MIN : INT64_MAX;
    value = value * static_cast<unsigned>(base) + d;
  }
  // Unsigned 0 - value wraps to the two's-complement pattern, which for 2^63 is INT64_MIN.
  return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

int MyStrSpn(const char* AText, const char* ASet) {
  if (!AText || !ASet) return 0;
  int n = 0;
  for (; AText[n]; ++n) {
    const char* s = ASet;
    while (*s && *s != AText[n]) ++s;
    // The first byte that is not in the set ends the run, so an empty set gives 0.
    if (!*s) break;
  }
  return n;
}

int MyStrLen(const char* AText) {
  if (!AText) return 0;
  int n = 0;
  while (AText[n]) ++n;
  return n;
}

int MySAR(int AValue, std::uint8_t AShift) {
  const int shift = AShift % 32;
  if (AValue >= 0) return AValue >> shift;
  // 64-bit division truncates toward zero: -7 shifted by 1 gives -3, where an arithmetic shift
  // would give -4.
  return static_cast<int>(static_cast<std::int64_t>(AValue) / (std::int64_t{1} << shift));
}

bool isprint(std::uint8_t AChar) { return AChar >= 32 && AChar <= 126; }

int mid_pred(int A, int B, int C) {
  const int lo = A < B ? A : B, hi = A < B ? B : A;
  // Clamping C into [min(A,B), max(A,B)] yields the median: (3,9,5) gives 5 and (3,9,1) gives 3.
  return C < lo ? lo : (C > hi ? hi : C);
}

std::int64_t mid_pred(std::int64_t A, std::int64_t B, std::int64_t C) {
  const std::int64_t lo = A < B ? A : B, hi = A < B ? B : A;
  return C < lo ? lo : (C > hi ? hi : C);
}

// __builtin_ctz is undefined for 0, hence the explicit 32.
int stdc_trailing_zeros(Cardinal AValue) { return AValue ? __builtin_ctz(AValue) : 32; }

int stdc_count_ones(Cardinal AValue) { return __builtin_popcount(AValue); }

const char* IIF(bool ACondition, const char* AThen, const char* AElse) {
  return ACondition ? AThen : AElse;
}

int IIF(bool ACondition, int AThen, int AElse) { return ACondition ? AThen : AElse; }

std::int64_t IIF(bool ACondition, std::int64_t AThen, std::int64_t AElse) {
  return ACondition ? AThen : AElse;
}

}  // namespace MyUtils
