// The muxer: one thread per output file writes the file's packets in the scheduler's
// interleaved order.
//
// Ownership: the TMux and TMuxStream records are built by the output set-up on the
// option-parsing thread and freed by the task's clean-up (of_free). Between the
// scheduler's start and its stop the packet path (muxer_thread down to write_packet)
// runs only on the file's muxer thread; last_filesize and packets_written are also read
// by the progress report, through atomic access. of_stream_init runs on the encoder's
// opening thread (or on the option-parsing thread for copied streams) before any packet
// of the stream reaches the muxer.
#include "engine/FFmpegMux.h"
#include "engine/FFmpegMuxInternal.h"

#include <cerrno>
#include <climits>

#include "runtime/AVCodecStubs.h"
#include "runtime/AVFormatStubs.h"
#include "runtime/AVUtilStubs.h"
#include "runtime/FFUtils.h"

#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/FFmpegEnc.h"
#include "engine/FFmpegFilter.h"
#include "platform/Format.h"
#include "runtime/CmdUtils.h"
#include "runtime/FFLogWorker.h"
#include "runtime/MemoryProtocol.h"
#include "runtime/MyUtils.h"

namespace FFmpegMux {

using AVCodecStubs::av_bsf_init;
using AVCodecStubs::av_packet_alloc;
using AVCodecStubs::avcodec_parameters_copy;
using AVCodecStubs::avcodec_parameters_from_context;
using AVFormatStubs::avio_closep;
using AVUtilStubs::av_freep;
using AVUtilStubs::av_log;
using AVUtilStubs::av_reduce;
using AVUtilStubs::av_rescale_q;
using FFmpegHeader::TBaseFFmpeg;
using FFmpegHeader::TOutputFile;
using FFmpegHeader::TOutputStream;

// ---- Record access ------------------------------------------------------------------------

TMuxStream* ms_from_ost(TOutputStream* ost) { return reinterpret_cast<TMuxStream*>(ost); }

// Walks from the stream to its output file (file_) and from that file's mux record to the task
// that owns it.
TBaseFFmpeg* ost_task(TOutputStream* ost) { return mux_from_of(ost->file_)->owner; }

// ---- Stream initialisation ----------------------------------------------------------------

int bsf_init(TMuxStream* ms) {
  TOutputStream* ost = &ms->ost;
  AVBSFContext* ctx = ms->bsf_ctx;
  int ret;

  // Without a bitstream filter the stream takes the input parameters unchanged and no bsf_pkt is
  // allocated; mux_packet_filter reads bsf_pkt only when bsf_ctx is set, so that path never
  // touches it.
  if (!ctx) return avcodec_parameters_copy(ost->st->codecpar, ms->par_in);

  // The filter's input gets the parameters and the time base the stream would otherwise have had.
  // Both must be in place before av_bsf_init, which reads them.
  ret = avcodec_parameters_copy(ctx->par_in, ms->par_in);
  if (ret < 0) return ret;

  ctx->time_base_in = ost->st->time_base;

  ret = av_bsf_init(ctx);
  // On failure ctx stays allocated and attached to ms; ost_free releases it later.
  if (ret < 0) {
    av_log(ms, AV_LOG_ERROR, "Error initializing bitstream filter: %s\n", ctx->filter->name);
    return ret;
  }

  // After initialisation the filter decides what reaches the muxer, so the stream takes the
  // filter's output parameters and output time base instead of its input ones.
  ret = avcodec_parameters_copy(ost->st->codecpar, ctx->par_out);
  if (ret < 0) return ret;
  ost->st->time_base = ctx->time_base_out;

  // The single packet that filtered output is received into. mux_packet_filter reuses it for every
  // packet, and ost_free frees it.
  ms->bsf_pkt = av_packet_alloc();
  if (!ms->bsf_pkt) return AVERROR(ENOMEM);

  return 0;
}

// Completes a stream once its parameters are known. For an encoded stream they come from enc_ctx;
// for a copied stream (enc_ctx null) par_in must already hold them. The filter chain is then set
// up, the duration is converted, and the scheduler learns that the stream is ready.
int of_stream_init(TOutputFile* of, TOutputStream* ost, const AVCodecContext* enc_ctx) {
  TMux* mux = mux_from_of(of);
  TMuxStream* ms = ms_from_ost(ost);
  int ret;

  if (enc_ctx) {
    // An encoder's time base is only the stream's default: a -time_base given on the
    // command line was already put on the stream and wins.
    if (ost->st->time_base.num <= 0 || ost->st->time_base.den <= 0)
      av_reduce(&ost->st->time_base.num, &ost->st->time_base.den, enc_ctx->time_base.num,
                enc_ctx->time_base.den, INT_MAX);

    // Frame rate and aspect ratio always follow the encoder. Only the time base defers to a value
    // already set on the stream.
    ost->st->avg_frame_rate = enc_ctx->framerate;
    ost->st->sample_aspect_ratio = enc_ctx->sample_aspect_ratio;

    // par_in receives the encoder's parameters here; bsf_init then copies them onward to the
    // stream, either directly or through the filter.
    ret = avcodec_parameters_from_context(ms->par_in, enc_ctx);
    if (ret < 0) {
      av_log(ost, AV_LOG_FATAL, "Error initializing the output stream codec parameters.\n");
      return ret;
    }
  }

  ret = bsf_init(ms);
  if (ret < 0) return ret;

  // Zero means no duration was set. The conversion runs after bsf_init because the filter may have
  // changed the time base. Example: 5000000 in 1/1000000 becomes 450000 in 1/90000.
  if (ms->stream_duration) {
    ost->st->duration =
        av_rescale_q(ms->stream_duration, ms->stream_duration_tb, ost->st->time_base);
  }

  // A negative sch_idx means the stream is not registered with the scheduler, so no readiness is
  // reported for it.
  if (ms->sch_idx >= 0)
    return FFmpegSched::sch_mux_stream_ready(mux->sch, mux->sch_idx,
                                             static_cast<Cardinal>(ms->sch_idx));

  return 0;
}

// ---- Statistics files ---------------------------------------------------------------------

void of_enc_stats_close(TBaseFFmpeg* task) {
  // Closes each of the task's statistics files and frees its path and lock. The array is then
  // freed and the count reset to zero, so a second call finds nothing left to do.
  for (int i = 0; i < task->Fnb_enc_stats_files; i++) {
    av_freep(&task->Fenc_stats_files[i].path);
    (void)IOCancel::Close(&task->Fenc_stats_files[i].io);
    delete task->Fenc_stats_files[i].lock;
    task->Fenc_stats_files[i].lock = nullptr;
  }
  av_freep(&task->Fenc_stats_files);
  task->Fnb_enc_stats_files = 0;
}

// ---- Writing ------------------------------------------------------------------------------

namespace {

using AVCodecStubs::av_bsf_free;
using AVCodecStubs::av_bsf_receive_packet;
using AVCodecStubs::av_bsf_send_packet;
using AVUtilStubs::av_dict_free;
using AVFormatStubs::av_dump_format;
using AVUtilStubs::av_expr_free;
using AVCodecStubs::av_get_audio_frame_duration2;
using AVUtilStubs::av_get_media_type_string;
using AVUtilStubs::av_gettime_relative;
using AVFormatStubs::av_interleaved_write_frame;
using AVUtilStubs::av_malloc_array;
using AVCodecStubs::av_packet_free;
using AVCodecStubs::av_packet_rescale_ts;
using AVCodecStubs::av_packet_unref;
using AVUtilStubs::av_rescale_delta;
using AVFormatStubs::av_sdp_create;
using AVFormatStubs::av_write_trailer;
using AVCodecStubs::avcodec_parameters_free;
using AVFormatStubs::avformat_free_context;
using AVFormatStubs::avformat_write_header;
using AVFormatStubs::avio_context_free;
using AVFormatStubs::avio_open2;
using AVFormatStubs::avio_seek;
using AVFormatStubs::avio_size;
using AVFormatStubs::avio_write;

// The stage of each latency probe, for the -debug_ts line.
const char* const CLatencyStage[8] = {"demux",  "decode", "decode", "filter",
                                      "filter", "encode", "encode", "mux"};

// Packets owned by one muxer thread. muxer_thread allocates them at its start and frees them when
// it ends.
struct TMuxThreadContext {
  AVPacket* pkt;                   // the packet received from the scheduler
  AVPacket* fix_sub_duration_pkt;  // heartbeat for subtitle duration fixing
};

std::string ErrText(int AErr) { return CmdUtils::print_error(AErr); }

using FFUtils::TsStr;
using FFUtils::TsTimeStr;

// Stamps the task's last write for the write time-out watchdog.
void StampWrite(TMux* mux) {
  // Called just before each output step that may block: writing the header, each packet and the
  // trailer.
  mux->owner->FLastWrite.store(av_gettime_relative());
}

std::int64_t filesize(AVIOContext* pb) {
  // A context without an I/O layer has no size to report and gives -1.
  if (!pb) return -1;
  std::int64_t ret = avio_size(pb);
  // not a seekable file: the position is what was written
  if (ret <= 0) ret = avio_seek(pb, 0, SEEK_CUR);
  return ret;
}

// Logs one muxed packet's timestamps together with a latency breakdown. The breakdown comes from
// the wall-clock probes stored in the packet's frame data, with "now" standing in for the mux
// stage.
void mux_log_debug_ts(TOutputStream* ost, const AVPacket* pkt) {
  std::string latency;

  if (pkt->opaque_ref) {
    const auto* fd = reinterpret_cast<const FFmpegHeader::TFrameData*>(pkt->opaque_ref->data);
    const std::int64_t now = av_gettime_relative();
    std::int64_t total = INT64_MIN;
    // Walks the eight stages. Slots at or beyond LATENCY_PROBE_NB use the current time, and unset
    // probes (INT64_MIN) are skipped. The first set probe fixes the total latency.
    for (int i = 0; i < 8; i++) {
      const std::int64_t val = i < FFmpegHeader::LATENCY_PROBE_NB ? fd->wallclock[i] : now;
      if (val == INT64_MIN) continue;
      if (total == INT64_MIN) {
        total = now - val;
        latency += Platform::Format("total:%gms", static_cast<double>(total) / 1000.0);
      }
      int next = i + 1;
      while (next < FFmpegHeader::LATENCY_PROBE_NB && fd->wallclock[next] == INT64_MIN) next++;
      if (next > 7) break;
      const std::int64_t next_val = next < FFmpegHeader::LATENCY_PROBE_NB ? fd->wallclock[next] : now;
      const std::int64_t diff = next_val - val;
      // Only spans above 5% of the total are shown. Example: a total of 10000 µs and a span of
      // 2000 µs give 200000 > 50000, which prints "2ms/20%", prefixed by one stage name or by a
      // "from-to:" pair.
      if (100 * diff > 5 * total && total > 0) {
        latency += ", ";
        if (std::strcmp(CLatencyStage[i], CLatencyStage[next]) == 0)
          latency += CLatencyStage[i];
        else
          latency += Platform::Format("%s-%s:", CLatencyStage[i], CLatencyStage[next]);
        latency += Platform::Format(" %gms/%d%%", static_cast<double>(diff) / 1000.0,
                          static_cast<int>(100 * diff / total));
      }
      // The loop's own increment then lands exactly on next.
      i = next - 1;
    }
  }
  if (latency.empty()) latency = "N/A";

  const AVRational tb = ost->st->time_base;
  av_log(ost, AV_LOG_INFO,
         "muxer <- pts:%s pts_time:%s dts:%s dts_time:%s duration:%s duration_time:%s size:%d "
         "latency(%s)\n",
         TsStr(pkt->pts).c_str(), TsTimeStr(pkt->pts, tb).c_str(), TsStr(pkt->dts).c_str(),
         TsTimeStr(pkt->dts, tb).c_str(), TsStr(pkt->duration).c_str(),
         TsTimeStr(pkt->duration, tb).c_str(), pkt->size, latency.c_str());
}

// Writes one packet through the muxer. The steps run in order: size limit, timestamp fix-up,
// counters, statistics, watchdog stamp, then the interleaved write. On every failure path the
// packet is unreferenced here; on success av_interleaved_write_frame takes over its data.
int write_packet(TMux* mux, TOutputStream* ost, AVPacket* pkt) {
  TMuxStream* ms = ms_from_ost(ost);
  AVFormatContext* fc = mux->fc;
  std::int64_t fs;
  std::int64_t frame_num;
  int ret;

  fs = filesize(fc->pb);
  FFmpegHeader::atomic_store(mux->last_filesize, fs);
  // The size is checked before the packet is added, so the file can exceed the limit by one
  // packet. Example: with a limit of 1000 and a size of 990, a 50-byte packet is written (1040),
  // and the next packet gets AVERROR_EOF.
  if (fs >= mux->limit_filesize) {
    ret = AVERROR_EOF;
    goto fail;
  }

  ret = mux_fixup_ts(mux, ms, pkt);
  if (ret < 0) goto fail;

  ms->data_size_mux += pkt->size;
  // The counter is atomic because the progress report reads it. frame_num is the value before the
  // increment, which makes it the packet's zero-based index for the statistics line.
  frame_num = FFmpegHeader::atomic_fetch_add(ost->packets_written, std::int64_t{1});
  pkt->stream_index = ost->index;

  if (ms->stats.io) FFmpegEnc::enc_stats_write(ost, &ms->stats, nullptr, pkt,
                                               static_cast<std::uint64_t>(frame_num));

  StampWrite(mux);
  ret = av_interleaved_write_frame(fc, pkt);
  if (ret < 0) {
    av_log(ost, AV_LOG_ERROR,
           "Error submitting a packet to the muxer: %s\nPlease check error log message(reported "
           "by VEDovedo) to find out more detail information.\n",
           ErrText(ret).c_str());
    goto fail;
  }
  return 0;

fail:
  av_packet_unref(pkt);
  return ret;
}

// Routes a packet through the file's sync queue when the stream belongs to one, and writes it
// directly otherwise. A null pkt means the stream ended; without a queue there is nothing to
// flush.
int sync_queue_process(TMux* mux, TOutputStream* ost, AVPacket* pkt, int* stream_eof) {
  TMuxStream* ms = ms_from_ost(ost);
  if (ms->sq_idx_mux < 0) {
    if (pkt) return write_packet(mux, ost, pkt);
    return 0;
  }

  // A null pkt tells the queue that this stream has ended. An AVERROR_EOF from the queue marks the
  // stream as finished.
  int ret = SyncQueue::sq_send(mux->sq_mux, static_cast<Cardinal>(ms->sq_idx_mux),
                               SyncQueue::SQPKT(pkt));
  if (ret < 0) {
    if (ret == AVERROR_EOF) *stream_eof = 1;
    return ret;
  }
  // Drains every packet the queue releases, from any stream, since ret is the index of the
  // releasing stream. EAGAIN means the queue needs more input and counts as success.
  while (true) {
    ret = SyncQueue::sq_receive(mux->sq_mux, -1, SyncQueue::SQPKT(mux->sq_pkt));
    if (ret < 0) return ret == AVERROR(EAGAIN) ? 0 : ret;
    ret = write_packet(mux, mux->of.streams[ret], mux->sq_pkt);
    if (ret < 0) return ret;
  }
}

// Decides whether a copied packet is written and shifts its timestamps by the file's start time.
// dts is the estimate in microseconds from the frame data. Returns EAGAIN to drop the packet and
// AVERROR_EOF once the recording time is over.
int of_streamcopy(TOutputFile* of, TOutputStream* ost, AVPacket* pkt) {
  TMuxStream* ms = ms_from_ost(ost);
  const auto* fd = pkt->opaque_ref
                       ? reinterpret_cast<const FFmpegHeader::TFrameData*>(pkt->opaque_ref->data)
                       : nullptr;
  const std::int64_t dts = fd ? fd->dts_est : AV_NOPTS_VALUE;
  const std::int64_t start_time = of->start_time == AV_NOPTS_VALUE ? 0 : of->start_time;

  // Example: -ss 2 s with -t 5 s ends the stream at the first estimated dts at or after 7000000
  // µs.
  if (of->recording_time != INT64_MAX && dts >= of->recording_time + start_time)
    return AVERROR_EOF;

  // Until copying has started, packets must begin at a key frame unless copy_initial_nonkeyframes
  // is set. Once streamcopy_started is set, none of these start tests run again.
  if (!ms->streamcopy_started && !(pkt->flags & AV_PKT_FLAG_KEY) &&
      !ms->copy_initial_nonkeyframes)
    return AVERROR(EAGAIN);

  if (!ms->streamcopy_started) {
    if (!ms->copy_prior_start &&
        (pkt->pts == AV_NOPTS_VALUE
             ? dts < ms->ts_copy_start
             : pkt->pts < av_rescale_q(ms->ts_copy_start, AVRational{1, AV_TIME_BASE},
                                       pkt->time_base)))
      return AVERROR(EAGAIN);
    if (of->start_time != AV_NOPTS_VALUE && dts < of->start_time) return AVERROR(EAGAIN);
  }

  // Example: a start time of 2 s in a 1/1000 time base gives an offset of 2000, so pts 2500
  // becomes 500.
  const std::int64_t ts_offset =
      av_rescale_q(start_time, AVRational{1, AV_TIME_BASE}, pkt->time_base);
  if (pkt->pts != AV_NOPTS_VALUE) pkt->pts -= ts_offset;

  // A missing dts is filled from the estimate. For copied audio with a dts, pts is derived from
  // that dts and not from the packet's own pts.
  if (pkt->dts == AV_NOPTS_VALUE) {
    pkt->dts = av_rescale_q(dts, AVRational{1, AV_TIME_BASE}, pkt->time_base);
  } else if (ost->st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
    pkt->pts = pkt->dts - ts_offset;
  }
  pkt->dts -= ts_offset;

  ms->streamcopy_started = 1;
  return 0;
}

// Runs one packet, or the end of a stream when pkt is null, through the stream-copy gate, the
// subtitle heartbeat, the optional bitstream filter and the sync queue. It returns AVERROR_EOF
// once the stream has ended (with *stream_eof set) or the muxer has ended (without it).
int mux_packet_filter(TMux* mux, TMuxThreadContext* mt, TOutputStream* ost, AVPacket* pkt,
                      int* stream_eof) {
  TMuxStream* ms = ms_from_ost(ost);
  const char* err_msg = "";
  int ret = 0;

  if (pkt && !ost->enc) {
    ret = of_streamcopy(&mux->of, ost, pkt);
    // A dropped packet counts as success; muxer_thread unreferences it.
    if (ret == AVERROR(EAGAIN)) return 0;
    // At the end of the recording time the packet is discarded and the stream is flushed: a null
    // pkt travels through the filter and the queue as end of stream.
    if (ret == AVERROR_EOF) {
      av_packet_unref(pkt);
      pkt = nullptr;
      ret = 0;
      *stream_eof = 1;
    } else if (ret < 0) {
      goto fail;
    }
  }

  // Subtitle decoders fixing durations need heartbeats; random access points suffice.
  if (pkt && (pkt->flags & AV_PKT_FLAG_KEY)) {
    mt->fix_sub_duration_pkt->opaque = reinterpret_cast<void*>(std::intptr_t{2});
    mt->fix_sub_duration_pkt->pts = pkt->pts;
    mt->fix_sub_duration_pkt->time_base = pkt->time_base;
    // The heartbeat carries only the key packet's pts and time base.
    ret = FFmpegSched::sch_mux_sub_heartbeat(mux->sch, mux->sch_idx,
                                             static_cast<Cardinal>(ms->sch_idx),
                                             mt->fix_sub_duration_pkt);
    if (ret < 0) goto fail;
  }

  if (ms->bsf_ctx) {
    int bsf_eof = 0;
    // The filter's input time base was set in bsf_init to the stream's time base before filtering.
    if (pkt) av_packet_rescale_ts(pkt, pkt->time_base, ms->bsf_ctx->time_base_in);
    ret = av_bsf_send_packet(ms->bsf_ctx, pkt);
    if (ret < 0) {
      err_msg = "submitting a packet for bitstream filtering";
      goto fail;
    }
    // Drains everything the filter can produce. EAGAIN means it needs more input. Filter EOF sends
    // a null packet to end the stream in the sync queue, after which the stream is reported as
    // finished.
    while (!bsf_eof) {
      ret = av_bsf_receive_packet(ms->bsf_ctx, ms->bsf_pkt);
      if (ret == AVERROR(EAGAIN)) return 0;
      if (ret == AVERROR_EOF) {
        bsf_eof = 1;
      } else if (ret < 0) {
        av_log(ost, AV_LOG_ERROR, "Error applying bitstream filters to a packet: %s\n",
               ErrText(ret).c_str());
        // Without exit_on_error a filter error is logged and receiving goes on.
        if (mux->owner->Fexit_on_error) return ret;
        continue;
      }
      if (!bsf_eof) ms->bsf_pkt->time_base = ms->bsf_ctx->time_base_out;
      ret = sync_queue_process(mux, ost, bsf_eof ? nullptr : ms->bsf_pkt, stream_eof);
      if (ret < 0) {
        err_msg = "submitting a packet to the muxer";
        goto fail;
      }
    }
    *stream_eof = 1;
    return AVERROR_EOF;
  }

  ret = sync_queue_process(mux, ost, pkt, stream_eof);
  if (ret < 0) {
    err_msg = "submitting a packet to the muxer";
    goto fail;
  }
  return *stream_eof ? AVERROR_EOF : 0;

fail:
  // AVERROR_EOF is a normal end and is never logged as an error.
  if (ret != AVERROR_EOF)
    av_log(ost, AV_LOG_ERROR, "Error %s: %s\n", err_msg, ErrText(ret).c_str());
  return ret;
}

// Frees only the stream's own components. The writer and lock are merely forgotten here, because
// of_enc_stats_close closes them.
void enc_stats_uninit(FFmpegHeader::TEncStats* es) {
  for (int i = 0; i < es->nb_components; i++) av_freep(&es->components[i].str);
  av_freep(&es->components);
  es->nb_components = 0;
  // the writer and its lock belong to the task's list of statistics files
  es->io = nullptr;
  es->lock = nullptr;
}

// The local path of a "file:" URL or plain path; nullptr for a URL of another protocol.
const char* LocalOutputPath(const char* url) {
  if (!url || !*url) return nullptr;
  if (std::strncmp(url, "file:", 5) == 0) return url + 5;
  // "proto:..." names another protocol; a drive-less path has no colon before a slash
  const char* colon = std::strchr(url, ':');
  const char* slash = std::strchr(url, '/');
  if (colon && (!slash || colon < slash)) return nullptr;
  return url;
}

// Deletes the output named url when it is an empty regular file: never a device, a FIFO,
// a socket or a symbolic link (the converter may run with every right on the machine),
// and never a URL of another protocol.
void DeleteEmptyOutput(const char* url) {
  const char* path = LocalOutputPath(url);
  if (!path) return;
  struct stat st {};
  // lstat does not follow a symbolic link, so a link is never seen as a regular file and is never
  // removed.
  if (lstat(path, &st) != 0) return;
  if (S_ISREG(st.st_mode) && st.st_size == 0) std::remove(path);
}

// Logs per-stream counts and the file's totals. Sizes are the bytes handed to the muxer
// (data_size_mux), sorted by media type, with extradata counted as global headers.
void mux_final_stats(TMux* mux) {
  TOutputFile* of = &mux->of;
  std::uint64_t total_packets = 0;
  std::uint64_t total_size = 0;
  std::uint64_t video_size = 0, audio_size = 0, subtitle_size = 0, extra_size = 0,
                other_size = 0;

  av_log(mux, AV_LOG_VERBOSE, "Output file #%d (%s):\n", of->index, of->url);

  for (int j = 0; j < of->nb_streams; j++) {
    TOutputStream* ost = of->streams[j];
    TMuxStream* ms = ms_from_ost(ost);
    const AVCodecParameters* par = ost->st->codecpar;
    const AVMediaType type = par->codec_type;
    const std::uint64_t s = static_cast<std::uint64_t>(ms->data_size_mux);

    switch (type) {
      case AVMEDIA_TYPE_VIDEO: video_size += s; break;
      case AVMEDIA_TYPE_AUDIO: audio_size += s; break;
      case AVMEDIA_TYPE_SUBTITLE: subtitle_size += s; break;
      default: other_size += s; break;
    }
    extra_size += static_cast<std::uint64_t>(par->extradata_size);
    total_size += s;
    const std::int64_t packets = FFmpegHeader::atomic_load(ost->packets_written);
    total_packets += static_cast<std::uint64_t>(packets);

    const char* type_name = av_get_media_type_string(type);
    av_log(mux, AV_LOG_VERBOSE, "  Output stream #%d:%d (%s): ", of->index, j,
           type_name ? type_name : "unknown");
    if (ost->enc) {
      av_log(mux, AV_LOG_VERBOSE, "%" PRIu64 " frames encoded", ost->enc->frames_encoded);
      if (type == AVMEDIA_TYPE_AUDIO)
        av_log(mux, AV_LOG_VERBOSE, " (%" PRIu64 " samples)", ost->enc->samples_encoded);
      av_log(mux, AV_LOG_VERBOSE, "; ");
    }
    av_log(mux, AV_LOG_VERBOSE, "%" PRId64 " packets muxed (%" PRIu64 " bytes); \n", packets, s);
  }
  av_log(mux, AV_LOG_VERBOSE, "  Total: %" PRIu64 " packets (%" PRIu64 " bytes) muxed\n",
         total_packets, total_size);

  const std::int64_t file_size = FFmpegHeader::atomic_load(mux->last_filesize);
  char overhead[32] = "unknown";
  // Overhead is the file size beyond the payload, relative to the payload. Example: 1020000 bytes
  // on disk for 1000000 bytes of payload gives 2.000000%. It stays "unknown" when nothing was
  // muxed, the size is unknown, or the file is smaller than the payload.
  if (total_size && file_size > 0 && static_cast<std::uint64_t>(file_size) >= total_size)
    std::snprintf(overhead, sizeof(overhead), "%f%%",
                  100.0 * static_cast<double>(static_cast<std::uint64_t>(file_size) - total_size) /
                      static_cast<double>(total_size));

  av_log(mux, AV_LOG_INFO,
         "video:%1.0fKiB audio:%1.0fKiB subtitle:%1.0fKiB other streams:%1.0fKiB "
         "global headers:%1.0fKiB muxing overhead: %s\n",
         video_size / 1024.0, audio_size / 1024.0, subtitle_size / 1024.0, other_size / 1024.0,
         extra_size / 1024.0, overhead);
}

// Abort flags of -abort_on.
constexpr int CAbortOnEmptyOutput = 1;
constexpr int CAbortOnEmptyOutputStream = 2;

// Applies -abort_on after muxing. Each empty stream, and an empty file, becomes an EINVAL error
// only when its flag is set; otherwise an empty file is only a warning.
int check_written(TOutputFile* of) {
  TMux* mux = mux_from_of(of);
  TBaseFFmpeg* task = mux->owner;
  std::int64_t total_packets_written = 0;
  bool pass1_used = true;
  int ret = 0;

  for (int i = 0; i < of->nb_streams; i++) {
    TOutputStream* ost = of->streams[i];
    const std::int64_t packets_written = FFmpegHeader::atomic_load(ost->packets_written);
    total_packets_written += packets_written;

    // pass1_used stays true only if every encoded stream has PASS1 without PASS2. Copied streams
    // leave it unchanged, and the hint about -ss / -t / -frames is appended only when it is false.
    if (ost->enc && ost->enc->enc_ctx &&
        (ost->enc->enc_ctx->flags & (AV_CODEC_FLAG_PASS1 | AV_CODEC_FLAG_PASS2)) !=
            AV_CODEC_FLAG_PASS1)
      pass1_used = false;

    if (!packets_written && (task->Fabort_on_flags & CAbortOnEmptyOutputStream)) {
      av_log(ost, AV_LOG_FATAL, "Empty output stream\n");
      ret = FFmpegHeader::err_merge(ret, AVERROR(EINVAL));
    }
  }

  if (!total_packets_written) {
    const int level = (task->Fabort_on_flags & CAbortOnEmptyOutput) ? AV_LOG_FATAL : AV_LOG_WARNING;
    av_log(mux, level, "Output file is empty, nothing was encoded%s\n",
           pass1_used ? "" : "(check -ss / -t / -frames parameters if used)");
    if (level == AV_LOG_FATAL) ret = FFmpegHeader::err_merge(ret, AVERROR(EINVAL));
  }
  return ret;
}

// Releases a stream-backed output's I/O context once: the trailer releases it and the
// clean-up after it must find nothing left to close or free. The host's stream object
// stays recorded (it is not ours), so that the clean-up still knows the output was no file.
void ReleaseMemoryOutput(TMux* mux) {
  AVFormatContext* fc = mux->fc;
  // A null pb means the context was already released, so a second call, for example from of_free
  // after the trailer, returns here.
  if (!fc->pb) return;
  void* handle = mux->of.memory_handle;
  (void)MemoryProtocol::memory_close(handle);
  // The buffer is freed on its own before the context, and avio_context_free resets fc->pb to
  // null. memory_handle itself stays set.
  av_freep(&fc->pb->buffer);
  avio_context_free(&fc->pb);
}

}  // namespace

// Converts a packet into the stream's time base and keeps dts usable by the muxer: it must not
// exceed pts, and it must increase. last_mux_dts carries the previous dts between calls.
int mux_fixup_ts(TMux* mux, TMuxStream* ms, AVPacket* pkt) {
  TOutputStream* ost = &ms->ost;
  TBaseFFmpeg* task = mux->owner;
  const AVOutputFormat* ofmt = mux->fc->oformat;

  // ts_drop removes video timestamps, which also skips the checks below for this packet.
  if (ost->type_ == AVMEDIA_TYPE_VIDEO && ms->ts_drop) pkt->pts = pkt->dts = AV_NOPTS_VALUE;

  // Copied audio is stamped from its sample count: an input time base coarser than the
  // sample rate would otherwise round every packet's timestamp differently.
  if (ost->type_ == AVMEDIA_TYPE_AUDIO && !ost->enc) {
    const AVCodecParameters* par = ost->st->codecpar;
    int duration = av_get_audio_frame_duration2(const_cast<AVCodecParameters*>(par), pkt->size);
    // A duration of zero means it could not be worked out from the packet size, so the codec's
    // fixed frame size is used instead.
    if (!duration) duration = par->frame_size;
    if (par->sample_rate > 0 && pkt->dts != AV_NOPTS_VALUE) {
      pkt->dts = av_rescale_delta(pkt->time_base, pkt->dts, AVRational{1, par->sample_rate},
                                  duration, &ms->ts_rescale_delta_last, ost->st->time_base);
      pkt->pts = pkt->dts;
      pkt->duration = av_rescale_q(pkt->duration, pkt->time_base, ost->st->time_base);
    } else {
      av_packet_rescale_ts(pkt, pkt->time_base, ost->st->time_base);
    }
  } else {
    av_packet_rescale_ts(pkt, pkt->time_base, ost->st->time_base);
  }
  pkt->time_base = ost->st->time_base;

  if (!(ofmt->flags & AVFMT_NOTIMESTAMPS)) {
    // Example: pts 100 and dts 105 with last_mux_dts 101 give the median of 100, 105 and 102, so
    // both timestamps become 102.
    if (pkt->dts != AV_NOPTS_VALUE && pkt->pts != AV_NOPTS_VALUE && pkt->dts > pkt->pts) {
      av_log(ost, AV_LOG_WARNING, "Invalid DTS: %" PRId64 " PTS: %" PRId64 ", replacing by guess\n",
             pkt->dts, pkt->pts);
      // the median of pts, dts and the last dts + 1
      const std::int64_t last_next =
          ms->last_mux_dts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE + 1 : ms->last_mux_dts + 1;
      pkt->pts = pkt->dts = MyUtils::mid_pred(pkt->pts, pkt->dts, last_next);
    }
    if ((ost->type_ == AVMEDIA_TYPE_AUDIO || ost->type_ == AVMEDIA_TYPE_VIDEO ||
         ost->type_ == AVMEDIA_TYPE_SUBTITLE) &&
        pkt->dts != AV_NOPTS_VALUE && ms->last_mux_dts != AV_NOPTS_VALUE) {
      // Strict formats need dts above the previous one, while nonstrict ones accept equal dts.
      // Example: with a previous dts of 200, a strict format and dts 199, max is 201 and dts
      // becomes 201. The gap of 2 is logged as a warning for video and at debug level for audio.
      const std::int64_t max = ms->last_mux_dts + !(ofmt->flags & AVFMT_TS_NONSTRICT);
      if (pkt->dts < max) {
        int loglevel =
            max - pkt->dts > 2 || ost->type_ == AVMEDIA_TYPE_VIDEO ? AV_LOG_WARNING : AV_LOG_DEBUG;
        if (task->Fexit_on_error) loglevel = AV_LOG_ERROR;
        av_log(ost, loglevel, "Non-monotonic DTS; previous: %" PRId64 ", current: %" PRId64 "; ",
               ms->last_mux_dts, pkt->dts);
        if (task->Fexit_on_error) {
          av_log(ost, loglevel, "\n");
          return AVERROR(EINVAL);
        }
        av_log(ost, loglevel,
               "changing to %" PRId64 ". This may result in incorrect timestamps in the output "
               "file.\n",
               max);
        // pts is raised only when it was not already behind dts, so a packet with pts below dts
        // keeps its pts.
        if (pkt->pts >= pkt->dts) pkt->pts = std::max(pkt->pts, max);
        pkt->dts = max;
      }
    }
  }
  // An unset dts is stored too, which turns off the monotonic check for the next packet.
  ms->last_mux_dts = pkt->dts;

  if (task->Fdebug_ts) mux_log_debug_ts(ost, pkt);
  return 0;
}

// Muxer thread body for one output file. Each turn receives the next packet in the scheduler's
// interleaved order, maps its stream, runs it through mux_packet_filter and unreferences it. The
// loop ends when all streams finish, the muxer reports EOF, or an error occurs.
int muxer_thread(void* arg) {
  auto* mux = static_cast<TMux*>(arg);
  TOutputFile* of = &mux->of;
  TMuxThreadContext mt{};
  int ret = 0;

  mt.pkt = av_packet_alloc();
  mt.fix_sub_duration_pkt = av_packet_alloc();
  if (!mt.pkt || !mt.fix_sub_duration_pkt) {
    ret = AVERROR(ENOMEM);
    goto finish;
  }

  while (true) {
    int stream_eof = 0;
    // A failed receive means this stream has ended; the packet is then passed on as null to flush
    // the stream. A negative stream_index means every stream has finished.
    ret = FFmpegSched::sch_mux_receive(mux->sch, mux->sch_idx, mt.pkt);
    const int stream_idx = mt.pkt->stream_index;
    if (stream_idx < 0) {
      CmdUtils::ff_log_async(mux, AV_LOG_VERBOSE, "All streams finished\n");
      ret = 0;
      break;
    }

    // sch_stream_idx maps the scheduler's stream numbering to the file's stream array.
    TOutputStream* ost = of->streams[mux->sch_stream_idx[stream_idx]];
    mt.pkt->stream_index = ost->index;
    // the trusted flag is for our own pipeline; nothing from outside may carry it
    mt.pkt->flags &= ~AV_PKT_FLAG_TRUSTED;

    ret = mux_packet_filter(mux, &mt, ost, ret < 0 ? nullptr : mt.pkt, &stream_eof);
    av_packet_unref(mt.pkt);
    if (ret == AVERROR_EOF) {
      // Stream EOF only ends that stream, via sch_mux_receive_finish. EOF without it, such as the
      // size limit in write_packet, ends the whole file, and the thread then returns success.
      if (stream_eof) {
        FFmpegSched::sch_mux_receive_finish(mux->sch, mux->sch_idx,
                                            static_cast<Cardinal>(stream_idx));
      } else {
        av_log(mux, AV_LOG_VERBOSE, "Muxer returned EOF\n");
        ret = 0;
        break;
      }
    } else if (ret < 0) {
      CmdUtils::ff_log_async(mux, AV_LOG_ERROR, "Error muxing a packet\n");
      break;
    }
  }

finish:
  av_packet_free(&mt.pkt);
  av_packet_free(&mt.fix_sub_duration_pkt);
  return ret;
}

// Writes the file's header with the muxer options. header_written then allows of_write_trailer to
// proceed and lets of_free treat the file as one this task opened.
int mux_check_init(void* arg) {
  auto* mux = static_cast<TMux*>(arg);
  TOutputFile* of = &mux->of;
  AVFormatContext* fc = mux->fc;

  StampWrite(mux);
  int ret = avformat_write_header(fc, &mux->opts);
  if (ret < 0) {
    av_log(mux, AV_LOG_ERROR, "Could not write header (incorrect codec parameters ?): %s\n",
           ErrText(ret).c_str());
    return ret;
  }
  mux->header_written = 1;
  av_dump_format(fc, of->index, fc->url, 1);
  mux->owner->Fnb_output_dumped.fetch_add(1);
  return 0;
}

int print_sdp(TBaseFFmpeg* task, const char* sdp_filename) {
  char sdp[16384];
  int j = 0;
  int ret;
  AVIOContext* sdp_pb = nullptr;
  // At least one entry is allocated, so a task with no output files does not request a zero-size
  // block.
  auto** avc = static_cast<AVFormatContext**>(
      av_malloc_array(static_cast<std::size_t>(std::max(task->Fnb_output_files, 1)),
                      sizeof(AVFormatContext*)));
  if (!avc) return AVERROR(ENOMEM);

  for (int i = 0; i < task->Fnb_output_files; i++) {
    TMux* mux = mux_from_of(task->Foutput_files[i]);
    // Only RTP outputs go into the session description. The text must fit the 16384-byte buffer,
    // or av_sdp_create fails.
    if (mux->fc && std::strcmp(mux->fc->oformat->name, "rtp") == 0) avc[j++] = mux->fc;
  }

  if (!j) {
    av_log(nullptr, AV_LOG_ERROR, "No output streams in the SDP.\n");
    ret = AVERROR(EINVAL);
    goto fail;
  }

  ret = av_sdp_create(avc, j, sdp, sizeof(sdp));
  if (ret < 0) goto fail;

  if (!sdp_filename) {
    av_log(nullptr, AV_LOG_INFO, "SDP:\n%s\n", sdp);
  } else {
    ret = IOCancel::Open(&sdp_pb, sdp_filename, AVIO_FLAG_WRITE, &task->FWriteCallback, nullptr,
                         FFmpegHeader::write_waiter(task));
    if (ret < 0) {
      av_log(nullptr, AV_LOG_ERROR, "Failed to open sdp file '%s'\n", sdp_filename);
      goto fail;
    }
    task->FLastWrite.store(av_gettime_relative());
    avio_write(sdp_pb, reinterpret_cast<const unsigned char*>(sdp),
               static_cast<int>(std::strlen(sdp)));
    (void)IOCancel::Close(&sdp_pb);
    ret = 0;
  }

fail:
  av_freep(&avc);
  return ret;
}

// Finishes a file. Without a written header it returns EINVAL and writes nothing. The result ranks
// a real muxing or closing error first, then a check_written error, then AVERROR_EOF, and
// otherwise returns 0.
int of_write_trailer(TOutputFile* of) {
  TMux* mux = mux_from_of(of);
  AVFormatContext* fc = mux->fc;
  int ret, mux_result = 0;

  if (!mux->header_written) {
    av_log(mux, AV_LOG_ERROR,
           "Nothing was written into output file, because at least one of its streams received "
           "no packets.\n");
    return AVERROR(EINVAL);
  }

  StampWrite(mux);
  ret = av_write_trailer(fc);
  if (ret < 0) {
    av_log(mux, AV_LOG_ERROR, "Error writing trailer: %s\n", ErrText(ret).c_str());
    mux_result = ret;
  }

  // The size is taken after the trailer and before the output is closed, because filesize gives -1
  // once pb is gone.
  FFmpegHeader::atomic_store(mux->last_filesize, filesize(fc->pb));

  if (!(fc->oformat->flags & AVFMT_NOFILE) && fc->pb) {
    if (of->memory_handle) {
      ReleaseMemoryOutput(mux);
    } else {
      ret = IOCancel::Close(&fc->pb);
      if (ret < 0) {
        av_log(mux, AV_LOG_ERROR, "Error closing file: %s\n", ErrText(ret).c_str());
        // A closing error replaces a success or an AVERROR_EOF from the trailer, but not an
        // earlier real error.
        if (mux_result >= 0 || mux_result == AVERROR_EOF) mux_result = ret;
      }
    }
  }

  mux_final_stats(mux);

  ret = check_written(of);
  if (mux_result < 0 && mux_result != AVERROR_EOF) return mux_result;
  if (ret < 0) return ret;
  return mux_result == AVERROR_EOF ? AVERROR_EOF : 0;
}

// Frees one stream and everything it owns, then resets the caller's pointer. ms and ost point to
// the same record (ms_from_ost only casts), so the final free releases the TMuxStream too.
void ost_free(TOutputStream*& post) {
  if (!post) return;
  TOutputStream* ost = post;
  TMuxStream* ms = ms_from_ost(ost);

  // The encoder owns its codec context: enc_free releases both.
  FFmpegEnc::enc_free(ost->enc);
  FFmpegFilter::fg_free(ost->fg_simple);

  if (ost->logfile2pass) {
    if (std::fclose(static_cast<FILE*>(ost->logfile2pass)))
      av_log(ms, AV_LOG_ERROR, "Error closing logfile, loss of information possible\n");
    ost->logfile2pass = nullptr;
  }

  avcodec_parameters_free(&ms->par_in);
  av_bsf_free(&ms->bsf_ctx);
  av_packet_free(&ms->bsf_pkt);
  av_packet_free(&ms->pkt);

  av_freep(&ost->kf.pts);
  av_expr_free(ost->kf.pexpr);
  ost->kf.pexpr = nullptr;
  av_freep(&ost->logfile_prefix);
  av_freep(&ost->attachment_filename);

  // The statistics writers are only forgotten here; of_enc_stats_close closes them.
  enc_stats_uninit(&ost->enc_stats_pre);
  enc_stats_uninit(&ost->enc_stats_post);
  enc_stats_uninit(&ms->stats);

  av_freep(&post);
}

// Frees a file's record. The sync queue and streams go first, then the tables and options. The
// output is closed last and deleted if it is left empty, and the caller's pointer is reset.
void of_free(TOutputFile*& pof) {
  if (!pof) return;
  TOutputFile* of = pof;
  TMux* mux = mux_from_of(of);

  SyncQueue::sq_free(mux->sq_mux);

  for (int i = 0; i < of->nb_streams; i++) {
    try {
      ost_free(of->streams[i]);
    } catch (const std::exception& E) {
      FFLogWorker::VEDovedo->Log(nullptr, FFLogWorker::llError, "ost_free() exception: %s", E.what());
      break;
    }
  }
  av_freep(&of->streams);
  of->nb_streams = 0;
  av_freep(&mux->sch_stream_idx);
  av_freep(&of->url);
  av_dict_free(&mux->opts);
  av_dict_free(&mux->enc_opts_used);
  av_packet_free(&mux->sq_pkt);

  // Close the output; a file output left empty (nothing was ever written into it) is
  // removed, whether the trailer closed it already or not.
  AVFormatContext* fc = mux->fc;
  if (fc) {
    if (!(fc->oformat->flags & AVFMT_NOFILE)) {
      if (of->memory_handle) {
        ReleaseMemoryOutput(mux);
      } else {
        // Only a file this task opened (still open, or closed by the trailer) and that
        // did not exist before: an existing file, even one that -y emptied, stays.
        const bool opened = fc->pb != nullptr || mux->header_written;
        if (fc->pb) (void)IOCancel::Close(&fc->pb);
        // the context's own copy of the name: the command line may be gone by now
        if (opened && mux->created_file) DeleteEmptyOutput(fc->url);
      }
    }
    avformat_free_context(fc);
    mux->fc = nullptr;
  }

  av_freep(&pof);
}

bool output_file_missing(const char* url) {
  const char* path = LocalOutputPath(url);
  struct stat st {};
  // True only for a local path that lstat reports as absent (ENOENT). Other protocols and other
  // lstat errors give false.
  return path && lstat(path, &st) != 0 && errno == ENOENT;
}

std::int64_t of_filesize(TOutputFile* of) {
  // The last size stored by write_packet or of_write_trailer, or -1 when the output had no I/O
  // context at that time.
  return FFmpegHeader::atomic_load(mux_from_of(of)->last_filesize);
}

}  // namespace FFmpegMux
