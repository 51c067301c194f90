// The information printers against the real libraries: exact headers and legends, item
// lines in the printers' formats, and results that match what the libraries count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "LoaderTestSupport.h"
#include "platform/Format.h"
#include "runtime/FFLoad.h"
#include "runtime/OptCommon.h"

namespace {

using Platform::TStringList;
using AVCodecStubs::av_bsf_iterate;
using AVCodecStubs::av_codec_is_decoder;
using AVCodecStubs::av_codec_is_encoder;
using AVCodecStubs::av_codec_iterate;
using AVCodecStubs::avcodec_descriptor_get;
using AVCodecStubs::avcodec_descriptor_next;
using AVFilterStubs::av_filter_iterate;
using AVFormatStubs::av_demuxer_iterate;
using AVFormatStubs::av_disposition_to_string;
using AVFormatStubs::av_muxer_iterate;
using AVFormatStubs::avio_enum_protocols;
using AVUtilStubs::av_channel_layout_standard;
using AVUtilStubs::av_get_known_color_name;
using AVUtilStubs::av_get_sample_fmt_name;
using AVUtilStubs::av_log_get_level;
using AVUtilStubs::av_log_set_level;
using AVUtilStubs::av_pix_fmt_desc_next;

// Fixture for the printer tests; SetUp stops a test before any library call when the decoder
// libraries cannot be loaded, and attaches the loader's last error message to the failure.
class Printers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LoaderTestSupport::RequireLoaded(FFLoad::CDecoderLibraries))
        << FFLoad::FFLoader->GetLastErrMsg();
  }
};

// Returns at most the first ACount lines, so a list shorter than the expected header gives a
// shorter vector and a readable mismatch instead of an out-of-range read.
std::vector<std::string> Head(const TStringList& AList, int ACount) {
  std::vector<std::string> head;
  for (int i = 0; i < ACount && i < AList.Count(); i++) head.push_back(AList[i]);
  return head;
}

// What the libraries themselves count.
int CountDescriptors() {
  // Walks the descriptor chain from nullptr until the next call returns null; the codecs printer
  // is expected to print exactly one line per descriptor.
  int n = 0;
  for (const AVCodecDescriptor* d = avcodec_descriptor_next(nullptr); d; d = avcodec_descriptor_next(d)) n++;
  return n;
}
// Counts the codecs that decode, or with AEncoders those that encode, by adding each check's
// result, so a codec that does both is counted once in either mode.
int CountCodecs(bool AEncoders) {
  int n = 0;
  // The opaque iterator must start at nullptr for the walk to begin at the first codec.
  void* it = nullptr;
  while (const AVCodec* c = av_codec_iterate(&it)) n += AEncoders ? av_codec_is_encoder(c) : av_codec_is_decoder(c);
  return n;
}
int CountBsfs() {
  int n = 0;
  void* it = nullptr;
  while (av_bsf_iterate(&it)) n++;
  return n;
}
int CountFilters() {
  int n = 0;
  void* it = nullptr;
  while (av_filter_iterate(&it)) n++;
  return n;
}
bool IsDevice(const AVClass* c) {
  // Relies on the device categories lying between these two bounds of AVClassCategory; a format
  // without a private class is never counted as a device.
  return c && c->category >= AV_CLASS_CATEGORY_DEVICE_VIDEO_OUTPUT && c->category <= AV_CLASS_CATEGORY_DEVICE_INPUT;
}
// Distinct format names of the kinds asked for.
std::set<std::string> FormatNames(bool AMuxers, bool ADemuxers, bool ADevicesOnly) {
  // A set, so a name offered by both a muxer and a demuxer is counted once; avi as muxer and
  // demuxer gives one entry, matching the single " DE  avi" line.
  std::set<std::string> names;
  void* it = nullptr;
  if (AMuxers)
    while (const AVOutputFormat* f = av_muxer_iterate(&it))
      if (!ADevicesOnly || IsDevice(f->priv_class)) names.insert(f->name);
  // The demuxer walk needs a fresh iterator; the muxer walk leaves it at its end.
  it = nullptr;
  if (ADemuxers)
    while (const AVInputFormat* f = av_demuxer_iterate(&it))
      if (!ADevicesOnly || IsDevice(f->priv_class)) names.insert(f->name);
  return names;
}
int CountProtocols() {
  int n = 0;
  // Pass 0 lists input protocols and pass 1 output protocols, so a protocol that does both is
  // counted twice, once per section of the printer.
  for (int output = 0; output <= 1; output++) {
    void* it = nullptr;
    while (avio_enum_protocols(&it, output)) n++;
  }
  return n;
}
int CountColors() {
  // Asks for names by index until one is null, so n ends as the number of known colors.
  int n = 0;
  while (av_get_known_color_name(n, nullptr)) n++;
  return n;
}
int CountPixFmts() {
  int n = 0;
  for (const AVPixFmtDescriptor* d = av_pix_fmt_desc_next(nullptr); d; d = av_pix_fmt_desc_next(d)) n++;
  return n;
}
int CountLayouts() {
  int n = 0;
  void* it = nullptr;
  while (av_channel_layout_standard(&it)) n++;
  return n;
}
int CountSampleFmts() {
  // Casts each index to AVSampleFormat until no name comes back, which assumes the formats are
  // numbered from 0 without gaps.
  int n = 0;
  while (av_get_sample_fmt_name(static_cast<AVSampleFormat>(n))) n++;
  return n;
}
int CountDispositions() {
  int n = 0;
  // Probes each of the 32 single-bit disposition flags and counts the bits that have a name.
  for (int i = 0; i < 32; i++) n += av_disposition_to_string(static_cast<int>(1u << i)) != nullptr;
  return n;
}

// Each list method of the loader: its exact header, the result the libraries give, the
// number of item lines, and lines that must be there.
TEST_F(Printers, ListsOfTheLoader) {
  FFLoad::TFFLoader& loader = *FFLoad::FFLoader;
  using TMethod = int (FFLoad::TFFLoader::*)(TStringList&);
  // The legend shared by the formats, muxers and demuxers listings; devices have their own shorter
  // one.
  const std::vector<std::string> formats_head = {"Formats:", " D.. = Demuxing supported",
                                                 " .E. = Muxing supported", " ..d = Is a device", " ---"};
  // One row per printer: Result is the expected return value, Items the number of lines after the
  // header or -1 to skip that check, and Lines must each appear somewhere. Protocols expect one
  // item more than the result for the "Output:" line; dispositions take their first two names as
  // the header, so two fewer items remain.
  const struct {
    const char* Name;
    TMethod Method;
    std::vector<std::string> Header;
    int Result;
    int Items;  // item lines after the header
    std::vector<std::string> Lines;
  } cases[] = {
      {"codecs", &FFLoad::TFFLoader::GetCodecs,
       {"Codecs:", " D..... = Decoding supported", " .E.... = Encoding supported", " ..V... = Video codec",
        " ..A... = Audio codec", " ..S... = Subtitle codec", " ..D... = Data codec",
        " ..T... = Attachment codec", " ...I.. = Intra frame-only codec", " ....L. = Lossy compression",
        " .....S = Lossless compression", " -------"},
       CountDescriptors(), CountDescriptors(),
       // one decoder and one encoder, both named as the descriptor: no name lists
       {" DEAI.S pcm_s16le            PCM signed 16-bit little-endian"}},
      {"decoders", &FFLoad::TFFLoader::GetDecoders,
       {"Decoders:", " V..... = Video", " A..... = Audio", " S..... = Subtitle",
        " .F.... = Frame-level multithreading", " ..S... = Slice-level multithreading",
        " ...X.. = Codec is experimental", " ....B. = Supports draw_horiz_band",
        " .....D = Supports direct rendering method 1", " ------"},
       CountDescriptors(), CountCodecs(false),
       {" A....D pcm_s16le            PCM signed 16-bit little-endian"}},
      {"encoders", &FFLoad::TFFLoader::GetEncoders,
       {"Encoders:", " V..... = Video", " A..... = Audio", " S..... = Subtitle",
        " .F.... = Frame-level multithreading", " ..S... = Slice-level multithreading",
        " ...X.. = Codec is experimental", " ....B. = Supports draw_horiz_band",
        " .....D = Supports direct rendering method 1", " ------"},
       CountDescriptors(), CountCodecs(true),
       {" A....D pcm_s16le            PCM signed 16-bit little-endian"}},
      {"bsfs", &FFLoad::TFFLoader::GetBSFs, {"Bitstream filters:"}, CountBsfs(), CountBsfs(), {"null"}},
      {"filters", &FFLoad::TFFLoader::GetFilters,
       {"Filters:", "  T.. = Timeline support", "  .S. = Slice threading", "  A = Audio input/output",
        "  V = Video input/output", "  N = Dynamic number and/or type of input/output",
        "  | = Source or sink filter", "  ------"},
       CountFilters(), CountFilters(),
       {" .. amix              N->A       Audio mixing.",
        " .. split             V->N       Pass on the input to N video outputs.",
        " .. nullsink          V->|       Do absolutely nothing with the input video.",
        " .. buffer            |->V       Buffer video frames, and make them accessible to the filterchain."}},
      {"formats", &FFLoad::TFFLoader::GetFormats, formats_head,
       static_cast<int>(FormatNames(true, true, false).size()),
       static_cast<int>(FormatNames(true, true, false).size()),
       {" DE  avi             AVI (Audio Video Interleaved)", "  E  matroska        Matroska",
        " D   matroska,webm   Matroska / WebM", " D d lavfi           Libavfilter virtual input device"}},
      {"muxers", &FFLoad::TFFLoader::GetMuxers, formats_head,
       static_cast<int>(FormatNames(true, false, false).size()),
       static_cast<int>(FormatNames(true, false, false).size()),
       {"  E  avi             AVI (Audio Video Interleaved)"}},
      {"demuxers", &FFLoad::TFFLoader::GetDemuxers, formats_head,
       static_cast<int>(FormatNames(false, true, false).size()),
       static_cast<int>(FormatNames(false, true, false).size()),
       {" D   avi             AVI (Audio Video Interleaved)"}},
      {"devices", &FFLoad::TFFLoader::GetDevices,
       {"Devices:", " D. = Demuxing supported", " .E = Muxing supported", " ---"},
       static_cast<int>(FormatNames(true, true, true).size()),
       static_cast<int>(FormatNames(true, true, true).size()),
       {" D  lavfi           Libavfilter virtual input device"}},
      {"protocols", &FFLoad::TFFLoader::GetProtocols, {"Supported file protocols:", "Input:"},
       CountProtocols(), CountProtocols() + 1 /* "Output:" */, {"  file", "Output:"}},
      {"colors", &FFLoad::TFFLoader::GetColors, {"name                             #RRGGBB"}, CountColors(),
       CountColors(), {"AliceBlue                        #f0f8ff", "YellowGreen                      #9acd32"}},
      {"pix_fmts", &FFLoad::TFFLoader::GetPixFmts,
       {"Pixel formats:", "I.... = Supported Input  format for conversion",
        ".O... = Supported Output format for conversion", "..H.. = Hardware accelerated format",
        "...P. = Paletted format", "....B = Bitstream format",
        "FLAGS NAME            NB_COMPONENTS BITS_PER_PIXEL BIT_DEPTHS", "-----"},
       CountPixFmts(), CountPixFmts(),
       {"IO... yuv420p                3             12      8-8-8",
        "IO... gray                   1              8      8",
        "IO... yuv420p10le            3             15      10-10-10"}},
      {"layouts", &FFLoad::TFFLoader::GetLayouts, {"Individual channels:", "NAME           DESCRIPTION"},
       CountLayouts(), -1,
       {"FL             front left", "LFE            low frequency", "", "Standard channel layouts:",
        "NAME           DECOMPOSITION", "stereo         FL+FR", "5.1            FL+FR+FC+LFE+BL+BR"}},
      {"sample_fmts", &FFLoad::TFFLoader::GetSampleFmts, {"name   depth"}, CountSampleFmts(),
       CountSampleFmts(), {"u8        8 ", "s16      16 ", "dblp     64 "}},
      {"dispositions", &FFLoad::TFFLoader::GetDispositions, {"default", "dub"}, CountDispositions(),
       CountDispositions() - 2, {"attached_pic", "hearing_impaired"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TStringList list;
    // A line already in the list shows that the printers append and never clear what the caller
    // put there.
    list.Add("kept");  // the printers append
    const int result = (loader.*c.Method)(list);
    // At least the seeded line and one printed line, so the indexing below is in range.
    ASSERT_GT(list.Count(), 1);
    EXPECT_EQ(list[0], "kept");
    // Dropping the seeded line makes index 0 the printer's first line again.
    list.Delete(0);
    EXPECT_EQ(result, c.Result);
    EXPECT_EQ(Head(list, static_cast<int>(c.Header.size())), c.Header);
    if (c.Items >= 0) {
      EXPECT_EQ(list.Count() - static_cast<int>(c.Header.size()), c.Items);
    }
    // IndexOf matches whole lines exactly, so every space of the column layout is checked.
    for (const std::string& line : c.Lines) {
      EXPECT_GE(list.IndexOf(line), 0) << "missing: \"" << line << "\"";
    }
  }
}

// Every filter's name is followed by a blank, however long: a name longer than its
// column pushes the pads along instead of running into them.
TEST_F(Printers, FilterNamesNeverRunIntoTheirPads) {
  TStringList list;
  OptCommon::show_filters(list);
  std::size_t longest = 0;
  void* it = nullptr;
  // The lines are taken to start at index 8 and to follow av_filter_iterate's order, one per
  // filter; the assertion stops the walk before reading past the list.
  for (int i = 8; const AVFilter* f = av_filter_iterate(&it); i++) {
    ASSERT_LT(i, list.Count());
    const std::string& line = list[i];
    SCOPED_TRACE(line);
    const std::string name = f->name;
    longest = std::max(longest, name.size());
    // The name starts at column 4 and is followed by a blank; for "amix" the five characters from
    // column 4 must be "amix ".
    EXPECT_EQ(line.substr(4, name.size() + 1), name + " ");
    // The pads column is at 4 + 18 = 22; a name longer than 18 pushes the first non-blank further
    // right, so the bound still holds.
    const std::size_t pads = line.find_first_not_of(' ', 4 + name.size());
    EXPECT_GE(pads, std::size_t{4 + 18}) << "the pads start in their own column";
  }
  // Without a name of 18 characters or more, the long-name case above would never have been
  // exercised.
  EXPECT_GE(longest, 18u) << "this build has no name long enough to show it";
}

// Codec lines by media type, then by name; the names of codecs that differ from the
// descriptor's name are listed with it.
TEST_F(Printers, CodecsAreSortedAndNameTheirOtherCodecs) {
  TStringList list;
  OptCommon::show_codecs(list);
  // The expected order of media types; a type's position in this string must rise wherever the
  // type changes.
  const std::string order = "VADST";
  std::string last_type, last_name;
  // Index 12 skips the "Codecs:" title, the ten legend lines and the dashes.
  for (int i = 12; i < list.Count(); i++) {
    const std::string& line = list[i];
    ASSERT_GE(line.size(), 29u) << line;
    // In " DEAI.S pcm_s16le", column 3 holds the media type ('A') and the name starts at column 8,
    // after the six flags and a blank.
    const std::string type(1, line[3]);
    const std::string name = line.substr(8, line.find(' ', 8) - 8);
    // Within one type the names must strictly increase, which also rules out duplicate lines.
    if (type == last_type) {
      EXPECT_LT(last_name, name) << line;
    } else if (!last_type.empty()) {
      EXPECT_LT(order.find(last_type), order.find(type)) << line;
    }
    last_type = type;
    last_name = name;
  }
  // a decoder named differently from its descriptor
  void* it = nullptr;
  const AVCodec* other = nullptr;
  // Looks for a decoder whose name differs from its descriptor's, which the test needs in order to
  // check the name lists.
  while (const AVCodec* c = av_codec_iterate(&it))
    if (av_codec_is_decoder(c) && std::strcmp(c->name, avcodec_descriptor_get(c->id)->name) != 0) {
      other = c;
      break;
    }
  ASSERT_NE(other, nullptr);
  const std::string descriptor = avcodec_descriptor_get(other->id)->name;
  bool found = false;
  for (const std::string& line : list.Items())
    if (line.size() > 28 && line.compare(8, descriptor.size() + 1, descriptor + " ") == 0) {
      found = true;
      EXPECT_NE(line.find(" (decoders: "), std::string::npos) << line;
      EXPECT_NE(line.find(std::string(" ") + other->name), std::string::npos) << line;
    }
  EXPECT_TRUE(found) << descriptor;

  TStringList decoders;
  OptCommon::show_decoders(decoders);
  bool marked = false;
  for (const std::string& line : decoders.Items())
    if (line.size() > 8 && line.compare(8, std::strlen(other->name) + 1, std::string(other->name) + " ") == 0)
      marked = line.ends_with(" (codec " + descriptor + ")");
  EXPECT_TRUE(marked) << other->name;
}

TEST_F(Printers, Version) {
  TStringList list;
  EXPECT_EQ(OptCommon::show_version(list), 0);
  ASSERT_GE(list.Count(), 10);
  // The banner's first line joins the title and the notice with one blank.
  EXPECT_EQ(list[0], std::string(FFLoad::CBannerTitle) + " " + FFLoad::CBannerNotice);
  // rfind with position 0 tests that the line starts with the text.
  EXPECT_EQ(list[1].rfind("  built with ", 0), 0u) << list[1];
  // the release of the libavutil loaded (not of the headers built with)
  EXPECT_EQ(list[2].rfind(std::string("FFmpeg library version ") + AVUtilStubs::av_version_info() + " ", 0), 0u)
      << list[2];
  const unsigned v = AVUtilStubs::avutil_version();
  // avutil_version packs major, minor and micro into bytes; 0x3A0364 gives "58.  3.100", as %3u
  // pads the minor 3 to three columns.
  const std::string avutil = Platform::Format("  libavutil      %2u.%3u.%3u / %2u.%3u.%3u", v >> 16, (v >> 8) & 0xFF,
                                              v & 0xFF, v >> 16, (v >> 8) & 0xFF, v & 0xFF);
  const int first = list.IndexOf(avutil);
  ASSERT_GE(first, 0) << list.Text();
  const char* order[] = {"avutil", "avcodec", "avformat", "avdevice", "avfilter", "swscale", "swresample"};
  // The seven library lines close the listing, in this order, starting at the libavutil line.
  ASSERT_EQ(list.Count(), first + 7);
  for (int i = 0; i < 7; i++) EXPECT_EQ(list[first + i].rfind(std::string("  lib") + order[i], 0), 0u);
}

// Sources and sinks: the hint without a device name, the filter by name, the options'
// parse error, and the log level that listing sinks borrows.
TEST_F(Printers, SourcesAndSinks) {
  const std::vector<std::string> hint = {"Device name is not provided.",
                                         "You can pass devicename[,opt1=val1[,opt2=val2...]] as an argument.", ""};
  for (bool sinks : {false, true}) {
    SCOPED_TRACE(sinks ? "sinks" : "sources");
    const auto show = sinks ? OptCommon::show_sinks : OptCommon::show_sources;
    const std::string title = sinks ? "Auto-detected sinks for " : "Auto-detected sources for ";
    // Listing sinks changes the log level; the test sets debug, checks below that debug is back
    // afterwards, then restores the level it saved here.
    const int level = av_log_get_level();
    av_log_set_level(AV_LOG_DEBUG);

    TStringList all;
    // With an empty device name the hint comes first, then a title per device found; the return
    // value is the number of lines added.
    const int n = show(all, "");
    EXPECT_EQ(n, all.Count());
    EXPECT_EQ(Head(all, 3), hint);
    int titles = 0;
    for (const std::string& line : all.Items()) titles += line.rfind(title, 0) == 0;
    EXPECT_GT(titles, 0);
    EXPECT_GE(all.IndexOf(title + "alsa:"), 0);

    TStringList one;
    // The part before the comma chooses the device and the rest are its options, so only alsa's
    // title may appear.
    const int m = show(one, "alsa,opt=1");
    EXPECT_EQ(m, one.Count());
    ASSERT_GE(one.Count(), 1);
    EXPECT_EQ(one[0], title + "alsa:");
    for (const std::string& line : one.Items()) {
      if (line.rfind("Auto-detected", 0) == 0) {
        EXPECT_EQ(line, title + "alsa:");
      }
    }

    TStringList bad;
    // An option without a value fails to parse, giving EINVAL and adding no lines at all.
    EXPECT_EQ(show(bad, "alsa,novalue"), AVERROR(EINVAL));
    EXPECT_EQ(bad.Count(), 0);

    EXPECT_EQ(av_log_get_level(), AV_LOG_DEBUG);  // given back after the sinks
    av_log_set_level(level);
  }
}

}  // namespace
