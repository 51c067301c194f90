// The process-wide library loader.
//
// FFLoader loads, checks and unloads the FFmpeg libraries, the C run-time, SDL2 and
// SoundTouch, and reports their versions, licences and configurations. When it binds
// libavutil it has the log worker (runtime/FFLogWorker.h) install its av_log callback,
// and when all seven FFmpeg libraries are first loaded it logs the banner once.
// No locking: loading and unloading belong to the main thread while no conversion or
// playback runs.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>

#include "platform/Object.h"
#include "platform/Strings.h"
#include "platform/Types.h"

namespace FFLoad {

using Platform::Cardinal;

// ---- Libraries --------------------------------------------------------------------

enum TLibrary : std::uint8_t {
  avUtil,
  swScale,
  swResample,
  avCodec,
  avFormat,
  avFilter,
  avDevice,
  myUtil,  // the C run-time library
  SDL2,
  libSoundTouch
};
constexpr int CLibraryCount = 10;

// A set of libraries (one bit per TLibrary).
class TLibraries {
 public:
  constexpr TLibraries() = default;
  constexpr TLibraries(std::initializer_list<TLibrary> ALibraries) {
    for (TLibrary lib : ALibraries) FBits |= Bit(lib);
  }
  constexpr bool Contains(TLibrary ALibrary) const { return (FBits & Bit(ALibrary)) != 0; }
  constexpr bool Empty() const { return FBits == 0; }
  constexpr std::uint16_t Bits() const { return FBits; }
  constexpr TLibraries operator+(TLibraries AOther) const { return FromBits(FBits | AOther.FBits); }
  constexpr TLibraries operator-(TLibraries AOther) const { return FromBits(FBits & ~AOther.FBits); }
  constexpr TLibraries operator*(TLibraries AOther) const { return FromBits(FBits & AOther.FBits); }
  constexpr bool operator==(const TLibraries&) const = default;

 private:
  static constexpr std::uint16_t Bit(TLibrary ALibrary) {
    return static_cast<std::uint16_t>(1u << ALibrary);
  }
  static constexpr TLibraries FromBits(unsigned ABits) {
    TLibraries result;
    result.FBits = static_cast<std::uint16_t>(ABits);
    return result;
  }
  std::uint16_t FBits = 0;
};

inline constexpr TLibraries CFFmpegLibraries{avUtil, swScale, swResample, avCodec,
                                             avFormat, avFilter, avDevice};
inline constexpr TLibraries CDecoderLibraries = CFFmpegLibraries + TLibraries{myUtil};
inline constexpr TLibraries CEncoderLibraries = CDecoderLibraries;
inline constexpr TLibraries CPlayerLibraries = CDecoderLibraries + TLibraries{SDL2};
inline constexpr TLibraries CAllLibraries = CPlayerLibraries + TLibraries{libSoundTouch};

// Unpack FFmpeg's packed version integer (major << 16 | minor << 8 | micro). The names
// are parenthesised so that FFmpeg's macros of the same names leave them alone.
constexpr Cardinal(AV_VERSION_MAJOR)(Cardinal AVersion) { return AVersion >> 16; }
constexpr Cardinal(AV_VERSION_MINOR)(Cardinal AVersion) { return (AVersion >> 8) & 0xFF; }
constexpr Cardinal(AV_VERSION_MICRO)(Cardinal AVersion) { return AVersion & 0xFF; }

// Title and notice of the version banner.
inline constexpr const char* CBannerTitle = "Ostrevan media components";
inline constexpr const char* CBannerNotice = "Copyright (c) the Ostrevan developers";

class TFFLoader : public Platform::TObject {
 public:
  TFFLoader();

  std::string GetLastErrMsg() const;
  std::string GetLibraryPath() const;
  // Stores the folder the libraries are loaded from; nothing else.
  void SetLibraryPath(const std::string& APath);
  // The override when one is set, else the platform's file name (libavcodec.so.62).
  std::string GetLibraryName(TLibrary ALibrary) const;
  // Unloads the library, then stores the override (it may hold a directory).
  void SetLibraryName(TLibrary ALibrary, const std::string& AName);
  bool GetInstallLogger() const { return FInstallLogger; }
  void SetInstallLogger(bool AValue) { FInstallLogger = AValue; }

  // The version the system was built against; 0xFFFFFFFF for the non-FFmpeg libraries.
  Cardinal GetLibBuildVer(TLibrary ALibrary) const;
  // The loaded library's own version; 0 when unbound or not an FFmpeg library.
  Cardinal GetLibFileVer(TLibrary ALibrary) const;
  // "%d.%d.%d" for an FFmpeg library, else "N/A".
  std::string GetLibBuildVerStr(TLibrary ALibrary) const;
  std::string GetLibFileVerStr(TLibrary ALibrary) const;
  std::string GetLibLicense(TLibrary ALibrary) const;
  std::string GetLibConfiguration(TLibrary ALibrary) const;
  // True when every FFmpeg library that reports a configuration reports the same one.
  bool CheckLibConfigurations() const;

  bool Load(TLibrary ALibrary);
  // Loads the members in enumeration order; on a failure unloads the members this call
  // loaded (libraries loaded before stay loaded) and returns False.
  bool Load(TLibraries ALibraries);
  bool Loaded(TLibrary ALibrary) const;
  bool Loaded(TLibraries ALibraries) const;
  void Unload(TLibrary ALibrary);
  void Unload(TLibraries ALibraries);
  // Raises Platform::Exception "Library %s not loaded." for the first missing member.
  void CheckLibAV(TLibraries ALibraries) const;

  // What the loaded FFmpeg build supports, through the information printers.
  int GetBSFs(Platform::TStringList& AList);
  int GetCodecs(Platform::TStringList& AList);
  int GetDecoders(Platform::TStringList& AList);
  int GetDemuxers(Platform::TStringList& AList);
  int GetDevices(Platform::TStringList& AList);
  int GetEncoders(Platform::TStringList& AList);
  int GetFilters(Platform::TStringList& AList);
  int GetFormats(Platform::TStringList& AList);
  int GetLayouts(Platform::TStringList& AList);
  int GetMuxers(Platform::TStringList& AList);
  int GetPixFmts(Platform::TStringList& AList);
  int GetProtocols(Platform::TStringList& AList);
  int GetSampleFmts(Platform::TStringList& AList);
  int GetDispositions(Platform::TStringList& AList);
  int GetColors(Platform::TStringList& AList);

 private:
  bool FInstallLogger = true;
};

// The process-wide loader, alive from the unit's initialization to its finalization
// (see TUnitInit).
extern TFFLoader* FFLoader;

// Module initialization and finalization of the unit. Every source that includes this
// header holds one counted instance, so the unit is initialized before the first of
// them and finalized after the last of them.
struct TUnitInit {
  TUnitInit();
  ~TUnitInit();
};
static TUnitInit GFFLoadInit;

}  // namespace FFLoad
