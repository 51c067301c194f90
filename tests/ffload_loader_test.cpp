// The process-wide library loader against the real libraries of the LibAV folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/version.h>
#include <libavutil/version.h>
}

#include "LoaderTestSupport.h"
#include "platform/Exception.h"
#include "platform/Format.h"
#include "runtime/AVUtilStubs.h"
#include "runtime/FFLoad.h"
#include "runtime/FFLogWorker.h"

namespace {

using namespace FFLoad;
using namespace FFLogWorker;

// Every test reaches the one process-wide loader through this reference; FFLoader is dereferenced
// without a check, so the loader has to exist before any test runs.
TFFLoader& Loader() { return *FFLoader; }

// Loads the FFmpeg libraries and the C library; afterwards drops the overrides a test set
// and loads them again from the LibAV folder.
class FFLoaderTest : public ::testing::Test {
 protected:
  // Stops the test before its body when the decoder libraries cannot be loaded, and reports the
  // loader's last error message.
  void SetUp() override {
    ASSERT_TRUE(LoaderTestSupport::RequireLoaded(CDecoderLibraries)) << Loader().GetLastErrMsg();
  }
  // Each overridden name is cleared with an empty string before the reload, so the libraries come
  // back under their default file names from the LibAV folder. The reload is an EXPECT so that a
  // failed restore is reported without cutting teardown short.
  void TearDown() override {
    for (TLibrary lib : FOverridden) Loader().SetLibraryName(lib, "");
    EXPECT_TRUE(LoaderTestSupport::RequireLoaded(CDecoderLibraries)) << Loader().GetLastErrMsg();
  }
  // The library is recorded before its name is set, so TearDown clears it even if the test stops
  // right after this call. A library overridden twice is recorded twice, and is then simply
  // cleared twice.
  void Override(TLibrary ALibrary, const std::string& AName) {
    FOverridden.push_back(ALibrary);
    Loader().SetLibraryName(ALibrary, AName);
  }

 private:
  std::vector<TLibrary> FOverridden;
};

// The expected names are the platform's shared-object names with their major versions, for the
// FFmpeg libraries as well as the C library, SDL2 and SoundTouch.
TEST_F(FFLoaderTest, FileNamesFollowThePlatform) {
  const struct {
    TLibrary Lib;
    const char* FileName;
  } cases[] = {
      {avUtil, "libavutil.so.60"},       {swScale, "libswscale.so.9"},
      {swResample, "libswresample.so.6"}, {avCodec, "libavcodec.so.62"},
      {avFormat, "libavformat.so.62"},   {avFilter, "libavfilter.so.11"},
      {avDevice, "libavdevice.so.62"},   {myUtil, "libc.so.6"},
      {SDL2, "libSDL2-2.0.so.0"},        {libSoundTouch, "libSoundTouchDll.so.1"},
  };
  // With no override set, GetLibraryName gives the bare default file name and no directory.
  for (const auto& c : cases) EXPECT_EQ(Loader().GetLibraryName(c.Lib), c.FileName);
}

TEST_F(FFLoaderTest, OverrideWithADirectoryLoadsFromThereWhateverTheLibraryPath) {
  ASSERT_TRUE(Loader().Loaded(avCodec));
  // A full path into the LibAV folder. The SetLibraryPath to a missing folder below shows that a
  // name carrying its own directory does not depend on the library path.
  const std::string override = std::string(OSTREVAN_LIBAV_DIR) + "/libavcodec.so.62";
  Override(avCodec, override);
  // Setting an override unloads the library and clears the stub pointers it had filled.
  EXPECT_FALSE(Loader().Loaded(avCodec)) << "setting an override unloads the library";
  EXPECT_EQ(AVCodecStubs::avcodec_version, nullptr);
  EXPECT_EQ(Loader().GetLibraryName(avCodec), override);

  // From here on, only a name that carries its own directory can still be found.
  Loader().SetLibraryPath("/nonexistent-ostrevan-folder");
  ASSERT_TRUE(Loader().Load(avCodec)) << Loader().GetLastErrMsg();
  // The version comes through the stub from the library just loaded, and it must equal the version
  // of the headers this test was built with.
  EXPECT_EQ(AVCodecStubs::avcodec_version(), static_cast<unsigned>(LIBAVCODEC_VERSION_INT));
  // A loaded library loads again without its file.
  EXPECT_TRUE(Loader().Load(avUtil));

  // A second override replaces the first one, unloads avcodec again and points at a file that does
  // not exist.
  Override(avCodec, "/nonexistent-ostrevan-folder/libavcodec-custom.so");
  EXPECT_FALSE(Loader().Load(avCodec));
  const std::string error = Loader().GetLastErrMsg();
  // rfind with position 0 returns 0 only when the message starts with this text; the system's
  // reason follows after the colon.
  EXPECT_EQ(error.rfind("Load library /nonexistent-ostrevan-folder/libavcodec-custom.so error(#79): ", 0), 0u)
      << error;
  EXPECT_NE(error.find("libavcodec-custom.so"), std::string::npos) << error;
  EXPECT_FALSE(Loader().Loaded(avCodec));
}

TEST_F(FFLoaderTest, FailedSetUnloadsOnlyWhatItLoaded) {
  ASSERT_TRUE(Loader().Loaded(CFFmpegLibraries));
  // Unloading the C library first makes it a library that the Load call below has to load itself,
  // so that its rollback can be seen.
  Loader().Unload(myUtil);
  ASSERT_FALSE(Loader().Loaded(myUtil));
  // A bare file name; the error message below shows that it is looked up in the LibAV folder.
  Override(SDL2, "libSDL2-missing.so.0");

  // The player set covers the FFmpeg libraries, the C library and SDL2, as the checks below show;
  // SDL2 fails to load.
  EXPECT_FALSE(Loader().Load(CPlayerLibraries));
  const std::string error = Loader().GetLastErrMsg();
  EXPECT_EQ(error.rfind(std::string("Load library ") + OSTREVAN_LIBAV_DIR + "/libSDL2-missing.so.0 error(#79): ", 0), 0u)
      << error;
  EXPECT_NE(error.find("libSDL2-missing.so.0: cannot open shared object file"), std::string::npos) << error;
  // The FFmpeg libraries were loaded before this call and stay usable ...
  EXPECT_TRUE(Loader().Loaded(CFFmpegLibraries));
  EXPECT_NE(AVUtilStubs::av_log, nullptr);
  EXPECT_STREQ(AVCodecStubs::avcodec_get_name(AV_CODEC_ID_MPEG4), "mpeg4");
  // ... while the C library, which this call loaded, is unloaded again.
  EXPECT_FALSE(Loader().Loaded(myUtil));
  // Unloading clears the stub pointer that the library had filled.
  EXPECT_EQ(MyUtilStubs::my_vsnprintf, nullptr);
  EXPECT_FALSE(Loader().Loaded(SDL2));
}

TEST_F(FFLoaderTest, BuildAndFileVersions) {
  const std::string built = Platform::Format("%d.%d.%d", LIBAVCODEC_VERSION_MAJOR,
                                             LIBAVCODEC_VERSION_MINOR, LIBAVCODEC_VERSION_MICRO);
  EXPECT_EQ(Loader().GetLibBuildVerStr(avCodec), built);
  // The build version is the packed LIBAVUTIL_VERSION_INT, which holds major, minor and micro in
  // one number.
  EXPECT_EQ(Loader().GetLibBuildVer(avUtil), static_cast<Cardinal>(LIBAVUTIL_VERSION_INT));
  EXPECT_EQ(Loader().GetLibFileVerStr(avCodec), built) << "the LibAV folder holds the build's own libraries";
  // The file version read from the loaded libavutil has major 60, the same number its file name
  // carries.
  EXPECT_EQ((AV_VERSION_MAJOR)(Loader().GetLibFileVer(avUtil)), 60u);
  // Libraries without FFmpeg version data report an all-ones build version, a zero file version,
  // "N/A" version strings, and an empty license and configuration.
  for (TLibrary lib : {myUtil, SDL2, libSoundTouch}) {
    EXPECT_EQ(Loader().GetLibBuildVer(lib), 0xFFFFFFFFu);
    EXPECT_EQ(Loader().GetLibFileVer(lib), 0u);
    EXPECT_EQ(Loader().GetLibBuildVerStr(lib), "N/A");
    EXPECT_EQ(Loader().GetLibFileVerStr(lib), "N/A");
    EXPECT_EQ(Loader().GetLibLicense(lib), "");
    EXPECT_EQ(Loader().GetLibConfiguration(lib), "");
  }
  EXPECT_NE(Loader().GetLibLicense(avUtil).find("GPL"), std::string::npos) << Loader().GetLibLicense(avUtil);
  EXPECT_FALSE(Loader().GetLibConfiguration(avCodec).empty());
  EXPECT_TRUE(Loader().CheckLibConfigurations());
}

TEST_F(FFLoaderTest, CheckLibAVNamesTheFirstMissingLibrary) {
  EXPECT_NO_THROW(Loader().CheckLibAV(CDecoderLibraries));
  // libSoundTouch is missing as well, yet the message below names SDL2 only.
  Loader().Unload(TLibraries{SDL2, libSoundTouch});
  try {
    Loader().CheckLibAV(CAllLibraries);
    FAIL() << "no exception";
  } catch (const Platform::Exception& e) {
    EXPECT_EQ(e.Message(), "Library SDL2 not loaded.");
  }
  // Both avcodec and SDL2 are now missing from the set checked next, and the message names only
  // avcodec.
  Loader().Unload(avCodec);
  try {
    Loader().CheckLibAV(TLibraries{avFormat, avCodec, SDL2});
    FAIL() << "no exception";
  } catch (const Platform::Exception& e) {
    EXPECT_EQ(e.Message(), "Library avcodec not loaded.");
  }
}

// Each call on an empty set raises EAssertionFailed, whose message has to match the loader's
// assertion text exactly.
TEST_F(FFLoaderTest, EmptySetsAreConsistencyFailures) {
  const struct {
    const char* Message;
    std::function<void()> Call;
  } cases[] = {
      {"Assertion failure (FFLoad, line 786)", [] { Loader().Load(TLibraries{}); }},
      {"Assertion failure (FFLoad, line 816)", [] { Loader().Loaded(TLibraries{}); }},
      {"Assertion failure (FFLoad, line 862)", [] { Loader().Unload(TLibraries{}); }},
  };
  for (const auto& c : cases) {
    try {
      c.Call();
      ADD_FAILURE() << c.Message << ": no exception";
    } catch (const Platform::EAssertionFailed& e) {
      EXPECT_EQ(e.Message(), c.Message);
    }
  }
  // None of the failed calls changed which libraries are loaded.
  EXPECT_TRUE(Loader().Loaded(CDecoderLibraries));
}

// Counts the banners the log worker delivers while the FFmpeg libraries are loaded,
// unloaded and loaded again; the exit code is that count. Runs in a fresh process.
[[noreturn]] void CountBanners() {
  // Static, so that the lambda below can use them without capturing and can still be turned into a
  // plain function pointer for FromFunction.
  static int banners = 0;
  static std::string banner;
  auto handler = [](void*, Platform::TObject*, int, TLogLevel, const std::string& AMsg) {
    if (AMsg.find("FFmpeg library version ") != std::string::npos) {
      ++banners;
      banner = AMsg;
    }
  };
  // The handler is installed before the load, so the banner logged while the libraries load is
  // caught.
  VEDovedo->SetOnLog(TLogEvent::FromFunction(handler, nullptr));
  LoaderTestSupport::RequireLoaded(CFFmpegLibraries);
  // One row of the banner: the name padded after "lib", then the build version and the loaded
  // version, which are the same here.
  const std::string expected =
      Platform::Format("  lib%-11s %2d.%3d.%3d / %2d.%3d.%3d", "avcodec", LIBAVCODEC_VERSION_MAJOR,
                       LIBAVCODEC_VERSION_MINOR, LIBAVCODEC_VERSION_MICRO, LIBAVCODEC_VERSION_MAJOR,
                       LIBAVCODEC_VERSION_MINOR, LIBAVCODEC_VERSION_MICRO);
  // the release of the libavutil loaded, as that library names it
  const std::string release =
      std::string("FFmpeg library version ") + AVUtilStubs::av_version_info() + " Copyright";
  // Exit code 100 marks a malformed banner and cannot be mistaken for the count of one that the
  // test expects.
  if (banner.find(expected) == std::string::npos || banner.find(release) == std::string::npos) {
    std::fprintf(stderr, "banner: %s\n", banner.c_str());
    std::_Exit(100);
  }
  // Unloading and loading again must not log the banner a second time, so the count stays at 1.
  FFLoader->Unload(CFFmpegLibraries);
  LoaderTestSupport::RequireLoaded(CFFmpegLibraries);
  VEDovedo->SetOnLog(nullptr);
  // _Exit ends the process at once, without destructors or atexit handlers, and hands the banner
  // count to the parent as the exit code.
  std::_Exit(banners);
}

TEST(FFLoaderBanner, LoggedOnceAcrossUnloadAndReload) {
  // The "threadsafe" style runs the test binary again in a new process for the child, so the
  // libraries have not yet been loaded there and the first banner is still to come.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CountBanners(), ::testing::ExitedWithCode(1), "");
}

}  // namespace
