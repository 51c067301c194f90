// The conversion task's option front end.
//
// Every task owns its option table (TBaseFFmpeg::_OptionDef): rows that store into the task
// point at that task's fields, rows that store into a file's options point at offsets of
// TOptionsContext, and function rows call the handlers below, which find their task through
// the Owner of the options context they receive (a TOptionsContext for per-file rows, the
// TGlobalOptionsContext for the others: both begin with CmdUtils::TDefaultOptions). So two
// tasks parse at the same time without sharing anything but the libraries' log settings.
// The table itself is built in FFmpegOptTable.cpp.
//
// Threads: everything here runs on the thread that calls ParseOptions, before any worker of
// the task exists; nothing is locked.
#include "engine/FFmpegOpt.h"
#include "engine/FFmpegOptInternal.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>

#include <sys/stat.h>

#include "engine/FFmpeg.h"
#include "engine/FFmpegDec.h"
#include "engine/FFmpegDemux.h"
#include "engine/FFmpegFilter.h"
#include "engine/FFmpegMux.h"
#include "engine/FFmpegMuxInit.h"
#include "platform/Exception.h"
#include "platform/Format.h"
#include "platform/Time.h"
#include "runtime/AVCodecStubs.h"
#include "runtime/AVFilterStubs.h"
#include "runtime/AVFormatStubs.h"
#include "runtime/AVUtilStubs.h"
#include "runtime/ErrorLines.h"
#include "runtime/FFLogWorker.h"
#include "runtime/FFmpegHW.h"
#include "runtime/Handlers.h"
#include "runtime/MyUtils.h"
#include "runtime/OptCommon.h"
#include "runtime/SwResampleStubs.h"
#include "runtime/SwScaleStubs.h"

namespace FFmpegOpt {

using namespace CmdUtils;
using FFmpegHeader::PInputFile;
using FFmpegHeader::PPtrIdx;
using FFmpegHeader::TInputFile;
using FFmpegHeader::TStreamMap;
using FFmpegHeader::TViewSpecifier;

using AVCodecStubs::av_bsf_get_class;
using AVCodecStubs::avcodec_descriptor_get_by_name;
using AVCodecStubs::avcodec_find_decoder;
using AVCodecStubs::avcodec_find_decoder_by_name;
using AVCodecStubs::avcodec_find_encoder;
using AVCodecStubs::avcodec_find_encoder_by_name;
using AVCodecStubs::avcodec_get_class;
using AVFilterStubs::avfilter_get_class;
using AVFormatStubs::avformat_get_class;
using AVFormatStubs::avio_check;
using AVFormatStubs::avio_find_protocol_name;
using AVFormatStubs::avio_open2;
using AVUtilStubs::av_asprintf;
using AVUtilStubs::av_dict_copy;
using AVUtilStubs::av_dict_free;
using AVUtilStubs::av_dict_set;
using AVUtilStubs::av_free;
using AVUtilStubs::av_freep;
using AVUtilStubs::av_get_token;
using AVUtilStubs::av_gettime_relative;
using AVUtilStubs::av_hwdevice_get_type_name;
using AVUtilStubs::av_hwdevice_iterate_types;
using AVUtilStubs::av_log;
using AVUtilStubs::av_log_get_flags;
using AVUtilStubs::av_log_get_level;
using AVUtilStubs::av_opt_eval_flags;
using AVUtilStubs::av_opt_find;
using AVUtilStubs::av_parse_time;
using AVUtilStubs::av_rescale_q;
using AVUtilStubs::av_strcasecmp;
using AVUtilStubs::av_strdup;
using SwResampleStubs::swr_get_class;
using SwScaleStubs::sws_get_class;

namespace {

constexpr const char* CUnit = "FFmpegOpt";
// Check numbers handed to Platform::Check and Platform::AssertionText together with CUnit, so a
// failed check can be told apart from the others.
constexpr int CLineTypeStrList = 372;
constexpr int CLineListType = 403;
constexpr int CLineSchedulerExists = 2132;

// A handler result that is not an error: the parse goes on after a problem the handler
// reported itself.
constexpr int CResultContinue = 234;

// The "no limit" value for recording time, stop time and file size, and the start value of the
// minimum search in correct_input_start_times, where it also means "no stream measured".
constexpr std::int64_t CInt64Max = std::numeric_limits<std::int64_t>::max();

// Conditions of -abort_on.
constexpr int ABORT_ON_FLAG_EMPTY_OUTPUT = 1;
// Bits that av_opt_eval_flags combines, so "empty_output+empty_output_stream" gives 3.
constexpr int ABORT_ON_FLAG_EMPTY_OUTPUT_STREAM = 2;

// Values of -vsync / -fps_mode.
constexpr int VSYNC_AUTO = -1;
// The global -vsync keeps VSYNC_AUTO unless -vsync sets it; per-stream -fps_mode may also name
// "auto" explicitly.
constexpr int VSYNC_PASSTHROUGH = 0;
constexpr int VSYNC_CFR = 1;
constexpr int VSYNC_VFR = 2;
constexpr int VSYNC_DROP = 4;

// The argument list is split into groups by these definitions: "-i" starts an input group and
// "-dec" a loopback decoder group, while an output group has no separator option and is closed by
// its URL. The order must match the enum below, which indexes octx.groups.
const TOptionGroupDef CGroups[] = {
    {"output url", nullptr, OPT_OUTPUT},
    {"input url", "i", OPT_INPUT},
    {"loopback decoder", "dec", OPT_DECODER},
};
// Indexes into TOptionParseContext::groups; each value must equal its row's position in CGroups.
enum { GROUP_OUTFILE, GROUP_INFILE, GROUP_DECODER };

// Works for both kinds of context because each begins with TDefaultOptions. ctx must be non-null,
// and its Owner must have been set to the task, as init_options and ffmpeg_parse_options do.
TBaseFFmpeg* TaskOf(void* ctx) {
  return static_cast<TBaseFFmpeg*>(static_cast<TDefaultOptions*>(ctx)->Owner);
}

// Without a process log worker the text is dropped, not printed elsewhere.
void TaskLog(TBaseFFmpeg* ATask, FFLogWorker::TLogLevel ALevel, const std::string& AText) {
  if (FFLogWorker::VEDovedo) FFLogWorker::VEDovedo->Log(ATask, ALevel, AText);
}

// Lets a null C string go into a %s format as an empty string.
const char* S(const char* AText) { return AText ? AText : ""; }

// ---- The open steps of other units ------------------------------------------------------

int OpenInput(TBaseFFmpeg* ATask, TOptionsContext* o, const char* arg, TScheduler* sch) {
  // These three adapters have the TOpenGroupFunc signature that open_files calls for each group of
  // their kind.
  return FFmpegDemux::ifile_open(ATask, o, arg, sch);
}
int OpenOutput(TBaseFFmpeg* ATask, TOptionsContext* o, const char* arg, TScheduler* sch) {
  return FFmpegMuxInit::of_open(ATask, o, arg, sch);
}
int OpenDecoder(TBaseFFmpeg* ATask, TOptionsContext* o, const char* arg, TScheduler* sch) {
  // loopback decoders belong to a full conversion task
  auto* task = dynamic_cast<FFmpeg::TCustomFFmpeg*>(ATask);
  // A task that is not a TCustomFFmpeg cannot hold loopback decoders, so its "-dec" groups fail
  // with EINVAL.
  if (!task) return AVERROR(EINVAL);
  return FFmpegDec::dec_create(task, o, arg, sch);
}

}  // namespace

// ---- Per-stream option values --------------------------------------------------------------

namespace {

// Position plus 1 of the last entry of AList that matches the stream, 0 when none; warns
// when several matched, naming the canonical option and the value that wins.
int MatchPerStream(void* ALogCtx, TOptionType AType, const TSpecifierOptList& AList,
                   const AVFormatContext* AFormatContext, const AVStream* AStream) {
  // An empty list may have any type; a non-empty one must hold values of the type the caller
  // reads.
  Platform::Check(AList.nb_opt == 0 || AList.type_ == AType, CUnit, CLineListType);
  int matches = 0;
  int match_idx = -1;
  for (int i = 0; i < AList.nb_opt; i++)
    if (stream_specifier_match(&AList.opt[i].stream_spec, AFormatContext, AStream, ALogCtx)) {
      match_idx = i;
      matches++;
    }
  if (matches > 1 && AList.opt_canon) {
    const TSpecifierOpt& so = AList.opt[match_idx];
    const char* spec = so.specifier ? so.specifier : "";
    std::string names = std::string("-") + AList.opt_canon->name;
    if (AList.opt_canon->flags & OPT_HAS_ALT)
      for (const char* const* alt = AList.opt_canon->u1.names_alt; *alt; alt++)
        names += std::string("/-") + *alt;
    // Caps the joined option names at 127 characters before they go into the log line.
    if (names.size() > 127) names.resize(127);
    std::string value;
    switch (AList.type_) {
      case OPT_TYPE_STRING: value = S(so.u.str); break;
      case OPT_TYPE_INT: value = Platform::Format("%d", so.u.i); break;
      case OPT_TYPE_INT64: value = Platform::Format("%" PRId64, so.u.i64); break;
      case OPT_TYPE_FLOAT: value = Platform::Format("%f", static_cast<double>(so.u.f)); break;
      case OPT_TYPE_DOUBLE: value = Platform::Format("%f", so.u.dbl); break;
      // Only the five scalar types are read from a specifier list here; any other type raises
      // instead of printing a wrong value.
      default: throw FFmpegException("never occur.");
    }
    av_log(ALogCtx, AV_LOG_WARNING,
           "Multiple %s options specified for stream %d, only the last option '-%s%s%s %s' will be "
           "used.\n",
           names.c_str(), AStream->index, AList.opt_canon->name, spec[0] ? ":" : "", spec,
           value.c_str());
  }
  // Adding 1 keeps 0 for "no match": with hits at entries 0 and 2 this returns 3, and the caller
  // reads opt[2].
  return match_idx + 1;
}

}  // namespace

namespace {

// The value of the last matching entry, read from the union member AField.
template <class TField, class TValue>
int MatchPerStreamAs(void* ALogCtx, TOptionType AType, TField TSpecifierOptValue::*AField,
                     const TSpecifierOptList& AList, const AVFormatContext* AFormatContext,
                     const AVStream* AStream, TValue& AValue) {
  const int ret = MatchPerStream(ALogCtx, AType, AList, AFormatContext, AStream);
  // The returned position is one past the index, hence ret - 1. AValue is left as it was when
  // nothing matched, so the caller's default survives.
  if (ret > 0) AValue = AList.opt[ret - 1].u.*AField;
  return ret;
}

}  // namespace

// The string result is the list's own pointer, not a copy, and is valid only while the list lives.
int opt_match_per_stream_str(void* ALogCtx, const TSpecifierOptList& AList,
                             const AVFormatContext* AFormatContext, const AVStream* AStream,
                             const char*& AValue) {
  return MatchPerStreamAs(ALogCtx, OPT_TYPE_STRING, &TSpecifierOptValue::str, AList,
                          AFormatContext, AStream, AValue);
}

int opt_match_per_stream_int(void* ALogCtx, const TSpecifierOptList& AList,
                             const AVFormatContext* AFormatContext, const AVStream* AStream,
                             int& AValue) {
  return MatchPerStreamAs(ALogCtx, OPT_TYPE_INT, &TSpecifierOptValue::i, AList, AFormatContext,
                          AStream, AValue);
}

int opt_match_per_stream_int64(void* ALogCtx, const TSpecifierOptList& AList,
                               const AVFormatContext* AFormatContext, const AVStream* AStream,
                               std::int64_t& AValue) {
  return MatchPerStreamAs(ALogCtx, OPT_TYPE_INT64, &TSpecifierOptValue::i64, AList,
                          AFormatContext, AStream, AValue);
}

int opt_match_per_stream_dbl(void* ALogCtx, const TSpecifierOptList& AList,
                             const AVFormatContext* AFormatContext, const AVStream* AStream,
                             double& AValue) {
  return MatchPerStreamAs(ALogCtx, OPT_TYPE_DOUBLE, &TSpecifierOptValue::dbl, AList,
                          AFormatContext, AStream, AValue);
}

// Only a specifier that is exactly the one media letter matches, so "-c:v x" is found for 'v' but
// "-c:v:0 x" is not. Unlike the per-stream readers, the first such entry wins, and nullptr means
// none.
const char* opt_match_per_type_str(const TSpecifierOptList& AList, char AMediaType) {
  Platform::Check(AList.nb_opt == 0 || AList.type_ == OPT_TYPE_STRING, CUnit, CLineTypeStrList);
  for (int i = 0; i < AList.nb_opt; i++) {
    const char* spec = AList.opt[i].specifier;
    if (spec && spec[0] == AMediaType && !spec[1]) return AList.opt[i].u.str;
  }
  return nullptr;
}

// ---- Helpers of the opening units ----------------------------------------------------------

int find_codec(TBaseFFmpeg* ATask, void* ALogCtx, const char* AName, AVMediaType AType,
               bool AEncoder, const AVCodec*& ACodec) {
  const char* kind = AEncoder ? "encoder" : "decoder";
  // The name is first looked up as an encoder or decoder name, such as "libx264".
  const AVCodec* codec =
      AEncoder ? avcodec_find_encoder_by_name(AName) : avcodec_find_decoder_by_name(AName);
  if (!codec) {
    // a codec's own name ("h264") finds its first encoder or decoder
    if (const AVCodecDescriptor* desc = avcodec_descriptor_get_by_name(AName)) {
      // Fallback when no encoder or decoder has that name: the codec descriptor's id picks the
      // default implementation.
      codec = AEncoder ? avcodec_find_encoder(desc->id) : avcodec_find_decoder(desc->id);
      if (codec)
        av_log(ALogCtx, AV_LOG_VERBOSE, "Matched %s '%s' for codec '%s'.\n", kind, codec->name,
               AName);
    }
  }
  if (!codec) {
    av_log(ALogCtx, AV_LOG_FATAL, "Unknown %s '%s'\n", kind, AName);
    // The error code tells the caller which side was missing.
    return AEncoder ? AVERROR_ENCODER_NOT_FOUND : AVERROR_DECODER_NOT_FOUND;
  }
  // With Frecast_media set, a codec of another media type is accepted. ATask may be null, in which
  // case the type must match.
  if (codec->type != AType && !(ATask && ATask->Frecast_media)) {
    av_log(ALogCtx, AV_LOG_FATAL, "Invalid %s type '%s'\n", kind, AName);
    return AVERROR(EINVAL);
  }
  ACodec = codec;
  return 0;
}

namespace {

// The path that a URL of the "file" protocol opens: the name without a "file:" prefix.
const char* LocalPath(const char* AUrl) {
  // 5 is the length of "file:". Any other text passes through unchanged, so a plain path stats as
  // itself.
  return std::strncmp(AUrl, "file:", 5) == 0 ? AUrl + 5 : AUrl;
}

// True when the two names reach one existing regular file (one device, one inode), however
// each is written: "dir/./in.mp4", "sub/../dir/in.mp4", a link or a "file:" prefix.
bool SameLocalFile(const char* AName1, const char* AName2) {
  struct stat st1, st2;
  // A missing file or a non-regular one such as a pipe or device returns false, so such outputs
  // are never judged to be the same as an input.
  if (::stat(LocalPath(AName1), &st1) != 0 || !S_ISREG(st1.st_mode)) return false;
  if (::stat(LocalPath(AName2), &st2) != 0 || !S_ISREG(st2.st_mode)) return false;
  return st1.st_dev == st2.st_dev && st1.st_ino == st2.st_ino;
}

bool IsFileProtocol(const char* AUrl) {
  // The protocol avio would choose for the URL; null when none matches.
  const char* proto_name = avio_find_protocol_name(AUrl);
  return proto_name && std::strcmp(proto_name, "file") == 0;
}

}  // namespace

int assert_file_overwrite(TBaseFFmpeg* ATask, const char* AFilename) {
  // The conflict is reported for every output, whatever its protocol.
  if (ATask->Ffile_overwrite && ATask->Fno_file_overwrite) {
    av_log(nullptr, AV_LOG_ERROR, "Error, both -y and -n supplied. Exiting.\n");
    return AVERROR(EINVAL);
  }
  // Outputs over other protocols (network, pipe:) get neither the existence check nor the
  // same-as-input check.
  if (!IsFileProtocol(AFilename)) return 0;
  // Nobody can be asked here: only -y overwrites. Without it an existing file is left
  // untouched and the parse ends, as the converter does when it cannot ask (or with -n),
  // before anything opens the file: a host's batch never empties a file it names.
  if (!ATask->Ffile_overwrite && avio_check(AFilename, 0) == 0) {
    av_log(nullptr, AV_LOG_FATAL, "File '%s' already exists. Exiting.\n", AFilename);
    return AVERROR(EEXIST);
  }
  // Each already opened input is compared, which is why inputs are opened before outputs.
  for (int i = 0; i < ATask->Fnb_input_files; i++) {
    const TInputFile* file = PPtrIdx(ATask->Finput_files, i);
    // Inputs without a context, or whose format opens no file (AVFMT_NOFILE, such as devices),
    // have no file that the output could overwrite.
    if (!file->ctx || !file->ctx->iformat || (file->ctx->iformat->flags & AVFMT_NOFILE)) continue;
    // Names alone miss the same file reached by another path: local files are compared
    // by identity, other inputs by name.
    if (file->ctx->url &&
        (std::strcmp(AFilename, file->ctx->url) == 0 ||
         (IsFileProtocol(file->ctx->url) && SameLocalFile(AFilename, file->ctx->url)))) {
      av_log(nullptr, AV_LOG_FATAL, "Output %s same as Input #%d - exiting\n", AFilename, i);
      av_log(nullptr, AV_LOG_WARNING, "Cannot edit existing files in-place.\n");
      return AVERROR(EINVAL);
    }
  }
  return 0;
}

int parse_and_set_vsync(TBaseFFmpeg* ATask, const char* AArg, int& AVsync, int AFileIdx, int AStIdx,
                        bool AIsGlobal) {
  // "named" stays true when a keyword matched. Only the global -vsync can reach the numeric
  // branch, because per-stream text that is no keyword fails just below.
  bool named = true;
  if (av_strcasecmp(AArg, "cfr") == 0)
    AVsync = VSYNC_CFR;
  else if (av_strcasecmp(AArg, "vfr") == 0)
    AVsync = VSYNC_VFR;
  else if (av_strcasecmp(AArg, "passthrough") == 0)
    AVsync = VSYNC_PASSTHROUGH;
  else if (av_strcasecmp(AArg, "drop") == 0) {
    av_log(nullptr, AV_LOG_WARNING, "-vsync/fps_mode drop is deprecated\n");
    AVsync = VSYNC_DROP;
  } else if (!AIsGlobal && av_strcasecmp(AArg, "auto") == 0)
    AVsync = VSYNC_AUTO;
  else if (!AIsGlobal) {
    TaskLog(ATask, FFLogWorker::llFatal,
            Platform::Format("Invalid value %s specified for fps_mode of #%d:%d.", AArg, AFileIdx,
                             AStIdx));
    return AVERROR(EINVAL);
  } else
    named = false;
  // The old numeric form of -vsync. It is read whenever no name matched, not only while
  // the method is still "auto": else a second -vsync with a number, or with text that is
  // neither, would be dropped without a word.
  if (!named) {
    double num = 0;
    // The number must lie between VSYNC_AUTO (-1) and 3. For example "2" gives VSYNC_VFR, while
    // "4" is refused, so VSYNC_DROP is reachable only by name.
    const int ret = parse_number(nullptr, "vsync", AArg, OPT_TYPE_INT, VSYNC_AUTO, 3, num);
    if (ret < 0) return ret;
    AVsync = static_cast<int>(num);
    TaskLog(ATask, FFLogWorker::llWarning,
            "Passing a number to -vsync is deprecated, use a string argument as described in the "
            "manual.");
  }
  return 0;
}

// On success ASpec is moved past what was consumed; on error it is left where it was, because it
// is written only at the end. Text without a known prefix is left wholly to the caller, with type
// NONE.
int parse_view_specifier(void* ALogCtx, TViewSpecifier& AVs, const char*& ASpec) {
  const char* spec = ASpec;
  char* endptr = nullptr;
  // Advances spec only when the prefix matches, so failed tries leave it for the next one.
  auto starts = [&spec](const char* APrefix) {
    const std::size_t n = std::strlen(APrefix);
    if (std::strncmp(spec, APrefix, n) != 0) return false;
    spec += n;
    return true;
  };
  // The view number at spec into AVs.val; logs "Invalid view <AWhat>" when there is none.
  auto number = [&](const char* AWhat) {
    // Base 0 also accepts "0x10" as hexadecimal and a leading 0 as octal.
    const unsigned long v = std::strtoul(spec, &endptr, 0);
    if (endptr == spec) {
      av_log(ALogCtx, AV_LOG_ERROR, "Invalid view %s: %s\n", AWhat, spec);
      return false;
    }
    AVs.val = static_cast<std::uint32_t>(v);
    spec = endptr;
    return true;
  };
  if (starts("view:")) {
    // Only the three letters "all" are consumed; whatever follows stays in spec for the caller to
    // judge.
    if (std::strncmp(spec, "all", 3) == 0) {
      spec += 3;
      AVs.type_ = FFmpegHeader::VIEW_SPECIFIER_TYPE_ALL;
      AVs.val = 0;
    } else {
      AVs.type_ = FFmpegHeader::VIEW_SPECIFIER_TYPE_ID;
      if (!number("ID")) return AVERROR(EINVAL);
    }
  } else if (starts("vidx:")) {
    AVs.type_ = FFmpegHeader::VIEW_SPECIFIER_TYPE_IDX;
    if (!number("index")) return AVERROR(EINVAL);
  } else if (starts("vpos:")) {
    AVs.type_ = FFmpegHeader::VIEW_SPECIFIER_TYPE_POS;
    // "left" must not be followed by a letter or digit, so "leftx" is rejected, while "left?"
    // leaves "?" for the caller.
    if (std::strncmp(spec, "left", 4) == 0 && !cmdutils_isalnum(spec[4])) {
      AVs.val = 1;  // the stereo3d left view
      spec += 4;
    } else if (std::strncmp(spec, "right", 5) == 0 && !cmdutils_isalnum(spec[5])) {
      AVs.val = 2;
      spec += 5;
    } else {
      av_log(ALogCtx, AV_LOG_ERROR, "Invalid view position: %s\n", spec);
      return AVERROR(EINVAL);
    }
  } else {
    // No view part: the spec pointer stays where it was.
    AVs.type_ = FFmpegHeader::VIEW_SPECIFIER_TYPE_NONE;
    AVs.val = 0;
  }
  ASpec = spec;
  return 0;
}

// ---- Handlers ------------------------------------------------------------------------------

TOptionsContext* FileCtx(void* o) { return static_cast<TOptionsContext*>(o); }
TGlobalOptionsContext* GlobalCtx(void* o) { return static_cast<TGlobalOptionsContext*>(o); }

// Re-enters the option parser with another option name, so that the value lands in that
// row's list.
int StoreAs(void* o, const char* AOpt, const char* AArg) {
  // The row is looked up in the owning task's table, so the value is parsed and stored exactly as
  // if the user had typed that option. parse_option's positive result (arguments consumed) becomes
  // 0 because handlers report success as 0.
  const int ret = parse_option(o, AOpt, AArg, TaskOf(o)->FOptionDef);
  return ret < 0 ? ret : 0;
}

// An AVOption of the libraries, kept in the group's own codec and format dictionaries.
int opt_default_new(TOptionsContext* o, const char* AOpt, const char* AArg) {
  // opt_default writes into the default dictionaries of the context it is given. A throw-away
  // context catches them so that only this one option is copied into the group.
  TDefaultOptions tmp{};
  tmp.av_class = get_options_context_class();
  tmp.Owner = o->Owner;
  const int ret = opt_default(&tmp, AOpt, AArg);
  int ret2 = 0;
  // Without a group the option is parsed and then dropped. An error from opt_default wins over a
  // copy error in the result.
  if (o->g) {
    ret2 = av_dict_copy(&o->g->codec_opts, tmp.def_opts.codec_opts, 0);
    if (ret2 >= 0) ret2 = av_dict_copy(&o->g->format_opts, tmp.def_opts.format_opts, 0);
  }
  uninit_opts(&tmp);
  return ret < 0 ? ret : ret2;
}

// Sets a codec option in the group's codec dictionary.
int SetGroupCodecOpt(TOptionsContext* o, const char* AKey, const char* AValue) {
  // Contexts not bound to a group, such as the one used while splitting the command line, refuse
  // codec options set here.
  if (!o->g) return AVERROR(EINVAL);
  return av_dict_set(&o->g->codec_opts, AKey, AValue, 0);
}

// Accepted forms: "[label]" for a filter graph output, "file[:spec][view][?]" for input streams,
// and either form prefixed by "-" to disable earlier maps.
int opt_map(void* optctx, const char* opt, const char* arg) {
  TOptionsContext* o = FileCtx(optctx);
  TBaseFFmpeg* task = TaskOf(optctx);
  const char* const whole = arg;
  TStreamSpecifier ss{};
  TStreamMap* m = nullptr;
  bool negative = false, disabled = false, allow_unused = false;
  int ret = 0;
  (void)opt;

  if (*arg == '-') {
    negative = true;
    arg++;
  }
  if (arg[0] == '[') {
    // an output of a complex filter graph
    const char* c = arg + 1;
    ret = grow_array(o->stream_maps, o->nb_stream_maps, o->nb_stream_maps + 1);
    if (ret < 0) goto fail;
    m = &o->stream_maps[o->nb_stream_maps - 1];
    // av_get_token reads up to the closing ']', so "[out0]" yields "out0". An empty label is
    // refused.
    m->linklabel = av_get_token(&c, "]");
    if (!m->linklabel || !m->linklabel[0]) {
      av_log(nullptr, AV_LOG_ERROR, "Invalid output link label: %s.\n", whole);
      av_freep(&m->linklabel);
      // Pops the entry that was just grown so the count matches the filled entries.
      o->nb_stream_maps--;  // no half-made entry stays behind
      ret = AVERROR(EINVAL);
      goto fail;
    }
  } else {
    TViewSpecifier vs{};
    char* endptr = nullptr;
    // The leading number is the input index: "1:a" gives 1, with endptr left at ":a". It must name
    // an input that is already open.
    const long file_idx = std::strtol(arg, &endptr, 0);
    if (file_idx >= task->Fnb_input_files || file_idx < 0) {
      av_log(nullptr, AV_LOG_ERROR, "Invalid input file index: %d.\n", static_cast<int>(file_idx));
      ret = AVERROR(EINVAL);
      goto fail;
    }
    arg = endptr;
    // One ':' after the index is skipped. Text that the stream specifier does not take is left in
    // ss.remainder.
    ret = stream_specifier_parse(&ss, *arg == ':' ? arg + 1 : arg, 1, nullptr);
    if (ret < 0) {
      av_log(nullptr, AV_LOG_ERROR, "Invalid stream specifier: %s\n", arg);
      goto fail;
    }
    const char* rest = ss.remainder ? ss.remainder : "";
    // A view specifier may follow the stream specifier; after it only "?" may remain.
    ret = parse_view_specifier(nullptr, vs, rest);
    if (ret < 0) goto fail;
    if (*rest) {
      if (std::strcmp(rest, "?") == 0)
        allow_unused = true;
      else {
        av_log(nullptr, AV_LOG_ERROR, "Trailing garbage after stream specifier: %s\n", rest);
        ret = AVERROR(EINVAL);
        goto fail;
      }
    }
    TInputFile* f = PPtrIdx(task->Finput_files, static_cast<int>(file_idx));
    if (negative) {
      // A negative map is allowed to disable nothing once there are maps to look at.
      for (int i = 0; i < o->nb_stream_maps; i++) {
        m = &o->stream_maps[i];
        if (m->linklabel || m->file_index != file_idx) continue;  // label maps have no stream
        // Only maps of the same input file that are already in this output's list can be disabled;
        // later maps are not affected.
        if (stream_specifier_match(&ss, f->ctx, f->ctx->streams[m->stream_index], nullptr))
          m->disabled = 1;
      }
    } else {
      for (int i = 0; i < f->nb_streams; i++) {
        if (!stream_specifier_match(&ss, f->ctx, f->ctx->streams[i], nullptr)) continue;
        // Streams the user discarded completely are skipped, and the flag makes the error say
        // "disabled" rather than "no streams".
        if (PPtrIdx(f->streams, i)->user_set_discard == AVDISCARD_ALL) {
          disabled = true;
          continue;
        }
        // One entry is added per matching stream: "0:a" on an input with two audio streams adds
        // two maps, each carrying the same view specifier.
        ret = grow_array(o->stream_maps, o->nb_stream_maps, o->nb_stream_maps + 1);
        if (ret < 0) goto fail;
        m = &o->stream_maps[o->nb_stream_maps - 1];
        m->file_index = static_cast<int>(file_idx);
        m->stream_index = i;
        m->vs = vs;
      }
    }
  }

  // m is still null only when nothing was added and, for a negative map, no map existed to look
  // at.
  if (!m) {
    // A trailing "?" turns an empty match into a verbose note instead of an error.
    if (allow_unused) {
      TaskLog(task, FFLogWorker::llVerbose,
              Platform::Format("Stream map '%s' matches no streams; ignoring.", whole));
    } else if (disabled) {
      av_log(nullptr, AV_LOG_FATAL,
             "Stream map '%s' matches disabled streams.\nTo ignore this, add a trailing '?' to the "
             "map.\n",
             whole);
      ret = AVERROR(EINVAL);
      goto fail;
    } else {
      av_log(
          nullptr, AV_LOG_FATAL,
          "Stream map '%s' matches no streams.\nTo ignore this, add a trailing '?' to the map.\n",
          whole);
      ret = AVERROR(EINVAL);
      goto fail;
    }
  }
  ret = 0;
// Every exit passes here, so the parsed specifier is freed on success and failure alike.
fail:
  stream_specifier_uninit(&ss);
  return ret;
}

int opt_recording_timestamp(void* optctx, const char* opt, const char* arg) {
  std::int64_t us = 0;
  // The third argument 0 makes av_parse_time read a date and time, not a duration. The result is
  // in microseconds.
  const int ret = av_parse_time(&us, arg, 0);
  if (ret < 0) return ret;
  // The time is rounded to whole seconds: 2 500 000 us gives 3.
  const std::int64_t seconds = static_cast<std::int64_t>(std::llround(us / 1e6));
  const std::string text =
      "creation_time=" +
      Platform::FormatDateTime("yyyy-mm-dd hh:nn:ss", MyUtils::UnixToDateTimeEx(seconds)) + " " +
      MyUtils::GetTimeZoneAbbreviation();
  // The text goes through the -metadata row, so it lands in the same list as user metadata.
  const int r = StoreAs(optctx, "metadata", text.c_str());
  if (r < 0) return r;
  TaskLog(TaskOf(optctx), FFLogWorker::llWarning,
          Platform::Format("%s is deprecated, set the 'creation_time' metadata tag instead.", opt));
  return 0;
}

// These shorthands re-enter the parser under the per-stream option with the media letter attached.
int opt_data_frames(void* o, const char*, const char* arg) { return StoreAs(o, "frames:d", arg); }
int opt_video_frames(void* o, const char*, const char* arg) { return StoreAs(o, "frames:v", arg); }
int opt_audio_frames(void* o, const char*, const char* arg) { return StoreAs(o, "frames:a", arg); }

int opt_progress(void* optctx, const char*, const char* arg) {
  TBaseFFmpeg* task = TaskOf(optctx);
  // "-" means standard output, which avio opens as "pipe:".
  if (std::strcmp(arg, "-") == 0) arg = "pipe:";
  task->FLastWrite = av_gettime_relative();
  AVIOContext* avio = nullptr;
  const int ret = IOCancel::Open(&avio, arg, AVIO_FLAG_WRITE, &task->FWriteCallback, nullptr,
                                 FFmpegHeader::write_waiter(task));
  // On failure the earlier progress target, if any, stays in place.
  if (ret < 0) {
    av_log(nullptr, AV_LOG_ERROR, "Failed to open progress URL \"%s\": %s\n", arg,
           print_error(ret).c_str());
    return ret;
  }
  // a second -progress replaces the first: the earlier target is closed, not leaked
  if (task->Fprogress_avio) (void)IOCancel::Close(&task->Fprogress_avio);
  task->Fprogress_avio = avio;
  return 0;
}

int opt_target(void* optctx, const char* opt, const char* arg) {
  TOptionsContext* o = FileCtx(optctx);
  TBaseFFmpeg* task = TaskOf(optctx);
  enum { PAL, NTSC, FILM, UNKNOWN } norm = UNKNOWN;
  // Indexed by the norm: PAL 0, NTSC 1, FILM 2. The order must follow the enum above.
  static const char* const CFrameRates[] = {"25", "30000/1001", "24000/1001"};
  (void)opt;

  if (std::strncmp(arg, "pal-", 4) == 0) {
    norm = PAL;
    arg += 4;
  } else if (std::strncmp(arg, "ntsc-", 5) == 0) {
    norm = NTSC;
    arg += 5;
  } else if (std::strncmp(arg, "film-", 5) == 0) {
    norm = FILM;
    arg += 5;
  } else {
    // guess the norm from the frame rate of the first video input that has a known one
    for (int j = 0; j < task->Fnb_input_files && norm == UNKNOWN; j++) {
      const TInputFile* f = PPtrIdx(task->Finput_files, j);
      for (int i = 0; i < f->nb_streams; i++) {
        const AVStream* st = f->ctx->streams[i];
        if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || st->time_base.num <= 0) continue;
        // The rate is read from the stream's time base, scaled by 1000 and rounded: 1/25 gives
        // 25000, which is PAL; 1001/30000 gives 29970 and 1001/24000 gives 23976, both NTSC.
        const long long fr =
            std::llround(1000.0 * st->time_base.den / static_cast<double>(st->time_base.num));
        if (fr == 25000)
          norm = PAL;
        else if (fr == 29970 || fr == 23976)
          norm = NTSC;
        else
          continue;
        break;
      }
    }
    if (norm != UNKNOWN)
      TaskLog(task, FFLogWorker::llInfo,
              Platform::Format("Assuming %s for target.", norm == PAL ? "PAL" : "NTSC"));
  }

  if (norm == UNKNOWN) {
    av_log(nullptr, AV_LOG_FATAL, "Could not determine norm (PAL/NTSC/NTSC-Film) for target.\n");
    av_log(nullptr, AV_LOG_FATAL, "Please prefix target with 'pal-', 'ntsc-' or 'film-',\n");
    av_log(nullptr, AV_LOG_FATAL, "or set a framerate with '-r xxx'.\n");
    // Converting with none of the requested settings would be a silent wrong result.
    return AVERROR(EINVAL);
  }

  const bool pal = norm == PAL;
  const char* rate = CFrameRates[norm];
  // File options through the parser, codec and format options into the context's own
  // dictionaries, which are merged into the group's below without overriding the user.
  int ret = 0;
  // After the first failure the remaining settings are skipped, and ret keeps that error.
  auto file_opt = [&](const char* AName, const char* AValue) {
    if (ret >= 0) ret = StoreAs(optctx, AName, AValue);
  };
  auto av_opt = [&](const char* AName, const char* AValue) {
    // opt_default writes into this context's own default dictionaries (o->def_opts), not into the
    // group's.
    if (ret >= 0) ret = opt_default(optctx, AName, AValue);
  };

  if (std::strcmp(arg, "vcd") == 0) {
    file_opt("c:v", "mpeg1video");
    file_opt("c:a", "mp2");
    file_opt("f", "vcd");
    file_opt("s", pal ? "352x288" : "352x240");
    file_opt("r", rate);
    av_opt("g", pal ? "15" : "18");
    av_opt("b:v", "1150000");
    av_opt("maxrate:v", "1150000");
    av_opt("minrate:v", "1150000");
    av_opt("bufsize:v", "327680");  // 40 * 1024 * 8
    av_opt("b:a", "224000");
    file_opt("ar", "44100");
    file_opt("ac", "2");
    av_opt("packetsize", "2324");
    av_opt("muxrate", "1411200");  // 2352 * 75 * 8
    // The VCD standard says the first packets start 0.44 s after the system clock (SCR
    // vs. PTS); with a higher preload some decoders cannot play the start.
    o->mux_preload = (36000 + 3 * 1200) / 90000.0f;  // 0.44
  } else if (std::strcmp(arg, "svcd") == 0) {
    file_opt("c:v", "mpeg2video");
    file_opt("c:a", "mp2");
    file_opt("f", "svcd");
    file_opt("s", pal ? "480x576" : "480x480");
    file_opt("r", rate);
    file_opt("pix_fmt", "yuv420p");
    av_opt("g", pal ? "15" : "18");
    av_opt("b:v", "2040000");
    av_opt("maxrate:v", "2516000");
    av_opt("minrate:v", "0");
    av_opt("bufsize:v", "1835008");  // 224 * 1024 * 8
    av_opt("scan_offset", "1");
    av_opt("b:a", "224000");
    file_opt("ar", "44100");
    av_opt("packetsize", "2324");
  } else if (std::strcmp(arg, "dvd") == 0) {
    file_opt("c:v", "mpeg2video");
    file_opt("c:a", "ac3");
    file_opt("f", "dvd");
    file_opt("s", pal ? "720x576" : "720x480");
    file_opt("r", rate);
    file_opt("pix_fmt", "yuv420p");
    av_opt("g", pal ? "15" : "18");
    av_opt("b:v", "6000000");
    av_opt("maxrate:v", "9000000");
    av_opt("minrate:v", "0");
    av_opt("bufsize:v", "1835008");
    av_opt("packetsize", "2048");   // the DVD sector size
    av_opt("muxrate", "10080000");  // 1260000 bytes per second
    av_opt("b:a", "448000");
    file_opt("ar", "48000");
  } else if (std::strcmp(arg, "dv") == 0 || std::strcmp(arg, "dv50") == 0) {
    file_opt("f", "dv");
    file_opt("s", pal ? "720x576" : "720x480");
    // dv50 always uses 4:2:2; plain DV uses 4:2:0 for PAL and 4:1:1 for NTSC.
    file_opt("pix_fmt", std::strcmp(arg, "dv50") == 0 ? "yuv422p" : pal ? "yuv420p" : "yuv411p");
    file_opt("r", rate);
    file_opt("ar", "48000");
    file_opt("ac", "2");
  } else {
    av_log(nullptr, AV_LOG_ERROR, "Unknown target: %s\n", arg);
    return AVERROR(EINVAL);
  }
  if (ret < 0) return ret;

  if (o->g) {
    // AV_DICT_DONT_OVERWRITE keeps any value the group already holds for a key, so the target's
    // values only fill the gaps.
    ret = av_dict_copy(&o->g->codec_opts, o->def_opts.codec_opts, AV_DICT_DONT_OVERWRITE);
    if (ret >= 0)
      ret = av_dict_copy(&o->g->format_opts, o->def_opts.format_opts, AV_DICT_DONT_OVERWRITE);
  }
  return ret < 0 ? ret : 0;
}

// The one option of -abort_on, evaluated by the AVOption flag parser.
const AVOption CAbortOnOptions[] = {
    {"abort_on", nullptr, 0, AV_OPT_TYPE_FLAGS, {.i64 = 0}, 0, INT_MAX, 0, "flags"},
    {"empty_output",
     nullptr,
     0,
     AV_OPT_TYPE_CONST,
     {.i64 = ABORT_ON_FLAG_EMPTY_OUTPUT},
     0,
     0,
     0,
     "flags"},
    {"empty_output_stream",
     nullptr,
     0,
     AV_OPT_TYPE_CONST,
     {.i64 = ABORT_ON_FLAG_EMPTY_OUTPUT_STREAM},
     0,
     0,
     0,
     "flags"},
    {},
};

// The AVClass needs an item name for log lines about the option.
const char* AbortOnItemName(void*) { return "abort_on"; }

// A class that exists only for av_opt_find and av_opt_eval_flags. AV_OPT_SEARCH_FAKE_OBJ lets them
// work on this class without an object.
const AVClass CAbortOnClass = [] {
  AVClass c{};
  c.class_name = "";
  c.item_name = AbortOnItemName;
  c.option = CAbortOnOptions;
  c.version = LIBAVUTIL_VERSION_INT;
  return c;
}();

// Evaluated with the named constants of the unit "flags": "empty_output+empty_output_stream" gives
// 3. A second -abort_on replaces the earlier flags instead of adding to them.
int opt_abort_on(void* optctx, const char*, const char* arg) {
  const AVClass* pclass = &CAbortOnClass;
  const AVOption* o = av_opt_find(&pclass, "abort_on", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
  if (!o) return AVERROR(EINVAL);
  int flags = 0;
  const int ret = av_opt_eval_flags(&pclass, o, arg, &flags);
  if (ret < 0) return ret;
  TaskOf(optctx)->Fabort_on_flags = flags;
  return 0;
}

int opt_qscale(void* optctx, const char* opt, const char* arg) {
  if (std::strcmp(opt, "qscale") == 0) {
    TaskLog(TaskOf(optctx), FFLogWorker::llWarning, "Please use -q:a or -q:v, -qscale is ambiguous");
    return StoreAs(optctx, "q:v", arg);
  }
  // opt must begin with "qscale"; skipping its 6 letters keeps the stream specifier part.
  const std::string name = std::string("q") + (opt + 6);  // "qscale:a" -> "q:a"
  return StoreAs(optctx, name.c_str(), arg);
}

int opt_profile(void* optctx, const char* opt, const char* arg) {
  if (std::strcmp(opt, "profile") == 0) {
    TaskLog(TaskOf(optctx), FFLogWorker::llWarning,
            "Please use -profile:a or -profile:v, -profile is ambiguous");
    // Profiles are stored as codec options in the group's dictionary, not as parsed rows. The bare
    // form is taken as video.
    return SetGroupCodecOpt(FileCtx(optctx), "profile:v", arg);
  }
  return SetGroupCodecOpt(FileCtx(optctx), opt, arg);
}

int opt_filter_threads(void* optctx, const char*, const char* arg) {
  TBaseFFmpeg* task = TaskOf(optctx);
  char* s = av_strdup(arg);
  if (!s) return AVERROR(ENOMEM);
  // The last -filter_threads wins, and the earlier copy is freed.
  av_free(task->Ffilter_nbthreads);
  task->Ffilter_nbthreads = s;
  return 0;
}

// Takes ownership of ADesc: it is freed here when the array cannot grow, and otherwise freed by
// the parse's release step or handed to fg_create.
int AddGraphDesc(TGlobalOptionsContext* go, char* ADesc) {
  const int ret = grow_array(go->filtergraphs, go->nb_filtergraphs, go->nb_filtergraphs + 1);
  if (ret < 0) {
    av_free(ADesc);
    return ret;
  }
  go->filtergraphs[go->nb_filtergraphs - 1] = ADesc;
  return 0;
}

int opt_filter_complex(void* optctx, const char*, const char* arg) {
  char* desc = av_strdup(arg);
  if (!desc) return AVERROR(ENOMEM);
  return AddGraphDesc(GlobalCtx(optctx), desc);
}

int opt_filter_complex_script(void* optctx, const char* opt, const char* arg) {
  // An unreadable file gives EINVAL. The text read is then stored like the argument of
  // -filter_complex.
  char* desc = file_read(arg);
  if (!desc) return AVERROR(EINVAL);
  av_log(nullptr, AV_LOG_WARNING, "-%s is deprecated, use -/filter_complex %s instead\n", opt, arg);
  return AddGraphDesc(GlobalCtx(optctx), desc);
}

int opt_stats_period(void* optctx, const char*, const char* arg) {
  std::int64_t period = 0;
  // The 1 makes av_parse_time read a duration, so "0.5" gives 500000 us. Zero and negative periods
  // are refused.
  const int ret = av_parse_time(&period, arg, 1);
  if (ret < 0) return ret;
  if (period <= 0) {
    av_log(nullptr, AV_LOG_ERROR, "stats_period %s must be positive.\n", arg);
    return AVERROR(EINVAL);
  }
  TaskOf(optctx)->Fstats_period = period;
  av_log(nullptr, AV_LOG_INFO, "ffmpeg stats and -progress period set to %s.\n", arg);
  return 0;
}

int opt_attach(void* optctx, const char*, const char* arg) {
  TOptionsContext* o = FileCtx(optctx);
  char* name = av_strdup(arg);
  if (!name) return AVERROR(ENOMEM);
  // The name is a copy of the argument; it is freed again if the array cannot grow.
  const int ret = grow_array(o->attachments, o->nb_attachments, o->nb_attachments + 1);
  if (ret < 0) {
    av_free(name);
    return ret;
  }
  o->attachments[o->nb_attachments - 1] = name;
  return 0;
}

int opt_video_codec(void* o, const char*, const char* arg) { return StoreAs(o, "codec:v", arg); }
int opt_audio_codec(void* o, const char*, const char* arg) { return StoreAs(o, "codec:a", arg); }
int opt_subtitle_codec(void* o, const char*, const char* arg) { return StoreAs(o, "codec:s", arg); }
int opt_data_codec(void* o, const char*, const char* arg) { return StoreAs(o, "codec:d", arg); }

// The timecode goes two ways: as the global "timecode" metadata tag and as the gop_timecode codec
// option of the group.
int opt_timecode(void* optctx, const char*, const char* arg) {
  const std::string tcr = std::string("timecode=") + arg;
  const int ret = StoreAs(optctx, "metadata:g", tcr.c_str());
  if (ret < 0) return ret;
  return SetGroupCodecOpt(FileCtx(optctx), "gop_timecode", arg);
}

int opt_vstats_file(void* optctx, const char*, const char* arg) {
  TBaseFFmpeg* task = TaskOf(optctx);
  char* s = av_strdup(arg);
  if (!s) return AVERROR(ENOMEM);
  // The last -vstats_file wins, and the earlier copy is freed.
  av_free(task->Fvstats_filename);
  task->Fvstats_filename = s;
  return 0;
}

int opt_vstats(void* optctx, const char* opt, const char*) {
  // The file name comes from the current wall-clock time, so 14:03:07 gives "vstats_140307.log".
  const std::string name = "vstats_" + Platform::FormatDateTime("hhnnss", Platform::Now()) + ".log";
  return opt_vstats_file(optctx, opt, name.c_str());
}

int opt_video_filters(void* o, const char*, const char* arg) { return StoreAs(o, "filter:v", arg); }
int opt_audio_filters(void* o, const char*, const char* arg) { return StoreAs(o, "filter:a", arg); }

int opt_old2new(void* optctx, const char* opt, const char* arg) {
  // "vtag" -> "tag:v"
  const std::string name = std::string(opt + 1) + ":" + opt[0];
  return StoreAs(optctx, name.c_str(), arg);
}

int opt_streamid(void* optctx, const char* opt, const char* arg) {
  TOptionsContext* o = FileCtx(optctx);
  // Only the first colon splits, so "0:33" gives key "0" and value "33". Setting the same index
  // twice keeps the later value.
  const char* colon = std::strchr(arg, ':');
  if (!colon) {
    av_log(nullptr, AV_LOG_ERROR,
           "Invalid value '%s' for option '%s', required syntax is 'index:value'\n", arg, opt);
    return AVERROR(EINVAL);
  }
  const std::string idx(arg, static_cast<std::size_t>(colon - arg));
  return av_dict_set(&o->streamid, idx.c_str(), colon + 1, 0);
}

int opt_bitrate(void* optctx, const char* opt, const char* arg) {
  TOptionsContext* o = FileCtx(optctx);
  // -ab is the old audio bitrate; -b alone is taken as video, and specifier forms pass through as
  // typed.
  if (std::strcmp(opt, "ab") == 0) return SetGroupCodecOpt(o, "b:a", arg);
  if (std::strcmp(opt, "b") == 0) {
    TaskLog(TaskOf(optctx), FFLogWorker::llWarning, "Please use -b:a or -b:v, -b is ambiguous");
    return SetGroupCodecOpt(o, "b:v", arg);
  }
  return SetGroupCodecOpt(o, opt, arg);
}

namespace {

// A listing of the hardware device types under AHeading, one name a line, closed by a
// blank line as the converter prints it, handed on as the common listings are.
void ShowHWDeviceTypes(const char* AHeading) {
  std::string s = AHeading;
  s += "\n";
  // av_hwdevice_iterate_types returns the next type after the one given, and AV_HWDEVICE_TYPE_NONE
  // when there are no more; starting from NONE gives the first.
  for (AVHWDeviceType t = av_hwdevice_iterate_types(AV_HWDEVICE_TYPE_NONE);
       t != AV_HWDEVICE_TYPE_NONE; t = av_hwdevice_iterate_types(t)) {
    s += av_hwdevice_get_type_name(t);
    s += "\n";
  }
  s += "\n";
  OptCommon::InfoOutput(s);
}

}  // namespace

int show_hwaccels(void*, const char*, const char*) {
  ShowHWDeviceTypes("Hardware acceleration methods:");
  return 0;
}

int opt_audio_qscale(void* o, const char*, const char* arg) { return StoreAs(o, "q:a", arg); }

int opt_sdp_file(void* optctx, const char*, const char* arg) {
  TGlobalOptionsContext* go = GlobalCtx(optctx);
  // The scheduler is present only in the global context built by ffmpeg_parse_options; any other
  // context refuses the option.
  if (!go->sch) return AVERROR(EINVAL);
  return FFmpegSched::sch_sdp_filename(go->sch, arg);
}

int opt_preset(void* optctx, const char* opt, const char* arg) {
  TOptionsContext* o = FileCtx(optctx);
  char filename[1000] = "";
  char line[1000];
  // the codec chosen for the preset's media type ("a", "v", "s"; "f" names a file)
  const char* codec_name = opt_match_per_type_str(o->codec_names, opt[0]);
  FILE* f = get_preset_file(filename, sizeof filename, arg, opt[0] == 'f', codec_name);
  if (!f) {
    // Only the first 16 characters are compared, so any name starting with "libx264-lossless" gets
    // the hint.
    if (std::strncmp(arg, "libx264-lossless", 16) == 0)
      av_log(nullptr, AV_LOG_FATAL, "Please use -preset <speed> -qp 0\n");
    else
      av_log(nullptr, AV_LOG_FATAL, "File for preset '%s' not found\n", arg);
    return AVERROR(ENOENT);
  }
  int ret = 0;
  while (std::fgets(line, sizeof line, f)) {
    // strcspn returns 0 when the first character is '#', CR or LF, which skips comments and blank
    // lines.
    if (std::strcspn(line, "#\n\r") == 0) continue;  // comment or empty line
    std::string text(line);
    const std::size_t eq = text.find('=');
    // Only the part before the first CR or LF counts: in "g=250\r\n" the '=' is at 1 and the end
    // at 5, so the value is substr(2, 3), which is "250".
    const std::size_t end = text.find_first_of("\r\n");
    const std::string key = text.substr(0, eq);
    const std::string value =
        eq == std::string::npos
            ? ""
            : text.substr(eq + 1, end == std::string::npos ? std::string::npos : end - eq - 1);
    const std::string shown = text.substr(0, end);
    // Parsing stops at the first bad line; settings from earlier lines stay applied.
    if (eq == std::string::npos || key.empty() || value.empty()) {
      av_log(nullptr, AV_LOG_FATAL, "%s: Invalid syntax: '%s'\n", filename, shown.c_str());
      ret = AVERROR(EINVAL);
      break;
    }
    av_log(nullptr, AV_LOG_DEBUG, "ffpreset[%s]: set '%s' = '%s'\n", filename, key.c_str(),
           value.c_str());
    int r;
    // The four codec keys go through the per-stream codec rows. Every other key is taken as a
    // library AVOption and put into the group.
    if (key == "acodec")
      r = opt_audio_codec(optctx, key.c_str(), value.c_str());
    else if (key == "vcodec")
      r = opt_video_codec(optctx, key.c_str(), value.c_str());
    else if (key == "scodec")
      r = opt_subtitle_codec(optctx, key.c_str(), value.c_str());
    else if (key == "dcodec")
      r = opt_data_codec(optctx, key.c_str(), value.c_str());
    else
      r = opt_default_new(o, key.c_str(), value.c_str());
    if (r < 0) {
      av_log(nullptr, AV_LOG_FATAL, "%s: Invalid option or argument: '%s', parsed as '%s' = '%s'\n",
             filename, shown.c_str(), key.c_str(), value.c_str());
      ret = AVERROR(EINVAL);
      break;
    }
  }
  // Reached after both break and the normal end, so the preset file is always closed once it was
  // opened.
  std::fclose(f);
  return ret;
}

int opt_qsv_device(void* optctx, const char*, const char* arg) {
  // The argument is appended to a fixed device description. The built string is freed once the
  // device is set up.
  char* name = av_asprintf("%s%s", "qsv=__qsv_device:hw_any,child_device=", arg);
  if (!name) return AVERROR(ENOMEM);
  const int ret = FFmpegHW::hw_device_init_from_string(TaskOf(optctx), name, nullptr);
  av_free(name);
  return ret;
}

int opt_init_hw_device(void* optctx, const char*, const char* arg) {
  if (std::strcmp(arg, "list") == 0) {
    ShowHWDeviceTypes("Supported hardware device types:");
    // AVERROR_EXIT ends the parse after the listing. ffmpeg_parse_options and ParseStep do not
    // report it as a failure.
    return AVERROR_EXIT;
  }
  return FFmpegHW::hw_device_init_from_string(TaskOf(optctx), arg, nullptr);
}

int opt_filter_hw_device(void* optctx, const char*, const char* arg) {
  TBaseFFmpeg* task = TaskOf(optctx);
  // A second -filter_hw_device is refused, not replaced.
  if (task->Ffilter_hw_device) {
    TaskLog(task, FFLogWorker::llError, "Only one filter device can be used.");
    return AVERROR(EINVAL);
  }
  // The name is looked up among the task's hardware devices; an unknown name is an error and
  // leaves the field null.
  task->Ffilter_hw_device = FFmpegHW::hw_device_get_by_name(task, arg);
  if (!task->Ffilter_hw_device) {
    TaskLog(task, FFLogWorker::llError, Platform::Format("Invalid filter device %s.", arg));
    return AVERROR(EINVAL);
  }
  return 0;
}

int opt_deprecated_no_effect(void*, const char* opt, const char*) {
  av_log(nullptr, AV_LOG_WARNING, "Option -%s is deprecated and has no effect\n", opt);
  return 0;
}

int opt_vsync(void* optctx, const char*, const char* arg) {
  TBaseFFmpeg* task = TaskOf(optctx);
  TaskLog(task, FFLogWorker::llWarning, "-vsync is deprecated. Use -fps_mode");
  // The global form passes -1 as file and stream indices; they are used only in the per-stream
  // error text.
  return parse_and_set_vsync(task, arg, task->Fvideo_sync_method, -1, -1, true);
}

int opt_video_hook_bits_pixel(void* optctx, const char*, const char* arg) {
  TBaseFFmpeg* task = TaskOf(optctx);
  try {
    char* end = nullptr;
    errno = 0;
    // Base 10 and the whole argument must be read: "12x", an empty string, or a value outside int
    // are refused.
    const long v = std::strtol(arg, &end, 10);
    if (end == arg || *end || errno == ERANGE || v < INT_MIN || v > INT_MAX)
      throw Platform::Exception(Platform::Format("'%s' is not a valid integer value", arg));
    task->SetVideoHookBitsPixel(static_cast<int>(v));
  } catch (const std::exception& e) {
    av_log(nullptr, AV_LOG_ERROR, "%s\n", e.what());
    // A bad value is logged, and the parse continues without setting it.
    return CResultContinue;
  }
  return 0;
}

// ---- Options contexts ----------------------------------------------------------------------

void init_options(TBaseFFmpeg* ATask, TOptionsContext& o) {
  // Resets everything, including fields a previous use left behind, before the defaults below are
  // set.
  o = TOptionsContext{};
  o.av_class = get_options_context_class();
  o.Owner = ATask;
  o.show_help_default = show_help_default;
  o.start_time = AV_NOPTS_VALUE;
  o.start_time_eof = AV_NOPTS_VALUE;
  o.recording_time = CInt64Max;
  o.stop_time = CInt64Max;
  o.limit_filesize = CInt64Max;
  // The largest int, a value no input index reaches.
  o.chapters_input_file = std::numeric_limits<std::int32_t>::max();
  o.accurate_seek = 1;
  o.thread_queue_size = 0;
  // -1 means no sync reference; apply_sync_offsets skips inputs holding it.
  o.input_sync_ref = -1;
  // not given: any number typed, 0 included, is the user's choice
  o.readrate_initial_burst = std::numeric_limits<double>::quiet_NaN();
  o.find_stream_info = 1;
  o.mux_max_delay = 0.7f;
  o.shortest_buf_duration = 10.0f;
}

void uninit_options(TBaseFFmpeg* ATask, TOptionsContext& o) {
  // Rows sharing one target (-c and -codec...) find it emptied the second time.
  for (POptionDef po = ATask->FOptionDef; po->name; po++) {
    if (!(po->flags & OPT_FLAG_OFFSET)) continue;
    // po->u.off is a byte offset from the start of the TOptionsContext.
    void* dst = reinterpret_cast<std::uint8_t*>(&o) + po->u.off;
    if (po->flags & OPT_FLAG_SPEC) {
      auto* sol = static_cast<TSpecifierOptList*>(dst);
      for (int i = 0; i < sol->nb_opt; i++) {
        TSpecifierOpt& so = sol->opt[i];
        av_freep(&so.specifier);
        // Only per-stream rows parsed a stream specifier that needs freeing.
        if (po->flags & OPT_FLAG_PERSTREAM) stream_specifier_uninit(&so.stream_spec);
        if (po->type_ == OPT_TYPE_STRING) av_freep(&so.u.str);
      }
      av_freep(&sol->opt);
      sol->nb_opt = 0;
    } else if (po->type_ == OPT_TYPE_STRING) {
      av_freep(dst);
    }
  }
  // Stream maps and attachments own their strings, which are freed before the arrays.
  for (int i = 0; i < o.nb_stream_maps; i++) av_freep(&o.stream_maps[i].linklabel);
  av_freep(&o.stream_maps);
  o.nb_stream_maps = 0;
  for (int i = 0; i < o.nb_attachments; i++) av_freep(&o.attachments[i]);
  av_freep(&o.attachments);
  o.nb_attachments = 0;
  av_dict_free(&o.streamid);
  // Frees the default codec and format dictionaries that this context's handlers filled.
  uninit_opts(&o);
}

// Each group gets a fresh options context, which is parsed, handed to AOpen and freed on every
// path, also when AOpen throws. The first failing group stops the loop.
int open_files(TBaseFFmpeg* ATask, TOptionGroupList* AGroups, const char* AKind,
               TOpenGroupFunc AOpen, TScheduler* sch) {
  for (int i = 0; i < AGroups->nb_groups; i++) {
    TOptionGroup* g = &AGroups->groups[i];
    TOptionsContext o;
    init_options(ATask, o);
    // Must be set before parse_optgroup, because handlers that write codec or format options need
    // the group to write them into.
    o.g = g;
    int ret = parse_optgroup(&o, g, ATask->FOptionDef);
    if (ret < 0) {
      av_log(nullptr, AV_LOG_ERROR, "Error parsing options for %s file %s.\n", AKind, S(g->arg));
      uninit_options(ATask, o);
      return ret;
    }
    av_log(nullptr, AV_LOG_DEBUG, "Opening an %s file: %s.\n", AKind, S(g->arg));
    try {
      ret = AOpen(ATask, &o, g->arg, sch);
    } catch (...) {
      uninit_options(ATask, o);
      throw;
    }
    uninit_options(ATask, o);
    if (ret < 0) {
      // a stop (AVERROR_EXIT) is no failure of the file
      if (ret != AVERROR_EXIT) {
        av_log(nullptr, AV_LOG_ERROR, "Error opening %s file %s.\n", AKind, S(g->arg));
      }
      return ret;
    }
    av_log(nullptr, AV_LOG_DEBUG, "Successfully opened the file.\n");
  }
  return 0;
}

// ---- Help ------------------------------------------------------------------------------------

void show_usage() {
  av_log(nullptr, AV_LOG_INFO,
         "Ostrevan conversion task: converts media files like the ffmpeg tool\n");
  av_log(nullptr, AV_LOG_INFO,
         "usage: VEDavirev.AddTask([options] [[infile options] -i infile]... {[outfile options] "
         "outfile}...)\n\n");
}

void show_help_default(void* AOptionsCtx, const char* ATopic, const char*) {
  TBaseFFmpeg* task = TaskOf(AOptionsCtx);
  const POptionDef table = task->FOptionDef;
  const bool topic_given = ATopic && *ATopic;
  const bool full = topic_given && std::strcmp(ATopic, "full") == 0;
  const bool long_ = topic_given && std::strcmp(ATopic, "long") == 0;
  // An unknown topic is reported, and the basic help is printed anyway.
  if (topic_given && !full && !long_)
    av_log(nullptr, AV_LOG_ERROR, "Unknown help option '%s'.\n", ATopic);
  const bool advanced = full || long_;

  show_usage();
  av_log(nullptr, AV_LOG_INFO,
         "Getting help:\n"
         "    -h      -- print basic options\n"
         "    -h long -- print more options\n"
         "    -h full -- print all options (including all format and codec specific options, very "
         "long)\n"
         "    -h type=name -- print all options for the named "
         "decoder/encoder/demuxer/muxer/filter/bsf/protocol\n\n"
         "Per-stream options can be followed by :<stream_spec> to apply that option to specific "
         "streams only. "
         "<stream_spec> can be a stream index, or v/a/s for video/audio/subtitle (see manual for "
         "full syntax).\n\n");

  struct TSection {
    const char* Title;
    int Required, Rejected;
    bool Advanced;
  };
  // Each section lists the options whose flags hold all of Required and none of
  // Rejected; a plain section leaves out the expert options that its advanced twin lists.
  constexpr int CKinds = OPT_VIDEO | OPT_AUDIO | OPT_SUBTITLE | OPT_DATA;
  constexpr int CNotPerFile = OPT_EXIT | OPT_FLAG_PERSTREAM | CKinds;
  static const TSection CSections[] = {
      {"Print help / information / capabilities:", OPT_EXIT, OPT_EXPERT, false},
      {"Advanced information / capabilities:", OPT_EXIT | OPT_EXPERT, 0, true},
      {"Global options (affect whole program instead of just one file):", 0,
       OPT_EXIT | OPT_EXPERT | OPT_PERFILE, false},
      {"Advanced global options:", OPT_EXPERT, OPT_EXIT | OPT_PERFILE, true},
      {"Per-file options (input and output):", OPT_PERFILE | OPT_INPUT | OPT_OUTPUT,
       OPT_EXPERT | CNotPerFile, false},
      {"Advanced per-file options (input and output):",
       OPT_PERFILE | OPT_INPUT | OPT_OUTPUT | OPT_EXPERT, CNotPerFile, true},
      {"Per-file options (input-only):", OPT_PERFILE | OPT_INPUT,
       OPT_OUTPUT | OPT_EXPERT | CNotPerFile, false},
      {"Advanced per-file options (input-only):", OPT_PERFILE | OPT_INPUT | OPT_EXPERT,
       OPT_OUTPUT | CNotPerFile, true},
      {"Per-file options (output-only):", OPT_PERFILE | OPT_OUTPUT,
       OPT_INPUT | OPT_EXPERT | CNotPerFile, false},
      {"Advanced per-file options (output-only):", OPT_PERFILE | OPT_OUTPUT | OPT_EXPERT,
       OPT_INPUT | CNotPerFile, true},
      {"Per-stream options:", OPT_FLAG_PERSTREAM, OPT_EXIT | OPT_EXPERT | CKinds, false},
      {"Advanced per-stream options:", OPT_FLAG_PERSTREAM | OPT_EXPERT, OPT_EXIT | CKinds, true},
      {"Video options:", OPT_VIDEO, OPT_EXPERT | (CKinds & ~OPT_VIDEO), false},
      {"Advanced Video options:", OPT_VIDEO | OPT_EXPERT, CKinds & ~OPT_VIDEO, true},
      {"Audio options:", OPT_AUDIO, OPT_EXPERT | (CKinds & ~OPT_AUDIO), false},
      {"Advanced Audio options:", OPT_AUDIO | OPT_EXPERT, CKinds & ~OPT_AUDIO, true},
      {"Subtitle options:", OPT_SUBTITLE, OPT_EXPERT | (CKinds & ~OPT_SUBTITLE), false},
      {"Advanced Subtitle options:", OPT_SUBTITLE | OPT_EXPERT, CKinds & ~OPT_SUBTITLE, true},
      {"Data stream options:", OPT_DATA, CKinds & ~OPT_DATA, true},
  };
  // Advanced sections appear only for "long" and "full".
  for (const TSection& s : CSections)
    if (!s.Advanced || advanced)
      OptCommon::show_help_options(table, s.Title, s.Required, s.Rejected);

  // Only "full" adds the options of the libraries' classes, each shown with the flags that select
  // its relevant options.
  if (full) {
    av_log(nullptr, AV_LOG_INFO, "\n");
    OptCommon::show_help_children(avcodec_get_class(),
                                  AV_OPT_FLAG_ENCODING_PARAM | AV_OPT_FLAG_DECODING_PARAM);
    OptCommon::show_help_children(avformat_get_class(),
                                  AV_OPT_FLAG_ENCODING_PARAM | AV_OPT_FLAG_DECODING_PARAM);
    OptCommon::show_help_children(sws_get_class(),
                                  AV_OPT_FLAG_ENCODING_PARAM | AV_OPT_FLAG_DECODING_PARAM);
    OptCommon::show_help_children(swr_get_class(), AV_OPT_FLAG_AUDIO_PARAM);
    OptCommon::show_help_children(avfilter_get_class(), AV_OPT_FLAG_VIDEO_PARAM |
                                                            AV_OPT_FLAG_AUDIO_PARAM |
                                                            AV_OPT_FLAG_FILTERING_PARAM);
    OptCommon::show_help_children(av_bsf_get_class(), AV_OPT_FLAG_VIDEO_PARAM |
                                                          AV_OPT_FLAG_AUDIO_PARAM |
                                                          AV_OPT_FLAG_BSF_PARAM);
  }
}

// ---- Start times -----------------------------------------------------------------------------

namespace {

// Formats with discontinuous timestamps (MPEG-TS...) may report a container start time that
// none of the used streams starts at: the inputs are shifted by the earliest stream start.
void correct_input_start_times(TBaseFFmpeg* ATask) {
  // Every input gets start_time_effective, including those skipped below, which keep the
  // container's start time.
  for (int i = 0; i < ATask->Fnb_input_files; i++) {
    TInputFile* ifile = PPtrIdx(ATask->Finput_files, i);
    const AVFormatContext* is = ifile->ctx;
    ifile->start_time_effective = is->start_time;
    // Only formats with discontinuous timestamps and a known start time are corrected.
    if (is->start_time == AV_NOPTS_VALUE || !(is->iformat->flags & AVFMT_TS_DISCONT)) continue;
    std::int64_t new_start_time = CInt64Max;
    for (unsigned j = 0; j < is->nb_streams; j++) {
      const AVStream* st = is->streams[j];
      // Discarded streams and streams without a start time do not count toward the earliest start.
      if (st->discard == AVDISCARD_ALL || st->start_time == AV_NOPTS_VALUE) continue;
      // Stream starts are rescaled to microseconds before comparing: 900000 in a 1/90000 time base
      // becomes 1 000 000 us.
      new_start_time =
          std::min(new_start_time, av_rescale_q(st->start_time, st->time_base, AV_TIME_BASE_Q));
    }
    // No stream to measure: shifting by "the largest Int64" would ruin every timestamp.
    if (new_start_time == CInt64Max) continue;
    const std::int64_t diff = new_start_time - is->start_time;
    if (!diff) continue;
    ff_log(nullptr, AV_LOG_VERBOSE, "Correcting start time of Input #%d by %" PRId64 " us.\n", i,
           diff);
    ifile->start_time_effective = new_start_time;
    // -copyts with -start_at_zero moves the earliest stream to zero. -copyts alone keeps the
    // timestamps, giving an offset of 0. Without -copyts the later of the seek point and the new
    // start is subtracted: with a start of 1 000 000, a new start of 1 400 000 and -ss 2 s, the
    // seek point 3 000 000 is later, so the offset is -3 000 000.
    if (ATask->Fcopy_ts && ATask->Fstart_at_zero) {
      ifile->ts_offset = -new_start_time;
    } else if (!ATask->Fcopy_ts) {
      const std::int64_t abs_start_seek =
          is->start_time + (ifile->start_time != AV_NOPTS_VALUE ? ifile->start_time : 0);
      ifile->ts_offset = abs_start_seek > new_start_time ? -abs_start_seek : -new_start_time;
    } else {
      ifile->ts_offset = 0;
    }
    // -itsoffset is added on top in every branch.
    ifile->ts_offset += ifile->input_ts_offset;
  }
}

// Must run after correct_input_start_times, because it reads start_time_effective and adds to the
// ts_offset set there.
int apply_sync_offsets(TBaseFFmpeg* ATask) {
  for (int i = 0; i < ATask->Fnb_input_files; i++) {
    TInputFile* self = PPtrIdx(ATask->Finput_files, i);
    const int ref_idx = self->input_sync_ref;
    // -1 means no reference, and an input naming itself is left alone.
    if (ref_idx == -1 || ref_idx == i) continue;
    if (ref_idx >= ATask->Fnb_input_files || ref_idx < -1) {
      TaskLog(
          ATask, FFLogWorker::llFatal,
          Platform::Format("-isync for input %d references non-existent input %d.", i, ref_idx));
      return AVERROR(EINVAL);
    }
    if (ATask->Fcopy_ts && !ATask->Fstart_at_zero) {
      TaskLog(ATask, FFLogWorker::llFatal,
              "Use of -isync requires that start_at_zero be set if copyts is set.");
      return AVERROR(EINVAL);
    }
    const TInputFile* ref = PPtrIdx(ATask->Finput_files, ref_idx);
    // Only one level of sync: a reference that is itself synced to another input is not followed.
    if (ref->input_sync_ref != -1 && ref->input_sync_ref != ref_idx) {
      TaskLog(ATask, FFLogWorker::llError,
              Platform::Format("-isync for input %d references a resynced input %d. Sync not set.",
                               i, ref_idx));
      continue;
    }
    std::int64_t self_start, ref_start;
    // Wall-clock start times are preferred when both inputs have one; otherwise the effective
    // start times are used.
    if (self->ctx->start_time_realtime != AV_NOPTS_VALUE &&
        ref->ctx->start_time_realtime != AV_NOPTS_VALUE) {
      self_start = self->ctx->start_time_realtime;
      ref_start = ref->ctx->start_time_realtime;
    } else if (self->start_time_effective != AV_NOPTS_VALUE &&
               ref->start_time_effective != AV_NOPTS_VALUE) {
      self_start = self->start_time_effective;
      ref_start = ref->start_time_effective;
    } else {
      TaskLog(
          ATask, FFLogWorker::llInfo,
          Platform::Format(
              "Unable to identify start times for Inputs #%d and %d both. No sync adjustment made.",
              i, ref_idx));
      continue;
    }
    const std::int64_t self_seek = self->start_time == AV_NOPTS_VALUE ? 0 : self->start_time;
    const std::int64_t ref_seek = ref->start_time == AV_NOPTS_VALUE ? 0 : ref->start_time;
    // With self starting at 5 000 000, ref at 3 000 000, no seeks and no ref offset, this adds 2
    // 000 000 us. Under -copyts the seek points are left out.
    const std::int64_t adjustment = (self_start - ref_start) +
                                    (ATask->Fcopy_ts ? 0 : self_seek - ref_seek) +
                                    ref->input_ts_offset;
    self->ts_offset += adjustment;
    TaskLog(ATask, FFLogWorker::llInfo,
            Platform::Format("Adjusted ts offset for Input #%d by %" PRId64
                             " us to sync with Input #%d.",
                             i, adjustment, ref_idx));
  }
  return 0;
}

}  // namespace

// ---- Parsing a command line ------------------------------------------------------------------

int ffmpeg_parse_options(TBaseFFmpeg* ATask, int argc, char** argv, TScheduler* sch) {
  TOptionParseContext octx{};
  TGlobalOptionsContext go{};
  const char* errmsg = "";
  int ret;
  // What this call owns goes also when another unit's set-up raises.
  auto release = [&octx, &go] {
    for (int i = 0; i < go.nb_filtergraphs; i++) av_freep(&go.filtergraphs[i]);
    av_freep(&go.filtergraphs);
    go.nb_filtergraphs = 0;
    uninit_opts(&go);
    TDefaultOptions tmp{};
    uninit_parse_context(&tmp, &octx);
  };

  try {
    {
      // split_commandline needs an options context owned by the task. It is only a temporary one
      // and is freed right after the split.
      TOptionsContext split;
      init_options(ATask, split);
      ret = split_commandline(&split, &octx, argc, argv, ATask->FOptionDef, CGroups,
                              static_cast<int>(std::size(CGroups)));
      uninit_options(ATask, split);
    }
    if (ret < 0) {
      errmsg = "splitting the argument list";
      goto fail;
    }

    go.av_class = get_options_context_class();
    go.Owner = ATask;
    go.show_help_default = show_help_default;
    go.sch = sch;
    // Global rows write into the task or into go, such as the filter graph texts and the
    // scheduler's SDP name.
    ret = parse_optgroup(&go, &octx.global_opts, ATask->FOptionDef);
    uninit_opts(&go);
    if (ret < 0) {
      errmsg = "parsing global options";
      goto fail;
    }

    // complex filter graphs first: inputs and outputs bind to their labels
    for (int i = 0; i < go.nb_filtergraphs; i++) {
      // Each text leaves go before fg_create is called, so release does not free it a second time.
      char* desc = go.filtergraphs[i];
      go.filtergraphs[i] = nullptr;  // the graph owns its text, also when it fails
      ret = FFmpegFilter::fg_create(ATask, nullptr, desc, sch);
      if (ret < 0) goto fail;
    }

    // Inputs come first because output options (-map, the same-file check and the target guess)
    // read the opened inputs. Outputs come next, then loopback decoders.
    ret = open_files(ATask, &octx.groups[GROUP_INFILE], "input", OpenInput, sch);
    if (ret < 0) {
      errmsg = "opening input files";
      goto fail;
    }
    ret = open_files(ATask, &octx.groups[GROUP_OUTFILE], "output", OpenOutput, sch);
    if (ret < 0) {
      errmsg = "opening output files";
      goto fail;
    }
    ret = open_files(ATask, &octx.groups[GROUP_DECODER], "decoder", OpenDecoder, sch);
    if (ret < 0) {
      errmsg = "creating loopback decoders";
      goto fail;
    }
    // The graphs' inputs and outputs are bound only once all files and decoders exist.
    ret = FFmpegFilter::fg_finalise_bindings(ATask);
    if (ret < 0) {
      errmsg = "binding filtergraph inputs/outputs";
      goto fail;
    }
    // The order is required: apply_sync_offsets reads what correct_input_start_times sets.
    correct_input_start_times(ATask);
    ret = apply_sync_offsets(ATask);
  } catch (...) {
    release();
    throw;
  }

// Reached on success too; release runs on both paths, and only a real failure is logged.
fail:
  release();
  if (ret < 0 && ret != AVERROR_EXIT)
    av_log(nullptr, AV_LOG_FATAL, "Error %s: %s\n", errmsg, print_error(ret).c_str());
  return ret;
}

namespace {

// Called by parse_cmdline with the split argument vector; AData is the task.
int ParseStep(void* AData, int argc, char** argv) {
  auto* task = static_cast<TBaseFFmpeg*>(AData);
  task->FLastErrMsg.clear();
  std::string error_text;
  int ret;
  // The error lines of the parse: its failure text, as the converter's last lines.
  const ErrorLines::TCapture errors;

  {
    // The log level and flags are read first in a temporary context, so they already apply to
    // everything the rest of the parse logs.
    TOptionsContext o;
    init_options(task, o);
    parse_loglevel(&o, argc, argv, task->FOptionDef);
    uninit_options(task, o);
  }
  // One log worker serves the process: the last parsed task's log options win.
  if (FFLogWorker::VEDovedo) {
    FFLogWorker::VEDovedo->SetLogFlags(av_log_get_flags());
    FFLogWorker::VEDovedo->SetLogLevel(FFLogWorker::IntToLogLevel(av_log_get_level()));
  }

  try {
    // The scheduler is stored in the task before the parse, and its presence is what makes
    // ParseTaskOptions refuse any later command line.
    task->Fsch = FFmpegSched::sch_alloc(task, FFmpegMux::print_sdp);
    ret = task->Fsch ? ffmpeg_parse_options(task, argc, argv, task->Fsch) : AVERROR(ENOMEM);
    if (ret < 0) {
      // The lines that the failing step logged say why (the option and its value, the
      // file with the reason), else the error's text alone. The log has them already.
      if (errors.Empty()) {
        error_text = print_error(ret);
        // an information option's exit is what was asked for, not a failure
        if (ret != AVERROR_EXIT) TaskLog(task, FFLogWorker::llError, error_text);
      }
    } else if (task->Fnb_output_files == 0 && task->Fnb_input_files == 0) {
      show_usage();
      error_text = "Please refer to the demos and/or Docs/GettingStarted/Encoder.txt";
      TaskLog(task, FFLogWorker::llWarning, error_text);
      ret = -1;
    } else if (task->Fnb_output_files == 0) {
      error_text = "At least one output file must be specified";
      TaskLog(task, FFLogWorker::llFatal, error_text);
      ret = -1;
    }
  } catch (const FFmpegException& e) {
    ret = -1;  // logged where it was raised
    if (errors.Empty()) error_text = e.what();
  } catch (const std::exception& e) {
    ret = -1;
    error_text = e.what();
    TaskLog(task, FFLogWorker::llFatal, error_text);
  }
  // When error lines were captured they become the message, and the error text is appended only if
  // it is not already among them.
  if (ret < 0 && !errors.Empty()) {
    // The lines hold, in their order, also what a handler of the parse logged meanwhile
    // (a refused Start), which LastErrMsg held already.
    task->FLastErrMsg = errors.Text();
    if (!error_text.empty() && task->FLastErrMsg.find(error_text) == std::string::npos)
      task->FLastErrMsg += "\r\n" + error_text;
  } else if (!error_text.empty()) {
    // Added after whatever a handler of this parse put into FLastErrMsg, which was cleared at the
    // start.
    if (!task->FLastErrMsg.empty()) task->FLastErrMsg += "\r\n";
    task->FLastErrMsg += error_text;
  }
  return ret;
}

}  // namespace

int ParseTaskOptions(TBaseFFmpeg* ATask, const std::string& ACommandLine) {
  // Fsch is set by ParseStep for the first parse and is what marks the task as having parsed.
  if (ATask->Fsch) {
    // A task parses one command line: a second one would be added to the files, streams
    // and scheduler of the first (and, from a handler of the parse under way, free the
    // arguments that parse reads). It is refused before anything of the first is touched;
    // the check's text says so (ResetJob frees them first).
    const std::string text = Platform::AssertionText(
        "FFmpeg", CLineSchedulerExists,
        "the task has parsed a command line already; a task parses one command line");
    TaskLog(ATask, FFLogWorker::llFatal, text);
    ATask->FLastErrMsg = text;
    return -1;
  }
  ATask->FCmdOptions = ACommandLine;
  TaskLog(ATask, FFLogWorker::llInfo, "ParseOptions: " + ACommandLine);
  // The buffer holds the argument strings that parse_cmdline splits the line into, and it stays
  // with the task after the parse.
  if (ATask->FCmdLineBuf) {
    MyUtils::free_cmdline(ATask->FCmdLineBuf);
    ATask->FCmdLineBuf = nullptr;
  }
  const int ret =
      MyUtils::parse_cmdline(ACommandLine, ATask->FCmdLineBuf,
                             MyUtils::Tparse_cmdline_callback::FromFunction(ParseStep, ATask));
  // Log lines held back as repeats are written out once the parse ends.
  if (FFLogWorker::VEDovedo) FFLogWorker::VEDovedo->FlushRepeats();
  return ret;
}

}  // namespace FFmpegOpt

namespace FFmpeg {

int TCustomFFmpeg::ParseOptions(const std::string& ACommandLine) {
  // The TBaseFFmpeg address is the key under which the parse frame is registered with Handlers.
  const void* self = static_cast<FFmpegHeader::TBaseFFmpeg*>(this);
  // From a handler of its own parse, on the parsing thread that holds the lock: refused
  // as every second parse is, without waiting for the lock.
  if (Handlers::InCall(self, CParseFrame)) return FFmpegOpt::ParseTaskOptions(this, ACommandLine);
  // Held for the whole parse: a destroy on another thread waits for it.
  std::lock_guard<std::mutex> parse(FParseLock);
  // BeginParse is paired with EndParse on every path, with -1 when an exception leaves the parse.
  BeginParse();
  int ret;
  try {
    // Marks the parse frame so that a ParseOptions called from one of its handlers takes the first
    // branch instead of waiting for the lock it already holds.
    const Handlers::TCallScope parsing(self, CParseFrame);
    ret = FFmpegOpt::ParseTaskOptions(this, ACommandLine);
  } catch (...) {
    (void)EndParse(-1);
    throw;
  }
  return EndParse(ret);
}

}  // namespace FFmpeg
