// Filter graphs at run time: the filter thread.
//
// Each graph runs filter_thread on a scheduler worker thread of its own. The thread
// receives frames and end-of-stream marks for the graph's inputs, feeds them into the
// graph (configuring it once every input's format is known and reconfiguring it when an
// input's parameters change), renders subtitle streams onto a video canvas, pulls the
// filtered frames out of every sink, chooses each output's time base and applies video
// sync before handing the frames to the encoders.
//
// Threads and ownership: once the scheduler starts, a graph's records belong to its
// filter thread alone (see FFmpegFilter.cpp for the set-up before that). Other threads
// only read TOutputFilter::nb_frames_dup / nb_frames_drop, updated here with sequentially
// consistent atomics, and the task's FShowDupOrDrop. No lock of this unit exists.
#include "engine/FFmpegFilter.h"
#include "engine/FFmpegFilterInternal.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/downmix_info.h>
}

#include "engine/FFmpeg.h"
#include "platform/Exception.h"
#include "platform/Format.h"
#include "runtime/CmdUtils.h"
#include "runtime/FFLogWorker.h"
#include "runtime/FFUtils.h"
#include "runtime/MyUtils.h"

namespace FFmpegFilter {

using AVUtilStubs::av_buffer_replace;
using AVUtilStubs::av_calloc;
using AVUtilStubs::av_channel_layout_compare;
using AVUtilStubs::av_channel_layout_copy;
using AVUtilStubs::av_channel_layout_describe;
using AVUtilStubs::av_color_range_name;
using AVUtilStubs::av_color_space_name;
using AVUtilStubs::av_fifo_write;
using AVUtilStubs::av_find_nearest_q_idx;
using AVUtilStubs::av_frame_alloc;
using AVUtilStubs::av_frame_free;
using AVUtilStubs::av_frame_get_buffer;
using AVUtilStubs::av_frame_get_side_data;
using AVUtilStubs::av_frame_move_ref;
using AVUtilStubs::av_frame_ref;
using AVUtilStubs::av_frame_remove_side_data;
using AVUtilStubs::av_frame_side_data_clone;
using AVUtilStubs::av_frame_side_data_desc;
using AVUtilStubs::av_frame_side_data_free;
using AVUtilStubs::av_frame_unref;
using AVUtilStubs::av_freep;
using AVUtilStubs::av_get_pix_fmt_name;
using AVUtilStubs::av_get_sample_fmt_name;
using AVUtilStubs::av_gettime_relative;
using AVUtilStubs::av_log;
using AVUtilStubs::av_log2;
using AVUtilStubs::av_reduce;
using AVUtilStubs::av_rescale_q;
using AVUtilStubs::av_rescale_q_rnd;
using AVFilterStubs::av_buffersink_get_frame_flags;
using AVFilterStubs::av_buffersink_get_frame_rate;
using AVFilterStubs::av_buffersink_get_time_base;
using AVFilterStubs::av_buffersrc_add_frame;
using AVFilterStubs::av_buffersrc_add_frame_flags;
using AVFilterStubs::av_buffersrc_close;
using AVFilterStubs::av_buffersrc_get_nb_failed_requests;
using AVFilterStubs::avfilter_graph_free;
using AVFilterStubs::avfilter_graph_request_oldest;

using FFmpegHeader::atomic_fetch_add;
using FFmpegHeader::TFrameData;

namespace {


// Reasons for reconfiguring a graph (need_reinit bits of send_frame).
constexpr unsigned VIDEO_CHANGED = 1u << 0;
constexpr unsigned AUDIO_CHANGED = 1u << 1;
constexpr unsigned MATRIX_CHANGED = 1u << 2;
constexpr unsigned DOWNMIX_CHANGED = 1u << 3;
constexpr unsigned HWACCEL_CHANGED = 1u << 4;

// Encoder time-base codes in TOutputFilterPriv::enc_timebase.num.
constexpr int ENC_TIME_BASE_DEMUX = -1;
constexpr int ENC_TIME_BASE_FILTER = -2;

using FFUtils::TsStr;
using FFUtils::TsTimeStr;

// ---- Subtitle canvas ------------------------------------------------------------------------

int sub2video_get_blank_frame(TInputFilterPriv* ifp) {
  AVFrame* frame = ifp->sub2video_frame;
  int ret;

  av_frame_unref(frame);

  frame->width = ifp->width;
  frame->height = ifp->height;
  frame->format = ifp->format;
  frame->colorspace = ifp->color_space;
  frame->color_range = ifp->color_range;

  ret = av_frame_get_buffer(frame, 0);
  if (ret < 0) return ret;

  std::memset(frame->data[0], 0, static_cast<size_t>(frame->height) * frame->linesize[0]);
  return 0;
}

// Paints one bitmap rectangle onto the canvas; anything else is reported (to the task's
// log) and skipped.
void sub2video_copy_rect(TBaseFFmpeg* Owner, std::uint8_t* dst, int dst_linesize, int w, int h,
                         const AVSubtitleRect* r) {
  if (r->type != SUBTITLE_BITMAP) {
    if (FFLogWorker::VEDovedo) FFLogWorker::VEDovedo->Log(Owner, FFLogWorker::llWarning, "sub2video: non-bitmap subtitle");
    return;
  }
  if (r->x < 0 || r->x + r->w > w || r->y < 0 || r->y + r->h > h) {
    if (FFLogWorker::VEDovedo)
      FFLogWorker::VEDovedo->Log(Owner, FFLogWorker::llWarning,
                            "sub2video: rectangle (%d %d %d %d) overflowing %d %d", r->x, r->y,
                            r->w, r->h, w, h);
    return;
  }

  dst += r->y * dst_linesize + r->x * 4;
  const std::uint8_t* src = r->data[0];
  const auto* pal = reinterpret_cast<const std::uint32_t*>(r->data[1]);
  for (int y = 0; y < r->h; y++) {
    auto* dst2 = reinterpret_cast<std::uint32_t*>(dst);
    const std::uint8_t* src2 = src;
    for (int x = 0; x < r->w; x++) *(dst2++) = pal[*(src2++)];
    dst += dst_linesize;
    src += r->linesize[0];
  }
}

void sub2video_push_ref(TInputFilterPriv* ifp, std::int64_t pts) {
  AVFrame* frame = ifp->sub2video_frame;

  frame->pts = pts;
  ifp->sub2video_last_pts = pts;
  // the canvas is kept: it is pushed again by later heartbeats
  if (!ifp->ifilter.filter) return;
  const int ret = av_buffersrc_add_frame_flags(
      ifp->ifilter.filter, frame, AV_BUFFERSRC_FLAG_KEEP_REF | AV_BUFFERSRC_FLAG_PUSH);
  if (ret != AVERROR_EOF && ret < 0)
    av_log(nullptr, AV_LOG_WARNING, "Error while add the frame to buffer source(%s).\n",
              ErrText(ret).c_str());
}

void sub2video_update(TInputFilterPriv* ifp, std::int64_t heartbeat_pts, const AVSubtitle* sub) {
  AVFrame* frame = ifp->sub2video_frame;
  std::int64_t pts, end_pts;
  unsigned num_rects;

  if (sub) {
    pts = av_rescale_q(sub->pts + sub->start_display_time * 1000LL, AV_TIME_BASE_Q, ifp->time_base);
    end_pts = av_rescale_q(sub->pts + sub->end_display_time * 1000LL, AV_TIME_BASE_Q, ifp->time_base);
    num_rects = sub->num_rects;
  } else {
    // A first (blank) canvas starts at the heartbeat; otherwise the blank canvas
    // replaces the subtitle that just ended. Either lasts until the next subtitle.
    pts = ifp->sub2video_initialize ? heartbeat_pts : ifp->sub2video_end_pts;
    end_pts = INT64_MAX;
    num_rects = 0;
  }
  if (sub2video_get_blank_frame(ifp) < 0) {
    av_log(nullptr, AV_LOG_ERROR, "Impossible to get a blank canvas.\n");
    return;
  }
  for (unsigned i = 0; i < num_rects; i++)
    sub2video_copy_rect(ifp->ifilter.graph->Owner, frame->data[0], frame->linesize[0], frame->width,
                        frame->height, sub->rects[i]);
  sub2video_push_ref(ifp, pts);
  ifp->sub2video_end_pts = end_pts;
  ifp->sub2video_initialize = 0;
}

void sub2video_heartbeat(TInputFilterPriv* ifp, std::int64_t pts, AVRational tb) {
  // One tick before the heartbeat: subtitle packets normally arrive ahead of the other
  // streams, so the canvas must already be there when the pictures of that time come.
  const std::int64_t pts2 = av_rescale_q(pts, tb, ifp->time_base) - 1;

  // a canvas at or after that time was already pushed
  if (pts2 <= ifp->sub2video_last_pts) return;

  if (pts2 >= ifp->sub2video_end_pts || ifp->sub2video_initialize)
    // at the end of the current picture, or before the first one: a new canvas
    sub2video_update(ifp, pts2 + 1, nullptr);
  else
    sub2video_push_ref(ifp, pts2);
}

}  // namespace

int sub2video_frame(TInputFilterPriv* ifp, AVFrame* frame, bool buffer) {
  int ret;

  if (buffer) {
    if (!frame) return 0;

    AVFrame* tmp = av_frame_alloc();
    if (!tmp) return AVERROR(ENOMEM);
    av_frame_move_ref(tmp, frame);

    ret = av_fifo_write(ifp->frame_queue, &tmp, 1);
    if (ret < 0) {
      av_frame_free(&tmp);
      return ret;
    }
    return 0;
  }

  // a heartbeat
  if (frame && !frame->buf[0]) {
    sub2video_heartbeat(ifp, frame->pts, frame->time_base);
    return 0;
  }

  if (!frame) {
    if (ifp->sub2video_end_pts < INT64_MAX) sub2video_update(ifp, INT64_MAX, nullptr);
    return ifp->ifilter.filter ? av_buffersrc_add_frame(ifp->ifilter.filter, nullptr) : 0;
  }

  ifp->width = frame->width ? frame->width : ifp->width;
  ifp->height = frame->height ? frame->height : ifp->height;

  sub2video_update(ifp, INT64_MIN, reinterpret_cast<const AVSubtitle*>(frame->buf[0]->data));
  return 0;
}

namespace {

// ---- Run time -------------------------------------------------------------------------------

int ifilter_parameters_from_frame(TInputFilterPriv* ifp, const AVFrame* frame) {
  const AVFrameSideData* sd;
  int ret;

  ret = av_buffer_replace(&ifp->hw_frames_ctx, frame->hw_frames_ctx);
  if (ret < 0) return ret;

  ifp->time_base = (ifp->ifilter.type_ == AVMEDIA_TYPE_AUDIO) ? AVRational{1, frame->sample_rate}
                   : (ifp->opts.flags & IFILTER_FLAG_CFR) ? av_inv_q(ifp->opts.framerate)
                                                          : frame->time_base;

  ifp->format = frame->format;
  ifp->width = frame->width;
  ifp->height = frame->height;
  ifp->sample_aspect_ratio = frame->sample_aspect_ratio;
  ifp->color_space = frame->colorspace;
  ifp->color_range = frame->color_range;

  ifp->sample_rate = frame->sample_rate;
  ret = av_channel_layout_copy(&ifp->ch_layout, &frame->ch_layout);
  if (ret < 0) return ret;

  av_frame_side_data_free(&ifp->side_data, &ifp->nb_side_data);
  for (int i = 0; i < frame->nb_side_data; i++) {
    const AVSideDataDescriptor* desc = av_frame_side_data_desc(frame->side_data[i]->type);
    if (!desc || !(desc->props & AV_SIDE_DATA_PROP_GLOBAL)) continue;
    ret = av_frame_side_data_clone(&ifp->side_data, &ifp->nb_side_data, frame->side_data[i], 0);
    if (ret < 0) return ret;
  }

  sd = av_frame_get_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX);
  if (sd && sd->size >= sizeof(ifp->displaymatrix))
    std::memcpy(ifp->displaymatrix, sd->data, sizeof(ifp->displaymatrix));
  ifp->displaymatrix_present = sd && sd->size >= sizeof(ifp->displaymatrix);

  sd = av_frame_get_side_data(frame, AV_FRAME_DATA_DOWNMIX_INFO);
  if (sd) {
    ret = av_frame_side_data_clone(&ifp->side_data, &ifp->nb_side_data, sd, AV_FRAME_SIDE_DATA_FLAG_REPLACE);
    if (ret < 0) return ret;
    std::memset(ifp->downmixinfo, 0, sizeof(ifp->downmixinfo));
    std::memcpy(ifp->downmixinfo, sd->data, std::min(sd->size, sizeof(ifp->downmixinfo)));
  }
  ifp->downmixinfo_present = !!sd;

  return 0;
}

int choose_input(const TFilterGraph* fg, const TFilterGraphThread* fgt) {
  int nb_requests, nb_requests_max = -1;
  int best_input = -1;

  for (int i = 0; i < fg->nb_inputs; i++) {
    TInputFilter* ifilter = fg->inputs[i];

    if (fgt->eof_in[i] || !ifilter->filter) continue;

    nb_requests = static_cast<int>(av_buffersrc_get_nb_failed_requests(ifilter->filter));
    if (nb_requests > nb_requests_max) {
      nb_requests_max = nb_requests;
      best_input = i;
    }
  }

  Platform::Check(best_input >= 0, CUnit, 3050);
  return best_input;
}

int close_output(TOutputFilterPriv* ofp, TFilterGraphThread* fgt) {
  TFilterGraph* fg = ofp->ofilter.graph;
  TFilterGraphPriv* fgp = fgp_from_fg(fg);
  int ret;

  // No frame ever left this graph: an empty frame with the output's parameters still
  // lets the consumer open (an encoder opens from its first frame).
  if (!fgt->got_frame) {
    AVFrame* frame = fgt->frame;
    TFrameData* fd;

    av_frame_unref(frame);
    frame->time_base = ofp->tb_out;
    frame->format = ofp->format;

    frame->width = ofp->width;
    frame->height = ofp->height;
    frame->sample_aspect_ratio = ofp->sample_aspect_ratio;

    frame->sample_rate = ofp->sample_rate;
    if (ofp->ch_layout.nb_channels) {
      ret = av_channel_layout_copy(&frame->ch_layout, &ofp->ch_layout);
      if (ret < 0) return ret;
    }
    ret = FFmpegHeader::clone_side_data(frame->side_data, frame->nb_side_data, ofp->side_data,
                                        ofp->nb_side_data, 0);
    if (ret < 0) {
      av_frame_unref(frame);
      return ret;
    }

    fd = FFmpeg::frame_data(frame);
    if (!fd) {
      av_frame_unref(frame);
      return AVERROR(ENOMEM);
    }
    fd->frame_rate_filter = ofp->framerate;

    Platform::Check(!frame->buf[0], CUnit, 3389);

    av_log(ofp, AV_LOG_WARNING,
              "No filtered frames for output stream, trying to initialize anyway.\n");

    ret = FFmpegSched::sch_filter_send(fgp->sch, fgp->sch_idx, ofp->ofilter.index, frame);
    if (ret < 0) {
      av_frame_unref(frame);
      return ret;
    }
  }

  if (!fgt->eof_out[ofp->ofilter.index]) {
    fgt->eof_out[ofp->ofilter.index] = 1;
    fgp->nb_outputs_done++;
  }

  // A graph reading this output learns of its end only from a frame: without it, it
  // would keep asking this (finished) input for more while its other inputs stay
  // choked, and filters such as concat would never move on.
  if (ofp->bound_to_graph) {
    AVFrame* frame = fgt->frame;
    av_frame_unref(frame);
    frame->time_base = ofp->tb_out;
    frame->pts = TbValid(ofp->tb_out) ? ofp->next_pts : AV_NOPTS_VALUE;
    frame->opaque = reinterpret_cast<void*>(FRAME_OPAQUE_EOF);
    ret = FFmpegSched::sch_filter_send(fgp->sch, fgp->sch_idx, ofp->ofilter.index, frame);
    av_frame_unref(frame);
    if (ret < 0 && ret != AVERROR_EOF) return ret;
  }

  ret = FFmpegSched::sch_filter_send(fgp->sch, fgp->sch_idx, ofp->ofilter.index, nullptr);
  return (ret == AVERROR_EOF) ? 0 : ret;
}

// One frame out of one sink: 0 when a frame was handled, 1 when the sink has nothing
// now (or has ended), or a negative error.
int fg_output_step(TOutputFilterPriv* ofp, TFilterGraphThread* fgt, AVFrame* frame) {
  TFilterGraph* fg = ofp->ofilter.graph;
  TFilterGraphPriv* fgp = fgp_from_fg(fg);
  AVFilterContext* filter = ofp->ofilter.filter;
  TFrameData* fd;
  int ret;

  ret = av_buffersink_get_frame_flags(filter, frame, AV_BUFFERSINK_FLAG_NO_REQUEST);
  if (ret == AVERROR_EOF && !fgt->eof_out[ofp->ofilter.index]) {
    ret = fg_output_frame(ofp, fgt, nullptr);
    return (ret < 0) ? ret : 1;
  } else if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) {
    return 1;
  } else if (ret < 0) {
    av_log(ofp, AV_LOG_WARNING, "Error in retrieving a frame from the filtergraph: %s\n",
              ErrText(ret).c_str());
    return ret;
  }

  if (fgt->eof_out[ofp->ofilter.index]) {
    av_frame_unref(frame);
    return 0;
  }

  frame->time_base = av_buffersink_get_time_base(filter);

  if (fg->Owner->Fdebug_ts)
    av_log(ofp, AV_LOG_INFO, "filter_raw -> pts:%s pts_time:%s time_base:%d/%d\n",
              TsStr(frame->pts).c_str(), TsTimeStr(frame->pts, frame->time_base).c_str(),
              frame->time_base.num, frame->time_base.den);

  // the first frame out decides the time base towards the consumer
  if (!ofp->tb_out_locked) {
    ret = choose_out_timebase(ofp, frame);
    if (ret < 0) {
      av_log(ofp, AV_LOG_ERROR, "Could not choose an output time base\n");
      av_frame_unref(frame);
      return ret;
    }
  }

  fd = FFmpeg::frame_data(frame);
  if (!fd) {
    av_frame_unref(frame);
    return AVERROR(ENOMEM);
  }

  fd->wallclock[FFmpegHeader::LATENCY_PROBE_FILTER_POST] = av_gettime_relative();

  // only metadata-only graphs keep the decoder's sample depth meaningful
  if (!fgp->is_meta) fd->bits_per_raw_sample = 0;

  if (ofp->ofilter.type_ == AVMEDIA_TYPE_VIDEO) {
    if (!frame->duration) {
      const AVRational fr = av_buffersink_get_frame_rate(filter);
      if (fr.num > 0 && fr.den > 0) frame->duration = av_rescale_q(1, av_inv_q(fr), frame->time_base);
    }

    fd->frame_rate_filter = ofp->framerate;
  }

  ret = fg_output_frame(ofp, fgt, frame);
  av_frame_unref(frame);
  if (ret < 0) return ret;

  return 0;
}

// True when the graph holds a sink that belongs to none of the outputs (nullsink,
// anullsink ...): every output has exactly one sink of its own.
bool has_sinks_of_its_own(const TFilterGraph* fg, const AVFilterGraph* graph) {
  unsigned sinks = 0;
  for (unsigned i = 0; i < graph->nb_filters; i++)
    if (graph->filters[i]->nb_outputs == 0) sinks++;
  return sinks > static_cast<unsigned>(fg->nb_outputs);
}

}  // namespace

// Asks the graph to bring a frame to some output: 0 when one may be there, AVERROR(EAGAIN)
// when the graph needs input, AVERROR_EOF when every output is finished, or an error.
// The library's oldest-sink request drives every sink of the graph and returns only once
// the oldest one has received a frame; it is meant for graphs under normal circumstances,
// not as their sole scheduling. A source that feeds a sink of its own (nullsrc,nullsink)
// while the outputs wait for input keeps it busy for ever, and nothing could stop the task.
// Such a sink has nothing to do with the outputs: a graph that holds one is asked through
// the outputs' sinks alone.
int request_frame(TFilterGraph* fg, TFilterGraphThread* fgt) {
  if (!has_sinks_of_its_own(fg, fgt->graph)) return avfilter_graph_request_oldest(fgt->graph);
  int ret = AVERROR_EOF;
  for (int i = 0; i < fg->nb_outputs; i++) {
    AVFilterContext* sink = fg->outputs[i]->filter;
    if (!sink || fgt->eof_out[i]) continue;
    const int r = av_buffersink_get_frame_flags(sink, nullptr, AV_BUFFERSINK_FLAG_PEEK);
    if (r >= 0) return 0;
    if (r == AVERROR_EOF) continue;
    if (r != AVERROR(EAGAIN)) return r;
    ret = r;
  }
  return ret;
}

namespace {

// Reaps every output, then asks the graph for more: 0 when the graph needs input
// (next_in says which), AVERROR_EOF when every output is finished, or an error.
int read_frames(TFilterGraph* fg, TFilterGraphThread* fgt, AVFrame* frame) {
  TFilterGraphPriv* fgp = fgp_from_fg(fg);
  int did_step = 0;

  // without a graph only the input whose format is still missing can help
  if (!fgt->graph) {
    for (int i = 0; i < fg->nb_inputs; i++) {
      TInputFilterPriv* ifp = ifp_from_ifilter(fg->inputs[i]);
      if (ifp->format < 0 && !fgt->eof_in[i]) {
        fgt->next_in = i;
        return 0;
      }
    }

    // Every input knows its format or has ended, yet there is no graph: configuration
    // would have been triggered already, so this cannot happen.
    Platform::AssertionFailure(CUnit, 3659);
  }

  while (fgp->nb_outputs_done < fg->nb_outputs) {
    int ret;

    for (int i = 0; i < fg->nb_outputs; i++) {
      TOutputFilterPriv* ofp = ofp_from_ofilter(fg->outputs[i]);

      // take whatever this sink has ready, without asking the graph for more
      while (true) {
        ret = fg_output_step(ofp, fgt, frame);
        if (ret < 0) return ret;
        if (ret) break;
      }
    }

    // a graph with sources could run ahead of its consumers: hand back to the scheduler
    if (did_step && fgp->have_sources) return 0;

    ret = request_frame(fg, fgt);
    if (ret == AVERROR(EAGAIN)) {
      fgt->next_in = choose_input(fg, fgt);
      return 0;
    } else if (ret < 0) {
      if (ret == AVERROR_EOF)
        av_log(fg, AV_LOG_VERBOSE, "Filtergraph returned EOF, finishing\n");
      else
        av_log(fg, AV_LOG_ERROR, "Error requesting a frame from the filtergraph: %s\n",
                  ErrText(ret).c_str());
      return ret;
    }
    fgt->next_in = fg->nb_inputs;

    did_step = 1;
  }

  return AVERROR_EOF;
}

int send_eof(TFilterGraphThread* fgt, TInputFilter* ifilter, std::int64_t pts, AVRational tb) {
  TInputFilterPriv* ifp = ifp_from_ifilter(ifilter);
  TFilterGraph* fg = ifilter->graph;
  int ret;

  if (fgt->eof_in[ifilter->index]) return 0;

  fgt->eof_in[ifilter->index] = 1;

  if (ifilter->filter) {
    pts = av_rescale_q_rnd(pts, tb, ifp->time_base,
                              static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));

    ret = av_buffersrc_close(ifilter->filter, pts, AV_BUFFERSRC_FLAG_PUSH);
    if (ret < 0) return ret;
  } else {
    if (ifp->format < 0 && ifp->opts.fallback) {
      // The graph was never configured and this input saw no frame: take the
      // decoder's parameters so that the graph can still be built.
      const AVFrame* fb = ifp->opts.fallback;

      ifp->format = fb->format;
      ifp->sample_rate = fb->sample_rate;
      ifp->width = fb->width;
      ifp->height = fb->height;
      ifp->sample_aspect_ratio = fb->sample_aspect_ratio;
      ifp->color_space = fb->colorspace;
      ifp->color_range = fb->color_range;
      ifp->time_base = fb->time_base;

      ret = av_channel_layout_copy(&ifp->ch_layout, &fb->ch_layout);
      if (ret < 0) return ret;

      av_frame_side_data_free(&ifp->side_data, &ifp->nb_side_data);
      ret = FFmpegHeader::clone_side_data(ifp->side_data, ifp->nb_side_data, fb->side_data,
                                          fb->nb_side_data, 0);
      if (ret < 0) return ret;

      if (ifilter_has_all_input_formats(fg)) {
        ret = configure_filtergraph(fg->Owner, fg, fgt);
        if (ret < 0) {
          av_log(fg, AV_LOG_ERROR, "Error initializing filters!\n");
          return ret;
        }
      }
    }

    if (ifp->format < 0) {
      av_log(fg, AV_LOG_ERROR, "Cannot determine format of input stream %s after EOF\n",
                ifilter->name);
      return AVERROR_INVALIDDATA;
    }
  }

  return 0;
}

int send_frame(TFilterGraph* fg, TFilterGraphThread* fgt, TInputFilter* ifilter, AVFrame* frame) {
  TInputFilterPriv* ifp = ifp_from_ifilter(ifilter);
  TFrameData* fd;
  const AVFrameSideData* sd;
  unsigned need_reinit = 0;
  int ret;

  // which parameters of this input differ from the configured ones
  switch (ifilter->type_) {
    case AVMEDIA_TYPE_AUDIO:
      if (ifp->format != frame->format || ifp->sample_rate != frame->sample_rate ||
          av_channel_layout_compare(&ifp->ch_layout, &frame->ch_layout))
        need_reinit |= AUDIO_CHANGED;
      break;
    case AVMEDIA_TYPE_VIDEO:
      if (ifp->format != frame->format || ifp->width != frame->width ||
          ifp->height != frame->height || ifp->color_space != frame->colorspace ||
          ifp->color_range != frame->color_range)
        need_reinit |= VIDEO_CHANGED;
      break;
    default: break;
  }

  if ((sd = av_frame_get_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX))) {
    if (!ifp->displaymatrix_present || sd->size < sizeof(ifp->displaymatrix) ||
        std::memcmp(sd->data, ifp->displaymatrix, sizeof(ifp->displaymatrix)))
      need_reinit |= MATRIX_CHANGED;
  } else if (ifp->displaymatrix_present) {
    need_reinit |= MATRIX_CHANGED;
  }

  if ((sd = av_frame_get_side_data(frame, AV_FRAME_DATA_DOWNMIX_INFO))) {
    if (!ifp->downmixinfo_present ||
        std::memcmp(sd->data, ifp->downmixinfo, std::min(sd->size, sizeof(ifp->downmixinfo))))
      need_reinit |= DOWNMIX_CHANGED;
  } else if (ifp->downmixinfo_present) {
    need_reinit |= DOWNMIX_CHANGED;
  }

  if (need_reinit && fgt->graph && (ifp->opts.flags & IFILTER_FLAG_DROPCHANGED)) {
    ifp->nb_dropped++;
    av_log(fg, ifp->drop_warned ? AV_LOG_DEBUG : AV_LOG_WARNING,
              "Avoiding reinit; dropping frame pts: %s bound for %s\n", TsStr(frame->pts).c_str(),
              ifilter->name);
    ifp->drop_warned = 1;
    av_frame_unref(frame);
    return 0;
  }

  if (!(ifp->opts.flags & IFILTER_FLAG_REINIT) && fgt->graph) need_reinit = 0;

  if (!!ifp->hw_frames_ctx != !!frame->hw_frames_ctx ||
      (ifp->hw_frames_ctx && ifp->hw_frames_ctx->data != frame->hw_frames_ctx->data))
    need_reinit |= HWACCEL_CHANGED;

  if (need_reinit) {
    ret = ifilter_parameters_from_frame(ifp, frame);
    if (ret < 0) return ret;
  }

  // a first or changed format: build the graph when every input knows its format,
  // else keep the frame until then
  if (need_reinit || !fgt->graph) {
    if (!ifilter_has_all_input_formats(fg)) {
      AVFrame* tmp = av_frame_alloc();
      if (!tmp) return AVERROR(ENOMEM);
      av_frame_move_ref(tmp, frame);

      ret = av_fifo_write(ifp->frame_queue, &tmp, 1);
      if (ret < 0) av_frame_free(&tmp);
      return ret;
    }

    if (fgt->graph) {
      // what the old graph still holds goes out first; frame is the caller's, so the
      // outputs are reaped into a frame of their own
      AVFrame* tmp = av_frame_alloc();
      if (!tmp) return AVERROR(ENOMEM);
      ret = read_frames(fg, fgt, tmp);
      av_frame_free(&tmp);
      if (ret < 0) return ret;

      std::string reason;
      if (need_reinit & AUDIO_CHANGED) {
        char layout[256];
        if (av_channel_layout_describe(&frame->ch_layout, layout, sizeof(layout)) < 0) layout[0] = 0;
        reason += "audio parameters changed to " + std::to_string(frame->sample_rate) + " Hz, " +
                  layout + ", " +
                  NameOrUnknown(av_get_sample_fmt_name(static_cast<AVSampleFormat>(frame->format))) +
                  ", ";
      }
      if (need_reinit & VIDEO_CHANGED) {
        reason += std::string("video parameters changed to ") +
                  NameOrUnknown(av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format))) +
                  "(" + NameOrUnknown(av_color_range_name(frame->color_range)) + ", " +
                  NameOrUnknown(av_color_space_name(frame->colorspace)) + "), " +
                  std::to_string(frame->width) + "x" + std::to_string(frame->height) + ", ";
      }
      if (need_reinit & MATRIX_CHANGED) reason += "display matrix changed, ";
      if (need_reinit & DOWNMIX_CHANGED) reason += "downmix medatata changed, ";
      if (need_reinit & HWACCEL_CHANGED) reason += "hwaccel changed, ";
      if (!reason.empty()) {
        reason.resize(reason.size() - 2);  // remove last comma
        av_log(fg, AV_LOG_INFO, "Reconfiguring filter graph because %s\n", reason.c_str());
      } else {
        av_log(fg, AV_LOG_INFO, "Reconfiguring filter graph\n");
      }
    }

    ret = configure_filtergraph(fg->Owner, fg, fgt);
    if (ret < 0) {
      av_log(fg, AV_LOG_ERROR, "Error reinitializing filters!\n");
      return ret;
    }
  }

  frame->pts = av_rescale_q(frame->pts, frame->time_base, ifp->time_base);
  frame->duration = av_rescale_q(frame->duration, frame->time_base, ifp->time_base);
  frame->time_base = ifp->time_base;

  if (ifp->displaymatrix_applied) av_frame_remove_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX);

  fd = FFmpeg::frame_data(frame);
  if (!fd) return AVERROR(ENOMEM);
  fd->wallclock[FFmpegHeader::LATENCY_PROBE_FILTER_PRE] = av_gettime_relative();

  ret = av_buffersrc_add_frame_flags(ifilter->filter, frame, AV_BUFFERSRC_FLAG_PUSH);
  if (ret < 0) {
    av_frame_unref(frame);
    if (ret != AVERROR_EOF)
      av_log(fg, AV_LOG_ERROR, "Error while filtering: %s\n", ErrText(ret).c_str());
    return ret;
  }

  return 0;
}

}  // namespace

// ---- Run time -------------------------------------------------------------------------------

int fg_thread_init(TFilterGraphThread* fgt, const TFilterGraph* fg) {
  *fgt = TFilterGraphThread{};

  fgt->frame = av_frame_alloc();
  if (!fgt->frame) goto fail;

  fgt->eof_in = static_cast<std::uint8_t*>(av_calloc(fg->nb_inputs + 1, sizeof(*fgt->eof_in)));
  if (!fgt->eof_in) goto fail;

  fgt->eof_out = static_cast<std::uint8_t*>(av_calloc(fg->nb_outputs + 1, sizeof(*fgt->eof_out)));
  if (!fgt->eof_out) goto fail;

  return 0;
fail:
  fg_thread_uninit(fgt);
  return AVERROR(ENOMEM);
}

void fg_thread_uninit(TFilterGraphThread* fgt) {
  av_frame_free(&fgt->frame);
  av_freep(&fgt->eof_in);
  av_freep(&fgt->eof_out);
  avfilter_graph_free(&fgt->graph);
  *fgt = TFilterGraphThread{};
}

int choose_out_timebase(TOutputFilterPriv* ofp, AVFrame* frame) {
  TOutputFilter* ofilter = &ofp->ofilter;
  AVRational tb{0, 0};
  AVRational fr;

  if (ofp->enc_timebase.num > 0) {
    tb = ofp->enc_timebase;
  } else if (ofp->enc_timebase.num == ENC_TIME_BASE_DEMUX) {
    const TFrameData* fd = FFmpeg::frame_data_c(frame);
    if (!fd || !TbValid(fd->dec.tb)) {
      av_log(ofp, AV_LOG_ERROR,
                "Demuxing timebase not available - cannot use it for encoding\n");
      return AVERROR(EINVAL);
    }
    tb = fd->dec.tb;
  } else if (ofp->enc_timebase.num == ENC_TIME_BASE_FILTER) {
    tb = frame->time_base;
  }

  if (ofilter->type_ == AVMEDIA_TYPE_AUDIO) {
    if (!TbValid(tb)) tb = AVRational{1, frame->sample_rate};
    goto finish;
  }

  fr = ofp->framerate;
  if (!fr.num && ofilter->filter) {
    const AVRational fr_sink = av_buffersink_get_frame_rate(ofilter->filter);
    if (fr_sink.num > 0 && fr_sink.den > 0) fr = fr_sink;
  }

  if (ofp->vsync_method == VSYNC_CFR || ofp->vsync_method == VSYNC_VSCFR) {
    if (!fr.num && !ofp->framerate_max.num) {
      fr = AVRational{25, 1};
      av_log(ofp, AV_LOG_WARNING,
                "No information about the input framerate is available. Falling back to a "
                "default value of 25fps. Use the -r option if you want a different "
                "framerate.\n");
    }

    if (ofp->framerate_max.num && (av_q2d(fr) > av_q2d(ofp->framerate_max) || !fr.den))
      fr = ofp->framerate_max;
  }

  if (fr.num > 0 && fr.den > 0) {
    if (ofp->framerate_supported) {
      const int idx = av_find_nearest_q_idx(fr, ofp->framerate_supported);
      fr = ofp->framerate_supported[idx];
    }
    if (ofp->framerate_clip) av_reduce(&fr.num, &fr.den, fr.num, fr.den, ofp->framerate_clip);
  }

  // Both fallbacks apply whatever is known of the frame rate: without a usable rate the
  // frame's own time base still gives the encoder a valid one.
  if (!TbValid(tb)) tb = av_inv_q(fr);
  if (!TbValid(tb)) tb = frame->time_base;

  ofp->framerate = fr;
finish:
  ofp->tb_out = tb;
  ofp->tb_out_locked = 1;

  return 0;
}

double adjust_frame_pts_to_encoder_tb(TBaseFFmpeg* Owner, AVFrame* frame, AVRational tb_dst,
                                      std::int64_t start_time) {
  double float_pts = AV_NOPTS_VALUE;  // the new pts with its fraction kept

  const AVRational tb = frame->time_base;
  AVRational filter_tb = tb;

  if (frame->pts != AV_NOPTS_VALUE) {
    const int extra_bits = av_clip(29 - av_log2(tb_dst.den), 0, 16);

    filter_tb = tb_dst;
    filter_tb.den <<= extra_bits;
    float_pts = static_cast<double>(av_rescale_q(frame->pts, tb, filter_tb) -
                                    av_rescale_q(start_time, AV_TIME_BASE_Q, filter_tb));
    float_pts /= 1 << extra_bits;
    // a value with a fraction is nudged away from zero so that it never sits exactly
    // on a rounding midpoint
    if (float_pts != std::llrint(float_pts)) float_pts += FFSIGN(float_pts) * 1.0 / (1 << 17);

    frame->pts = av_rescale_q(frame->pts, tb, tb_dst) - av_rescale_q(start_time, AV_TIME_BASE_Q, tb_dst);
    frame->time_base = tb_dst;
  }

  if (Owner && Owner->Fdebug_ts)
    av_log(nullptr, AV_LOG_INFO, "filter -> pts:%s pts_time:%s exact:%f time_base:%d/%d\n",
              TsStr(frame->pts).c_str(), TsTimeStr(frame->pts, tb_dst).c_str(), float_pts,
              tb_dst.num, tb_dst.den);

  return float_pts;
}

void video_sync_process(TOutputFilterPriv* ofp, AVFrame* frame, std::int64_t& nb_frames,
                        std::int64_t& nb_frames_prev) {
  TOutputFilter* ofilter = &ofp->ofilter;
  TBaseFFmpeg* Owner = ofilter->graph->Owner;
  double delta0, delta, sync_ipts, duration;

  if (!frame) {
    nb_frames_prev = nb_frames =
        MyUtils::mid_pred(ofp->frames_prev_hist[0], ofp->frames_prev_hist[1], ofp->frames_prev_hist[2]);

    if (!nb_frames && ofp->last_dropped) {
      atomic_fetch_add(ofilter->nb_frames_drop, 1);
      ofp->last_dropped++;
    }

    goto finish;
  }

  duration = frame->duration * av_q2d(frame->time_base) / av_q2d(ofp->tb_out);

  sync_ipts = adjust_frame_pts_to_encoder_tb(Owner, frame, ofp->tb_out, ofp->ts_offset);
  // delta0: how far this frame lies after the next output slot; delta: the same for
  // the frame's end.
  delta0 = sync_ipts - ofp->next_pts;
  delta = delta0 + duration;

  // one copy unless the method says otherwise
  nb_frames = 1;
  nb_frames_prev = 0;

  if (delta0 < 0 && delta > 0 && ofp->vsync_method != VSYNC_PASSTHROUGH &&
      ofp->vsync_method != VSYNC_DROP) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.6f", -delta0);
    if (delta0 < -0.6)
      av_log(ofp, AV_LOG_VERBOSE, "Past duration %s too large\n", buf);
    else
      av_log(ofp, AV_LOG_DEBUG, "Clipping frame in rate conversion by %s\n", buf);
    sync_ipts = static_cast<double>(ofp->next_pts);
    duration += delta0;
    delta0 = 0;
  }

  switch (ofp->vsync_method) {
    case VSYNC_VSCFR:
      if (ofp->frame_number == 0 && delta0 >= 0.5) {
        av_log(ofp, AV_LOG_DEBUG, "Not duplicating %d initial frames\n",
                  static_cast<int>(std::lrint(delta0)));
        delta = duration;
        delta0 = 0;
        ofp->next_pts = std::llrint(sync_ipts);
      }
      [[fallthrough]];
    case VSYNC_CFR:
      // a frame ending too soon after the last one sent is dropped when asked for
      if (Owner->Fframe_drop_threshold && delta < Owner->Fframe_drop_threshold &&
          ofp->frame_number) {
        nb_frames = 0;
      } else if (delta < -1.1) {
        nb_frames = 0;
      } else if (delta > 1.1) {
        nb_frames = std::llrint(delta);
        if (delta0 > 1.1) nb_frames_prev = std::llrint(delta0 - 0.6);
      }
      frame->duration = 1;
      break;
    case VSYNC_VFR:
      if (delta <= -0.6)
        nb_frames = 0;
      else if (delta > 0.6)
        ofp->next_pts = std::llrint(sync_ipts);
      frame->duration = std::llrint(duration);
      break;
    case VSYNC_DROP:
    case VSYNC_PASSTHROUGH:
      ofp->next_pts = std::llrint(sync_ipts);
      frame->duration = std::llrint(duration);
      break;
    default: throw CmdUtils::FFmpegException("Never occur");
  }

finish:
  std::memmove(ofp->frames_prev_hist + 1, ofp->frames_prev_hist,
               sizeof(ofp->frames_prev_hist[0]) * (FF_ARRAY_ELEMS(ofp->frames_prev_hist) - 1));
  ofp->frames_prev_hist[0] = nb_frames_prev;

  if (nb_frames_prev == 0 && ofp->last_dropped) {
    atomic_fetch_add(ofilter->nb_frames_drop, 1);
    Owner->FShowDupOrDrop = 1;
    av_log(ofp, AV_LOG_VERBOSE, "*** dropping frame %" PRId64 " at ts %" PRId64 "\n",
              ofp->frame_number, ofp->last_frame ? ofp->last_frame->pts : AV_NOPTS_VALUE);
  }
  if (nb_frames > (nb_frames_prev && ofp->last_dropped) + (nb_frames > nb_frames_prev)) {
    // A hold is filled with copies up to the dts error threshold: that one says how far
    // timestamps may jump before they are considered broken. (The much smaller delta
    // threshold would drop every frame after a pause of a few seconds.)
    if (nb_frames > Owner->Fdts_error_threshold * 30) {
      av_log(ofp, AV_LOG_ERROR, "%" PRId64 " frame duplication too large, skipping\n",
                nb_frames - 1);
      atomic_fetch_add(ofilter->nb_frames_drop, 1);
      nb_frames = 0;
      return;
    }
    const std::int64_t dups_before = atomic_fetch_add(
        ofilter->nb_frames_dup,
        nb_frames - (nb_frames_prev && ofp->last_dropped) - (nb_frames > nb_frames_prev));
    Owner->FShowDupOrDrop = 1;
    av_log(ofp, AV_LOG_VERBOSE, "*** %" PRId64 " dup!\n", nb_frames - 1);
    if (dups_before > static_cast<std::int64_t>(ofp->dup_warning)) {
      av_log(ofp, AV_LOG_WARNING, "More than %" PRIu64 " frames duplicated\n", ofp->dup_warning);
      ofp->dup_warning *= 10;
    }
  }

  ofp->last_dropped = nb_frames == nb_frames_prev && frame;
  ofp->dropped_keyframe |= ofp->last_dropped && frame && (frame->flags & AV_FRAME_FLAG_KEY);
}

int fg_output_frame(TOutputFilterPriv* ofp, TFilterGraphThread* fgt, AVFrame* frame) {
  TOutputFilter* ofilter = &ofp->ofilter;
  TFilterGraphPriv* fgp = fgp_from_fg(ofilter->graph);
  AVFrame* frame_prev = ofp->last_frame;
  const AVMediaType type = ofilter->type_;

  std::int64_t nb_frames = !!frame, nb_frames_prev = 0;

  if (type == AVMEDIA_TYPE_VIDEO && (frame || fgt->got_frame))
    video_sync_process(ofp, frame, nb_frames, nb_frames_prev);

  for (std::int64_t i = 0; i < nb_frames; i++) {
    AVFrame* frame_out;
    int ret;

    if (type == AVMEDIA_TYPE_VIDEO) {
      AVFrame* frame_in = (i < nb_frames_prev && frame_prev && frame_prev->buf[0]) ? frame_prev : frame;
      if (!frame_in) break;

      frame_out = fgp->frame_enc;
      ret = av_frame_ref(frame_out, frame_in);
      if (ret < 0) return ret;

      frame_out->pts = ofp->next_pts;

      if (ofp->dropped_keyframe) {
        frame_out->flags |= AV_FRAME_FLAG_KEY;
        ofp->dropped_keyframe = 0;
      }
    } else {
      frame->pts = (frame->pts == AV_NOPTS_VALUE)
                       ? ofp->next_pts
                       : av_rescale_q(frame->pts, frame->time_base, ofp->tb_out) -
                             av_rescale_q(ofp->ts_offset, AV_TIME_BASE_Q, ofp->tb_out);

      frame->time_base = ofp->tb_out;
      frame->duration =
          av_rescale_q(frame->nb_samples, AVRational{1, frame->sample_rate}, ofp->tb_out);

      ofp->next_pts = frame->pts + frame->duration;

      frame_out = frame;
    }

    ret = FFmpegSched::sch_filter_send(fgp->sch, fgp->sch_idx, ofilter->index, frame_out);
    if (ret < 0) {
      av_frame_unref(frame_out);

      if (!fgt->eof_out[ofilter->index]) {
        fgt->eof_out[ofilter->index] = 1;
        fgp->nb_outputs_done++;
      }

      return ret == AVERROR_EOF ? 0 : ret;
    }

    if (type == AVMEDIA_TYPE_VIDEO) {
      ofp->frame_number++;
      ofp->next_pts++;

      if (i == nb_frames_prev && frame) frame->flags &= ~AV_FRAME_FLAG_KEY;
    }

    fgt->got_frame = 1;
  }

  // Only outputs with frame-rate conversion keep the previous frame (audio outputs and
  // outputs into other graphs have none).
  if (frame && frame_prev) {
    av_frame_unref(frame_prev);
    av_frame_move_ref(frame_prev, frame);
  }

  if (!frame) return close_output(ofp, fgt);

  return 0;
}

namespace {

int filter_thread_body(TFilterGraph* fg, TFilterGraphThread& fgt) {
  TFilterGraphPriv* fgp = fgp_from_fg(fg);
  TInputFilterPriv* ifp = nullptr;
  int ret;

  // inputs bound to streams of known format let the graph be built before any frame
  if (ifilter_has_all_input_formats(fg)) {
    ret = configure_filtergraph(fg->Owner, fg, &fgt);
    if (ret < 0) {
      av_log(fg, AV_LOG_ERROR, "Error configuring filter graph: %s\n", ErrText(ret).c_str());
      return ret;
    }
  }

  while (true) {
    unsigned input_idx = fgt.next_in;

    ret = FFmpegSched::sch_filter_receive(fgp->sch, fgp->sch_idx, input_idx, fgt.frame);
    if (ret == AVERROR_EOF) {
      av_log(fg, AV_LOG_VERBOSE, "Filtering thread received EOF\n");
      break;
    } else if (ret == AVERROR(EAGAIN)) {
      // the graph may run without input now
      Platform::Check(fgt.next_in == static_cast<unsigned>(fg->nb_inputs), CUnit, 4210);
      ifp = nullptr;
    } else {
      Platform::Check(ret >= 0, CUnit, 4213);

      ifp = ifp_from_ifilter(fg->inputs[input_idx]);
      const std::intptr_t mark = reinterpret_cast<std::intptr_t>(fgt.frame->opaque);

      if (ifp->type_src == AVMEDIA_TYPE_SUBTITLE) {
        const bool keep = fgt.frame->buf[0] || mark == FRAME_OPAQUE_SUB_HEARTBEAT;
        ret = sub2video_frame(ifp, keep ? fgt.frame : nullptr, !fgt.graph);
        // The end of a subtitle stream is remembered like that of other inputs: a graph
        // configured later (or again) closes this source as well, instead of waiting
        // forever for canvases - and holding back every frame of the other inputs.
        if (!keep) fgt.eof_in[input_idx] = 1;
      } else if (fgt.frame->buf[0]) {
        ret = send_frame(fg, &fgt, &ifp->ifilter, fgt.frame);
      } else {
        // a frame without data ends its input
        ret = send_eof(&fgt, &ifp->ifilter, fgt.frame->pts, fgt.frame->time_base);
      }
      av_frame_unref(fgt.frame);
      if (ret == AVERROR_EOF) {
        av_log(fg, AV_LOG_VERBOSE, "Input %u no longer accepts new data\n", input_idx);
        FFmpegSched::sch_filter_receive_finish(fgp->sch, fgp->sch_idx, input_idx);
        continue;
      }
      if (ret < 0) return ret;
    }

    ret = read_frames(fg, &fgt, fgt.frame);
    if (ret == AVERROR_EOF) {
      av_log(fg, AV_LOG_VERBOSE, "All consumers returned EOF\n");
      if (ifp && (ifp->opts.flags & IFILTER_FLAG_DROPCHANGED))
        av_log(fg, AV_LOG_INFO, "Total changed input frames dropped : %" PRId64 "\n",
                  static_cast<std::int64_t>(ifp->nb_dropped));
      break;
    } else if (ret < 0) {
      av_log(fg, AV_LOG_ERROR, "Error sending frames to consumers: %s\n", ErrText(ret).c_str());
      return ret;
    }
  }

  // flush what the graph still holds
  for (int i = 0; i < fg->nb_outputs; i++) {
    TOutputFilterPriv* ofp = ofp_from_ofilter(fg->outputs[i]);

    if (fgt.eof_out[i] || !fgt.graph) continue;

    ret = fg_output_frame(ofp, &fgt, nullptr);
    if (ret < 0) return ret;
  }

  return 0;
}

}  // namespace

int filter_thread(void* arg) {
  TFilterGraph* fg = static_cast<TFilterGraph*>(arg);
  TFilterGraphThread fgt{};
  int ret;

  ret = fg_thread_init(&fgt, fg);
  if (ret < 0) return ret;

  try {
    ret = filter_thread_body(fg, fgt);
  } catch (...) {
    // the scheduler reports the exception; the graph's state is released here
    cleanup_filtergraph(fg, &fgt);
    fg_thread_uninit(&fgt);
    throw;
  }

  cleanup_filtergraph(fg, &fgt);
  fg_thread_uninit(&fgt);

  // the end of the inputs or outputs is a normal end
  if (ret == AVERROR_EOF) ret = 0;
  return ret;
}

}  // namespace FFmpegFilter
