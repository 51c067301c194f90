/*
 * Builds the informational output and common options of an FFmpeg-style command line on top of
 * dynamically loaded FFmpeg libraries. The show_* printers fill a host string list from the
 * libraries' iterators, and ListOption or DeviceListOption hand that text to InfoOutput. Help
 * works differently: show_help swaps in log_callback_help, which collects every av_log line into a
 * shared buffer under CatchLock, then restores the log worker's callback and passes the collected
 * text on. opt_loglevel, init_report and reset_report change the log worker's level and flags, or
 * route the log through a report file. InitCommonOptions copies the CCommonRows table into the
 * caller's option definitions.
 */
#include "runtime/OptCommon.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/Dispatcher.h"
#include "platform/Exception.h"
#include "platform/Format.h"
#include "runtime/AVCodecStubs.h"
#include "runtime/AVDeviceStubs.h"
#include "runtime/AVFilterStubs.h"
#include "runtime/AVFormatStubs.h"
#include "runtime/AVUtilStubs.h"
#include "runtime/CmdUtils.h"
#include "runtime/FFLoad.h"
#include "runtime/FFLogWorker.h"
#include "runtime/MyUtils.h"
#include "runtime/SwScaleStubs.h"

namespace OptCommon {

namespace {

using FFLoad::FFLoader;
using FFLoad::TLibrary;

// Bits that are combined into the AFlags argument of AddProgramLines and AddLibraryLines, so one
// call can choose the indent, the notices, the versions and the configurations together.
constexpr int CIndent = 1;         // indent the lines by two blanks
constexpr int CVersion = 2;        // library lines: the versions
constexpr int CConfiguration = 4;  // library lines: the configurations
constexpr int CNotice = 8;         // program lines: the notices

// One row per loaded library: the FFLoad identifier used to query the loader, and the short name
// printed after "lib".
struct TLibraryLine {
  TLibrary Lib;
  const char* Name;
};
const TLibraryLine CLibraryLines[] = {
    {FFLoad::avUtil, "avutil"},     {FFLoad::avCodec, "avcodec"},   {FFLoad::avFormat, "avformat"},
    {FFLoad::avDevice, "avdevice"}, {FFLoad::avFilter, "avfilter"}, {FFLoad::swScale, "swscale"},
    {FFLoad::swResample, "swresample"}};

const char* IndentOf(int AFlags) { return (AFlags & CIndent) ? "  " : ""; }

void AddProgramLines(Platform::TStringList& AList, int AFlags) {
  const char* indent = IndentOf(AFlags);
  std::string title = FFLoad::CBannerTitle;
  if (AFlags & CNotice) title += std::string(" ") + FFLoad::CBannerNotice;
  AList.Add(title);
  AList.Add(Platform::Format("%sbuilt with %s", indent, MyUtils::GetCompiler().c_str()));
  // the release of the libraries loaded, not of the headers this was built with
  const char* release = AVUtilStubs::av_version_info ? AVUtilStubs::av_version_info() : nullptr;
  // When av_version_info was not resolved, or returns nullptr, the line reads "N/A".
  std::string ffmpeg = std::string("FFmpeg library version ") + (release ? release : "N/A");
  if (AFlags & CNotice) ffmpeg += " Copyright (c) 2000-2025 the FFmpeg developers";
  AList.Add(ffmpeg);
  if (FFLoader->CheckLibConfigurations())
    AList.Add(Platform::Format("%sconfiguration: %s", indent,
                               FFLoader->GetLibConfiguration(FFLoad::avUtil).c_str()));
}

// Adds, for each library in CLibraryLines, a version line, a configuration line, or both,
// depending on the flag bits.
void AddLibraryLines(Platform::TStringList& AList, int AFlags) {
  const char* indent = IndentOf(AFlags);
  for (const TLibraryLine& line : CLibraryLines) {
    if (AFlags & CVersion) {
      // built is the version the loader reports for the build and file is the version of the
      // loaded library file; both are split into major, minor and micro below.
      const Platform::Cardinal built = FFLoader->GetLibBuildVer(line.Lib);
      const Platform::Cardinal file = FFLoader->GetLibFileVer(line.Lib);
      // Example: a built version with major 59, minor 3 and micro 12 prints through "%2d.%3d.%3d"
      // as "59.  3. 12", so the columns stay aligned between the two halves of the line.
      AList.Add(Platform::Format("%slib%-11s %2d.%3d.%3d / %2d.%3d.%3d", indent, line.Name,
                                 (FFLoad::AV_VERSION_MAJOR)(built), (FFLoad::AV_VERSION_MINOR)(built),
                                 (FFLoad::AV_VERSION_MICRO)(built), (FFLoad::AV_VERSION_MAJOR)(file),
                                 (FFLoad::AV_VERSION_MINOR)(file), (FFLoad::AV_VERSION_MICRO)(file)));
    }
    if (AFlags & CConfiguration)
      AList.Add(Platform::Format("%s%-11s configuration: %s", indent, line.Name,
                                 FFLoader->GetLibConfiguration(line.Lib).c_str()));
  }
}

}  // namespace

// ---- Information printers ------------------------------------------------------------

using AVCodecStubs::av_bsf_iterate;
using AVCodecStubs::av_codec_is_decoder;
using AVCodecStubs::av_codec_is_encoder;
using AVCodecStubs::av_codec_iterate;
using AVCodecStubs::avcodec_descriptor_next;
using AVCodecStubs::avcodec_find_decoder;
using AVCodecStubs::avcodec_find_encoder;
using AVDeviceStubs::av_input_audio_device_next;
using AVDeviceStubs::av_input_video_device_next;
using AVDeviceStubs::av_output_audio_device_next;
using AVDeviceStubs::av_output_video_device_next;
using AVDeviceStubs::avdevice_free_list_devices;
using AVDeviceStubs::avdevice_list_input_sources;
using AVDeviceStubs::avdevice_list_output_sinks;
using AVFilterStubs::av_filter_iterate;
using AVFilterStubs::avfilter_filter_pad_count;
using AVFilterStubs::avfilter_pad_get_name;
using AVFilterStubs::avfilter_pad_get_type;
using AVFormatStubs::av_demuxer_iterate;
using AVFormatStubs::av_disposition_to_string;
using AVFormatStubs::av_muxer_iterate;
using AVFormatStubs::avio_enum_protocols;
using AVUtilStubs::av_channel_description;
using AVUtilStubs::av_channel_layout_describe;
using AVUtilStubs::av_channel_layout_index_from_channel;
using AVUtilStubs::av_channel_layout_standard;
using AVUtilStubs::av_channel_name;
using AVUtilStubs::av_dict_free;
using AVUtilStubs::av_dict_parse_string;
using AVUtilStubs::av_get_bits_per_pixel;
using AVUtilStubs::av_get_known_color_name;
using AVUtilStubs::av_get_media_type_string;
using AVUtilStubs::av_get_sample_fmt_string;
using AVUtilStubs::av_log_get_level;
using AVUtilStubs::av_log_set_level;
using AVUtilStubs::av_match_name;
using AVUtilStubs::av_pix_fmt_desc_get_id;
using AVUtilStubs::av_pix_fmt_desc_next;
using SwScaleStubs::sws_isSupportedInput;
using SwScaleStubs::sws_isSupportedOutput;

namespace {

// FFmpeg's texts are UTF-8, as host strings are; nullptr is an empty text.
std::string HostText(const char* AText) { return AText ? AText : ""; }

// AText followed by blanks up to AWidth characters; a longer text stays whole.
std::string PadRight(const std::string& AText, std::size_t AWidth) {
  // Example: "abc" at width 5 becomes "abc  ", while "abcdef" at width 5 is returned unchanged.
  return AText.size() >= AWidth ? AText : AText + std::string(AWidth - AText.size(), ' ');
}
std::string PadRight(const char* AText, std::size_t AWidth) { return PadRight(HostText(AText), AWidth); }

// Turns a media type into the one-letter column used by the codec, filter and format listings; any
// other type prints as '?'.
char MediaTypeChar(AVMediaType AType) {
  switch (AType) {
    case AVMEDIA_TYPE_VIDEO: return 'V';
    case AVMEDIA_TYPE_AUDIO: return 'A';
    case AVMEDIA_TYPE_DATA: return 'D';
    case AVMEDIA_TYPE_SUBTITLE: return 'S';
    case AVMEDIA_TYPE_ATTACHMENT: return 'T';
    default: return '?';
  }
}

// The codec descriptors by media type, then by name.
std::vector<const AVCodecDescriptor*> SortedCodecDescriptors() {
  std::vector<const AVCodecDescriptor*> result;
  for (const AVCodecDescriptor* d = avcodec_descriptor_next(nullptr); d; d = avcodec_descriptor_next(d))
    result.push_back(d);
  // stable_sort keeps the library order between descriptors that have equal type and name, so
  // repeated listings come out the same.
  std::stable_sort(result.begin(), result.end(),
                   [](const AVCodecDescriptor* a, const AVCodecDescriptor* b) {
                     if (a->type != b->type) return a->type < b->type;
                     return std::strcmp(a->name, b->name) < 0;
                   });
  return result;
}

// The next encoder (or decoder) of AId after the one AIter stands on, or nullptr.
const AVCodec* NextCodecForId(void** AIter, AVCodecID AId, bool AEncoder) {
  while (const AVCodec* c = av_codec_iterate(AIter))
    if (c->id == AId && (AEncoder ? av_codec_is_encoder(c) : av_codec_is_decoder(c))) return c;
  return nullptr;
}

// " (decoders: a b)" when some decoder of the descriptor's ID has another name than the
// descriptor, likewise for encoders; else nothing.
std::string CodecNames(const AVCodecDescriptor* ADesc, bool AEncoder) {
  bool other = false;
  std::string names;
  void* iter = nullptr;
  while (const AVCodec* c = NextCodecForId(&iter, ADesc->id, AEncoder)) {
    if (std::strcmp(c->name, ADesc->name) != 0) other = true;
    // Every matching name goes into the list, including one equal to the descriptor name, so that
    // the list is complete once any name differs.
    names += " " + HostText(c->name);
  }
  if (!other) return "";
  return std::string(AEncoder ? " (encoders:" : " (decoders:") + names + ")";
}

// Prints one line per encoder or decoder, grouped under the sorted descriptors. It returns the
// number of descriptors, not the number of lines printed.
int ShowCodecList(Platform::TStringList& AList, bool AEncoder) {
  AList.Add(AEncoder ? "Encoders:" : "Decoders:");
  for (const char* legend : {" V..... = Video", " A..... = Audio", " S..... = Subtitle",
                             " .F.... = Frame-level multithreading",
                             " ..S... = Slice-level multithreading",
                             " ...X.. = Codec is experimental", " ....B. = Supports draw_horiz_band",
                             " .....D = Supports direct rendering method 1", " ------"})
    AList.Add(legend);
  const auto descriptors = SortedCodecDescriptors();
  for (const AVCodecDescriptor* d : descriptors) {
    void* iter = nullptr;
    // A descriptor with no encoder or decoder of the wanted kind adds no line here.
    while (const AVCodec* c = NextCodecForId(&iter, d->id, AEncoder)) {
      std::string line = " ";
      line += MediaTypeChar(c->type);
      line += (c->capabilities & AV_CODEC_CAP_FRAME_THREADS) ? 'F' : '.';
      line += (c->capabilities & AV_CODEC_CAP_SLICE_THREADS) ? 'S' : '.';
      line += (c->capabilities & AV_CODEC_CAP_EXPERIMENTAL) ? 'X' : '.';
      line += (c->capabilities & AV_CODEC_CAP_DRAW_HORIZ_BAND) ? 'B' : '.';
      line += (c->capabilities & AV_CODEC_CAP_DR1) ? 'D' : '.';
      line += " " + PadRight(c->name, 20);
      if (c->long_name) line += " " + HostText(c->long_name);
      // The codec's descriptor name is added only when it differs from the codec's own name.
      if (std::strcmp(c->name, d->name) != 0) line += " (codec " + HostText(d->name) + ")";
      AList.Add(line);
    }
  }
  return static_cast<int>(descriptors.size());
}

// Treats the device categories as one contiguous range of AVClassCategory, from
// DEVICE_VIDEO_OUTPUT to DEVICE_INPUT inclusive. A class without a category in that range, or a
// null class, is not a device.
bool IsDeviceClass(const AVClass* AClass) {
  if (!AClass) return false;
  return AClass->category >= AV_CLASS_CATEGORY_DEVICE_VIDEO_OUTPUT &&
         AClass->category <= AV_CLASS_CATEGORY_DEVICE_INPUT;
}

// Selects which iterators ShowFormatList scans: fkMuxers skips the demuxers and fkDemuxers skips
// the muxers.
enum TFormatKinds { fkBoth, fkMuxers, fkDemuxers };

// Every format name once, in byte order: a name that a demuxer and a muxer share is one
// line with both marks.
int ShowFormatList(Platform::TStringList& AList, bool ADevicesOnly, TFormatKinds AKinds) {
  // In the device listing the third "device" column is left out, so the legend loses its third
  // character.
  const char* column = ADevicesOnly ? "" : ".";
  AList.Add(ADevicesOnly ? "Devices:" : "Formats:");
  AList.Add(Platform::Format(" D.%s = Demuxing supported", column));
  AList.Add(Platform::Format(" .E%s = Muxing supported", column));
  if (!ADevicesOnly) AList.Add(" ..d = Is a device");
  AList.Add(" ---");

  // Each pass of the loop rescans every muxer and demuxer and picks the smallest name greater than
  // last_name. last_name starts as "000", so a name must compare above that to be printed.
  int lines = 0;
  std::string last_name = "000";
  for (;;) {
    const char* name = nullptr;
    const char* long_name = nullptr;
    bool decode = false, encode = false, device = false;
    // The muxer pass runs first. A muxer that wins sets encode, and a demuxer with a smaller name
    // can still replace it below.
    if (AKinds != fkDemuxers) {
      void* iter = nullptr;
      while (const AVOutputFormat* f = av_muxer_iterate(&iter)) {
        const bool is_device = IsDeviceClass(f->priv_class);
        if (ADevicesOnly && !is_device) continue;
        if ((!name || std::strcmp(f->name, name) < 0) && std::strcmp(f->name, last_name.c_str()) > 0) {
          name = f->name;
          long_name = f->long_name;
          encode = true;
          device = is_device;
        }
      }
    }
    if (AKinds != fkMuxers) {
      void* iter = nullptr;
      while (const AVInputFormat* f = av_demuxer_iterate(&iter)) {
        const bool is_device = IsDeviceClass(f->priv_class);
        if (ADevicesOnly && !is_device) continue;
        // A demuxer with a smaller qualifying name replaces the muxer's candidate, so encode is
        // cleared: no muxer has that name, because the muxer pass already chose its smallest
        // qualifying name.
        if ((!name || std::strcmp(f->name, name) < 0) && std::strcmp(f->name, last_name.c_str()) > 0) {
          name = f->name;
          long_name = f->long_name;
          encode = false;
          device = is_device;
        }
        // A demuxer whose name equals the current candidate marks it as decodable, and it also
        // counts toward device when either side is a device.
        if (name && std::strcmp(f->name, name) == 0) {
          decode = true;
          device = device || is_device;
        }
      }
    }
    // No name greater than last_name was found, so every name has been printed.
    if (!name) break;
    last_name = name;
    std::string line = " ";
    line += decode ? 'D' : ' ';
    line += encode ? 'E' : ' ';
    if (!ADevicesOnly) line += device ? 'd' : ' ';
    line += " " + PadRight(name, 15);
    if (long_name) line += " " + HostText(long_name);
    AList.Add(line);
    lines++;
  }
  return lines;
}

// Restores the FFmpeg log level at the end of a scope.
class TLogLevelRestore {
 public:
  // Reads the FFmpeg log level at construction, and the destructor sets it back, so any change
  // made in between lasts only for the scope.
  TLogLevelRestore() : FLevel(av_log_get_level()) {}
  ~TLogLevelRestore() { av_log_set_level(FLevel); }
  TLogLevelRestore(const TLogLevelRestore&) = delete;
  TLogLevelRestore& operator=(const TLogLevelRestore&) = delete;

 private:
  int FLevel;
};

// Lists the sources (TFormat = AVInputFormat) or sinks (AVOutputFormat) of one device, chosen at
// compile time, and returns how many lines it added, the heading included.
template <class TFormat>
int ListDevice(Platform::TStringList& AList, const TFormat* ADevice, AVDictionary* AOptions,
               bool ASinks) {
  int lines = 0;
  AList.Add(Platform::Format(ASinks ? "Auto-detected sinks for %s:" : "Auto-detected sources for %s:",
                             ADevice->name));
  lines++;
  AVDeviceInfoList* devices = nullptr;
  int ret;
  if constexpr (std::is_same_v<TFormat, AVOutputFormat>)
    ret = avdevice_list_output_sinks(ADevice, nullptr, AOptions, &devices);
  else
    ret = avdevice_list_input_sources(ADevice, nullptr, AOptions, &devices);
  // A failed query adds one error line instead of the devices and still counts toward the returned
  // lines.
  if (ret < 0) {
    AList.Add(Platform::Format(ASinks ? "Cannot list sinks: %s" : "Cannot list sources: %s",
                               CmdUtils::print_error(ret).c_str()));
    lines++;
  } else if (devices) {
    for (int i = 0; i < devices->nb_devices; i++) {
      const AVDeviceInfo* info = devices->devices[i];
      // The default device is marked with "*". Example: "* name [description] (video, audio)". A
      // device that reports no media types ends in "(none)".
      std::string line = Platform::Format("%s %s [%s] (", devices->default_device == i ? "*" : " ",
                                          HostText(info->device_name).c_str(),
                                          HostText(info->device_description).c_str());
      if (info->nb_media_types > 0 && info->media_types) {
        for (int j = 0; j < info->nb_media_types; j++) {
          if (j > 0) line += ", ";
          const char* type = av_get_media_type_string(info->media_types[j]);
          line += type ? type : "unknown";
        }
      } else {
        line += "none";
      }
      AList.Add(line + ")");
      lines++;
    }
  }
  // The list is freed on every path, including the error path and the case where devices stayed
  // nullptr.
  avdevice_free_list_devices(&devices);
  return lines;
}

// Returns the number of lines added, or the negative error from av_dict_parse_string when the
// options after the comma cannot be parsed.
int ShowDeviceList(Platform::TStringList& AList, const std::string& ADevice, bool ASinks) {
  int lines = 0;
  std::string name;
  AVDictionary* options = nullptr;
  // Without a device name, name stays empty, so wanted below accepts every device after the hint
  // is printed.
  if (ADevice.empty()) {
    AList.Add("Device name is not provided.");
    AList.Add("You can pass devicename[,opt1=val1[,opt2=val2...]] as an argument.");
    AList.Add("");
    lines += 3;
  } else {
    // Example: "dev,a=1:b=2" gives the name "dev" and the options a=1 and b=2. A trailing comma
    // alone gives no options.
    const std::size_t comma = ADevice.find(',');
    name = ADevice.substr(0, comma);
    if (comma != std::string::npos && comma + 1 < ADevice.size()) {
      const int ret = av_dict_parse_string(&options, ADevice.c_str() + comma + 1, "=", ":", 0);
      if (ret < 0) {
        av_dict_free(&options);
        return ret;
      }
    }
  }
  // Only the sink listing lowers the log level, to warnings. The optional destroys the restorer
  // when the function returns, which puts the earlier level back.
  std::optional<TLogLevelRestore> level;
  if (ASinks) {
    level.emplace();
    av_log_set_level(AV_LOG_WARNING);
  }
  // An empty name matches every device. Otherwise av_match_name decides whether the device's name
  // matches.
  const auto wanted = [&](const char* ADeviceName) {
    return name.empty() || av_match_name(name.c_str(), ADeviceName);
  };
  // The try block frees the option dictionary when a listing throws, and then rethrows the
  // exception.
  try {
    if (ASinks) {
      const auto sink = [](const AVClass* c) {
        return c && (c->category == AV_CLASS_CATEGORY_DEVICE_VIDEO_OUTPUT ||
                     c->category == AV_CLASS_CATEGORY_DEVICE_AUDIO_OUTPUT ||
                     c->category == AV_CLASS_CATEGORY_DEVICE_OUTPUT);
      };
      for (const AVOutputFormat* f = av_output_audio_device_next(nullptr); f; f = av_output_audio_device_next(f))
        if (wanted(f->name) && sink(f->priv_class)) lines += ListDevice(AList, f, options, true);
      for (const AVOutputFormat* f = av_output_video_device_next(nullptr); f; f = av_output_video_device_next(f))
        if (wanted(f->name) && sink(f->priv_class)) lines += ListDevice(AList, f, options, true);
    } else {
      const auto source = [](const AVClass* c) {
        return c && (c->category == AV_CLASS_CATEGORY_DEVICE_VIDEO_INPUT ||
                     c->category == AV_CLASS_CATEGORY_DEVICE_AUDIO_INPUT ||
                     c->category == AV_CLASS_CATEGORY_DEVICE_INPUT);
      };
      // Skips the input device named "lavfi", but only in the audio input pass.
      for (const AVInputFormat* f = av_input_audio_device_next(nullptr); f; f = av_input_audio_device_next(f))
        if (std::strcmp(f->name, "lavfi") != 0 && wanted(f->name) && source(f->priv_class))
          lines += ListDevice(AList, f, options, false);
      for (const AVInputFormat* f = av_input_video_device_next(nullptr); f; f = av_input_video_device_next(f))
        if (wanted(f->name) && source(f->priv_class)) lines += ListDevice(AList, f, options, false);
    }
  } catch (...) {
    av_dict_free(&options);
    throw;
  }
  av_dict_free(&options);
  return lines;
}

}  // namespace

// Prints one line per codec descriptor, sorted by type and name. The line marks whether a decoder
// or encoder exists for the ID, the media type and the descriptor properties, and ends with any
// codec names that differ from the descriptor's. It returns the number of descriptors.
int show_codecs(Platform::TStringList& AList) {
  AList.Add("Codecs:");
  for (const char* legend :
       {" D..... = Decoding supported", " .E.... = Encoding supported", " ..V... = Video codec",
        " ..A... = Audio codec", " ..S... = Subtitle codec", " ..D... = Data codec",
        " ..T... = Attachment codec", " ...I.. = Intra frame-only codec",
        " ....L. = Lossy compression", " .....S = Lossless compression", " -------"})
    AList.Add(legend);
  const auto descriptors = SortedCodecDescriptors();
  for (const AVCodecDescriptor* d : descriptors) {
    std::string line = " ";
    // These marks look up codecs by ID through avcodec_find_decoder and avcodec_find_encoder, so
    // an ID with any codec of that kind gets D or E.
    line += avcodec_find_decoder(d->id) ? 'D' : '.';
    line += avcodec_find_encoder(d->id) ? 'E' : '.';
    line += MediaTypeChar(d->type);
    line += (d->props & AV_CODEC_PROP_INTRA_ONLY) ? 'I' : '.';
    line += (d->props & AV_CODEC_PROP_LOSSY) ? 'L' : '.';
    line += (d->props & AV_CODEC_PROP_LOSSLESS) ? 'S' : '.';
    line += " " + PadRight(d->name, 20);
    if (d->long_name) line += " " + HostText(d->long_name);
    line += CodecNames(d, false);
    line += CodecNames(d, true);
    AList.Add(line);
  }
  return static_cast<int>(descriptors.size());
}

int show_decoders(Platform::TStringList& AList) { return ShowCodecList(AList, false); }
int show_encoders(Platform::TStringList& AList) { return ShowCodecList(AList, true); }

// Prints one bare name per bitstream filter and returns how many there were.
int show_bsfs(Platform::TStringList& AList) {
  AList.Add("Bitstream filters:");
  int count = 0;
  void* iter = nullptr;
  while (const AVBitStreamFilter* bsf = av_bsf_iterate(&iter)) {
    AList.Add(HostText(bsf->name));
    count++;
  }
  return count;
}

// Prints each filter with its timeline and slice-threading marks, its name, its pad signature and
// its description, and returns the number of filters.
int show_filters(Platform::TStringList& AList) {
  for (const char* legend : {"Filters:", "  T.. = Timeline support", "  .S. = Slice threading",
                             "  A = Audio input/output", "  V = Video input/output",
                             "  N = Dynamic number and/or type of input/output",
                             "  | = Source or sink filter", "  ------"})
    AList.Add(legend);
  int count = 0;
  void* iter = nullptr;
  while (const AVFilter* f = av_filter_iterate(&iter)) {
    std::string pads;
    // Builds the pad signature: one type letter per input pad, then "->", then one per output pad.
    // A side with no pads shows 'N' when it is dynamic and '|' otherwise. Example: one video input
    // and two audio outputs give "V->AA", and a source with one video output gives "|->V".
    for (int output = 0; output <= 1; output++) {
      if (output) pads += "->";
      const AVFilterPad* list = output ? f->outputs : f->inputs;
      const unsigned n = avfilter_filter_pad_count(f, output);
      for (unsigned i = 0; i < n; i++)
        pads += MediaTypeChar(avfilter_pad_get_type(list, static_cast<int>(i)));
      if (!n)
        pads += (f->flags & (output ? AVFILTER_FLAG_DYNAMIC_OUTPUTS : AVFILTER_FLAG_DYNAMIC_INPUTS))
                    ? 'N'
                    : '|';
    }
    std::string line = " ";
    line += (f->flags & AVFILTER_FLAG_SUPPORT_TIMELINE) ? 'T' : '.';
    line += (f->flags & AVFILTER_FLAG_SLICE_THREADS) ? 'S' : '.';
    // A name longer than its column pushes the rest along: a blank always follows it.
    line += " " + PadRight(f->name, 17) + " " + PadRight(pads, 10) + " " + HostText(f->description);
    AList.Add(line);
    count++;
  }
  return count;
}

int show_formats(Platform::TStringList& AList) { return ShowFormatList(AList, false, fkBoth); }
int show_muxers(Platform::TStringList& AList) { return ShowFormatList(AList, false, fkMuxers); }
int show_demuxers(Platform::TStringList& AList) { return ShowFormatList(AList, false, fkDemuxers); }
int show_devices(Platform::TStringList& AList) { return ShowFormatList(AList, true, fkBoth); }

// Lists the input protocols and then the output protocols under separate headings. The returned
// count is the total over both.
int show_protocols(Platform::TStringList& AList) {
  AList.Add("Supported file protocols:");
  int count = 0;
  for (int output = 0; output <= 1; output++) {
    AList.Add(output ? "Output:" : "Input:");
    void* opaque = nullptr;
    // avio_enum_protocols advances opaque. A fresh nullptr for each pass starts that direction's
    // list from the beginning.
    while (const char* name = avio_enum_protocols(&opaque, output)) {
      AList.Add("  " + HostText(name));
      count++;
    }
  }
  return count;
}

// Walks the known colors by index until av_get_known_color_name returns nullptr. Each color prints
// its three bytes as two-digit lowercase hex after "#".
int show_colors(Platform::TStringList& AList) {
  AList.Add(PadRight("name", 32) + " #RRGGBB");
  int count = 0;
  const std::uint8_t* rgb = nullptr;
  while (const char* name = av_get_known_color_name(count, &rgb)) {
    AList.Add(PadRight(name, 32) + Platform::Format(" #%.2x%.2x%.2x", rgb[0], rgb[1], rgb[2]));
    count++;
  }
  return count;
}

// One line per pixel format descriptor: the swscale input and output support, the hardware,
// palette and bitstream flags, the name, the number of components, the bits per pixel and the
// component depths.
int show_pix_fmts(Platform::TStringList& AList) {
  for (const char* legend :
       {"Pixel formats:", "I.... = Supported Input  format for conversion",
        ".O... = Supported Output format for conversion", "..H.. = Hardware accelerated format",
        "...P. = Paletted format", "....B = Bitstream format",
        "FLAGS NAME            NB_COMPONENTS BITS_PER_PIXEL BIT_DEPTHS", "-----"})
    AList.Add(legend);
  int count = 0;
  for (const AVPixFmtDescriptor* d = av_pix_fmt_desc_next(nullptr); d; d = av_pix_fmt_desc_next(d)) {
    const AVPixelFormat id = av_pix_fmt_desc_get_id(d);
    std::string line;
    line += sws_isSupportedInput(id) ? 'I' : '.';
    line += sws_isSupportedOutput(id) ? 'O' : '.';
    line += (d->flags & AV_PIX_FMT_FLAG_HWACCEL) ? 'H' : '.';
    line += (d->flags & AV_PIX_FMT_FLAG_PAL) ? 'P' : '.';
    line += (d->flags & AV_PIX_FMT_FLAG_BITSTREAM) ? 'B' : '.';
    line += " " + PadRight(d->name, 16) +
            Platform::Format("       %d            %3d      %d", d->nb_components,
                             av_get_bits_per_pixel(d), d->comp[0].depth);
    // The depths of the further components are joined with "-". Example: three components of depth
    // 8 print as "8-8-8".
    for (int i = 1; i < d->nb_components; i++) line += Platform::Format("-%d", d->comp[i].depth);
    AList.Add(line);
    count++;
  }
  return count;
}

// First lists the single channels by ID from 0 to 62, then the standard layouts. It returns the
// number of standard layouts only.
int show_layouts(Platform::TStringList& AList) {
  AList.Add("Individual channels:");
  AList.Add("NAME           DESCRIPTION");
  char name[128];
  char description[128];
  for (int i = 0; i < 63; i++) {
    const AVChannel channel = static_cast<AVChannel>(i);
    if (av_channel_name(name, sizeof name, channel) < 0) continue;
    // Channels whose name contains "USR" are left out of the single-channel list.
    if (std::strstr(name, "USR")) continue;
    if (av_channel_description(description, sizeof description, channel) < 0) description[0] = 0;
    AList.Add(PadRight(name, 14) + " " + HostText(description));
  }
  AList.Add("");
  AList.Add("Standard channel layouts:");
  AList.Add("NAME           DECOMPOSITION");
  int count = 0;
  void* opaque = nullptr;
  while (const AVChannelLayout* layout = av_channel_layout_standard(&opaque)) {
    if (av_channel_layout_describe(layout, description, sizeof description) < 0) description[0] = 0;
    std::string line = PadRight(description, 15);
    // Builds a layout's decomposition by asking, for each channel ID, where the channel sits in
    // the layout. Only the channel at index 0 has no "+" before it. Example: a layout holding
    // channels at indexes 0 and 1 prints as "name0+name1".
    for (int i = 0; i < 63; i++) {
      const AVChannel channel = static_cast<AVChannel>(i);
      const int index = av_channel_layout_index_from_channel(layout, channel);
      if (index < 0) continue;
      if (av_channel_name(name, sizeof name, channel) < 0) name[0] = 0;
      if (index != 0) line += "+";
      line += name;
    }
    AList.Add(line);
    count++;
  }
  return count;
}

// Prints the strings for sample format IDs -1 to 11. buf is cleared before each call, so a call
// that writes nothing adds an empty line. It always returns 12.
int show_sample_fmts(Platform::TStringList& AList) {
  char buf[128];
  for (int i = -1; i < 12; i++) {
    buf[0] = 0;
    av_get_sample_fmt_string(buf, sizeof buf, static_cast<AVSampleFormat>(i));
    AList.Add(HostText(buf));
  }
  return 12;
}

// Tries each of the 32 single-bit dispositions and lists those that have a name. It returns how
// many had one.
int show_dispositions(Platform::TStringList& AList) {
  int count = 0;
  for (int i = 0; i < 32; i++) {
    if (const char* name = av_disposition_to_string(static_cast<int>(1u << i))) {
      AList.Add(HostText(name));
      count++;
    }
  }
  return count;
}

int show_sources(Platform::TStringList& AList, const std::string& ADevice) {
  return ShowDeviceList(AList, ADevice, false);
}

int show_sinks(Platform::TStringList& AList, const std::string& ADevice) {
  return ShowDeviceList(AList, ADevice, true);
}

// Adds the program lines with their notices and then the version line of each library. It always
// returns 0.
int show_version(Platform::TStringList& AList) {
  AddProgramLines(AList, CIndent | CNotice);
  AddLibraryLines(AList, CIndent | CVersion);
  return 0;
}

// Logs the banner through the log worker and does nothing when there is no worker or no loader.
// Per-library configuration lines are added only when CheckLibConfigurations is false, because
// otherwise AddProgramLines already printed the shared configuration.
void show_banner() {
  FFLogWorker::TFFLogWorker* worker = FFLogWorker::VEDovedo;
  if (!worker || !FFLoader) return;
  Platform::TStringList list;
  AddProgramLines(list, CIndent | CNotice);
  if (!FFLoader->CheckLibConfigurations()) AddLibraryLines(list, CIndent | CConfiguration);
  AddLibraryLines(list, CIndent | CVersion);
  // On the main thread the banner is delivered before Load returns (for this thread
  // only: the process-wide switch stays as the host set it).
  FFLogWorker::TThreadLogDelivery delivery(Platform::IsMainThread() ? FFLogWorker::ldSynchronous
                                                               : FFLogWorker::ldDefault);
  worker->Log(list.Text());
}

// ---- Log level and report -----------------------------------------------------------

namespace {

constexpr int CLineNoLogLevel = 225;

// The report file and how its lines are formatted; the av_log callback reads them on
// any thread. The state itself is never destroyed (a callback may still run while the
// process ends); the file is closed at the unit's finalization.
struct TReport {
  // Lock guards File, Level and PrintPrefix between init_report, reset_report, the finalizer and
  // ReportCallback, which may run on any thread.
  std::mutex Lock;
  std::FILE* File = nullptr;
  // Messages with an FFmpeg level number at or below this are written to the file. A higher number
  // is more verbose.
  int Level = AV_LOG_DEBUG;
  // Carries av_log_format_line2's prefix state from one call to the next, so a line that arrives
  // in parts gets its prefix only once.
  int PrintPrefix = 1;
};

// The report is created once on the heap and never deleted, so it still exists during static
// destruction.
TReport& Report() {
  static TReport* report = new TReport;
  return *report;
}

// GReportFinalization's destructor runs at static destruction and closes the report file under the
// lock. A callback that comes later then finds File null and writes nothing.
struct TReportFinalization {
  ~TReportFinalization() {
    TReport& r = Report();
    std::lock_guard<std::mutex> g(r.Lock);
    if (r.File) std::fclose(r.File);
    r.File = nullptr;
  }
} GReportFinalization;

// Writes the formatted line to the report file when one is open and the level qualifies, and then
// always passes the message on to the log worker.
void ReportCallback(void* AContext, int ALevel, const char* AFormat, va_list AArgs) {
  using AVUtilStubs::av_log_format_line2;
  TReport& r = Report();
  {
    std::lock_guard<std::mutex> g(r.Lock);
    if (r.File) {
      char line[1024];
      va_list copy;
      // The arguments are copied because AArgs is used again by FFLogWorker::AVLogCallback below,
      // and a va_list can only be consumed once.
      va_copy(copy, AArgs);
      // The line is formatted even when its level is not written, so PrintPrefix keeps following
      // where each line ends.
      av_log_format_line2(AContext, ALevel, AFormat, copy, line, sizeof line, &r.PrintPrefix);
      va_end(copy);
      if (ALevel <= r.Level) {
        std::fputs(line, r.File);
        std::fflush(r.File);
      }
    }
  }
  // The log worker keeps receiving every line.
  FFLogWorker::AVLogCallback(AContext, ALevel, AFormat, AArgs);
}

}  // namespace

// Parses "[flags][+]level" into log flags and a level and applies them to the log worker. Example:
// "repeat+level+verbose": "repeat" without a sign starts an absolute list (flags = 0) and clears
// AV_LOG_SKIP_REPEATED, "+level" sets AV_LOG_PRINT_LEVEL, and "+verbose" matches no flag. The '+'
// is then dropped and the level becomes AV_LOG_VERBOSE. A level alone, such as "info", keeps the
// current flags.
int opt_loglevel(void* ctx, const char* opt, const char* arg) {
  using AVUtilStubs::av_log;
  using AVUtilStubs::av_log_get_flags;
  using AVUtilStubs::av_log_get_level;
  (void)opt;
  static const struct {
    const char* Name;
    int Level;
  } CLevels[] = {
      {"quiet", AV_LOG_QUIET},     {"panic", AV_LOG_PANIC}, {"fatal", AV_LOG_FATAL},
      {"error", AV_LOG_ERROR},     {"warning", AV_LOG_WARNING}, {"info", AV_LOG_INFO},
      {"verbose", AV_LOG_VERBOSE}, {"debug", AV_LOG_DEBUG}, {"trace", AV_LOG_TRACE},
  };
  static const struct {
    const char* Name;
    int Flag;
  } CFlags[] = {
      {"repeat", AV_LOG_SKIP_REPEATED},
      {"level", AV_LOG_PRINT_LEVEL},
      {"time", AV_LOG_PRINT_TIME},
      {"datetime", AV_LOG_PRINT_DATETIME},
  };
  Platform::Check(arg != nullptr, "OptCommon", CLineNoLogLevel);
  // Both values start from the current FFmpeg settings, so a relative list ("+time") or a list
  // without a level changes only what it names.
  int flags = av_log_get_flags();
  int level = av_log_get_level();
  int words = 0;

  // Each pass consumes one flag word. On a word that is not a flag, arg is left pointing at its
  // sign, so the level parser below still sees a leading '+'.
  while (*arg) {
    const char* token = arg;
    char sign = 0;
    if (*token == '+' || *token == '-') sign = *token++;
    if (!words && !sign) flags = 0;  // an absolute list of flags
    bool matched = false;
    for (const auto& f : CFlags) {
      const std::size_t n = std::strlen(f.Name);
      if (std::strncmp(token, f.Name, n) != 0) continue;
      arg = token + n;
      // "-repeat" means: do not repeat identical lines
      const bool set = f.Flag == AV_LOG_SKIP_REPEATED ? sign == '-' : sign != '-';
      flags = set ? (flags | f.Flag) : (flags & ~f.Flag);
      matched = true;
      break;
    }
    if (!matched) break;
    words++;
  }

  // Whatever is left after the flags is the level: first a name from CLevels, then a decimal
  // number.
  if (*arg) {
    if (*arg == '+')
      arg++;
    else if (!words)
      flags = av_log_get_flags();  // a level alone leaves the flags as they are
    bool named = false;
    for (const auto& l : CLevels)
      if (std::strcmp(l.Name, arg) == 0) {
        level = l.Level;
        named = true;
        break;
      }
    if (!named) {
      char* tail = nullptr;
      level = static_cast<int>(std::strtol(arg, &tail, 10));
      // A number with trailing characters, or a word that is neither a name nor a number, logs the
      // possible levels and flags at fatal level and returns EINVAL without changing anything.
      if (*tail) {
        std::string msg = Platform::Format(
            "Invalid loglevel \"%s\". Possible levels are numbers or:\n", arg);
        for (const auto& l : CLevels) msg += Platform::Format("\"%s\"\n", l.Name);
        msg += "Possible flags are:\n";
        for (const auto& f : CFlags) msg += Platform::Format("\\\"%s\\\"\n", f.Name);
        av_log(ctx, AV_LOG_FATAL, "%s", msg.c_str());
        return AVERROR(EINVAL);
      }
    }
  }

  FFLogWorker::VEDovedo->SetLogFlags(flags);
  FFLogWorker::VEDovedo->SetLogLevel(FFLogWorker::IntToLogLevel(level));
  return 0;
}

namespace {

// The report file name from its template.
std::string ExpandReportName(const char* ATemplate, const std::tm& ATime) {
  const std::string program = MyUtils::ExeFile();
  std::string name;
  for (const char* p = ATemplate; *p; p++) {
    if (*p != '%') {
      name += *p;
      continue;
    }
    p++;
    if (!*p) break;  // a "%" at the very end ends the name
    switch (*p) {
      case 'p': name += program; break;
      case 't':
        name += Platform::Format("%04d%02d%02d-%02d%02d%02d", ATime.tm_year + 1900,
                                 ATime.tm_mon + 1, ATime.tm_mday, ATime.tm_hour,
                                 ATime.tm_min, ATime.tm_sec);
        break;
      case '%': name += '%'; break;
      default: break;  // any other pair is dropped
    }
  }
  return name;
}

}  // namespace

// Opens the report file named by the FFREPORT-style key=value list in AEnv ("file" and "level",
// separated by ':'), installs ReportCallback and logs a start line. It returns 0 with the file in
// *AFile, EINVAL for a bad level, ENOMEM, or -1 when the file cannot be opened.
int init_report(void* ctx, const char* AEnv, FILE** AFile) {
  using AVUtilStubs::av_free;
  using AVUtilStubs::av_log;
  using AVUtilStubs::av_log_get_level;
  using AVUtilStubs::av_log_set_callback;
  using AVUtilStubs::av_opt_get_key_value;
  (void)ctx;
  // One start at a time; the first one wins.
  static std::mutex start_lock;
  std::lock_guard<std::mutex> start(start_lock);
  TReport& r = Report();
  {
    std::lock_guard<std::mutex> g(r.Lock);
    // A report already open is returned as it is. A second call opens no other file and ignores
    // its AEnv.
    if (r.File) {
      if (AFile) *AFile = r.File;
      return 0;
    }
  }

  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);

  std::string file_template = "%p-%t.log";
  bool level_given = false;
  int report_level;
  {
    std::lock_guard<std::mutex> g(r.Lock);
    // Without a "level" key the report keeps its stored level, DEBUG after a reset, raised below
    // to at least the current log level.
    report_level = r.Level;
  }
  const char* env = AEnv;
  int count = 0;
  while (env && *env) {
    char* key = nullptr;
    char* val = nullptr;
    const int ret = av_opt_get_key_value(&env, "=", ":", 0, &key, &val);
    // A parse error on the first pair is silent; later errors are logged. In both cases the
    // remaining text is ignored.
    if (ret < 0) {
      if (count)
        av_log(nullptr, AV_LOG_ERROR, "Failed to parse FFREPORT environment variable: %s\n",
               CmdUtils::print_error(ret).c_str());
      break;
    }
    // Steps over the ':' between pairs, so the next av_opt_get_key_value starts at a key.
    if (*env) env++;
    count++;
    if (std::strcmp(key, "file") == 0) {
      file_template = val;
    } else if (std::strcmp(key, "level") == 0) {
      char* tail = nullptr;
      report_level = static_cast<int>(std::strtol(val, &tail, 10));
      if (*tail) {
        av_log(nullptr, AV_LOG_FATAL, "Invalid report file level\n");
        av_free(key);
        av_free(val);
        return AVERROR(EINVAL);
      }
      level_given = true;
    } else {
      av_log(nullptr, AV_LOG_ERROR, "Unknown key '%s' in FFREPORT\n", key);
    }
    av_free(key);
    av_free(val);
  }

  std::string filename;
  try {
    filename = ExpandReportName(file_template.c_str(), tm);
  } catch (const std::bad_alloc&) {
    av_log(nullptr, AV_LOG_ERROR, "Out of memory building report file name\n");
    return AVERROR(ENOMEM);
  }
  // The report is at least as verbose as the console: with the console at AV_LOG_VERBOSE and the
  // stored level AV_LOG_DEBUG, the larger number, DEBUG, is kept.
  if (!level_given) report_level = std::max(report_level, av_log_get_level());

  // Mode "w" truncates a file with the same name.
  std::FILE* f = std::fopen(filename.c_str(), "w");
  if (!f) {
    av_log(nullptr, AV_LOG_ERROR, "Failed to open report \"%s\"\n", filename.c_str());
    return -1;
  }
  {
    std::lock_guard<std::mutex> g(r.Lock);
    r.File = f;
    r.Level = report_level;
  }
  // The callback is installed before the start line is logged, so that line goes into the new
  // report file as well as to the log worker.
  av_log_set_callback(ReportCallback);
  av_log(nullptr, AV_LOG_INFO,
         "%s started on %04d-%02d-%02d at %02d:%02d:%02d\nReport written to \"%s\"\nLog level: %d\n",
         MyUtils::ExeFile().c_str(), tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
         tm.tm_min, tm.tm_sec, filename.c_str(), report_level);
  if (AFile) *AFile = f;
  return 0;
}

// Closes the report, restores the default level and prefix state, and gives the FFmpeg log
// callback back to the log worker when there is one.
void reset_report() {
  TReport& r = Report();
  {
    std::lock_guard<std::mutex> g(r.Lock);
    if (r.File) std::fclose(r.File);
    r.File = nullptr;
    r.Level = AV_LOG_DEBUG;
    r.PrintPrefix = 1;
  }
  if (FFLogWorker::VEDovedo) FFLogWorker::VEDovedo->InstallAVLogCallback();
}

// ---- Help --------------------------------------------------------------------------------

namespace {

using AVCodecStubs::av_bsf_get_by_name;
using AVCodecStubs::avcodec_descriptor_get;
using AVCodecStubs::avcodec_descriptor_get_by_name;
using AVCodecStubs::avcodec_find_decoder_by_name;
using AVCodecStubs::avcodec_find_encoder_by_name;
using AVCodecStubs::avcodec_get_hw_config;
using AVCodecStubs::avcodec_get_supported_config;
using AVFilterStubs::avfilter_get_by_name;
using AVFormatStubs::av_find_input_format;
using AVFormatStubs::av_guess_format;
using AVFormatStubs::avio_protocol_get_class;
using AVUtilStubs::av_channel_layout_describe;
using AVUtilStubs::av_cpu_force_count;
using AVUtilStubs::av_force_cpu_flags;
using AVUtilStubs::av_get_cpu_flags;
using AVUtilStubs::av_get_pix_fmt_name;
using AVUtilStubs::av_get_sample_fmt_name;
using AVUtilStubs::av_hwdevice_get_type_name;
using AVUtilStubs::av_log;
using AVUtilStubs::av_log_format_line2;
using AVUtilStubs::av_log_set_callback;
using AVUtilStubs::av_max_alloc;
using AVUtilStubs::av_opt_child_class_iterate;
using AVUtilStubs::av_opt_eval_int;
using AVUtilStubs::av_opt_show2;
using AVUtilStubs::av_parse_cpu_caps;

// The catcher of the help text: log_callback_help appends to it on any thread.
std::mutex& CatchLock() {
  // Created once on the heap and never deleted, so it still exists when a late log line arrives
  // during static destruction. HelpLock below is made the same way.
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// One help at a time: the catcher and the FFmpeg log callback are process-wide.
std::mutex& HelpLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// The host's receiver for informational text. When it is null, InfoOutput falls back to the log
// worker.
std::atomic<TInfoOutput> GInfoOutput{nullptr};

// Sends help text through CmdUtils::ff_log at info level. During show_help that reaches
// log_callback_help, which collects it.
void LogInfo(const std::string& AText) { CmdUtils::ff_log(nullptr, AV_LOG_INFO, AText); }

// Gives the FFmpeg log back to the log worker at the end of a scope.
class TLogCallbackRestore {
 public:
  TLogCallbackRestore() = default;
  // Installs the log worker's callback when a worker exists, and otherwise FFmpeg's default
  // callback. The callback show_help installed is therefore never left behind.
  ~TLogCallbackRestore() {
    if (FFLogWorker::VEDovedo)
      FFLogWorker::VEDovedo->InstallAVLogCallback();
    else
      av_log_set_callback(AVUtilStubs::av_log_default_callback);
  }
  TLogCallbackRestore(const TLogCallbackRestore&) = delete;
  TLogCallbackRestore& operator=(const TLogCallbackRestore&) = delete;
};

// The configurations of one kind that the codec supports (nullptr and 0 when it accepts any).
template <class T>
int SupportedConfigs(const AVCodec* ACodec, AVCodecConfig AConfig, const T*& AList) {
  const void* configs = nullptr;
  int count = 0;
  if (avcodec_get_supported_config(nullptr, ACodec, AConfig, 0, &configs, &count) < 0 || !configs)
    count = 0;
  AList = static_cast<const T*>(configs);
  return count;
}

// Builds the whole summary of one codec as a single text and logs it once, before the option help
// of its private class, so the summary comes first in the collected output.
void PrintCodec(const AVCodec* c) {
  const bool encoder = av_codec_is_encoder(c);
  std::string text = std::string(encoder ? "Encoder " : "Decoder ") + c->name + " [" +
                     HostText(c->long_name) + "]:\n";

  // each word is followed by a blank, as in the converter's text
  text += "    General capabilities: ";
  static const struct {
    int Bits;
    const char* Word;
  } CCapabilities[] = {
      {AV_CODEC_CAP_DRAW_HORIZ_BAND, "horizband "},
      {AV_CODEC_CAP_DR1, "dr1 "},
      {AV_CODEC_CAP_DELAY, "delay "},
      {AV_CODEC_CAP_SMALL_LAST_FRAME, "small "},
      {AV_CODEC_CAP_EXPERIMENTAL, "exp "},
      {AV_CODEC_CAP_CHANNEL_CONF, "chconf "},
      {AV_CODEC_CAP_PARAM_CHANGE, "paramchange "},
      {AV_CODEC_CAP_VARIABLE_FRAME_SIZE, "variable "},
      {AV_CODEC_CAP_FRAME_THREADS | AV_CODEC_CAP_SLICE_THREADS | AV_CODEC_CAP_OTHER_THREADS, "threads "},
      {AV_CODEC_CAP_AVOID_PROBING, "avoidprobe "},
      {AV_CODEC_CAP_HARDWARE, "hardware "},
      {AV_CODEC_CAP_HYBRID, "hybrid "},
  };
  for (const auto& cap : CCapabilities)
    if (c->capabilities & cap.Bits) text += cap.Word;
  // "none" is printed only when no capability bit is set. A codec whose bits match none of the
  // words gets an empty list.
  if (!c->capabilities) text += "none";
  text += "\n";

  if (c->type == AVMEDIA_TYPE_VIDEO || c->type == AVMEDIA_TYPE_AUDIO) {
    text += "    Threading capabilities: ";
    // Only the four exact combinations below get a word. Every other value of the masked bits
    // prints "none".
    switch (c->capabilities &
            (AV_CODEC_CAP_FRAME_THREADS | AV_CODEC_CAP_SLICE_THREADS | AV_CODEC_CAP_OTHER_THREADS)) {
      case AV_CODEC_CAP_FRAME_THREADS | AV_CODEC_CAP_SLICE_THREADS: text += "frame and slice"; break;
      case AV_CODEC_CAP_FRAME_THREADS: text += "frame"; break;
      case AV_CODEC_CAP_SLICE_THREADS: text += "slice"; break;
      case AV_CODEC_CAP_OTHER_THREADS: text += "other"; break;
      default: text += "none"; break;
    }
    text += "\n";
  }

  // The first hardware configuration is probed to decide whether to print the heading. The loop
  // then walks the indexes until avcodec_get_hw_config returns nullptr.
  if (avcodec_get_hw_config(c, 0)) {
    text += "    Supported hardware devices:";
    for (int i = 0; const AVCodecHWConfig* config = avcodec_get_hw_config(c, i); i++)
      text += " " + HostText(av_hwdevice_get_type_name(config->device_type));
    text += "\n";
  }

  const AVRational* rates = nullptr;
  if (const int n = SupportedConfigs(c, AV_CODEC_CONFIG_FRAME_RATE, rates)) {
    text += "    Supported framerates:";
    for (int i = 0; i < n; i++) text += Platform::Format(" %d/%d", rates[i].num, rates[i].den);
    text += "\n";
  }
  const AVPixelFormat* pix_fmts = nullptr;
  if (const int n = SupportedConfigs(c, AV_CODEC_CONFIG_PIX_FORMAT, pix_fmts)) {
    text += "    Supported pixel formats:";
    for (int i = 0; i < n; i++) text += " " + HostText(av_get_pix_fmt_name(pix_fmts[i]));
    text += "\n";
  }
  const int* sample_rates = nullptr;
  if (const int n = SupportedConfigs(c, AV_CODEC_CONFIG_SAMPLE_RATE, sample_rates)) {
    text += "    Supported sample rates:";
    for (int i = 0; i < n; i++) text += Platform::Format(" %d", sample_rates[i]);
    text += "\n";
  }
  const AVSampleFormat* sample_fmts = nullptr;
  if (const int n = SupportedConfigs(c, AV_CODEC_CONFIG_SAMPLE_FORMAT, sample_fmts)) {
    text += "    Supported sample formats:";
    for (int i = 0; i < n; i++) text += " " + HostText(av_get_sample_fmt_name(sample_fmts[i]));
    text += "\n";
  }
  const AVChannelLayout* layouts = nullptr;
  if (const int n = SupportedConfigs(c, AV_CODEC_CONFIG_CHANNEL_LAYOUT, layouts)) {
    text += "    Supported channel layouts:";
    char name[128];
    for (int i = 0; i < n; i++) {
      if (av_channel_layout_describe(&layouts[i], name, sizeof name) < 0) name[0] = 0;
      text += " " + HostText(name);
    }
    text += "\n";
  }
  LogInfo(text);
  // The options of the private class and of its child classes follow the summary. Both encoding
  // and decoding options are shown whatever the codec's direction.
  if (c->priv_class) show_help_children(c->priv_class, AV_OPT_FLAG_ENCODING_PARAM | AV_OPT_FLAG_DECODING_PARAM);
}

// Looks AName up as a codec of the wanted direction first. Failing that, it treats AName as a
// descriptor name and prints every codec of that descriptor's ID. Both failures are reported at
// error level.
void ShowHelpCodec(const char* AName, bool AEncoder) {
  if (!AName) {
    av_log(nullptr, AV_LOG_ERROR, "No codec name specified.\n");
    return;
  }
  const AVCodec* codec =
      AEncoder ? avcodec_find_encoder_by_name(AName) : avcodec_find_decoder_by_name(AName);
  if (codec) {
    PrintCodec(codec);
    return;
  }
  const AVCodecDescriptor* desc = avcodec_descriptor_get_by_name(AName);
  if (!desc) {
    av_log(nullptr, AV_LOG_ERROR, "Codec '%s' is not recognized by FFmpeg.\n", AName);
    return;
  }
  bool printed = false;
  void* iter = nullptr;
  // Example: "abc" names a descriptor but no decoder, while "abc2" decodes its ID. Asking for the
  // decoder "abc" then prints abc2.
  while (const AVCodec* c = NextCodecForId(&iter, desc->id, AEncoder)) {
    printed = true;
    PrintCodec(c);
  }
  if (!printed)
    av_log(nullptr, AV_LOG_ERROR,
           "Codec '%s' is known to FFmpeg, but no %s for it are available. FFmpeg might need to be "
           "recompiled with additional external libraries.\n",
           AName, AEncoder ? "encoders" : "decoders");
}

void ShowHelpDemuxer(const char* AName) {
  if (!AName) {
    av_log(nullptr, AV_LOG_ERROR, "No demuxer name specified.\n");
    return;
  }
  const AVInputFormat* fmt = av_find_input_format(AName);
  if (!fmt) {
    av_log(nullptr, AV_LOG_ERROR, "Unknown format '%s'.\n", AName);
    return;
  }
  std::string text = Platform::Format("Demuxer %s [%s]:\n", fmt->name, HostText(fmt->long_name).c_str());
  if (fmt->extensions) text += Platform::Format("    Common extensions: %s.\n", fmt->extensions);
  LogInfo(text);
  if (fmt->priv_class) show_help_children(fmt->priv_class, AV_OPT_FLAG_DECODING_PARAM);
}

void ShowHelpMuxer(const char* AName) {
  if (!AName) {
    av_log(nullptr, AV_LOG_ERROR, "No muxer name specified.\n");
    return;
  }
  // The muxer is looked up by its short name alone: no file name and no MIME type are given to
  // av_guess_format.
  const AVOutputFormat* fmt = av_guess_format(AName, nullptr, nullptr);
  if (!fmt) {
    av_log(nullptr, AV_LOG_ERROR, "Unknown format '%s'.\n", AName);
    return;
  }
  std::string text = Platform::Format("Muxer %s [%s]:\n", fmt->name, HostText(fmt->long_name).c_str());
  if (fmt->extensions) text += Platform::Format("    Common extensions: %s.\n", fmt->extensions);
  if (fmt->mime_type) text += Platform::Format("    Mime type: %s.\n", fmt->mime_type);
  // Member pointers let one loop read the three default codec fields of AVOutputFormat. An ID of
  // AV_CODEC_ID_NONE, or one without a descriptor, adds no line.
  static const struct {
    AVCodecID AVOutputFormat::*Codec;
    const char* Kind;
  } CDefaults[] = {{&AVOutputFormat::video_codec, "video"},
                   {&AVOutputFormat::audio_codec, "audio"},
                   {&AVOutputFormat::subtitle_codec, "subtitle"}};
  for (const auto& d : CDefaults) {
    const AVCodecID id = fmt->*d.Codec;
    if (id == AV_CODEC_ID_NONE) continue;
    if (const AVCodecDescriptor* desc = avcodec_descriptor_get(id))
      text += Platform::Format("    Default %s codec: %s.\n", d.Kind, desc->name);
  }
  LogInfo(text);
  if (fmt->priv_class) show_help_children(fmt->priv_class, AV_OPT_FLAG_ENCODING_PARAM);
}

// A protocol has no summary line, only the option help of its class and of the class's children.
void ShowHelpProtocol(const char* AName) {
  if (!AName) {
    av_log(nullptr, AV_LOG_ERROR, "No protocol name specified.\n");
    return;
  }
  const AVClass* cls = avio_protocol_get_class(AName);
  if (!cls) {
    av_log(nullptr, AV_LOG_ERROR, "Unknown protocol '%s'.\n", AName);
    return;
  }
  show_help_children(cls, AV_OPT_FLAG_ENCODING_PARAM | AV_OPT_FLAG_DECODING_PARAM);
}

void ShowHelpFilter(const char* AName) {
  if (!AName) {
    av_log(nullptr, AV_LOG_ERROR, "No filter name specified.\n");
    return;
  }
  const AVFilter* f = avfilter_get_by_name(AName);
  if (!f) {
    av_log(nullptr, AV_LOG_ERROR, "Unknown filter '%s'.\n", AName);
    return;
  }
  std::string text = Platform::Format("Filter %s\n", f->name);
  if (f->description) text += Platform::Format("  %s\n", f->description);
  if (f->flags & AVFILTER_FLAG_SLICE_THREADS) text += "    slice threading supported\n";
  for (int output = 0; output <= 1; output++) {
    text += output ? "    Outputs:\n" : "    Inputs:\n";
    const AVFilterPad* pads = output ? f->outputs : f->inputs;
    const unsigned n = avfilter_filter_pad_count(f, output);
    for (unsigned i = 0; i < n; i++) {
      const int index = static_cast<int>(i);
      const char* type = av_get_media_type_string(avfilter_pad_get_type(pads, index));
      text += Platform::Format("       #%d: %s (%s)\n", index,
                               HostText(avfilter_pad_get_name(pads, index)).c_str(),
                               HostText(type).c_str());
    }
    // A dynamic side is described as dynamic even when it has no fixed pads. "none" is used only
    // for a side that is not dynamic and has no pads.
    if (f->flags & (output ? AVFILTER_FLAG_DYNAMIC_OUTPUTS : AVFILTER_FLAG_DYNAMIC_INPUTS))
      text += "        dynamic (depending on the options)\n";
    else if (!n)
      text += output ? "        none (sink filter)\n" : "        none (source filter)\n";
  }
  LogInfo(text);
  if (f->priv_class)
    show_help_children(f->priv_class, AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_FILTERING_PARAM |
                                          AV_OPT_FLAG_AUDIO_PARAM);
  if (f->flags & AVFILTER_FLAG_SUPPORT_TIMELINE)
    av_log(nullptr, AV_LOG_INFO, "This filter has support for timeline through the 'enable' option.\n");
}

void ShowHelpBsf(const char* AName) {
  if (!AName) {
    av_log(nullptr, AV_LOG_ERROR, "No bitstream filter name specified.\n");
    return;
  }
  const AVBitStreamFilter* bsf = av_bsf_get_by_name(AName);
  if (!bsf) {
    av_log(nullptr, AV_LOG_ERROR, "Unknown bit stream filter '%s'.\n", AName);
    return;
  }
  std::string text = Platform::Format("Bit stream filter %s\n", bsf->name);
  // codec_ids is a list ended by AV_CODEC_ID_NONE. A filter without a list accepts any codec and
  // prints no "Supported codecs" line.
  if (bsf->codec_ids) {
    text += "    Supported codecs:";
    for (const AVCodecID* id = bsf->codec_ids; *id != AV_CODEC_ID_NONE; id++) {
      const AVCodecDescriptor* desc = avcodec_descriptor_get(*id);
      text += " " + HostText(desc ? desc->name : "unknown");
    }
    text += "\n";
  }
  LogInfo(text);
  if (bsf->priv_class) show_help_children(bsf->priv_class, AV_OPT_FLAG_BSF_PARAM);
}

}  // namespace

// The log callback used during show_help. It formats each message without a prefix and appends it
// to CmdUtils::Gcatch_log_callback_help under CatchLock, whatever the message's level.
void log_callback_help(void* AContext, int ALevel, const char* AFormat, va_list AArgs) {
  char line[1024];
  int print_prefix = 0;
  va_list args;
  va_copy(args, AArgs);
  // length is the length the whole line needs, which can exceed the buffer. When it does not fit,
  // the line is formatted again below.
  const int length = av_log_format_line2(AContext, ALevel, AFormat, args, line, sizeof line, &print_prefix);
  va_end(args);
  if (length < 0) return;
  std::string text;
  if (length < static_cast<int>(sizeof line)) {
    text = line;
  } else {
    // A long help text (a codec with many formats) is kept whole.
    text.assign(static_cast<std::size_t>(length) + 1, '\0');
    // The prefix state is reset so that the second formatting matches the first, and va_copy gives
    // it fresh arguments because args was used up.
    print_prefix = 0;
    va_copy(args, AArgs);
    av_log_format_line2(AContext, ALevel, AFormat, args, text.data(), length + 1, &print_prefix);
    va_end(args);
    text.resize(std::strlen(text.c_str()));
  }
  std::lock_guard<std::mutex> g(CatchLock());
  CmdUtils::Gcatch_log_callback_help += text;
}

// Logs the options of AClass and then, depth first, those of every child class, keeping only the
// options that match AFlags. A class without options prints nothing for itself but still visits
// its children.
void show_help_children(const AVClass* AClass, int AFlags) {
  if (!AClass) return;
  if (AClass->option) {
    const AVClass* object = AClass;  // av_opt_show2 reads the class through an object
    av_opt_show2(&object, nullptr, AFlags, 0);
    av_log(nullptr, AV_LOG_INFO, "\n");
  }
  void* iter = nullptr;
  while (const AVClass* child = av_opt_child_class_iterate(AClass, &iter))
    show_help_children(child, AFlags);
}

// Prints each option of the table, which ends at an entry without a name, when it has every
// ARequired bit and no ARejected bit. The heading is printed only before the first option that
// qualifies, and a blank line always ends the list.
void show_help_options(CmdUtils::POptionDef ATable, const char* AHeading, int ARequired, int ARejected) {
  bool first = true;
  for (CmdUtils::POptionDef po = ATable; po->name; po++) {
    if ((po->flags & ARequired) != ARequired || (po->flags & ARejected)) continue;
    if (first) {
      av_log(nullptr, AV_LOG_INFO, "%s\n", AHeading ? AHeading : "");
      first = false;
    }
    std::string field = po->name;
    if (po->flags & CmdUtils::OPT_FLAG_PERSTREAM)
      field += "[:<stream_spec>]";
    else if (po->flags & CmdUtils::OPT_FLAG_SPEC)
      field += "[:<spec>]";
    if (po->argname) field += Platform::Format(" <%s>", po->argname);
    // The name field is cut to 127 characters and padded to 17 columns by "-%-17s", so a short
    // option still lines up with its help.
    if (field.size() > 127) field.resize(127);
    av_log(nullptr, AV_LOG_INFO, "-%-17s  %s\n", field.c_str(), po->help ? po->help : "");
  }
  av_log(nullptr, AV_LOG_INFO, "\n");
}

// Exchanges the receiver atomically and returns the previous one, so a host can restore it later.
TInfoOutput SetInfoOutput(TInfoOutput AOutput) { return GInfoOutput.exchange(AOutput); }

// Gives the text to the host's receiver when one is set, and otherwise to the log worker. With
// neither, the text is dropped.
void InfoOutput(const std::string& AText, TInfoKind AKind) {
  if (const TInfoOutput output = GInfoOutput.load())
    output(AText, AKind);
  else if (FFLogWorker::VEDovedo)
    FFLogWorker::VEDovedo->Log(AText);
}

// Shows help for "topic=name". Example: "decoder=abc" sets topic "decoder" and name "abc". The
// named topics are handled here, and any other topic, or none, goes to the show_help_default of
// the TDefaultOptions that ctx must point to. All text is collected from the log and sent once to
// InfoOutput. It returns 0, or ENOMEM when the argument cannot be copied.
int show_help(void* ctx, const char* opt, const char* arg) {
  (void)opt;
  // HelpLock keeps a second help from replacing the callback or clearing the collected text while
  // another help is running.
  std::lock_guard<std::mutex> help(HelpLock());
  std::string topic, param;
  try {
    topic = arg ? arg : "";
    const std::size_t eq = topic.find('=');
    if (eq != std::string::npos) {
      param = topic.substr(eq + 1);
      topic.resize(eq);
    }
  } catch (const std::bad_alloc&) {
    return AVERROR(ENOMEM);
  }
  // An empty parameter becomes nullptr, which the ShowHelp* functions report as a missing name.
  const char* name = param.empty() ? nullptr : param.c_str();
  {
    std::lock_guard<std::mutex> g(CatchLock());
    CmdUtils::Gcatch_log_callback_help.clear();
  }
  av_log_set_callback(log_callback_help);
  {
    // The restorer's scope ends before the collected text is taken, so nothing is appended after
    // the swap.
    TLogCallbackRestore restore;
    if (topic == "decoder" || topic == "encoder") {
      ShowHelpCodec(name, topic == "encoder");
    } else if (topic == "demuxer") {
      ShowHelpDemuxer(name);
    } else if (topic == "muxer") {
      ShowHelpMuxer(name);
    } else if (topic == "protocol") {
      ShowHelpProtocol(name);
    } else if (topic == "filter") {
      ShowHelpFilter(name);
    } else if (topic == "bsf") {
      ShowHelpBsf(name);
    } else {
      auto* options = static_cast<CmdUtils::TDefaultOptions*>(ctx);
      if (options && options->show_help_default)
        options->show_help_default(ctx, topic.empty() ? nullptr : topic.c_str(), name);
    }
  }
  std::string text;
  {
    std::lock_guard<std::mutex> g(CatchLock());
    text.swap(CmdUtils::Gcatch_log_callback_help);
  }
  InfoOutput(text, TInfoKind::Help);
  return 0;
}

// Starts from the current CPU flags and applies the changes in AText. The flags are forced only
// when parsing succeeds, and the parse result is returned either way.
int set_cpu_flags(const std::string& AText) {
  unsigned flags = static_cast<unsigned>(av_get_cpu_flags());
  const int ret = av_parse_cpu_caps(&flags, AText.c_str());
  if (ret >= 0) av_force_cpu_flags(static_cast<int>(flags));
  return ret;
}

// ---- Common options ---------------------------------------------------------------------

namespace {

// The list options print what the printers give a host's string list, framed as the
// converter frames it on its console: the bit stream filters end with a blank line, and
// a device option given no device (the last word of the command line) opens its hint
// with one.
template <int (*APrinter)(Platform::TStringList&), bool ABlankLineAfter = false>
int ListOption(void*, const char*, const char*) {
  Platform::TStringList list;
  APrinter(list);
  if (ABlankLineAfter) list.Add("");
  InfoOutput(list.Text());
  return 0;
}

// Passes the device argument, or an empty one when it is missing, to the printer. When the
// argument is missing, a blank line is inserted before the hint.
template <int (*APrinter)(Platform::TStringList&, const std::string&)>
int DeviceListOption(void*, const char*, const char* arg) {
  Platform::TStringList list;
  APrinter(list, arg ? arg : "");
  if (!arg) list.Insert(0, "");
  InfoOutput(list.Text());
  return 0;
}

// Opens the report with no FFREPORT text, so the default name template and level are used.
int OptReport(void* ctx, const char*, const char*) { return init_report(ctx, nullptr, nullptr); }

// Sets the size limit of a single FFmpeg allocation. An argument without digits, or with trailing
// characters, is rejected with EINVAL, and the limit stays unchanged.
int OptMaxAlloc(void* ctx, const char*, const char* arg) {
  if (!arg) arg = "";
  char* tail = nullptr;
  const long max = std::strtol(arg, &tail, 10);
  // Without any digit the limit would become 0 and every allocation would fail.
  if (*tail || tail == arg) {
    av_log(ctx, AV_LOG_FATAL, "Invalid max_alloc \"%s\".\n", arg);
    return AVERROR(EINVAL);
  }
  av_max_alloc(static_cast<std::size_t>(max));
  return 0;
}

int OptCpuFlags(void* ctx, const char*, const char* arg) {
  if (!arg) arg = "";
  unsigned flags = static_cast<unsigned>(av_get_cpu_flags());
  const int ret = av_parse_cpu_caps(&flags, arg);
  if (ret < 0) {
    av_log(ctx, AV_LOG_ERROR, "Failed to parse cpu caps with argument %s.\n", arg);
    return ret;
  }
  av_force_cpu_flags(static_cast<int>(flags));
  return 0;
}

// Parses the count through av_opt_eval_int so that the option's range of -1 to INT_MAX is checked.
// A nonzero result is returned without forcing any count.
int OptCpuCount(void*, const char*, const char* arg) {
  static const AVOption COptions[] = {
      {"count", nullptr, 0, AV_OPT_TYPE_INT, {.i64 = -1}, -1, INT_MAX, 0, nullptr},
      {},
  };
  // A temporary class on the stack gives av_opt_eval_int the object it needs: a struct whose first
  // member points to the AVClass that holds COptions.
  AVClass cls{};
  cls.class_name = "cpucount";
  cls.item_name = AVUtilStubs::av_default_item_name;
  cls.option = COptions;
  cls.version = AV_VERSION_INT(60, 8, 100);
  struct {
    const AVClass* Class;
  } object = {&cls};
  int count = 0;
  const int ret = av_opt_eval_int(&object, COptions, arg ? arg : "", &count);
  if (ret) return ret;
  av_cpu_force_count(count);
  return 0;
}

using CmdUtils::OPT_EXIT;
using CmdUtils::OPT_EXPERT;
using CmdUtils::OPT_FUNC_ARG;

// One row of the common options: the name, the CmdUtils flags, the handler and the help texts that
// InitCommonOptions copies into a TOptionDef.
struct TCommonRow {
  const char* Name;
  std::int32_t Flags;
  CmdUtils::_Topt_func Handler;
  const char* Help;
  const char* ArgName;
};

// The array bound is CCommonOptionCount. InitCommonOptions writes every row, so the caller's table
// needs that many free entries.
const TCommonRow CCommonRows[CCommonOptionCount] = {
    {"h", OPT_EXIT, show_help, "show help", "topic"},
    {"?", OPT_EXIT | OPT_EXPERT, show_help, "show help", "topic"},
    {"help", OPT_EXIT | OPT_EXPERT, show_help, "show help", "topic"},
    {"-help", OPT_EXIT | OPT_EXPERT, show_help, "show help", "topic"},
    {"version", OPT_EXIT, ListOption<show_version>, "show version", nullptr},
    {"formats", OPT_EXIT | OPT_EXPERT, ListOption<show_formats>, "show available formats", nullptr},
    {"muxers", OPT_EXIT, ListOption<show_muxers>, "show available muxers", nullptr},
    {"demuxers", OPT_EXIT, ListOption<show_demuxers>, "show available demuxers", nullptr},
    {"devices", OPT_EXIT, ListOption<show_devices>, "show available devices", nullptr},
    {"codecs", OPT_EXIT | OPT_EXPERT, ListOption<show_codecs>, "show available codecs", nullptr},
    {"decoders", OPT_EXIT, ListOption<show_decoders>, "show available decoders", nullptr},
    {"encoders", OPT_EXIT, ListOption<show_encoders>, "show available encoders", nullptr},
    {"bsfs", OPT_EXIT | OPT_EXPERT, ListOption<show_bsfs, true>, "show available bit stream filters", nullptr},
    {"protocols", OPT_EXIT | OPT_EXPERT, ListOption<show_protocols>, "show available protocols", nullptr},
    {"filters", OPT_EXIT, ListOption<show_filters>, "show available filters", nullptr},
    {"pix_fmts", OPT_EXIT, ListOption<show_pix_fmts>, "show available pixel formats", nullptr},
    {"layouts", OPT_EXIT, ListOption<show_layouts>, "show standard channel layouts", nullptr},
    {"sample_fmts", OPT_EXIT, ListOption<show_sample_fmts>, "show available audio sample formats", nullptr},
    {"dispositions", OPT_EXIT | OPT_EXPERT, ListOption<show_dispositions>, "show available stream dispositions", nullptr},
    {"colors", OPT_EXIT | OPT_EXPERT, ListOption<show_colors>, "show available color names", nullptr},
    {"loglevel", OPT_FUNC_ARG | OPT_EXPERT, opt_loglevel, "set logging level", "loglevel"},
    {"v", OPT_FUNC_ARG, opt_loglevel, "set logging level", "loglevel"},
    {"report", OPT_EXPERT, OptReport, "generate a report", nullptr},
    {"max_alloc", OPT_FUNC_ARG | OPT_EXPERT, OptMaxAlloc, "set maximum size of a single allocated block", "bytes"},
    {"cpuflags", OPT_FUNC_ARG | OPT_EXPERT, OptCpuFlags, "force specific cpu flags", "flags"},
    {"cpucount", OPT_FUNC_ARG | OPT_EXPERT, OptCpuCount, "force specific cpu count", "count"},
    {"sources", OPT_FUNC_ARG | OPT_EXIT | OPT_EXPERT, DeviceListOption<show_sources>, "list sources of the input device", "device"},
    {"sinks", OPT_FUNC_ARG | OPT_EXIT | OPT_EXPERT, DeviceListOption<show_sinks>, "list sinks of the output device", "device"},
};

}  // namespace

// Fills consecutive entries of ATable, each as a function option, and returns the entry just past
// the last one written, where the caller can continue.
CmdUtils::TOptionDef* InitCommonOptions(CmdUtils::TOptionDef* ATable) {
  for (const TCommonRow& row : CCommonRows) {
    ATable->name = row.Name;
    ATable->type_ = CmdUtils::OPT_TYPE_FUNC;
    ATable->flags = row.Flags;
    // The handler is wrapped by CmdUtils::OptFunc into the option's union member.
    ATable->u = CmdUtils::OptFunc(row.Handler);
    ATable->help = row.Help;
    ATable->argname = row.ArgName;
    ATable++;  // u1 stays as it is
  }
  return ATable;
}

}  // namespace OptCommon
