/*
 * Writes a synthetic media file for tests, with one stream per character of Streams ('v' video,
 * 's' subtitle, otherwise audio). It first opens an encoder and a muxer stream for each character.
 * It then builds one filter graph that holds a lavfi source chain ending in a named sink for each
 * video or audio stream. Subtitle boxes are encoded and written up front, and frames are then
 * pulled from whichever stream is furthest behind, encoded and muxed. Any error returns its
 * negative FFmpeg code at once, and the smart pointers free what was made.
 */
#include "MediaBuilder.h"

#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "TestLibraries.h"
#include "platform/Format.h"
#include "runtime/FFPtr.h"

namespace MediaBuilder {
namespace {

using AVCodecStubs::avcodec_send_frame;
using AVCodecStubs::avcodec_receive_packet;
using AVCodecStubs::av_packet_rescale_ts;
using AVCodecStubs::avcodec_get_supported_config;
using AVCodecStubs::avcodec_find_encoder_by_name;
using AVCodecStubs::avcodec_alloc_context3;
using AVCodecStubs::avcodec_open2;
using AVCodecStubs::avcodec_parameters_from_context;
using AVCodecStubs::av_packet_alloc;
using AVCodecStubs::avcodec_encode_subtitle;
using AVFormatStubs::av_interleaved_write_frame;
using AVFormatStubs::avformat_alloc_output_context2;
using AVFormatStubs::avformat_new_stream;
using AVFormatStubs::avio_open2;
using AVFormatStubs::avformat_write_header;
using AVFormatStubs::av_write_trailer;
using AVFilterStubs::avfilter_graph_alloc;
using AVFilterStubs::avfilter_graph_parse2;
using AVFilterStubs::avfilter_inout_free;
using AVFilterStubs::avfilter_graph_config;
using AVFilterStubs::avfilter_graph_get_filter;
using AVFilterStubs::av_buffersink_set_frame_size;
using AVFilterStubs::av_buffersink_get_frame;
using AVFilterStubs::av_buffersink_get_time_base;
using AVUtilStubs::av_channel_layout_default;
using AVUtilStubs::av_channel_layout_describe;
using AVUtilStubs::av_get_pix_fmt_name;
using AVUtilStubs::av_get_sample_fmt_name;
using AVUtilStubs::av_frame_alloc;
using AVUtilStubs::av_frame_unref;
using AVUtilStubs::av_rescale_q;
using AVUtilStubs::av_compare_ts;
using AVCodecStubs::av_packet_unref;
using AVCodecStubs::av_new_packet;

// One output stream: its opened encoder, its muxer stream, and for video or audio the buffersink
// it pulls frames from; Sink stays null for subtitles.
struct TOut {
  FFPtr::TCodecContextPtr Codec;
  AVStream* Stream = nullptr;
  AVFilterContext* Sink = nullptr;
};

// Sends AFrame (nullptr flushes) through the encoder and writes what comes out.
int EncodeAndWrite(AVFormatContext* AOutput, TOut& AOut, AVFrame* AFrame, AVPacket* APkt) {
  // A null frame puts the encoder into draining, and the loop then receives packets until EOF.
  int ret = avcodec_send_frame(AOut.Codec.get(), AFrame);
  while (ret >= 0) {
    ret = avcodec_receive_packet(AOut.Codec.get(), APkt);
    // EAGAIN means the encoder wants more input, and EOF means a flush has finished; both are
    // success for this call.
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
    if (ret < 0) return ret;
    // Packets carry the codec's time base, but the muxer expects the stream's, which
    // avformat_write_header may have changed.
    av_packet_rescale_ts(APkt, AOut.Codec->time_base, AOut.Stream->time_base);
    APkt->stream_index = AOut.Stream->index;
    ret = av_interleaved_write_frame(AOutput, APkt);
  }
  // Reached only when sending or writing returned a negative code, which is passed on.
  return ret;
}

// The encoder's first listed sample format, or S16 when the query fails or the list is empty.
AVSampleFormat FirstSampleFormat(const AVCodec* ACodec) {
  const void* configs = nullptr;
  int count = 0;
  if (avcodec_get_supported_config(nullptr, ACodec, AV_CODEC_CONFIG_SAMPLE_FORMAT, 0, &configs,
                                   &count) < 0 ||
      !configs || count <= 0)
    return AV_SAMPLE_FMT_S16;
  return static_cast<const AVSampleFormat*>(configs)[0];
}

// Encodes ABox as one subtitle packet of AOut's stream and writes it.
int WriteSubtitle(AVFormatContext* AOutput, TOut& AOut, const TSubtitleBox& ABox, AVPacket* APkt) {
  // Every pixel is palette index 1, so the box is a solid rectangle of the palette's second
  // colour.
  std::vector<std::uint8_t> index(static_cast<size_t>(ABox.Width) * ABox.Height, 1);
  std::uint32_t palette[256] = {0x00000000, 0xFFFFFFFF};  // transparent, opaque white
  AVSubtitleRect rect{};
  rect.x = ABox.X;
  rect.y = ABox.Y;
  rect.w = ABox.Width;
  rect.h = ABox.Height;
  rect.nb_colors = 2;
  rect.type = SUBTITLE_BITMAP;
  rect.data[0] = index.data();
  rect.linesize[0] = ABox.Width;
  rect.data[1] = reinterpret_cast<std::uint8_t*>(palette);
  rect.linesize[1] = 4;
  AVSubtitleRect* rects[1] = {&rect};
  AVSubtitle sub{};
  sub.format = 0;
  sub.start_display_time = 0;
  // Display time in milliseconds: Start 1.0 and End 2.5 give 1500.
  sub.end_display_time = static_cast<std::uint32_t>((ABox.End - ABox.Start) * 1000);
  sub.num_rects = 1;
  sub.rects = rects;
  // Timestamp in AV_TIME_BASE units (microseconds): Start 1.0 gives 1000000.
  sub.pts = static_cast<std::int64_t>(ABox.Start * AV_TIME_BASE);
  // A 64 KiB buffer receives the encoded bitmap; avcodec_encode_subtitle returns the byte count or
  // a negative code.
  std::vector<std::uint8_t> buf(1 << 16);
  const int size = avcodec_encode_subtitle(AOut.Codec.get(), buf.data(), static_cast<int>(buf.size()), &sub);
  if (size < 0) return size;
  AVPacket* pkt = APkt;
  // The packet is reused across writes, so it is emptied before av_new_packet allocates size bytes
  // for it.
  av_packet_unref(pkt);
  int ret = av_new_packet(pkt, size);
  if (ret < 0) return ret;
  std::memcpy(pkt->data, buf.data(), static_cast<size_t>(size));
  // Rescaled from microseconds into the stream's time base, with dts equal to pts.
  pkt->pts = pkt->dts = av_rescale_q(sub.pts, AV_TIME_BASE_Q, AOut.Stream->time_base);
  // For example, 1500 ms in a 1/1000 time base stays 1500.
  pkt->duration = av_rescale_q(sub.end_display_time, AVRational{1, 1000}, AOut.Stream->time_base);
  pkt->flags |= AV_PKT_FLAG_KEY;
  pkt->stream_index = AOut.Stream->index;
  return av_interleaved_write_frame(AOutput, pkt);
}

}  // namespace

int WriteMedia(const std::string& AFileName, const char* AFormat, const TMediaSpec& ASpec) {
  TestLibraries::RequireFFmpegLibraries();
  const int count = static_cast<int>(ASpec.Streams.size());
  std::vector<TOut> outs(static_cast<size_t>(count));

  FFPtr::TOutputFormatPtr output;
  {
    AVFormatContext* oc = nullptr;
    const int ret = avformat_alloc_output_context2(&oc, nullptr, AFormat, AFileName.c_str());
    if (ret < 0) return ret;
    // From here the output context is owned by the smart pointer and freed on every early return.
    output.reset(oc);
  }
  AVFormatContext* oc = output.get();

  // Encoders first: an audio encoder's sample format and frame size shape its source.
  std::string desc;
  for (int i = 0; i < count; ++i) {
    const bool video = ASpec.Streams[i] == 'v';
    const bool subtitle = ASpec.Streams[i] == 's';
    const AVCodec* codec = avcodec_find_encoder_by_name(
        subtitle ? "dvdsub" : video ? ASpec.VideoCodec.c_str() : ASpec.AudioCodec.c_str());
    if (!codec) return AVERROR_ENCODER_NOT_FOUND;
    TOut& out = outs[i];
    out.Codec.reset(avcodec_alloc_context3(codec));
    if (!out.Codec) return AVERROR(ENOMEM);
    AVCodecContext* c = out.Codec.get();
    if (subtitle) {
      c->width = ASpec.Width;
      c->height = ASpec.Height;
      c->time_base = AVRational{1, 1000};
    } else if (video) {
      c->width = ASpec.Width;
      c->height = ASpec.Height;
      c->pix_fmt = ASpec.PixelFormat;
      // One tick per frame: a frame rate of 25/1 gives a time base of 1/25, and pts counts frames.
      c->time_base = av_inv_q(ASpec.FrameRate);
      c->framerate = ASpec.FrameRate;
      c->gop_size = ASpec.Gop;
    } else {
      c->sample_fmt = ASpec.SampleFormat != AV_SAMPLE_FMT_NONE ? ASpec.SampleFormat
                                                                : FirstSampleFormat(codec);
      c->sample_rate = ASpec.SampleRate;
      av_channel_layout_default(&c->ch_layout, ASpec.Channels);
      // One tick per sample, so an audio pts advances by nb_samples per frame.
      c->time_base = AVRational{1, ASpec.SampleRate};
    }
    // Formats that need global headers get the codec's extradata rather than headers inside the
    // stream.
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int ret = avcodec_open2(c, codec, nullptr);
    if (ret < 0) return ret;
    out.Stream = avformat_new_stream(oc, nullptr);
    if (!out.Stream) return AVERROR(ENOMEM);
    out.Stream->time_base = c->time_base;
    ret = avcodec_parameters_from_context(out.Stream->codecpar, c);
    if (ret < 0) return ret;

    // Subtitle streams have no filter chain; their packets come from ASpec.Subtitles.
    if (subtitle) continue;
    // Chains are joined with ';', so the graph holds independent chains, each ending in a sink
    // named by its type and stream index, such as buffersink@s0 or abuffersink@s1.
    if (!desc.empty()) desc += ";";
    if (video) {
      desc += Platform::Format("%s=size=%dx%d:rate=%d/%d:duration=%g,format=%s,buffersink@s%d",
                               ASpec.VideoSource.c_str(), ASpec.Width, ASpec.Height, ASpec.FrameRate.num,
                               ASpec.FrameRate.den, ASpec.Duration,
                               av_get_pix_fmt_name(ASpec.PixelFormat), i);
    } else {
      char layout[64] = "";
      av_channel_layout_describe(&c->ch_layout, layout, sizeof layout);
      // The default tone is 440 Hz times the stream index plus one, so stream 1 gets 880 Hz and
      // audio streams differ.
      const std::string source = ASpec.AudioSource.empty()
                                     ? Platform::Format("sine=frequency=%d", 440 * (i + 1))
                                     : ASpec.AudioSource;
      desc += Platform::Format(
          "%s:sample_rate=%d:duration=%g,"
          "aformat=sample_fmts=%s:channel_layouts=%s,abuffersink@s%d",
          source.c_str(), ASpec.SampleRate,
          ASpec.AudioDuration > 0 ? ASpec.AudioDuration : ASpec.Duration,
          av_get_sample_fmt_name(c->sample_fmt),
          layout, i);
    }
  }

  FFPtr::TFilterGraphPtr graph(avfilter_graph_alloc());
  if (!graph) return AVERROR(ENOMEM);
  AVFilterInOut* inputs = nullptr;
  AVFilterInOut* outputs = nullptr;
  int ret = avfilter_graph_parse2(graph.get(), desc.c_str(), &inputs, &outputs);
  // The unlinked input and output lists are freed whether or not parsing succeeded.
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  if (ret >= 0) ret = avfilter_graph_config(graph.get(), nullptr);
  if (ret < 0) return ret;
  for (int i = 0; i < count; ++i) {
    if (ASpec.Streams[i] == 's') continue;
    const bool video = ASpec.Streams[i] == 'v';
    // The sinks are found again by the names given in desc.
    const std::string sink = Platform::Format("%s@s%d", video ? "buffersink" : "abuffersink", i);
    outs[i].Sink = avfilter_graph_get_filter(graph.get(), sink.c_str());
    const AVCodecContext* c = outs[i].Codec.get();
    // An encoder with a fixed frame size needs exactly frame_size samples per frame (AAC uses
    // 1024), so the sink is told to cut frames to that size.
    if (!video && c->frame_size > 0 &&
        !(c->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE))
      av_buffersink_set_frame_size(outs[i].Sink, static_cast<unsigned>(c->frame_size));
  }

  // Formats flagged NOFILE do their own I/O, so no file is opened for them.
  if (!(oc->oformat->flags & AVFMT_NOFILE)) {
    ret = avio_open2(&oc->pb, AFileName.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr);
    if (ret < 0) return ret;
  }
  // OutputOffset shifts every timestamp the muxer writes.
  oc->output_ts_offset = ASpec.OutputOffset;
  ret = avformat_write_header(oc, nullptr);
  if (ret < 0) return ret;

  FFPtr::TFramePtr frame(av_frame_alloc());
  FFPtr::TPacketPtr pkt(av_packet_alloc());
  if (!frame || !pkt) return AVERROR(ENOMEM);
  // Frames are pulled from the stream that is furthest behind, so the file comes out
  // interleaved as a recorder would write it (not one whole stream after the other).
  std::vector<std::int64_t> nextPts(count, 0);  // in each encoder's time base
  std::vector<bool> done(count, false);
  // Subtitles are few: all of them go first; the muxer interleaves them by time.
  for (int i = 0; i < count && ret >= 0; ++i) {
    if (ASpec.Streams[i] != 's') continue;
    // Marked done so the pull loop below skips subtitle streams.
    done[i] = true;
    for (const TSubtitleBox& box : ASpec.Subtitles) {
      ret = WriteSubtitle(oc, outs[i], box, pkt.get());
      if (ret < 0) break;
    }
  }
  while (ret >= 0) {
    int i = -1;
    for (int k = 0; k < count; ++k) {
      if (done[k]) continue;
      // av_compare_ts compares across time bases: video at nextPts 3 in 1/25 (0.12 s) against
      // audio at 4096 in 1/44100 (about 0.093 s) picks the audio.
      if (i < 0 || av_compare_ts(nextPts[k], outs[k].Codec->time_base, nextPts[i],
                                 outs[i].Codec->time_base) < 0)
        i = k;
    }
    // Every stream is drained.
    if (i < 0) break;
    ret = av_buffersink_get_frame(outs[i].Sink, frame.get());
    if (ret == AVERROR_EOF) {
      // At the sink's EOF the encoder is flushed and the stream marked done; a failed flush leaves
      // ret negative and stops the loop.
      ret = EncodeAndWrite(oc, outs[i], nullptr, pkt.get());
      done[i] = true;
      continue;
    }
    if (ret < 0) break;
    // Clears the source's picture type so the encoder chooses frame types itself.
    frame->pict_type = AV_PICTURE_TYPE_NONE;
    // The sink's time base may differ from the encoder's: count in the encoder's.
    if (ASpec.Streams[i] == 'a') {
      // Audio pts counts samples: after a 1024-sample frame starting at 0, the next frame starts
      // at 1024.
      frame->pts = nextPts[i];
      nextPts[i] += frame->nb_samples;
    } else {
      frame->pts = av_rescale_q(frame->pts, av_buffersink_get_time_base(outs[i].Sink),
                                outs[i].Codec->time_base);
      // The next expected pts is one tick on, and only the stream choice above uses it.
      nextPts[i] = frame->pts + 1;
    }
    ret = EncodeAndWrite(oc, outs[i], frame.get(), pkt.get());
    // Releases the frame's buffers so the same frame can be refilled.
    av_frame_unref(frame.get());
  }
  // The trailer is written only if everything before it succeeded.
  if (ret >= 0) ret = av_write_trailer(oc);
  return ret;
}

// Writes AStreams with every other setting left at TMediaSpec's defaults.
int WriteMedia(const std::string& AFileName, const char* AFormat, const std::string& AStreams) {
  TMediaSpec spec;
  spec.Streams = AStreams;
  return WriteMedia(AFileName, AFormat, spec);
}

}  // namespace MediaBuilder
