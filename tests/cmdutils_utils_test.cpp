// Utility routines of the tool code: error texts, the tools' exception, logging of host
// texts, growable arrays, display rotation, file reading and the preset-file search.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "LogCapture.h"
#include "TempFolder.h"
#include "runtime/CmdUtils.h"
#include "runtime/MyUtils.h"

namespace {

using namespace CmdUtils;
using AVCodecStubs::av_packet_side_data_new;
using AVFormatStubs::avformat_alloc_context;
using AVFormatStubs::avformat_free_context;
using AVFormatStubs::avformat_new_stream;
using AVUtilStubs::av_display_rotation_set;
using AVUtilStubs::av_free;
using AVUtilStubs::av_freep;
using AVUtilStubs::av_strerror;

namespace fs = std::filesystem;

// Each test gets its own log capture member, and the tests read it only through the static
// Snapshot, Has, Clear and All.
class CmdUtilsUtils : public ::testing::Test {
 protected:
  TLogCapture log;
};

// ---- error texts -------------------------------------------------------------------------

TEST_F(CmdUtilsUtils, PrintErrorTexts) {
  // Each case pairs a code with its expected text. A code outside the table and unknown to
  // libavutil falls back to "Error number N occurred" with N in decimal: -0x7ffffff0 prints as
  // -2147483632.
  struct {
    int Code;
    const char* Text;
  } const cases[] = {
      {-1, "Operation not permitted"},  // from the table, libavutil is not asked
      {AVERROR(ENOENT), "No such file or directory"},
      {AVERROR(ENOSYS), "Function not implemented"},
      {AVERROR(ETIMEDOUT), "Connection timed out"},
      {AVERROR_EOF, "End of file"},
      {AVERROR_EXIT, "Immediate exit requested"},
      {AVERROR_OPTION_NOT_FOUND, "Option not found"},
      {-9999, "Error number -9999 occurred"},
      {-0x7ffffff0, "Error number -2147483632 occurred"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Code);
    EXPECT_EQ(print_error(c.Code), c.Text);
  }
  // A prefix is joined to the text with ": ". An empty std::string or a null char pointer gives
  // the bare text.
  EXPECT_EQ(print_error("in.mp4", AVERROR(ENOENT)), "in.mp4: No such file or directory");
  EXPECT_EQ(print_error(std::string(), AVERROR(ENOENT)), "No such file or directory");
  EXPECT_EQ(print_error(static_cast<const char*>(nullptr), AVERROR_EOF), "End of file");
}

// The ASSERT_GT guards against a nearly empty table, which would pass the loop trivially.
TEST_F(CmdUtilsUtils, ErrorTableAgreesWithThisPlatform) {
  // Every entry is a code of this platform with libavutil's own text for it.
  ASSERT_GT(CErrorListCount, 150);
  for (int i = 0; i < CErrorListCount; i++) {
    SCOPED_TRACE(CErrorList[i].err);
    char buf[129];
    // A zero result means av_strerror knows the code. The 129-byte buffer leaves room for the
    // longest text plus its terminator.
    ASSERT_EQ(av_strerror(CErrorList[i].err, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, CErrorList[i].msg);
  }
}

// ---- the exception and logging of host texts ---------------------------------------------

TEST_F(CmdUtilsUtils, ExceptionLogsItsTrimmedMessage) {
  // The context is zeroed and given the options class, so the logged line can be checked to carry
  // this exact context pointer.
  TDefaultOptions ctx{};
  ctx.av_class = get_options_context_class();
  try {
    // The std::string overload takes the text literally, so "%" and "%s" are not format
    // directives. what() keeps the text untrimmed.
    throw FFmpegException(&ctx, AV_LOG_ERROR, std::string("  50% done, %s stays \r\n"));
  } catch (const Platform::Exception& e) {
    EXPECT_STREQ(e.what(), "  50% done, %s stays \r\n");
  }
  auto lines = TLogCapture::Snapshot();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Ctx, &ctx);
  EXPECT_EQ(lines[0].Level, AV_LOG_ERROR);
  // Trace: "  50% done, %s stays \r\n" loses its two leading spaces and its trailing " \r\n", and
  // one "\n" is appended.
  EXPECT_EQ(lines[0].Text, "50% done, %s stays\n");

  TLogCapture::Clear();
  try {
    // The variadic form formats its arguments, and a null context is accepted. Both what() and the
    // logged line get "stream 3 of in.mkv", the log with a newline added.
    throw FFmpegException(nullptr, AV_LOG_FATAL, "stream %d of %s", 3, "in.mkv");
  } catch (const FFmpegException& e) {
    EXPECT_STREQ(e.what(), "stream 3 of in.mkv");
  }
  EXPECT_TRUE(TLogCapture::Has(AV_LOG_FATAL, "stream 3 of in.mkv\n"));

  TLogCapture::Clear();
  // The one-argument form raises without writing anything to the log.
  EXPECT_THROW(throw FFmpegException("never occur."), FFmpegException);
  EXPECT_TRUE(TLogCapture::Snapshot().empty());  // the guard text is not logged
}

// The std::string form logs the text unchanged. The variadic form formats once, so "%s" inside an
// argument ("x%s") is not expanded again.
TEST_F(CmdUtilsUtils, FfLogPassesTextLiterally) {
  ff_log(nullptr, AV_LOG_WARNING, std::string("100%s %d%%\n"));
  ff_log(nullptr, AV_LOG_INFO, "%d items of %s\n", 3, "x%s");
  auto lines = TLogCapture::Snapshot();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Level, AV_LOG_WARNING);
  EXPECT_EQ(lines[0].Text, "100%s %d%%\n");
  EXPECT_EQ(lines[1].Text, "3 items of x%s\n");
}

// ---- arrays ------------------------------------------------------------------------------

TEST_F(CmdUtilsUtils, GrowArrayZeroFillsAndNeverShrinks) {
  // Growth starts from a null array and a count of 0.
  int* a = nullptr;
  int count = 0;
  ASSERT_EQ(grow_array(a, count, 3), 0);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(a[0] | a[1] | a[2], 0);
  a[0] = 7;
  a[2] = 9;
  int* before = a;
  // Asking for fewer elements than the count returns 0 and leaves both the pointer and the count
  // unchanged.
  EXPECT_EQ(grow_array(a, count, 2), 0);  // smaller: nothing changes
  EXPECT_EQ(count, 3);
  EXPECT_EQ(a, before);
  // Growing keeps the existing values (7 and 9) and zero-fills only the new slots 3 to 5.
  ASSERT_EQ(grow_array(a, count, 6), 0);
  EXPECT_EQ(count, 6);
  EXPECT_EQ(a[0], 7);
  EXPECT_EQ(a[2], 9);
  EXPECT_EQ(a[3] | a[4] | a[5], 0);

  // INT_MAX / 4 ints come to nearly INT_MAX bytes and are refused with AVERROR(ERANGE) and a
  // logged error, and the count stays 6.
  EXPECT_EQ(grow_array(a, count, INT_MAX / 4), AVERROR(ERANGE));
  EXPECT_TRUE(TLogCapture::Has(AV_LOG_ERROR, "Array too big.\n"));
  EXPECT_EQ(count, 6);
  // av_freep frees the array and sets a to null.
  av_freep(&a);
}

// Each call grows the pointer array by one and stores a freshly zeroed element in the new slot.
// The caller frees every element and then the array itself.
TEST_F(CmdUtilsUtils, AllocateArrayElemAppendsZeroedElements) {
  struct TElem {
    std::int64_t x;
    char name[24];
  };
  TElem** elems = nullptr;
  int count = 0;
  TElem* first = allocate_array_elem(elems, count);
  TElem* second = allocate_array_elem(elems, count);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(elems[0], first);
  EXPECT_EQ(elems[1], second);
  EXPECT_EQ(second->x, 0);
  // The last byte of name is checked to show the whole struct was zeroed, not just its first
  // field.
  EXPECT_EQ(second->name[23], 0);
  for (int i = 0; i < count; i++) av_free(elems[i]);
  av_freep(&elems);
}

// ---- display rotation ----------------------------------------------------------------------

TEST_F(CmdUtilsUtils, RotationFromDisplayMatrices) {
  // get_rotation rounds to whole degrees in [0, 360). It warns only when the result is more than 2
  // degrees from a multiple of 90: 89 and 272 stay quiet, while 273 and 45 warn.
  struct {
    double Set;  // av_display_rotation_set: clockwise degrees
    double Rotation;
    bool Warns;
  } const cases[] = {
      {90, 90, false}, {-90, 270, false}, {180, 180, false}, {-180, 180, false},
      {0, 0, false},   {45, 45, true},    {89, 89, false},   {360, 0, false},
      {359.7, 0, false},  // rounds to 360, which is 0
      {-1.3, 359, false}, {272, 272, false}, {273, 273, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Set);
    TLogCapture::Clear();
    std::int32_t m[9];
    av_display_rotation_set(m, c.Set);
    // Exact equality on doubles is meant here, because the result is always a whole number.
    EXPECT_EQ(get_rotation(m), c.Rotation);
    EXPECT_EQ(TLogCapture::Has(AV_LOG_WARNING, "Odd rotation angle.\n"), c.Warns) << TLogCapture::All();
  }
  TLogCapture::Clear();
  // A null matrix gives 0. An all-zero matrix yields an angle that is not a number, which also
  // gives 0. Neither case logs anything.
  EXPECT_EQ(get_rotation(static_cast<const std::int32_t*>(nullptr)), 0);
  const std::int32_t zero[9] = {};  // no scale: the angle is not a number
  EXPECT_EQ(get_rotation(zero), 0);
  EXPECT_TRUE(TLogCapture::Snapshot().empty());
}

// A stream with no display-matrix side data reads as 0. Adding AV_PKT_DATA_DISPLAYMATRIX side data
// of nine int32 values set to 90 makes it read 90.
TEST_F(CmdUtilsUtils, RotationOfAStream) {
  AVFormatContext* s = avformat_alloc_context();
  AVStream* st = avformat_new_stream(s, nullptr);
  EXPECT_EQ(get_rotation(st), 0);
  AVPacketSideData* sd = av_packet_side_data_new(&st->codecpar->coded_side_data,
                                                 &st->codecpar->nb_coded_side_data,
                                                 AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(std::int32_t), 0);
  ASSERT_NE(sd, nullptr);
  av_display_rotation_set(reinterpret_cast<std::int32_t*>(sd->data), 90);
  EXPECT_EQ(get_rotation(st), 90);
  // Freeing the context also frees the stream and its side data.
  avformat_free_context(s);
}

// ---- files -------------------------------------------------------------------------------

void WriteFile(const fs::path& APath, const std::string& AContent) {
  // Missing parent folders are created first. Binary mode keeps the content byte for byte.
  fs::create_directories(APath.parent_path());
  std::ofstream(APath, std::ios::binary) << AContent;
}

std::string ReadAll(FILE* f) {
  std::string s;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

// The folder and everything in it are removed when the object is destroyed, even after a failed
// assertion.
class TTempDir {
 public:
  TTempDir() {
    FPath = TempFolder::MakeDir("cmdutils_dir");
  }
  ~TTempDir() { fs::remove_all(FPath); }
  const fs::path& Path() const { return FPath; }

 private:
  fs::path FPath;
};

TEST_F(CmdUtilsUtils, FileReadGivesTheWholeContent) {
  TTempDir dir;
  WriteFile(dir.Path() / "empty.txt", "");
  std::string big(100000, 'x');
  big[50000] = '\n';
  WriteFile(dir.Path() / "big.txt", big);

  // An empty file yields an allocated empty string, not null.
  char* empty = file_read((dir.Path() / "empty.txt").c_str());
  ASSERT_NE(empty, nullptr);  // an empty text, not nil
  EXPECT_STREQ(empty, "");
  av_free(empty);

  char* text = file_read((dir.Path() / "big.txt").c_str());
  ASSERT_NE(text, nullptr);
  // All 100000 bytes come back, so reading does not stop at the newline in the middle.
  EXPECT_EQ(std::string(text), big);
  av_free(text);

  const std::string missing = (dir.Path() / "missing.txt").string();
  // A file that cannot be opened yields null and logs an error naming the full path.
  EXPECT_EQ(file_read(missing.c_str()), nullptr);
  EXPECT_TRUE(TLogCapture::Has(AV_LOG_ERROR, "Error opening file " + missing + ".\n"));
}

// Points FFMPEG_DATADIR and HOME at temporary folders (or removes them) for one test.
class TEnvironment {
 public:
  // Whether each variable existed is recorded, so the destructor can unset it again instead of
  // leaving it set to an empty value.
  TEnvironment() {
    Save("FFMPEG_DATADIR", FDataDir, FHadDataDir);
    Save("HOME", FHome, FHadHome);
  }
  ~TEnvironment() {
    Restore("FFMPEG_DATADIR", FDataDir, FHadDataDir);
    Restore("HOME", FHome, FHadHome);
  }
  // A null path unsets the variable, so that search location is skipped.
  static void Set(const char* AName, const fs::path* AValue) {
    if (AValue)
      setenv(AName, AValue->c_str(), 1);
    else
      unsetenv(AName);
  }

 private:
  static void Save(const char* AName, std::string& AValue, bool& AHad) {
    const char* v = std::getenv(AName);
    AHad = v != nullptr;
    AValue = v ? v : "";
  }
  static void Restore(const char* AName, const std::string& AValue, bool AHad) {
    if (AHad)
      setenv(AName, AValue.c_str(), 1);
    else
      unsetenv(AName);
  }
  std::string FDataDir, FHome;
  bool FHadDataDir = false, FHadHome = false;
};

TEST_F(CmdUtilsUtils, PresetFileSearchOrder) {
  TEnvironment env;
  TTempDir data, home;
  // had_program_dir lets the test remove the program preset folder afterwards only if it created
  // that folder.
  const fs::path program_dir = fs::path(MyUtils::ExePath()) / "ffpresets";
  const bool had_program_dir = fs::exists(program_dir);
  // The process id in the preset name keeps concurrent runs from finding each other's files.
  const std::string preset = "cmdutils-test-" + std::to_string(getpid());
  WriteFile(data.Path() / (preset + ".ffpreset"), "from datadir");
  WriteFile(home.Path() / ".ffmpeg" / (preset + ".ffpreset"), "from home");
  WriteFile(home.Path() / ".ffmpeg" / ("libx-" + preset + ".ffpreset"), "codec from home");
  WriteFile(program_dir / (preset + ".ffpreset"), "from program");

  // The rows remove one location at a time: FFMPEG_DATADIR first, then HOME/.ffmpeg, then the
  // program folder.
  struct {
    const fs::path* DataDir;
    const fs::path* Home;
    const char* Codec;
    const char* Content;  // nullptr: not found
    std::string LastTried;
  } const cases[] = {
      {&data.Path(), &home.Path(), nullptr, "from datadir", (data.Path() / (preset + ".ffpreset")).string()},
      {nullptr, &home.Path(), nullptr, "from home", (home.Path() / ".ffmpeg" / (preset + ".ffpreset")).string()},
      {nullptr, nullptr, nullptr, "from program", (program_dir / (preset + ".ffpreset")).string()},
  };
  char name[1024];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Content);
    TEnvironment::Set("FFMPEG_DATADIR", c.DataDir);
    TEnvironment::Set("HOME", c.Home);
    // An is-path flag of 0 makes the name a preset to search for. A null codec looks only for the
    // plain "<name>.ffpreset".
    FILE* f = get_preset_file(name, sizeof name, preset.c_str(), 0, c.Codec);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ReadAll(f), c.Content);
    std::fclose(f);
    // After a success, the buffer holds the path of the file that was opened.
    EXPECT_EQ(std::string(name), c.LastTried);
  }

  // The codec form comes right after the plain name of the same folder.
  fs::remove(home.Path() / ".ffmpeg" / (preset + ".ffpreset"));
  TEnvironment::Set("FFMPEG_DATADIR", nullptr);
  TEnvironment::Set("HOME", &home.Path());
  // With the plain file gone from HOME/.ffmpeg, the codec form "libx-<name>.ffpreset" in that same
  // folder is found.
  FILE* f = get_preset_file(name, sizeof name, preset.c_str(), 0, "libx");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ReadAll(f), "codec from home");
  std::fclose(f);

  // Nothing found: the buffer holds the last path tried, the codec form in the program folder.
  fs::remove(program_dir / (preset + ".ffpreset"));
  if (!had_program_dir) fs::remove(program_dir);
  TEnvironment::Set("HOME", nullptr);
  // When nothing is found, the result is null and the buffer keeps the last candidate, the codec
  // form in the program folder.
  EXPECT_EQ(get_preset_file(name, sizeof name, preset.c_str(), 0, "libx"), nullptr);
  EXPECT_EQ(std::string(name), (program_dir / ("libx-" + preset + ".ffpreset")).string());

  // A path is opened as it is.
  const std::string path = (data.Path() / (preset + ".ffpreset")).string();
  // With the is-path flag set to 1, the name is opened as given and the codec is ignored.
  f = get_preset_file(name, sizeof name, path.c_str(), 1, "libx");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ReadAll(f), "from datadir");
  std::fclose(f);
  // A path that does not fit the buffer is not opened, whatever its cut part names (here
  // the folder it lies in, or a few characters of it); the buffer holds the cut part.
  // Nor is a folder opened as a preset.
  const std::string folder = data.Path().string();
  // The first row cuts the path to 7 characters. The second cuts it to exactly the folder's path.
  // The third fits in full but names a directory.
  struct {
    std::string Path;
    std::size_t Size;
  } const refused[] = {
      {path, 8},
      {path, folder.size() + 1},
      {folder, sizeof name},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.Path + " in " + std::to_string(r.Size) + " bytes");
    EXPECT_EQ(get_preset_file(name, r.Size, r.Path.c_str(), 1, nullptr), nullptr);
    // The buffer keeps the first Size - 1 characters plus a terminator: with 8 bytes, that is the
    // path's first 7 characters.
    EXPECT_EQ(std::string(name), r.Path.substr(0, r.Size - 1));
  }
}

}  // namespace
