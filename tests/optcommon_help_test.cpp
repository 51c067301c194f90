// The common option rows and their handlers, the help topics caught from the FFmpeg log
// into one message of the log worker, and the help listing of option tables.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "LoaderTestSupport.h"
#include "LogRecorder.h"
#include "TempFolder.h"
#include "platform/Format.h"
#include "runtime/CmdUtils.h"
#include "runtime/FFLoad.h"
#include "runtime/FFLogWorker.h"
#include "runtime/OptCommon.h"

namespace {

using namespace CmdUtils;
using FFLogWorker::VEDovedo;
using AVUtilStubs::av_log;

// The messages the log worker hands on, with its CR LF line ends turned back into LF.
using TMessages = LogRecorder::TLogRecorder;

// The owner's default help: records what it was asked for and logs one line.
struct TDefaultHelpCall {
  bool Called = false;
  std::string Topic = "(nil)";
  std::string Param = "(nil)";
};
TDefaultHelpCall gDefaultHelp;
// Stores a null topic or parameter as "(nil)" so the cases can compare them with plain strings,
// then logs a single info line, which the tests expect to see as exactly one message, "default
// help\n".
void DefaultHelp(void*, const char* ATopic, const char* AParam) {
  gDefaultHelp.Called = true;
  gDefaultHelp.Topic = ATopic ? ATopic : "(nil)";
  gDefaultHelp.Param = AParam ? AParam : "(nil)";
  av_log(nullptr, AV_LOG_INFO, "default help\n");
}

// Each test gets a table holding the common option rows plus a zeroed end row, and a context whose
// default help is DefaultHelp. The log worker's four settings are saved before they are changed,
// and TearDown puts them back.
class CommonOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LoaderTestSupport::RequireLoaded(FFLoad::CDecoderLibraries))
        << FFLoad::FFLoader->GetLastErrMsg();
    FSynchronous = VEDovedo->GetSynchronous();
    FMainThread = VEDovedo->GetTriggerEventInMainThread();
    FLevel = VEDovedo->GetLogLevel();
    FOnLog = VEDovedo->GetOnLog();
    // Synchronous delivery, not through the main thread, so that the recorder already holds a
    // message when the call that logged it returns; every test reads the recorder straight after
    // its call.
    VEDovedo->SetSynchronous(true);
    VEDovedo->SetTriggerEventInMainThread(false);
    VEDovedo->SetLogLevel(FFLogWorker::llInfo);
    VEDovedo->SetOnLog(TMessages::Get().Event());
    // Routes the FFmpeg log to the worker and so to the recorder; a test that swaps the callback
    // has to install this one again.
    VEDovedo->InstallAVLogCallback();
    TMessages::Get().Clear();
    gDefaultHelp = {};
    ctx.av_class = get_options_context_class();
    ctx.show_help_default = DefaultHelp;
    // The table has CCommonOptionCount + 1 slots: the returned end points at the spare slot, which
    // becomes the zeroed row that parse_options needs to find the end of the table.
    TOptionDef* end = OptCommon::InitCommonOptions(table);
    *end = TOptionDef{};
  }
  // Restores the settings in the reverse order of SetUp.
  void TearDown() override {
    VEDovedo->SetOnLog(FOnLog);
    VEDovedo->SetLogLevel(FLevel);
    VEDovedo->SetTriggerEventInMainThread(FMainThread);
    VEDovedo->SetSynchronous(FSynchronous);
  }
  // The arguments start with the option itself, with no program name in front; an option flagged
  // to exit makes the parse return AVERROR_EXIT.
  int Parse(std::vector<const char*> AArgs) {
    return parse_options(&ctx, static_cast<int>(AArgs.size()), AArgs.data(), table, nullptr);
  }

  TDefaultOptions ctx{};
  TOptionDef table[OptCommon::CCommonOptionCount + 1]{};

 private:
  bool FSynchronous = false, FMainThread = false;
  FFLogWorker::TLogLevel FLevel = FFLogWorker::llInfo;
  FFLogWorker::TLogEvent FOnLog;
};

TEST_F(CommonOptions, RowsAtTheStartOfATable) {
  // Two spare rows, and u1 set on every row, so the test can check that InitCommonOptions writes
  // exactly CCommonOptionCount rows and leaves u1 alone.
  TOptionDef rows[OptCommon::CCommonOptionCount + 2];
  const char* const alt[] = {"x", nullptr};
  for (TOptionDef& r : rows) r.u1.names_alt = alt;  // u1 is the owner's
  TOptionDef* end = OptCommon::InitCommonOptions(rows);
  // The returned end lies just past the common rows, so an owner can add its own rows from there.
  EXPECT_EQ(end, rows + OptCommon::CCommonOptionCount);
  const char* names[] = {"h", "?", "help", "-help", "version", "formats", "muxers", "demuxers", "devices",
                         "codecs", "decoders", "encoders", "bsfs", "protocols", "filters", "pix_fmts",
                         "layouts", "sample_fmts", "dispositions", "colors", "loglevel", "v", "report",
                         "max_alloc", "cpuflags", "cpucount", "sources", "sinks"};
  for (int i = 0; i < OptCommon::CCommonOptionCount; i++) {
    SCOPED_TRACE(names[i]);
    EXPECT_STREQ(rows[i].name, names[i]);
    EXPECT_EQ(rows[i].type_, OPT_TYPE_FUNC);
    EXPECT_NE(rows[i].u.func_arg, nullptr);
    EXPECT_NE(rows[i].help, nullptr);
    EXPECT_EQ(rows[i].u1.names_alt, alt);
  }
  // With the names above, index 0 is "h", 26 is "sources", 23 is "max_alloc" and 22 is "report".
  EXPECT_EQ(rows[0].flags, OPT_EXIT);
  EXPECT_EQ(rows[26].flags, OPT_FUNC_ARG | OPT_EXIT | OPT_EXPERT);
  EXPECT_STREQ(rows[23].argname, "bytes");
  EXPECT_EQ(rows[22].argname, nullptr);
  *end = TOptionDef{};
  check_options(rows);  // a well-formed table
}

// Every list option ends the parse and leaves exactly one message: the list's text.
TEST_F(CommonOptions, ListOptionsEndTheParseWithOneMessage) {
  const struct {
    std::vector<const char*> Args;
    std::string Start;
  } cases[] = {
      {{"-formats"}, "Formats:\n D.. = Demuxing supported\n"},
      {{"-muxers"}, "Formats:\n"},
      {{"-devices"}, "Devices:\n"},
      {{"-codecs"}, "Codecs:\n"},
      {{"-encoders"}, "Encoders:\n"},
      {{"-bsfs"}, "Bitstream filters:\n"},
      {{"-filters"}, "Filters:\n"},
      {{"-pix_fmts"}, "Pixel formats:\n"},
      {{"-layouts"}, "Individual channels:\n"},
      {{"-sample_fmts"}, "name   depth\nu8        8 \n"},
      {{"-dispositions"}, "default\n"},
      {{"-colors"}, "name                             #RRGGBB\nAliceBlue "},
      {{"-protocols"}, "Supported file protocols:\nInput:\n"},
      {{"-version"}, std::string(FFLoad::CBannerTitle) + " " + FFLoad::CBannerNotice + "\n"},
      {{"-sources", "alsa"}, "Auto-detected sources for alsa:\n"},
      {{"-sinks", "alsa"}, "Auto-detected sinks for alsa:\n"},
      {{"-formats", "-v", "quiet"}, "Formats:\n"},  // nothing after it is parsed
  };
  // The last case shows that the parse stops at the first exit option, so "-v quiet" never runs;
  // the log level check after the loop confirms this.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Args[0]);
    TMessages::Get().Clear();
    EXPECT_EQ(Parse(c.Args), AVERROR_EXIT);
    const auto messages = TMessages::Get().Texts();
    ASSERT_EQ(messages.size(), 1u);
    // rfind(Start, 0) == 0 is a starts-with test that looks only at position 0.
    EXPECT_EQ(messages[0].rfind(c.Start, 0), 0u) << ::testing::PrintToString(messages[0].substr(0, 60));
  }
  EXPECT_EQ(VEDovedo->GetLogLevel(), FFLogWorker::llInfo);
}

// The texts of the list options are framed as on the converter's console: the bit stream
// filters end with a blank line, and a device option that is the last word opens its hint
// with one; the printers' own lists, which hosts read, hold no blank item for either.
TEST_F(CommonOptions, ListingsAreFramedAsTheConverterPrintsThem) {
  Platform::TStringList bsfs, sources;
  // Filled straight by the printers, with no log in between: their lists must not contain the
  // blank items that the console text adds.
  OptCommon::show_bsfs(bsfs);
  OptCommon::show_sources(sources, "");
  ASSERT_GT(bsfs.Count(), 2);
  EXPECT_FALSE(bsfs[bsfs.Count() - 1].empty());
  ASSERT_GT(sources.Count(), 0);
  EXPECT_EQ(sources[0], "Device name is not provided.");

  const std::string hint =
      "\nDevice name is not provided.\n"
      "You can pass devicename[,opt1=val1[,opt2=val2...]] as an argument.\n\n";
  // the handlers as a command line's last word reaches them: a device option without its
  // argument
  const struct {
    const char* Option;
    const char* Arg;
    std::string Start, End;
  } cases[] = {
      {"bsfs", nullptr, "Bitstream filters:\n" + bsfs[1] + "\n", "\n" + bsfs[bsfs.Count() - 1] + "\n\n"},
      {"sources", nullptr, hint, "\n"},
      {"sinks", nullptr, hint, "\n"},
      {"sinks", "alsa", "Auto-detected sinks for alsa:\n", "\n"},
  };
  // Calls each handler the way the parser would reach it as the last word of a command line, with
  // the option name without its dash and a null argument.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Option) + " " + (c.Arg ? c.Arg : "(nil)"));
    TMessages::Get().Clear();
    // find_option returns a row even when nothing matches, and a row without a name means no
    // match.
    const TOptionDef* row = find_option(table, c.Option);
    ASSERT_TRUE(row->name);
    // Called directly, the handler returns 0; AVERROR_EXIT comes only from the parse, because of
    // the row's exit flag.
    EXPECT_EQ(row->u.func_arg(&ctx, c.Option, c.Arg), 0);
    const auto messages = TMessages::Get().Texts();
    ASSERT_EQ(messages.size(), 1u);
    const std::string& text = messages[0];
    EXPECT_EQ(text.rfind(c.Start, 0), 0u) << ::testing::PrintToString(text.substr(0, 150));
    // This guard comes before size() - End.size(), so a short text fails here instead of wrapping
    // the unsigned subtraction.
    ASSERT_GE(text.size(), c.End.size());
    EXPECT_EQ(text.substr(text.size() - c.End.size()), c.End)
        << ::testing::PrintToString(text.substr(text.size() - std::min<std::size_t>(text.size(), 60)));
  }
}

// With a host's receiver set, help, version and lists go to it, one text per option, and
// nothing of them to the log; without it they are log messages again.
std::vector<std::string> gInformation;
std::vector<OptCommon::TInfoKind> gInformationKinds;
// Keeps texts and kinds in two parallel vectors, one entry each per call.
void CatchInformation(const std::string& AText, OptCommon::TInfoKind AKind) {
  gInformation.push_back(AText);
  gInformationKinds.push_back(AKind);
}

TEST_F(CommonOptions, AHostsReceiverTakesHelpAndLists) {
  using OptCommon::TInfoKind;
  const struct {
    std::vector<const char*> Args;
    std::string Start;
    TInfoKind Kind;
  } cases[] = {
      {{"-encoders"}, "Encoders:\n", TInfoKind::Listing},
      {{"-filters"}, "Filters:\n", TInfoKind::Listing},
      {{"-version"}, std::string(FFLoad::CBannerTitle), TInfoKind::Listing},
      {{"-sources", "alsa"}, "Auto-detected sources for alsa:\n", TInfoKind::Listing},
      {{"-h", "encoder=mpeg4"}, "Encoder mpeg4 [MPEG-4 part 2]:\n", TInfoKind::Help},
      {{"-h"}, "default help\n", TInfoKind::Help},
  };
  // SetInfoOutput returns the receiver it replaces; none is expected before the test.
  ASSERT_EQ(OptCommon::SetInfoOutput(&CatchInformation), nullptr);
  // A failed ASSERT below leaves the receiver to no later test.
  struct TRemoveReceiver {
    // The destructor also runs when a failed ASSERT returns early from the test body.
    ~TRemoveReceiver() { OptCommon::SetInfoOutput(nullptr); }
  } remove_receiver;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Args[0]);
    gInformation.clear();
    gInformationKinds.clear();
    TMessages::Get().Clear();
    EXPECT_EQ(Parse(c.Args), AVERROR_EXIT);
    ASSERT_EQ(gInformation.size(), 1u);
    EXPECT_EQ(gInformation[0].rfind(c.Start, 0), 0u) << gInformation[0].substr(0, 60);
    EXPECT_EQ(gInformationKinds[0], c.Kind);
    EXPECT_EQ(gInformation[0].back(), '\n');
    // Texts()[0] in the failure message is only evaluated when the list is not empty.
    EXPECT_TRUE(TMessages::Get().Texts().empty()) << TMessages::Get().Texts()[0];
  }
  // Removing the receiver hands back the catcher, and from then on a listing is one log message
  // again.
  EXPECT_EQ(OptCommon::SetInfoOutput(nullptr), &CatchInformation);
  gInformation.clear();
  TMessages::Get().Clear();
  EXPECT_EQ(Parse({"-encoders"}), AVERROR_EXIT);
  EXPECT_TRUE(gInformation.empty());
  EXPECT_EQ(TMessages::Get().Texts().size(), 1u);
}

TEST_F(CommonOptions, HelpTopics) {
  // Built from the loaded library's own supported formats, because that list depends on how the
  // library was built; it gives "    Supported pixel formats: a b ...\n" with one entry per
  // format.
  const std::string ffv1_formats = [] {
    const void* configs = nullptr;
    int n = 0;
    AVCodecStubs::avcodec_get_supported_config(nullptr, AVCodecStubs::avcodec_find_encoder_by_name("ffv1"),
                                               AV_CODEC_CONFIG_PIX_FORMAT, 0, &configs, &n);
    std::string line = "    Supported pixel formats:";
    for (int i = 0; i < n; i++)
      line += std::string(" ") + AVUtilStubs::av_get_pix_fmt_name(static_cast<const AVPixelFormat*>(configs)[i]);
    return line + "\n";
  }();
  const struct {
    const char* Arg;
    std::string Start;
    std::vector<std::string> Parts;
  } cases[] = {
      {"encoder=mpeg4",
       "Encoder mpeg4 [MPEG-4 part 2]:\n    General capabilities: dr1 delay threads \n"
       "    Threading capabilities: slice\n    Supported pixel formats: yuv420p\n",
       {"MPEG4 encoder AVOptions:\n", "  -data_partitioning <boolean>"}},
      // longer than one formatted log line: kept whole
      {"encoder=ffv1", "Encoder ffv1 [FFmpeg video codec #1]:\n", {ffv1_formats, "ffv1 encoder AVOptions:\n"}},
      {"decoder=aac", "Decoder aac [AAC (Advanced Audio Coding)]:\n    General capabilities: dr1 chconf \n",
       {"    Supported sample formats: fltp\n", "    Supported channel layouts: mono stereo "}},
      {"encoder", "No codec name specified.\n", {}},
      {"decoder=", "No codec name specified.\n", {}},
      {"decoder=nosuchcodec", "Codec 'nosuchcodec' is not recognized by FFmpeg.\n", {}},
      {"encoder=4xm",
       "Codec '4xm' is known to FFmpeg, but no encoders for it are available. FFmpeg might need to be "
       "recompiled with additional external libraries.\n",
       {}},
      {"demuxer=avi", "Demuxer avi [AVI (Audio Video Interleaved)]:\n    Common extensions: avi.\navi AVOptions:\n", {}},
      {"demuxer", "No demuxer name specified.\n", {}},
      {"demuxer=nosuch", "Unknown format 'nosuch'.\n", {}},
      {"muxer=mp4",
       "Muxer mp4 [MP4 (MPEG-4 Part 14)]:\n    Common extensions: mp4.\n    Mime type: video/mp4.\n",
       {"    Default audio codec: aac.\n", " muxer AVOptions:\n"}},
      {"muxer", "No muxer name specified.\n", {}},
      {"muxer=nosuch", "Unknown format 'nosuch'.\n", {}},
      {"protocol=file", "file AVOptions:\n", {"  -truncate "}},
      {"protocol", "No protocol name specified.\n", {}},
      {"protocol=nosuch", "Unknown protocol 'nosuch'.\n", {}},
      {"filter=hflip",
       "Filter hflip\n  Horizontally flip the input video.\n    slice threading supported\n    Inputs:\n"
       "       #0: default (video)\n    Outputs:\n       #0: default (video)\n",
       {"This filter has support for timeline through the 'enable' option.\n"}},
      {"filter=amix", "Filter amix\n  Audio mixing.\n    Inputs:\n        dynamic (depending on the options)\n"
                      "    Outputs:\n       #0: default (audio)\namix AVOptions:\n", {}},
      {"filter=buffer", "Filter buffer\n", {"    Inputs:\n        none (source filter)\n    Outputs:\n"}},
      {"filter=nullsink", "Filter nullsink\n", {"    Outputs:\n        none (sink filter)\n"}},
      {"filter", "No filter name specified.\n", {}},
      {"filter=nosuch", "Unknown filter 'nosuch'.\n", {}},
      {"bsf=h264_mp4toannexb", "Bit stream filter h264_mp4toannexb\n    Supported codecs: h264\n", {}},
      {"bsf", "No bitstream filter name specified.\n", {}},
      {"bsf=nosuch", "Unknown bit stream filter 'nosuch'.\n", {}},
  };
  // Every topic, found or not, ends the parse with one message and never falls through to the
  // owner's default help.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Arg);
    TMessages::Get().Clear();
    EXPECT_EQ(Parse({"-h", c.Arg}), AVERROR_EXIT);
    const auto messages = TMessages::Get().Texts();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind(c.Start, 0), 0u) << messages[0].substr(0, 400);
    for (const std::string& part : c.Parts) EXPECT_NE(messages[0].find(part), std::string::npos) << part;
    EXPECT_FALSE(gDefaultHelp.Called);
  }
  // the log worker has the FFmpeg log back
  TMessages::Get().Clear();
  // After the help, av_log has to reach the worker again as an ordinary single message.
  av_log(nullptr, AV_LOG_INFO, "after the help\n");
  const auto after = TMessages::Get().Texts();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0].find("after the help"), std::string::npos);
}

TEST_F(CommonOptions, OtherTopicsGoToTheOwnersHelp) {
  const struct {
    std::vector<const char*> Args;
    const char* Topic;
    const char* Param;
  } cases[] = {
      {{"-h"}, "(nil)", "(nil)"},
      {{"-?", "long"}, "long", "(nil)"},
      {{"-help", "full"}, "full", "(nil)"},
      {{"--help", "x=y"}, "x", "y"},
      {{"-h", "=y"}, "(nil)", "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Args.back());
    TMessages::Get().Clear();
    gDefaultHelp = {};
    EXPECT_EQ(Parse(c.Args), AVERROR_EXIT);
    EXPECT_TRUE(gDefaultHelp.Called);
    EXPECT_EQ(gDefaultHelp.Topic, c.Topic);
    EXPECT_EQ(gDefaultHelp.Param, c.Param);
    EXPECT_EQ(TMessages::Get().Texts(), std::vector<std::string>{"default help\n"});
  }
}

// Lines that other threads log while a help runs land in the help text; nothing else
// goes wrong.
TEST_F(CommonOptions, HelpWhileOtherThreadsLog) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  // Two threads keep logging "busy" for as long as the loop below runs helps.
  for (int t = 0; t < 2; t++)
    loggers.emplace_back([&] {
      while (!stop) av_log(nullptr, AV_LOG_INFO, "busy\n");
    });
  for (int i = 0; i < 20; i++) {
    TMessages::Get().Clear();
    // Alternates two topics over 20 runs, calling show_help directly. Busy lines may be mixed into
    // the help's message, so the check only looks for the heading somewhere among the messages.
    EXPECT_EQ(OptCommon::show_help(&ctx, "h", i % 2 ? "filter=amix" : "demuxer=avi"), 0);
    bool help_seen = false;
    for (const std::string& m : TMessages::Get().Texts())
      help_seen = help_seen || m.find(i % 2 ? "Filter amix\n" : "Demuxer avi [") != std::string::npos;
    EXPECT_TRUE(help_seen);
  }
  // The threads are stopped and joined before the test ends, so none of them logs after the
  // fixture's TearDown.
  stop = true;
  for (auto& t : loggers) t.join();
}

TEST_F(CommonOptions, ShowHelpOptions) {
  TLogCapture log;
  static const char* const alt[] = {"other", nullptr};
  // 140 characters, which is longer than the listing keeps: the expected line holds the dash plus
  // 127 of them.
  const std::string long_name(140, 'n');
  const TOptionDef rows[] = {
      {"plain", OPT_TYPE_BOOL, 0, OptDst(nullptr), "a flag", nullptr, {}},
      {"codec", OPT_TYPE_STRING, OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_VIDEO, OptOff(0), "codec name", "codec", {}},
      {"meta", OPT_TYPE_STRING, OPT_FLAG_SPEC, OptOff(0), "metadata", "key=value", {.names_alt = alt}},
      {"expert", OPT_TYPE_INT, OPT_EXPERT, OptDst(nullptr), "hidden", "n", {}},
      {long_name.c_str(), OPT_TYPE_INT, 0, OptDst(nullptr), nullptr, "value", {}},
      {},
  };
  // Required flags 0 and rejected OPT_EXPERT, so the "expert" row is left out. Short names are
  // padded to 20 columns: "-plain" is 6 characters, followed by 14 blanks. Longer names get two
  // blanks before the help. Per-stream options show "[:<stream_spec>]", other OPT_FLAG_SPEC rows
  // show "[:<spec>]", and the argname appears in angle brackets. A blank line closes the group.
  OptCommon::show_help_options(rows, "Main options:", 0, OPT_EXPERT);
  std::vector<std::string> lines;
  for (const auto& l : TLogCapture::Snapshot()) {
    EXPECT_EQ(l.Level, AV_LOG_INFO);
    lines.push_back(l.Text);
  }
  const std::vector<std::string> expected = {
      "Main options:\n",
      "-plain              a flag\n",
      "-codec[:<stream_spec>] <codec>  codec name\n",
      "-meta[:<spec>] <key=value>  metadata\n",
      "-" + std::string(127, 'n') + "  \n",
      "\n",
  };
  EXPECT_EQ(lines, expected);

  TLogCapture::Clear();
  // Every required flag has to be present: "meta" has OPT_FLAG_SPEC but not OPT_VIDEO, so only
  // "codec" is listed.
  OptCommon::show_help_options(rows, "Video options:", OPT_VIDEO | OPT_FLAG_SPEC, 0);
  std::vector<std::string> video;
  for (const auto& l : TLogCapture::Snapshot()) video.push_back(l.Text);
  EXPECT_EQ(video, (std::vector<std::string>{"Video options:\n", "-codec[:<stream_spec>] <codec>  codec name\n", "\n"}));

  TLogCapture::Clear();
  // No row matches, so the heading is left out but the closing blank line is still printed.
  OptCommon::show_help_options(rows, "Nothing:", OPT_AUDIO, 0);
  std::vector<std::string> none;
  for (const auto& l : TLogCapture::Snapshot()) none.push_back(l.Text);
  EXPECT_EQ(none, std::vector<std::string>{"\n"});  // no heading without an option
}

TEST_F(CommonOptions, ValueHandlers) {
  TLogCapture log;
  {
    SCOPED_TRACE("max_alloc");
    // Each value that is not a plain number, including the empty one, fails with EINVAL and a
    // fatal line that quotes it.
    for (const char* bad : {"12x", "", "lots"}) {
      TLogCapture::Clear();
      EXPECT_EQ(Parse({"-max_alloc", bad}), AVERROR(EINVAL)) << bad;
      EXPECT_TRUE(TLogCapture::Has(AV_LOG_FATAL, Platform::Format("Invalid max_alloc \"%s\".\n", bad)))
          << TLogCapture::All();
    }
    // With a 4096-byte limit, 8192 bytes are refused and 1024 are granted; the limit is set back
    // before anything is checked.
    EXPECT_EQ(Parse({"-max_alloc", "4096"}), 0);
    void* big = AVUtilStubs::av_malloc(8192);
    void* small = AVUtilStubs::av_malloc(1024);
    EXPECT_EQ(Parse({"-max_alloc", "2147483647"}), 0);  // the libraries' default
    EXPECT_EQ(big, nullptr);
    EXPECT_NE(small, nullptr);
    AVUtilStubs::av_free(big);
    AVUtilStubs::av_free(small);
  }
  {
    SCOPED_TRACE("cpucount");
    // Negative values other than -1 and words are rejected and leave the count at 3; -1 goes back
    // to detection.
    EXPECT_EQ(Parse({"-cpucount", "3"}), 0);
    EXPECT_EQ(AVUtilStubs::av_cpu_count(), 3);
    EXPECT_LT(Parse({"-cpucount", "-5"}), 0);  // below the range
    EXPECT_LT(Parse({"-cpucount", "many"}), 0);
    EXPECT_EQ(AVUtilStubs::av_cpu_count(), 3);
    EXPECT_EQ(Parse({"-cpucount", "-1"}), 0);  // detection again
  }
  {
    SCOPED_TRACE("cpuflags");
    // The detected flags are saved first, so the end of the test can check that detection gives
    // the same value again.
    const int flags = AVUtilStubs::av_get_cpu_flags();
    TLogCapture::Clear();
    EXPECT_LT(Parse({"-cpuflags", "+nosuchflag"}), 0);
    EXPECT_TRUE(TLogCapture::Has(AV_LOG_ERROR, "Failed to parse cpu caps with argument +nosuchflag.\n"))
        << TLogCapture::All();
    EXPECT_EQ(AVUtilStubs::av_get_cpu_flags(), flags);
    // The SSE2 round trip runs only on machines that report SSE2; set_cpu_flags is the handler's
    // function, called without the parse.
    if (flags & AV_CPU_FLAG_SSE2) {
      EXPECT_EQ(Parse({"-cpuflags", "-sse2"}), 0);
      EXPECT_EQ(AVUtilStubs::av_get_cpu_flags() & AV_CPU_FLAG_SSE2, 0);
      EXPECT_EQ(OptCommon::set_cpu_flags("+sse2"), 0);
      EXPECT_NE(AVUtilStubs::av_get_cpu_flags() & AV_CPU_FLAG_SSE2, 0);
    }
    EXPECT_LT(OptCommon::set_cpu_flags("nosuchflag"), 0);
    AVUtilStubs::av_force_cpu_flags(-1);  // detection again
    EXPECT_EQ(AVUtilStubs::av_get_cpu_flags(), flags);
  }
}

TEST_F(CommonOptions, ReportOption) {
  namespace fs = std::filesystem;
  const fs::path dir = TempFolder::MakeDir("optcommon_help");
  ASSERT_FALSE(dir.empty());
  const fs::path cwd = fs::current_path();
  // The report file is written to the current folder, so the test works inside its own temporary
  // folder.
  fs::current_path(dir);
  const int ret = Parse({"-report"});
  // Ends the report before the test leaves the folder and removes it.
  OptCommon::reset_report();
  fs::current_path(cwd);
  EXPECT_EQ(ret, 0);
  int files = 0;
  // Exactly one .log file is expected in the folder.
  for (const auto& e : fs::directory_iterator(dir)) files += e.path().extension() == ".log";
  EXPECT_EQ(files, 1);
  fs::remove_all(dir);
}

// A message longer than one formatted line reaches the catcher whole.
TEST_F(CommonOptions, LongMessagesAreCaughtWhole) {
  // 3001 characters, more than one formatted log line holds.
  const std::string text = std::string(3000, 'x') + "\n";
  Gcatch_log_callback_help.clear();
  // Bypasses the worker and gives the help catcher the log directly; the worker's callback is put
  // back before any check, so a failed check cannot leave the catcher installed.
  AVUtilStubs::av_log_set_callback(OptCommon::log_callback_help);
  av_log(&ctx, AV_LOG_INFO, "%s", text.c_str());
  VEDovedo->InstallAVLogCallback();
  // ctx has an av_class, so an FFmpeg log line would normally carry a context prefix; the catcher
  // keeps only the text itself.
  EXPECT_EQ(Gcatch_log_callback_help, text);  // and without a context prefix
  Gcatch_log_callback_help.clear();
}

}  // namespace
