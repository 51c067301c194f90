// Input files and the demuxer thread, over media made at test time. The files are opened
// through ifile_open with the options a "-i" group would carry, their streams are bound
// with ist_use, and a stand-in muxer node of the task's scheduler records what the
// demuxer thread sends, so the thread's timing and timestamps are seen as a consumer
// sees them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LoaderTestSupport.h"
#include "LogCapture.h"
#include "MainThreadPump.h"
#include "MediaBuilder.h"
#include "TestLibraries.h"
#include "EngineTestSupport.h"
#include "engine/FFmpeg.h"
#include "engine/FFmpegDec.h"
#include "engine/FFmpegDecInternal.h"
#include "engine/FFmpegDemux.h"
#include "engine/FFmpegDemuxInternal.h"
#include "engine/FFmpegOpt.h"
#include "engine/FFmpegOptInternal.h"
#include "engine/FFmpegSched.h"
#include "runtime/AVCodecStubs.h"
#include "runtime/AVFormatStubs.h"
#include "runtime/AVUtilStubs.h"
#include "runtime/MemoryProtocol.h"

namespace {

namespace fs = std::filesystem;
using namespace FFmpegDemux;
using FFmpegHeader::TOptionsContext;
using FFmpegSched::TSchedulerNode;
using Platform::Cardinal;

// Upper bound on how long Run waits for the scheduler to end. Past it Run stops waiting, records a
// failed expectation and stops the scheduler anyway, so a demuxer that never finishes fails its
// test instead of blocking the whole suite.
constexpr auto CHangGuard = std::chrono::seconds(30);

// Rescales ts from the time base tb to microseconds. For example, pts 25 in 1/25 gives 1,000,000.
// Callers test for AV_NOPTS_VALUE before calling, because that value would otherwise be rescaled
// like any other number.
std::int64_t ToUs(std::int64_t ts, AVRational tb) {
  return AVUtilStubs::av_rescale_q(ts, tb, AVRational{1, 1000000});
}

// ---- The stand-in muxer ----------------------------------------------------------------------

struct TReceived {
  // The index of the collector's own mux stream as sch_mux_receive sets it. CopyToCollector adds
  // these in the order the input streams are listed, so with only input stream 0 copied every
  // packet carries 0.
  int Stream;  // muxer stream
  // Microseconds, or AV_NOPTS_VALUE kept as is when the packet had no timestamp; the same holds
  // for DtsUs.
  std::int64_t PtsUs;
  std::int64_t DtsUs;
};

// A muxer node that records every packet it receives.
class TCollector {
 public:
  // The mux index returned by sch_add_mux. CopyToCollector sets it before the scheduler starts,
  // and Thread reads it on every receive.
  Cardinal Idx = 0;
  // The scheduler Thread receives from. It must be set before sch_start, since Thread dereferences
  // it at once.
  FFmpegSched::TScheduler* Sch = nullptr;

  // Returns a copy taken under FLock, so the test thread gets a consistent list even if the mux
  // thread were still appending.
  std::vector<TReceived> Packets() {
    std::lock_guard<std::mutex> g(FLock);
    return FPackets;
  }
  // Mux init callback handed to sch_add_mux; there is nothing to prepare, so it reports success.
  static int Init(void*) { return 0; }
  // Body of the mux thread. It receives into one reused packet until the packet names no stream or
  // an error other than a single stream's EOF comes back. It records each data packet with its
  // timestamps converted to microseconds, then maps EOF and EXIT to success for the scheduler.
  static int Thread(void* arg) {
    auto* c = static_cast<TCollector*>(arg);
    AVPacket* pkt = AVCodecStubs::av_packet_alloc();
    int ret = 0;
    for (;;) {
      ret = FFmpegSched::sch_mux_receive(c->Sch, c->Idx, pkt);
      // A negative stream index ends the loop before ret is looked at. The value ret holds at that
      // moment then decides the thread's result at the end.
      if (pkt->stream_index < 0) break;
      // EOF on a named stream means only that stream has ended. It is finished in the scheduler,
      // and receiving goes on for the others.
      if (ret == AVERROR_EOF) {
        FFmpegSched::sch_mux_receive_finish(c->Sch, c->Idx,
                                            static_cast<Cardinal>(pkt->stream_index));
        ret = 0;
        continue;
      }
      if (ret < 0) break;
      {
        std::lock_guard<std::mutex> g(c->FLock);
        // Timestamps are converted with the packet's own time_base at the moment of receipt, so
        // records from different streams compare in one unit.
        c->FPackets.push_back(TReceived{
            pkt->stream_index,
            pkt->pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : ToUs(pkt->pts, pkt->time_base),
            pkt->dts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : ToUs(pkt->dts, pkt->time_base)});
      }
      // The packet is emptied before the next receive reuses it.
      AVCodecStubs::av_packet_unref(pkt);
    }
    AVCodecStubs::av_packet_free(&pkt);
    // EOF and EXIT are the normal ways the scheduler ends a mux, so both are returned as 0. Any
    // other error is passed through.
    return ret == AVERROR_EOF || ret == AVERROR_EXIT ? 0 : ret;
  }

 private:
  // Guards FPackets between the mux thread, which appends, and the test thread, which copies in
  // Packets.
  std::mutex FLock;
  std::vector<TReceived> FPackets;
};

// ---- Media -----------------------------------------------------------------------------------

fs::path MediaDir() {
  // Computed once per process. The process id in the name keeps concurrent test processes from
  // sharing or deleting each other's media.
  static const fs::path dir =
      fs::temp_directory_path() / ("demux_test_" + std::to_string(getpid()));
  return dir;
}

// Full path of a named file inside the suite's media directory.
std::string Media(const std::string& AName) { return (MediaDir() / AName).string(); }

// Appends ASrc's bytes to ADst, creating ADst when it does not exist; used to join transport
// streams end to end.
void AppendFile(const std::string& ADst, const std::string& ASrc) {
  std::ifstream in(ASrc, std::ios::binary);
  std::ofstream out(ADst, std::ios::binary | std::ios::app);
  out << in.rdbuf();
}

// Whole file as bytes. A file that cannot be opened yields an empty vector, because the stream
// buffer then has nothing to read.
std::vector<char> ReadAll(const std::string& AFile) {
  std::ifstream in(AFile, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& AFile, const char* AData, std::size_t ASize) {
  std::ofstream out(AFile, std::ios::binary | std::ios::trunc);
  out.write(AData, static_cast<std::streamsize>(ASize));
}

// Writes a Matroska file of an empty video track and an attachment with AData and the
// name ATagName. 0 or the first error.
int WriteAttachment(const std::string& AFile, const std::string& AData,
                    const std::string& ATagName) {
  // Each step runs only while ret is non-negative, so the first failure skips the rest and is the
  // value returned. The context and any opened I/O are still released at the end.
  AVFormatContext* oc = nullptr;
  int ret = AVFormatStubs::avformat_alloc_output_context2(&oc, nullptr, "matroska", AFile.c_str());
  if (ret < 0) return ret;
  AVStream* vst = AVFormatStubs::avformat_new_stream(oc, nullptr);
  // A failed stream allocation becomes ENOMEM, and the ret checks below skip everything that would
  // touch vst.
  if (!vst) ret = AVERROR(ENOMEM);
  if (ret >= 0) {
    vst->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    vst->codecpar->codec_id = AV_CODEC_ID_MPEG4;
    vst->codecpar->width = 64;
    vst->codecpar->height = 48;
    vst->time_base = AVRational{1, 25};
  }
  // The attachment stream is only created when the video stream was.
  AVStream* st = ret < 0 ? nullptr : AVFormatStubs::avformat_new_stream(oc, nullptr);
  if (!st) ret = AVERROR(ENOMEM);
  if (ret >= 0) {
    st->codecpar->codec_type = AVMEDIA_TYPE_ATTACHMENT;
    st->codecpar->codec_id = AV_CODEC_ID_TEXT;
    // The extradata buffer gets AV_INPUT_BUFFER_PADDING_SIZE extra zeroed bytes, as libavcodec
    // expects for extradata. extradata_size counts only the real bytes, e.g. 15 for "attached
    // bytes\n".
    st->codecpar->extradata = static_cast<std::uint8_t*>(
        AVUtilStubs::av_mallocz(AData.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(st->codecpar->extradata, AData.data(), AData.size());
    st->codecpar->extradata_size = static_cast<int>(AData.size());
    AVUtilStubs::av_dict_set(&st->metadata, "mimetype", "text/plain", 0);
    // This filename tag is the name dump_attachment falls back on when it is given an empty
    // target, as the "from the tag" row checks.
    AVUtilStubs::av_dict_set(&st->metadata, "filename", ATagName.c_str(), 0);
    // The output file is opened only after both streams are fully described.
    ret = AVFormatStubs::avio_open2(&oc->pb, AFile.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr);
  }
  if (ret >= 0) ret = AVFormatStubs::avformat_write_header(oc, nullptr);
  if (ret >= 0) {
    // a reader looks for the first cluster: one small packet makes one
    AVPacket* pkt = AVCodecStubs::av_packet_alloc();
    // A 16-byte zeroed payload; its content does not matter, only that a packet exists.
    ret = AVCodecStubs::av_new_packet(pkt, 16);
    if (ret >= 0) {
      std::memset(pkt->data, 0, 16);
      pkt->stream_index = vst->index;
      pkt->pts = pkt->dts = 0;
      pkt->duration = 1;
      pkt->time_base = vst->time_base;
      // avformat_write_header may replace vst->time_base, so the packet built in 1/25 is rescaled
      // to whatever the stream now uses. For example, duration 1 becomes 40 if the muxer picked
      // milliseconds.
      AVCodecStubs::av_packet_rescale_ts(pkt, AVRational{1, 25}, vst->time_base);
      ret = AVFormatStubs::av_interleaved_write_frame(oc, pkt);
    }
    AVCodecStubs::av_packet_free(&pkt);
  }
  if (ret >= 0) ret = AVFormatStubs::av_write_trailer(oc);
  // pb is closed only when avio_open2 got as far as opening it.
  if (oc && oc->pb) AVFormatStubs::avio_closep(&oc->pb);
  AVFormatStubs::avformat_free_context(oc);
  return ret;
}

// ---- Fixture ---------------------------------------------------------------------------------

class DemuxTest : public ::testing::Test {
 protected:
  // Builds the shared media once for the suite. spec is reused, so each field keeps its last value
  // until it is changed. An ASSERT failing here returns only from this function, leaving the
  // remaining files unwritten.
  static void SetUpTestSuite() {
    TestLibraries::RequireFFmpegLibraries();
    fs::create_directories(MediaDir());
    MediaBuilder::TMediaSpec spec;

    // v1.mkv and v3.mkv are video only, 1 s and 3 s long. The tests expect 25 packets per second
    // from them (25 for v1, 75 for v3).
    spec.Streams = "v";
    spec.Duration = 1.0;
    ASSERT_EQ(MediaBuilder::WriteMedia(Media("v1.mkv"), "matroska", spec), 0);
    spec.Duration = 3.0;
    ASSERT_EQ(MediaBuilder::WriteMedia(Media("v3.mkv"), "matroska", spec), 0);

    spec.Streams = "va";
    spec.Duration = 1.0;
    ASSERT_EQ(MediaBuilder::WriteMedia(Media("va1.mkv"), "matroska", spec), 0);
    ASSERT_EQ(MediaBuilder::WriteMedia(Media("va1.mp4"), "mp4", spec), 0);

    // a60.wav is 60 s of audio, long enough for the -sseof rows to compute starts such as 60 - 5 =
    // 55 s.
    spec.Streams = "a";
    spec.Duration = 60.0;
    spec.SampleRate = 8000;
    ASSERT_EQ(MediaBuilder::WriteMedia(Media("a60.wav"), "wav", spec), 0);

    // a transport stream whose clock jumps by 100 s in the middle
    spec = MediaBuilder::TMediaSpec{};
    spec.Streams = "v";
    spec.Duration = 1.0;
    ASSERT_EQ(MediaBuilder::WriteMedia(Media("part1.ts"), "mpegts", spec), 0);
    // part2 is the same second of video with its clock offset by 100 s. Joined after part1, it
    // gives a file whose DTS gap jumps from about 1 s to about 100 s.
    spec.OutputOffset = 100'000'000;
    ASSERT_EQ(MediaBuilder::WriteMedia(Media("part2.ts"), "mpegts", spec), 0);
    // jump.ts is removed first because AppendFile appends, and a leftover from an earlier run
    // would double the content.
    fs::remove(Media("jump.ts"));
    AppendFile(Media("jump.ts"), Media("part1.ts"));
    AppendFile(Media("jump.ts"), Media("part2.ts"));

    spec.OutputOffset = 10'000'000;
    ASSERT_EQ(MediaBuilder::WriteMedia(Media("start10.ts"), "mpegts", spec), 0);
  }
  // The error_code overload keeps a failed removal from throwing out of suite teardown.
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(MediaDir(), ec);
  }

  // Order matters here: the loader check comes first, then the log capture, then a fresh
  // collector, then a task with its own scheduler, and last the group options, which need the
  // task.
  void SetUp() override {
    ASSERT_TRUE(LoaderTestSupport::RequireLoaded(FFLoad::CEncoderLibraries));
    // the capture goes in after the loader, which installs its own log callback
    Log.emplace();
    // A new collector on every SetUp keeps packets from an earlier table row out of the next row's
    // checks.
    Collector = std::make_unique<TCollector>();
    Task = std::make_unique<FFmpeg::TCustomFFmpeg>();
    Task->Fsch = FFmpegSched::sch_alloc(Task.get());
    ASSERT_NE(Task->Fsch, nullptr);
    // the defaults of an input group
    O = EngineTestSupport::GroupOptions(Task.get(), &Group);
  }

  // Releases the group dictionaries, stops a scheduler that Run left started, frees the option
  // context and then the task. The table tests call this directly and gtest calls it again at the
  // end, so it must tolerate a second call.
  void TearDown() override {
    AVUtilStubs::av_dict_free(&Group.format_opts);
    AVUtilStubs::av_dict_free(&Group.codec_opts);
    // After an earlier call Task is null and the dictionaries have been set to null by
    // av_dict_free, so a repeated TearDown ends here without touching freed state.
    if (!Task) return;
    if (Started) (void)FFmpegSched::sch_stop(Task->Fsch);
    FFmpegOpt::uninit_options(Task.get(), O);
    Task.reset();
  }

  int Open(const std::string& AFile) {
    return ifile_open(Task.get(), &O, AFile.c_str(), Task->Fsch);
  }
  // The demuxer-side state of input file AIndex, reached from the task's generic input file.
  TDemux* File(int AIndex = 0) { return demux_from_ifile(Task->Finput_files[AIndex]); }
  PInputStream Stream(int AIndex, int AFile = 0) {
    return Task->Finput_files[AFile]->streams[AIndex];
  }

  // Copies the streams to the collector (all of them when none are named).
  void CopyToCollector(std::vector<int> AStreams = {}) {
    // An empty list means every stream of input file 0, e.g. {0, 1} for va1.mkv.
    if (AStreams.empty())
      for (int i = 0; i < File()->f.nb_streams; i++) AStreams.push_back(i);
    FFmpegSched::TScheduler* sch = Task->Fsch;
    Collector->Sch = sch;
    const int mux =
        FFmpegSched::sch_add_mux(sch, TCollector::Thread, TCollector::Init, Collector.get(), 0, 0);
    ASSERT_GE(mux, 0);
    Collector->Idx = static_cast<Cardinal>(mux);
    for (int i : AStreams) {
      TSchedulerNode src{};
      ASSERT_EQ(ist_use(Task.get(), Stream(i), 0, src, nullptr), 0);
      const int ms = FFmpegSched::sch_add_mux_stream(sch, Collector->Idx);
      ASSERT_GE(ms, 0);
      FFmpegSched::sch_mux_stream_buffering(sch, Collector->Idx, static_cast<Cardinal>(ms),
                                            52428800, 128);
      ASSERT_EQ(FFmpegSched::sch_connect(
                    sch, src, FFmpegSched::SCH_MSTREAM(Collector->Idx, static_cast<Cardinal>(ms))),
                0);
      ASSERT_EQ(FFmpegSched::sch_mux_stream_ready(sch, Collector->Idx, static_cast<Cardinal>(ms)),
                0);
    }
  }

  // Starts the scheduler; AWhileRunning runs once it is up. The result of the stop,
  // with the wall time from the start to the end in AElapsed (seconds).
  int Run(double* AElapsed = nullptr, const std::function<void()>& AWhileRunning = nullptr) {
    const auto t0 = std::chrono::steady_clock::now();
    const int ret = FFmpegSched::sch_start(Task->Fsch);
    if (ret < 0) return ret;
    Started = true;
    // The callback runs on the test thread after the start and before the wait loop, so its own
    // duration counts in AElapsed. The pause test depends on this.
    if (AWhileRunning) AWhileRunning();
    std::int64_t ts = 0;
    bool ended = false;
    // Polls sch_wait until it reports that the job has ended, or until CHangGuard has passed since
    // t0.
    while (std::chrono::steady_clock::now() - t0 < CHangGuard)
      if (FFmpegSched::sch_wait(Task->Fsch, 10000, ts)) {
        ended = true;
        break;
      }
    if (AElapsed)
      *AElapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(ended) << "the demuxer did not end in time";
    // Started is cleared before the stop so TearDown does not stop the scheduler a second time.
    Started = false;
    return FFmpegSched::sch_stop(Task->Fsch);
  }

  // Optional so that SetUp can create the capture only after the loader has installed its log
  // callback.
  std::optional<TLogCapture> Log;
  std::unique_ptr<FFmpeg::TCustomFFmpeg> Task;
  CmdUtils::TOptionGroup Group{};
  // The input group's option context: filled by GroupOptions in SetUp, adjusted by each test
  // before Open, and freed by uninit_options in TearDown.
  TOptionsContext O{};
  std::unique_ptr<TCollector> Collector;
  // True only between a successful sch_start and Run's own stop.
  bool Started = false;
};

// ---- Opening ---------------------------------------------------------------------------------

TEST_F(DemuxTest, StartAndEndOptions) {
  // Times are in microseconds. An unset -ss or -sseof is AV_NOPTS_VALUE, and an unset -to or -t is
  // INT64_MAX. For example, "-ss 10 -to 15" expects a start of 10 s and a reading length of 15 -
  // 10 = 5 s. "-sseof -5" on the 60 s file expects a start of 55 s.
  struct {
    const char* Name;
    std::int64_t Ss, To, T, SsEof;
    int Result;
    std::int64_t Start;      // the file's start after opening
    std::int64_t Recording;  // the reading length
    const char* Text;        // logged
  } rows[] = {
      {"-ss 10 -to 5", 10'000'000, 5'000'000, INT64_MAX, AV_NOPTS_VALUE, AVERROR(EINVAL), 0, 0,
       "-to value smaller than -ss; aborting."},
      {"-to 5", AV_NOPTS_VALUE, 5'000'000, INT64_MAX, AV_NOPTS_VALUE, 0, AV_NOPTS_VALUE, 5'000'000,
       nullptr},
      {"-ss 10 -to 15", 10'000'000, 15'000'000, INT64_MAX, AV_NOPTS_VALUE, 0, 10'000'000, 5'000'000,
       nullptr},
      {"-t 1 -to 2", AV_NOPTS_VALUE, 2'000'000, 1'000'000, AV_NOPTS_VALUE, 0, AV_NOPTS_VALUE,
       1'000'000, "-t and -to cannot be used together; using -t."},
      {"-sseof -5", AV_NOPTS_VALUE, INT64_MAX, INT64_MAX, -5'000'000, 0, 55'000'000, INT64_MAX,
       nullptr},
      // ignored: no start, as without the option
      {"-sseof -70", AV_NOPTS_VALUE, INT64_MAX, INT64_MAX, -70'000'000, 0, AV_NOPTS_VALUE,
       INT64_MAX, "-sseof value seeks to before start of file; ignored"},
      {"-sseof 5", AV_NOPTS_VALUE, INT64_MAX, INT64_MAX, 5'000'000, AVERROR(EINVAL), 0, 0,
       "-sseof value must be negative; aborting"},
      {"-ss 2 -sseof -5", 2'000'000, INT64_MAX, INT64_MAX, -5'000'000, 0, 2'000'000, INT64_MAX,
       "Cannot use -ss and -sseof both, using -ss"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    // Each row gets a fresh task and option context, so options and any half-opened file from the
    // previous row cannot leak into it.
    TearDown();
    SetUp();
    // Cleared after SetUp so that only this row's opening messages are searched.
    TLogCapture::Clear();
    O.start_time = row.Ss;
    O.stop_time = row.To;
    O.recording_time = row.T;
    O.start_time_eof = row.SsEof;
    EXPECT_EQ(Open(Media("a60.wav")), row.Result) << TLogCapture::All();
    if (row.Text) {
      EXPECT_TRUE(TLogCapture::HasText(row.Text)) << TLogCapture::All();
    }
    // A row whose open failed has no file state worth checking.
    if (row.Result < 0) continue;
    EXPECT_EQ(File()->f.start_time, row.Start);
    EXPECT_EQ(File()->recording_time, row.Recording);
  }
}

TEST_F(DemuxTest, SseofReadsTheLastSecondsOfTheFile) {
  // 5 s before the end of the 60 s file, so reading starts at 55 s.
  O.start_time_eof = -5'000'000;
  ASSERT_EQ(Open(Media("a60.wav")), 0);
  CopyToCollector();
  ASSERT_EQ(Run(), 0);
  const auto pkts = Collector->Packets();
  ASSERT_FALSE(pkts.empty());
  // reading starts at 55 s, which becomes 0 for the consumers
  EXPECT_NEAR(pkts.front().PtsUs, 0, 100'000);
  // The last packet should sit about 5 s after the first. The wider tolerance here allows for the
  // audio packet size at the file's end.
  EXPECT_NEAR(pkts.back().PtsUs, 5'000'000, 300'000);
  // the progress report's total counts from the start
  EXPECT_NEAR(Task->FInputDuration.load(), 5'000'000, 10'000);
}

TEST_F(DemuxTest, ReadRateOptions) {
  // NaN marks the burst option as not given, which a value of 0 could not, since 0 is a valid
  // burst.
  const double unset = std::nan("");  // the burst option not given
  struct {
    const char* Name;
    int Re;
    float Rate, Catchup;
    double Burst;
    int Result;
    const char* Text;
    float EffectiveRate;
  } rows[] = {
      {"-readrate -1", 0, -1.0f, 0, unset, AVERROR(EINVAL),
       "Option -readrate is -1.000; it must be non-negative.", 0},
      {"-re -readrate 2", 1, 2.0f, 0, unset, 0, "Both -readrate and -re set. Using -readrate 2.000.",
       2.0f},
      {"-re", 1, 0, 0, unset, 0, nullptr, 1.0f},
      {"-readrate 1 -readrate_initial_burst -1", 0, 1.0f, 0, -1.0, AVERROR(EINVAL),
       "Option -readrate_initial_burst is -1.000; it must be non-negative.", 0},
      {"-readrate 2 -readrate_catchup 1.5", 0, 2.0f, 1.5f, unset, AVERROR(EINVAL),
       "Option -readrate_catchup is 1.500; it must be at least equal to 2.000.", 0},
      {"-readrate_initial_burst 1", 0, 0, 0, 1.0, 0,
       "Option -readrate_initial_burst ignored since neither -readrate nor -re were given", 0},
      {"-readrate_catchup 2", 0, 0, 2.0f, unset, 0,
       "Option -readrate_catchup ignored since neither -readrate nor -re were given", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    TearDown();
    SetUp();
    TLogCapture::Clear();
    O.rate_emu = row.Re;
    O.readrate = row.Rate;
    O.readrate_catchup = row.Catchup;
    O.readrate_initial_burst = row.Burst;
    // With -re alone the expected effective rate is 1.0. With -re and -readrate 2 the explicit
    // rate wins with a warning.
    EXPECT_EQ(Open(Media("v1.mkv")), row.Result);
    if (row.Text) {
      EXPECT_TRUE(TLogCapture::HasText(row.Text)) << TLogCapture::All();
    }
    if (row.Result < 0) continue;
    EXPECT_EQ(File()->readrate, row.EffectiveRate);
    // The on-the-fly flag is expected only when -re is given without -readrate, the row "-re"
    // here.
    EXPECT_EQ(Task->Frate_emu_on_the_fly.load(), row.Re && !row.Rate ? 1 : 0);
  }
}

TEST_F(DemuxTest, BrokenInputsFailToOpenWithTheirReason) {
  // half.mp4 keeps only the first half of a valid MP4, so its container cannot be fully read.
  const std::vector<char> mp4 = ReadAll(Media("va1.mp4"));
  WriteAll(Media("half.mp4"), mp4.data(), mp4.size() / 2);
  std::vector<char> garbage(4096);
  // The garbage bytes come from a fixed arithmetic pattern rather than a random source, so every
  // run writes the same 4096 bytes.
  for (std::size_t i = 0; i < garbage.size(); i++)
    garbage[i] = static_cast<char>((i * 7919 + 13) % 251);
  WriteAll(Media("garbage.mp4"), garbage.data(), garbage.size());
  WriteAll(Media("empty.mkv"), nullptr, 0);

  struct {
    const char* Name;
    std::string File;
    const char* Format;
    const char* Text;
  } rows[] = {
      {"missing", Media("nothing-here.mkv"), nullptr, "Error opening input: "},
      {"garbage", Media("garbage.mp4"), nullptr, "Error opening input: "},
      {"empty", Media("empty.mkv"), nullptr, "Error opening input: "},
      {"truncated mp4", Media("half.mp4"), nullptr, "Error opening input: "},
      {"unknown format", Media("v1.mkv"), "no-such-format",
       "Unknown input format: 'no-such-format'"},
      {"unknown protocol", "nosuchproto://x", nullptr, "Did you mean file:nosuchproto://x?"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    TearDown();
    SetUp();
    TLogCapture::Clear();
    char format[32] = {};
    if (row.Format) std::strncpy(format, row.Format, sizeof(format) - 1);
    O.format = row.Format ? format : nullptr;
    EXPECT_LT(Open(row.File), 0);
    EXPECT_TRUE(TLogCapture::HasText(row.Text)) << TLogCapture::All();
    O.format = nullptr;
    // the half-built file stays with the task and is released with it
    EXPECT_EQ(Task->Fnb_input_files, 1);
  }
}

TEST_F(DemuxTest, ATruncatedFileIsReadToWhereItEnds) {
  // Half of the 3 s video, whose 75 packets would be the full length. The expected count lies
  // strictly between a few packets and the whole file.
  const std::vector<char> mkv = ReadAll(Media("v3.mkv"));
  WriteAll(Media("half.mkv"), mkv.data(), mkv.size() / 2);
  ASSERT_EQ(Open(Media("half.mkv")), 0);
  CopyToCollector();
  EXPECT_EQ(Run(), 0);
  const auto pkts = Collector->Packets();
  EXPECT_GT(pkts.size(), 10u);
  EXPECT_LT(pkts.size(), 75u);
}

// ---- Binding ---------------------------------------------------------------------------------

TEST_F(DemuxTest, AnUnusedStreamStaysDiscardedWithoutDecoder) {
  // Input-level -bitexact, which the test later expects on the video decoder's codec context.
  O.bitexact = 1;
  ASSERT_EQ(Open(Media("va1.mkv")), 0);
  TSchedulerNode src{};
  // DECODING_FOR_OST binds the video stream for decoding, so src comes back as a decoder node.
  ASSERT_EQ(ist_use(Task.get(), Stream(0), DECODING_FOR_OST, src, nullptr), 0);
  EXPECT_EQ(src.type_, FFmpegSched::SCH_NODE_TYPE_DEC);

  PInputStream video = Stream(0), audio = Stream(1);
  ASSERT_NE(video->decoder, nullptr);
  EXPECT_EQ(audio->decoder, nullptr);
  EXPECT_EQ(audio->st->discard, AVDISCARD_ALL);
  EXPECT_NE(video->st->discard, AVDISCARD_ALL);
  // the unused audio is what a filter input without a label would take next
  EXPECT_EQ(ist_find_available(Task.get(), AVMEDIA_TYPE_AUDIO), audio);
  // Video has been taken by ist_use, so no video stream is left for an unlabeled filter input.
  EXPECT_EQ(ist_find_available(Task.get(), AVMEDIA_TYPE_VIDEO), nullptr);

  // -bitexact of the input reaches the decoder
  auto* dp = reinterpret_cast<FFmpegDec::TDecoderPriv*>(video->decoder);
  ASSERT_NE(dp->dec_ctx, nullptr);
  EXPECT_TRUE(dp->dec_ctx->flags & AV_CODEC_FLAG_BITEXACT);
}

TEST_F(DemuxTest, OnlyTheCopiedStreamReachesItsConsumer) {
  ASSERT_EQ(Open(Media("va1.mkv")), 0);
  // Only input stream 0, the video, is copied. The 1 s file gives 25 packets, all arriving on mux
  // stream 0.
  CopyToCollector({0});
  ASSERT_EQ(Run(), 0);
  const auto pkts = Collector->Packets();
  EXPECT_EQ(pkts.size(), 25u);
  for (const TReceived& p : pkts) EXPECT_EQ(p.Stream, 0);
  EXPECT_EQ(Stream(1)->st->discard, AVDISCARD_ALL);
  // a stream known at open that nobody uses is no new stream
  EXPECT_FALSE(TLogCapture::HasText("New audio stream")) << TLogCapture::All();
}

TEST_F(DemuxTest, ADisabledStreamCannotBeUsed) {
  // -an on the input group. The audio stream is then refused for streamcopy and for decoding
  // alike, each with its own message, and is never offered as available.
  O.audio_disable = 1;
  ASSERT_EQ(Open(Media("va1.mkv")), 0);
  TLogCapture::Clear();
  TSchedulerNode src{};
  EXPECT_EQ(ist_use(Task.get(), Stream(1), 0, src, nullptr), AVERROR(EINVAL));
  EXPECT_TRUE(TLogCapture::HasText("Cannot streamcopy a disabled input stream"))
      << TLogCapture::All();
  EXPECT_EQ(ist_use(Task.get(), Stream(1), DECODING_FOR_OST, src, nullptr), AVERROR(EINVAL));
  EXPECT_TRUE(TLogCapture::HasText("Cannot decode a disabled input stream")) << TLogCapture::All();
  EXPECT_EQ(ist_find_available(Task.get(), AVMEDIA_TYPE_AUDIO), nullptr);
}

// ---- The demuxer thread ----------------------------------------------------------------------

TEST_F(DemuxTest, StreamLoopContinuesEachPassAfterThePreviousOne) {
  // Two extra loops mean three passes of the 1 s file: 3 × 25 = 75 packets. DTS must keep rising
  // across each pass boundary.
  O.loop = 2;
  ASSERT_EQ(Open(Media("v1.mkv")), 0);
  CopyToCollector();
  ASSERT_EQ(Run(), 0);
  const auto pkts = Collector->Packets();
  ASSERT_EQ(pkts.size(), 75u);
  for (std::size_t i = 1; i < pkts.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_GT(pkts[i].DtsUs, pkts[i - 1].DtsUs);
  }
  // three passes of 1 s: the third starts at 2 s
  EXPECT_EQ(pkts[50].PtsUs - pkts[0].PtsUs, 2'000'000);
  EXPECT_NEAR(pkts.back().PtsUs, 2'960'000, 1000);
}

TEST_F(DemuxTest, TimestampJumpInATransportStreamIsSmoothedOver) {
  ASSERT_EQ(Open(Media("jump.ts")), 0);
  CopyToCollector();
  ASSERT_EQ(Run(), 0);
  EXPECT_TRUE(TLogCapture::HasText("timestamp discontinuity (stream id=")) << TLogCapture::All();
  const auto pkts = Collector->Packets();
  // Two 1 s parts of 25 packets each. The raw 100 s gap between them must show up as neither a
  // backwards step nor a step of half a second or more.
  ASSERT_EQ(pkts.size(), 50u);
  for (std::size_t i = 1; i < pkts.size(); i++) {
    SCOPED_TRACE(i);
    const std::int64_t step = pkts[i].DtsUs - pkts[i - 1].DtsUs;
    EXPECT_GT(step, 0);
    EXPECT_LT(step, 500'000);
  }
}

TEST_F(DemuxTest, AStreamThatAppearsLaterIsReportedOnceAndDropped) {
  // video alone, then the program gains an audio stream
  MediaBuilder::TMediaSpec spec;
  // late1.ts is 8 s of video alone. late2.ts continues at 8 s with one more second of video plus
  // an mp2 audio stream.
  spec.Streams = "v";
  spec.Duration = 8.0;
  ASSERT_EQ(MediaBuilder::WriteMedia(Media("late1.ts"), "mpegts", spec), 0);
  spec.Streams = "va";
  spec.Duration = 1.0;
  spec.AudioCodec = "mp2";
  spec.OutputOffset = 8'000'000;
  ASSERT_EQ(MediaBuilder::WriteMedia(Media("late2.ts"), "mpegts", spec), 0);
  fs::remove(Media("late.ts"));
  AppendFile(Media("late.ts"), Media("late1.ts"));
  AppendFile(Media("late.ts"), Media("late2.ts"));

  // the header is read from the first bytes only, without probing the streams
  AVUtilStubs::av_dict_set(&Group.format_opts, "probesize", "10000", 0);
  O.find_stream_info = 0;
  ASSERT_EQ(Open(Media("late.ts")), 0);
  ASSERT_EQ(File()->f.nb_streams, 1);
  CopyToCollector();
  ASSERT_EQ(Run(), 0);

  int reports = 0;
  for (const TLogCapture::TLine& l : TLogCapture::Snapshot())
    if (l.Text.find("New audio stream with index 1 at pos:") != std::string::npos) ++reports;
  EXPECT_EQ(reports, 1) << TLogCapture::All();
  const auto pkts = Collector->Packets();
  // 9 s × 25 = 225 video packets. The late audio is reported once and none of it reaches the
  // collector.
  EXPECT_EQ(pkts.size(), 225u);
  for (const TReceived& p : pkts) EXPECT_EQ(p.Stream, 0);
}

TEST_F(DemuxTest, CopytsKeepsTheFilesTimestampsAndStartAtZeroShiftsThem) {
  // start10.ts starts at 10 s or later. By default the first packet is shifted to about 0. -copyts
  // keeps the file's start, and -start_at_zero with it shifts back to 0.
  struct {
    const char* Name;
    int CopyTs, StartAtZero;
    bool KeepsStart;
  } rows[] = {
      {"default", 0, 0, false},
      {"-copyts", 1, 0, true},
      {"-copyts -start_at_zero", 1, 1, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    TearDown();
    SetUp();
    // Set on the fresh task before the file is opened and its demuxer is set up.
    Task->Fcopy_ts = row.CopyTs;
    Task->Fstart_at_zero = row.StartAtZero;
    ASSERT_EQ(Open(Media("start10.ts")), 0);
    const std::int64_t file_start = File()->f.ctx->start_time;
    ASSERT_GE(file_start, 10'000'000);
    CopyToCollector();
    ASSERT_EQ(Run(), 0);
    const auto pkts = Collector->Packets();
    ASSERT_FALSE(pkts.empty());
    EXPECT_NEAR(pkts.front().PtsUs, row.KeepsStart ? file_start : 0, 1000);
  }
}

TEST_F(DemuxTest, NativeRateTakesThePlayingTimeAndAPauseOnlyAddsItself) {
  // -re on 3 s: the first 0.5 s go at once, the rest at the playing speed
  O.rate_emu = 1;
  ASSERT_EQ(Open(Media("v3.mkv")), 0);
  CopyToCollector();
  double plain = 0;
  ASSERT_EQ(Run(&plain), 0);
  EXPECT_GT(plain, 2.2);
  EXPECT_LT(plain, 4.0);

  // A fresh task and collector for the paused run, so the two runs are measured alike.
  TearDown();
  SetUp();
  O.rate_emu = 1;
  ASSERT_EQ(Open(Media("v3.mkv")), 0);
  CopyToCollector();
  double paused = 0;
  ASSERT_EQ(Run(&paused,
                [this] {
                  // The pause begins 1 s into the run and lasts 2 s; its measured length is added
                  // to FTotalPauseTime in microseconds.
                  std::this_thread::sleep_for(std::chrono::seconds(1));
                  // what the task's Pause and Resume do to the scheduler and the clock
                  const auto p0 = std::chrono::steady_clock::now();
                  FFmpegSched::sch_set_paused(Task->Fsch, 1);
                  std::this_thread::sleep_for(std::chrono::seconds(2));
                  Task->FTotalPauseTime += std::chrono::duration_cast<std::chrono::microseconds>(
                                               std::chrono::steady_clock::now() - p0)
                                               .count();
                  FFmpegSched::sch_set_paused(Task->Fsch, 0);
                }),
            0);
  // the pause adds its own length, no more: the reader neither stalls nor rushes
  EXPECT_GT(paused, plain + 1.5);
  EXPECT_LT(paused, plain + 3.0);
  EXPECT_EQ(Collector->Packets().size(), 75u);
  // no lag is ever recorded: neither the initial burst nor the pause is one
  for (const TLogCapture::TLine& l : TLogCapture::Snapshot())
    EXPECT_EQ(l.Text.find("Resumed reading at pts"), std::string::npos) << l.Text;
}

// ---- Attachments ---------------------------------------------------------------------------

TEST_F(DemuxTest, DumpAttachmentWritesTheExtradata) {
  const std::string content = "attached bytes\n";
  ASSERT_EQ(WriteAttachment(Media("att.mkv"), content, "note.txt"), 0);
  ASSERT_EQ(Open(Media("att.mkv")), 0) << TLogCapture::All();
  ASSERT_EQ(File()->f.nb_streams, 2);
  PInputStream ist = Stream(1);
  ASSERT_EQ(ist->par->codec_type, AVMEDIA_TYPE_ATTACHMENT);

  struct {
    const char* Name;
    std::string Target;  // the option's value
    std::string Written;
  } rows[] = {
      {"named", Media("dumped.txt"), Media("dumped.txt")},
      {"from the tag", "", "note.txt"},
  };
  // The working directory is switched to the media directory so the tag's relative name "note.txt"
  // is written there, and it is restored after the loop. Only EXPECTs run inside the loop, so the
  // restore is always reached.
  const fs::path cwd = fs::current_path();
  fs::current_path(MediaDir());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    TLogCapture::Clear();
    EXPECT_EQ(dump_attachment(ist, row.Target.c_str()), 0) << TLogCapture::All();
    const std::vector<char> got = ReadAll(row.Written);
    EXPECT_EQ(std::string(got.begin(), got.end()), content);
    EXPECT_TRUE(TLogCapture::HasText("Wrote attachment (15 bytes) to '" + row.Written + "'"))
        << TLogCapture::All();
  }
  fs::current_path(cwd);

  // with -n an existing file is left alone
  Task->Fno_file_overwrite = 1;
  WriteAll(Media("dumped.txt"), "keep", 4);
  EXPECT_LT(dump_attachment(ist, Media("dumped.txt").c_str()), 0);
  const std::vector<char> kept = ReadAll(Media("dumped.txt"));
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep");
}

TEST_F(DemuxTest, DumpAttachmentNeedsAName) {
  ASSERT_EQ(WriteAttachment(Media("att2.mkv"), "x", "x.txt"), 0);
  ASSERT_EQ(Open(Media("att2.mkv")), 0) << TLogCapture::All();
  // a container that names none (Matroska always does)
  AVUtilStubs::av_dict_set(&Stream(1)->st->metadata, "filename", nullptr, 0);
  TLogCapture::Clear();
  // With an empty target and no tag there is nowhere to write, which is EINVAL.
  EXPECT_EQ(dump_attachment(Stream(1), ""), AVERROR(EINVAL));
  EXPECT_TRUE(TLogCapture::HasText("No filename specified and no 'filename' tag"))
      << TLogCapture::All();
  // nothing to write is no error
  TLogCapture::Clear();
  // The video stream of this file has no extradata. That is reported and returns 0 without
  // creating the target file.
  EXPECT_EQ(dump_attachment(Stream(0), Media("video.bin").c_str()), 0);
  EXPECT_TRUE(TLogCapture::HasText("No extradata to dump.")) << TLogCapture::All();
  EXPECT_FALSE(fs::exists(Media("video.bin")));
}

// ---- Host streams ----------------------------------------------------------------------------

// A file behind the events of a host stream; counts how often it was closed.
class THostFile {
 public:
  explicit THostFile(const std::string& AFile) : FData(ReadAll(AFile)) {
    Stream.SetTriggerEventInMainThread(false);
    Stream.SetOnOpen(MemoryProtocol::TStreamOpenEvent::Bind<&THostFile::DoOpen>(this));
    Stream.SetOnClose(Platform::TNotifyEvent::Bind<&THostFile::DoClose>(this));
    Stream.SetOnRead(MemoryProtocol::TStreamReadEvent::Bind<&THostFile::DoRead>(this));
    Stream.SetOnSeek(MemoryProtocol::TStreamSeekEvent::Bind<&THostFile::DoSeek>(this));
  }
  MemoryProtocol::TEventStream Stream;
  // Counted by DoClose. The tests expect exactly one close once the task that opened the stream is
  // gone.
  std::atomic<int> Closes{0};
  // Running total of bytes served, including those read while the input is being opened.
  std::atomic<std::int64_t> BytesRead{0};
  std::atomic<bool> Throws{false};  // every read throws, as a failing host's may

 private:
  // Every open rewinds to the start and is accepted.
  bool DoOpen(void*, const std::string&, int&) {
    FPos = 0;
    return true;
  }
  void DoClose(void*) { ++Closes; }
  // Serves at most what remains after FPos, clamped at 0 when a seek moved past the end; nothing
  // left is reported as AVERROR_EOF rather than 0. For example, with 1000 bytes, FPos 900 and
  // ACount 4096, it returns 100.
  int DoRead(void*, void* ABuffer, int ACount) {
    if (Throws) throw std::runtime_error("the host's medium is gone");
    const std::int64_t n =
        std::max<std::int64_t>(0, std::min<std::int64_t>(ACount, FData.size() - FPos));
    if (n == 0) return AVERROR_EOF;
    std::memcpy(ABuffer, FData.data() + FPos, static_cast<std::size_t>(n));
    FPos += n;
    BytesRead += n;
    return static_cast<int>(n);
  }
  // Picks the base by origin: 0, the current position, or the data size for the end. A negative
  // target is refused with -1, while a target past the end is allowed. The new position is
  // returned.
  std::int64_t DoSeek(void*, std::int64_t AOffset, Platform::TSeekOrigin AOrigin) {
    const std::int64_t base = AOrigin == Platform::TSeekOrigin::soBeginning ? 0
                              : AOrigin == Platform::TSeekOrigin::soCurrent
                                  ? FPos
                                  : std::int64_t(FData.size());
    if (base + AOffset < 0) return -1;
    return FPos = base + AOffset;
  }
  std::vector<char> FData;
  std::int64_t FPos = 0;
};

TEST_F(DemuxTest, AHostStreamIsReadAndClosedWithTheTask) {
  THostFile host(Media("va1.mkv"));
  // The address of the host's TEventStream is passed as an integer through memory_access.
  // "host.mkv" names no file on disk.
  O.memory_access = static_cast<std::int64_t>(reinterpret_cast<intptr_t>(&host.Stream));
  ASSERT_EQ(Open("host.mkv"), 0) << TLogCapture::All();
  CopyToCollector();
  ASSERT_EQ(Run(), 0);
  EXPECT_GE(Collector->Packets().size(), 25u);
  EXPECT_GT(host.BytesRead.load(), 0);
  // Still open after the run: the stream is closed only when the task that opened it is destroyed,
  // as the next lines check.
  EXPECT_EQ(host.Closes.load(), 0);
  Task.reset();
  EXPECT_EQ(host.Closes.load(), 1);
  EXPECT_FALSE(host.Stream.Opened());
}

TEST_F(DemuxTest, AnObjectThatIsNoStreamIsRefused) {
  int not_a_stream = 0;
  // The address of a plain int, which was never registered as a stream, so opening is refused with
  // EINVAL.
  O.memory_access = static_cast<std::int64_t>(reinterpret_cast<intptr_t>(&not_a_stream));
  EXPECT_EQ(Open("host.mkv"), AVERROR(EINVAL));
  EXPECT_TRUE(TLogCapture::HasText("Error opening input: the object given is not a registered "
                                    "stream"))
      << TLogCapture::All();
}

// ---- Command lines ---------------------------------------------------------------------------

// What a written file holds: its streams and the packets of each.
struct TProbed {
  int Streams = 0;
  std::vector<std::vector<std::int64_t>> Pts;  // microseconds, per stream
};

// Opens AFile, probes it, and lists every packet's pts in microseconds per stream. If opening or
// probing fails, the result keeps Streams at 0 and no lists.
TProbed ProbeFile(const std::string& AFile) {
  TProbed r;
  AVFormatContext* ic = nullptr;
  if (AVFormatStubs::avformat_open_input(&ic, AFile.c_str(), nullptr, nullptr) < 0) return r;
  if (AVFormatStubs::avformat_find_stream_info(ic, nullptr) >= 0) {
    r.Streams = static_cast<int>(ic->nb_streams);
    r.Pts.resize(ic->nb_streams);
    AVPacket* pkt = AVCodecStubs::av_packet_alloc();
    while (AVFormatStubs::av_read_frame(ic, pkt) >= 0) {
      r.Pts[pkt->stream_index].push_back(ToUs(pkt->pts, ic->streams[pkt->stream_index]->time_base));
      AVCodecStubs::av_packet_unref(pkt);
    }
    AVCodecStubs::av_packet_free(&pkt);
  }
  AVFormatStubs::avformat_close_input(&ic);
  return r;
}

class DemuxCommandLineTest : public DemuxTest {
 protected:
  // Parses and runs ALine on a task of its own: 0, or the parse error, or -1 for a job
  // that failed.
  int RunLine(const std::string& ALine) {
    auto task = std::make_unique<FFmpeg::TCustomFFmpeg>();
    const int ret = task->ParseOptions(ALine);
    if (ret < 0) return ret;
    task->Start(false);
    return task->FHasError ? -1 : 0;
  }
};

TEST_F(DemuxCommandLineTest, InputOptionsReachTheOutput) {
  // Expected values for the first output stream. For example, "-itsscale 2" doubles 0.96 s to 1.92
  // s. "-to 0.5" keeps pts 0 to 0.48 s, which is 13 packets. "-ss 0.4" keeps 0.4 to 0.96 s, which
  // is 15 packets, shifted so the last lands at 0.56 s.
  struct {
    const char* Name;
    std::string Line;
    int Streams;
    std::size_t Packets;  // of the first stream
    std::int64_t LastPts;
  } rows[] = {
      {"copy", "-i " + Media("v1.mkv") + " -c copy ", 1, 25, 960'000},
      {"loop", "-stream_loop 2 -i " + Media("v1.mkv") + " -c copy ", 1, 75, 2'960'000},
      {"loop decoded", "-stream_loop 1 -i " + Media("v1.mkv") + " -c:v mpeg4 ", 1, 50, 1'960'000},
      {"map video only", "-i " + Media("va1.mkv") + " -map 0:v -c copy ", 1, 25, 960'000},
      {"itsscale", "-itsscale 2 -i " + Media("v1.mkv") + " -c copy ", 1, 25, 1'920'000},
      {"to", "-to 0.5 -i " + Media("v1.mkv") + " -c copy ", 1, 13, 480'000},
      // the file lasts 0.96 s: reading starts at the picture of 0.4 s
      {"sseof", "-sseof -0.56 -i " + Media("v1.mkv") + " -c:v mpeg4 ", 1, 15, 560'000},
      {"bitstream filter", "-bsf:v null -i " + Media("v1.mkv") + " -c copy ", 1, 25, 960'000},
      {"decoded", "-i " + Media("va1.mkv") + " -an -c:v mpeg4 ", 1, 25, 960'000},
      {"decoded after -ss", "-ss 0.4 -i " + Media("v1.mkv") + " -c:v mpeg4 ", 1, 15, 560'000},
      {"hwaccel auto falls back", "-hwaccel auto -i " + Media("v1.mkv") + " -c:v mpeg4 ", 1, 25,
       960'000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    const std::string out = Media("out.mkv");
    // The output is removed first so a file left by an earlier row cannot satisfy the probe.
    fs::remove(out);
    TLogCapture::Clear();
    ASSERT_EQ(RunLine(row.Line + out), 0) << TLogCapture::All();
    const TProbed p = ProbeFile(out);
    ASSERT_EQ(p.Streams, row.Streams);
    EXPECT_EQ(p.Pts[0].size(), row.Packets);
    // Guards back() for a stream that received no packets, whose failed count is already reported
    // above.
    if (!p.Pts[0].empty()) {
      EXPECT_NEAR(p.Pts[0].back(), row.LastPts, 1000);
    }
  }
}

TEST_F(DemuxCommandLineTest, BadInputOptionsFailTheParseWithTheirText) {
  struct {
    const char* Name;
    std::string Line;
    const char* Text;
  } rows[] = {
      {"hwaccel", "-hwaccel nonsense -i " + Media("v1.mkv"), "Unrecognized hwaccel: nonsense."},
      {"hwaccel output format",
       "-hwaccel auto -hwaccel_output_format nonsense -i " + Media("v1.mkv"),
       "Unrecognised hwaccel output format: nonsense"},
      {"apply_cropping", "-apply_cropping sideways -i " + Media("v1.mkv"),
       "Invalid apply_cropping value 'sideways'."},
      {"framerate", "-r:v fast -i " + Media("v1.mkv"), "Error parsing framerate fast."},
      {"channel layout", "-ch_layout:a 5.1 -i " + Media("va1.mkv"),
       "Specified channel layout '5.1' has 6 channels, but input has 1 channels."},
      {"bitstream filter", "-bsf:v no_such_bsf -i " + Media("v1.mkv"),
       "Error parsing bitstream filter sequence 'no_such_bsf'"},
      {"decoder", "-c:v no_such_decoder -i " + Media("v1.mkv"),
       "Unknown decoder 'no_such_decoder'"},
      {"discard", "-discard:v bogus -i " + Media("v1.mkv"), "Error parsing discard bogus."},
      {"reinit and drop", "-reinit_filter 1 -drop_changed 1 -i " + Media("v1.mkv"),
       "drop_changed and reinit_filters both enabled. These are mutually exclusive."},
      {"garbage", "-i " + Media("garbage.mp4"), "Error opening input: "},
      // no such device on this machine
      {"hwaccel device",
       "-hwaccel vaapi -hwaccel_device /dev/dri/no-such-node -i " + Media("v1.mkv") + " -c:v mpeg4",
       "Hardware device setup failed for decoder: "},
  };
  // garbage.mp4 is rewritten here so this test does not depend on the earlier test having created
  // it.
  std::vector<char> garbage(4096, 'x');
  WriteAll(Media("garbage.mp4"), garbage.data(), garbage.size());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    TLogCapture::Clear();
    // " -c copy " is appended unless the line already picks a video codec; the "hwaccel device"
    // row ends in "-c:v mpeg4", and there the output name follows after a single space.
    EXPECT_LT(
        RunLine(row.Line + (row.Line.find(" -c:v ") == std::string::npos ? " -c copy " : " ") +
                Media("never.mkv")),
        0);
    EXPECT_TRUE(TLogCapture::HasText(row.Text)) << TLogCapture::All();
    // A failing line must not leave any output file behind.
    EXPECT_FALSE(fs::exists(Media("never.mkv")));
  }
}

TEST_F(DemuxCommandLineTest, AHostStreamConvertsAndIsClosedWithTheTask) {
  THostFile host(Media("va1.mkv"));
  const std::string out = Media("from-host.mkv");
  const auto addr = reinterpret_cast<std::intptr_t>(&host.Stream);
  ASSERT_EQ(RunLine("-memory " + std::to_string(addr) + " -i host.mkv -c copy " + out), 0)
      << TLogCapture::All();
  EXPECT_EQ(host.Closes.load(), 1);
  const TProbed p = ProbeFile(out);
  ASSERT_EQ(p.Streams, 2);
  EXPECT_EQ(p.Pts[0].size(), 25u);
}

// A host stream whose reads throw once the job runs: the exception does not pass through
// the library's C frames (which would leave the job as an internal bug, their clean-up
// skipped); the read fails as an I/O error, which ends the input as any read error does.
TEST_F(DemuxCommandLineTest, AHostStreamThatThrowsFailsItsReadsWithAnIOError) {
  const std::string in = Media("long-host.mkv");
  // A 10 s file at 320x240, large enough that opening it reads only part of it. That leaves reads
  // for the job, where the throwing takes effect.
  ASSERT_EQ(RunLine("-f lavfi -i testsrc2=size=320x240:rate=25:duration=10 -c:v mpeg4 -q:v 2 " + in),
            0)
      << TLogCapture::All();
  THostFile host(in);
  const std::string out = Media("from-throwing-host.mkv");
  const auto addr = reinterpret_cast<std::intptr_t>(&host.Stream);
  auto task = std::make_unique<FFmpeg::TCustomFFmpeg>();
  ASSERT_GE(task->ParseOptions("-memory " + std::to_string(addr) + " -i host.mkv -c copy " + out), 0)
      << TLogCapture::All();
  // Bytes taken while ParseOptions opened the input. If the whole file had gone in already, the
  // throwing reads would never be exercised.
  const std::int64_t probed = host.BytesRead.load();
  ASSERT_LT(probed, static_cast<std::int64_t>(std::filesystem::file_size(in)))
      << "the input was read whole while it was opened";
  TLogCapture::Clear();
  // From here on every read throws. The expected log shows the exception reported as a failed read
  // and demuxing ending with an I/O error, not an internal bug.
  host.Throws = true;
  task->Start(false);
  EXPECT_FALSE(TLogCapture::HasText("Internal bug")) << TLogCapture::All();
  EXPECT_TRUE(TLogCapture::HasText("Host stream read failed: the host's medium is gone"))
      << TLogCapture::All();
  EXPECT_TRUE(TLogCapture::HasText("Error during demuxing: Input/output error")) << TLogCapture::All();
  task.reset();
  EXPECT_EQ(host.Closes.load(), 1);
}

// A host stream freed by its own OnRead while the job reads it: the input was cut, which
// is no end of it. The task ends with an I/O error (HasError, the error's text), whether
// the handler runs on the main thread or on the task's thread; nothing reaches the freed
// stream any more.
TEST_F(DemuxCommandLineTest, AHostStreamFreedInItsOwnReadIsAnErrorOfTheTask) {
  const std::string in = Media("long-freed.mkv");
  ASSERT_EQ(RunLine("-f lavfi -i testsrc2=size=320x240:rate=25:duration=10 -c:v mpeg4 -q:v 2 " + in),
            0)
      << TLogCapture::All();
  const std::vector<char> data = ReadAll(in);
  // Context shared with the stream's handlers through the pointer given to FromFunction. Pos is
  // the read position, FreeNow asks the next read to delete the stream, Freed marks that it
  // happened, and CallsAfterFree counts any handler call after that.
  struct THost {
    MemoryProtocol::TEventStream* Stream = nullptr;
    const std::vector<char>* Data = nullptr;
    std::int64_t Pos = 0;
    std::atomic<bool> FreeNow{false};
    std::atomic<bool> Freed{false};
    std::atomic<int> CallsAfterFree{0};
  };
  for (const bool inMain : {false, true}) {
    SCOPED_TRACE(inMain ? "OnRead on the main thread" : "OnRead on the task's thread");
    THost host;
    host.Data = &data;
    host.Stream = new MemoryProtocol::TEventStream();
    host.Stream->SetTriggerEventInMainThread(inMain);
    host.Stream->SetOnOpen(MemoryProtocol::TStreamOpenEvent::FromFunction(
        [](void* AHost, void*, const std::string&, int&) {
          static_cast<THost*>(AHost)->Pos = 0;
          return true;
        },
        &host));
    host.Stream->SetOnRead(MemoryProtocol::TStreamReadEvent::FromFunction(
        [](void* AHost, void*, void* ABuffer, int ACount) {
          auto* h = static_cast<THost*>(AHost);
          // After the deletion, each further call is counted and fails. The test expects the count
          // to stay at 0.
          if (h->Freed) {
            h->CallsAfterFree.fetch_add(1);
            return -1;
          }
          // The read that deletes its own stream still claims a full count without filling the
          // buffer. The task has to treat this as a cut input, not as data.
          if (h->FreeNow) {
            h->Freed = true;
            delete h->Stream;
            return ACount;  // a full count, which the task must not take
          }
          const std::int64_t n = std::max<std::int64_t>(
              0, std::min<std::int64_t>(ACount, static_cast<std::int64_t>(h->Data->size()) - h->Pos));
          if (n == 0) return static_cast<int>(AVERROR_EOF);
          std::memcpy(ABuffer, h->Data->data() + h->Pos, static_cast<std::size_t>(n));
          h->Pos += n;
          return static_cast<int>(n);
        },
        &host));
    host.Stream->SetOnSeek(MemoryProtocol::TStreamSeekEvent::FromFunction(
        [](void* AHost, void*, std::int64_t AOffset, Platform::TSeekOrigin AOrigin) -> std::int64_t {
          auto* h = static_cast<THost*>(AHost);
          const std::int64_t base = AOrigin == Platform::TSeekOrigin::soBeginning ? 0
                                    : AOrigin == Platform::TSeekOrigin::soCurrent
                                        ? h->Pos
                                        : static_cast<std::int64_t>(h->Data->size());
          if (base + AOffset < 0) return -1;
          return h->Pos = base + AOffset;
        },
        &host));
    // The stream is heap-allocated so its own read handler can delete it. No close handler is set
    // on it.
    const auto addr = reinterpret_cast<std::intptr_t>(host.Stream);
    auto task = std::make_unique<FFmpeg::TCustomFFmpeg>();
    ASSERT_GE(task->ParseOptions("-memory " + std::to_string(addr) + " -i host.mkv -c copy -y " +
                                 Media("from-freed-host.mkv")),
              0)
        << TLogCapture::All();
    // Reading must remain after opening, so that the freeing read happens during the job.
    ASSERT_LT(host.Pos, static_cast<std::int64_t>(data.size()))
        << "the input was read whole while it was opened";
    TLogCapture::Clear();
    host.FreeNow = true;
    // On the main-thread variant the handler needs the main thread, so the job is started with
    // Start(true). The test then pumps the main thread until the task reports it has terminated.
    if (inMain) {
      task->Start(true);
      ASSERT_TRUE(MainThreadPump::PumpUntil([&] { return task->Terminated(); }, 60));
    } else {
      task->Start(false);
    }
    EXPECT_TRUE(host.Freed.load());
    // A cut input has to end the task with an error whose text names the I/O failure, not as a
    // success.
    EXPECT_TRUE(task->HasError()) << "the cut input ended the task as a success";
    EXPECT_NE(task->ErrorText().find("Input/output error"), std::string::npos)
        << task->ErrorText();
    EXPECT_TRUE(TLogCapture::HasText("the host stream was freed")) << TLogCapture::All();
    task.reset();
    EXPECT_EQ(host.CallsAfterFree.load(), 0);
  }
}

TEST_F(DemuxCommandLineTest, DumpAttachmentOption) {
  // -dump_attachment:t addresses the attachment stream, while -map 0:v copies only the video. The
  // 14 bytes must land in the named file.
  ASSERT_EQ(WriteAttachment(Media("att3.mkv"), "fourteen bytes", "note.txt"), 0);
  const std::string dumped = Media("option-dumped.txt");
  ASSERT_EQ(RunLine("-dump_attachment:t " + dumped + " -i " + Media("att3.mkv") +
                    " -map 0:v -c copy " + Media("att-out.mkv")),
            0)
      << TLogCapture::All();
  const std::vector<char> got = ReadAll(dumped);
  EXPECT_EQ(std::string(got.begin(), got.end()), "fourteen bytes");
}

TEST_F(DemuxCommandLineTest, LoopedAudioContinuesWhereThePassEnded) {
  const std::string out = Media("loop-audio.mkv");
  // One loop of the 1 s audio gives about 2 s. Every pts must rise by less than 100 ms, including
  // across the pass boundary, and the last must fall between 1.9 and 2.0 s.
  ASSERT_EQ(RunLine("-stream_loop 1 -i " + Media("va1.mkv") + " -vn -c:a pcm_s16le " + out), 0)
      << TLogCapture::All();
  const TProbed p = ProbeFile(out);
  ASSERT_EQ(p.Streams, 1);
  const std::vector<std::int64_t>& pts = p.Pts[0];
  ASSERT_GT(pts.size(), 2u);
  for (std::size_t i = 1; i < pts.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_GT(pts[i], pts[i - 1]);
    EXPECT_LT(pts[i] - pts[i - 1], 100'000);
  }
  EXPECT_GT(pts.back(), 1'900'000);
  EXPECT_LT(pts.back(), 2'000'000);
}

TEST_F(DemuxCommandLineTest, AnUnmappedStreamGetsNoDecoder) {
  auto task = std::make_unique<FFmpeg::TCustomFFmpeg>();
  // Options are parsed but the job is not started. Parsing alone binds streams, so the unmapped
  // audio already has no decoder and is set to discard all.
  ASSERT_GE(task->ParseOptions("-i " + Media("va1.mkv") + " -map 0:v -c:v mpeg4 -f null -"), 0)
      << TLogCapture::All();
  PInputStream video = task->Finput_files[0]->streams[0];
  PInputStream audio = task->Finput_files[0]->streams[1];
  EXPECT_NE(video->decoder, nullptr);
  EXPECT_EQ(audio->decoder, nullptr);
  EXPECT_EQ(audio->st->discard, AVDISCARD_ALL);
}

TEST_F(DemuxCommandLineTest, DiscardLevelsAreTakenPerStream) {
  // The discard levels the user asked for on each input stream. -vn shows up as AVDISCARD_ALL on
  // the video.
  struct {
    const char* Options;
    int Video, Audio;
  } rows[] = {
      {"", AVDISCARD_NONE, AVDISCARD_NONE},
      {"-discard:v nokey ", AVDISCARD_NONKEY, AVDISCARD_NONE},
      {"-discard:a all ", AVDISCARD_NONE, AVDISCARD_ALL},
      {"-vn ", AVDISCARD_ALL, AVDISCARD_NONE},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Options);
    auto task = std::make_unique<FFmpeg::TCustomFFmpeg>();
    ASSERT_GE(task->ParseOptions(std::string(row.Options) + "-i " + Media("va1.mkv") +
                                 " -c copy -f null -"),
              0)
        << TLogCapture::All();
    EXPECT_EQ(task->Finput_files[0]->streams[0]->user_set_discard, row.Video);
    EXPECT_EQ(task->Finput_files[0]->streams[1]->user_set_discard, row.Audio);
  }
}

// The sample aspect ratio of the first video stream of AFile: as the container gives it,
// and as the codec parameters give it after probing.
struct TAspect {
  // A numerator of 0 means the ratio was not set. It is also what a file with no video stream
  // returns.
  AVRational Stream{0, 1}, Codec{0, 1};
};
TAspect ProbeAspect(const std::string& AFile) {
  TAspect r;
  AVFormatContext* ic = nullptr;
  if (AVFormatStubs::avformat_open_input(&ic, AFile.c_str(), nullptr, nullptr) < 0) return r;
  if (AVFormatStubs::avformat_find_stream_info(ic, nullptr) >= 0)
    for (unsigned i = 0; i < ic->nb_streams; i++)
      if (ic->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        r.Stream = ic->streams[i]->sample_aspect_ratio;
        r.Codec = ic->streams[i]->codecpar->sample_aspect_ratio;
        break;
      }
  AVFormatStubs::avformat_close_input(&ic);
  return r;
}

// The first line of a YUV4MPEG2 file.
std::string Y4mHeader(const std::string& AFile) {
  std::ifstream in(AFile, std::ios::binary);
  std::string line;
  std::getline(in, line);
  return line;
}

// A sample aspect ratio that only the container gives (a Y4M header's, a QuickTime
// track's) reaches the pictures and the output, as one that the codec gives does.
TEST_F(DemuxCommandLineTest, TheContainersAspectRatioReachesTheOutput) {
  const std::string src = " -f lavfi -i testsrc2=size=64x48:rate=25:duration=0.2 ";
  const std::string y4m = Media("square.y4m"), mov = Media("anamorphic.mov");
  fs::remove(y4m);
  fs::remove(mov);
  // A Y4M file whose header states a 1:1 sample aspect ratio, checked before it is used as input.
  ASSERT_EQ(RunLine(src + "-vf setsar=1 -pix_fmt yuv420p -f yuv4mpegpipe " + y4m), 0)
      << TLogCapture::All();
  ASSERT_NE(Y4mHeader(y4m).find(" A1:1"), std::string::npos) << Y4mHeader(y4m);
  // 64x48 shown at 16:9: each sample 4:3 wide, kept in the track's 'pasp' alone
  ASSERT_EQ(RunLine(src + "-c:v qtrle -aspect 16:9 " + mov), 0) << TLogCapture::All();
  const TAspect in = ProbeAspect(mov);
  // 16:9 shown from 64x48 (4:3) gives a sample ratio of (16/9) / (4/3) = 4/3, checked as num × 3
  // == den × 4.
  ASSERT_EQ(in.Stream.num * 3, in.Stream.den * 4) << in.Stream.num << ":" << in.Stream.den;
  // A precondition: the ratio must live only in the container, or the test would not show that the
  // container's ratio is carried over.
  ASSERT_EQ(in.Codec.num, 0) << "the fixture's codec parameters carry the ratio themselves";

  const std::string y4mOut = Media("square-out.y4m"), mp4Out = Media("proxy.mp4");
  fs::remove(y4mOut);
  fs::remove(mp4Out);
  // The Y4M-to-Y4M run must keep A1:1 in the new header. The MOV-to-MP4 run must give 4:3 both in
  // the codec parameters and on the stream.
  ASSERT_EQ(RunLine("-i " + y4m + " -f yuv4mpegpipe " + y4mOut), 0) << TLogCapture::All();
  EXPECT_NE(Y4mHeader(y4mOut).find(" A1:1"), std::string::npos) << Y4mHeader(y4mOut);
  ASSERT_EQ(RunLine("-i " + mov + " -c:v mpeg4 -q:v 3 " + mp4Out), 0) << TLogCapture::All();
  const TAspect out = ProbeAspect(mp4Out);
  EXPECT_EQ(out.Codec.num * 3, out.Codec.den * 4) << out.Codec.num << ":" << out.Codec.den;
  EXPECT_EQ(out.Stream.num * 3, out.Stream.den * 4) << out.Stream.num << ":" << out.Stream.den;
}

// An -sseof that would start before the file is ignored: the file is read as without it,
// down to an AAC priming packet at a negative time.
TEST_F(DemuxCommandLineTest, AnIgnoredSseofReadsTheWholeFile) {
  MediaBuilder::TMediaSpec spec;
  spec.Streams = "a";
  spec.Duration = 1.0;
  spec.AudioCodec = "aac";
  const std::string in = Media("aac1.m4a");
  // A 1 s AAC file in MP4; the checks below require its first pts to be negative.
  ASSERT_EQ(MediaBuilder::WriteMedia(in, "mp4", spec), 0);
  const TProbed source = ProbeFile(in);
  ASSERT_EQ(source.Streams, 1);
  ASSERT_FALSE(source.Pts[0].empty());
  ASSERT_LT(source.Pts[0].front(), 0) << "the fixture has no priming packet";

  const std::string plain = Media("aac-plain.mkv"), sseof = Media("aac-sseof.mkv");
  fs::remove(plain);
  fs::remove(sseof);
  ASSERT_EQ(RunLine("-i " + in + " -c copy " + plain), 0) << TLogCapture::All();
  TLogCapture::Clear();
  // -20 s before the end of a 1 s file lies before its start, so the option is ignored with a
  // warning. The copy must hold the same packets and pts as the plain copy, priming packet
  // included.
  ASSERT_EQ(RunLine("-sseof -20 -i " + in + " -c copy " + sseof), 0) << TLogCapture::All();
  EXPECT_TRUE(TLogCapture::HasText("-sseof value seeks to before start of file; ignored"))
      << TLogCapture::All();
  const TProbed a = ProbeFile(plain), b = ProbeFile(sseof);
  ASSERT_EQ(a.Streams, 1);
  ASSERT_EQ(b.Streams, 1);
  EXPECT_EQ(a.Pts[0].size(), source.Pts[0].size());
  EXPECT_EQ(b.Pts[0], a.Pts[0]);
}

TEST_F(DemuxCommandLineTest, AnUnknownLayoutIsGuessedWithinTheLimit) {
  // Two channels written to WAV carry only the count, so the input's layout starts as unspecified.
  MediaBuilder::TMediaSpec spec;
  spec.Streams = "a";
  spec.Channels = 2;
  spec.Duration = 0.2;
  // WAV keeps no layout for two channels, only the count
  ASSERT_EQ(MediaBuilder::WriteMedia(Media("stereo.wav"), "wav", spec), 0);
  struct {
    const char* Name;
    const char* Options;
    AVChannelOrder Order;
    bool Guessed;
  } rows[] = {
      {"guessed", "", AV_CHANNEL_ORDER_NATIVE, true},
      {"over the limit", "-guess_layout_max 1 ", AV_CHANNEL_ORDER_UNSPEC, false},
      {"given", "-ch_layout:a stereo ", AV_CHANNEL_ORDER_NATIVE, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    TLogCapture::Clear();
    auto task = std::make_unique<FFmpeg::TCustomFFmpeg>();
    ASSERT_GE(task->ParseOptions(std::string(row.Options) + "-i " + Media("stereo.wav") +
                                 " -c copy -f null -"),
              0)
        << TLogCapture::All();
    // The input stream's codec parameters right after parsing, where the guess or the given layout
    // has already been applied.
    const AVChannelLayout& layout = task->Finput_files[0]->streams[0]->par->ch_layout;
    EXPECT_EQ(layout.order, row.Order);
    EXPECT_EQ(layout.nb_channels, 2);
    if (row.Order == AV_CHANNEL_ORDER_NATIVE) {
      EXPECT_EQ(layout.u.mask, AV_CH_LAYOUT_STEREO);
    }
    EXPECT_EQ(TLogCapture::HasText("Guessed Channel Layout: stereo"), row.Guessed)
        << TLogCapture::All();
  }
}

}  // namespace
