// Filter graphs: creation and binding, configuration (source and sink chains), and the
// run time on real filter threads under a real scheduler, with frames collected by an
// encoder node of the test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LoaderTestSupport.h"
#include "LogCapture.h"
#include "MediaBuilder.h"
#include "engine/FFmpeg.h"
#include "TestLibraries.h"
#include "engine/FFmpegFilter.h"
#include "engine/FFmpegFilterInternal.h"
#include "engine/FFmpegSched.h"
#include "runtime/AVCodecStubs.h"
#include "runtime/AVFormatStubs.h"
#include "runtime/AVFilterStubs.h"
#include "runtime/AVUtilStubs.h"
#include "runtime/FFmpegHeader.h"

namespace {

using namespace FFmpegFilter;
using namespace FFmpegSched;
using AVUtilStubs::av_asprintf;
using AVUtilStubs::av_buffer_allocz;
using AVUtilStubs::av_buffer_create;
using AVUtilStubs::av_calloc;
using AVUtilStubs::av_channel_layout_default;
using AVUtilStubs::av_display_matrix_flip;
using AVUtilStubs::av_display_rotation_set;
using AVUtilStubs::av_frame_alloc;
using AVUtilStubs::av_frame_clone;
using AVUtilStubs::av_frame_free;
using AVUtilStubs::av_frame_get_buffer;
using AVUtilStubs::av_frame_unref;
using AVUtilStubs::av_free;
using AVUtilStubs::av_freep;
using AVUtilStubs::av_log_get_level;
using AVUtilStubs::av_log_set_level;
using AVUtilStubs::av_malloc;
using AVUtilStubs::av_mallocz;
using AVUtilStubs::av_opt_get;
using AVUtilStubs::av_opt_get_int;
using AVUtilStubs::av_rescale_q;
using AVUtilStubs::av_strdup;
using AVFilterStubs::av_buffersink_get_h;
using AVFilterStubs::av_buffersink_get_w;
using AVFilterStubs::avfilter_graph_get_filter;

// Longest time Run keeps polling sch_wait before it records that the graph did not finish;
// sch_stop is called once this runs out, ended or not.
constexpr auto CHangGuard = std::chrono::seconds(30);

// Task handed to sch_alloc and to the graph functions; the two overrides only give the pure
// hook-bits methods fixed bodies: 24 is returned and any value set is ignored.
class TTestTask : public FFmpegHeader::TBaseFFmpeg {
 public:
  int GetVideoHookBitsPixel() override { return 24; }
  void SetVideoHookBitsPixel(int) override {}
};

// What an encoder node of the test received.
struct TReceived {
  // False when the frame reached the encoder without buf[0], as the single frame sent by an output
  // that never got a real frame.
  bool HasData;
  std::int64_t Pts;
  // Time base carried by the received frame; rows compare it with av_cmp_q rather than assuming
  // the output kept the input's base.
  AVRational Tb;
  std::int64_t Duration;
  int Format, Width, Height, NbSamples;
  std::int64_t Tag;  // best_effort_timestamp: the index of the source frame
  // Left at 0 for every frame that is not RGB32 or is too small, so a zero here means blank or not
  // read.
  std::uint32_t Px44;  // for packed 32-bit pictures: the pixel at (4, 4)
};

// Scheduler nodes log with their context as parent: each begins with a (null) class.
struct TEncNode {
  // Must stay the first member: the scheduler logs through this object as context, and a null
  // class makes it a parentless log context.
  const AVClass* class_ = nullptr;
  TScheduler* Sch = nullptr;
  Cardinal Idx = 0;
  // Guards Frames and Kept between the encoder thread that appends and the test thread that calls
  // Snapshot.
  std::mutex Lock;
  std::vector<TReceived> Frames;
  // Frames whose pictures were read stay referenced until the node is destroyed (after
  // the scheduler joined its threads): their last release then happens after the read
  // in a way the thread sanitizer can see - the libraries' reference counts are atomics
  // in uninstrumented code.
  std::vector<AVFrame*> Kept;
  // Frees the kept clones; TRig destroys its nodes after its destructor body has run sch_free, so
  // no encoder thread still uses them.
  ~TEncNode() {
    for (AVFrame*& f : Kept) av_frame_free(&f);
  }

  // Copies the list under the lock, so callers get a stable vector even if the encoder thread were
  // still appending.
  std::vector<TReceived> Snapshot() {
    std::lock_guard<std::mutex> g(Lock);
    return Frames;
  }
};

// Encoder thread body: one frame object is reused for every receive, and the loop ends on the
// first negative result, which covers both the end of the stream and a scheduler error.
int EncThread(void* AArg) {
  auto& n = *static_cast<TEncNode*>(AArg);
  AVFrame* frame = av_frame_alloc();
  while (sch_enc_receive(n.Sch, n.Idx, frame) >= 0) {
    std::lock_guard<std::mutex> g(n.Lock);
    // Px44 starts at 0 and is only overwritten below for packed pictures large enough to have a
    // pixel at (4, 4).
    n.Frames.push_back(TReceived{frame->buf[0] != nullptr, frame->pts, frame->time_base,
                                 frame->duration, frame->format, frame->width, frame->height,
                                 frame->nb_samples, frame->best_effort_timestamp, 0});
    // Requires width and height above 4 so row 4 and column 4 exist inside the picture.
    if (frame->format == AV_PIX_FMT_RGB32 && frame->data[0] && frame->width > 4 && frame->height > 4) {
      // Row 4 starts at 4 * linesize; column 4 is 4 * 4 bytes in, four bytes per packed pixel, and
      // four bytes are copied.
      std::memcpy(&n.Frames.back().Px44, frame->data[0] + 4 * frame->linesize[0] + 4 * 4, 4);
      // A clone holds another reference to the buffers, so the unref below does not make this
      // thread the last releaser.
      n.Kept.push_back(av_frame_clone(frame));
    }
    // Drops this thread's reference so the same frame object can take the next receive.
    av_frame_unref(frame);
  }
  av_frame_free(&frame);
  return 0;
}

struct TMuxNode {
  const AVClass* class_ = nullptr;
  TScheduler* Sch = nullptr;
  Cardinal Idx = 0;
};

// Muxer thread that discards every packet; it exists only so encoder output has somewhere to go
// and each muxer stream can be finished.
int MuxThread(void* AArg) {
  auto& n = *static_cast<TMuxNode*>(AArg);
  AVPacket* pkt = AVCodecStubs::av_packet_alloc();
  for (;;) {
    const int ret = sch_mux_receive(n.Sch, n.Idx, pkt);
    // A negative stream index means the scheduler has nothing more for this muxer; it is checked
    // before the result, so that ending is never taken as a per-stream end.
    if (pkt->stream_index < 0) break;
    // End of one stream only: that stream is finished and the loop keeps receiving for the others.
    if (ret == AVERROR_EOF) {
      sch_mux_receive_finish(n.Sch, n.Idx, static_cast<Cardinal>(pkt->stream_index));
      continue;
    }
    if (ret < 0) break;
    AVCodecStubs::av_packet_unref(pkt);
  }
  AVCodecStubs::av_packet_free(&pkt);
  return 0;
}

// Initialisation callback for sch_add_mux that does nothing and reports success.
int MuxInit(void*) { return 0; }

// Output options as the output-stream set-up fills them for a stream without wishes.
TOutputFilterOptions PlainOutputOptions(const char* AName, int AVsync = VSYNC_PASSTHROUGH) {
  // Value-initialised first, then every field that has a "no wish" value other than zero is set:
  // -1 for the format, unspecified colour values, and no trim (start without a time, duration
  // INT64_MAX); the trim test shows this pair inserts no trim filter. The name pointer is stored
  // as it is, so the caller's string must outlive the options.
  TOutputFilterOptions o{};
  o.name = const_cast<char*>(AName);
  o.format = -1;
  o.color_space = AVCOL_SPC_UNSPECIFIED;
  o.color_range = AVCOL_RANGE_UNSPECIFIED;
  o.vsync_method = AVsync;
  o.trim_start_us = AV_NOPTS_VALUE;
  o.trim_duration_us = INT64_MAX;
  o.nb_threads = -1;
  return o;
}

// A task with its scheduler, graphs made from texts, encoder nodes that collect what the
// graphs send, one muxer behind them, and optional decoder nodes that feed graph inputs.
class TRig {
 public:
  // Task is declared before Sch, so it is fully constructed when sch_alloc receives its address;
  // the muxer is registered in the body because FMux is initialised only after Sch.
  TRig() : Sch(sch_alloc(&Task)) {
    FMux.Sch = Sch;
    FMux.Idx = static_cast<Cardinal>(sch_add_mux(Sch, MuxThread, MuxInit, &FMux, 0, 0));
  }
  // The scheduler is freed before the graphs it refers to, then the graph array is released;
  // members such as the encoder and feeder nodes are destroyed only after this body returns.
  ~TRig() {
    sch_free(Sch);
    for (int i = 0; i < Task.Fnb_filtergraphs; i++) fg_free(Task.Ffiltergraphs[i]);
    av_freep(&Task.Ffiltergraphs);
    Task.Fnb_filtergraphs = 0;
  }
  TRig(const TRig&) = delete;
  TRig& operator=(const TRig&) = delete;

  // A listed (complex) graph: 0 or the error of fg_create.
  int AddGraph(const std::string& ADesc) {
    // Creates a complex graph (no output stream passed) from a copy of the text; a graph that is
    // created is appended to Task.Ffiltergraphs, where Graph finds it by index.
    return fg_create(&Task, nullptr, av_strdup(ADesc.c_str()), Sch);
  }
  // No bounds check: AIndex must be below Task.Fnb_filtergraphs.
  TFilterGraph* Graph(int AIndex) { return Task.Ffiltergraphs[AIndex]; }

  // A new encoder node (with its muxer stream) for output AOut of graph AFg.
  TEncNode& BindOutput(TFilterGraph* AFg, int AOut, const TOutputFilterOptions& AOpts) {
    // The options are passed by address; callers pass a temporary that lives until the full call
    // expression ends.
    TEncNode& e = NewEnc();
    EXPECT_EQ(ofilter_bind_enc(AFg->outputs[AOut], e.Idx, &AOpts), 0);
    return e;
  }
  // Nodes are held through unique_ptr so their addresses, handed to the scheduler as thread
  // arguments, stay valid while FEncs grows.
  TEncNode& NewEnc() {
    FEncs.push_back(std::make_unique<TEncNode>());
    TEncNode& e = *FEncs.back();
    e.Sch = Sch;
    e.Idx = static_cast<Cardinal>(sch_add_enc(Sch, EncThread, &e, nullptr));
    // Each encoder gets its own stream on the single muxer, connected from the encoder and marked
    // ready before the scheduler starts.
    const int s = sch_add_mux_stream(Sch, FMux.Idx);
    sch_mux_stream_buffering(Sch, FMux.Idx, s, 52428800, 128);
    EXPECT_EQ(sch_connect(Sch, SCH_ENC(e.Idx), SCH_MSTREAM(FMux.Idx, s)), 0);
    EXPECT_EQ(sch_mux_stream_ready(Sch, FMux.Idx, s), 0);
    return e;
  }

  // A decoder node that sends AFrames (then an end-of-stream frame) into input AIn of
  // graph AFg; the input is prepared as input-stream binding would prepare it (for a
  // subtitle source: a 32x24 canvas).
  struct TFeeder {
    // First member for the same logging reason as in TEncNode.
    const AVClass* class_ = nullptr;
    TScheduler* Sch = nullptr;
    Cardinal DemuxIdx = 0, DecIdx = 0;
    std::vector<AVFrame*> Frames;
    // Lets one feeder start sending only after another one has sent everything, which fixes the
    // order in which graph inputs see data.
    std::shared_future<void> After;  // sending starts when this is ready (when valid)
    // Set on every path out of FeedThread, including a failed send, so a feeder waiting on it
    // cannot block forever.
    std::promise<void> Sent;         // ready once everything was sent
    ~TFeeder() {
      for (AVFrame*& f : Frames) av_frame_free(&f);
    }
  };
  // Builds a demuxer node with one stream, a decoder fed by it, and a link from decoder output 0
  // to graph input AIn; the input's private state is then filled by hand with bound, type, flags
  // and name.
  TFeeder& FeedInput(TFilterGraph* AFg, int AIn, std::uint32_t AFlags,
                     std::vector<AVFrame*> AFrames,
                     AVMediaType ASrcType = AVMEDIA_TYPE_UNKNOWN) {
    // Stored through unique_ptr for the same address stability as the encoder nodes.
    FFeeders.push_back(std::make_unique<TFeeder>());
    TFeeder& f = *FFeeders.back();
    f.Sch = Sch;
    f.Frames = std::move(AFrames);
    // Its thread returns at once; it exists only so the decoder node has something upstream.
    f.DemuxIdx = static_cast<Cardinal>(sch_add_demux(Sch, DemuxThread, &f));
    const int ds = sch_add_demux_stream(Sch, f.DemuxIdx);
    f.DecIdx = static_cast<Cardinal>(sch_add_dec(Sch, FeedThread, &f, 0));
    EXPECT_EQ(sch_connect(Sch, SCH_DSTREAM(f.DemuxIdx, ds), SCH_DEC_IN(f.DecIdx)), 0);

    TInputFilterPriv* ifp = ifp_from_ifilter(AFg->inputs[AIn]);
    ifp->bound = 1;
    // Without an explicit source type the input pad's own media type is used; the subtitle rows
    // pass AVMEDIA_TYPE_SUBTITLE for a video pad.
    ifp->type_src = ASrcType == AVMEDIA_TYPE_UNKNOWN ? AFg->inputs[AIn]->type_ : ASrcType;
    ifp->opts.flags = AFlags;
    // Names the input "dec" plus its index, for example "dec0" for input 0.
    ifp->opts.name = av_asprintf("dec%d", AIn);
    // A subtitle source gets a canvas frame and its parameters in advance: 32x24 RGB32 in
    // microsecond time base, which the subtitle rows check for on the output.
    if (ifp->type_src == AVMEDIA_TYPE_SUBTITLE) {
      ifp->sub2video_frame = av_frame_alloc();
      ifp->width = 32;
      ifp->height = 24;
      ifp->format = AV_PIX_FMT_RGB32;
      ifp->time_base = AV_TIME_BASE_Q;
    }
    // The graph node is found through the scheduler index kept in the graph's private part.
    EXPECT_EQ(sch_connect(Sch, SCH_DEC_OUT(f.DecIdx, 0),
                          SCH_FILTER_IN(fgp_from_fg(AFg)->sch_idx, AIn)),
              0);
    return f;
  }

  // Starts the scheduler, waits for the end and stops it: the merged task result.
  int Run() {
    // A start failure is returned at once, without waiting or stopping.
    int ret = sch_start(Sch);
    if (ret < 0) return ret;
    // sch_wait is called with 10000 until it reports the end or the guard time passes; ts receives
    // a timestamp value that is not used.
    const auto until = std::chrono::steady_clock::now() + CHangGuard;
    std::int64_t ts = 0;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < until) ended = sch_wait(Sch, 10000, ts);
    EXPECT_TRUE(ended) << "the graph did not finish";
    // Stop is called whether or not the wait ended, and its result is the one returned.
    return sch_stop(Sch);
  }

  TTestTask Task;
  TScheduler* Sch;

 private:
  static int DemuxThread(void*) { return 0; }
  // Sends each frame in order, tracking the end time and time base of the last one; with no frames
  // the end-of-stream frame gets pts 0 in 1/25.
  static int FeedThread(void* AArg) {
    auto& f = *static_cast<TFeeder*>(AArg);
    // Blocks until the other feeder's Sent promise is fulfilled when a shared future was set.
    if (f.After.valid()) f.After.wait();
    std::int64_t end = 0;
    AVRational tb{1, 25};
    for (AVFrame* frame : f.Frames) {
      // For example, frames with pts 0, 1, 2 and duration 1 leave end = 3, the pts of the
      // end-of-stream frame.
      end = frame->pts + frame->duration;
      tb = frame->time_base;
      const int ret = sch_dec_send(f.Sch, f.DecIdx, 0, frame);
      // A refused send stops feeding; AVERROR_EOF means the receiver wants no more and counts as
      // success, any other error is returned.
      if (ret < 0) {
        f.Sent.set_value();
        return ret == AVERROR_EOF ? 0 : ret;
      }
    }
    // the end of the stream, as decoders announce it
    AVFrame* eof = av_frame_alloc();
    // The marker frame has no data, only the end time, the last time base and the end-of-stream
    // marker in opaque.
    eof->pts = end;
    eof->time_base = tb;
    eof->opaque = reinterpret_cast<void*>(FRAME_OPAQUE_EOF);
    const int ret = sch_dec_send(f.Sch, f.DecIdx, 0, eof);
    // The marker frame is freed right after the send; Sent is fulfilled whatever the send
    // returned.
    av_frame_free(&eof);
    f.Sent.set_value();
    return ret == AVERROR_EOF ? 0 : ret;
  }

  TMuxNode FMux;
  std::vector<std::unique_ptr<TEncNode>> FEncs;
  std::vector<std::unique_ptr<TFeeder>> FFeeders;
};

// A small video frame with a picture.
AVFrame* VideoFrame(int AWidth, int AHeight, std::int64_t APts, std::int64_t ADuration,
                    AVRational ATb, std::int64_t ATag = 0,
                    AVPixelFormat AFormat = AV_PIX_FMT_YUV420P) {
  // Allocates buffers for the given format and size, paints them grey, and stamps timing, a square
  // sample aspect ratio and ATag in best_effort_timestamp, which EncThread reports as Tag.
  AVFrame* f = av_frame_alloc();
  f->format = AFormat;
  f->width = AWidth;
  f->height = AHeight;
  EXPECT_EQ(av_frame_get_buffer(f, 0), 0);
  // a grey picture; chroma planes of 4:2:0 have half the lines
  for (int p = 0; p < 4 && f->data[p]; p++) {
    const int lines = (p == 0 || AFormat != AV_PIX_FMT_YUV420P) ? AHeight : (AHeight + 1) / 2;
    std::memset(f->data[p], 0x80, static_cast<size_t>(f->linesize[p]) * lines);
  }
  f->pts = APts;
  f->duration = ADuration;
  f->time_base = ATb;
  f->sample_aspect_ratio = AVRational{1, 1};
  f->best_effort_timestamp = ATag;
  return f;
}

// Base fixture: the libraries must be present, messages are captured at debug level, and the
// previous level comes back afterwards.
class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestLibraries::RequireFFmpegLibraries();
    FLevel = av_log_get_level();
    // Debug level is needed so messages such as the crop filter's "Setting ... to value" lines
    // reach the capture.
    av_log_set_level(AV_LOG_DEBUG);
    FLog = std::make_unique<TLogCapture>();
  }
  void TearDown() override {
    // The capture is released before the old level is restored, so nothing logged in between
    // escapes it.
    FLog.reset();
    av_log_set_level(FLevel);
  }

  // Every test's messages are caught (and kept off the console); rows clear them.
  TLogCapture& log() { return *FLog; }

 private:
  int FLevel = AV_LOG_INFO;
  std::unique_ptr<TLogCapture> FLog;
};

// ---- Creation and binding ---------------------------------------------------------------------

TEST_F(FilterTest, ComplexGraphInputsBindByLabelOrFailWithTheReason) {
  // Each row creates its graphs, binds the last graph's first output to an encoder, and checks
  // fg_finalise_bindings' result and log text.
  struct TCase {
    const char* Name;
    std::vector<std::string> Graphs;
    int Decoders;  // loopback decoders the task has (never used by a failing row)
    int Expected;
    const char* Message;  // a logged text, or nullptr
  };
  const TCase cases[] = {
      {"split output left unconnected names output 1 and its label",
       {"testsrc2=s=32x24:d=0.2,split[a][b]"}, 0, AVERROR(EINVAL),
       "Filter 'split' has output 1 (b) unconnected"},
      {"decoder index beyond the task's decoders", {"[dec:3]null[o]"}, 1, AVERROR(EINVAL),
       "Invalid decoder index 3 in filtergraph description [dec:3]null[o]"},
      {"a label that is another graph's output binds the graphs, not file 0",
       {"testsrc2=s=32x24:d=0.2[0]", "[0]null"}, 0, 0,
       "Binding input with label '0' to filtergraph output 0:0"},
      {"a file label without input files", {"[1:v]null"}, 0, AVERROR(EINVAL),
       "Invalid file index 1 in filtergraph description [1:v]null."},
      {"an unlabelled input with no stream to feed it", {"null"}, 0, AVERROR(EINVAL),
       "Cannot find an unused video input stream to feed the unlabeled input pad null:default."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    log().Clear();
    TRig rig;
    // The task only needs a decoder count here; the entries stay null.
    std::vector<FFmpegHeader::PDecoder> decoders(c.Decoders, nullptr);
    rig.Task.Fdecoders = decoders.data();
    rig.Task.Fnb_decoders = c.Decoders;

    // All graph texts are valid on their own, so every failure comes from binding.
    for (const std::string& g : c.Graphs) ASSERT_EQ(rig.AddGraph(g), 0);
    // the first output of the last graph goes to an encoder, as -map would bind it
    TFilterGraph* last = rig.Graph(rig.Task.Fnb_filtergraphs - 1);
    const TOutputFilterOptions opts = PlainOutputOptions("#0:0");
    rig.BindOutput(last, 0, opts);

    // Binding errors are reported here, not at creation.
    EXPECT_EQ(fg_finalise_bindings(&rig.Task), c.Expected);
    if (c.Message) {
      EXPECT_TRUE(log().HasText(c.Message)) << log().All();
    }
    // Only the linking row succeeds; there graph 0's output feeds graph 1, and graph 1's output is
    // the one bound to an encoder.
    if (c.Expected == 0) {
      // both ends of the link are bound and the output took the link's name
      EXPECT_TRUE(rig.Graph(0)->outputs[0]->bound);
      EXPECT_STREQ(rig.Graph(0)->outputs[0]->name, "fg:1:0");
    }
    // The decoder vector is declared after rig and so is destroyed before it; clearing the pointer
    // keeps the task from holding it while rig is torn down.
    rig.Task.Fdecoders = nullptr;
    rig.Task.Fnb_decoders = 0;
  }
}

TEST_F(FilterTest, SimpleGraphNeedsOneInputAndOneOutputOfTheStreamType) {
  // fg_create_simple must refuse both texts with EINVAL yet still hand back a graph to free, with
  // no input bound.
  struct TCase {
    const char* Desc;
    AVMediaType StreamType;
    const char* Message;
  };
  const TCase cases[] = {
      {"split", AVMEDIA_TYPE_VIDEO,
       "Simple filtergraph 'split' was expected to have exactly 1 input and 1 output. However, "
       "it had 1 input(s) and 2 output(s)."},
      {"showwaves", AVMEDIA_TYPE_AUDIO,
       "Filtergraph has a video output, cannot connect it to audio output stream"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Desc);
    log().Clear();
    TRig rig;
    // A zero-initialised input stream whose parameters carry only the media type the graph output
    // must match.
    FFmpegHeader::TInputStream ist{};
    ist.par = AVCodecStubs::avcodec_parameters_alloc();
    ist.par->codec_type = c.StreamType;
    TOutputFilterOptions opts = PlainOutputOptions("#0:0");

    FFmpegHeader::PFilterGraph fg = nullptr;
    // The graph texts are valid; the refusal comes from their pad counts or their output type.
    EXPECT_EQ(fg_create_simple(&rig.Task, &fg, &ist, &opts, 0, rig.Sch, av_strdup(c.Desc)),
              AVERROR(EINVAL));
    EXPECT_TRUE(log().HasText(c.Message)) << log().All();
    // nothing was bound: the stream was not asked for data
    ASSERT_NE(fg, nullptr);
    for (int i = 0; i < fg->nb_inputs; i++) EXPECT_FALSE(ifp_from_ifilter(fg->inputs[i])->bound);
    fg_free(fg);
    // fg_free clears the caller's pointer.
    EXPECT_EQ(fg, nullptr);
    AVCodecStubs::avcodec_parameters_free(&ist.par);
  }
}

TEST_F(FilterTest, AnOptionKeyWithASlashLoadsTheValueFromTheNamedFile) {
  // The file holds the width only, with no trailing newline.
  const std::string path = ::testing::TempDir() + "filter_width.txt";
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("24", f);
    std::fclose(f);
  }

  {
    TRig rig;
    // The "/" before the key means the value of w is read from the file named after "=", so the
    // scale gets width 24 and height 18.
    ASSERT_EQ(rig.AddGraph("testsrc2=s=64x48:r=25:d=0.2,scale=/w=" + path + ":h=18"), 0);
    TEncNode& enc = rig.BindOutput(rig.Graph(0), 0, PlainOutputOptions("#0:0"));
    ASSERT_EQ(fg_finalise_bindings(&rig.Task), 0);
    EXPECT_EQ(rig.Run(), 0);

    const auto frames = enc.Snapshot();
    // testsrc2 at 25 fps for 0.2 s gives 5 frames.
    ASSERT_EQ(frames.size(), 5u);
    for (const TReceived& r : frames) {
      EXPECT_EQ(r.Width, 24);
      EXPECT_EQ(r.Height, 18);
    }
  }

  {
    SCOPED_TRACE("the file is missing");
    log().Clear();
    TRig rig;
    const std::string missing = path + ".missing";
    // Creation must fail when the file named after "/w=" does not exist, and the log must name the
    // option and the file.
    EXPECT_LT(rig.AddGraph("testsrc2,scale=/w=" + missing + ":h=18"), 0);
    EXPECT_TRUE(log().HasText("Error loading value for option \"w\" from file \"" + missing + "\""))
        << log().All();
  }
  std::remove(path.c_str());
}

// ---- Configuration --------------------------------------------------------------------------

// A graph "null" whose input is prepared as a 64x48 picture stream with a display
// matrix, and configured on the test's thread.
class TConfiguredInput {
 public:
  // The input is prepared as binding would leave it: bound, named "0:0" (so trim filters are named
  // trim_in_0:0), 64x48 yuv420p at 1/25 with square pixels. The trim bounds default to "no trim"
  // and the matrix is copied only when given.
  TConfiguredInput(TRig& ARig, const std::string& ADesc, std::uint32_t AFlags,
                   const std::int32_t* AMatrix, std::int64_t ATrimStart = AV_NOPTS_VALUE,
                   std::int64_t ATrimEnd = INT64_MAX)
      : FRig(ARig) {
    EXPECT_EQ(ARig.AddGraph(ADesc), 0);
    Fg = ARig.Graph(ARig.Task.Fnb_filtergraphs - 1);
    TInputFilterPriv* ifp = ifp_from_ifilter(Fg->inputs[0]);
    ifp->bound = 1;
    ifp->opts.name = av_strdup("0:0");
    ifp->opts.flags = AFlags;
    ifp->opts.trim_start_us = ATrimStart;
    ifp->opts.trim_end_us = ATrimEnd;
    ifp->format = AV_PIX_FMT_YUV420P;
    ifp->width = 64;
    ifp->height = 48;
    ifp->sample_aspect_ratio = AVRational{1, 1};
    ifp->time_base = AVRational{1, 25};
    if (AMatrix) {
      std::memcpy(ifp->displaymatrix, AMatrix, sizeof(ifp->displaymatrix));
      ifp->displaymatrix_present = 1;
    }
  }
  // cleanup_filtergraph runs only once fg_thread_init has succeeded; fg_thread_uninit runs in
  // every case on the value-initialised or initialised thread state.
  ~TConfiguredInput() {
    if (FConfigured) cleanup_filtergraph(Fg, &Fgt);
    fg_thread_uninit(&Fgt);
  }

  // Configures the graph on the calling thread, so the built graph in Fgt.graph can be inspected
  // at once.
  int Configure() {
    int ret = fg_thread_init(&Fgt, Fg);
    if (ret < 0) return ret;
    FConfigured = true;
    return configure_filtergraph(&FRig.Task, Fg, &Fgt);
  }
  // Finds a filter by instance name in the configured graph; null when no filter of that name was
  // inserted.
  AVFilterContext* Filter(const std::string& AName) {
    return avfilter_graph_get_filter(Fgt.graph, AName.c_str());
  }

  TFilterGraph* Fg;
  TFilterGraphThread Fgt{};

 private:
  TRig& FRig;
  bool FConfigured = false;
};

// Each row turns a display matrix into filters inserted before the "null" graph and checks the
// filter names, their options and the size the sink ends with.
TEST_F(FilterTest, AutoRotationInsertsTheFiltersForTheDisplayMatrix) {
  struct TCase {
    const char* Name;
    double Angle;  // clockwise, as av_display_rotation_set takes it
    bool HFlip;
    std::vector<std::string> Filters;  // instance names expected in the graph
    std::vector<std::string> Absent;
    std::int64_t TransposeDir;  // -1: no transpose
    const char* RotateAngle;    // nullptr: no rotate
    int Width, Height;
  };
  const TCase cases[] = {
      {"90", 90, false, {"transpose"}, {"hflip", "vflip", "rotate"}, 1 /*clock*/, nullptr, 48, 64},
      {"90 mirrored", 90, true, {"transpose"}, {"hflip", "vflip"}, 0 /*cclock_flip*/, nullptr, 48, 64},
      {"180", 180, false, {"hflip", "vflip"}, {"transpose", "rotate"}, -1, nullptr, 64, 48},
      {"270", -90, false, {"transpose"}, {"hflip", "vflip"}, 2 /*cclock*/, nullptr, 48, 64},
      {"45", 45, false, {"rotate"}, {"transpose", "hflip", "vflip"}, -1, "45.000000*PI/180", 64, 48},
      {"0", 0, false, {}, {"transpose", "hflip", "vflip", "rotate"}, -1, nullptr, 64, 48},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRig rig;
    // A 3x3 display matrix; with HFlip the matrix is also mirrored horizontally, which turns the
    // 90 row's transpose into direction 0.
    std::int32_t m[9];
    av_display_rotation_set(m, c.Angle);
    if (c.HFlip) av_display_matrix_flip(m, 1, 0);
    TConfiguredInput in(rig, "null", IFILTER_FLAG_AUTOROTATE, m);
    rig.BindOutput(in.Fg, 0, PlainOutputOptions("#0:0"));
    ASSERT_EQ(in.Configure(), 0);

    for (const std::string& f : c.Filters) EXPECT_NE(in.Filter(f), nullptr) << f;
    for (const std::string& f : c.Absent) EXPECT_EQ(in.Filter(f), nullptr) << f;
    if (c.TransposeDir >= 0) {
      std::int64_t dir = -1;
      ASSERT_NE(in.Filter("transpose"), nullptr);
      // The option is read back from the instance to tell the transpose directions apart.
      EXPECT_EQ(av_opt_get_int(in.Filter("transpose"), "dir", AV_OPT_SEARCH_CHILDREN, &dir), 0);
      EXPECT_EQ(dir, c.TransposeDir);
    }
    if (c.RotateAngle) {
      std::uint8_t* angle = nullptr;
      ASSERT_NE(in.Filter("rotate"), nullptr);
      // av_opt_get allocates the string it returns; it is freed after the comparison.
      EXPECT_EQ(av_opt_get(in.Filter("rotate"), "angle", AV_OPT_SEARCH_CHILDREN, &angle), 0);
      EXPECT_STREQ(reinterpret_cast<char*>(angle), c.RotateAngle);
      av_freep(&angle);
    }
    // The buffersink's negotiated size shows whether width and height were swapped.
    AVFilterContext* sink = in.Fg->outputs[0]->filter;
    EXPECT_EQ(av_buffersink_get_w(sink), c.Width);
    EXPECT_EQ(av_buffersink_get_h(sink), c.Height);
  }
}

// The cropping a container asks for becomes a crop filter with every value as it came,
// however many digits they have.
TEST_F(FilterTest, ContainerCroppingReachesTheCropFilterWhole) {
  // Each row sets the container cropping on input 0, then checks the crop filter's option values
  // in the log and, when configuration succeeds, the sink's size.
  struct TCase {
    const char* Name;
    std::uint32_t Top, Bottom, Left, Right;
    bool Ok;
    int Width, Height;
  };
  const TCase cases[] = {
      {"a border", 4, 0, 2, 6, true, 56, 44},
      {"ten digits each", 4000000000u, 4000000001u, 4000000002u, 4000000003u, false, 0, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    log().Clear();
    TRig rig;
    TConfiguredInput in(rig, "null", IFILTER_FLAG_CROP, nullptr);
    TInputFilterPriv* ifp = ifp_from_ifilter(in.Fg->inputs[0]);
    ifp->opts.crop_top = c.Top;
    ifp->opts.crop_bottom = c.Bottom;
    ifp->opts.crop_left = c.Left;
    ifp->opts.crop_right = c.Right;
    rig.BindOutput(in.Fg, 0, PlainOutputOptions("#0:0"));
    // The log lines are checked before the result, so they count for the failing row as well.
    const int ret = in.Configure();
    // the filter got each value whole (the library logs what it sets)
    const std::string values[][2] = {
        {"w", "iw-" + std::to_string(c.Left) + "-" + std::to_string(c.Right)},
        {"h", "ih-" + std::to_string(c.Top) + "-" + std::to_string(c.Bottom)},
        {"x", std::to_string(c.Left)},
        {"y", std::to_string(c.Top)}};
    // For the border row the expected texts are "iw-2-6", "ih-4-0", "2" and "4".
    for (const auto& v : values)
      EXPECT_TRUE(log().HasText("Setting '" + v[0] + "' to value '" + v[1] + "'"))
          << v[0] << "\n" << log().All();
    if (!c.Ok) {
      EXPECT_LT(ret, 0);
      continue;
    }
    ASSERT_EQ(ret, 0);
    AVFilterContext* sink = in.Fg->outputs[0]->filter;
    EXPECT_EQ(av_buffersink_get_w(sink), c.Width);
    EXPECT_EQ(av_buffersink_get_h(sink), c.Height);
  }
}

TEST_F(FilterTest, TrimFiltersAppearOnlyForAStartOrALength) {
  // Trim filters are named after the input ("trim_in_0:0") and the output ("trim_out_#0:0"), and
  // each row checks which ones exist and their integer start and duration options.
  struct TCase {
    const char* Name;
    std::int64_t InStart, InEnd, OutStart, OutDuration;
    std::vector<std::string> Present;
    std::vector<std::string> Absent;
  };
  const TCase cases[] = {
      {"no -ss, -t or -to", AV_NOPTS_VALUE, INT64_MAX, AV_NOPTS_VALUE, INT64_MAX, {},
       {"trim_in_0:0", "trim_out_#0:0"}},
      {"output -t 1", AV_NOPTS_VALUE, INT64_MAX, AV_NOPTS_VALUE, 1000000, {"trim_out_#0:0"},
       {"trim_in_0:0"}},
      {"output -ss 0.5", AV_NOPTS_VALUE, INT64_MAX, 500000, INT64_MAX, {"trim_out_#0:0"},
       {"trim_in_0:0"}},
      {"input trim", 200000, 700000, AV_NOPTS_VALUE, INT64_MAX, {"trim_in_0:0"},
       {"trim_out_#0:0"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRig rig;
    TConfiguredInput in(rig, "null", 0, nullptr, c.InStart, c.InEnd);
    TOutputFilterOptions opts = PlainOutputOptions("#0:0");
    opts.trim_start_us = c.OutStart;
    opts.trim_duration_us = c.OutDuration;
    rig.BindOutput(in.Fg, 0, opts);
    // Configuration is done on the test's thread through TConfiguredInput, so the filters can be
    // looked up at once.
    ASSERT_EQ(in.Configure(), 0);

    for (const std::string& f : c.Present) EXPECT_NE(in.Filter(f), nullptr) << f;
    for (const std::string& f : c.Absent) EXPECT_EQ(in.Filter(f), nullptr) << f;

    if (AVFilterContext* t = in.Filter("trim_out_#0:0")) {
      std::int64_t start = 0, duration = 0;
      EXPECT_EQ(av_opt_get_int(t, "starti", AV_OPT_SEARCH_CHILDREN, &start), 0);
      EXPECT_EQ(av_opt_get_int(t, "durationi", AV_OPT_SEARCH_CHILDREN, &duration), 0);
      // The "no length" value INT64_MAX is expected to show as duration 0 in the filter.
      EXPECT_EQ(duration, c.OutDuration == INT64_MAX ? 0 : c.OutDuration);
      // Start is compared only when one was asked for; otherwise its value is not checked.
      if (c.OutStart != AV_NOPTS_VALUE) {
        EXPECT_EQ(start, c.OutStart);
      }
    }
    if (AVFilterContext* t = in.Filter("trim_in_0:0")) {
      std::int64_t start = 0, duration = 0;
      EXPECT_EQ(av_opt_get_int(t, "starti", AV_OPT_SEARCH_CHILDREN, &start), 0);
      EXPECT_EQ(av_opt_get_int(t, "durationi", AV_OPT_SEARCH_CHILDREN, &duration), 0);
      // The input row expects start 200000 and durationi equal to the end value as passed, 700000.
      EXPECT_EQ(start, c.InStart);
      EXPECT_EQ(duration, c.InEnd);
    }
  }
}

// ---- Run time -------------------------------------------------------------------------------

// One output of a graph that runs frames through fg_output_frame on a filter thread of
// the scheduler, its frames collected by an encoder node.
class TFakeOutput {
 public:
  // Builds by hand a graph with a single output, registered as a scheduler graph node with no
  // inputs and one output, whose thread runs ABody; frames reach an encoder node connected to
  // output 0. tb_out_locked keeps the output time base at whatever the row sets, and last_frame
  // exists only when AKeepsLastFrame.
  TFakeOutput(TRig& ARig, AVMediaType AType, bool AKeepsLastFrame, std::function<void(TFakeOutput&)> ABody)
      : FRig(ARig), FBody(std::move(ABody)) {
    Fgp.fg.Owner = &ARig.Task;
    Fgp.fg.nb_outputs = 1;
    // The graph's output list points into this object, so the object must stay where it was built
    // while the graph is in use.
    Fgp.fg.outputs = FOutputs;
    Fgp.sch = ARig.Sch;
    Fgp.frame_enc = av_frame_alloc();
    FOutputs[0] = &Ofp.ofilter;
    Ofp.ofilter.graph = &Fgp.fg;
    Ofp.ofilter.type_ = AType;
    Ofp.tb_out_locked = 1;
    Ofp.dup_warning = 1000;
    if (AKeepsLastFrame) Ofp.last_frame = av_frame_alloc();

    // The thread argument is this object, so it must outlive the scheduler's run.
    Fgp.sch_idx = static_cast<unsigned>(sch_add_filtergraph(ARig.Sch, 0, 1, Thread, this));
    Enc = &ARig.NewEnc();
    EXPECT_EQ(sch_connect(ARig.Sch, SCH_FILTER_OUT(Fgp.sch_idx, 0), SCH_ENC(Enc->Idx)), 0);
  }
  ~TFakeOutput() {
    av_frame_free(&Fgp.frame_enc);
    av_frame_free(&Ofp.last_frame);
  }

  // Hands a frame to the output (it is consumed).
  void Send(AVFrame* AFrame) {
    // Called from ABody on the filter thread; the frame structure is freed after the call whatever
    // happened to its data.
    EXPECT_EQ(fg_output_frame(&Ofp, &Fgt, AFrame), 0);
    av_frame_free(&AFrame);
  }

  TFilterGraphPriv Fgp{};
  TOutputFilterPriv Ofp{};
  TFilterGraphThread Fgt{};
  TEncNode* Enc = nullptr;

 private:
  // Filter thread: a failed fg_thread_init returns before ABody runs; otherwise a null frame ends
  // the output stream after the body, and that call's result becomes the thread's.
  static int Thread(void* AArg) {
    auto& o = *static_cast<TFakeOutput*>(AArg);
    int ret = fg_thread_init(&o.Fgt, &o.Fgp.fg);
    if (ret < 0) return ret;
    o.FBody(o);
    ret = fg_output_frame(&o.Ofp, &o.Fgt, nullptr);  // end of stream
    fg_thread_uninit(&o.Fgt);
    return ret;
  }

  TRig& FRig;
  std::function<void(TFakeOutput&)> FBody;
  TOutputFilter* FOutputs[1]{};
};

TEST_F(FilterTest, VideoSyncDuplicatesAndDropsFramesByMethod) {
  // One input frame: pts and duration in the row's input time base.
  struct TIn {
    std::int64_t Pts, Duration;
  };
  struct TCase {
    const char* Name;
    int Vsync;
    AVRational TbIn;
    std::vector<TIn> Frames;
    float DropThreshold;
    float ErrorThreshold;
    std::vector<std::int64_t> OutPts;
    std::vector<std::int64_t> OutTags;  // source frame of each output frame
    std::int64_t Dups, Drops;
    const char* Message;
  };
  const AVRational tb25{1, 25}, tb100{1, 100};
  // The output time base is always 1/25; input pts are tagged 0, 1, 2, ... in order so each output
  // frame can be traced back to its source frame.
  const TCase cases[] = {
      {"12.5 fps at a constant 25 fps: every frame twice", VSYNC_CFR, tb25,
       {{0, 2}, {2, 2}, {4, 2}, {6, 2}}, 0, 108000,
       {0, 1, 2, 3, 4, 5, 6, 7}, {0, 0, 1, 1, 2, 2, 3, 3}, 4, 0, "*** 1 dup!"},
      {"passthrough keeps the timestamps", VSYNC_PASSTHROUGH, tb25,
       {{0, 1}, {3, 1}, {4, 1}, {10, 1}}, 0, 108000, {0, 3, 4, 10}, {0, 1, 2, 3}, 0, 0, nullptr},
      {"variable rate drops a frame from the past", VSYNC_VFR, tb25,
       {{0, 1}, {1, 1}, {0, 1}, {3, 1}}, 0, 108000, {0, 1, 3}, {0, 1, 3}, 0, 1,
       "*** dropping frame 2 at ts 0"},
      {"constant rate fills an initial gap", VSYNC_CFR, tb25, {{5, 1}, {6, 1}}, 0, 108000,
       {0, 1, 2, 3, 4, 5, 6}, {0, 0, 0, 0, 0, 0, 1}, 5, 0, nullptr},
      {"vscfr does not duplicate initial frames", VSYNC_VSCFR, tb25, {{5, 1}, {6, 1}}, 0, 108000,
       {5, 6}, {0, 1}, 0, 0, "Not duplicating 5 initial frames"},
      {"frame_drop_threshold drops a late frame", VSYNC_CFR, tb100,
       {{0, 4}, {4, 4}, {6, 4}, {12, 4}}, 0.6f, 108000, {0, 1, 2, 3}, {0, 1, 3, 3}, 1, 1, nullptr},
      {"a 400-frame hold is filled with copies", VSYNC_CFR, tb25, {{0, 1}, {400, 1}}, 0, 108000,
       {}, {}, 399, 0, "*** 399 dup!"},
      {"a hold beyond 30 x the error threshold is skipped", VSYNC_CFR, tb25, {{0, 1}, {400, 1}},
       0, 10, {0}, {0}, 0, 1, "399 frame duplication too large, skipping"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    log().Clear();
    TRig rig;
    rig.Task.Fframe_drop_threshold = c.DropThreshold;
    rig.Task.Fdts_error_threshold = c.ErrorThreshold;
    // Runs on the filter thread during Run; c stays alive because Run returns only after the
    // threads have finished.
    TFakeOutput out(rig, AVMEDIA_TYPE_VIDEO, true, [&c](TFakeOutput& o) {
      std::int64_t tag = 0;
      for (const TIn& in : c.Frames) o.Send(VideoFrame(8, 8, in.Pts, in.Duration, c.TbIn, tag++));
    });
    // Set after construction but before Run starts the thread that reads them.
    out.Ofp.vsync_method = c.Vsync;
    out.Ofp.tb_out = tb25;
    ASSERT_EQ(rig.Run(), 0);

    const auto frames = out.Enc->Snapshot();
    std::vector<std::int64_t> pts, tags;
    for (const TReceived& r : frames) {
      EXPECT_TRUE(r.HasData);
      pts.push_back(r.Pts);
      tags.push_back(r.Tag);
    }
    // This row lists no pts, so its 401 frames are checked in place: pts 0..400 and the tag
    // switching from 0 to 1 at index 399.
    if (c.Dups == 399) {
      // the hold: 398 copies of the first frame, then the new one twice
      ASSERT_EQ(frames.size(), 401u);
      for (size_t i = 0; i < frames.size(); i++) EXPECT_EQ(pts[i], static_cast<std::int64_t>(i));
      EXPECT_EQ(tags[398], 0);
      EXPECT_EQ(tags[399], 1);
    } else {
      EXPECT_EQ(pts, c.OutPts);
      EXPECT_EQ(tags, c.OutTags);
    }
    // Counters are read only after the scheduler has stopped.
    EXPECT_EQ(FFmpegHeader::atomic_load(out.Ofp.ofilter.nb_frames_dup), c.Dups);
    EXPECT_EQ(FFmpegHeader::atomic_load(out.Ofp.ofilter.nb_frames_drop), c.Drops);
    if (c.Message) {
      EXPECT_TRUE(log().HasText(c.Message)) << log().All();
    }
  }
}

// With no last_frame the output sends each frame once as it came, for audio and for video.
TEST_F(FilterTest, OutputsWithoutAPreviousFrameStoreSendTheirFrames) {
  struct TCase {
    const char* Name;
    AVMediaType Type;
  };
  const TCase cases[] = {{"audio", AVMEDIA_TYPE_AUDIO},
                         {"video into another graph", AVMEDIA_TYPE_VIDEO}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRig rig;
    TFakeOutput out(rig, c.Type, false, [&c](TFakeOutput& o) {
      for (int i = 0; i < 3; i++) {
        if (c.Type == AVMEDIA_TYPE_VIDEO) {
          o.Send(VideoFrame(8, 8, i, 1, AVRational{1, 25}, i));
        } else {
          AVFrame* f = av_frame_alloc();
          f->format = AV_SAMPLE_FMT_S16;
          f->sample_rate = 8000;
          av_channel_layout_default(&f->ch_layout, 1);
          f->nb_samples = 160;
          EXPECT_EQ(av_frame_get_buffer(f, 0), 0);
          // Three frames of 160 samples, pts 0, 160 and 320 in 1/8000; no duration is set on the
          // frames sent.
          f->pts = i * 160;
          f->time_base = AVRational{1, 8000};
          o.Send(f);
        }
      }
    });
    out.Ofp.vsync_method = VSYNC_PASSTHROUGH;
    out.Ofp.tb_out = c.Type == AVMEDIA_TYPE_AUDIO ? AVRational{1, 8000} : AVRational{1, 25};
    ASSERT_EQ(rig.Run(), 0);

    const auto frames = out.Enc->Snapshot();
    ASSERT_EQ(frames.size(), 3u);
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(frames[i].Pts, c.Type == AVMEDIA_TYPE_AUDIO ? i * 160 : i);
      if (c.Type == AVMEDIA_TYPE_AUDIO) {
        // Expected though the sent frames leave duration at its default.
        EXPECT_EQ(frames[i].Duration, 160);
      }
    }
  }
}

TEST_F(FilterTest, OutputTimeBaseComesFromOptionsRateOrFrame) {
  // Calls choose_out_timebase directly on a hand-built output; the frame offers time base 1/90000
  // and sample rate 48000, and DecTb, when given, a decoder time base in its opaque data.
  struct TCase {
    const char* Name;
    AVMediaType Type;
    int Vsync;
    AVRational EncTb, Framerate, FramerateMax;
    std::vector<AVRational> Supported;
    int Clip;
    AVRational DecTb;  // {0, 0}: the frame has no decoder time base
    int Expected;
    AVRational Tb;
    AVRational Fr;  // video only
    const char* Message;
  };
  const AVRational none{0, 0};
  // Negative encoder time bases are requests: {-2, 1} takes the filter's (the frame's) time base,
  // {-1, 1} the demuxer's.
  const TCase cases[] = {
      {"audio without wishes: 1/sample rate", AVMEDIA_TYPE_AUDIO, 0, none, none, none, {}, 0, none,
       0, {1, 48000}, none, nullptr},
      {"audio with an encoder time base", AVMEDIA_TYPE_AUDIO, 0, {1, 1000}, none, none, {}, 0,
       none, 0, {1, 1000}, none, nullptr},
      {"cfr without any rate: 25 fps", AVMEDIA_TYPE_VIDEO, VSYNC_CFR, none, none, none, {}, 0,
       none, 0, {1, 25}, {25, 1}, "Falling back to a default value of 25fps"},
      {"cfr at 30000/1001", AVMEDIA_TYPE_VIDEO, VSYNC_CFR, none, {30000, 1001}, none, {}, 0, none,
       0, {1001, 30000}, {30000, 1001}, nullptr},
      {"a rate above the maximum is capped", AVMEDIA_TYPE_VIDEO, VSYNC_CFR, none, {60, 1}, {30, 1},
       {}, 0, none, 0, {1, 30}, {30, 1}, nullptr},
      {"the nearest supported rate", AVMEDIA_TYPE_VIDEO, VSYNC_CFR, none, {2997, 100}, none,
       {{24, 1}, {25, 1}, {30, 1}, {0, 0}}, 0, none, 0, {1, 30}, {30, 1}, nullptr},
      {"a rate clipped for the encoder", AVMEDIA_TYPE_VIDEO, VSYNC_CFR, none, {1000000, 1}, none,
       {}, 65535, none, 0, {1, 65535}, {65535, 1}, nullptr},
      {"vfr without any rate takes the frame's time base", AVMEDIA_TYPE_VIDEO, VSYNC_VFR, none,
       none, none, {}, 0, none, 0, {1, 90000}, none, nullptr},
      {"the filter's time base on request", AVMEDIA_TYPE_VIDEO, VSYNC_CFR, {-2, 1}, {25, 1}, none,
       {}, 0, none, 0, {1, 90000}, {25, 1}, nullptr},
      {"the demuxer's time base on request", AVMEDIA_TYPE_VIDEO, VSYNC_CFR, {-1, 1}, {25, 1},
       none, {}, 0, {1, 1000}, 0, {1, 1000}, {25, 1}, nullptr},
      {"the demuxer's time base when it is unknown", AVMEDIA_TYPE_VIDEO, VSYNC_CFR, {-1, 1},
       {25, 1}, none, {}, 0, none, AVERROR(EINVAL), none, none,
       "Demuxing timebase not available - cannot use it for encoding"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    log().Clear();
    TTestTask task;
    TFilterGraphPriv fgp{};
    fgp.fg.Owner = &task;
    TOutputFilterPriv ofp{};
    ofp.ofilter.graph = &fgp.fg;
    ofp.ofilter.type_ = c.Type;
    ofp.vsync_method = c.Vsync;
    ofp.enc_timebase = c.EncTb;
    ofp.framerate = c.Framerate;
    ofp.framerate_max = c.FramerateMax;
    // An empty row leaves the list null, meaning every rate is allowed.
    ofp.framerate_supported = c.Supported.empty() ? nullptr : c.Supported.data();
    ofp.framerate_clip = c.Clip;

    AVFrame* frame = av_frame_alloc();
    frame->time_base = AVRational{1, 90000};
    frame->sample_rate = 48000;
    if (c.DecTb.den) {
      // the decoder's time base travels in the frame's data
      frame->opaque_ref = av_buffer_allocz(sizeof(FFmpegHeader::TFrameData));
      reinterpret_cast<FFmpegHeader::TFrameData*>(frame->opaque_ref->data)->dec.tb = c.DecTb;
    }

    // A success must lock the output time base; the error row expects EINVAL with a log line
    // instead.
    EXPECT_EQ(choose_out_timebase(&ofp, frame), c.Expected);
    if (c.Expected == 0) {
      EXPECT_TRUE(ofp.tb_out_locked);
      EXPECT_EQ(ofp.tb_out.num, c.Tb.num);
      EXPECT_EQ(ofp.tb_out.den, c.Tb.den);
      // The rate is checked only for video rows that give one.
      if (c.Type == AVMEDIA_TYPE_VIDEO && c.Fr.den) {
        EXPECT_EQ(av_cmp_q(ofp.framerate, c.Fr), 0)
            << ofp.framerate.num << "/" << ofp.framerate.den;
      }
    }
    if (c.Message) {
      EXPECT_TRUE(log().HasText(c.Message)) << log().All();
    }
    av_frame_free(&frame);
  }
}

TEST_F(FilterTest, AResolutionChangeReconfiguresOrIsDroppedAndCounted) {
  // Six frames go to a "null" graph: the first three are 64x48, the last three 32x24, with pts
  // 0..5.
  struct TCase {
    const char* Name;
    std::uint32_t Flags;
    std::vector<std::pair<int, int>> Sizes;  // received picture sizes
    const char* Message;
    int MessageLevel;
  };
  const TCase cases[] = {
      {"reinit", IFILTER_FLAG_REINIT,
       {{64, 48}, {64, 48}, {64, 48}, {32, 24}, {32, 24}, {32, 24}},
       "Reconfiguring filter graph because video parameters changed to "
       "yuv420p(unknown, unknown), 32x24",
       AV_LOG_INFO},
      {"drop_changed", IFILTER_FLAG_REINIT | IFILTER_FLAG_DROPCHANGED,
       {{64, 48}, {64, 48}, {64, 48}}, "Total changed input frames dropped : 3", AV_LOG_INFO},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    log().Clear();
    TRig rig;
    ASSERT_EQ(rig.AddGraph("null"), 0);
    TFilterGraph* fg = rig.Graph(0);
    std::vector<AVFrame*> frames;
    for (int i = 0; i < 6; i++)
      frames.push_back(VideoFrame(i < 3 ? 64 : 32, i < 3 ? 48 : 24, i, 1, AVRational{1, 25}, i));
    rig.FeedInput(fg, 0, c.Flags, std::move(frames));
    TEncNode& enc = rig.BindOutput(fg, 0, PlainOutputOptions("#0:0"));
    ASSERT_EQ(fg_finalise_bindings(&rig.Task), 0);
    ASSERT_EQ(rig.Run(), 0);

    const auto got = enc.Snapshot();
    ASSERT_EQ(got.size(), c.Sizes.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].Width, c.Sizes[i].first) << i;
      EXPECT_EQ(got[i].Height, c.Sizes[i].second) << i;
      // The surviving frames keep their own pts, 0, 1 and 2 when the later ones are dropped.
      EXPECT_EQ(got[i].Pts, static_cast<std::int64_t>(i));
    }
    EXPECT_TRUE(log().Has(c.MessageLevel, c.Message)) << log().All();
    if (c.Flags & IFILTER_FLAG_DROPCHANGED) {
      // warned once, later drops only at debug level
      int warnings = 0;
      // Counts warning-level lines only; the later drops must log at debug level instead.
      for (const auto& l : log().Snapshot())
        if (l.Level == AV_LOG_WARNING && l.Text.find("Avoiding reinit") != std::string::npos) warnings++;
      EXPECT_EQ(warnings, 1);
    }
  }
}

TEST_F(FilterTest, AnOutputWithoutFramesStillInitialisesItsConsumer) {
  // The trim starts at 10 s in a 0.2 s source, so the graph outputs no frame at all.
  log().Clear();
  TRig rig;
  ASSERT_EQ(rig.AddGraph("testsrc2=s=64x48:r=25:d=0.2,trim=start=10"), 0);
  TEncNode& enc = rig.BindOutput(rig.Graph(0), 0, PlainOutputOptions("#0:0", VSYNC_CFR));
  ASSERT_EQ(fg_finalise_bindings(&rig.Task), 0);
  ASSERT_EQ(rig.Run(), 0);

  const auto got = enc.Snapshot();
  // One frame arrives without data but with the size and a valid format, so the encoder can still
  // be opened.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].HasData);
  EXPECT_EQ(got[0].Width, 64);
  EXPECT_EQ(got[0].Height, 48);
  EXPECT_GE(got[0].Format, 0);
  EXPECT_TRUE(log().Has(AV_LOG_WARNING, "No filtered frames for output stream, trying to initialize anyway."))
      << log().All();
}

TEST_F(FilterTest, TwoGraphsLinkedByALabelCarryEveryFrame) {
  TRig rig;
  // 0.4 s at 25 fps gives 10 frames per branch; [x] goes to the second graph and [y] stays output
  // 1 of the first.
  ASSERT_EQ(rig.AddGraph("testsrc2=s=32x24:r=25:d=0.4,split[x][y]"), 0);
  ASSERT_EQ(rig.AddGraph("[x]scale=16:12"), 0);
  TEncNode& direct = rig.BindOutput(rig.Graph(0), 1, PlainOutputOptions("#0:0", VSYNC_CFR));
  TEncNode& scaled = rig.BindOutput(rig.Graph(1), 0, PlainOutputOptions("#0:1", VSYNC_CFR));
  ASSERT_EQ(fg_finalise_bindings(&rig.Task), 0);
  ASSERT_EQ(rig.Run(), 0);

  const auto a = direct.Snapshot();
  const auto b = scaled.Snapshot();
  ASSERT_EQ(a.size(), 10u);
  ASSERT_EQ(b.size(), 10u);
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(a[i].Pts, i);
    EXPECT_EQ(b[i].Pts, i);
    EXPECT_EQ(b[i].Width, 16);
  }
}

TEST_F(FilterTest, FramesWaitingForAnotherInputKeepTheirTimesAtAForcedRate) {
  // Input 0 has a forced rate of 25 fps (its time base is 1/25) but frames in
  // milliseconds; they wait until input 1 knows its format, then enter the graph.
  TRig rig;
  ASSERT_EQ(rig.AddGraph("[a]null[o1];[b]null[o2]"), 0);
  TFilterGraph* fg = rig.Graph(0);
  std::vector<AVFrame*> a, b;
  // Input 0's frames are 40 ms apart in 1/1000: pts 0, 40, 80, which become 0, 1, 2 in 1/25.
  for (int i = 0; i < 3; i++) a.push_back(VideoFrame(16, 16, i * 40, 40, AVRational{1, 1000}, i));
  for (int i = 0; i < 3; i++) b.push_back(VideoFrame(16, 16, i, 1, AVRational{1, 25}, i));
  ifp_from_ifilter(fg->inputs[0])->opts.framerate = AVRational{25, 1};
  TRig::TFeeder& fa = rig.FeedInput(fg, 0, IFILTER_FLAG_CFR, std::move(a));
  TRig::TFeeder& fb = rig.FeedInput(fg, 1, 0, std::move(b));
  // Input 1 starts only after input 0 has sent everything, including its end, so input 0's frames
  // must be held until input 1 knows its format.
  fb.After = fa.Sent.get_future().share();
  TEncNode& ea = rig.BindOutput(fg, 0, PlainOutputOptions("#0:0"));
  TEncNode& eb = rig.BindOutput(fg, 1, PlainOutputOptions("#0:1"));
  ASSERT_EQ(fg_finalise_bindings(&rig.Task), 0);
  ASSERT_EQ(rig.Run(), 0);

  // Both outputs must show 1/25 and pts 0, 1, 2.
  for (TEncNode* e : {&ea, &eb}) {
    const auto got = e->Snapshot();
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(av_cmp_q(got[i].Tb, AVRational{1, 25}), 0);
      EXPECT_EQ(got[i].Pts, i);
    }
  }
}

TEST_F(FilterTest, ASubtitleInputWithoutSubtitlesKeepsABlankCanvasAtTheHeartbeats) {
  TRig rig;
  ASSERT_EQ(rig.AddGraph("null"), 0);
  TFilterGraph* fg = rig.Graph(0);
  std::vector<AVFrame*> beats;
  for (int i = 0; i < 3; i++) {
    AVFrame* f = av_frame_alloc();
    // Beats at 0, 1000 and 2000 ms carry no subtitle data, only the heartbeat marker.
    f->pts = i * 1000;
    f->time_base = AVRational{1, 1000};
    f->opaque = reinterpret_cast<void*>(FRAME_OPAQUE_SUB_HEARTBEAT);
    beats.push_back(f);
  }
  rig.FeedInput(fg, 0, 0, std::move(beats), AVMEDIA_TYPE_SUBTITLE);
  TEncNode& enc = rig.BindOutput(fg, 0, PlainOutputOptions("#0:0"));
  ASSERT_EQ(fg_finalise_bindings(&rig.Task), 0);
  ASSERT_EQ(rig.Run(), 0);

  // the first beat starts the canvas, the later ones push it again just before their time
  const auto got = enc.Snapshot();
  ASSERT_EQ(got.size(), 3u);
  // One microsecond before the beats at 1000 ms and 2000 ms: 999999 and 1999999.
  const std::int64_t expected[] = {0, 999999, 1999999};
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(got[i].HasData);
    EXPECT_EQ(got[i].Width, 32);
    EXPECT_EQ(got[i].Height, 24);
    EXPECT_EQ(got[i].Format, AV_PIX_FMT_RGB32);
    // Pts are compared in microseconds whatever time base the output used.
    EXPECT_EQ(av_rescale_q(got[i].Pts, got[i].Tb, AV_TIME_BASE_Q), expected[i]);
  }
}

TEST_F(FilterTest, GraphTextsThatCannotWorkAreRefusedAtCreation) {
  struct TCase {
    const char* Desc;
    const char* Message;  // nullptr: the library's own message
  };
  const TCase cases[] = {
      {"testsrc2=d=0.1,nullsink", "A filtergraph has zero outputs, this is not supported"},
      {"nosuchfilter", nullptr},
      {"scale=nosuchoption=1", "Error applying option \"nosuchoption\" to filter \"scale\""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Desc);
    log().Clear();
    TRig rig;
    EXPECT_LT(rig.AddGraph(c.Desc), 0);
    if (c.Message) {
      EXPECT_TRUE(log().HasText(c.Message)) << log().All();
    }
  }
}

AVFrame* AudioFrame(int ASampleRate, int ASamples, std::int64_t APts) {
  // Mono signed 16-bit samples, timed in 1/sample rate, with duration equal to the sample count.
  AVFrame* f = av_frame_alloc();
  f->format = AV_SAMPLE_FMT_S16;
  f->sample_rate = ASampleRate;
  av_channel_layout_default(&f->ch_layout, 1);
  f->nb_samples = ASamples;
  EXPECT_EQ(av_frame_get_buffer(f, 0), 0);
  // Two bytes per mono 16-bit sample, zeroed to silence.
  std::memset(f->data[0], 0, static_cast<size_t>(ASamples) * 2);
  f->pts = APts;
  f->time_base = AVRational{1, ASampleRate};
  f->duration = ASamples;
  return f;
}

TEST_F(FilterTest, AnAudioRateChangeReconfiguresTheGraph) {
  TRig rig;
  ASSERT_EQ(rig.AddGraph("anull"), 0);
  TFilterGraph* fg = rig.Graph(0);
  rig.FeedInput(fg, 0, IFILTER_FLAG_REINIT,
                {AudioFrame(8000, 800, 0), AudioFrame(8000, 800, 800), AudioFrame(16000, 1600, 3200)});
  TEncNode& enc = rig.BindOutput(fg, 0, PlainOutputOptions("#0:0"));
  ASSERT_EQ(fg_finalise_bindings(&rig.Task), 0);
  ASSERT_EQ(rig.Run(), 0);

  std::int64_t samples = 0;
  // the output keeps what its consumer was opened with: the 16 kHz part is resampled
  for (const TReceived& r : enc.Snapshot()) {
    // Every frame, including those after the rate change, must come out in 1/8000.
    EXPECT_EQ(av_cmp_q(r.Tb, AVRational{1, 8000}), 0);
    samples += r.NbSamples;
  }
  // The 16 kHz frame's 1600 samples become 800 at 8 kHz, for 2400 in all.
  EXPECT_EQ(samples, 800 + 800 + 800);
  EXPECT_TRUE(log().Has(AV_LOG_INFO,
                        "Reconfiguring filter graph because audio parameters changed to 16000 Hz, "
                        "mono, s16"))
      << log().All();
}

TEST_F(FilterTest, AnAudioOutputGetsItsFormatAndItsPadding) {
  TRig rig;
  ASSERT_EQ(rig.AddGraph("sine=f=440:sample_rate=44100:d=0.1"), 0);
  TFilterGraph* fg = rig.Graph(0);
  TOutputFilterOptions opts = PlainOutputOptions("#0:0");
  // The output asks for stereo 16-bit samples at 8000 Hz.
  opts.format = AV_SAMPLE_FMT_S16;
  opts.sample_rate = 8000;
  av_channel_layout_default(&opts.ch_layout, 2);
  // apad on the output filter adds 0.2 s of silence after the source ends.
  fg->outputs[0]->apad = av_strdup("pad_dur=0.2");
  TEncNode& enc = rig.BindOutput(fg, 0, opts);
  ASSERT_EQ(fg_finalise_bindings(&rig.Task), 0);
  ASSERT_EQ(rig.Run(), 0);

  // 0.1 s of tone and 0.2 s of padding, converted
  std::int64_t samples = 0;
  for (const TReceived& r : enc.Snapshot()) {
    EXPECT_EQ(r.Format, AV_SAMPLE_FMT_S16);
    EXPECT_EQ(av_cmp_q(r.Tb, AVRational{1, 8000}), 0);
    samples += r.NbSamples;
  }
  // 0.1 s of tone plus 0.2 s of padding is 0.3 s, or 2400 samples at 8000 Hz.
  EXPECT_EQ(samples, 2400);
  EXPECT_TRUE(log().Has(AV_LOG_INFO,
                        "-apad is forwarded to lavfi similarly to -af apad=pad_dur=0.2."))
      << log().All();
}

// A subtitle frame as decoders make them: the AVSubtitle in the frame's buffer.
void FreeSubtitle(void*, std::uint8_t* AData) {
  // Free callback of the buffer: AData is the AVSubtitle itself, so each rectangle's bitmap,
  // palette and struct are freed before the array and finally the subtitle.
  auto* sub = reinterpret_cast<AVSubtitle*>(AData);
  for (unsigned i = 0; i < sub->num_rects; i++) {
    av_freep(&sub->rects[i]->data[0]);
    av_freep(&sub->rects[i]->data[1]);
    av_freep(&sub->rects[i]);
  }
  av_freep(&sub->rects);
  av_free(AData);
}

// A subtitle shown from APtsUs for ADisplayMs with one 2x2 rectangle per position, all
// painted with palette entry 1 (AColor).
AVFrame* SubtitleFrame(std::int64_t APtsUs, std::uint32_t ADisplayMs,
                       std::vector<std::pair<int, int>> APositions, std::uint32_t AColor) {
  // The subtitle is zero-initialised; its pts is in microseconds and its end display time in
  // milliseconds after that pts.
  auto* sub = static_cast<AVSubtitle*>(av_mallocz(sizeof(AVSubtitle)));
  sub->pts = APtsUs;
  sub->end_display_time = ADisplayMs;
  sub->num_rects = static_cast<unsigned>(APositions.size());
  // One pointer slot per position, filled with a separately allocated rectangle.
  sub->rects = static_cast<AVSubtitleRect**>(av_calloc(APositions.size(), sizeof(AVSubtitleRect*)));
  for (size_t i = 0; i < APositions.size(); i++) {
    AVSubtitleRect* r = sub->rects[i] = static_cast<AVSubtitleRect*>(av_mallocz(sizeof(AVSubtitleRect)));
    r->type = SUBTITLE_BITMAP;
    r->x = APositions[i].first;
    r->y = APositions[i].second;
    r->w = r->h = 2;
    r->nb_colors = 2;
    r->data[0] = static_cast<std::uint8_t*>(av_malloc(4));
    // Each 2x2 bitmap is four bytes, all palette index 1.
    std::memset(r->data[0], 1, 4);
    r->linesize[0] = 2;
    // A zeroed 256-entry palette, so every index but 1 is transparent black.
    auto* pal = static_cast<std::uint32_t*>(av_mallocz(4 * 256));
    pal[1] = AColor;
    r->data[1] = reinterpret_cast<std::uint8_t*>(pal);
  }
  AVFrame* f = av_frame_alloc();
  // The buffer's free callback releases the subtitle and all its rectangles when the last
  // reference goes.
  f->buf[0] = av_buffer_create(reinterpret_cast<std::uint8_t*>(sub), sizeof(AVSubtitle),
                                  FreeSubtitle, nullptr, 0);
  f->pts = APtsUs;
  f->time_base = AV_TIME_BASE_Q;
  return f;
}

AVFrame* Heartbeat(std::int64_t APtsMs) {
  // A marker frame without data, timed in milliseconds.
  AVFrame* f = av_frame_alloc();
  f->pts = APtsMs;
  f->time_base = AVRational{1, 1000};
  f->opaque = reinterpret_cast<void*>(FRAME_OPAQUE_SUB_HEARTBEAT);
  return f;
}

TEST_F(FilterTest, SubtitlesArePaintedOntoTheCanvasUntilTheyEnd) {
  TRig rig;
  ASSERT_EQ(rig.AddGraph("null"), 0);
  TFilterGraph* fg = rig.Graph(0);
  // The first rectangle covers pixel (4, 4), which EncThread reads as Px44.
  const std::uint32_t red = 0xFFFF0000;
  // the second rectangle reaches past the canvas's right edge and is left out
  rig.FeedInput(fg, 0, 0,
                {Heartbeat(0), SubtitleFrame(500000, 1000, {{4, 4}, {31, 4}}, red), Heartbeat(2000)},
                AVMEDIA_TYPE_SUBTITLE);
  TEncNode& enc = rig.BindOutput(fg, 0, PlainOutputOptions("#0:0"));
  ASSERT_EQ(fg_finalise_bindings(&rig.Task), 0);
  ASSERT_EQ(rig.Run(), 0);

  // blank at the start, the subtitle at its time, blank again when it ends
  const auto got = enc.Snapshot();
  ASSERT_EQ(got.size(), 3u);
  // The subtitle shows at 500000 µs for 1000 ms and so ends at 1500000 µs.
  const std::int64_t pts[] = {0, 500000, 1500000};
  // 0 is the blank canvas, with transparent black pixels.
  const std::uint32_t px[] = {0, red, 0};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(av_rescale_q(got[i].Pts, got[i].Tb, AV_TIME_BASE_Q), pts[i]);
    EXPECT_EQ(got[i].Px44, px[i]);
  }
}

TEST_F(FilterTest, ASubtitleInputThatEndsBeforeTheGraphExistsStillEndsInIt) {
  // The subtitle stream ends (without any subtitle) before the first picture: the
  // overlay must not wait for canvases that will never come.
  TRig rig;
  ASSERT_EQ(rig.AddGraph("[v][s]overlay"), 0);
  TFilterGraph* fg = rig.Graph(0);
  std::vector<AVFrame*> pictures;
  for (int i = 0; i < 3; i++) pictures.push_back(VideoFrame(32, 24, i, 1, AVRational{1, 25}, i));
  // No frames: this feeder sends only the end-of-stream marker, at pts 0 in 1/25.
  TRig::TFeeder& subs = rig.FeedInput(fg, 1, 0, {}, AVMEDIA_TYPE_SUBTITLE);
  TRig::TFeeder& video = rig.FeedInput(fg, 0, 0, std::move(pictures));
  // The pictures are held back until the subtitle input has ended, so that end comes before the
  // graph is configured.
  video.After = subs.Sent.get_future().share();
  TEncNode& enc = rig.BindOutput(fg, 0, PlainOutputOptions("#0:0"));
  ASSERT_EQ(fg_finalise_bindings(&rig.Task), 0);
  ASSERT_EQ(rig.Run(), 0);

  const auto got = enc.Snapshot();
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(got[i].HasData);
    EXPECT_EQ(got[i].Pts, i);
  }
}

TEST_F(FilterTest, AGraphFedByAnotherSeesTheEndOfThatInput) {
  // concat moves on to its second input only when the first one has ended
  TRig rig;
  // 0.2 s at 25 fps is 5 frames; the next graph gives 10 more over 0.4 s.
  ASSERT_EQ(rig.AddGraph("testsrc2=s=32x24:r=25:d=0.2[a]"), 0);
  ASSERT_EQ(rig.AddGraph("testsrc2=s=32x24:r=25:d=0.4[b]"), 0);
  ASSERT_EQ(rig.AddGraph("[a][b]concat=n=2:v=1:a=0"), 0);
  TEncNode& enc = rig.BindOutput(rig.Graph(2), 0, PlainOutputOptions("#0:0"));
  ASSERT_EQ(fg_finalise_bindings(&rig.Task), 0);
  ASSERT_EQ(rig.Run(), 0);

  const auto got = enc.Snapshot();
  ASSERT_EQ(got.size(), 15u);
  // Pts are compared in 1/25: 0..4 from the first source, then 5..14 from the second.
  for (int i = 0; i < 15; i++) EXPECT_EQ(av_rescale_q(got[i].Pts, got[i].Tb, AVRational{1, 25}), i);
}

// ---- Whole command lines ---------------------------------------------------------------------

class FilterCmdTest : public FilterTest {
 protected:
  // Needs the encoder libraries as well as those the base fixture checks, and gets a fresh
  // command-line task.
  void SetUp() override {
    ASSERT_TRUE(LoaderTestSupport::RequireLoaded(FFLoad::CEncoderLibraries));
    FilterTest::SetUp();
    FTask = std::make_unique<FFmpeg::TCustomFFmpeg>();
  }
  void TearDown() override {
    // The task is released before its files are removed.
    FTask.reset();
    for (const std::string& f : FFiles) std::remove(f.c_str());
    FilterTest::TearDown();
  }

  // A 64x48 picture file made once per name in the temporary folder.
  std::string Media(const std::string& AName, const std::string& AStreams = "v") {
    // Writes a 0.4 s file of the given streams at this path and records it for removal in
    // TearDown.
    const std::string path = ::testing::TempDir() + "filter_" + AName;
    MediaBuilder::TMediaSpec spec;
    spec.Streams = AStreams;
    spec.Duration = 0.4;
    EXPECT_EQ(MediaBuilder::WriteMedia(path, nullptr, spec), 0);
    FFiles.push_back(path);
    return path;
  }
  std::string Output(const std::string& AName) {
    // Only records the path for removal; nothing is written.
    const std::string path = ::testing::TempDir() + "filter_" + AName;
    FFiles.push_back(path);
    return path;
  }

  std::unique_ptr<FFmpeg::TCustomFFmpeg> FTask;
  std::vector<std::string> FFiles;
};

TEST_F(FilterCmdTest, CommandLinesBindOrRefuseTheirGraphs) {
  // Only options are parsed in this test: each row's graph binding succeeds or fails during
  // ParseOptions, without running.
  const std::string v1 = Media("in1.mkv"), v2 = Media("in2.mkv");
  struct TCase {
    const char* Name;
    std::string Cmd;
    bool Ok;
    const char* Message;
  };
  const TCase cases[] = {
      {"-vf split is not a simple graph", "-y -i " + v1 + " -vf split " + Output("o1.nut"), false,
       "Simple filtergraph 'split' was expected to have exactly 1 input and 1 output. However, "
       "it had 1 input(s) and 2 output(s)."},
      {"a split output that nothing maps",
       "-y -i " + v1 + " -filter_complex [0:v]split[a][b] -map [a] " + Output("o2.nut"), false,
       "Filter 'split' has output 1 (b) unconnected"},
      {"an unlabelled input takes the first stream nobody uses",
       "-y -i " + v1 + " -i " + v2 + " -filter_complex [0:v]null[o1];null[o2] -map [o1] -map [o2] " +
           Output("o3.nut"),
       true, "Binding unlabeled input 1 to input stream 1:0"},
      {"a loopback decoder feeds a graph",
       "-y -i " + v1 + " -map 0:v -c:v mpeg4 " + Output("o4.nut") +
           " -dec 0:0 -filter_complex [dec:0]null[o] -map [o] -c:v rawvideo " + Output("o5.nut"),
       true, nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    log().Clear();
    // Each row gets a new task, so no binding state carries over from the previous row.
    FTask = std::make_unique<FFmpeg::TCustomFFmpeg>();
    const int ret = FTask->ParseOptions(c.Cmd);
    if (c.Ok) {
      EXPECT_EQ(ret, 0) << FTask->LastErrMsg();
    } else {
      EXPECT_LT(ret, 0);
    }
    if (c.Message) {
      EXPECT_TRUE(log().HasText(c.Message)) << log().All();
    }
  }
}

TEST_F(FilterCmdTest, DisplayRotationTurnsThePictureEndToEnd) {
  const std::string in = Media("rot.mkv");
  const std::string out = Output("rot.nut");
  // One codec thread on each side: the codec library's own threads hand pictures and
  // buffers over through atomics the thread sanitizer cannot see in the uninstrumented
  // library.
  ASSERT_EQ(FTask->ParseOptions("-y -threads 1 -display_rotation 90 -i " + in +
                                " -threads 1 -c:v rawvideo " + out),
            0)
      << FTask->LastErrMsg();
  // Runs the whole task; the output is opened right after Start returns.
  FTask->Start(false);
  ASSERT_FALSE(FTask->HasError()) << FTask->ErrorText() << log().All();

  AVFormatContext* ctx = nullptr;
  ASSERT_EQ(AVFormatStubs::avformat_open_input(&ctx, out.c_str(), nullptr, nullptr), 0);
  ASSERT_GE(AVFormatStubs::avformat_find_stream_info(ctx, nullptr), 0);
  ASSERT_EQ(ctx->nb_streams, 1u);
  // The source is 64x48, so a turn of 90 degrees swaps the sizes.
  EXPECT_EQ(ctx->streams[0]->codecpar->width, 48);
  EXPECT_EQ(ctx->streams[0]->codecpar->height, 64);
  AVFormatStubs::avformat_close_input(&ctx);
}

TEST_F(FilterCmdTest, ALoopbackDecoderFeedsAComplexGraphEndToEnd) {
#ifdef __SANITIZE_THREAD__
  // The encoded packets go to the muxer and to the loopback decoder at once; the last
  // of them to let go frees the packet through a reference count kept with atomics in
  // the uninstrumented libraries, which the thread sanitizer reports as a race.
  GTEST_SKIP() << "packets shared through uninstrumented reference counts";
#endif
  const std::string in = Media("loop.mkv");
  const std::string first = Output("loop_a.nut"), second = Output("loop_b.nut");
  // The first output encodes to mpeg4, the loopback decoder decodes that stream again, and the
  // graph scales its pictures into the second file.
  ASSERT_EQ(FTask->ParseOptions("-y -threads 1 -i " + in + " -map 0:v -threads 1 -c:v mpeg4 " +
                                first + " -threads 1 -dec 0:0 -filter_complex [dec:0]scale=16:12[o] -map [o] " +
                                "-threads 1 -c:v rawvideo " + second),
            0)
      << FTask->LastErrMsg();
  FTask->Start(false);
  ASSERT_FALSE(FTask->HasError()) << FTask->ErrorText() << log().All();

  // the re-decoded pictures came through the graph: scaled, and all of them
  AVFormatContext* ctx = nullptr;
  ASSERT_EQ(AVFormatStubs::avformat_open_input(&ctx, second.c_str(), nullptr, nullptr), 0);
  ASSERT_GE(AVFormatStubs::avformat_find_stream_info(ctx, nullptr), 0);
  ASSERT_EQ(ctx->nb_streams, 1u);
  EXPECT_EQ(ctx->streams[0]->codecpar->width, 16);
  EXPECT_EQ(ctx->streams[0]->codecpar->height, 12);
  AVPacket* pkt = AVCodecStubs::av_packet_alloc();
  int packets = 0;
  // Counts every packet of the second file's only stream.
  while (AVFormatStubs::av_read_frame(ctx, pkt) >= 0) {
    packets++;
    AVCodecStubs::av_packet_unref(pkt);
  }
  AVCodecStubs::av_packet_free(&pkt);
  EXPECT_EQ(packets, 10);
  AVFormatStubs::avformat_close_input(&ctx);
}

}  // namespace
