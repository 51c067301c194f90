// Output file set-up, step by step over real format contexts of the bound libraries: the
// muxer records live in a real task's output list, so the task's clean-up frees them as
// it frees the outputs of a parsed command line.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "LoaderTestSupport.h"
#include "LogCapture.h"
#include "MediaBuilder.h"
#include "MediaProbe.h"
#include "EngineTestSupport.h"
#include "TempFolder.h"
#include "engine/FFmpeg.h"
#include "engine/FFmpegMux.h"
#include "engine/FFmpegMuxInit.h"
#include "engine/FFmpegMuxInitInternal.h"
#include "engine/FFmpegSched.h"
#include "engine/FFmpegSchedInternal.h"  // the scheduler state after a refused command line
#include "engine/FFmpegFilter.h"
#include "engine/FFmpegFilterInternal.h"
#include "platform/Format.h"
#include "platform/Streams.h"
#include "runtime/MemoryProtocol.h"
#include "runtime/MyUtils.h"

namespace {

namespace fs = std::filesystem;

using AVFormatStubs::avformat_alloc_output_context2;
using AVFormatStubs::avformat_new_stream;
using AVFormatStubs::avio_closep;
using AVFormatStubs::avio_read;
using AVUtilStubs::av_dict_get;
using AVUtilStubs::av_mallocz;
using AVUtilStubs::av_realloc_array;
using FFmpegHeader::TOptionsContext;
using FFmpegHeader::TOutputStream;
using FFmpegMux::TMux;
using FFmpegMux::TMuxStream;

// A folder of its own under /tmp, removed with everything in it.
class TTempDir {
 public:
  // The folder path comes from TempFolder::MakeDir with a "muxinit" prefix and is kept so that the
  // destructor can remove the same folder.
  TTempDir() {
    FPath = TempFolder::MakeDir("muxinit");
  }
  ~TTempDir() {
    // The error_code overload of remove_all is used so that a failed removal never throws out of a
    // destructor; a folder that cannot be removed is left behind without a report.
    std::error_code ec;
    fs::remove_all(FPath, ec);
  }
  const std::string& Path() const { return FPath; }
  // Joins with a plain "/" and no normalising, so AName may hold subfolders, which WriteFile
  // creates, and characters such as a back slash, which stay part of the last name.
  std::string File(const std::string& AName) const { return FPath + "/" + AName; }

 private:
  std::string FPath;
};

// Creates any missing parent folders first, so a name such as ".avconv/fast.avpreset" under a
// fresh home folder can be written. The content goes out byte for byte in binary mode, an empty
// AContent gives an empty file, and the file is closed when the stream leaves scope.
void WriteFile(const std::string& APath, const std::string& AContent) {
  fs::create_directories(fs::path(APath).parent_path());
  std::ofstream f(APath, std::ios::binary);
  f << AContent;
}

// Sets (or removes, for nullptr) an environment variable while it lives.
class TEnvVar {
 public:
  // Whether the variable existed is saved apart from its value, so the destructor can tell a
  // variable that was absent from one that held an empty string.
  TEnvVar(const char* AName, const char* AValue) : FName(AName) {
    const char* old = ::getenv(AName);
    FHad = old != nullptr;
    // The old value is copied into FOld before setenv or unsetenv run, because those calls may
    // invalidate the pointer that getenv returned.
    if (FHad) FOld = old;
    if (AValue)
      ::setenv(AName, AValue, 1);
    else
      ::unsetenv(AName);
  }
  // Puts back the saved state: the old value if there was one, otherwise the variable is removed,
  // whatever the test set it to meanwhile.
  ~TEnvVar() {
    if (FHad)
      ::setenv(FName.c_str(), FOld.c_str(), 1);
    else
      ::unsetenv(FName.c_str());
  }

 private:
  std::string FName, FOld;
  // False means the variable was absent when this object was made, so the destructor unsets it
  // instead of restoring a value.
  bool FHad = false;
};

// The per-stream list of one option, built from (specifier, value) pairs that the test
// keeps alive.
class TOptList {
 public:
  TOptList() = default;
  // Each pair is split into FSpecs and FValues. The strings are owned by this list, and List()
  // hands out pointers into them, so moving or reassigning the list may change where those
  // pointers lead.
  TOptList(std::initializer_list<std::pair<std::string, std::string>> AItems) {
    for (const auto& [spec, value] : AItems) {
      FSpecs.push_back(spec);
      FValues.push_back(value);
    }
  }
  // Valid while this list lives and is not assigned again.
  CmdUtils::TSpecifierOptList List() {
    // FOpts is rebuilt on each call, so a second call invalidates the array returned by the first.
    // Each entry points at the stored specifier and value strings in place.
    FOpts.assign(FSpecs.size(), CmdUtils::TSpecifierOpt{});
    for (std::size_t i = 0; i < FSpecs.size(); i++) {
      FOpts[i].specifier = FSpecs[i].data();
      FOpts[i].u.str = FValues[i].data();
    }
    CmdUtils::TSpecifierOptList l{};
    l.opt = FOpts.data();
    l.nb_opt = static_cast<int>(FOpts.size());
    // Every entry is typed as a string option, the kind the tests pass for metadata, program and
    // stream group options.
    l.type_ = CmdUtils::OPT_TYPE_STRING;
    return l;
  }

 private:
  std::vector<std::string> FSpecs, FValues;
  std::vector<CmdUtils::TSpecifierOpt> FOpts;
};

// Fixture that builds muxer records by hand over a fresh task. Each test starts from a new
// TCustomFFmpeg and an empty option group, and destroying the task in TearDown releases whatever
// records the test added.
class MuxInitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT failure inside SetUp skips the test body, so no test runs when the encoder
    // libraries could not be loaded.
    ASSERT_TRUE(LoaderTestSupport::RequireLoaded(FFLoad::CEncoderLibraries));
    FTask = std::make_unique<FFmpeg::TCustomFFmpeg>();
    FGroup = CmdUtils::TOptionGroup{};
  }
  // Destroying the task here runs its clean-up while the fixture's other members, such as
  // FOptStrings, still exist.
  void TearDown() override { FTask.reset(); }

  // The defaults of an output group's options, over an empty option group.
  TOptionsContext Options() { return EngineTestSupport::GroupOptions(FTask.get(), &FGroup); }

  // A muxer record of the task over a new output context (no byte sink).
  TMux* NewMux(const char* AFormat, const char* AUrl = nullptr) {
    // mux_alloc both creates the record and appends it to the task's output list, which is why the
    // first call gets index 0 and two calls make the list two long.
    TMux* mux = FFmpegMuxInit::mux_alloc(FTask.get());
    EXPECT_NE(mux, nullptr);
    // The format name picks the muxer, and AUrl stays null in these tests. A failure is only
    // recorded with EXPECT, so the caller still gets the record back.
    EXPECT_GE(avformat_alloc_output_context2(&mux->fc, nullptr, AFormat, AUrl), 0);
    return mux;
  }

  // An output stream record with its container stream, fed by nothing.
  TOutputStream* NewStream(TMux* AMux, AVMediaType AType) {
    // ost_alloc registers the stream record with the muxer and gives it its log name and defaults.
    // The container stream is then added to the output context and linked to the record, and its
    // codec type is set so that both agree on the media type.
    TMuxStream* ms = FFmpegMuxInit::ost_alloc(AMux, AType);
    EXPECT_NE(ms, nullptr);
    ms->ost.st = avformat_new_stream(AMux->fc, nullptr);
    ms->ost.st->codecpar->codec_type = AType;
    return &ms->ost;
  }

  std::unique_ptr<FFmpeg::TCustomFFmpeg> FTask;
  CmdUtils::TOptionGroup FGroup;
  // Owns the strings behind the option lists set into an options context. It must outlive every
  // use of those lists, which is why it is a fixture field and not a local in the test.
  TOptList FOptStrings;
};

// Adds chapters starting at the given seconds (one second long each, time base 1/1000).
void AddChapters(AVFormatContext* fc, std::initializer_list<int> AStarts) {
  // Each chapter grows the array by one with av_realloc_array and is allocated zeroed with
  // av_mallocz. These are the library's allocators, so the format context can free the chapters
  // along with itself.
  for (int s : AStarts) {
    auto** chapters = static_cast<AVChapter**>(
        av_realloc_array(fc->chapters, fc->nb_chapters + 1, sizeof(AVChapter*)));
    // An ASSERT inside a void helper returns only from the helper, and the caller keeps running. A
    // failed growth therefore leaves the chapters added so far in place.
    ASSERT_NE(chapters, nullptr);
    // The grown array replaces the old pointer before the new entry is stored, because
    // av_realloc_array may move the block.
    fc->chapters = chapters;
    auto* ch = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
    // Ids follow the current count. A caller that adds chapters one call at a time gets ids 0, 1,
    // 2 in order of addition, whatever their start times.
    ch->id = fc->nb_chapters;
    ch->time_base = AVRational{1, 1000};
    // With time base 1/1000, a start of 10 s is stored as 10000 and the chapter ends at 11000.
    ch->start = s * 1000LL;
    ch->end = ch->start + 1000;
    // The count grows only after the pointer has been stored, so a counted slot is never empty.
    fc->chapters[fc->nb_chapters++] = ch;
  }
}

// ---- Output records -----------------------------------------------------------------------

TEST_F(MuxInitTest, RecordsCarryTheirLogNames) {
  // Two records on one task: the second gets index 1, and its log name "out#1" is built from that
  // index.
  TMux* mux0 = NewMux("matroska");
  TMux* mux1 = NewMux("matroska");
  EXPECT_STREQ(FFmpegMuxInit::output_file_item_name(mux1), "out#1");
  EXPECT_EQ(mux0->of.index, 0);
  EXPECT_EQ(FTask->Fnb_output_files, 2);
  EXPECT_EQ(FTask->Foutput_files[1], &mux1->of);

  // Stream names join a type letter, the file index and the stream's position in that file. Audio
  // added first gives "aost#1:0", and data added second gives "dost#1:1".
  TOutputStream* a = NewStream(mux1, AVMEDIA_TYPE_AUDIO);
  TOutputStream* d = NewStream(mux1, AVMEDIA_TYPE_DATA);
  EXPECT_STREQ(FFmpegMux::ms_from_ost(a)->name, "aost#1:0");
  EXPECT_STREQ(FFmpegMux::ms_from_ost(d)->name, "dost#1:1");
  // A new stream starts with no frame limit, INT64_MAX, and with copy_prior_start at -1 until
  // options change them.
  EXPECT_EQ(FFmpegMux::ms_from_ost(a)->max_frames, INT64_MAX);
  EXPECT_EQ(FFmpegMux::ms_from_ost(a)->copy_prior_start, -1);
  // ost_task leads from a stream record back to the task that created its muxer.
  EXPECT_EQ(FFmpegMux::ost_task(a), FTask.get());
}

// ---- Forced key frames --------------------------------------------------------------------

TEST_F(MuxInitTest, ForcedKeyFramePlans) {
  // Each row gives a -force_key_frames text, the chapter starts of the output, and the plan or the
  // error it must produce.
  struct TRow {
    const char* Spec;
    std::vector<int> Chapters;  // chapter starts, seconds
    int WantResult;
    std::vector<std::int64_t> WantPts;  // microseconds, sorted
    const char* WantLog;
  } rows[] = {
      {"10,2,5", {}, 0, {2000000, 5000000, 10000000}, nullptr},
      {"chapters-0.5", {10, 20}, 0, {9500000, 19500000}, nullptr},
      {"chapters,1", {20, 10}, 0, {1000000, 10000000, 20000000}, nullptr},
      {"chapters", {}, 0, {}, nullptr},
      {"1,abc", {}, AVERROR(EINVAL), {}, "Invalid keyframe time: abc"},
      {"chaptersX", {5}, AVERROR(EINVAL), {}, "Invalid chapter time offset: X"},
  };
  // Worked cases: "10,2,5" is sorted into 2, 5 and 10 s. "chapters-0.5" with chapters at 10 and 20
  // s moves each back by 0.5 s, giving 9.5 and 19.5 s. "chapters,1" merges the chapter starts 20
  // and 10 with 1 s and sorts them. "chapters" with no chapters gives an empty plan and no error.
  for (const TRow& r : rows) {
    SCOPED_TRACE(r.Spec);
    TLogCapture log;
    // A fresh muxer for each row keeps the chapters of one row out of the next.
    TMux* mux = NewMux("matroska");
    // Chapters are added one call at a time, so their ids follow the row's order, not their start
    // times; "chapters,1" lists 20 before 10 and still gets a sorted plan.
    for (int s : r.Chapters) AddChapters(mux->fc, {s});
    FFmpegHeader::TKeyframeForceCtx kf{};
    const int ret = FFmpegMuxInit::parse_forced_key_frames(mux, &kf, mux, r.Spec);
    ASSERT_EQ(ret, r.WantResult < 0 ? r.WantResult : 0) << TLogCapture::All();
    if (ret == 0) {
      ASSERT_EQ(kf.nb_pts, static_cast<int>(r.WantPts.size()));
      // Plan times are in microseconds, so 2 s is 2000000.
      for (int i = 0; i < kf.nb_pts; i++) EXPECT_EQ(kf.pts[i], r.WantPts[i]) << i;
    }
    if (r.WantLog) {
      EXPECT_TRUE(TLogCapture::Has(AV_LOG_ERROR, r.WantLog)) << TLogCapture::All();
    }
    // The plan array is freed by the test after every row. av_freep on a null array does nothing,
    // so rows that failed before allocating need no special case.
    AVUtilStubs::av_freep(&kf.pts);
  }
}

// ---- Presets ------------------------------------------------------------------------------

std::string ReadAll(AVIOContext* pb) {
  // Reads in 256-byte pieces until avio_read returns 0 or a negative code. An error therefore ends
  // the text early without a report, which is enough to compare the content of a small preset
  // file.
  std::string s;
  char buf[256];
  int n;
  while ((n = avio_read(pb, reinterpret_cast<unsigned char*>(buf), sizeof buf)) > 0) s.append(buf, n);
  return s;
}

TEST_F(MuxInitTest, PresetSearchOrder) {
  // Two temporary folders serve as the data folder and the home folder, each named through its
  // environment variable below.
  TTempDir data, home;
  const std::vector<std::string> files = {
      data.File("mpeg4-fast.avpreset"),
      data.File("fast.avpreset"),
      home.File(".avconv/mpeg4-fast.avpreset"),
      home.File(".avconv/fast.avpreset"),
  };
  // Each file holds its own path as content, so the text read back names the file that was opened.
  for (const std::string& f : files) WriteFile(f, f);
  // Declared after the folders, these two objects are destroyed first, so the environment is
  // restored before the folders are removed.
  TEnvVar dd("AVCONV_DATADIR", data.Path().c_str());
  TEnvVar hd("HOME", home.Path().c_str());

  // the codec-specific file first, in each folder in turn; each row removes the winner
  for (std::size_t i = 0; i < files.size(); i++) {
    SCOPED_TRACE(files[i]);
    AVIOContext* pb = nullptr;
    // Expected order, following the list: the codec-specific file in the data folder, the plain
    // file in the data folder, then the same two under .avconv in the home folder. Removing the
    // file just found makes the next lookup reach the following one.
    ASSERT_EQ(FFmpegMuxInit::get_preset_file_2("fast", "mpeg4", &pb), 0);
    EXPECT_EQ(ReadAll(pb), files[i]);
    avio_closep(&pb);
    fs::remove(files[i]);
  }
  AVIOContext* pb = nullptr;
  // With all four files removed, the lookup returns a negative code and leaves the pointer null.
  EXPECT_LT(FFmpegMuxInit::get_preset_file_2("fast", "mpeg4", &pb), 0);
  EXPECT_EQ(pb, nullptr);
}

TEST_F(MuxInitTest, PresetWithoutCodecNameAndFromTheProgramFolder) {
  TTempDir home;
  // AVCONV_DATADIR is unset for this test, so the data folder takes no part and the home folder is
  // searched first.
  TEnvVar dd("AVCONV_DATADIR", nullptr);
  TEnvVar hd("HOME", home.Path().c_str());
  WriteFile(home.File(".avconv/p1.avpreset"), "home");
  AVIOContext* pb = nullptr;
  // With a null codec name only the plain name is tried, which finds .avconv/p1.avpreset.
  ASSERT_EQ(FFmpegMuxInit::get_preset_file_2("p1", nullptr, &pb), 0);
  EXPECT_EQ(ReadAll(pb), "home");
  avio_closep(&pb);

  // The third folder is this platform's program folder (a path with "/" separators).
  const std::string name = "muxinit-" + std::to_string(::getpid());
  // ExePath is joined with no separator, so the result lies in the program folder only if ExePath
  // ends with one.
  const std::string in_exe_dir = MyUtils::ExePath() + name + ".avpreset";
  WriteFile(in_exe_dir, "exe");
  // A codec name is given, but no "mpeg4-" file of this name exists anywhere, so the plain name in
  // the program folder is what is found.
  ASSERT_EQ(FFmpegMuxInit::get_preset_file_2(name.c_str(), "mpeg4", &pb), 0);
  EXPECT_EQ(ReadAll(pb), "exe");
  avio_closep(&pb);
  // This file lies outside any TTempDir, so it is removed by hand.
  fs::remove(in_exe_dir);
}

// ---- Statistics formats -------------------------------------------------------------------

TEST_F(MuxInitTest, StatisticsFormats) {
  using FFmpegHeader::TEncStatsType;
  // Each row holds a format string, whether it is for pre-encoding statistics, and the component
  // types, first literal, log level and message it must give.
  struct TRow {
    const char* Format;
    int Pre;
    int WantResult;
    std::vector<TEncStatsType> WantTypes;
    const char* WantLiteral;  // the text of the first literal, or nullptr
    int WantLevel;
    const char* WantLog;
  } rows[] = {
      {"{fidx} {sidx} {n} {t}", 1, 0,
       {FFmpegHeader::ENC_STATS_FILE_IDX, FFmpegHeader::ENC_STATS_LITERAL,
        FFmpegHeader::ENC_STATS_STREAM_IDX, FFmpegHeader::ENC_STATS_LITERAL,
        FFmpegHeader::ENC_STATS_FRAME_NUM, FFmpegHeader::ENC_STATS_LITERAL,
        FFmpegHeader::ENC_STATS_PTS_TIME},
       " ", 0, nullptr},
      {"a\\{b{key}", 0, 0, {FFmpegHeader::ENC_STATS_LITERAL, FFmpegHeader::ENC_STATS_KEYFRAME},
       "a{b", 0, nullptr},
      {"{dts}", 1, AVERROR(EINVAL), {}, nullptr, AV_LOG_ERROR,
       "Format directive \"dts\" may only be used post-encoding"},
      {"{samp}", 0, AVERROR(EINVAL), {}, nullptr, AV_LOG_ERROR,
       "Format directive \"samp\" may only be used pre-encoding"},
      {"{ni}", 1, 0, {FFmpegHeader::ENC_STATS_FRAME_NUM_IN}, nullptr, AV_LOG_WARNING,
       "Format directive \"ni\" is unavailable, because this output stream has no associated "
       "input stream"},
      {"x{}", 1, AVERROR(EINVAL), {}, nullptr, AV_LOG_ERROR, "Empty formatting directive in: x{}"},
      {"{n", 1, AVERROR(EINVAL), {}, nullptr, AV_LOG_ERROR, "Missing closing brace in: {n"},
      {"{bogus}", 1, AVERROR(EINVAL), {}, nullptr, AV_LOG_ERROR, "Invalid format directive: bogus"},
  };
  TTempDir dir;
  const std::string path = dir.File("stats.txt");
  // Worked cases: "{fidx} {sidx} {n} {t}" splits into seven components, four directives with a
  // one-space literal between each pair. "a\{b{key}" unescapes the brace into the literal "a{b",
  // followed by the keyframe directive. "x{}", "{n" and "{bogus}" fail on an empty directive, a
  // missing closing brace and an unknown name.
  for (const TRow& r : rows) {
    SCOPED_TRACE(r.Format);
    TLogCapture log;
    TMux* mux = NewMux("matroska");
    // NewStream links the record to no input stream, which is why "{ni}" is accepted and only a
    // warning is logged.
    TOutputStream* ost = NewStream(mux, AVMEDIA_TYPE_VIDEO);
    // Pre selects which of the stream's two statistics records is filled. A post-only directive
    // such as dts is refused in a pre record, and a pre-only one such as samp in a post record.
    FFmpegHeader::TEncStats* es = r.Pre ? &ost->enc_stats_pre : &ost->enc_stats_post;
    // All rows share one path on one task, so after the first success later rows reuse the file
    // already in the task's list, as the next test shows.
    const int ret = FFmpegMuxInit::enc_stats_init(FTask.get(), ost, es, r.Format, path.c_str(), r.Pre);
    EXPECT_EQ(ret, r.WantResult) << TLogCapture::All();
    if (r.WantResult == 0) {
      ASSERT_EQ(es->nb_components, static_cast<int>(r.WantTypes.size()));
      for (int i = 0; i < es->nb_components; i++) EXPECT_EQ(es->components[i].type_, r.WantTypes[i]);
      if (r.WantLiteral) {
        // The literal is looked for at component 0 or, when that is a directive, at component 1.
        // The first row starts with a directive, so its first literal is the space that follows
        // it.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(es->components[0].type_ ==
                                                                    FFmpegHeader::ENC_STATS_LITERAL
                                                                ? es->components[0].str
                                                                : es->components[1].str)),
                  r.WantLiteral);
      }
      // A successful init leaves the record with an I/O context, whether newly opened or reused.
      EXPECT_NE(es->io, nullptr);
    }
    if (r.WantLog) {
      EXPECT_TRUE(TLogCapture::Has(r.WantLevel, r.WantLog)) << TLogCapture::All();
    }
  }
}

TEST_F(MuxInitTest, StatisticsFilesAreSharedPerPath) {
  TTempDir dir;
  const std::string a = dir.File("a.txt"), b = dir.File("b.txt");
  TMux* mux = NewMux("matroska");
  TOutputStream* s0 = NewStream(mux, AVMEDIA_TYPE_VIDEO);
  TOutputStream* s1 = NewStream(mux, AVMEDIA_TYPE_AUDIO);
  // Three records over two paths: the two on path a share one I/O context even across streams and
  // across the pre and post sides, while path b gets its own, so the task holds two files.
  ASSERT_EQ(FFmpegMuxInit::enc_stats_init(FTask.get(), s0, &s0->enc_stats_pre, "{n}", a.c_str(), 1), 0);
  ASSERT_EQ(FFmpegMuxInit::enc_stats_init(FTask.get(), s1, &s1->enc_stats_post, "{n}", a.c_str(), 0), 0);
  ASSERT_EQ(FFmpegMuxInit::enc_stats_init(FTask.get(), s1, &s1->enc_stats_pre, "{n}", b.c_str(), 1), 0);
  EXPECT_EQ(s0->enc_stats_pre.io, s1->enc_stats_post.io);
  EXPECT_NE(s0->enc_stats_pre.io, s1->enc_stats_pre.io);
  EXPECT_EQ(FTask->Fnb_enc_stats_files, 2);

  // A file that cannot be opened leaves nothing behind in the shared list.
  TLogCapture log;
  // This path lies inside folders that do not exist, so opening it fails.
  const std::string bad = dir.File("no/such/dir/c.txt");
  // The record reached through ms_from_ost is used, so the two statistics records already set on
  // this stream stay untouched.
  EXPECT_LT(FFmpegMuxInit::enc_stats_init(FTask.get(), s1, &FFmpegMux::ms_from_ost(s1)->stats, "{n}",
                                          bad.c_str(), 0),
            0);
  EXPECT_TRUE(TLogCapture::HasText("Error opening stats file '" + bad + "'"));
  // The count is still two, because the failed open added nothing to the task's list.
  EXPECT_EQ(FTask->Fnb_enc_stats_files, 2);
  // and the list is still searched safely afterwards
  ASSERT_EQ(FFmpegMuxInit::enc_stats_init(FTask.get(), s1, &FFmpegMux::ms_from_ost(s1)->stats, "{n}",
                                          b.c_str(), 0),
            0);
  // Path b is found in the list and its context reused, so the count stays at two.
  EXPECT_EQ(FFmpegMux::ms_from_ost(s1)->stats.io, s1->enc_stats_pre.io);
  EXPECT_EQ(FTask->Fnb_enc_stats_files, 2);
}

// ---- Stream groups and programs -----------------------------------------------------------

TEST_F(MuxInitTest, StreamGroupParseErrors) {
  // Each row holds the first token of a stream group value, the remaining text handed to the
  // parser (or none), and the error code and message it must give.
  struct TRow {
    const char* Token;
    const char* Rest;  // nullptr: none
    int WantResult;
    const char* WantLog;
  } rows[] = {
      {"st=0", "layer=ch_layout=stereo", AVERROR(EINVAL), "No type specified for Stream Group in \"st=0\""},
      {"type=bogus:st=0", nullptr, AVERROR(EINVAL), "Invalid group type \"bogus\""},
      {"type=iamf_audio_element:st=5", "layer=ch_layout=stereo", AVERROR(EINVAL), "Invalid stream index 5"},
      {"type=iamf_audio_element:st=0x", "layer=ch_layout=stereo", AVERROR(EINVAL), "Invalid stream index 0x"},
      {"type=iamf_audio_element:st=0:stg=0", "layer=ch_layout=stereo", AVERROR(EINVAL),
       "Invalid stream group index 0"},
      {"type=iamf_audio_element:st=0", nullptr, AVERROR(EINVAL), "No layer in audio element specification"},
      {"type=iamf_audio_element:st=0", "layer=bogus=1", AVERROR(EINVAL), "Unknown layer key bogus."},
      {"type=iamf_audio_element:st=0:foo=1", "layer=ch_layout=stereo", AVERROR(EINVAL),
       "Unknown group key foo."},
      {"map=0=0", "layer=ch_layout=stereo", AVERROR(EINVAL),
       "Unexpected extra parameters when mapping a stream group"},
      {"map=3=0", nullptr, AVERROR(EINVAL), "Invalid input file index: 3."},
      // a mix presentation item that is not a submix is an error, not the end of the list
      {"type=iamf_mix_presentation", "layout=sound_system=stereo", AVERROR(EINVAL),
       "No submix in mix presentation specification \"layout=sound_system=stereo\""},
      {"type=iamf_mix_presentation", "submix=|layout=layout_type=loudspeakers:sound_system=stereo",
       AVERROR(EINVAL), "No audio elements in submix specification"},
      {"type=iamf_mix_presentation", "submix=|element=stg=7", AVERROR(EINVAL),
       "Invalid or missing stream group index in submix element specification \"element=stg=7\""},
  };
  // The fixture's task has no input files. "map=0=0" is refused for the extra text that follows
  // it, and "map=3=0" for its file index.
  for (const TRow& r : rows) {
    SCOPED_TRACE(r.Token);
    TLogCapture log;
    TMux* mux = NewMux("matroska");
    // A single audio stream at index 0 makes st=0 valid and st=5 invalid, and with no stream
    // groups yet, stg=0 and stg=7 are invalid too.
    NewStream(mux, AVMEDIA_TYPE_AUDIO);
    // The rest is copied into a std::string so that a writable buffer is passed. A null Rest
    // passes nullptr rather than an empty text.
    std::string rest = r.Rest ? r.Rest : "";
    const int ret =
        FFmpegMuxInit::of_parse_group_token(mux, r.Token, r.Rest ? rest.data() : nullptr);
    EXPECT_EQ(ret, r.WantResult) << TLogCapture::All();
    // Every row names a message, so the message check runs for successes and failures alike.
    EXPECT_TRUE(TLogCapture::HasText(r.WantLog)) << TLogCapture::All();
  }
}

TEST_F(MuxInitTest, AudioElementAndMixPresentation) {
  TLogCapture log;
  TMux* mux = NewMux("matroska");
  // Two audio streams, so the element below can take both st=0 and st=1.
  NewStream(mux, AVMEDIA_TYPE_AUDIO);
  NewStream(mux, AVMEDIA_TYPE_AUDIO);
  // Two group options: an audio element with id 1 over both streams and one stereo layer, then a
  // mix presentation with id 2 whose single submix refers to stream group 0 and has one stereo
  // loudspeaker layout.
  FOptStrings = TOptList({{"", "type=iamf_audio_element:id=1:st=0:st=1,layer=ch_layout=stereo"},
                          {"", "type=iamf_mix_presentation:id=2, submix=|element=stg=0|"
                               "layout=layout_type=loudspeakers:sound_system=stereo"}});
  TOptionsContext o = Options();
  // Only the stream group list differs from the defaults, and FOptStrings keeps its strings alive
  // while of_add_groups reads them.
  o.stream_groups = FOptStrings.List();
  ASSERT_EQ(FFmpegMuxInit::of_add_groups(mux, &o), 0) << TLogCapture::All();

  AVFormatContext* fc = mux->fc;
  // Groups are added in option order, so the element is group 0 and the mix is group 1.
  ASSERT_EQ(fc->nb_stream_groups, 2u);
  const AVStreamGroup* el = fc->stream_groups[0];
  EXPECT_EQ(el->type, AV_STREAM_GROUP_PARAMS_IAMF_AUDIO_ELEMENT);
  EXPECT_EQ(el->id, 1);
  EXPECT_EQ(el->nb_streams, 2u);
  ASSERT_EQ(el->params.iamf_audio_element->nb_layers, 1u);
  EXPECT_EQ(el->params.iamf_audio_element->layers[0]->ch_layout.nb_channels, 2);

  const AVStreamGroup* mix = fc->stream_groups[1];
  EXPECT_EQ(mix->type, AV_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION);
  ASSERT_EQ(mix->params.iamf_mix_presentation->nb_submixes, 1u);
  const AVIAMFSubmix* submix = mix->params.iamf_mix_presentation->submixes[0];
  ASSERT_EQ(submix->nb_elements, 1u);
  // The submix names its element by group index, stg=0, but stores that group's id, which is 1.
  EXPECT_EQ(submix->elements[0]->audio_element_id, 1u);
  EXPECT_EQ(submix->nb_layouts, 1u);
  // Id 2 maps to index 1. An id that no group has gives AVERROR(EINVAL).
  EXPECT_EQ(FFmpegMuxInit::get_stream_group_index_from_id(mux, 2), 1);
  EXPECT_EQ(FFmpegMuxInit::get_stream_group_index_from_id(mux, 9), AVERROR(EINVAL));
}

TEST_F(MuxInitTest, MappedGroupsAreRebuilt) {
  // The "input": a context whose groups were made from texts with non-default options.
  TMux* src = NewMux("matroska");
  NewStream(src, AVMEDIA_TYPE_AUDIO);
  NewStream(src, AVMEDIA_TYPE_AUDIO);
  // The source groups carry values away from their defaults: gain flags, a second 5.1 layer,
  // demixing and recon gain parameters, a mix gain of 0.5 and binaural rendering. The copy below
  // can only match if each one is carried over.
  FOptStrings = TOptList(
      {{"", "type=iamf_audio_element:id=7:st=0:st=1,layer=ch_layout=stereo:output_gain_flags=2,"
            "layer=ch_layout=5.1,demixing=parameter_id=998:parameter_rate=48000:"
            "subblock_duration=1024:dmixp_mode=2,recon_gain=parameter_id=101:"
            "parameter_rate=48000:subblock_duration=960"},
       {"", "type=iamf_mix_presentation:id=9,submix=default_mix_gain=0.5|element=stg=0:"
            "headphones_rendering_mode=binaural|layout=layout_type=loudspeakers:"
            "sound_system=stereo"}});
  TOptionsContext o = Options();
  o.stream_groups = FOptStrings.List();
  ASSERT_EQ(FFmpegMuxInit::of_add_groups(src, &o), 0);

  // A zeroed input file record whose context is the source muxer's output context. It is never
  // opened; the map tokens only read groups from it.
  auto* ifile = static_cast<FFmpegHeader::TInputFile*>(av_mallocz(sizeof(FFmpegHeader::TInputFile)));
  ifile->ctx = src->fc;
  // The file list is a local array, so it must be detached from the task before this scope ends.
  // That happens right after the three tokens are parsed.
  FFmpegHeader::TInputFile* files[1] = {ifile};
  FTask->Finput_files = files;
  FTask->Fnb_input_files = 1;

  TLogCapture log;
  TMux* mux = NewMux("matroska");
  NewStream(mux, AVMEDIA_TYPE_AUDIO);
  NewStream(mux, AVMEDIA_TYPE_AUDIO);
  // "map=0=0" takes group 0 of input 0 for output streams 0 and 1, "map=0=1" takes the mix
  // presentation, and "map=0=2" names a group the input does not have.
  const int r0 = FFmpegMuxInit::of_parse_group_token(mux, "map=0=0:st=0:st=1", nullptr);
  const int r1 = FFmpegMuxInit::of_parse_group_token(mux, "map=0=1", nullptr);
  const int r2 = FFmpegMuxInit::of_parse_group_token(mux, "map=0=2", nullptr);

  // The task is detached before any assertion, so a failing ASSERT cannot leave it pointing at the
  // freed record and at a local array when TearDown destroys it.
  FTask->Finput_files = nullptr;
  FTask->Fnb_input_files = 0;
  // The record was allocated here with av_mallocz, so it is released here with av_free.
  AVUtilStubs::av_free(ifile);

  ASSERT_EQ(r0, 0) << TLogCapture::All();
  ASSERT_EQ(r1, 0) << TLogCapture::All();
  EXPECT_EQ(r2, AVERROR(EINVAL));
  EXPECT_TRUE(TLogCapture::HasText("Invalid input stream group index: 2."));

  const AVFormatContext* fc = mux->fc;
  ASSERT_EQ(fc->nb_stream_groups, 2u);
  const AVStreamGroup* el = fc->stream_groups[0];
  EXPECT_EQ(el->id, 7);
  EXPECT_EQ(el->nb_streams, 2u);
  const AVIAMFAudioElement* ae = el->params.iamf_audio_element;
  ASSERT_EQ(ae->nb_layers, 2u);
  EXPECT_EQ(ae->layers[0]->ch_layout.nb_channels, 2);
  EXPECT_EQ(ae->layers[0]->output_gain_flags, 2u);
  EXPECT_EQ(ae->layers[1]->ch_layout.nb_channels, 6);
  ASSERT_NE(ae->demixing_info, nullptr);
  EXPECT_EQ(ae->demixing_info->parameter_id, 998u);
  // The demixing mode is read from the subblock that sits subblocks_offset bytes after the start
  // of the parameter block, not from a field of the block itself.
  EXPECT_EQ(static_cast<const AVIAMFDemixingInfo*>(
                static_cast<const void*>(reinterpret_cast<const std::uint8_t*>(ae->demixing_info) +
                                         ae->demixing_info->subblocks_offset))
                ->dmixp_mode,
            2u);
  ASSERT_NE(ae->recon_gain_info, nullptr);
  EXPECT_EQ(ae->recon_gain_info->parameter_id, 101u);

  const AVStreamGroup* mix = fc->stream_groups[1];
  EXPECT_EQ(mix->id, 9);
  ASSERT_EQ(mix->params.iamf_mix_presentation->nb_submixes, 1u);
  const AVIAMFSubmix* submix = mix->params.iamf_mix_presentation->submixes[0];
  // The mix gain is stored as a rational, and 0.5 converts exactly, so an exact comparison is
  // enough.
  EXPECT_EQ(av_q2d(submix->default_mix_gain), 0.5);
  ASSERT_EQ(submix->nb_elements, 1u);
  // The element reference in the copy carries the id of the copied element, 7, the same as in the
  // source.
  EXPECT_EQ(submix->elements[0]->audio_element_id, 7u);
  EXPECT_EQ(submix->elements[0]->headphones_rendering_mode, AV_IAMF_HEADPHONES_MODE_BINAURAL);
  ASSERT_EQ(submix->nb_layouts, 1u);
  EXPECT_EQ(submix->layouts[0]->layout_type, AV_IAMF_SUBMIX_LAYOUT_TYPE_LOUDSPEAKERS);
}

TEST_F(MuxInitTest, Programs) {
  TMux* mux = NewMux("mpegts");
  NewStream(mux, AVMEDIA_TYPE_VIDEO);
  NewStream(mux, AVMEDIA_TYPE_AUDIO);
  // Three program options: the first sets number 0x10 (16), a title and both streams, the second
  // lists only stream 1, and the third gives only a title.
  FOptStrings = TOptList({{"", "program_num=0x10:title=First:st=0:st=1"}, {"", "st=1"}, {"", "title=Third"}});
  TOptionsContext o = Options();
  o.program_ = FOptStrings.List();
  ASSERT_EQ(FFmpegMuxInit::of_add_programs(mux, &o), 0);

  AVFormatContext* fc = mux->fc;
  ASSERT_EQ(fc->nb_programs, 3u);
  // Hexadecimal program numbers are accepted, so 0x10 gives id 16.
  EXPECT_EQ(fc->programs[0]->id, 16);
  EXPECT_STREQ(av_dict_get(fc->programs[0]->metadata, "title", nullptr, 0)->value, "First");
  EXPECT_EQ(fc->programs[0]->nb_stream_indexes, 2u);
  // A program without program_num is numbered by its position counted from 1, so the second gets 2
  // and the third gets 3.
  EXPECT_EQ(fc->programs[1]->id, 2);
  EXPECT_EQ(fc->programs[1]->nb_stream_indexes, 1u);
  EXPECT_EQ(fc->programs[2]->id, 3);  // the third -program without a number

  TLogCapture log;
  TMux* mux2 = NewMux("mpegts");
  FOptStrings = TOptList({{"", "st=0:bogus=1"}});
  // The options context is reused, so apart from the program list its fields still hold the
  // defaults set above.
  o.program_ = FOptStrings.List();
  // An unknown key is fatal and fails the whole call with AVERROR(EINVAL).
  EXPECT_EQ(FFmpegMuxInit::of_add_programs(mux2, &o), AVERROR(EINVAL));
  EXPECT_TRUE(TLogCapture::Has(AV_LOG_FATAL, "Unknown program key bogus."));
}

// ---- Metadata and dispositions ------------------------------------------------------------

TEST_F(MuxInitTest, MetadataFromTheCommandLine) {
  // Each row holds a metadata specifier, a key=value entry, and the result and fatal message
  // expected.
  struct TRow {
    const char* Spec;
    const char* Entry;
    int WantResult;
    const char* WantLog;
  } rows[] = {
      {"", "title=global", 0, nullptr},
      {"g", "artist=me", 0, nullptr},
      {"s:a", "title=audio", 0, nullptr},
      {"c:1", "title=second chapter", 0, nullptr},
      {"p", "service_name=prog", 0, nullptr},
      {"c:5", "title=x", AVERROR(EINVAL), "Invalid chapter index 5 in metadata specifier."},
      {"p:3", "title=x", AVERROR(EINVAL), "Invalid program index 3 in metadata specifier."},
      {"x", "title=x", AVERROR(EINVAL), "Invalid metadata type x."},
      {"sa", "title=x", AVERROR(EINVAL), "Invalid metadata specifier a."},
      {"", "novalue", AVERROR(EINVAL), "No '=' character in metadata string novalue."},
  };
  // Specifiers: an empty one or g is global, s:a means all audio streams, c:1 the second chapter,
  // and p the program. c:5 and p:3 point past the two chapters and the one program, x is no type,
  // and in "sa" the text after s lacks its colon and is reported as specifier a.
  for (const TRow& r : rows) {
    SCOPED_TRACE(std::string(r.Spec) + " " + r.Entry);
    TLogCapture log;
    TMux* mux = NewMux("matroska");
    NewStream(mux, AVMEDIA_TYPE_VIDEO);
    NewStream(mux, AVMEDIA_TYPE_AUDIO);
    NewStream(mux, AVMEDIA_TYPE_AUDIO);
    // Two chapters and one program give the c and p specifiers something to name.
    AddChapters(mux->fc, {0, 10});
    ASSERT_NE(AVFormatStubs::av_new_program(mux->fc, 1), nullptr);
    FOptStrings = TOptList({{r.Spec, r.Entry}});
    TOptionsContext o = Options();
    o.metadata = FOptStrings.List();
    const int ret = FFmpegMuxInit::of_add_metadata(&mux->of, mux->fc, &o);
    EXPECT_EQ(ret, r.WantResult) << TLogCapture::All();
    if (r.WantLog) {
      EXPECT_TRUE(TLogCapture::Has(AV_LOG_FATAL, r.WantLog)) << TLogCapture::All();
    }
  }

  // what the rows did, on one output
  TMux* mux = NewMux("matroska");
  NewStream(mux, AVMEDIA_TYPE_VIDEO);
  NewStream(mux, AVMEDIA_TYPE_AUDIO);
  NewStream(mux, AVMEDIA_TYPE_AUDIO);
  AddChapters(mux->fc, {0, 10});
  // Entries apply in order: artist=x is set, then "artist=" with an empty value removes it again.
  // s:a reaches both audio streams but not the video stream.
  FOptStrings = TOptList({{"", "title=global"}, {"s:a", "title=audio"}, {"c:1", "title=c1"},
                          {"", "artist=x"}, {"", "artist="}});
  TOptionsContext o = Options();
  o.metadata = FOptStrings.List();
  ASSERT_EQ(FFmpegMuxInit::of_add_metadata(&mux->of, mux->fc, &o), 0);
  AVFormatContext* fc = mux->fc;
  EXPECT_STREQ(av_dict_get(fc->metadata, "title", nullptr, 0)->value, "global");
  EXPECT_EQ(av_dict_get(fc->metadata, "artist", nullptr, 0), nullptr);  // an empty value deletes
  EXPECT_EQ(av_dict_get(fc->streams[0]->metadata, "title", nullptr, 0), nullptr);
  EXPECT_STREQ(av_dict_get(fc->streams[1]->metadata, "title", nullptr, 0)->value, "audio");
  EXPECT_STREQ(av_dict_get(fc->streams[2]->metadata, "title", nullptr, 0)->value, "audio");
  EXPECT_EQ(av_dict_get(fc->chapters[0]->metadata, "title", nullptr, 0), nullptr);
  EXPECT_STREQ(av_dict_get(fc->chapters[1]->metadata, "title", nullptr, 0)->value, "c1");
}

TEST_F(MuxInitTest, AutomaticDefaultDisposition) {
  TMux* mux = NewMux("matroska");
  TOutputStream* v = NewStream(mux, AVMEDIA_TYPE_VIDEO);
  TOutputStream* cover = NewStream(mux, AVMEDIA_TYPE_VIDEO);
  // Marking the second video as an attached picture makes it a cover, which the automatic default
  // choice passes over.
  cover->st->disposition = AV_DISPOSITION_ATTACHED_PIC;
  TOutputStream* a0 = NewStream(mux, AVMEDIA_TYPE_AUDIO);
  TOutputStream* a1 = NewStream(mux, AVMEDIA_TYPE_AUDIO);
  TOutputStream* s0 = NewStream(mux, AVMEDIA_TYPE_SUBTITLE);
  // the cover picture comes first among the videos: the other one is the default
  std::swap(mux->of.streams[0], mux->of.streams[1]);
  TOptionsContext o = Options();
  // With no disposition options, one stream of each type that has more than one stream gets the
  // default mark: the first video that is not a cover and the first of the two audio streams.
  ASSERT_EQ(FFmpegMuxInit::set_dispositions(mux, &o), 0);
  EXPECT_EQ(v->st->disposition, AV_DISPOSITION_DEFAULT);
  // The cover keeps only its own flag and gets no default mark.
  EXPECT_EQ(cover->st->disposition, AV_DISPOSITION_ATTACHED_PIC);
  EXPECT_EQ(a0->st->disposition, AV_DISPOSITION_DEFAULT);
  EXPECT_EQ(a1->st->disposition, 0);
  EXPECT_EQ(s0->st->disposition, 0);  // a single stream of its type needs no mark
}

// ---- Attachments --------------------------------------------------------------------------

TEST_F(MuxInitTest, Attachments) {
  TTempDir dir;
  // a back slash is part of a file name on this platform
  const std::string ten = dir.File("we\\ird.bin");
  // Ten bytes, so the extradata size is checked against 10.
  WriteFile(ten, "0123456789");
  const std::string empty = dir.File("empty.bin");
  // An empty file is refused, because its size of zero is reported as unobtainable.
  WriteFile(empty, "");

  {
    TLogCapture log;
    TMux* mux = NewMux("matroska");
    char* paths[] = {const_cast<char*>(empty.c_str())};
    TOptionsContext o = Options();
    o.attachments = paths;
    o.nb_attachments = 1;
    // A zero-length attachment gives AVERROR_INVALIDDATA, and no stream is added.
    EXPECT_EQ(FFmpegMuxInit::of_add_attachments(mux, &o), AVERROR_INVALIDDATA);
    EXPECT_TRUE(TLogCapture::Has(AV_LOG_FATAL, "Could not get size of the attachment " + empty + "."));
    EXPECT_EQ(mux->of.nb_streams, 0);
  }
  {
    TLogCapture log;
    TMux* mux = NewMux("matroska");
    const std::string missing = dir.File("missing.bin");
    char* paths[] = {const_cast<char*>(missing.c_str())};
    TOptionsContext o = Options();
    o.attachments = paths;
    o.nb_attachments = 1;
    // A missing file fails when it is opened, with a negative code.
    EXPECT_LT(FFmpegMuxInit::of_add_attachments(mux, &o), 0);
    EXPECT_TRUE(TLogCapture::Has(AV_LOG_FATAL, "Could not open attachment file " + missing + "."));
  }
  {
    TMux* mux = NewMux("matroska");
    char* paths[] = {const_cast<char*>(ten.c_str())};
    TOptionsContext o = Options();
    o.attachments = paths;
    o.nb_attachments = 1;
    ASSERT_EQ(FFmpegMuxInit::of_add_attachments(mux, &o), 0);
    ASSERT_EQ(mux->of.nb_streams, 1);
    TOutputStream* ost = mux->of.streams[0];
    TMuxStream* ms = FFmpegMux::ms_from_ost(ost);
    EXPECT_EQ(ost->type_, AVMEDIA_TYPE_ATTACHMENT);
    // An attachment has no scheduler node, shown by sch_idx -1, and no encoder; its bytes go in
    // whole as extradata.
    EXPECT_EQ(ms->sch_idx, -1);
    EXPECT_EQ(ost->enc, nullptr);
    ASSERT_EQ(ms->par_in->extradata_size, 10);
    EXPECT_EQ(std::memcmp(ms->par_in->extradata, "0123456789", 10), 0);
    // The byte after the data is zero, from the padding allocated with the extradata.
    EXPECT_EQ(ms->par_in->extradata[10], 0);  // zero padding after the data
    // The record keeps the full path, while the filename tag holds only the last part of it, back
    // slash included.
    EXPECT_STREQ(ost->attachment_filename, ten.c_str());
    EXPECT_STREQ(av_dict_get(ost->st->metadata, "filename", nullptr, 0)->value, "we\\ird.bin");

    // the data reaches the container stream when the stream is initialised
    ASSERT_EQ(FFmpegMux::of_stream_init(&mux->of, ost, nullptr), 0);
    ASSERT_EQ(ost->st->codecpar->extradata_size, 10);
    EXPECT_EQ(std::memcmp(ost->st->codecpar->extradata, "0123456789", 10), 0);
  }
}

// ---- Opening outputs ----------------------------------------------------------------------

class MuxInitOpenTest : public MuxInitTest {
 protected:
  // A scheduler is added to the task because of_open is given one. An ASSERT failure here skips
  // the test.
  void SetUp() override {
    MuxInitTest::SetUp();
    FTask->Fsch = FFmpegSched::sch_alloc(FTask.get());
    ASSERT_NE(FTask->Fsch, nullptr);
  }
  // Each name lives in its own unique_ptr, so the pointer passed to of_open stays valid for the
  // task's lifetime even as FNames grows.
  int Open(const TOptionsContext& o, const std::string& AName) {
    FNames.push_back(std::make_unique<std::string>(AName));
    return FFmpegMuxInit::of_open(FTask.get(), &o, FNames.back()->c_str(), FTask->Fsch);
  }
  // The most recently added record, or nullptr when no open got as far as creating one.
  TMux* LastMux() {
    return FTask->Fnb_output_files ? FFmpegMux::mux_from_of(FTask->Foutput_files[FTask->Fnb_output_files - 1])
                                   : nullptr;
  }
  std::vector<std::unique_ptr<std::string>> FNames;
  TTempDir FDir;
};

TEST_F(MuxInitOpenTest, RecordingTimeFromTAndTo) {
  // N means no limit (INT64_MAX), and S is one second in microseconds.
  constexpr std::int64_t N = INT64_MAX;
  constexpr std::int64_t S = 1000000;
  struct TRow {
    const char* Name;
    std::int64_t T, To, Ss;
    std::int64_t WantRecording;  // -1: the open fails with the -to message
    bool WantWarning;
  } rows[] = {
      {"-t 5 -to 10", 5 * S, 10 * S, AV_NOPTS_VALUE, 5 * S, true},
      {"-to 10", N, 10 * S, AV_NOPTS_VALUE, 10 * S, false},
      {"-ss 10 -to 12", N, 12 * S, 10 * S, 2 * S, false},
      {"-ss 10 -to 10", N, 10 * S, 10 * S, -1, false},
      {"-ss 10 -to 5", N, 5 * S, 10 * S, -1, false},
      {"none", N, N, AV_NOPTS_VALUE, N, false},
  };
  // Worked cases: -t 5 with -to 10 keeps -t, giving 5 s, and warns once. -to 10 alone gives 10 s.
  // -ss 10 -to 12 gives 12 - 10 = 2 s. A -to equal to or below -ss aborts. With neither limit the
  // recording time stays N.
  for (const TRow& r : rows) {
    SCOPED_TRACE(r.Name);
    TLogCapture log;
    // The output duration is reset before each row so that rows without a limit can show that it
    // was left untouched.
    FTask->FOutputDuration = -1;
    TOptionsContext o = Options();
    o.recording_time = r.T;
    o.stop_time = r.To;
    o.start_time = r.Ss;
    // no stream can be chosen: the open ends at the stream check, after the limits
    const int ret = Open(o, FDir.File("out.mkv"));
    if (r.WantRecording < 0) {
      EXPECT_EQ(ret, AVERROR(EINVAL));
      EXPECT_TRUE(TLogCapture::Has(AV_LOG_ERROR, "-to value smaller than -ss; aborting.\n"));
      // The abort comes before the output context is created, although the record is already in
      // the list.
      EXPECT_EQ(LastMux()->fc, nullptr);
      continue;
    }
    EXPECT_EQ(ret, AVERROR(EINVAL));
    EXPECT_TRUE(TLogCapture::Has(AV_LOG_ERROR, "Output file does not contain any stream\n"))
        << TLogCapture::All();
    TMux* mux = LastMux();
    EXPECT_EQ(mux->of.recording_time, r.WantRecording);
    int warnings = 0;
    // Warnings are counted, not just searched for, so a warning logged twice also fails the row.
    for (const auto& l : TLogCapture::Snapshot())
      warnings += l.Text == "-t and -to cannot be used together; using -t.\n";
    EXPECT_EQ(warnings, r.WantWarning ? 1 : 0);
    // A finite limit is also stored as the output context's duration and reported by
    // OutputDuration.
    if (r.WantRecording != N) {
      EXPECT_EQ(mux->fc->duration, r.WantRecording);
      EXPECT_EQ(FTask->OutputDuration(), r.WantRecording);
    } else {
      EXPECT_EQ(FTask->OutputDuration(), -1);
    }
  }
}

TEST_F(MuxInitOpenTest, LogNameAndFormatErrors) {
  TLogCapture log;
  TOptionsContext o = Options();
  // An unknown format name makes the muxer set-up fail, and the error names the output file.
  char fmt[] = "no_such_muxer";
  o.format = fmt;
  EXPECT_LT(Open(o, FDir.File("out.mkv")), 0);
  EXPECT_TRUE(TLogCapture::HasText("Error initializing the muxer for " + FDir.File("out.mkv")))
      << TLogCapture::All();

  TOptionsContext o2 = Options();
  // The second open gets index 1 because the failed first one had already taken index 0. With no
  // format given, the .mkv name selects matroska, and the open then fails for lack of streams.
  EXPECT_EQ(Open(o2, FDir.File("out.mkv")), AVERROR(EINVAL));
  EXPECT_STREQ(LastMux()->log_name, "out#1/matroska");
  EXPECT_STREQ(FFmpegMuxInit::output_file_item_name(LastMux()), "out#1/matroska");
}

TEST_F(MuxInitOpenTest, MuxerThatNeedsANumberedName) {
  TLogCapture log;
  const std::string att = FDir.File("a.bin");
  WriteFile(att, "attachment");
  // An attachment gives the output a stream without needing any input file.
  char* paths[] = {const_cast<char*>(att.c_str())};
  TOptionsContext o = Options();
  char fmt[] = "webm_chunk";
  o.format = fmt;
  o.attachments = paths;
  o.nb_attachments = 1;
  const std::string name = FDir.File("chunk.webm");
  // webm_chunk needs a pattern such as %d in the name, so a plain name is refused.
  EXPECT_EQ(Open(o, name), AVERROR(EINVAL));
  EXPECT_TRUE(TLogCapture::Has(AV_LOG_FATAL,
                               "Output filename '" + name +
                                   "' does not contain a numeric pattern like '%d', which is "
                                   "required by output format 'webm_chunk'.\n"))
      << TLogCapture::All();
  // The name is refused before any file is created.
  EXPECT_FALSE(fs::exists(name));
}

}  // namespace

// ---- Command lines ------------------------------------------------------------------------


namespace {

// Fixture for whole command lines: each test parses text as a user would type it, and most tests
// replace FTask for each case so that every parse starts from a fresh task.
class MuxInitCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LoaderTestSupport::RequireLoaded(FFLoad::CEncoderLibraries));
    FTask = std::make_unique<FFmpeg::TCustomFFmpeg>();
  }
  void TearDown() override { FTask.reset(); }

  // A media file in the temporary folder, made once per name.
  std::string Media(const std::string& AName, const MediaBuilder::TMediaSpec& ASpec) {
    // Each call writes the file through MediaBuilder. A failure is only an EXPECT, so the path is
    // returned either way.
    const std::string path = FDir.File(AName);
    EXPECT_EQ(MediaBuilder::WriteMedia(path, nullptr, ASpec), 0);
    return path;
  }
  std::string Media(const std::string& AName, const std::string& AStreams) {
    // A spec that sets only the stream letters, such as "va" for the files with video and audio
    // used below.
    MediaBuilder::TMediaSpec spec;
    spec.Streams = AStreams;
    return Media(AName, spec);
  }

  // Returns 0 or a negative error code. After a successful parse, the outputs are in the task's
  // output list.
  int Parse(const std::string& ACmd) { return FTask->ParseOptions(ACmd); }
  // Out(i) is the muxer record of the i-th output, or nullptr past the end of the list.
  TMux* Out(int AIndex = 0) {
    return AIndex < FTask->Fnb_output_files ? FFmpegMux::mux_from_of(FTask->Foutput_files[AIndex])
                                            : nullptr;
  }

  std::unique_ptr<FFmpeg::TCustomFFmpeg> FTask;
  TTempDir FDir;
};

// A file with the given global metadata lines and chapters, read by the ffmetadata
// demuxer: input metadata and chapters without any stream.
std::string MetadataFile(const TTempDir& ADir, const std::string& AName, const std::string& ABody) {
  const std::string path = ADir.File(AName);
  // The ffmetadata header line comes first, then ABody with its own line breaks.
  WriteFile(path, ";FFMETADATA1\n" + ABody);
  return path;
}

// These handlers do nothing; only their presence on the task matters, because it makes the task
// need decoded frames.
void NoVideoHook(void*, Platform::TObject*, Platform::TBitmap*, int, const std::int64_t&, bool&,
                 bool&) {}
void NoFrameHook(void*, Platform::TObject*, FFUtils::TAVPicture*, AVPixelFormat, int, int, int,
                 const std::int64_t&) {}
void NoAudioHook(void*, Platform::TObject*, const std::int64_t&, AVFrame*, int, int, int,
                 AVSampleFormat) {}
void NoPreview(void*, Platform::TObject*, Platform::TBitmap*, int, const std::int64_t&) {}

TEST_F(MuxInitCmdTest, CopyRefusedWhenFramesAreNeeded) {
  const std::string in = Media("va.mkv", "va");
  using TSetter = void (*)(FFmpeg::TCustomFFmpeg&);
  // Each row holds a setter that installs one frame consumer on a fresh task, the copy option for
  // the media type it needs, and the fatal text expected, or nullptr when the parse must succeed.
  struct TRow {
    const char* Name;
    TSetter Set;
    const char* Codec;  // the copy option
    const char* WantText;
  } rows[] = {
      {"video hook (input side)",
       [](FFmpeg::TCustomFFmpeg& t) {
         t.FOnVideoInputHook = FFmpeg::TTaskVideoHookEvent::FromFunction(NoVideoHook, &t);
       },
       "-c:v copy", "-vcodec/-c:video copy and VideoHook are incompatible (frames are not decoded)\n"},
      {"video hook (output side)",
       [](FFmpeg::TCustomFFmpeg& t) {
         t.FOnVideoOutputHook = FFmpeg::TTaskVideoHookEvent::FromFunction(NoVideoHook, &t);
       },
       "-c:v copy", "-vcodec/-c:video copy and VideoHook are incompatible (frames are not decoded)\n"},
      {"frame hook",
       [](FFmpeg::TCustomFFmpeg& t) {
         t.FOnFrameOutputHook = FFmpeg::TTaskFrameHookEvent::FromFunction(NoFrameHook, &t);
       },
       "-c:v copy", "-vcodec/-c:video copy and FrameHook are incompatible (frames are not decoded)\n"},
      {"preview window",
       [](FFmpeg::TCustomFFmpeg& t) { t.SetPreviewFlags(FFmpeg::PREVIEW_WINDOW); }, "-c:v copy",
       "-vcodec/-c:video copy and Preview are incompatible (frames are not decoded)\n"},
      {"preview bitmaps",
       [](FFmpeg::TCustomFFmpeg& t) {
         t.FOnPreviewBitmap = FFmpeg::TTaskPreviewEvent::FromFunction(NoPreview, &t);
         t.SetPreviewFlags(FFmpeg::PREVIEW_BITMAP);
       },
       "-c:v copy", "-vcodec/-c:video copy and Preview are incompatible (frames are not decoded)\n"},
      {"audio hook",
       [](FFmpeg::TCustomFFmpeg& t) {
         t.FOnAudioInputHook = FFmpeg::TTaskAudioHookEvent::FromFunction(NoAudioHook, &t);
       },
       "-c:a copy", "-acodec/-c:audio copy and AudioHook are incompatible (frames are not decoded)\n"},
      {"audio preview", [](FFmpeg::TCustomFFmpeg& t) { t.FAudioPreview = true; }, "-c:a copy",
       "-acodec/-c:audio copy and PreviewAudio are incompatible (frames are not decoded)\n"},
      // the other type is not affected
      {"audio hook, video copied",
       [](FFmpeg::TCustomFFmpeg& t) {
         t.FOnAudioOutputHook = FFmpeg::TTaskAudioHookEvent::FromFunction(NoAudioHook, &t);
       },
       "-c:v copy -an", nullptr},
      {"preview flags without a bitmap handler", [](FFmpeg::TCustomFFmpeg& t) { t.SetPreviewFlags(FFmpeg::PREVIEW_BITMAP); },
       "-c:v copy", nullptr},
  };
  // The last two rows must succeed: an audio hook does not stop copied video when audio is dropped
  // with -an, and preview flags without a bitmap handler do not refuse copying.
  for (const TRow& r : rows) {
    SCOPED_TRACE(r.Name);
    TLogCapture log;
    // A fresh task for each row, so a handler set in one row never reaches the next.
    FTask = std::make_unique<FFmpeg::TCustomFFmpeg>();
    r.Set(*FTask);
    const int ret = Parse("-y -i " + in + " " + r.Codec + " " + FDir.File("out.mkv"));
    if (!r.WantText) {
      EXPECT_EQ(ret, 0) << FTask->LastErrMsg() << TLogCapture::All();
      continue;
    }
    EXPECT_EQ(ret, AVERROR(EINVAL));
    EXPECT_TRUE(TLogCapture::Has(AV_LOG_FATAL, r.WantText)) << TLogCapture::All();
    // refused while the command line is parsed: no worker has started
    ASSERT_NE(FTask->Fsch, nullptr);
    // The scheduler exists, but it is still uninitialised.
    EXPECT_EQ(FTask->Fsch->state, FFmpegSched::SCH_STATE_UNINIT);
    EXPECT_FALSE(FTask->Running());
  }
}

TEST_F(MuxInitCmdTest, AttachmentsAreCopiedOnly) {
  const std::string in = Media("v.mkv", "v");
  const std::string att = FDir.File("a.bin");
  WriteFile(att, "0123456789");
  TLogCapture log;
  // Naming an encoder for the attachment, mjpeg here, gives AVERROR(ENOSYS).
  EXPECT_EQ(Parse("-y -i " + in + " -attach " + att + " -c:t mjpeg " + FDir.File("out.mkv")),
            AVERROR(ENOSYS));
  EXPECT_TRUE(TLogCapture::Has(
      AV_LOG_FATAL, "Encoder 'mjpeg' specified, but only '-codec copy' supported for attachment streams\n"))
      << TLogCapture::All();

  FTask = std::make_unique<FFmpeg::TCustomFFmpeg>();
  // -c copy comes before -attach and -c:t copy after it, so the video is stream 0 and the
  // attachment stream 1.
  ASSERT_EQ(Parse("-y -i " + in + " -c copy -attach " + att + " -c:t copy " + FDir.File("out.mkv")), 0)
      << FTask->LastErrMsg();
  ASSERT_EQ(Out()->of.nb_streams, 2);
  const AVStream* st = Out()->of.streams[1]->st;
  EXPECT_EQ(st->codecpar->codec_type, AVMEDIA_TYPE_ATTACHMENT);
  // initialised before the open returned: the data is on the container stream
  EXPECT_EQ(st->codecpar->extradata_size, 10);
  // The filename tag is the last part of the path, a.bin.
  EXPECT_STREQ(av_dict_get(st->metadata, "filename", nullptr, 0)->value, "a.bin");
}

TEST_F(MuxInitCmdTest, TagAndStreamId) {
  const std::string in = Media("v.mkv", "v");
  // Each row holds the tag or stream id options, the result, the tag and id expected, and the
  // fatal text for failures.
  struct TRow {
    const char* Opts;
    int WantResult;
    std::uint32_t WantTag;
    int WantId;
    const char* WantLog;
  } rows[] = {
      {"-tag:v XVID", 0, (CmdUtils::MKTAG)('X', 'V', 'I', 'D'), 0, nullptr},
      {"-tag:v DX", 0, (CmdUtils::MKTAG)('D', 'X', 0, 0), 0, nullptr},
      {"-tag:v 0x34504d46", 0, 0x34504d46u, 0, nullptr},
      {"-streamid 0:0x20", 0, 0, 0x20, nullptr},
      {"-streamid 0:12x", AVERROR(EINVAL), 0, 0, "Invalid stream id: 12x\n"},
  };
  // A four-letter tag is packed with MKTAG, and a shorter one such as DX leaves the missing bytes
  // zero; a number is taken as the tag itself. -streamid 0:0x20 sets stream 0's id to 32, while
  // 0:12x is refused for its trailing text.
  for (const TRow& r : rows) {
    SCOPED_TRACE(r.Opts);
    TLogCapture log;
    FTask = std::make_unique<FFmpeg::TCustomFFmpeg>();
    // AVI output with the video copied.
    const int ret = Parse("-y -i " + in + " -c copy " + r.Opts + " " + FDir.File("out.avi"));
    EXPECT_EQ(ret, r.WantResult) << TLogCapture::All();
    if (r.WantLog) {
      EXPECT_TRUE(TLogCapture::Has(AV_LOG_FATAL, r.WantLog)) << TLogCapture::All();
    }
    if (ret < 0) continue;
    const AVStream* st = Out()->of.streams[0]->st;
    if (r.WantTag) {
      // The tag is set both on the record's input parameters and on the container stream.
      EXPECT_EQ(FFmpegMux::ms_from_ost(Out()->of.streams[0])->par_in->codec_tag, r.WantTag);
      EXPECT_EQ(st->codecpar->codec_tag, r.WantTag);
    }
    if (r.WantId) {
      EXPECT_EQ(st->id, r.WantId);
    }
  }
}

// An encoded stream names the libavcodec that encoded it, as that library's
// LIBAVCODEC_IDENT does ("Lavc" and the version of the library loaded, not of the
// headers built with); a bit-exact output names no version.
TEST_F(MuxInitCmdTest, TheEncoderTagNamesTheLoadedLibavcodec) {
  const std::string in = Media("v.mkv", "v");
  // The version is asked of the loaded library at run time and split into major, minor and micro
  // parts to build the expected text.
  const unsigned v = AVCodecStubs::avcodec_version();
  const std::string loaded =
      Platform::Format("Lavc%u.%u.%u", AV_VERSION_MAJOR(v), AV_VERSION_MINOR(v), AV_VERSION_MICRO(v));
  struct TRow {
    const char* Opts;
    std::string Want;
  } const rows[] = {
      {"", loaded + " mpeg4"},
      {"-bitexact", "Lavc mpeg4"},
  };
  for (const TRow& r : rows) {
    SCOPED_TRACE(r.Opts);
    FTask = std::make_unique<FFmpeg::TCustomFFmpeg>();
    const std::string out = FDir.File("tagged.nut");
    ASSERT_EQ(Parse("-y -i " + in + " -c:v mpeg4 " + r.Opts + " " + out), 0) << FTask->LastErrMsg();
    // Start runs the job, and the file it wrote is then probed.
    FTask->Start(false);
    ASSERT_FALSE(FTask->HasError()) << FTask->ErrorText();
    const MediaProbe::TProbe probe = MediaProbe::ProbeFile(out);
    const MediaProbe::TProbedStream* st = probe.Find(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(st, nullptr);
    std::string tag;
    // The encoder tag is found without regard to the case of its key.
    for (const auto& [key, value] : st->Tags)
      if (strcasecmp(key.c_str(), "encoder") == 0) tag = value;
    EXPECT_EQ(tag, r.Want);
  }
}

TEST_F(MuxInitCmdTest, FrameRateModes) {
  MediaBuilder::TMediaSpec one;
  one.Streams = "v";
  const std::string v = Media("v.mkv", one);
  const std::string va = Media("va.mkv", "va");
  using namespace FFmpegFilter;
  struct TRow {
    const char* Name;
    std::string Input;
    const char* Opts;
    const char* Output;
    int WantResult;
    int WantMode;
  } rows[] = {
      // MPEG program streams take no variable frame rate
      {"mpeg, one input stream: vscfr", v, "", "out.mpg", 0, VSYNC_VSCFR},
      {"mpeg, two input streams: cfr", va, "-an", "out.mpg", 0, VSYNC_CFR},
      {"-copyts: vscfr", va, "-an -copyts", "out.mpg", 0, VSYNC_VSCFR},
      {"explicit cfr stays cfr", v, "-fps_mode cfr", "out.mpg", 0, VSYNC_CFR},
      {"-r on a single-stream input: vscfr", v, "-r 10", "out.mkv", 0, VSYNC_VSCFR},
      {"mp4: vfr", v, "", "out.mp4", 0, VSYNC_VFR},
      {"avi: vfr", v, "", "out.avi", 0, VSYNC_VFR},
      {"matroska: vfr", va, "-an", "out.mkv", 0, VSYNC_VFR},
      {"-r on matroska: cfr", va, "-an -r 10", "out.mkv", 0, VSYNC_CFR},
      {"no timestamps: passthrough", va, "-an -f null", "-", 0, VSYNC_PASSTHROUGH},
      {"drop", va, "-an -fps_mode drop", "out.mkv", 0, VSYNC_DROP},
      {"-r with vfr", va, "-an -r 10 -fps_mode vfr", "out.mkv", AVERROR(EINVAL), 0},
  };
  // Worked cases: one input stream into MPEG gives vscfr, two input streams give cfr, and -copyts
  // brings vscfr back; an explicit mode is kept. mp4, avi and matroska choose vfr, -r turns
  // matroska to cfr, or vscfr when the input has one stream, and the null format gives
  // passthrough; -r with vfr is refused.
  for (const TRow& r : rows) {
    SCOPED_TRACE(r.Name);
    TLogCapture log;
    FTask = std::make_unique<FFmpeg::TCustomFFmpeg>();
    // "-" is kept as it is for the null output instead of becoming a file in the folder.
    const std::string out = std::string(r.Output) == "-" ? "-" : FDir.File(r.Output);
    const int ret = Parse("-y -i " + r.Input + " -c:v mpeg4 " + r.Opts + " " + out);
    ASSERT_EQ(ret, r.WantResult) << FTask->LastErrMsg() << TLogCapture::All();
    if (ret < 0) {
      EXPECT_TRUE(TLogCapture::Has(AV_LOG_FATAL,
                                   "One of -r/-fpsmax was specified together a non-CFR "
                                   "-vsync/-fps_mode. This is contradictory.\n"));
      continue;
    }
    TOutputStream* ost = Out()->of.streams[0];
    ASSERT_NE(ost->filter, nullptr);
    EXPECT_EQ(ofp_from_ofilter(ost->filter)->vsync_method, r.WantMode);
    // ts_drop is set exactly when the mode is drop.
    EXPECT_EQ(FFmpegMux::ms_from_ost(ost)->ts_drop, r.WantMode == VSYNC_DROP);
  }
}

TEST_F(MuxInitCmdTest, AutomaticVideoChoice) {
  MediaBuilder::TMediaSpec small, big;
  small.Streams = big.Streams = "v";
  // big is 96 by 72, while small keeps the builder's default size.
  big.Width = 96;
  big.Height = 72;
  const std::string s1 = Media("s1.mkv", small), s2 = Media("s2.mkv", small);
  const std::string b = Media("b.mkv", big);
  struct TRow {
    const char* Name;
    std::vector<std::string> Inputs;
    int WantFile;
  } rows[] = {
      {"the larger picture wins", {s1, b}, 1},
      {"the larger picture wins from the first file too", {b, s1}, 0},
      {"equal sizes: the first file", {s1, s2}, 0},
  };
  // With -c copy and no -map, one video stream is chosen: the one with the largest picture, and
  // among equal sizes the one from the earlier input file.
  for (const TRow& r : rows) {
    SCOPED_TRACE(r.Name);
    FTask = std::make_unique<FFmpeg::TCustomFFmpeg>();
    std::string cmd = "-y";
    for (const std::string& i : r.Inputs) cmd += " -i " + i;
    ASSERT_EQ(Parse(cmd + " -c copy " + FDir.File("out.mkv")), 0) << FTask->LastErrMsg();
    ASSERT_EQ(Out()->of.nb_streams, 1);
    // The file index is the input's position on the command line, counted from 0.
    EXPECT_EQ(Out()->of.streams[0]->ist->file_->index, r.WantFile);
  }
}

TEST_F(MuxInitCmdTest, NoStreamAndStreamlessFormats) {
  const std::string in = Media("v.mkv", "v");
  {
    TLogCapture log;
    // -vn removes the only stream and leaves the mp4 output empty, which is refused.
    EXPECT_EQ(Parse("-y -i " + in + " -vn " + FDir.File("out.mp4")), AVERROR(EINVAL));
    EXPECT_TRUE(TLogCapture::Has(AV_LOG_ERROR, "Output file does not contain any stream\n"));
  }
  FTask = std::make_unique<FFmpeg::TCustomFFmpeg>();
  {
    TLogCapture log;
    // ffmetadata writes no streams and takes none
    EXPECT_EQ(Parse("-y -i " + in + " -f ffmetadata " + FDir.File("meta.txt")), 0)
        << FTask->LastErrMsg() << TLogCapture::All();
    EXPECT_EQ(Out()->of.nb_streams, 0);
    EXPECT_FALSE(TLogCapture::HasText("does not contain any stream"));
  }
}

TEST_F(MuxInitCmdTest, LabelMappedTwice) {
  const std::string in = Media("v.mkv", "v");
  TLogCapture log;
  // Each filter output label can feed only one output stream, so the second use of [a] finds
  // nothing left.
  EXPECT_EQ(Parse("-y -i " + in + " -filter_complex [0:v]split[a][b] -map [a] -map [a] -c:v mpeg4 " +
                  FDir.File("out.mkv")),
            AVERROR(EINVAL));
  EXPECT_TRUE(TLogCapture::Has(AV_LOG_FATAL,
                               "Output with label 'a' does not exist in any defined filter graph, or "
                               "was already used elsewhere.\n"))
      << TLogCapture::All();

  FTask = std::make_unique<FFmpeg::TCustomFFmpeg>();
  ASSERT_EQ(Parse("-y -i " + in + " -filter_complex [0:v]split[a][b] -map [a] -map [b] -c:v mpeg4 " +
                  FDir.File("out.mkv")),
            0)
      << FTask->LastErrMsg();
  // Two distinct labels give two output streams.
  EXPECT_EQ(Out()->of.nb_streams, 2);
}

TEST_F(MuxInitCmdTest, GivenDispositions) {
  MediaBuilder::TMediaSpec two;
  two.Streams = "aa";
  const std::string in = Media("aa.mkv", two);
  // Flags join with "+", and the second audio stream ends up with default and comment and nothing
  // else.
  ASSERT_EQ(Parse("-y -i " + in + " -map 0 -c copy -disposition:a:1 default+comment " +
                  FDir.File("out.mkv")),
            0)
      << FTask->LastErrMsg();
  EXPECT_EQ(Out()->fc->streams[1]->disposition, AV_DISPOSITION_DEFAULT | AV_DISPOSITION_COMMENT);

  TLogCapture log;
  FTask = std::make_unique<FFmpeg::TCustomFFmpeg>();
  // An unknown disposition name fails the whole parse.
  EXPECT_LT(Parse("-y -i " + in + " -map 0 -c copy -disposition:a:0 bogus " + FDir.File("out.mkv")), 0);
  EXPECT_TRUE(TLogCapture::Has(AV_LOG_FATAL, "Error setting output stream dispositions\n"))
      << TLogCapture::All();
}

TEST_F(MuxInitCmdTest, BitstreamFiltersOfCopiedStreams) {
  const std::string in = Media("v.mkv", "v");
  struct TRow {
    const char* Opts;
    const char* WantLog;  // nullptr: the open succeeds
  } rows[] = {
      {"-bsf:v null", nullptr},
      {"-bsf:v bogus_filter", "Error parsing bitstream filter sequence 'bogus_filter'"},
      // set up on the copied stream before the open returns
      {"-bsf:v h264_mp4toannexb", "Error initializing bitstream filter: h264_mp4toannexb\n"},
  };
  // null passes packets through, and an unknown name fails to parse. h264_mp4toannexb parses but
  // fails to start on this input's MPEG-4 video, and that failure is reported during the parse.
  for (const TRow& r : rows) {
    SCOPED_TRACE(r.Opts);
    TLogCapture log;
    FTask = std::make_unique<FFmpeg::TCustomFFmpeg>();
    const int ret = Parse("-y -i " + in + " -c copy " + r.Opts + " " + FDir.File("out.mkv"));
    if (r.WantLog) {
      EXPECT_LT(ret, 0);
      EXPECT_TRUE(TLogCapture::HasText(r.WantLog)) << TLogCapture::All();
      continue;
    }
    ASSERT_EQ(ret, 0) << FTask->LastErrMsg();
    TMuxStream* ms = FFmpegMux::ms_from_ost(Out()->of.streams[0]);
    ASSERT_NE(ms->bsf_ctx, nullptr);
    EXPECT_NE(ms->bsf_pkt, nullptr);
    EXPECT_EQ(Out()->fc->streams[0]->codecpar->codec_id, AV_CODEC_ID_MPEG4);
    // The container stream's time base equals the time base the filter outputs.
    EXPECT_EQ(av_cmp_q(Out()->fc->streams[0]->time_base, ms->bsf_ctx->time_base_out), 0);
  }
}

TEST_F(MuxInitCmdTest, EncoderSettingsPerType) {
  const std::string in = Media("va.mkv", "va");
  using TCheck = void (*)(const AVCodecContext* v, const AVCodecContext* a);
  // Each row holds extra encoder options, the level and text of a log line to find, whether the
  // parse must fail, and a check run on the video and audio encoder contexts.
  struct TRow {
    const char* Opts;
    int WantLevel;         // of WantLog
    const char* WantLog;   // nullptr: nothing to look for
    bool WantFail;
    TCheck Check;          // on success, with the video and audio codec contexts
  } rows[] = {
      {"-q:v 3", 0, nullptr, false,
       [](const AVCodecContext* v, const AVCodecContext*) {
         EXPECT_TRUE(v->flags & AV_CODEC_FLAG_QSCALE);
         EXPECT_EQ(v->global_quality, 3 * 118);
       }},
      {"-rc_override 0,10,2/11,20,-50", 0, nullptr, false,
       [](const AVCodecContext* v, const AVCodecContext*) {
         ASSERT_EQ(v->rc_override_count, 2);
         EXPECT_EQ(v->rc_override[0].qscale, 2);
         EXPECT_EQ(v->rc_override[1].end_frame, 20);
         EXPECT_EQ(v->rc_override[1].qscale, 0);
         EXPECT_FLOAT_EQ(v->rc_override[1].quality_factor, 0.5f);
       }},
      {"-pix_fmt yuva420p", AV_LOG_WARNING,
       "Incompatible pixel format 'yuva420p' for codec 'mpeg4', auto-selecting format 'yuv420p'", false,
       [](const AVCodecContext* v, const AVCodecContext*) { EXPECT_EQ(v->pix_fmt, AV_PIX_FMT_YUV420P); }},
      {"-s 32x24 -ar 22050 -ac 2", 0, nullptr, false,
       [](const AVCodecContext* v, const AVCodecContext* a) {
         EXPECT_EQ(v->width, 32);
         EXPECT_EQ(v->height, 24);
         EXPECT_EQ(a->sample_rate, 22050);
         EXPECT_EQ(a->ch_layout.nb_channels, 2);
       }},
      {"-top 1", AV_LOG_WARNING, "-top is deprecated, use the setfield filter instead", false, nullptr},
      {"-pix_fmt bogus", AV_LOG_FATAL, "Unknown pixel format requested: bogus.", true, nullptr},
      {"-intra_matrix 1,2,3", AV_LOG_FATAL, "Syntax error in matrix \"1,2,3\" at coeff 2", true, nullptr},
      {"-rc_override 0,10", AV_LOG_FATAL, "error parsing rc_override", true, nullptr},
      {"-aspect 0:1", AV_LOG_FATAL, "Invalid aspect ratio: 0:1", true, nullptr},
      {"-r 10 -fpsmax 5", AV_LOG_ERROR, "Only one of -fpsmax and -r can be set for a stream.", true, nullptr},
      {"-s 12", AV_LOG_FATAL, "Invalid frame size: 12.", true, nullptr},
      {"-time_base 0:1", AV_LOG_FATAL, "Invalid time base: 0:1", true, nullptr},
      {"-enc_time_base:v 1:0", AV_LOG_FATAL, "Invalid time base: 1:0", true, nullptr},
      {"-enc_time_base:v demux", 0, nullptr, false, nullptr},
      {"-sample_fmt bogus", AV_LOG_FATAL, "Invalid sample format 'bogus'", true, nullptr},
      {"-channel_layout bogus", AV_LOG_FATAL, "Unknown channel layout: bogus", true, nullptr},
  };
  // Worked cases: -q:v 3 sets the quality flag and a global quality of 3 times 118, which is 354.
  // -rc_override 0,10,2/11,20,-50 gives two ranges: the first with quantiser 2, the second with
  // quantiser 0 and quality factor 0.5 from the -50. "0,10" lacks its third number and fails.
  for (const TRow& r : rows) {
    SCOPED_TRACE(r.Opts);
    TLogCapture log;
    FTask = std::make_unique<FFmpeg::TCustomFFmpeg>();
    const int ret =
        Parse("-y -i " + in + " -c:v mpeg4 -c:a pcm_s16le " + r.Opts + " " + FDir.File("out.mkv"));
    if (r.WantFail)
      EXPECT_LT(ret, 0);
    else
      ASSERT_EQ(ret, 0) << FTask->LastErrMsg() << TLogCapture::All();
    if (r.WantLog) {
      EXPECT_TRUE(TLogCapture::Has(r.WantLevel, r.WantLog)) << TLogCapture::All();
    }
    // Streams follow input order, so index 0 holds the video encoder and index 1 the audio
    // encoder.
    if (ret == 0 && r.Check)
      r.Check(Out()->of.streams[0]->enc->enc_ctx, Out()->of.streams[1]->enc->enc_ctx);
  }
}

TEST_F(MuxInitCmdTest, ShortestSyncQueues) {
  const std::string in = Media("va.mkv", "va");
  struct TRow {
    const char* Opts;
    bool WantEncQueue;
    bool WantMuxQueue;
  } rows[] = {
      {"-c:v mpeg4 -c:a pcm_s16le -shortest", true, false},
      {"-c:v mpeg4 -c:a copy -shortest", false, true},
      {"-c:v mpeg4 -c:a pcm_s16le", false, false},
      {"-c:v mpeg4 -an -frames:v 5", true, false},
      {"-c:v copy -c:a copy -frames:v 5", false, true},
      // an audio encoder with a fixed frame size needs its frames cut
      {"-vn -c:a ac3", true, false},
  };
  // In these rows, where the streams meet decides the queue: when every kept stream is encoded,
  // -shortest or a frame limit builds a queue before the encoders; when any stream is copied, the
  // queue sits in the muxer. The ac3 row builds an encoder queue without either option.
  for (const TRow& r : rows) {
    SCOPED_TRACE(r.Opts);
    FTask = std::make_unique<FFmpeg::TCustomFFmpeg>();
    ASSERT_EQ(Parse("-y -i " + in + " " + r.Opts + " " + FDir.File("out.mkv")), 0)
        << FTask->LastErrMsg();
    EXPECT_EQ(FTask->Fsch->nb_sq_enc > 0, r.WantEncQueue);
    EXPECT_EQ(Out()->sq_mux != nullptr, r.WantMuxQueue);
  }
}

TEST_F(MuxInitCmdTest, MetadataCopies) {
  // The first input, an ffmetadata file, carries only global tags; the video comes from the second
  // input through -map 1.
  const std::string meta = MetadataFile(FDir, "meta.txt",
                                        "title=Input title\ncreation_time=2020-01-01T00:00:00Z\n"
                                        "company_name=Maker\nduration=00:00:09\n");
  const std::string in = Media("v.mkv", "v");
  struct TRow {
    const char* Opts;
    const char* WantTitle;      // global, nullptr: none
    bool WantDuration;
    const char* WantStreamTitle;  // of the video stream
  } rows[] = {
      {"", "Input title", true, nullptr},
      {"-t 1", "Input title", false, nullptr},
      {"-map_metadata -1", nullptr, false, nullptr},
      {"-map_metadata:s:v 0:g", nullptr, false, "Input title"},
      {"-metadata title=Mine", "Mine", true, nullptr},
  };
  // Worked cases: global metadata is copied from the first input by default, but creation_time and
  // company_name are never kept here. duration is kept unless -t limits the output. -map_metadata
  // -1 drops all of it, -map_metadata:s:v 0:g sends the global tags to the video stream instead,
  // and -metadata replaces the title.
  for (const TRow& r : rows) {
    SCOPED_TRACE(r.Opts);
    FTask = std::make_unique<FFmpeg::TCustomFFmpeg>();
    ASSERT_EQ(Parse("-y -i " + meta + " -i " + in + " -map 1 -c copy " + r.Opts + " " +
                    FDir.File("out.mkv")),
              0)
        << FTask->LastErrMsg();
    const AVDictionary* m = Out()->fc->metadata;
    const AVDictionaryEntry* title = av_dict_get(m, "title", nullptr, 0);
    if (r.WantTitle) {
      ASSERT_NE(title, nullptr);
      EXPECT_STREQ(title->value, r.WantTitle);
    } else {
      EXPECT_EQ(title, nullptr);
    }
    EXPECT_EQ(av_dict_get(m, "creation_time", nullptr, 0), nullptr);
    EXPECT_EQ(av_dict_get(m, "company_name", nullptr, 0), nullptr);
    EXPECT_EQ(av_dict_get(m, "duration", nullptr, 0) != nullptr, r.WantDuration);
    const AVDictionaryEntry* st_title = av_dict_get(Out()->fc->streams[0]->metadata, "title", nullptr, 0);
    if (r.WantStreamTitle) {
      ASSERT_NE(st_title, nullptr);
      EXPECT_STREQ(st_title->value, r.WantStreamTitle);
    } else {
      EXPECT_EQ(st_title, nullptr);
    }
  }
}

TEST_F(MuxInitCmdTest, ChapterWindow) {
  // Four chapters of 5 s each, at 0, 5, 10 and 20 s, with a gap from 15 to 20 s.
  const std::string meta = MetadataFile(FDir, "meta.txt",
                                        "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=5000\ntitle=c0\n"
                                        "[CHAPTER]\nTIMEBASE=1/1000\nSTART=5000\nEND=10000\ntitle=c1\n"
                                        "[CHAPTER]\nTIMEBASE=1/1000\nSTART=10000\nEND=15000\ntitle=c2\n"
                                        "[CHAPTER]\nTIMEBASE=1/1000\nSTART=20000\nEND=25000\ntitle=c3\n");
  const std::string in = Media("v.mkv", "v");
  struct TRow {
    const char* Opts;
    std::vector<std::pair<std::int64_t, std::int64_t>> Want;  // start, end in 1/1000
    bool WantMetadata;
  } rows[] = {
      {"", {{0, 5000}, {5000, 10000}, {10000, 15000}, {20000, 25000}}, true},
      // the window 6 s .. 12 s: c0 ends before it, c3 starts after it
      {"-ss 6 -t 6", {{0, 4000}, {4000, 6000}}, true},
      {"-map_chapters -1", {}, true},
      {"-map_metadata -1", {{0, 5000}, {5000, 10000}, {10000, 15000}, {20000, 25000}}, false},
  };
  // Worked case for -ss 6 -t 6: c1 (5 to 10 s) is cut to 6 to 10 s and shifted back by 6 s to
  // 0..4000 ms, and c2 (10 to 15 s) is cut to 10 to 12 s and shifted to 4000..6000 ms.
  // -map_metadata -1 keeps the chapters but drops their titles.
  for (const TRow& r : rows) {
    SCOPED_TRACE(r.Opts);
    FTask = std::make_unique<FFmpeg::TCustomFFmpeg>();
    ASSERT_EQ(Parse("-y -i " + meta + " -i " + in + " -map 1 -c copy " + r.Opts + " " +
                    FDir.File("out.mkv")),
              0)
        << FTask->LastErrMsg();
    const AVFormatContext* fc = Out()->fc;
    ASSERT_EQ(fc->nb_chapters, r.Want.size());
    for (unsigned i = 0; i < fc->nb_chapters; i++) {
      EXPECT_EQ(fc->chapters[i]->start, r.Want[i].first) << i;
      EXPECT_EQ(fc->chapters[i]->end, r.Want[i].second) << i;
      EXPECT_EQ(av_dict_get(fc->chapters[i]->metadata, "title", nullptr, 0) != nullptr, r.WantMetadata);
    }
  }
}

TEST_F(MuxInitCmdTest, ForcedKeyFramesOfEncodedVideo) {
  const std::string meta = MetadataFile(FDir, "meta.txt",
                                        "[CHAPTER]\nTIMEBASE=1/1000\nSTART=2000\nEND=5000\n"
                                        "[CHAPTER]\nTIMEBASE=1/1000\nSTART=5000\nEND=9000\n");
  const std::string in = Media("v.mkv", "v");
  // chapters-0.5 with chapters at 2 and 5 s gives 1.5 and 4.5 s, which are 1500000 and 4500000
  // microseconds.
  ASSERT_EQ(Parse("-y -i " + meta + " -i " + in +
                  " -map 1 -c:v mpeg4 -force_key_frames chapters-0.5 " + FDir.File("out.mkv")),
            0)
      << FTask->LastErrMsg();
  const FFmpegHeader::TKeyframeForceCtx& kf = Out()->of.streams[0]->kf;
  ASSERT_EQ(kf.nb_pts, 2);
  EXPECT_EQ(kf.pts[0], 1500000);
  EXPECT_EQ(kf.pts[1], 4500000);

  FTask = std::make_unique<FFmpeg::TCustomFFmpeg>();
  // An expr: plan is compiled, not listed, and the previous forced time starts as NaN because no
  // frame has been forced yet.
  ASSERT_EQ(Parse("-y -i " + in + " -c:v mpeg4 -force_key_frames expr:gte(t,n_forced*2) " +
                  FDir.File("out.mkv")),
            0);
  EXPECT_NE(Out()->of.streams[0]->kf.pexpr, nullptr);
  EXPECT_TRUE(std::isnan(Out()->of.streams[0]->kf.expr_const_values[FFmpegHeader::FKF_PREV_FORCED_T]));

  // copied video has no plan
  FTask = std::make_unique<FFmpeg::TCustomFFmpeg>();
  // -force_key_frames on copied video is accepted, but the plan stays empty.
  ASSERT_EQ(Parse("-y -i " + in + " -c:v copy -force_key_frames 1,2 " + FDir.File("out.mkv")), 0);
  EXPECT_EQ(Out()->of.streams[0]->kf.nb_pts, 0);
}

TEST_F(MuxInitCmdTest, PresetFileOptions) {
  const std::string in = Media("v.mkv", "v");
  TTempDir data;
  TEnvVar dd("AVCONV_DATADIR", data.Path().c_str());
  // Comment and blank lines are skipped, and each other line is a key=value pair.
  WriteFile(data.File("mpeg4-tiny.avpreset"), "# comment\n\nb=123456\ng=7\n");
  // A line without "=" makes the whole file invalid.
  WriteFile(data.File("broken.avpreset"), "b=1\nnot a pair\n");

  // -pre:v tiny with the mpeg4 encoder finds mpeg4-tiny.avpreset in the data folder.
  ASSERT_EQ(Parse("-y -i " + in + " -c:v mpeg4 -g 3 -pre:v tiny " + FDir.File("out.mkv")), 0)
      << FTask->LastErrMsg();
  const AVCodecContext* ctx = Out()->of.streams[0]->enc->enc_ctx;
  EXPECT_EQ(ctx->bit_rate, 123456);
  EXPECT_EQ(ctx->gop_size, 3);  // the command line wins over the preset

  TLogCapture log;
  FTask = std::make_unique<FFmpeg::TCustomFFmpeg>();
  EXPECT_EQ(Parse("-y -i " + in + " -c:v mpeg4 -pre:v broken " + FDir.File("out.mkv")), AVERROR(EINVAL));
  EXPECT_TRUE(TLogCapture::Has(AV_LOG_FATAL, "Invalid line found in the preset file.\n"));

  FTask = std::make_unique<FFmpeg::TCustomFFmpeg>();
  // A preset name with no file in any searched folder is fatal.
  EXPECT_LT(Parse("-y -i " + in + " -c:v mpeg4 -pre:v missing " + FDir.File("out.mkv")), 0);
  EXPECT_TRUE(TLogCapture::Has(AV_LOG_FATAL, "Preset missing specified, but could not be opened.\n"));
}

TEST_F(MuxInitCmdTest, HostStreamOutputLeavesNothingOnDisk) {
  const std::string in = Media("v.mkv", "v");
  Platform::TMemoryStream stream;
  // Registering the stream lets the -memory option name it by its address.
  MemoryProtocol::RegisterStream(&stream);
  const std::string name = FDir.File("never.mkv");
  // -memory takes the stream's address written as a decimal number.
  const int ret = Parse("-y -i " + in + " -c copy -memory " +
                        std::to_string(reinterpret_cast<std::intptr_t>(&stream)) + " " + name);
  EXPECT_EQ(ret, 0) << FTask->LastErrMsg();
  if (ret == 0) {
    EXPECT_EQ(Out()->of.memory_handle, &stream);
    EXPECT_TRUE(Out()->fc->flags & AVFMT_FLAG_CUSTOM_IO);
  }
  // The file is checked both before and after the task's clean-up.
  EXPECT_FALSE(fs::exists(name));
  FTask.reset();
  EXPECT_FALSE(fs::exists(name));
  MemoryProtocol::UnregisterStream(&stream);
}

// Only a local file can be overwritten: an output that goes to a host stream writes
// nothing to the file its name names, so an existing file of that name is no reason to
// refuse it, whatever -y or -n say; the file stays as it was and the stream gets the output.
TEST_F(MuxInitCmdTest, HostStreamOutputIgnoresAnExistingFileOfItsName) {
  const std::string in = Media("v.mkv", "v");
  const std::string name = FDir.File("exists.mkv");
  // One round with no overwrite flag and one with -n, neither of which allows overwriting a local
  // file.
  for (const char* flag : {"", "-n "}) {
    SCOPED_TRACE(*flag ? flag : "no -y");
    // The file is rewritten each round with known content.
    WriteFile(name, "kept");
    Platform::TMemoryStream stream;
    MemoryProtocol::RegisterStream(&stream);
    FTask = std::make_unique<FFmpeg::TCustomFFmpeg>();
    const int ret = Parse(std::string(flag) + "-i " + in + " -c copy -memory " +
                          std::to_string(reinterpret_cast<std::intptr_t>(&stream)) + " " + name);
    EXPECT_EQ(ret, 0) << FTask->LastErrMsg();
    if (ret == 0) {
      FTask->Start(false);
      EXPECT_FALSE(FTask->HasError()) << FTask->ErrorText();
      // The output went into the memory stream.
      EXPECT_GT(stream.GetSize(), 0);
    }
    FTask.reset();
    std::ifstream f(name, std::ios::binary);
    // The file of that name still holds "kept".
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "kept");
    MemoryProtocol::UnregisterStream(&stream);
  }
  // The same name as a file output is still refused.
  FTask = std::make_unique<FFmpeg::TCustomFFmpeg>();
  // Without -memory and without -y, the existing file makes the parse fail with AVERROR(EEXIST).
  EXPECT_EQ(Parse("-i " + in + " -c copy " + name), AVERROR(EEXIST));
}

// An MPEG-TS file with a DVB subtitle stream and a KLV data stream (no packets: the
// streams come from the program table).
void SubtitleAndDataFile(const std::string& path) {
  AVFormatContext* oc = nullptr;
  // The output context takes its format from the name "mpegts" and the path only as its file name.
  EXPECT_GE(avformat_alloc_output_context2(&oc, nullptr, "mpegts", path.c_str()), 0);
  AVStream* s = avformat_new_stream(oc, nullptr);
  s->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
  s->codecpar->codec_id = AV_CODEC_ID_DVB_SUBTITLE;
  AVStream* d = avformat_new_stream(oc, nullptr);
  d->codecpar->codec_type = AVMEDIA_TYPE_DATA;
  d->codecpar->codec_id = AV_CODEC_ID_SMPTE_KLV;
  // The file is opened for writing. A failure only marks the test failed, and the calls that
  // follow still run.
  EXPECT_GE(AVFormatStubs::avio_open2(&oc->pb, path.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr), 0);
  EXPECT_GE(AVFormatStubs::avformat_write_header(oc, nullptr), 0);
  // one small packet per stream, so that the tables are written
  for (int i = 0; i < 2; i++) {
    AVPacket* pkt = AVCodecStubs::av_packet_alloc();
    ASSERT_GE(AVCodecStubs::av_new_packet(pkt, 16), 0);
    // Each packet holds 16 bytes of one fixed value, and pts and dts are given in each stream's
    // own time base.
    std::memset(pkt->data, 0x0f, 16);
    pkt->stream_index = i;
    pkt->pts = pkt->dts = 90000;
    pkt->time_base = oc->streams[i]->time_base;
    EXPECT_GE(AVFormatStubs::av_interleaved_write_frame(oc, pkt), 0);
    AVCodecStubs::av_packet_free(&pkt);
  }
  EXPECT_GE(AVFormatStubs::av_write_trailer(oc), 0);
  avio_closep(&oc->pb);
  // The context is freed after the trailer is written and its I/O closed.
  AVFormatStubs::avformat_free_context(oc);
}

TEST_F(MuxInitCmdTest, SubtitleAndDataSwitches) {
  const std::string in = FDir.File("sd.ts");
  SubtitleAndDataFile(in);
  struct TRow {
    const char* Opts;
    int WantResult;
    std::vector<AVMediaType> WantTypes;
  } rows[] = {
      {"-map 0 -c copy", 0, {AVMEDIA_TYPE_SUBTITLE, AVMEDIA_TYPE_DATA}},
      {"-map 0 -c copy -sn", 0, {AVMEDIA_TYPE_DATA}},
      {"-map 0 -c copy -dn", 0, {AVMEDIA_TYPE_SUBTITLE}},
      // automatic choice: a subtitle stream with a given codec; no data codec in MPEG-TS
      {"-c:s copy", 0, {AVMEDIA_TYPE_SUBTITLE}},
      {"-c:s copy -sn", AVERROR(EINVAL), {}},
  };
  // -sn drops subtitle streams and -dn drops data streams even under an explicit -map 0. With no
  // -map, only the subtitle stream is chosen, and -sn then leaves nothing, which is refused.
  for (const TRow& r : rows) {
    SCOPED_TRACE(r.Opts);
    TLogCapture log;
    FTask = std::make_unique<FFmpeg::TCustomFFmpeg>();
    ASSERT_EQ(Parse("-y -i " + in + " " + r.Opts + " " + FDir.File("out.ts")), r.WantResult)
        << FTask->LastErrMsg() << TLogCapture::All();
    if (r.WantResult < 0) continue;
    ASSERT_EQ(Out()->of.nb_streams, static_cast<int>(r.WantTypes.size()));
    // Output streams keep the input's order: subtitle first, then data.
    for (int i = 0; i < Out()->of.nb_streams; i++) EXPECT_EQ(Out()->of.streams[i]->type_, r.WantTypes[i]);
  }
}

}  // namespace
