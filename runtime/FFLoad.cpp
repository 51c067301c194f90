/*
 * Loads the FFmpeg libraries and a few helper libraries on demand, binds each one's entry points
 * through its stub unit, and reports their versions, licences and configurations. A fixed table
 * gives each library's file-name rule and its Fixup/Unfix routines. The state for each library
 * (handle, fixed-up flag, name override), the last error text and the library folder live in one
 * process-wide TUnitState, created by the first TUnitInit and freed by the last, so every
 * TFFLoader method needs the unit initialized. Load opens the file and then fixes up the stubs; a
 * failure in either step leaves the library unloaded and sets LastErrMsg. Loading avutil can
 * install the log callback, and the banner is shown once, the first time all FFmpeg libraries are
 * loaded.
 */
#include "runtime/FFLoad.h"

#include <exception>
#include <string>

extern "C" {
#include <libavcodec/version.h>
#include <libavdevice/version.h>
#include <libavfilter/version.h>
#include <libavformat/version.h>
#include <libavutil/version.h>
#include <libswresample/version.h>
#include <libswscale/version.h>
}

#include "platform/Exception.h"
#include "platform/Format.h"
#include "runtime/AVCodecStubs.h"
#include "runtime/AVDeviceStubs.h"
#include "runtime/AVFilterStubs.h"
#include "runtime/AVFormatStubs.h"
#include "runtime/AVUtilStubs.h"
#include "runtime/FFLogWorker.h"
#include "runtime/MyUtilStubs.h"
#include "runtime/MyUtils.h"
#include "runtime/OptCommon.h"
#include "runtime/SDL2Stubs.h"
#include "runtime/SoundTouchStubs.h"
#include "runtime/SwResampleStubs.h"
#include "runtime/SwScaleStubs.h"

namespace FFLoad {

// The one loader instance: created with the unit state by InitializeUnit and reset to nullptr by
// FinalizeUnit.
TFFLoader* FFLoader = nullptr;

namespace {

using Platform::HMODULE;

// ---- Library table ---------------------------------------------------------------------

using TFixupProc = void (*)(const std::string& ALibName, HMODULE AHandle);
using TUnfixProc = void (*)();

// One fixed row per library; the table is indexed by TLibrary (CLibraryTable[ALibrary]), so its
// rows must stay in the enum's order.
struct TLibraryRow {
  TLibrary Lib;
  const char* BaseName;
  bool NoPath;           // loaded by bare name, never from the library folder
  int Major;             // -1: none
  const char* FileName;  // the platform's fixed file name; nullptr: "lib" base ".so." major
  TFixupProc Fixup;
  TUnfixProc Unfix;
};

// Worked example: the avutil row has no FileName and Major 60, so GetLibraryName gives
// "libavutil.so.60"; libc is NoPath, so it is always opened by its bare name.
const TLibraryRow CLibraryTable[CLibraryCount] = {
    {avUtil, "avutil", false, 60, nullptr, AVUtilStubs::AVUtilFixupStubs,
     AVUtilStubs::AVUtilUnfixStubs},
    {swScale, "swscale", false, 9, nullptr, SwScaleStubs::SwScaleFixupStubs,
     SwScaleStubs::SwScaleUnfixStubs},
    {swResample, "swresample", false, 6, nullptr, SwResampleStubs::SwResampleFixupStubs,
     SwResampleStubs::SwResampleUnfixStubs},
    {avCodec, "avcodec", false, 62, nullptr, AVCodecStubs::AVCodecFixupStubs,
     AVCodecStubs::AVCodecUnfixStubs},
    {avFormat, "avformat", false, 62, nullptr, AVFormatStubs::AVFormatFixupStubs,
     AVFormatStubs::AVFormatUnfixStubs},
    {avFilter, "avfilter", false, 11, nullptr, AVFilterStubs::AVFilterFixupStubs,
     AVFilterStubs::AVFilterUnfixStubs},
    {avDevice, "avdevice", false, 62, nullptr, AVDeviceStubs::AVDeviceFixupStubs,
     AVDeviceStubs::AVDeviceUnfixStubs},
    {myUtil, "libc", true, -1, "libc.so.6", MyUtilStubs::MyUtilFixupStubs,
     MyUtilStubs::MyUtilUnfixStubs},
    {SDL2, "SDL2", false, -1, "libSDL2-2.0.so.0", SDL2Stubs::SDL2FixupStubs,
     SDL2Stubs::SDL2UnfixStubs},
    {libSoundTouch, "SoundTouch", false, -1, "libSoundTouchDll.so.1",
     SoundTouchStubs::SoundTouchFixupStubs, SoundTouchStubs::SoundTouchUnfixStubs},
};

// The build versions that GetLibBuildVer reports come from these same headers, so this keeps the
// file names the loader opens in step with the code it was built against.
static_assert(LIBAVUTIL_VERSION_MAJOR == 60 && LIBSWSCALE_VERSION_MAJOR == 9 &&
              LIBSWRESAMPLE_VERSION_MAJOR == 6 && LIBAVCODEC_VERSION_MAJOR == 62 &&
              LIBAVFORMAT_VERSION_MAJOR == 62 && LIBAVFILTER_VERSION_MAJOR == 11 &&
              LIBAVDEVICE_VERSION_MAJOR == 62,
              "the library table's major versions follow the FFmpeg headers");

// Mutable status for each library; Loaded requires both Handle and Fixuped.
struct TLibraryStatus {
  TLibrary Lib;
  std::string Name;  // the host's file name override, empty when none
  HMODULE Handle = nullptr;
  bool Fixuped = false;
};

// ---- Unit state ------------------------------------------------------------------------

// Everything the unit keeps process-wide, created by the unit's initialization and freed
// by its finalization.
struct TUnitState {
  std::string LastErrMsg;
  std::string LibraryPath;
  TLibraryStatus LibStatus[CLibraryCount];
  bool BannerShown = false;

  TUnitState() {
    for (int i = 0; i < CLibraryCount; ++i) LibStatus[i].Lib = static_cast<TLibrary>(i);
  }
};

int GInitCount = 0;            // constant-initialized: safe before any constructor
TUnitState* GState = nullptr;  // alive between initialization and finalization

// Dereferences GState unchecked: valid only between InitializeUnit and FinalizeUnit.
TUnitState& S() { return *GState; }

}  // namespace

// ---- TFFLoader -------------------------------------------------------------------------

namespace {

// Keeps the trailing slash: "/opt/lib/libx.so" gives "/opt/lib/", and a bare name gives "".
std::string ExtractFilePath(const std::string& AName) {
  const size_t slash = AName.rfind('/');
  return slash == std::string::npos ? std::string() : AName.substr(0, slash + 1);
}

std::string ExtractFileName(const std::string& AName) {
  const size_t slash = AName.rfind('/');
  return slash == std::string::npos ? AName : AName.substr(slash + 1);
}

// An empty path would become "/"; Load calls this only with a non-empty LibraryPath.
std::string IncludeTrailingPathDelimiter(const std::string& APath) {
  return !APath.empty() && APath.back() == '/' ? APath : APath + '/';
}

// The parentheses around the macro names stop function-like macros of those names from expanding.
// With FFmpeg's packing, AV_VERSION_INT(60,3,100) prints as "60.3.100".
std::string VersionString(Cardinal AVersion) {
  return Platform::Format("%u.%u.%u", (AV_VERSION_MAJOR)(AVersion), (AV_VERSION_MINOR)(AVersion),
                          (AV_VERSION_MICRO)(AVersion));
}

// nullptr from a library call becomes an empty string.
std::string Text8(const char* AText) { return AText ? std::string(AText) : std::string(); }

}  // namespace

TFFLoader::TFFLoader() = default;

std::string TFFLoader::GetLastErrMsg() const { return S().LastErrMsg; }
std::string TFFLoader::GetLibraryPath() const { return S().LibraryPath; }
void TFFLoader::SetLibraryPath(const std::string& APath) { S().LibraryPath = APath; }

// Precedence: the host's override first, then the row's fixed file name, then the "lib" base
// ".so." major pattern.
std::string TFFLoader::GetLibraryName(TLibrary ALibrary) const {
  const TLibraryStatus& st = S().LibStatus[ALibrary];
  if (!st.Name.empty()) return st.Name;
  const TLibraryRow& row = CLibraryTable[ALibrary];
  if (row.FileName) return row.FileName;
  return Platform::Format("lib%s.so.%d", row.BaseName, row.Major);
}

// Unloads first, so a library already open under the old name is released and the next Load uses
// the new name.
void TFFLoader::SetLibraryName(TLibrary ALibrary, const std::string& AName) {
  Unload(ALibrary);
  S().LibStatus[ALibrary].Name = AName;
}

// Versions taken at build time from the headers; a non-FFmpeg library gives all bits set.
Cardinal TFFLoader::GetLibBuildVer(TLibrary ALibrary) const {
  switch (ALibrary) {
    case avUtil: return LIBAVUTIL_VERSION_INT;
    case swScale: return LIBSWSCALE_VERSION_INT;
    case swResample: return LIBSWRESAMPLE_VERSION_INT;
    case avCodec: return LIBAVCODEC_VERSION_INT;
    case avFormat: return LIBAVFORMAT_VERSION_INT;
    case avFilter: return LIBAVFILTER_VERSION_INT;
    case avDevice: return LIBAVDEVICE_VERSION_INT;
    default: return 0xFFFFFFFFu;
  }
}

// Asks the loaded library itself through its stub; 0 while the stub is unbound, which is the case
// while the library is not loaded.
Cardinal TFFLoader::GetLibFileVer(TLibrary ALibrary) const {
  switch (ALibrary) {
    case avUtil: return AVUtilStubs::avutil_version ? AVUtilStubs::avutil_version() : 0;
    case swScale: return SwScaleStubs::swscale_version ? SwScaleStubs::swscale_version() : 0;
    case swResample:
      return SwResampleStubs::swresample_version ? SwResampleStubs::swresample_version() : 0;
    case avCodec: return AVCodecStubs::avcodec_version ? AVCodecStubs::avcodec_version() : 0;
    case avFormat: return AVFormatStubs::avformat_version ? AVFormatStubs::avformat_version() : 0;
    case avFilter: return AVFilterStubs::avfilter_version ? AVFilterStubs::avfilter_version() : 0;
    case avDevice: return AVDeviceStubs::avdevice_version ? AVDeviceStubs::avdevice_version() : 0;
    default: return 0;
  }
}

// Non-FFmpeg libraries have no version here and give "N/A".
std::string TFFLoader::GetLibBuildVerStr(TLibrary ALibrary) const {
  return CFFmpegLibraries.Contains(ALibrary) ? VersionString(GetLibBuildVer(ALibrary)) : "N/A";
}

std::string TFFLoader::GetLibFileVerStr(TLibrary ALibrary) const {
  return CFFmpegLibraries.Contains(ALibrary) ? VersionString(GetLibFileVer(ALibrary)) : "N/A";
}

// Each case returns from inside the macro; an unbound stub gives an empty text.
std::string TFFLoader::GetLibLicense(TLibrary ALibrary) const {
#define OSTREVAN_LICENSE(unit, fn) return unit::fn ? Text8(unit::fn()) : std::string();
  switch (ALibrary) {
    case avUtil: OSTREVAN_LICENSE(AVUtilStubs, avutil_license)
    case swScale: OSTREVAN_LICENSE(SwScaleStubs, swscale_license)
    case swResample: OSTREVAN_LICENSE(SwResampleStubs, swresample_license)
    case avCodec: OSTREVAN_LICENSE(AVCodecStubs, avcodec_license)
    case avFormat: OSTREVAN_LICENSE(AVFormatStubs, avformat_license)
    case avFilter: OSTREVAN_LICENSE(AVFilterStubs, avfilter_license)
    case avDevice: OSTREVAN_LICENSE(AVDeviceStubs, avdevice_license)
    default: return std::string();
  }
#undef OSTREVAN_LICENSE
}

std::string TFFLoader::GetLibConfiguration(TLibrary ALibrary) const {
#define OSTREVAN_CONFIGURATION(unit, fn) return unit::fn ? Text8(unit::fn()) : std::string();
  switch (ALibrary) {
    case avUtil: OSTREVAN_CONFIGURATION(AVUtilStubs, avutil_configuration)
    case swScale: OSTREVAN_CONFIGURATION(SwScaleStubs, swscale_configuration)
    case swResample: OSTREVAN_CONFIGURATION(SwResampleStubs, swresample_configuration)
    case avCodec: OSTREVAN_CONFIGURATION(AVCodecStubs, avcodec_configuration)
    case avFormat: OSTREVAN_CONFIGURATION(AVFormatStubs, avformat_configuration)
    case avFilter: OSTREVAN_CONFIGURATION(AVFilterStubs, avfilter_configuration)
    case avDevice: OSTREVAN_CONFIGURATION(AVDeviceStubs, avdevice_configuration)
    default: return std::string();
  }
#undef OSTREVAN_CONFIGURATION
}

// The first non-empty configuration in this order is the reference. Libraries that are unloaded or
// that report nothing give empty texts and are skipped, so the result is true when none reports
// anything.
bool TFFLoader::CheckLibConfigurations() const {
  static constexpr TLibrary order[] = {avUtil, avCodec, avFormat, avDevice,
                                       avFilter, swScale, swResample};
  std::string reference;
  for (TLibrary lib : order) {
    reference = GetLibConfiguration(lib);
    if (!reference.empty()) break;
  }
  if (reference.empty()) return true;
  for (TLibrary lib : order) {
    const std::string configuration = GetLibConfiguration(lib);
    if (!configuration.empty() && configuration != reference) return false;
  }
  return true;
}

bool TFFLoader::Load(TLibrary ALibrary) {
  TUnitState& s = S();
  TLibraryStatus& st = s.LibStatus[ALibrary];
  const TLibraryRow& row = CLibraryTable[ALibrary];
  if (!st.Handle) {
    std::string name = GetLibraryName(ALibrary);
    std::string directory = ExtractFilePath(name);
    // The library folder is used only for a name without a directory of its own, and never for a
    // NoPath row.
    if (directory.empty() && !s.LibraryPath.empty() && !row.NoPath)
      directory = IncludeTrailingPathDelimiter(s.LibraryPath);
    name = ExtractFileName(name);
    Cardinal code = 0;
    // On failure, code receives the system error number used to build the message below.
    HMODULE handle = MyUtils::MyLoadLibrary(directory, name, code);
    if (!handle) {
      std::string message = Platform::SysErrorMessage(code);
      const std::string full = directory + name;
      // Puts the full path in place of each "%1" in the system message; the search resumes after
      // the inserted path, so a path that itself contains "%1" is not replaced again.
      for (size_t at = message.find("%1"); at != std::string::npos;
           at = message.find("%1", at + full.size()))
        message.replace(at, 2, full);
      s.LastErrMsg = Platform::Format("Load library %s error(#%d): %s", full.c_str(),
                                      static_cast<int>(code), message.c_str());
      return false;
    }
    st.Handle = handle;
  }
  if (!st.Fixuped) {
    Platform::Check(row.Fixup != nullptr, "FFLoad", 759);
    try {
      // The fixup gets the configured name, which may include a directory, not the bare file name
      // used to open it.
      row.Fixup(GetLibraryName(ALibrary), st.Handle);
      st.Fixuped = true;
    } catch (const std::exception& e) {
      // Undoes any partial binding so no stub is left half set; the exception text becomes the
      // last error.
      if (row.Unfix) row.Unfix();
      s.LastErrMsg = e.what();
    }
  }
  // A library whose stubs could not be bound is closed, so the next Load opens it again from
  // scratch.
  if (!st.Fixuped) Unload(ALibrary);
  const bool result = st.Fixuped;
  // The log callback is installed again on each successful avutil load, only when FInstallLogger
  // is set and the log worker exists.
  if (result && ALibrary == avUtil && FInstallLogger && FFLogWorker::VEDovedo)
    FFLogWorker::VEDovedo->InstallAVLogCallback();
  // BannerShown is never cleared by Unload, so the banner appears once per unit lifetime.
  if (!s.BannerShown && Loaded(CFFmpegLibraries)) {
    s.BannerShown = true;
    OptCommon::show_banner();
  }
  return result;
}

// Loads in enum order, not in the order the set was written; an empty set fails the check.
bool TFFLoader::Load(TLibraries ALibraries) {
  Platform::Check(!ALibraries.Empty(), "FFLoad", 786);
  TLibraries loadedHere;
  for (int i = 0; i < CLibraryCount; ++i) {
    const TLibrary lib = static_cast<TLibrary>(i);
    if (!ALibraries.Contains(lib)) continue;
    const bool before = Loaded(lib);
    if (!Load(lib)) {
      // Only what this call loaded goes again: earlier users keep their libraries.
      if (!loadedHere.Empty()) Unload(loadedHere);
      return false;
    }
    // A library that was already loaded before this call is not recorded, so a rollback leaves it
    // loaded.
    if (!before) loadedHere = loadedHere + TLibraries{lib};
  }
  return true;
}

bool TFFLoader::Loaded(TLibrary ALibrary) const {
  const TLibraryStatus& st = S().LibStatus[ALibrary];
  return st.Handle != nullptr && st.Fixuped;
}

bool TFFLoader::Loaded(TLibraries ALibraries) const {
  Platform::Check(!ALibraries.Empty(), "FFLoad", 816);
  for (int i = 0; i < CLibraryCount; ++i) {
    const TLibrary lib = static_cast<TLibrary>(i);
    if (ALibraries.Contains(lib) && !Loaded(lib)) return false;
  }
  return true;
}

// Unfix runs before the handle is freed, so the stubs are unbound before their library is
// unmapped; calling this on an unloaded library does nothing.
void TFFLoader::Unload(TLibrary ALibrary) {
  TLibraryStatus& st = S().LibStatus[ALibrary];
  const TLibraryRow& row = CLibraryTable[ALibrary];
  if (st.Fixuped) {
    if (row.Unfix) row.Unfix();
    st.Fixuped = false;
  }
  if (st.Handle) {
    MyUtils::MyFreeLibrary(st.Handle);
    st.Handle = nullptr;
  }
}

void TFFLoader::Unload(TLibraries ALibraries) {
  Platform::Check(!ALibraries.Empty(), "FFLoad", 862);
  for (int i = 0; i < CLibraryCount; ++i) {
    const TLibrary lib = static_cast<TLibrary>(i);
    if (ALibraries.Contains(lib)) Unload(lib);
  }
}

// Throws for the first missing library in enum order.
void TFFLoader::CheckLibAV(TLibraries ALibraries) const {
  for (int i = 0; i < CLibraryCount; ++i) {
    const TLibrary lib = static_cast<TLibrary>(i);
    if (ALibraries.Contains(lib) && !Loaded(lib))
      throw Platform::Exception(
          Platform::Format("Library %s not loaded.", CLibraryTable[lib].BaseName));
  }
}

// Each list method needs every FFmpeg library plus myUtil, and throws if one is missing; it
// returns the printer's result.
#define OSTREVAN_LIST_METHOD(method, printer)                   \
  int TFFLoader::method(Platform::TStringList& AList) {         \
    CheckLibAV(CFFmpegLibraries + TLibraries{myUtil});          \
    return OptCommon::printer(AList);                           \
  }
OSTREVAN_LIST_METHOD(GetBSFs, show_bsfs)
OSTREVAN_LIST_METHOD(GetCodecs, show_codecs)
OSTREVAN_LIST_METHOD(GetDecoders, show_decoders)
OSTREVAN_LIST_METHOD(GetDemuxers, show_demuxers)
OSTREVAN_LIST_METHOD(GetDevices, show_devices)
OSTREVAN_LIST_METHOD(GetEncoders, show_encoders)
OSTREVAN_LIST_METHOD(GetFilters, show_filters)
OSTREVAN_LIST_METHOD(GetFormats, show_formats)
OSTREVAN_LIST_METHOD(GetLayouts, show_layouts)
OSTREVAN_LIST_METHOD(GetMuxers, show_muxers)
OSTREVAN_LIST_METHOD(GetPixFmts, show_pix_fmts)
OSTREVAN_LIST_METHOD(GetProtocols, show_protocols)
OSTREVAN_LIST_METHOD(GetSampleFmts, show_sample_fmts)
OSTREVAN_LIST_METHOD(GetDispositions, show_dispositions)
OSTREVAN_LIST_METHOD(GetColors, show_colors)
#undef OSTREVAN_LIST_METHOD

// ---- Initialization and finalization ---------------------------------------------------

namespace {

void InitializeUnit() {
  GState = new TUnitState;
  FFLoader = new TFFLoader;
}

// The loader is deleted before the state it reads through S().
void FinalizeUnit() {
  delete FFLoader;
  FFLoader = nullptr;
  delete GState;
  GState = nullptr;
}

}  // namespace

// Reference-counted: the first instance creates the state and the last one frees it. GInitCount is
// constant-initialized, so this works from static constructors in any order.
TUnitInit::TUnitInit() {
  if (GInitCount++ == 0) InitializeUnit();
}

TUnitInit::~TUnitInit() {
  if (--GInitCount == 0) FinalizeUnit();
}

}  // namespace FFLoad
