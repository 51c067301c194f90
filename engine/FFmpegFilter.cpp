// Filter graphs: set-up, binding and configuration (the filter thread is in
// FFmpegFilterRun.cpp).
//
// Threads and ownership:
//   - Creation, binding and fg_free run on the option-parsing (or clean-up) thread while
//     no worker runs; the records are plain data then.
//   - Once the scheduler starts, a graph's records belong to its filter thread alone: it
//     configures and reconfigures the libavfilter graph, reads the input parameters and
//     writes the outputs' frame-rate state. The scheduler hands frames over through its
//     queues; no lock of this unit exists.
//   - Other threads only read TOutputFilter::nb_frames_dup / nb_frames_drop (updated here
//     with sequentially consistent atomics) and the task's FShowDupOrDrop.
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
#include "engine/FFmpegDec.h"
#include "engine/FFmpegDemux.h"
#include "engine/FFmpegOpt.h"
#include "platform/Exception.h"
#include "platform/Format.h"
#include "runtime/CmdUtils.h"
#include "runtime/FFLogWorker.h"
#include "runtime/FFmpegHW.h"
#include "runtime/FFUtils.h"
#include "runtime/MyUtils.h"

namespace FFmpegFilter {

using AVUtilStubs::av_asprintf;
using AVUtilStubs::av_buffer_ref;
using AVUtilStubs::av_buffer_unref;
using AVUtilStubs::av_channel_layout_check;
using AVUtilStubs::av_channel_layout_copy;
using AVUtilStubs::av_channel_layout_default;
using AVUtilStubs::av_channel_layout_describe;
using AVUtilStubs::av_channel_layout_uninit;
using AVUtilStubs::av_color_range_name;
using AVUtilStubs::av_color_space_name;
using AVUtilStubs::av_dict_copy;
using AVUtilStubs::av_dict_count;
using AVUtilStubs::av_dict_free;
using AVUtilStubs::av_dict_iterate;
using AVUtilStubs::av_dict_set;
using AVUtilStubs::av_fifo_alloc2;
using AVUtilStubs::av_fifo_freep2;
using AVUtilStubs::av_fifo_read;
using AVUtilStubs::av_frame_alloc;
using AVUtilStubs::av_frame_free;
using AVUtilStubs::av_frame_remove_side_data;
using AVUtilStubs::av_frame_side_data_clone;
using AVUtilStubs::av_frame_side_data_free;
using AVUtilStubs::av_freep;
using AVUtilStubs::av_get_media_type_string;
using AVUtilStubs::av_get_pix_fmt_name;
using AVUtilStubs::av_get_sample_fmt_name;
using AVUtilStubs::av_log;
using AVUtilStubs::av_malloc;
using AVUtilStubs::av_mallocz;
using AVUtilStubs::av_opt_find;
using AVUtilStubs::av_opt_set;
using AVUtilStubs::av_opt_set_bin;
using AVUtilStubs::av_opt_set_int;
using AVUtilStubs::av_pix_fmt_desc_get;
using AVUtilStubs::av_rescale_q;
using AVUtilStubs::av_strdup;
using AVUtilStubs::av_strlcatf;
using AVUtilStubs::av_strlcpy;
using AVFilterStubs::av_buffersink_get_ch_layout;
using AVFilterStubs::av_buffersink_get_color_range;
using AVFilterStubs::av_buffersink_get_colorspace;
using AVFilterStubs::av_buffersink_get_format;
using AVFilterStubs::av_buffersink_get_frame_rate;
using AVFilterStubs::av_buffersink_get_h;
using AVFilterStubs::av_buffersink_get_sample_aspect_ratio;
using AVFilterStubs::av_buffersink_get_sample_rate;
using AVFilterStubs::av_buffersink_get_side_data;
using AVFilterStubs::av_buffersink_get_time_base;
using AVFilterStubs::av_buffersink_get_w;
using AVFilterStubs::av_buffersrc_add_frame;
using AVFilterStubs::av_buffersrc_parameters_alloc;
using AVFilterStubs::av_buffersrc_parameters_set;
using AVFilterStubs::avfilter_filter_pad_count;
using AVFilterStubs::avfilter_get_by_name;
using AVFilterStubs::avfilter_graph_alloc;
using AVFilterStubs::avfilter_graph_alloc_filter;
using AVFilterStubs::avfilter_graph_config;
using AVFilterStubs::avfilter_graph_create_filter;
using AVFilterStubs::avfilter_graph_free;
using AVFilterStubs::avfilter_graph_segment_apply;
using AVFilterStubs::avfilter_graph_segment_create_filters;
using AVFilterStubs::avfilter_graph_segment_free;
using AVFilterStubs::avfilter_graph_segment_parse;
using AVFilterStubs::avfilter_graph_set_auto_convert;
using AVFilterStubs::avfilter_init_dict;
using AVFilterStubs::avfilter_init_str;
using AVFilterStubs::avfilter_inout_free;
using AVFilterStubs::avfilter_link;
using AVFilterStubs::avfilter_pad_get_name;
using AVFilterStubs::avfilter_pad_get_type;
using AVFormatStubs::avio_closep;
using AVFormatStubs::avio_open2;
using AVFormatStubs::avio_read;
using AVFormatStubs::avio_size;

using FFmpegHeader::atomic_load;
using FFmpegSched::SCH_ENC;
using FFmpegSched::SCH_FILTER_IN;
using FFmpegSched::SCH_FILTER_OUT;
using FFmpegSched::TSchedulerNode;

namespace {

// ---- Small helpers --------------------------------------------------------------------------

const char* MediaTypeName(AVMediaType t) {
  const char* s = av_get_media_type_string(t);
  return s ? s : "unknown";
}

// Appends "key=value:" when the output is fixed to one value, else "key=a|b|...:" for the
// list it accepts (AIsEnd marks the list's terminator), else nothing: the argument text
// of the format filters that end a sink chain.
template <class T, class TName, class TIsEnd>
void AppendChoice(std::string& AArgs, const char* AKey, bool AFixed, const T& AValue,
                  const T* AList, TIsEnd AIsEnd, TName AName) {
  // With neither a fixed value nor a list the key is left out entirely, so the format filter
  // leaves that property open; for example pix_fmts with format -1 and no formats list appends
  // nothing.
  if (!AFixed && !AList) return;
  AArgs += AKey;
  AArgs += '=';
  if (AFixed) {
    AArgs += AName(AValue);
  } else {
    // Worked example: a list {yuv420p, nv12, terminator} gives "pix_fmts=yuv420p|nv12:", while a
    // fixed yuv420p gives "pix_fmts=yuv420p:". The trailing colon is kept, and callers only test
    // whether the whole text is empty.
    for (const T* p = AList; !AIsEnd(*p); p++) {
      if (p != AList) AArgs += '|';
      AArgs += AName(*p);
    }
  }
  AArgs += ':';
}

std::string LayoutName(const AVChannelLayout& ALayout) {
  char buf[256];
  // On failure the buffer is cleared, so the result is an empty name rather than whatever bytes
  // the stack held.
  if (av_channel_layout_describe(&ALayout, buf, sizeof(buf)) < 0) buf[0] = 0;
  return buf;
}

// ---- Log classes ----------------------------------------------------------------------------

const char* FgItemName(void* obj) { return static_cast<TFilterGraphPriv*>(obj)->log_name; }
const char* OfItemName(void* obj) { return static_cast<TOutputFilterPriv*>(obj)->log_name; }

// Builds the AVClass that av_log reads from a context: item_name supplies the per-object log_name,
// and a non-zero parent_log_context_offset lets the logger find a parent context stored inside the
// object.
AVClass MakeClass(const char* AName, const char* (*AItemName)(void*), int AParentOffset) {
  AVClass c{};
  c.class_name = AName;
  c.item_name = AItemName;
  c.version = LIBAVUTIL_VERSION_INT;
  c.parent_log_context_offset = AParentOffset;
  c.category = AV_CLASS_CATEGORY_FILTER;
  return c;
}

// The graph class has offset 0, so it has no parent. An output's parent is its log_parent field:
// ofilter_alloc sets it to the graph, and ofilter_bind_enc clears it for simple graphs.
const AVClass CFilterGraphClass = MakeClass("FilterGraph", FgItemName, 0);
const AVClass COutputFilterClass = MakeClass(
    "OutputFilter", OfItemName, static_cast<int>(offsetof(TOutputFilterPriv, log_parent)));

// ---- Allocation -----------------------------------------------------------------------------

TInputFilter* ifilter_alloc(TFilterGraph* fg) {
  // The element is appended to fg->inputs and the count is read back as already incremented, so
  // this input's index is nb_inputs - 1.
  auto* ifp = static_cast<TInputFilterPriv*>(
      CmdUtils::allocate_array_elem(&fg->inputs, sizeof(TInputFilterPriv), fg->nb_inputs));
  if (!ifp) return nullptr;

  ifp->frame = av_frame_alloc();
  if (!ifp->frame) return nullptr;

  ifp->ifilter.graph = fg;
  ifp->ifilter.index = fg->nb_inputs - 1;
  // A negative format marks the input's parameters as not yet known; ifilter_has_all_input_formats
  // stays false while any input still has one.
  ifp->format = -1;
  ifp->color_space = AVCOL_SPC_UNSPECIFIED;
  ifp->color_range = AVCOL_RANGE_UNSPECIFIED;
  // No trimming until a binding asks for it: a zero start would cut frames with
  // negative timestamps, a zero duration would insert a useless trim filter.
  ifp->opts.trim_start_us = AV_NOPTS_VALUE;
  ifp->opts.trim_end_us = INT64_MAX;

  // The queue holds AVFrame pointers, starting with room for 8 and growing on demand.
  // configure_filtergraph drains it into the new buffer source, and fg_free frees whatever is
  // left.
  ifp->frame_queue = av_fifo_alloc2(8, sizeof(AVFrame*), AV_FIFO_FLAG_AUTO_GROW);
  if (!ifp->frame_queue) return nullptr;
  return &ifp->ifilter;
}

TOutputFilter* ofilter_alloc(TFilterGraph* fg, AVMediaType type) {
  auto* ofp = static_cast<TOutputFilterPriv*>(
      CmdUtils::allocate_array_elem(&fg->outputs, sizeof(TOutputFilterPriv), fg->nb_outputs));
  if (!ofp) return nullptr;

  ofp->ofilter.class_ = &COutputFilterClass;
  ofp->log_parent = fg;
  ofp->ofilter.graph = fg;
  ofp->ofilter.type_ = type;
  // A format of -1 and unspecified colours mean no fixed choice, so the configure_output functions
  // emit no fixed key for them. After avfilter_graph_config they are overwritten with what the
  // sink negotiated.
  ofp->format = -1;
  ofp->color_space = AVCOL_SPC_UNSPECIFIED;
  ofp->color_range = AVCOL_RANGE_UNSPECIFIED;
  ofp->ofilter.index = fg->nb_outputs - 1;
  // as for inputs: an output bound to another graph is not trimmed
  ofp->trim_start_us = AV_NOPTS_VALUE;
  ofp->trim_duration_us = INT64_MAX;
  // The log name is the first letter of the media type plus the index: the first video output is
  // "vo0", the third audio output "ao2". Binding later appends ".name" to it or replaces it.
  std::snprintf(ofp->log_name, sizeof(ofp->log_name), "%co%d", MediaTypeName(type)[0],
                ofp->ofilter.index);
  return &ofp->ofilter;
}

// "filter" when the filter has several pads on that side, else "filter:pad".
char* describe_filter_link(AVFilterInOut* inout, bool in) {
  AVFilterContext* ctx = inout->filter_ctx;
  const AVFilterPad* pads = in ? ctx->input_pads : ctx->output_pads;
  const unsigned nb_pads = in ? ctx->nb_inputs : ctx->nb_outputs;
  // The name comes from av_strdup or av_asprintf and is owned by the filter record, which fg_free
  // releases; a null result is treated by callers as out of memory. A filter with one pad on that
  // side named p gives "f:p".
  if (nb_pads > 1) return av_strdup(ctx->filter->name);
  return av_asprintf("%s:%s", ctx->filter->name, avfilter_pad_get_name(pads, inout->pad_idx));
}

// ---- Parsing with options -------------------------------------------------------------------

// Reads a whole file for a binary option: 0 with data/len, or a negative error.
int read_binary(void* logctx, const char* path, std::uint8_t** data, int* len) {
  AVIOContext* io = nullptr;
  std::int64_t fsize;
  int ret;

  *data = nullptr;
  *len = 0;

  // The path is opened through libavformat's I/O layer; on failure nothing has been allocated, so
  // the function returns at once with data null and len 0.
  ret = avio_open2(&io, path, AVIO_FLAG_READ, nullptr, nullptr);
  if (ret < 0) {
    av_log(logctx, AV_LOG_ERROR, "Cannot open file \"%s\": %s\n", path, ErrText(ret).c_str());
    return ret;
  }

  fsize = avio_size(io);
  // The size must be known and fit an int, because avio_read and av_opt_set_bin take int lengths;
  // a source that reports no size gives a negative value and is refused.
  if (fsize < 0 || fsize > INT_MAX) {
    av_log(logctx, AV_LOG_ERROR, "Cannot obtain size of file %s\n", path);
    ret = AVERROR(EIO);
    goto fail;
  }

  *data = static_cast<std::uint8_t*>(av_malloc(fsize));
  if (!*data) {
    ret = AVERROR(ENOMEM);
    goto fail;
  }

  ret = avio_read(io, *data, static_cast<int>(fsize));
  // A short read counts as failure because the option needs the whole file; a positive short count
  // is turned into EIO.
  if (ret != fsize) {
    av_log(logctx, AV_LOG_ERROR, "Error reading file %s\n", path);
    ret = ret < 0 ? ret : AVERROR(EIO);
    goto fail;
  }

  *len = static_cast<int>(fsize);
  ret = 0;
// Every path closes the I/O context here. On failure the buffer is freed and len zeroed, so the
// caller never holds a partial buffer.
fail:
  avio_closep(&io);
  if (ret < 0) {
    av_freep(data);
    *len = 0;
  }
  return ret;
}

// Sets one option of a filter. A key of the form "/name" that names no option itself
// loads the value of option "name" from the file the value names: binary options take
// the bytes, others the text.
int filter_opt_apply(void* logctx, AVFilterContext* f, const char* key, const char* val) {
  const AVOption* o = nullptr;
  int ret;

  // The key is first tried as an ordinary option, with child objects searched too; most keys end
  // here.
  ret = av_opt_set(f, key, val, AV_OPT_SEARCH_CHILDREN);
  if (ret >= 0) return 0;

  // Worked example: key "/k" with value "f.txt". av_opt_set fails with option-not-found for "/k",
  // then "k" is looked up. If it exists, f.txt is read and its content becomes the value of "k".
  if (ret == AVERROR_OPTION_NOT_FOUND && key[0] == '/')
    o = av_opt_find(f, key + 1, nullptr, 0, AV_OPT_SEARCH_CHILDREN);
  // For any other first failure, or a key without the leading slash, o stays null and the original
  // error is reported under the original key.
  if (!o) goto err_apply;

  // from here on the value is a file name and the key (without '/') the option
  key++;

  if (o->type == AV_OPT_TYPE_BINARY) {
    std::uint8_t* data;
    int len;

    ret = read_binary(logctx, val, &data, &len);
    if (ret < 0) goto err_load;

    ret = av_opt_set_bin(f, key, data, len, AV_OPT_SEARCH_CHILDREN);
    av_freep(&data);
  } else {
    // Non-binary options get the file's text as a string for av_opt_set; the buffer is released
    // with av_freep once the option holds its own value.
    char* data = CmdUtils::file_read(val);
    if (!data) {
      ret = AVERROR(EIO);
      goto err_load;
    }

    ret = av_opt_set(f, key, data, AV_OPT_SEARCH_CHILDREN);
    av_freep(&data);
  }
  if (ret < 0) goto err_apply;

  return 0;

err_apply:
  av_log(logctx, AV_LOG_ERROR, "Error applying option \"%s\" to filter \"%s\": %s\n", key,
            f->filter->name, ErrText(ret).c_str());
  return ret;
err_load:
  av_log(logctx, AV_LOG_ERROR, "Error loading value for option \"%s\" from file \"%s\"\n", key,
            val);
  return ret;
}

int graph_opts_apply(void* logctx, AVFilterGraphSegment* seg) {
  for (size_t i = 0; i < seg->nb_chains; i++) {
    AVFilterChain* ch = seg->chains[i];

    for (size_t j = 0; j < ch->nb_filters; j++) {
      AVFilterParams* p = ch->filters[j];
      const AVDictionaryEntry* e = nullptr;

      // Options are applied to filter instances, so each filter must already exist;
      // avfilter_graph_segment_create_filters has run before this.
      Platform::Check(p->filter != nullptr, CUnit, 839);

      // Each entry goes through filter_opt_apply on its own, so the "/name" file form works per
      // key. The first failure stops the whole segment.
      while ((e = av_dict_iterate(p->opts, e))) {
        const int ret = filter_opt_apply(logctx, p->filter, e->key, e->value);
        if (ret < 0) return ret;
      }

      // The applied options are freed so that avfilter_graph_segment_apply does not find them and
      // apply them a second time.
      av_dict_free(&p->opts);
    }
  }
  return 0;
}

// Parses desc into graph, creates its filters (with a hardware device for those that use
// one), applies their options and links them; the unconnected pads come back in
// inputs/outputs.
int graph_parse(void* logctx, AVFilterGraph* graph, const char* desc, AVFilterInOut** inputs,
                AVFilterInOut** outputs, AVBufferRef* hw_device) {
  AVFilterGraphSegment* seg = nullptr;
  int ret;

  *inputs = nullptr;
  *outputs = nullptr;

  // The order is parse, create instances, attach devices, set options, then apply (which
  // initialises and links). A device or option must be in place before the library initialises the
  // filter.
  ret = avfilter_graph_segment_parse(graph, desc, 0, &seg);
  if (ret < 0) return ret;

  ret = avfilter_graph_segment_create_filters(seg, 0);
  if (ret < 0) goto fail;

  // Only filters flagged as using a hardware device get one, and each gets its own reference to
  // the shared device.
  if (hw_device) {
    for (unsigned i = 0; i < graph->nb_filters; i++) {
      AVFilterContext* f = graph->filters[i];

      if (!(f->filter->flags & AVFILTER_FLAG_HWDEVICE)) continue;
      f->hw_device_ctx = av_buffer_ref(hw_device);
      if (!f->hw_device_ctx) {
        ret = AVERROR(ENOMEM);
        goto fail;
      }
    }
  }

  ret = graph_opts_apply(logctx, seg);
  if (ret < 0) goto fail;

  // Success also falls through to the label: the segment is only a description and is freed, while
  // the filters belong to the graph.
  ret = avfilter_graph_segment_apply(seg, 0, inputs, outputs);

fail:
  avfilter_graph_segment_free(&seg);
  return ret;
}

// ---- Binding helpers ------------------------------------------------------------------------

// Copies the wanted layout; a layout of unknown order is replaced by the first allowed
// layout with as many channels, else by the default layout for that count.
int set_channel_layout(TOutputFilterPriv* f, const AVChannelLayout* layouts_allowed,
                       const AVChannelLayout* layout_requested) {
  int i, err;

  // A layout with a known channel order, for example stereo, is copied unchanged; the allowed list
  // is not consulted.
  if (layout_requested->order != AV_CHANNEL_ORDER_UNSPEC) {
    // a layout with a known order is taken as it is
    err = av_channel_layout_copy(&f->ch_layout, layout_requested);
    return err < 0 ? err : 0;
  }

  // a channel count without a layout: take the first allowed one of that count
  if (layouts_allowed) {
    // The allowed list ends at an entry with zero channels. Requesting 2 unordered channels
    // against {mono, stereo, 5.1} stops at stereo and copies it.
    for (i = 0; layouts_allowed[i].nb_channels; i++) {
      if (layouts_allowed[i].nb_channels == layout_requested->nb_channels) break;
    }
    if (layouts_allowed[i].nb_channels) {
      err = av_channel_layout_copy(&f->ch_layout, &layouts_allowed[i]);
      return err < 0 ? err : 0;
    }
  }

  // nothing allowed matches: the default layout for the count
  av_channel_layout_default(&f->ch_layout, layout_requested->nb_channels);
  return 0;
}

// Binds one unbound input of a complex graph from its label. "dec:N" selects a decoder; a label
// equal to another graph's unbound output label selects that output; otherwise the label is read
// as "file[:specifier]". An input without a label takes an unused input stream of its type.
int fg_complex_bind_input(TFilterGraph* fg, TInputFilter* ifilter) {
  TBaseFFmpeg* Owner = fg->Owner;
  const AVMediaType type = ifilter->type_;
  TViewSpecifier vs{};
  PInputStream ist = nullptr;
  int ret;

  vs.type_ = FFmpegHeader::VIEW_SPECIFIER_TYPE_NONE;

  if (ifilter->linklabel && !std::strncmp(ifilter->linklabel, "dec:", 4)) {
    char* p;
    // strtol with base 0 also accepts hex and octal forms. For "dec:1:x", dec_idx is 1 and p stops
    // at the colon, so "x" is what the view specifier parser sees.
    const long dec_idx = std::strtol(ifilter->linklabel + 4, &p, 0);

    // The index must name an existing decoder, so Fdecoders can be indexed safely below.
    if (dec_idx < 0 || dec_idx >= Owner->Fnb_decoders) {
      av_log(fg, AV_LOG_ERROR, "Invalid decoder index %d in filtergraph description %s\n",
                static_cast<int>(dec_idx), fg->graph_desc);
      return AVERROR(EINVAL);
    }

    // Only video inputs take a view specifier; for audio, anything after the index is ignored
    // here.
    if (type == AVMEDIA_TYPE_VIDEO) {
      const char* rest = (*p == ':') ? p + 1 : p;
      ret = FFmpegOpt::parse_view_specifier(fg, vs, rest);
      if (ret < 0) return ret;
    }

    ret = ifilter_bind_dec(ifilter, Owner->Fdecoders[dec_idx], &vs);
    if (ret < 0)
      av_log(fg, AV_LOG_ERROR, "Error binding a decoder to filtergraph input %s\n",
                ifilter->name);
    return ret;
  } else if (ifilter->linklabel) {
    // an unbound output of another graph with this label comes first
    for (int i = 0; i < Owner->Fnb_filtergraphs; i++) {
      TFilterGraph* fg_src = Owner->Ffiltergraphs[i];

      if (fg == fg_src) continue;

      for (int j = 0; j < fg_src->nb_outputs; j++) {
        TOutputFilter* ofilter = fg_src->outputs[j];

        if (!ofilter->bound && ofilter->linklabel &&
            !std::strcmp(ofilter->linklabel, ifilter->linklabel)) {
          av_log(fg, AV_LOG_VERBOSE, "Binding input with label '%s' to filtergraph output %d:%d\n",
                    ifilter->linklabel, i, j);

          ret = ifilter_bind_fg(ifilter, fg_src, j);
          if (ret < 0)
            av_log(fg, AV_LOG_ERROR, "Error binding filtergraph input %s\n", ifilter->linklabel);
          return ret;
        }
      }
    }

    // else a stream of an input file: "<file index>[:<stream specifier>]"
    char* p;
    // For example "1:v:0" gives file 1 with specifier "v:0", and a bare "1" gives file 1 with an
    // empty specifier.
    const long file_idx = std::strtol(ifilter->linklabel, &p, 0);
    if (file_idx < 0 || file_idx >= Owner->Fnb_input_files) {
      av_log(fg, AV_LOG_FATAL, "Invalid file index %d in filtergraph description %s.\n",
                static_cast<int>(file_idx), fg->graph_desc);
      return AVERROR(EINVAL);
    }
    AVFormatContext* s = Owner->Finput_files[file_idx]->ctx;
    const char* spec = (*p == ':') ? p + 1 : p;

    CmdUtils::TStreamSpecifier ss{};
    // The specifier is parsed once and reused for every stream of the file; it owns memory
    // released by stream_specifier_uninit on each path below.
    ret = CmdUtils::stream_specifier_parse(&ss, spec, 1, fg);
    if (ret < 0) {
      av_log(fg, AV_LOG_ERROR, "Invalid stream specifier: %s\n", p);
      return ret;
    }

    if (type == AVMEDIA_TYPE_VIDEO) {
      // For video, whatever the stream specifier left unparsed is read as a view specifier.
      const char* rest = ss.remainder ? ss.remainder : "";
      ret = FFmpegOpt::parse_view_specifier(fg, vs, rest);
      if (ret < 0) {
        CmdUtils::stream_specifier_uninit(&ss);
        return ret;
      }
    }

    // The first matching stream wins. Subtitle streams are accepted for video inputs, where they
    // are painted onto a canvas (sub2video).
    for (unsigned i = 0; i < s->nb_streams; i++) {
      const AVMediaType stream_type = s->streams[i]->codecpar->codec_type;
      if (stream_type != type &&
          !(stream_type == AVMEDIA_TYPE_SUBTITLE && type == AVMEDIA_TYPE_VIDEO))
        continue;
      if (CmdUtils::stream_specifier_match(&ss, s, s->streams[i], fg)) {
        ist = Owner->Finput_files[file_idx]->streams[i];
        break;
      }
    }
    CmdUtils::stream_specifier_uninit(&ss);
    if (!ist) {
      av_log(fg, AV_LOG_FATAL,
                "Stream specifier '%s' in filtergraph description %s matches no streams.\n", spec,
                fg->graph_desc);
      return AVERROR(EINVAL);
    }

    av_log(fg, AV_LOG_VERBOSE, "Binding input with label '%s' to input stream %d:%d\n",
              ifilter->linklabel, ist->file_->index, ist->index);
  } else {
    // Unlabeled inputs take the first unused input stream of the pad's type that the demuxer
    // reports.
    ist = FFmpegDemux::ist_find_available(Owner, type);
    if (!ist) {
      av_log(fg, AV_LOG_FATAL,
                "Cannot find an unused %s input stream to feed the unlabeled input pad %s.\n",
                MediaTypeName(type), ifilter->name);
      return AVERROR(EINVAL);
    }

    av_log(fg, AV_LOG_VERBOSE, "Binding unlabeled input %d to input stream %d:%d\n",
              ifilter->index, ist->file_->index, ist->index);
  }

  // Stream inputs from either branch end here, with vs still of type NONE unless a view was parsed
  // above.
  ret = ifilter_bind_ist(ifilter, ist, &vs);
  if (ret < 0) {
    av_log(fg, AV_LOG_ERROR, "Error binding an input stream to complex filtergraph input %s.\n",
              ifilter->name);
    return ret;
  }
  return 0;
}

// ---- Configuration --------------------------------------------------------------------------

// Creates an instance of f named inst_name with args, links the chain's end (last_filter,
// pad pad_idx) to it, and makes it the chain's end.
int append_filter(AVFilterGraph* graph, AVFilterContext*& last_filter, int& pad_idx,
                  const AVFilter* f, const char* inst_name, const char* args) {
  AVFilterContext* ctx;
  // The instance is created and initialised with args, then linked from the chain's end to its
  // first input pad. The chain's end moves only after both succeed.
  int ret = avfilter_graph_create_filter(&ctx, f, inst_name, args, nullptr, graph);
  if (ret < 0) return ret;

  ret = avfilter_link(last_filter, pad_idx, ctx, 0);
  if (ret < 0) return ret;

  last_filter = ctx;
  // Every filter this unit appends has its single output on pad 0, so the next link starts there.
  pad_idx = 0;
  return 0;
}

// Appends filter_name (the instance is named like the filter) with args to the chain.
int insert_filter(AVFilterGraph* graph, AVFilterContext** last_filter, int* pad_idx,
                  const char* filter_name, const char* args) {
  // A missing filter is an internal error here, because the names passed in are fixed filters
  // expected to be built into libavfilter.
  const AVFilter* f = avfilter_get_by_name(filter_name);
  if (!f) return AVERROR_BUG;
  return append_filter(graph, *last_filter, *pad_idx, f, filter_name, args);
}

int insert_trim(AVFilterGraph* graph, std::int64_t start_time, std::int64_t duration,
                AVFilterContext** last_filter, int* pad_idx, const char* filter_name) {
  AVFilterContext* ctx;
  int ret = 0;

  // INT64_MAX duration and AV_NOPTS_VALUE start are the "no trim" pair set at allocation, so
  // untrimmed chains get no filter at all.
  if (duration == INT64_MAX && start_time == AV_NOPTS_VALUE) return 0;

  // The media type of the chain's end pad chooses between trim and atrim, so one helper serves
  // both chains.
  const AVMediaType type = avfilter_pad_get_type((*last_filter)->output_pads, *pad_idx);
  const char* name = (type == AVMEDIA_TYPE_VIDEO) ? "trim" : "atrim";

  const AVFilter* trim = avfilter_get_by_name(name);
  if (!trim) {
    av_log(nullptr, AV_LOG_ERROR, "%s filter not present, cannot limit recording time.\n", name);
    return AVERROR_FILTER_NOT_FOUND;
  }

  // The filter is allocated uninitialised because its options must be set before avfilter_init_str
  // runs.
  ctx = avfilter_graph_alloc_filter(graph, trim, filter_name);
  if (!ctx) return AVERROR(ENOMEM);

  // The integer options take microsecond values, matching the _us fields. Only the values that are
  // set are written, so a start without a duration leaves atrim unbounded at the end.
  if (duration != INT64_MAX)
    ret = av_opt_set_int(ctx, "durationi", duration, AV_OPT_SEARCH_CHILDREN);
  if (ret >= 0 && start_time != AV_NOPTS_VALUE)
    ret = av_opt_set_int(ctx, "starti", start_time, AV_OPT_SEARCH_CHILDREN);
  if (ret < 0) {
    av_log(ctx, AV_LOG_ERROR, "Error configuring the %s filter\n", name);
    return ret;
  }

  ret = avfilter_init_str(ctx, nullptr);
  if (ret < 0) return ret;

  ret = avfilter_link(*last_filter, *pad_idx, ctx, 0);
  if (ret < 0) return ret;

  *last_filter = ctx;
  *pad_idx = 0;
  return 0;
}

// "key=value" pairs joined by sep.
std::string DictToString(const AVDictionary* d, char sep) {
  // Entries are joined in the dictionary's iteration order: {a=1, b=2} with ':' gives "a=1:b=2",
  // and an empty dictionary gives "".
  std::string s;
  const AVDictionaryEntry* e = nullptr;
  while ((e = av_dict_iterate(d, e))) {
    if (!s.empty()) s += sep;
    s += e->key;
    s += '=';
    s += e->value;
  }
  return s;
}

// The output's sink (buffersink or abuffersink), named "out_" and the output's name.
int create_sink(AVFilterGraph* graph, TOutputFilter* ofilter, const char* sink) {
  char name[255];
  // An output named "x" gets a sink named "out_x"; the sink context is stored in ofilter->filter,
  // where configure_filtergraph later reads the negotiated values.
  std::snprintf(name, sizeof(name), "out_%s", ofilter->name);
  return avfilter_graph_create_filter(&ofilter->filter, avfilter_get_by_name(sink), name,
                                         nullptr, nullptr, graph);
}

int configure_output_video_filter(TFilterGraph* /*fg*/, AVFilterGraph* graph, TOutputFilter* ofilter,
                                  AVFilterInOut* out) {
  TOutputFilterPriv* ofp = ofp_from_ofilter(ofilter);
  AVFilterContext* last_filter = out->filter_ctx;
  int pad_idx = out->pad_idx;
  int ret;
  char name[255];

  ret = create_sink(graph, ofilter, "buffersink");
  if (ret < 0) return ret;

  // A scaler is added only if a size was requested and autoscaling is allowed. For 1280x0 with
  // sws_opts {flags=bicubic} the arguments are "1280:0:flags=bicubic"; scale treats 0 as "keep the
  // input dimension".
  if ((ofp->width || ofp->height) && (ofp->flags & OFILTER_FLAG_AUTOSCALE)) {
    std::string args = std::to_string(ofp->width) + ":" + std::to_string(ofp->height);
    if (av_dict_count(ofp->sws_opts)) args += ":" + DictToString(ofp->sws_opts, ':');

    std::snprintf(name, sizeof(name), "scaler_out_%s", ofilter->name);
    ret = append_filter(graph, last_filter, pad_idx, avfilter_get_by_name("scale"), name,
                        args.c_str());
    if (ret < 0) return ret;
  }

  // With conversions disabled, an output must not carry a list of formats without a fixed one; the
  // check enforces this.
  Platform::Check(!(ofp->flags & OFILTER_FLAG_DISABLE_CONVERT) || ofp->format != -1 ||
                      !ofp->formats,
                  CUnit, 2180);

  std::string args;
  AppendChoice(args, "pix_fmts", ofp->format != -1, ofp->format, ofp->formats,
               [](std::int32_t v) { return v == AV_PIX_FMT_NONE; },
               [](std::int32_t v) {
                 return NameOrUnknown(av_get_pix_fmt_name(static_cast<AVPixelFormat>(v)));
               });
  AppendChoice(args, "color_spaces", ofp->color_space != AVCOL_SPC_UNSPECIFIED, ofp->color_space,
               ofp->color_spaces, [](AVColorSpace v) { return v == AVCOL_SPC_UNSPECIFIED; },
               [](AVColorSpace v) { return NameOrUnknown(av_color_space_name(v)); });
  AppendChoice(args, "color_ranges", ofp->color_range != AVCOL_RANGE_UNSPECIFIED, ofp->color_range,
               ofp->color_ranges, [](AVColorRange v) { return v == AVCOL_RANGE_UNSPECIFIED; },
               [](AVColorRange v) { return NameOrUnknown(av_color_range_name(v)); });

  // The format filter is added only when some property is constrained. The chain reads scale,
  // format, trim, sink, so trimming sees frames already in the output format.
  if (!args.empty()) {
    ret = append_filter(graph, last_filter, pad_idx, avfilter_get_by_name("format"), "format",
                        args.c_str());
    if (ret < 0) return ret;
  }

  std::snprintf(name, sizeof(name), "trim_out_%s", ofilter->name);
  ret = insert_trim(graph, ofp->trim_start_us, ofp->trim_duration_us, &last_filter, &pad_idx, name);
  if (ret < 0) return ret;

  // Linking the chain's end into the sink completes this output; avfilter_graph_config later
  // checks that every pad is connected.
  return avfilter_link(last_filter, pad_idx, ofilter->filter, 0);
}

int configure_output_audio_filter(TFilterGraph* fg, AVFilterGraph* graph, TOutputFilter* ofilter,
                                  AVFilterInOut* out) {
  TFilterGraphPriv* fgp = fgp_from_fg(fg);
  TOutputFilterPriv* ofp = ofp_from_ofilter(ofilter);
  AVFilterContext* last_filter = out->filter_ctx;
  int pad_idx = out->pad_idx;
  int ret;
  char name[255];

  ret = create_sink(graph, ofilter, "abuffersink");
  if (ret < 0) return ret;

  std::string args;
  AppendChoice(args, "sample_fmts", ofp->format != -1, ofp->format, ofp->formats,
               [](std::int32_t v) { return v == AV_SAMPLE_FMT_NONE; },
               [](std::int32_t v) {
                 return NameOrUnknown(av_get_sample_fmt_name(static_cast<AVSampleFormat>(v)));
               });
  // A sample rate of 0 means "not fixed", and 0 also ends the list of allowed rates.
  AppendChoice(args, "sample_rates", ofp->sample_rate != 0, ofp->sample_rate, ofp->sample_rates,
               [](std::int32_t v) { return v == 0; },
               [](std::int32_t v) { return std::to_string(v); });
  // A valid layout is fixed; otherwise the allowed list, ended by a zero-channel entry, is
  // offered. A full example: "sample_fmts=s16:sample_rates=48000:channel_layouts=stereo:".
  AppendChoice(args, "channel_layouts", av_channel_layout_check(&ofp->ch_layout) != 0,
               ofp->ch_layout, ofp->ch_layouts,
               [](const AVChannelLayout& v) { return v.nb_channels == 0; }, LayoutName);

  if (!args.empty()) {
    std::snprintf(name, sizeof(name), "format_out_%s", ofilter->name);
    ret = append_filter(graph, last_filter, pad_idx, avfilter_get_by_name("aformat"), name,
                        args.c_str());
    if (ret < 0) return ret;
  }

  // apad keeps producing samples after its input ends, so the graph is marked as having sources,
  // as fg_create does when apad appears in the description.
  if (ofilter->apad) {
    av_log(ofp, AV_LOG_INFO, "%s is forwarded to lavfi similarly to -af %s=%s.\n", "-apad",
              "apad", ofilter->apad);
    ret = insert_filter(graph, &last_filter, &pad_idx, "apad", ofilter->apad);
    if (ret < 0) return ret;
    fgp->have_sources = 1;
  }

  // The trim comes after apad, so the padding is cut at the requested duration rather than running
  // on forever.
  std::snprintf(name, sizeof(name), "trim for output %s", ofilter->name);
  ret = insert_trim(graph, ofp->trim_start_us, ofp->trim_duration_us, &last_filter, &pad_idx, name);
  if (ret < 0) return ret;

  return avfilter_link(last_filter, pad_idx, ofilter->filter, 0);
}

int configure_output_filter(TFilterGraph* fg, AVFilterGraph* graph, TOutputFilter* ofilter,
                            AVFilterInOut* out) {
  // Only video and audio outputs have sink chains; any other type throws.
  switch (ofilter->type_) {
    case AVMEDIA_TYPE_VIDEO: return configure_output_video_filter(fg, graph, ofilter, out);
    case AVMEDIA_TYPE_AUDIO: return configure_output_audio_filter(fg, graph, ofilter, out);
    default: throw CmdUtils::FFmpegException("Never occur");
  }
}

void sub2video_prepare(TInputFilterPriv* ifp) {
  // INT64_MIN timestamps mean no subtitle is on the canvas yet; this runs for every graph
  // configuration, so a rebuilt graph starts from a blank canvas.
  ifp->sub2video_last_pts = INT64_MIN;
  ifp->sub2video_end_pts = INT64_MIN;
  // the canvas is pushed (blank) with the first heartbeat or subtitle
  ifp->sub2video_initialize = 1;
}

int configure_input_video_filter(TFilterGraph* fg, AVFilterGraph* graph, TInputFilter* ifilter,
                                 AVFilterInOut* in) {
  TInputFilterPriv* ifp = ifp_from_ifilter(ifilter);
  AVFilterContext* last_filter;
  const AVFilter* buffer_filt = avfilter_get_by_name("buffer");
  const AVPixFmtDescriptor* desc;
  AVBufferSrcParameters* par;
  char name[255];
  int ret, pad_idx = 0;

  // Subtitle state is reset on each configuration, before the source is created.
  if (ifp->type_src == AVMEDIA_TYPE_SUBTITLE) sub2video_prepare(ifp);

  std::snprintf(name, sizeof(name), "graph %d input from stream %s", fg->index, ifp->opts.name);
  ifilter->filter = avfilter_graph_alloc_filter(graph, buffer_filt, name);
  if (!ifilter->filter) return AVERROR(ENOMEM);

  par = av_buffersrc_parameters_alloc();
  if (!par) return AVERROR(ENOMEM);
  par->format = ifp->format;
  par->time_base = ifp->time_base;
  par->width = ifp->width;
  par->height = ifp->height;
  // A sample aspect ratio with a non-positive denominator is passed as 0/1, which the buffer
  // source takes as unknown.
  par->sample_aspect_ratio =
      ifp->sample_aspect_ratio.den > 0 ? ifp->sample_aspect_ratio : AVRational{0, 1};
  par->frame_rate = ifp->opts.framerate;
  par->color_space = ifp->color_space;
  par->color_range = ifp->color_range;
  par->hw_frames_ctx = ifp->hw_frames_ctx;
  par->side_data = ifp->side_data;
  par->nb_side_data = ifp->nb_side_data;
  // av_freep releases only the parameter struct; the frames context and side data it pointed to
  // stay owned by ifp.
  ret = av_buffersrc_parameters_set(ifilter->filter, par);
  av_freep(&par);
  if (ret < 0) return ret;

  ret = avfilter_init_dict(ifilter->filter, nullptr);
  if (ret < 0) return ret;

  last_filter = ifilter->filter;

  // The descriptor is needed to tell hardware frames apart, because rotation filters are inserted
  // only for software formats.
  desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(ifp->format));
  Platform::Check(desc != nullptr, CUnit, 2445);

  if (ifp->opts.flags & IFILTER_FLAG_CROP) {
    // six values of up to ten digits each: the text is sized to them
    const std::string crop_desc =
        Platform::Format("w=iw-%u-%u:h=ih-%u-%u:x=%u:y=%u", ifp->opts.crop_left,
                         ifp->opts.crop_right, ifp->opts.crop_top, ifp->opts.crop_bottom,
                         ifp->opts.crop_left, ifp->opts.crop_top);
    ret = insert_filter(graph, &last_filter, &pad_idx, "crop", crop_desc.c_str());
    if (ret < 0) return ret;
  }

  // the display matrix is applied by filters only for software frames
  ifp->displaymatrix_applied = 0;
  // Angles within one degree of 90, 180 or 270 use exact transposes and flips; any other angle
  // uses the rotate filter. Matrix entries 0, 3 and 4 tell whether the picture is also mirrored.
  if ((ifp->opts.flags & IFILTER_FLAG_AUTOROTATE) && !(desc->flags & AV_PIX_FMT_FLAG_HWACCEL)) {
    const std::int32_t* displaymatrix = ifp->displaymatrix;
    // without a matrix there is nothing to turn (and no angle to compute)
    const double theta =
        CmdUtils::get_rotation(ifp->displaymatrix_present ? displaymatrix : nullptr);

    if (std::fabs(theta - 90) < 1.0) {
      // For example, at 90 degrees a positive entry 3 means the picture is also mirrored, and
      // cclock_flip undoes both.
      ret = insert_filter(graph, &last_filter, &pad_idx, "transpose",
                          displaymatrix[3] > 0 ? "cclock_flip" : "clock");
    } else if (std::fabs(theta - 180) < 1.0) {
      if (displaymatrix[0] < 0) {
        ret = insert_filter(graph, &last_filter, &pad_idx, "hflip", nullptr);
        if (ret < 0) return ret;
      }
      if (displaymatrix[4] < 0) ret = insert_filter(graph, &last_filter, &pad_idx, "vflip", nullptr);
    } else if (std::fabs(theta - 270) < 1.0) {
      ret = insert_filter(graph, &last_filter, &pad_idx, "transpose",
                          displaymatrix[3] < 0 ? "clock_flip" : "cclock");
    } else if (std::fabs(theta) > 1.0) {
      char rotate_buf[64];
      std::snprintf(rotate_buf, sizeof(rotate_buf), "%f*PI/180", theta);
      ret = insert_filter(graph, &last_filter, &pad_idx, "rotate", rotate_buf);
    } else if (std::fabs(theta) < 1.0) {
      // Near 0 degrees only a vertical mirror is left to undo, and only if a matrix was actually
      // given.
      if (ifp->displaymatrix_present && displaymatrix[4] < 0)
        ret = insert_filter(graph, &last_filter, &pad_idx, "vflip", nullptr);
    }
    if (ret < 0) return ret;

    // Queued frames later have their display matrix removed when this is set, so the turn is not
    // applied a second time downstream.
    ifp->displaymatrix_applied = 1;
  }

  std::snprintf(name, sizeof(name), "trim_in_%s", ifp->opts.name);
  ret = insert_trim(graph, ifp->opts.trim_start_us, ifp->opts.trim_end_us, &last_filter, &pad_idx,
                    name);
  if (ret < 0) return ret;

  // The trim comes last on the input side, after cropping and rotation, and links into the pad the
  // parsed graph left open.
  return avfilter_link(last_filter, 0, in->filter_ctx, in->pad_idx);
}

int configure_input_audio_filter(TFilterGraph* fg, AVFilterGraph* graph, TInputFilter* ifilter,
                                 AVFilterInOut* in) {
  TInputFilterPriv* ifp = ifp_from_ifilter(ifilter);
  AVFilterContext* last_filter;
  AVBufferSrcParameters* par;
  const AVFilter* abuffer_filt = avfilter_get_by_name("abuffer");
  char name[255];
  int ret, pad_idx = 0;

  // For example "time_base=1/48000:sample_rate=48000:sample_fmt=fltp:channel_layout=stereo". A
  // layout of unknown order is passed only as "channels=N".
  std::string args = "time_base=" + std::to_string(ifp->time_base.num) + "/" +
                     std::to_string(ifp->time_base.den) +
                     ":sample_rate=" + std::to_string(ifp->sample_rate) + ":sample_fmt=" +
                     NameOrUnknown(av_get_sample_fmt_name(static_cast<AVSampleFormat>(ifp->format)));
  if (av_channel_layout_check(&ifp->ch_layout) &&
      ifp->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
    char buf[256];
    if (av_channel_layout_describe(&ifp->ch_layout, buf, sizeof(buf)) < 0) buf[0] = 0;
    args += ":channel_layout=";
    args += buf;
  } else {
    args += ":channels=" + std::to_string(ifp->ch_layout.nb_channels);
  }

  std::snprintf(name, sizeof(name), "graph_%d_in_%s", fg->index, ifp->opts.name);
  ifilter->filter = avfilter_graph_alloc_filter(graph, abuffer_filt, name);
  if (!ifilter->filter) return AVERROR(ENOMEM);

  // For audio only side data goes through the parameter struct; everything else is in the init
  // string.
  par = av_buffersrc_parameters_alloc();
  if (!par) return AVERROR(ENOMEM);
  par->side_data = ifp->side_data;
  par->nb_side_data = ifp->nb_side_data;
  ret = av_buffersrc_parameters_set(ifilter->filter, par);
  av_freep(&par);
  if (ret < 0) return ret;

  ret = avfilter_init_str(ifilter->filter, args.c_str());
  if (ret < 0) return ret;
  last_filter = ifilter->filter;

  std::snprintf(name, sizeof(name), "trim for input stream %s", ifp->opts.name);
  ret = insert_trim(graph, ifp->opts.trim_start_us, ifp->opts.trim_end_us, &last_filter, &pad_idx,
                    name);
  if (ret < 0) return ret;

  return avfilter_link(last_filter, 0, in->filter_ctx, in->pad_idx);
}

int configure_input_filter(TFilterGraph* fg, AVFilterGraph* graph, TInputFilter* ifilter,
                           AVFilterInOut* in) {
  switch (ifilter->type_) {
    case AVMEDIA_TYPE_VIDEO: return configure_input_video_filter(fg, graph, ifilter, in);
    case AVMEDIA_TYPE_AUDIO: return configure_input_audio_filter(fg, graph, ifilter, in);
    default: throw CmdUtils::FFmpegException("Never occur");
  }
}

// The result is stored in fgp->is_meta; a graph without filters counts as meta.
bool graph_is_meta(AVFilterGraph* graph) {
  for (unsigned i = 0; i < graph->nb_filters; i++) {
    const AVFilterContext* f = graph->filters[i];

    // a graph is meta when every filter is metadata-only, a sink or a buffer source
    if (!((f->filter->flags & AVFILTER_FLAG_METADATA_ONLY) || f->nb_outputs == 0 ||
          (f->nb_inputs == 0 &&
           (!std::strcmp(f->filter->name, "buffer") || !std::strcmp(f->filter->name, "abuffer")))))
      return false;
  }
  return true;
}

}  // namespace

// ---- Set-up and binding ---------------------------------------------------------------------

int fg_create(TBaseFFmpeg* Owner, PFilterGraph* pfg, char* graph_desc,
              FFmpegSched::TScheduler* sch) {
  TFilterGraphPriv* fgp;
  TFilterGraph* fg;
  AVFilterInOut* inputs = nullptr;
  AVFilterInOut* outputs = nullptr;
  AVFilterGraph* graph = nullptr;
  int ret = 0;

  // graph_desc is owned from here on: it is freed on early failure, or stored in fg for fg_free.
  fgp = static_cast<TFilterGraphPriv*>(av_mallocz(sizeof(TFilterGraphPriv)));
  if (!fgp) {
    av_freep(&graph_desc);
    return AVERROR(ENOMEM);
  }
  fg = &fgp->fg;

  // With pfg given, the graph is handed back to the caller and not added to Owner's list, so its
  // index is -1; otherwise it is appended and its position becomes its index.
  if (pfg) {
    *pfg = fg;
    fg->index = -1;
  } else {
    ret = CmdUtils::grow_array(Owner->Ffiltergraphs, Owner->Fnb_filtergraphs,
                               Owner->Fnb_filtergraphs + 1);
    if (ret < 0) {
      av_freep(&graph_desc);
      av_freep(&fgp);
      return ret;
    }
    fg->index = Owner->Fnb_filtergraphs - 1;
    Owner->Ffiltergraphs[fg->index] = fg;
  }

  fg->class_ = &CFilterGraphClass;
  fg->Owner = Owner;
  fg->graph_desc = graph_desc;
  fgp->disable_conversions = !Owner->Fauto_conversion_filters;
  fgp->nb_threads = -1;
  fgp->sch = sch;

  // Gives names like "fc#0"; fg_create_simple later overwrites it with a stream-based name.
  std::snprintf(fgp->log_name, sizeof(fgp->log_name), "fc#%d", fg->index);

  fgp->frame = av_frame_alloc();
  fgp->frame_enc = av_frame_alloc();
  if (!fgp->frame || !fgp->frame_enc) return AVERROR(ENOMEM);

  // The graph is parsed once here only to learn which inputs and outputs it has; the
  // real one is built on the filter thread when the input formats are known.
  graph = avfilter_graph_alloc();
  if (!graph) return AVERROR(ENOMEM);
  // This graph exists only to read the pads of the description, so one thread is enough; it is
  // freed at the end.
  graph->nb_threads = 1;

  ret = graph_parse(fg, graph, fg->graph_desc, &inputs, &outputs,
                    FFmpegHW::hw_device_for_filter(Owner, Owner->Ffilter_hw_device));
  if (ret < 0) goto fail;

  for (unsigned i = 0; i < graph->nb_filters; i++) {
    const AVFilter* f = graph->filters[i]->filter;
    // A filter without input pads, and without dynamic ones, produces frames by itself, and so
    // does apad; either marks the graph as having sources.
    if ((!avfilter_filter_pad_count(f, 0) && !(f->flags & AVFILTER_FLAG_DYNAMIC_INPUTS)) ||
        !std::strcmp(f->name, "apad")) {
      fgp->have_sources = 1;
      break;
    }
  }

  for (AVFilterInOut* cur = inputs; cur; cur = cur->next) {
    TInputFilter* const ifilter = ifilter_alloc(fg);
    if (!ifilter) {
      ret = AVERROR(ENOMEM);
      goto fail;
    }

    // The label moves to the input record; clearing cur->name keeps avfilter_inout_free from
    // freeing it.
    ifilter->linklabel = cur->name;
    cur->name = nullptr;

    // Inputs are created in the order the parser lists them; configure_filtergraph relies on a
    // fresh parse of the same text listing them in that order again.
    ifilter->type_ = avfilter_pad_get_type(cur->filter_ctx->input_pads, cur->pad_idx);

    if (ifilter->type_ != AVMEDIA_TYPE_VIDEO && ifilter->type_ != AVMEDIA_TYPE_AUDIO) {
      av_log(fg, AV_LOG_FATAL, "Only video and audio filters supported currently.\n");
      ret = AVERROR(ENOSYS);
      goto fail;
    }

    ifilter->name = describe_filter_link(cur, true);
    if (!ifilter->name) {
      ret = AVERROR(ENOMEM);
      goto fail;
    }
  }

  for (AVFilterInOut* cur = outputs; cur; cur = cur->next) {
    const AVMediaType type = avfilter_pad_get_type(cur->filter_ctx->output_pads, cur->pad_idx);
    TOutputFilter* const ofilter = ofilter_alloc(fg, type);
    if (!ofilter) {
      ret = AVERROR(ENOMEM);
      goto fail;
    }

    ofilter->linklabel = cur->name;
    cur->name = nullptr;

    ofilter->name = describe_filter_link(cur, false);
    if (!ofilter->name) {
      ret = AVERROR(ENOMEM);
      goto fail;
    }
  }

  // A graph must have at least one output to connect to something; a description that ends every
  // chain in a sink is rejected.
  if (!fg->nb_outputs) {
    av_log(fg, AV_LOG_FATAL, "A filtergraph has zero outputs, this is not supported\n");
    ret = AVERROR(ENOSYS);
    goto fail;
  }

  // The scheduler returns the graph's index among its filter nodes; it is used in every
  // SCH_FILTER_IN/OUT of this graph.
  ret = FFmpegSched::sch_add_filtergraph(sch, fg->nb_inputs, fg->nb_outputs, filter_thread, fg);
  if (ret < 0) goto fail;
  fgp->sch_idx = static_cast<unsigned>(ret);
  ret = 0;

// Success also falls through to the label: the parse-only graph and the pad lists are freed, and
// the records built from them remain.
fail:
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  avfilter_graph_free(&graph);

  return ret;
}

int fg_create_simple(TBaseFFmpeg* Owner, PFilterGraph* pfg, PInputStream ist,
                     const TOutputFilterOptions* opts, unsigned sched_idx_enc,
                     FFmpegSched::TScheduler* sch, char* graph_desc) {
  TFilterGraph* fg;
  TFilterGraphPriv* fgp;
  int ret;

  // pfg is always passed here, so a simple graph is not entered in Owner's graph list.
  ret = fg_create(Owner, pfg, graph_desc, sch);
  if (ret < 0) return ret;
  fg = *pfg;
  fgp = fgp_from_fg(fg);

  fgp->is_simple = 1;

  // The log name is the stream type's first letter, then "f", then the output name: video with
  // name "x" gives "vfx".
  std::snprintf(fgp->log_name, sizeof(fgp->log_name), "%cf%s",
                MediaTypeName(ist->par->codec_type)[0], opts->name ? opts->name : "");

  // A simple graph links exactly one stream to one encoder, so the description must leave exactly
  // one input and one output open.
  if (fg->nb_inputs != 1 || fg->nb_outputs != 1) {
    av_log(fg, AV_LOG_ERROR,
              "Simple filtergraph '%s' was expected to have exactly 1 input and 1 output. "
              "However, it had %d input(s) and %d output(s). Please adjust, or use a complex "
              "filtergraph (-filter_complex) instead.\n",
              fg->graph_desc, fg->nb_inputs, fg->nb_outputs);
    return AVERROR(EINVAL);
  }
  if (fg->outputs[0]->type_ != ist->par->codec_type) {
    av_log(fg, AV_LOG_ERROR, "Filtergraph has a %s output, cannot connect it to %s output stream\n",
              MediaTypeName(fg->outputs[0]->type_), MediaTypeName(ist->par->codec_type));
    return AVERROR(EINVAL);
  }

  ret = ifilter_bind_ist(fg->inputs[0], ist, opts->vs);
  if (ret < 0) return ret;

  ret = ofilter_bind_enc(fg->outputs[0], sched_idx_enc, opts);
  if (ret < 0) return ret;

  // A negative thread count means the option was not given, and the graph keeps -1 (no per-graph
  // setting).
  if (opts->nb_threads >= 0) fgp->nb_threads = static_cast<std::int32_t>(opts->nb_threads);

  return 0;
}

int ifilter_bind_ist(PInputFilter ifilter, PInputStream ist, const TViewSpecifier* vs) {
  TInputFilterPriv* ifp = ifp_from_ifilter(ifilter);
  TFilterGraphPriv* fgp = fgp_from_fg(ifilter->graph);
  TSchedulerNode src{};
  int ret;

  // bound is set before the type check, so a failed bind still leaves the input marked as bound.
  Platform::Check(!ifp->bound, CUnit, 1017);
  ifp->bound = 1;

  // Same types connect; in addition, a subtitle stream may feed a video input, which paints
  // subtitles onto a canvas.
  if (ifilter->type_ != ist->par->codec_type &&
      !(ifilter->type_ == AVMEDIA_TYPE_VIDEO && ist->par->codec_type == AVMEDIA_TYPE_SUBTITLE)) {
    av_log(fgp, AV_LOG_ERROR, "Tried to connect %s stream to %s filtergraph input\n",
              MediaTypeName(ist->par->codec_type), MediaTypeName(ifilter->type_));
    return AVERROR(EINVAL);
  }

  ifp->type_src = ist->par->codec_type;

  ifp->opts.fallback = av_frame_alloc();
  if (!ifp->opts.fallback) return AVERROR(ENOMEM);

  // ist_filter_add fills src with the scheduler node to connect from and completes ifp->opts,
  // including the name used below.
  ret = FFmpegDemux::ist_filter_add(ifilter->graph->Owner, ist, ifilter, src, ifp->opts, vs,
                                    fgp->is_simple);
  if (ret < 0) return ret;

  av_freep(&ifilter->name);
  ifilter->name = av_strdup(ifp->opts.name);
  if (!ifilter->name) return AVERROR(EINVAL);

  ret = FFmpegSched::sch_connect(fgp->sch, src, SCH_FILTER_IN(fgp->sch_idx, ifilter->index));
  if (ret < 0) return ret;

  // For subtitles the input's parameters are set here rather than from a frame; a non-negative
  // format makes this input count as known in ifilter_has_all_input_formats.
  if (ifp->type_src == AVMEDIA_TYPE_SUBTITLE) {
    ifp->sub2video_frame = av_frame_alloc();
    if (!ifp->sub2video_frame) return AVERROR(ENOMEM);

    ifp->width = ifp->opts.sub2video_width;
    ifp->height = ifp->opts.sub2video_height;

    // The canvas is packed RGB with alpha: each rectangle brings its own palette, and
    // those need not agree, so the rectangles are painted in true colour.
    ifp->format = AV_PIX_FMT_RGB32;

    // Canvas timestamps are in AV_TIME_BASE units, microseconds.
    ifp->time_base = AV_TIME_BASE_Q;

    av_log(fgp, AV_LOG_VERBOSE, "sub2video: using %dx%d canvas\n", ifp->width, ifp->height);
  }

  return 0;
}

int ifilter_bind_dec(PInputFilter ifilter, PDecoder dec, const TViewSpecifier* vs) {
  TInputFilterPriv* ifp = ifp_from_ifilter(ifilter);
  TFilterGraphPriv* fgp = fgp_from_fg(ifilter->graph);
  TSchedulerNode src{};
  int ret;

  Platform::Check(!ifp->bound, CUnit, 1094);
  ifp->bound = 1;

  if (ifilter->type_ != dec->type_) {
    av_log(fgp, AV_LOG_ERROR, "Tried to connect %s decoder to %s filtergraph input\n",
              MediaTypeName(dec->type_), MediaTypeName(ifilter->type_));
    return AVERROR(EINVAL);
  }

  ifp->type_src = ifilter->type_;

  // dec_filter_add fills src with the decoder's scheduler node and completes ifp->opts.
  ret = FFmpegDec::dec_filter_add(dec, ifilter, &ifp->opts, vs, src);
  if (ret < 0) return ret;

  av_freep(&ifilter->name);
  ifilter->name = av_strdup(ifp->opts.name);
  if (!ifilter->name) return AVERROR(EINVAL);

  return FFmpegSched::sch_connect(fgp->sch, src, SCH_FILTER_IN(fgp->sch_idx, ifilter->index));
}

int ifilter_bind_fg(PInputFilter ifilter, PFilterGraph fg_src, int out_idx) {
  TInputFilterPriv* ifp = ifp_from_ifilter(ifilter);
  TFilterGraphPriv* fgp = fgp_from_fg(ifilter->graph);
  TFilterGraphPriv* fgp_src = fgp_from_fg(fg_src);
  TOutputFilter* ofilter_src = fg_src->outputs[out_idx];
  TOutputFilterOptions opts{};
  char name[32];
  int ret;

  Platform::Check(!ifp->bound, CUnit, 1371);
  ifp->bound = 1;

  if (ifilter->type_ != ofilter_src->type_) {
    av_log(fgp, AV_LOG_ERROR, "Tried to connect %s output to %s input\n",
              MediaTypeName(ofilter_src->type_), MediaTypeName(ifilter->type_));
    return AVERROR(EINVAL);
  }

  ifp->type_src = ifilter->type_;

  // The link is named after the receiving input, for example "fg:1:0" for input 0 of graph 1; both
  // ends take this name.
  std::snprintf(name, sizeof(name), "fg:%d:%d", ifilter->graph->index, ifilter->index);
  opts.name = name;

  // the input is named after the link, like inputs fed by streams and decoders
  av_freep(&ifp->opts.name);
  ifp->opts.name = av_strdup(name);
  if (!ifp->opts.name) return AVERROR(ENOMEM);

  // The source output is marked bound before the two graphs are connected in the scheduler.
  ret = ofilter_bind_ifilter(ofilter_src, ifilter, &opts);
  if (ret < 0) return ret;

  // This connects the source graph's output node directly to this graph's input node.
  return FFmpegSched::sch_connect(fgp->sch, SCH_FILTER_OUT(fgp_src->sch_idx, out_idx),
                                  SCH_FILTER_IN(fgp->sch_idx, ifilter->index));
}

int ofilter_bind_ifilter(POutputFilter ofilter, PInputFilter ifilter,
                         const TOutputFilterOptions* opts) {
  TOutputFilterPriv* ofp = ofp_from_ofilter(ofilter);

  Platform::Check(!ofilter->bound, CUnit, 1342);
  Platform::Check(ofilter->type_ == ifilter->type_, CUnit, 1343);

  // Freeing the label after marking the output bound means later label searches cannot match it
  // again.
  ofilter->bound = 1;
  av_freep(&ofilter->linklabel);

  av_freep(&ofilter->name);
  ofilter->name = av_strdup(opts->name);
  if (!ofilter->name) return AVERROR(EINVAL);

  // The log name gains the link name, for example "vo0.fg:1:0".
  av_strlcatf(ofp->log_name, sizeof(ofp->log_name), ".%s", ofilter->name);
  ofp->bound_to_graph = 1;
  return 0;
}

int ofilter_bind_enc(POutputFilter ofilter, unsigned sched_idx_enc,
                     const TOutputFilterOptions* opts) {
  TOutputFilterPriv* ofp = ofp_from_ofilter(ofilter);
  TFilterGraph* fg = ofilter->graph;
  TFilterGraphPriv* fgp = fgp_from_fg(fg);
  int ret;

  Platform::Check(!ofilter->bound, CUnit, 1213);
  Platform::Check(!opts->enc || ofilter->type_ == opts->enc->type, CUnit, 1215);

  ofilter->bound = 1;
  av_freep(&ofilter->linklabel);

  // These options are copied into the output; the dictionaries below are duplicated, so the caller
  // may free opts afterwards.
  ofp->flags = opts->flags;
  ofp->ts_offset = opts->ts_offset;
  ofp->enc_timebase = opts->output_tb;

  ofp->trim_start_us = opts->trim_start_us;
  ofp->trim_duration_us = opts->trim_duration_us;

  av_freep(&ofilter->name);
  ofilter->name = av_strdup(opts->name);
  if (!ofilter->name) return AVERROR(EINVAL);

  ret = av_dict_copy(&ofp->sws_opts, opts->sws_opts, 0);
  if (ret < 0) return ret;

  ret = av_dict_copy(&ofp->swr_opts, opts->swr_opts, 0);
  if (ret < 0) return ret;

  // Requesting 24-bit audio is passed to the resampler as output_sample_bits.
  if (opts->flags & OFILTER_FLAG_AUDIO_24BIT) {
    ret = av_dict_set(&ofp->swr_opts, "output_sample_bits", "24", 0);
    if (ret < 0) return ret;
  }

  if (fgp->is_simple) {
    // the only output of a simple graph logs under the graph's own name
    ofp->log_parent = nullptr;
    av_strlcpy(ofp->log_name, fgp->log_name, sizeof(ofp->log_name));
  } else {
    av_strlcatf(ofp->log_name, sizeof(ofp->log_name), ".%s", ofilter->name);
  }

  switch (ofilter->type_) {
    case AVMEDIA_TYPE_VIDEO:
      ofp->width = opts->width;
      ofp->height = opts->height;
      // A fixed value wins over a list. Only the list pointer is kept, so the list must stay alive
      // until the graph is configured.
      if (opts->format != AV_PIX_FMT_NONE)
        ofp->format = opts->format;
      else
        ofp->formats = opts->formats;

      if (opts->color_space != AVCOL_SPC_UNSPECIFIED)
        ofp->color_space = opts->color_space;
      else
        ofp->color_spaces = opts->color_spaces;

      if (opts->color_range != AVCOL_RANGE_UNSPECIFIED)
        ofp->color_range = opts->color_range;
      else
        ofp->color_ranges = opts->color_ranges;

      // The flag accumulates over outputs: one output asking for no conversions switches them off
      // for the whole graph.
      fgp->disable_conversions |= !!(ofp->flags & OFILTER_FLAG_DISABLE_CONVERT);

      ofp->last_frame = av_frame_alloc();
      if (!ofp->last_frame) return AVERROR(ENOMEM);

      ofp->vsync_method = opts->vsync_method;
      ofp->framerate = opts->frame_rate;
      ofp->framerate_max = opts->max_frame_rate;
      ofp->framerate_supported = opts->frame_rates;

      // MPEG-4 part 2 stores the time base in 16-bit fields
      if (opts->enc && opts->enc->id == AV_CODEC_ID_MPEG4) ofp->framerate_clip = 65535;

      ofp->dup_warning = 1000;
      break;
    case AVMEDIA_TYPE_AUDIO:
      if (opts->format != AV_SAMPLE_FMT_NONE)
        ofp->format = opts->format;
      else
        ofp->formats = opts->formats;

      if (opts->sample_rate)
        ofp->sample_rate = opts->sample_rate;
      else
        ofp->sample_rates = opts->sample_rates;

      // A requested channel count is resolved by set_channel_layout; otherwise the allowed list is
      // kept for the format filter.
      if (opts->ch_layout.nb_channels) {
        ret = set_channel_layout(ofp, opts->ch_layouts, &opts->ch_layout);
        if (ret < 0) return ret;
      } else {
        ofp->ch_layouts = opts->ch_layouts;
      }
      break;
    default: break;
  }

  // This connects the output node to the encoder's scheduler node.
  return FFmpegSched::sch_connect(fgp->sch, SCH_FILTER_OUT(fgp->sch_idx, ofilter->index),
                                  SCH_ENC(sched_idx_enc));
}

int check_filter_outputs(TBaseFFmpeg* Owner) {
  for (int i = 0; i < Owner->Fnb_filtergraphs; i++) {
    TFilterGraph* fg = Owner->Ffiltergraphs[i];
    for (int j = 0; j < fg->nb_outputs; j++) {
      TOutputFilter* output = fg->outputs[j];
      // Every output must have been bound to an encoder or to another graph's input; the first one
      // left over is reported with its label.
      if (!output->bound) {
        av_log(fg, AV_LOG_FATAL, "Filter '%s' has output %d (%s) unconnected\n", output->name, j,
                  output->linklabel ? output->linklabel : "unlabeled");
        return AVERROR(EINVAL);
      }
    }
  }
  return 0;
}

int fg_finalise_bindings(TBaseFFmpeg* Owner) {
  for (int i = 0; i < Owner->Fnb_filtergraphs; i++) {
    TFilterGraph* fg = Owner->Ffiltergraphs[i];

    for (int j = 0; j < fg->nb_inputs; j++) {
      TInputFilter* ifilter = fg->inputs[j];
      // Inputs already bound (by fg_create_simple or explicit options) are skipped; graphs are
      // visited in index order.
      if (ifp_from_ifilter(ifilter)->bound) continue;

      const int ret = fg_complex_bind_input(fg, ifilter);
      if (ret < 0) return ret;
    }
  }

  return check_filter_outputs(Owner);
}

void fg_free(PFilterGraph& pfg) {
  TFilterGraph* fg = pfg;
  if (!fg) return;
  TFilterGraphPriv* fgp = fgp_from_fg(fg);

  for (int j = 0; j < fg->nb_inputs; j++) {
    TInputFilter* ifilter = fg->inputs[j];
    TInputFilterPriv* ifp = ifp_from_ifilter(ifilter);

    if (ifp->frame_queue) {
      AVFrame* frame;
      while (av_fifo_read(ifp->frame_queue, &frame, 1) >= 0) av_frame_free(&frame);
      av_fifo_freep2(&ifp->frame_queue);
    }
    av_frame_free(&ifp->sub2video_frame);

    av_frame_free(&ifp->opts.fallback);
    av_frame_free(&ifp->frame);

    av_buffer_unref(&ifp->hw_frames_ctx);
    av_freep(&ifp->opts.name);
    av_freep(&ifilter->linklabel);
    av_frame_side_data_free(&ifp->side_data, &ifp->nb_side_data);
    av_channel_layout_uninit(&ifp->ch_layout);
    av_freep(&ifilter->name);
    av_freep(&ifilter->input_name);
    av_freep(&fg->inputs[j]);
  }
  av_freep(&fg->inputs);
  fg->nb_inputs = 0;

  for (int j = 0; j < fg->nb_outputs; j++) {
    TOutputFilter* ofilter = fg->outputs[j];
    TOutputFilterPriv* ofp = ofp_from_ofilter(ofilter);

    av_frame_free(&ofp->last_frame);
    av_dict_free(&ofp->sws_opts);
    av_dict_free(&ofp->swr_opts);

    av_freep(&ofilter->linklabel);
    av_freep(&ofilter->name);
    av_freep(&ofilter->output_name);
    av_freep(&ofilter->apad);
    av_channel_layout_uninit(&ofp->ch_layout);
    av_frame_side_data_free(&ofp->side_data, &ofp->nb_side_data);
    av_freep(&fg->outputs[j]);
  }
  av_freep(&fg->outputs);
  fg->nb_outputs = 0;

  av_freep(&fg->graph_desc);

  av_frame_free(&fgp->frame);
  av_frame_free(&fgp->frame_enc);

  // Frees the graph record through the caller's pointer and clears that pointer.
  av_freep(&pfg);
}

bool ifilter_has_all_input_formats(TFilterGraph* fg) {
  for (int i = 0; i < fg->nb_inputs; i++) {
    const TInputFilterPriv* ifp = ifp_from_ifilter(fg->inputs[i]);
    // For example, with three inputs of which only two have had a frame or a subtitle canvas set,
    // the third still has -1 and the graph cannot be built yet.
    if (ifp->format < 0) return false;
  }
  return true;
}

bool filtergraph_is_simple(const TFilterGraph* fg) {
  return reinterpret_cast<const TFilterGraphPriv*>(fg)->is_simple != 0;
}

// ---- Configuration --------------------------------------------------------------------------

void cleanup_filtergraph(TFilterGraph* fg, TFilterGraphThread* fgt) {
  // The filter contexts belong to the graph, so pointers to them are cleared before it is freed; a
  // later configuration fills them again.
  for (int i = 0; i < fg->nb_outputs; i++) fg->outputs[i]->filter = nullptr;
  for (int i = 0; i < fg->nb_inputs; i++) fg->inputs[i]->filter = nullptr;
  avfilter_graph_free(&fgt->graph);
}

int configure_filtergraph(TBaseFFmpeg* Owner, TFilterGraph* fg, TFilterGraphThread* fgt) {
  TFilterGraphPriv* fgp = fgp_from_fg(fg);
  AVBufferRef* hw_device;
  AVFilterInOut *inputs = nullptr, *outputs = nullptr, *cur;
  const bool simple = filtergraph_is_simple(fg);
  int ret, i;
  bool have_input_eof = false;
  const char* graph_desc = fg->graph_desc;

  // Reconfiguration rebuilds from scratch: any previous graph is freed first.
  cleanup_filtergraph(fg, fgt);
  fgt->graph = avfilter_graph_alloc();
  if (!fgt->graph) return AVERROR(ENOMEM);

  if (simple) {
    TOutputFilterPriv* ofp = ofp_from_ofilter(fg->outputs[0]);

    // The global thread option wins over the per-graph count; -1 leaves the library default.
    if (Owner->Ffilter_nbthreads) {
      ret = av_opt_set(fgt->graph, "threads", Owner->Ffilter_nbthreads, 0);
      if (ret < 0) goto fail;
    } else if (fgp->nb_threads >= 0) {
      ret = av_opt_set_int(fgt->graph, "threads", fgp->nb_threads, 0);
      if (ret < 0) goto fail;
    }

    // For simple graphs the output's scaler and resampler options also apply to conversions the
    // library inserts on its own.
    if (av_dict_count(ofp->sws_opts)) {
      const std::string args = DictToString(ofp->sws_opts, ':');
      av_freep(&fgt->graph->scale_sws_opts);
      fgt->graph->scale_sws_opts = av_strdup(args.c_str());
      if (!fgt->graph->scale_sws_opts) {
        ret = AVERROR(ENOMEM);
        goto fail;
      }
    }

    if (av_dict_count(ofp->swr_opts)) {
      const std::string args = DictToString(ofp->swr_opts, ':');
      ret = av_opt_set(fgt->graph, "aresample_swr_opts", args.c_str(), 0);
      if (ret < 0) goto fail;
    }
  } else {
    fgt->graph->nb_threads = Owner->Ffilter_complex_nbthreads;
  }

  if (Owner->Ffilter_buffered_frames) {
    ret = av_opt_set_int(fgt->graph, "max_buffered_frames", Owner->Ffilter_buffered_frames, 0);
    if (ret < 0) goto fail;
  }

  hw_device = FFmpegHW::hw_device_for_filter(Owner, Owner->Ffilter_hw_device);

  // The full description is parsed again; only this time real sources and sinks are attached to
  // its open pads.
  ret = graph_parse(fg, fgt->graph, graph_desc, &inputs, &outputs, hw_device);
  if (ret < 0) goto fail;

  for (cur = inputs, i = 0; cur; cur = cur->next, i++) {
    // More open pads than records means the description produced a different graph than fg_create
    // saw, which is treated as an internal error.
    if (i >= fg->nb_inputs) {
      ret = AVERROR_BUG;
      goto fail;
    }
    ret = configure_input_filter(fg, fgt->graph, fg->inputs[i], cur);
    if (ret < 0) goto fail;
  }
  avfilter_inout_free(&inputs);

  for (cur = outputs, i = 0; cur; cur = cur->next, i++) {
    if (i >= fg->nb_outputs) {
      ret = AVERROR_BUG;
      goto fail;
    }
    ret = configure_output_filter(fg, fgt->graph, fg->outputs[i], cur);
    if (ret < 0) goto fail;
  }
  avfilter_inout_free(&outputs);

  // With conversions off, a format mismatch makes avfilter_graph_config fail instead of inserting
  // a converter.
  if (fgp->disable_conversions) avfilter_graph_set_auto_convert(fgt->graph, AVFILTER_AUTO_CONVERT_NONE);
  ret = avfilter_graph_config(fgt->graph, nullptr);
  if (ret < 0) goto fail;

  fgp->is_meta = graph_is_meta(fgt->graph);

  // What the sinks settled on becomes the outputs' fixed wish: a later reconfiguration
  // must hand the consumer (an encoder opened with these values) the same format.
  for (i = 0; i < fg->nb_outputs; i++) {
    TOutputFilter* ofilter = fg->outputs[i];
    TOutputFilterPriv* ofp = ofp_from_ofilter(ofilter);
    AVFilterContext* sink = ofilter->filter;

    ofp->format = av_buffersink_get_format(sink);
    ofp->width = av_buffersink_get_w(sink);
    ofp->height = av_buffersink_get_h(sink);
    ofp->color_space = av_buffersink_get_colorspace(sink);
    ofp->color_range = av_buffersink_get_color_range(sink);

    // Tentative timing, not locked: used only when the output never gets a frame (the
    // empty frame of close_output carries it).
    if (!ofp->tb_out_locked) {
      const AVRational fr = av_buffersink_get_frame_rate(sink);
      // A frame rate the output already has is kept; the sink's rate is used only if none was set
      // and it is a valid positive fraction.
      if (!(ofp->framerate.num > 0 && ofp->framerate.den > 0) && fr.num > 0 && fr.den > 0)
        ofp->framerate = fr;
      ofp->tb_out = av_buffersink_get_time_base(sink);
    }
    ofp->sample_aspect_ratio = av_buffersink_get_sample_aspect_ratio(sink);

    ofp->sample_rate = av_buffersink_get_sample_rate(sink);
    av_channel_layout_uninit(&ofp->ch_layout);
    // The old layout is released first, because av_buffersink_get_ch_layout writes into the
    // struct.
    ret = av_buffersink_get_ch_layout(sink, &ofp->ch_layout);
    if (ret < 0) goto fail;

    av_frame_side_data_free(&ofp->side_data, &ofp->nb_side_data);
    int nb_sd = 0;
    const AVFrameSideData* const* sd = av_buffersink_get_side_data(sink, &nb_sd);
    for (int j = 0; j < nb_sd; j++) {
      ret = av_frame_side_data_clone(&ofp->side_data, &ofp->nb_side_data, sd[j], 0);
      if (ret < 0) {
        av_frame_side_data_free(&ofp->side_data, &ofp->nb_side_data);
        goto fail;
      }
    }
  }

  for (i = 0; i < fg->nb_inputs; i++) {
    TInputFilterPriv* ifp = ifp_from_ifilter(fg->inputs[i]);
    AVFrame* tmp;
    // Frames that waited while no graph existed go in now, in arrival order; each is freed once it
    // has been handed on.
    while (av_fifo_read(ifp->frame_queue, &tmp, 1) >= 0) {
      if (ifp->type_src == AVMEDIA_TYPE_SUBTITLE) {
        ret = sub2video_frame(ifp, tmp, !fgt->graph);
      } else {
        // The frame waited in its own time base, which the input's need not be (a
        // forced input frame rate, or an input whose parameters came from another
        // frame): carry its timestamps over as send_frame does.
        if (TbValid(tmp->time_base) && TbValid(ifp->time_base) &&
            av_cmp_q(tmp->time_base, ifp->time_base)) {
          // For example, pts 2000 in 1/1000 becomes 50 in 1/25; the duration is rescaled the same
          // way.
          tmp->pts = av_rescale_q(tmp->pts, tmp->time_base, ifp->time_base);
          tmp->duration = av_rescale_q(tmp->duration, tmp->time_base, ifp->time_base);
          tmp->time_base = ifp->time_base;
        }
        if (ifp->type_src == AVMEDIA_TYPE_VIDEO && ifp->displaymatrix_applied)
          av_frame_remove_side_data(tmp, AV_FRAME_DATA_DISPLAYMATRIX);
        ret = av_buffersrc_add_frame(ifp->ifilter.filter, tmp);
      }
      av_frame_free(&tmp);
      if (ret < 0) goto fail;
    }
  }

  // inputs that ended before this graph existed end in it too
  for (i = 0; i < fg->nb_inputs; i++) {
    // An input that ended before this graph existed gets its end-of-stream here, after its queued
    // frames.
    if (fgt->eof_in[i]) {
      ret = av_buffersrc_add_frame(fg->inputs[i]->filter, nullptr);
      if (ret < 0) goto fail;
      have_input_eof = true;
    }
  }

  if (have_input_eof) {
    // one request carries those ends through to the sinks
    ret = request_frame(fg, fgt);
    // EAGAIN and EOF are normal outcomes of this request; only other errors fail the
    // configuration.
    if (ret < 0 && ret != AVERROR(EAGAIN) && ret != AVERROR_EOF) goto fail;
  }

  return 0;
// Any failure frees the half-built graph and clears the filter pointers, so no pointer into the
// freed graph remains.
fail:
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  cleanup_filtergraph(fg, fgt);
  return ret;
}

}  // namespace FFmpegFilter
