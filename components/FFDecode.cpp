/*
 * Wraps an FFmpeg input for decoding without threads of its own. TCustomDecoder keeps an option
 * table, the format context, whether it owns that context, and stream counts that
 * RefreshStreamInfo recomputes after each change of context. TVIZoravaz adds codec contexts, an
 * audio resampler, per-stream video and audio state, and Seek. Closing runs from the derived class
 * down: its CloseFile clears its own state, then the base closes the input and refreshes the
 * counts. Several library entries are stub pointers that are checked before teardown calls them,
 * so closing and destruction can run even when those entries are not loaded.
 */
#include "components/FFDecode.h"

#include <strings.h>

#include <cinttypes>
#include <climits>

extern "C" {
#include <libavformat/version.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "platform/Format.h"
#include "runtime/AVFilterStubs.h"
#include "runtime/AVFormatStubs.h"
#include "runtime/AVUtilStubs.h"
#include "runtime/FFLoad.h"
#include "runtime/FFLogWorker.h"
#include "runtime/FFUtils.h"
#include "runtime/MemoryProtocol.h"
#include "runtime/MyUtils.h"
#include "runtime/OptCommon.h"
#include "runtime/SwResampleStubs.h"

namespace FFDecode {

namespace {

// This text names the handler kind in the contract below and is the row's first field.
const char CBeforeFindStreamInfoHandler[] = "OnBeforeFindStreamInfo handler";

// Never raised: no call of the decoder opens an input. Were it raised, it would run on the
// calling thread inside the decoder's call, which goes on using the decoder afterwards.
// The decoder has no threads: nothing is left for a Shutdown to stop.
const Handlers::TCallKind CDecoderKinds[] = {
    {CBeforeFindStreamInfoHandler, "OnBeforeFindStreamInfo", Handlers::TRunsOn::Caller,
     Handlers::TWaitedBy::Caller, Handlers::TShutdownFrom::ReturnsAtOnce},
};

}  // namespace

// The unit contract that lists the handler kinds this unit can raise; it has the single row above.
const Handlers::TUnitContract CDecoderContract{"FFDecode", CDecoderKinds};

namespace {

using CmdUtils::OptDst;
using CmdUtils::TOptionDef;

// This warning is logged by every call that needs an open input and finds none.
constexpr const char* CFileNotLoaded = "file not loaded.";
constexpr const char* CSeekReadOnly = "file cannot be seeked, handle is readonly.";

// The log worker's level of an FFmpeg log level.
FFLogWorker::TLogLevel WorkerLevel(int ALevel) {
  // FFmpeg's levels are spaced eight apart from AV_LOG_QUIET (-8) up to AV_LOG_TRACE (56), so
  // anything below or above that range is clamped first.
  if (ALevel < AV_LOG_QUIET) return FFLogWorker::llQuiet;
  if (ALevel >= AV_LOG_TRACE) return FFLogWorker::llTrace;
  // Each step of eight maps to one worker level; for example, AV_LOG_ERROR (16) gives 16/8+1 = 3,
  // and AV_LOG_WARNING (24) gives 4.
  return static_cast<FFLogWorker::TLogLevel>(ALevel / 8 + 1);
}

// The current position of an I/O context.
std::int64_t IOPosition(AVIOContext* APb) {
  using AVFormatStubs::avio_seek;
  // Seeking by zero from SEEK_CUR moves nothing and returns the current byte offset, or a negative
  // error code.
  return avio_seek(APb, 0, SEEK_CUR);
}

// The head of libavformat's own record behind every AVInputFormat, as this build lays it
// out: the public part, then the demuxer's entries.
using TEntry = void (*)();
// Reinterpreting an AVInputFormat as this record only holds if the fields line up with the loaded
// library. OnlyNewerSeek therefore reads it only after the version check.
struct TDemuxerRecord {
  AVInputFormat p;
  int raw_codec_id;
  int priv_data_size;
  int flags_internal;
  TEntry read_probe;
  TEntry read_header;
  TEntry read_packet;
  TEntry read_close;
  TEntry read_seek;
  TEntry read_timestamp;
  TEntry read_set_state;
  TEntry handle_command;
  TEntry read_seek2;
};

// Whether AFormat seeks only through the newer entry (read_seek2 without read_seek).
// The record is read only when the loaded libavformat is the release this was built
// against; otherwise False, and av_seek_frame picks the entry itself.
bool OnlyNewerSeek(const AVInputFormat* AFormat) {
  using AVFormatStubs::avformat_version;
  // LIBAVFORMAT_VERSION_INT packs major<<16 | minor<<8 | micro, so shifting by 8 compares major
  // and minor and ignores the micro number.
  if (!AFormat || (avformat_version() >> 8) != (LIBAVFORMAT_VERSION_INT >> 8)) return false;
  const auto* record = reinterpret_cast<const TDemuxerRecord*>(AFormat);
  // A demuxer that has only read_seek2 is served by avformat_seek_file, which Seek then calls
  // directly.
  return record->read_seek2 && !record->read_seek;
}

}  // namespace

// ---- TCustomDecoder ---------------------------------------------------------------------

TCustomDecoder::TCustomDecoder(Platform::TComponent* AOwner) : TFFBaseComponent(AOwner) {
  // The table opens with the common options, and the last row must stay the empty terminator. That
  // is why it is pushed before any AddOption call.
  FOptionTable.resize(OptCommon::CCommonOptionCount);
  OptCommon::InitCommonOptions(FOptionTable.data());
  FOptionTable.push_back(TOptionDef{});  // the terminator
  AddOption(TOptionDef{"f", CmdUtils::OPT_TYPE_STRING, 0, OptDst(&FForceFormat), "force format",
                       "fmt", {}});
  AddOption(TOptionDef{"memory", CmdUtils::OPT_TYPE_INT64, CmdUtils::OPT_EXPERT,
                       OptDst(&FMemoryHandle), "memory access via stream object",
                       "integer value of stream object", {}});

  // The options context reaches back to this decoder through Owner, which ShowUsageDefault uses to
  // find which decoder to show help for.
  FOptions.av_class = CmdUtils::get_options_context_class();
  FOptions.Owner = this;
  FOptions.show_help_default = ShowUsageDefault;
  // With no context yet, this sets every count, size and first-stream index to -1.
  RefreshStreamInfo();
}

TCustomDecoder::~TCustomDecoder() {
  CloseFile();
  FreeStringOptions();
  // uninit_opts frees dictionaries, so it is skipped when av_dict_free is not loaded.
  if (AVUtilStubs::av_dict_free) CmdUtils::uninit_opts(&FOptions);
}

void TCustomDecoder::AddOption(const TOptionDef& ARow) {
  // Inserting at end()-1 keeps the terminator last. For example, a table of N common rows plus the
  // terminator gets "f" at index N and "memory" at N+1.
  FOptionTable.insert(FOptionTable.end() - 1, ARow);
}

void TCustomDecoder::RefreshStreamInfo() {
  using AVFormatStubs::avio_size;
  // A value of -1 means no input. Once a context exists, the counts start at 0, and a stream index
  // of -1 means no stream of that type.
  FFileSize = -1;
  FStreamCount = -1;
  FProgramCount = -1;
  FAudioStreamCount = -1;
  FVideoStreamCount = -1;
  FSubtitleStreamCount = -1;
  FFirstAudioStream = -1;
  FFirstVideoStream = -1;
  FFirstSubtitleStream = -1;
  if (!FFormatContext) return;

  std::int64_t size = 0;
  const AVInputFormat* format = FFormatContext->iformat;
  // AVFMT_NOFILE formats have no byte stream to measure. A negative avio_size is an error and is
  // treated as unknown (0).
  if (!(format && (format->flags & AVFMT_NOFILE)) && FFormatContext->pb) {
    size = avio_size(FFormatContext->pb);
    if (size < 0) size = 0;
  }
  // When the I/O context gives no size, the size on disk of the URL is used, but only if it is
  // positive.
  if (size == 0 && FFormatContext->url && *FFormatContext->url) {
    const std::int64_t onDisk = MyUtils::GetFileSize(FFormatContext->url);
    if (onDisk > 0) size = onDisk;
  }
  FFileSize = size;

  FStreamCount = static_cast<int>(FFormatContext->nb_streams);
  FProgramCount = static_cast<int>(FFormatContext->nb_programs);
  FAudioStreamCount = 0;
  FVideoStreamCount = 0;
  FSubtitleStreamCount = 0;
  // Each stream is counted by its codec type, and the first index of each type is kept. For types
  // video, audio, video, the video count is 2, the audio count is 1, FFirstVideoStream is 0 and
  // FFirstAudioStream is 1.
  for (int i = 0; i < FStreamCount; ++i) {
    switch (FFormatContext->streams[i]->codecpar->codec_type) {
      case AVMEDIA_TYPE_VIDEO:
        ++FVideoStreamCount;
        if (FFirstVideoStream == -1) FFirstVideoStream = i;
        break;
      case AVMEDIA_TYPE_AUDIO:
        ++FAudioStreamCount;
        if (FFirstAudioStream == -1) FFirstAudioStream = i;
        break;
      case AVMEDIA_TYPE_SUBTITLE:
        ++FSubtitleStreamCount;
        if (FFirstSubtitleStream == -1) FFirstSubtitleStream = i;
        break;
      default:
        break;
    }
  }
}

void TCustomDecoder::SetFormatContext(AVFormatContext* AContext) {
  if (AContext == FFormatContext) return;
  CloseFile();
  // A context set from outside is never closed or freed here, and Seek refuses it because
  // FOwnsContext is false.
  FFormatContext = AContext;
  FOwnsContext = false;
  RefreshStreamInfo();
}

void TCustomDecoder::CloseFile() {
  using AVFormatStubs::avformat_close_input;
  using AVUtilStubs::av_freep;
  if (FFormatContext && FOwnsContext) {
    // The input is closed before the I/O context it reads from goes: its demuxer may
    // still touch that context while it closes. An input over a stream object keeps its
    // I/O context open (custom I/O), which is freed here.
    AVIOContext* pb = FMemoryIO ? FFormatContext->pb : nullptr;
    if (avformat_close_input) avformat_close_input(&FFormatContext);
    if (FMemoryIO) {
      MemoryProtocol::memory_close(FMemoryIO);
      // The memory protocol closes first, then the I/O context it backed is freed.
      if (pb) FFPtr::TIOContextFree{}(pb);
    }
    // Option strings and dictionaries belong to an owned open, so they are freed only with it. A
    // context that is not owned leaves them in place.
    FreeStringOptions();
    if (AVUtilStubs::av_dict_free) CmdUtils::uninit_opts(&FOptions);
  }
  FFormatContext = nullptr;
  FOwnsContext = false;
  FMemoryIO = nullptr;
  // A forced format given without an owned input would otherwise be lost here.
  if (FForceFormat && av_freep) av_freep(static_cast<void*>(&FForceFormat));
  FForceFormat = nullptr;
  // Clearing the memory handle keeps a later open from reusing a handle that went away with this
  // input.
  FMemoryHandle = 0;
  RefreshStreamInfo();
}

void TCustomDecoder::FreeStringOptions() {
  using AVUtilStubs::av_freep;
  if (!av_freep) return;
  // Only rows that write straight into a char* field are freed. Offset and per-stream rows hold
  // other storage, and the terminator has no name. av_freep also sets each pointer to null, so
  // calling this twice is harmless.
  for (const TOptionDef& row : FOptionTable)
    if (row.name && row.type_ == CmdUtils::OPT_TYPE_STRING &&
        !(row.flags & (CmdUtils::OPT_FLAG_OFFSET | CmdUtils::OPT_FLAG_SPEC)) && row.u.dst_ptr)
      av_freep(row.u.dst_ptr);
}

bool TCustomDecoder::IsVideoStream(int AIndex) {
  if (!FFormatContext) {
    LogMessage(AV_LOG_WARNING, CFileNotLoaded);
    return false;
  }
  // FStreamCount is -1 without an input, so this check also rejects every index while the counts
  // are stale.
  if (AIndex < 0 || AIndex >= FStreamCount) {
    LogMessage(AV_LOG_ERROR, Platform::Format("stream index #%d is invalid.", AIndex));
    return false;
  }
  return FFormatContext->streams[AIndex]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
}

bool TCustomDecoder::LibrariesLoaded() const {
  return FFLoad::FFLoader->Loaded(FFLoad::CDecoderLibraries);
}

void TCustomDecoder::ShowUsage() {
  using AVCodecStubs::avcodec_get_class;
  using AVFilterStubs::avfilter_get_class;
  using AVFormatStubs::avformat_get_class;
  using AVUtilStubs::av_log;
  av_log(nullptr, AV_LOG_INFO, "%s\n", GetProductTitle().c_str());
  av_log(nullptr, AV_LOG_INFO, "usage: VIZoravaz.LoadFile(input_file, [options])\n\n");
  OptCommon::show_help_options(OptionDef(), "Main options:", 0, CmdUtils::OPT_EXPERT);
  OptCommon::show_help_options(OptionDef(), "Advanced options:", CmdUtils::OPT_EXPERT, 0);
  av_log(nullptr, AV_LOG_INFO, "\n");
  OptCommon::show_help_children(avcodec_get_class(), AV_OPT_FLAG_DECODING_PARAM);
  OptCommon::show_help_children(avformat_get_class(), AV_OPT_FLAG_DECODING_PARAM);
  OptCommon::show_help_children(avfilter_get_class(), AV_OPT_FLAG_FILTERING_PARAM);
}

void TCustomDecoder::ShowUsageDefault(void* AOptionsCtx, const char*, const char*) {
  auto* options = static_cast<CmdUtils::TDefaultOptions*>(AOptionsCtx);
  // The callback gets only the options context. Owner leads back to the decoder, and a null or
  // foreign owner shows nothing.
  if (auto* decoder = dynamic_cast<TCustomDecoder*>(options->Owner)) decoder->ShowUsage();
}

void TCustomDecoder::LogMessage(int ALevel, const std::string& AText) {
  // The text is kept before it is logged, so LastErrMsg holds the newest message at any level,
  // debug included.
  FLastErrMsg = AText;
  FFLogWorker::VEDovedo->Log(this, WorkerLevel(ALevel), AText);
}

// ---- TVIZoravaz -------------------------------------------------------------------------

TVIZoravaz::TVIZoravaz(Platform::TComponent* AOwner) : TCustomDecoder(AOwner) {
  AddOption(TOptionDef{"autorotate", CmdUtils::OPT_TYPE_BOOL, 0, OptDst(&FAutoRotate),
                       "automatically rotate video", "", {}});
  // The converter is created once per object and is not reset by CloseFile.
  FFormatConverter = std::make_unique<FormatConvert::TFormatConverter>();
  ResetVideoState();
  ResetAudioState();
}

TVIZoravaz::~TVIZoravaz() {
  // The base destructor only reaches its own CloseFile; the owned objects go after.
  CloseFile();
}

void TVIZoravaz::RefreshStreamInfo() { TCustomDecoder::RefreshStreamInfo(); }

void TVIZoravaz::ResetVideoState() {
  FVideoState = TVideoState{AV_NOPTS_VALUE, 0, false};
}

void TVIZoravaz::ResetAudioState() {
  using AVUtilStubs::av_get_bytes_per_sample;
  FAudioState = TAudioState{};
  FAudioState.Channels = FAudioChannels;
  FAudioState.SampleRate = FAudioSampleRate;
  FAudioState.SampleFormat = FAudioSampleFormat;
  // Without the stub, the bytes per sample are 0 rather than a guess.
  FAudioState.BytesPerSample =
      av_get_bytes_per_sample ? av_get_bytes_per_sample(FAudioSampleFormat) : 0;
  FAudioState.LastPTS = AV_NOPTS_VALUE;
}

void TVIZoravaz::CloseFile() {
  // The derived state goes first. The base CloseFile then closes the input and refreshes the
  // counts, which resets the stream indexes to -1.
  FVideoStreamIndex = -1;
  FVideoFrameRate = AVRational{0, 0};
  FVideoEOF = false;
  FAudioEOF = false;
  ResetVideoState();
  ResetAudioState();
  FreeAudioResampler();
  FVideoCodecContext.reset();
  FAudioCodecContext.reset();
  FVideoCodecStream = -1;
  FAudioCodecStream = -1;
  TCustomDecoder::CloseFile();
}

void TVIZoravaz::FreeAudioResampler() { FAudioResampler.reset(); }

bool TVIZoravaz::Seek(TSeekFlags AFlags, std::int64_t APosition) {
  using AVCodecStubs::avcodec_flush_buffers;
  using AVFormatStubs::av_seek_frame;
  using AVFormatStubs::avformat_seek_file;
  using AVUtilStubs::av_gettime_relative;
  using AVUtilStubs::av_rescale_q;
  const std::string name = ClassName();

  if (!FFormatContext) {
    LogMessage(AV_LOG_WARNING, CFileNotLoaded);
    return false;
  }
  // An input this decoder did not open cannot be seeked, and that case throws instead of returning
  // false.
  if (!FOwnsContext) {
    LogMessage(AV_LOG_WARNING, CSeekReadOnly);
    throw CmdUtils::FFmpegException(CSeekReadOnly);
  }
  const AVInputFormat* format = FFormatContext->iformat;
  if (format && format->name && strcasecmp(format->name, "image2") == 0) {
    LogMessage(AV_LOG_INFO, "\"image2\" format cannot to be seeked.");
    return false;
  }
  AVIOContext* pb = FFormatContext->pb;
  if (pb)
    LogMessage(AV_LOG_DEBUG, Platform::Format("%s.%s: current position %" PRId64 " bytes",
                                              name.c_str(), "Seek()", IOPosition(pb)));

  // A stream index that the input does not have is not handed on.
  const int stream =
      FVideoStreamIndex >= 0 && FVideoStreamIndex < static_cast<int>(FFormatContext->nb_streams)
          ? FVideoStreamIndex
          : -1;
  std::int64_t pos = APosition;
  // Seeking to 0 on a video stream with a known frame rate aims half a frame interval before zero.
  if (APosition == 0 && FVideoFrameRate.den != 0 && IsVideoStream(FVideoStreamIndex))
    pos = -(FFUtils::GetFrameInterval(FVideoFrameRate) / 2);
  // A byte seek uses APosition as given. A time seek is rescaled from microseconds to the stream's
  // time base, then offset by the start time. For example, 1,500,000 µs with a time base of
  // 1/90000 gives 135000, plus start_time. With no stream (-1), the position stays in AV_TIME_BASE
  // units and uses the format context's start_time.
  if (!AFlags.Contains(FFBaseComponent::sfByte)) {
    std::int64_t start;
    if (stream == -1) {
      start = FFormatContext->start_time;
    } else {
      const AVStream* st = FFormatContext->streams[stream];
      // The library's rescale answers an overflow with INT64_MIN: a time past what the
      // stream's time base can express is its end, not its start.
      const std::int64_t scaled = av_rescale_q(pos, AVRational{1, AV_TIME_BASE}, st->time_base);
      pos = scaled == INT64_MIN && pos > 0 ? INT64_MAX : scaled;
      start = st->start_time;
    }
    if (start != AV_NOPTS_VALUE) pos = FFUtils::SatAdd64(pos, start);
  }

  // Decoders, EOF flags and per-stream state are cleared before the seek, so nothing decoded from
  // the old position survives, whether the seek succeeds or not.
  if (FVideoCodecContext) avcodec_flush_buffers(FVideoCodecContext.get());
  if (FAudioCodecContext) avcodec_flush_buffers(FAudioCodecContext.get());
  FVideoEOF = false;
  FAudioEOF = false;
  ResetVideoState();
  ResetAudioState();
  FLastSeekTime = av_gettime_relative();

  const bool newer = OnlyNewerSeek(format);
  auto attempt = [&](int ASeekFlags) {
    return newer ? avformat_seek_file(FFormatContext, stream, INT64_MIN, pos, INT64_MAX,
                                      ASeekFlags)
                 : av_seek_frame(FFormatContext, stream, pos, ASeekFlags);
  };
  const int flags = FFBaseComponent::SeekFlagsToInt(AFlags);
  int ret = attempt(flags);
  // If the first direction fails, the same target is tried with AVSEEK_FLAG_BACKWARD flipped, and
  // the seek time is stamped again.
  if (ret < 0) {
    FLastSeekTime = av_gettime_relative();
    ret = attempt(flags ^ AVSEEK_FLAG_BACKWARD);
  }
  // The position line comes first, so that a failure's text is the last one logged and
  // stays in LastErrMsg.
  if (pb)
    LogMessage(AV_LOG_DEBUG, Platform::Format("%s.%s: seek to position %" PRId64 " bytes",
                                              name.c_str(), "Seek()", IOPosition(pb)));
  if (ret < 0) {
    // The message repeats the caller's position, as bytes or as microseconds divided by 10^6,
    // rather than the rescaled one.
    if (AFlags.Contains(FFBaseComponent::sfByte))
      LogMessage(AV_LOG_ERROR,
                 Platform::Format("%s.%s: could not seek to position %" PRId64 " bytes",
                                  name.c_str(), "Seek()", APosition));
    else
      LogMessage(AV_LOG_ERROR,
                 Platform::Format("%s.%s: could not seek to position %0.3f seconds",
                                  name.c_str(), "Seek()", APosition / 1000000.0));
  }
  return ret >= 0;
}

}  // namespace FFDecode
