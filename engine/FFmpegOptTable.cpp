// The conversion option table: every row a task's command line may use, built into the
// task's own table (TBaseFFmpeg::_OptionDef) after the common rows. Rows that store into
// the task point at that task's fields, per-file rows at offsets of TOptionsContext, and
// function rows at the handlers of FFmpegOpt.cpp.
//
// Threads: runs in the task's constructor; nothing is locked.
#include "engine/FFmpegOpt.h"
#include "engine/FFmpegOptInternal.h"

#include <cstddef>

#include "engine/FFmpeg.h"
#include "runtime/CmdUtils.h"
#include "runtime/OptCommon.h"

namespace FFmpegOpt {

using namespace CmdUtils;


// ---- The option table ----------------------------------------------------------------------

namespace {

// Each of these lists ends with nullptr and is handed to Alt() for one canonical row. Every name
// in a list is a row further down that gives that row as its canonical name: "acodec", "vcodec"
// and "scodec" all carry Canon("codec").
const char* const CAltCodec[] = {"c", "acodec", "vcodec", "scodec", nullptr};
// The preset rows "apre", "vpre" and "spre" are function rows that go through opt_preset. The
// "pre" row they point back to stores straight into the presets list of the group's options
// context.
const char* const CAltPre[] = {"apre", "vpre", "spre", nullptr};
// The data, video and audio frame-count rows are function rows. "frames", which names them here,
// is an INT64 per-stream row that writes max_frames directly.
const char* const CAltFrames[] = {"aframes", "vframes", "dframes", nullptr};
const char* const CAltTag[] = {"atag", "vtag", "stag", nullptr};
// The link runs both ways: "q" is a DOUBLE row that writes the qscale list itself and carries
// Canon("qscale"), while the "qscale" row is a function row listing "q" here.
const char* const CAltQscale[] = {"q", nullptr};
const char* const CAltFilter[] = {"af", "vf", nullptr};
// "channel_layout" and "ch_layout" both write audio_ch_layouts, so either spelling fills the same
// per-stream list.
const char* const CAltChLayout[] = {"ch_layout", nullptr};

// Builds the names record of an OPT_HAS_ALT row. Only names_alt is set; the {} initialisation
// leaves every other member zeroed, so such a row names no canonical option.
TOptionNames Alt(const char* const* ANames) {
  TOptionNames n{};
  n.names_alt = ANames;
  return n;
}
// Counterpart of Alt() for OPT_HAS_CANON rows: only name_canon is set. In this table every row
// built with Canon() carries OPT_HAS_CANON, and every row built with Alt() carries OPT_HAS_ALT.
TOptionNames Canon(const char* AName) {
  TOptionNames n{};
  n.name_canon = AName;
  return n;
}

}  // namespace

// Fills the table in one pass: the common rows, then the add() calls below in their written order,
// then an empty terminating row. The add() calls number 162, the value of CConversionOptionCount,
// so a row added or removed here has to be matched there. Rows built from t hold addresses of this
// task's fields, so the table only serves this task.
void BuildOptionTable(TBaseFFmpeg* ATask) {
  TBaseFFmpeg* t = ATask;
  // InitCommonOptions writes the common rows into _OptionDef. Its result is where the first
  // conversion row goes, and every later row is written from that cursor on.
  TOptionDef* row = OptCommon::InitCommonOptions(t->_OptionDef);
  // Each call copies one row to the cursor and advances it. The lambda holds row by reference, so
  // all calls share and move the same cursor. ANames left at its default {} gives a row with
  // neither alternative nor canonical names, as the rows without OPT_HAS_ALT or OPT_HAS_CANON
  // need.
  auto add = [&row](const char* AName, TOptionType AType, int AFlags, TOptionTarget ATarget,
                    const char* AHelp, const char* AArgName, TOptionNames ANames = {}) {
    *row++ = TOptionDef{AName, AType, AFlags, ATarget, AHelp, AArgName, ANames};
  };
// OPT_FLAG_OFFSET rows carry the byte offset of a TOptionsContext field instead of an address. One
// table row can then serve the options context of whichever group is being parsed. The macro is
// undefined after the last row, so it ends with this function.
#define OFF(field) OptOff(offsetof(TOptionsContext, field))
  // Short local names for the value types, so each row reads as name, type, flags, target, help
  // text and argument name.
  constexpr TOptionType FUNC = OPT_TYPE_FUNC, BOOL = OPT_TYPE_BOOL, STRING = OPT_TYPE_STRING,
                        INT = OPT_TYPE_INT, INT64 = OPT_TYPE_INT64, FLOAT = OPT_TYPE_FLOAT,
                        DOUBLE = OPT_TYPE_DOUBLE, TIME = OPT_TYPE_TIME;

  // A per-file row without OPT_FLAG_SPEC: it holds one value per input or output group, kept in
  // that group's options context rather than on the task.
  add("f", STRING, OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT | OPT_OUTPUT, OFF(format),
      "force container format (auto-detected otherwise)", "fmt");
  // -y and -n land in separate task fields. assert_file_overwrite rejects the pair with
  // AVERROR(EINVAL). Without -y, it refuses an existing local file with AVERROR(EEXIST).
  add("y", BOOL, 0, OptDst(&t->Ffile_overwrite), "overwrite output files", nullptr);
  add("n", BOOL, 0, OptDst(&t->Fno_file_overwrite), "never overwrite output files", nullptr);
  // Rows without OPT_PERFILE and with OptDst store straight into a field of this task rather than
  // into a group's options context.
  add("ignore_unknown", BOOL, OPT_EXPERT, OptDst(&t->Fignore_unknown_streams),
      "Ignore unknown stream types", nullptr);
  add("copy_unknown", BOOL, OPT_EXPERT, OptDst(&t->Fcopy_unknown_streams),
      "Copy unknown stream types", nullptr);
  // find_codec reads this field. While it is unset, a codec name of another media type yields
  // AVERROR(EINVAL).
  add("recast_media", BOOL, OPT_EXPERT, OptDst(&t->Frecast_media),
      "allow recasting stream type in order to force a decoder of different media type", nullptr);
  // Both "-c" and "-codec" write codec_names. With OPT_FLAG_SPEC and OPT_FLAG_PERSTREAM each entry
  // keeps its stream specifier, and opt_match_per_stream_str picks the last entry matching a
  // stream. For "-c copy -c:a aac", an audio stream matches both entries, so the later one gives
  // "aac" and a warning names the option; a video stream matches only the first and gets "copy".
  add("c", STRING,
      OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_INPUT | OPT_OUTPUT |
          OPT_HAS_CANON | OPT_DECODER,
      OFF(codec_names), "select encoder/decoder ('copy' to copy stream without reencoding)",
      "codec", Canon("codec"));
  // The canonical spelling of the codec option; CAltCodec lists rows that point back here. Of all
  // rows in this table, only this one and "c" carry OPT_DECODER.
  add("codec", STRING,
      OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_INPUT |
          OPT_OUTPUT | OPT_HAS_ALT | OPT_DECODER,
      OFF(codec_names), "alias for -c (select encoder/decoder)", "codec", Alt(CAltCodec));
  // Fills presets per stream. The function rows apre, vpre, spre and fpre name this row as
  // canonical, and all of them go through opt_preset.
  add("pre", STRING,
      OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT |
          OPT_HAS_ALT,
      OFF(presets), "preset name", "preset", Alt(CAltPre));
  // A function row with OPT_PERFILE and only OPT_OUTPUT. opt_map is called with the options
  // context of the output group that holds it and gets the whole argument text, including a
  // leading '-' or trailing '?'.
  add("map", FUNC, OPT_FUNC_ARG | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT, OptFunc(opt_map),
      "select input streams for the output file ('-' disables, a trailing '?' allows no match) or "
      "a "
      "labelled filter graph output",
      "[-]input_file_id[:stream_specifier][:view_specifier][?] | [linklabel]");
  add("map_metadata", STRING,
      OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_OUTPUT, OFF(metadata_map),
      "set metadata information of outfile from infile", "outfile[,metadata]:infile[,metadata]");
  // An INT per-output value: the index of the input file whose chapters are taken.
  add("map_chapters", INT, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_OUTPUT,
      OFF(chapters_input_file), "set chapters mapping", "input_file_index");
  // -t and -to are accepted on inputs and outputs alike. Both are parsed as TIME into their own
  // fields of the group's context (recording_time and stop_time).
  add("t", TIME, OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT | OPT_OUTPUT, OFF(recording_time),
      "stop transcoding after specified duration", "duration");
  add("to", TIME, OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT | OPT_OUTPUT, OFF(stop_time),
      "stop transcoding after specified time is reached", "time_stop");
  // The size limit is INT64, so byte counts beyond the 32-bit range are accepted.
  add("fs", INT64, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_OUTPUT, OFF(limit_filesize),
      "set the limit file size in bytes", "limit_size");
  // -ss lands in start_time of the group's context for inputs and outputs. The input-only -sseof
  // below keeps its own field, start_time_eof.
  add("ss", TIME, OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT | OPT_OUTPUT, OFF(start_time),
      "start transcoding at specified time", "time_off");
  add("sseof", TIME, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT, OFF(start_time_eof),
      "set the start time offset relative to EOF", "time_off");
  // seek_timestamp is an INT and accurate_seek a BOOL, both per input; their help texts tie them
  // to -ss.
  add("seek_timestamp", INT, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT,
      OFF(seek_timestamp), "enable/disable seeking by timestamp with -ss", nullptr);
  add("accurate_seek", BOOL, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT,
      OFF(accurate_seek), "enable/disable accurate seeking with -ss", nullptr);
  // The argument is an input index, kept per input group as input_sync_ref.
  add("isync", INT, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT, OFF(input_sync_ref),
      "Indicate the input index for sync reference", "sync ref");
  add("itsoffset", TIME, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT,
      OFF(input_ts_offset), "set the input ts offset", "time_off");
  // A DOUBLE per-stream list on inputs; opt_match_per_stream_dbl returns the value of the last
  // entry whose specifier matches the stream.
  add("itsscale", DOUBLE,
      OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_INPUT,
      OFF(ts_scale), "set the input ts scale", "scale");
  // opt_recording_timestamp gets the raw text, "now" or a time, together with the output group's
  // options context.
  add("timestamp", FUNC, OPT_FUNC_ARG | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT,
      OptFunc(opt_recording_timestamp),
      "set the recording timestamp ('now' to set the current time)", "time");
  add("metadata", STRING, OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_OUTPUT, OFF(metadata),
      "add metadata", "key=value");
  add("program", STRING, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_OUTPUT,
      OFF(program_), "add program with specified streams", "title=string:st=number...");
  add("stream_group", STRING,
      OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_OUTPUT, OFF(stream_groups),
      "add stream group with specified streams and group type-specific arguments",
      "id=number:st=number...");
  // The function form of -frames for data streams. CAltFrames lists it together with the video and
  // audio forms.
  add("dframes", FUNC, OPT_FUNC_ARG | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT | OPT_HAS_CANON,
      OptFunc(opt_data_frames), "set the number of data frames to output", "number",
      Canon("frames"));
  // Without OPT_PERFILE, opt_progress runs in the global group, whose options context is a
  // TGlobalOptionsContext rather than a TOptionsContext.
  add("progress", FUNC, OPT_FUNC_ARG | OPT_EXPERT, OptFunc(opt_progress),
      "write program-readable progress information", "url");
  // Packet dumping is a task-wide switch; -hex only adds the payload to what -dump prints.
  add("dump", BOOL, OPT_EXPERT, OptDst(&t->Fdo_pkt_dump), "dump each input packet", nullptr);
  add("hex", BOOL, OPT_EXPERT, OptDst(&t->Fdo_hex_dump),
      "when dumping packets, also dump the payload", nullptr);
  // -re is a BOOL kept per input as rate_emu. Its help text equates it with -readrate 1, which is
  // a separate FLOAT field.
  add("re", BOOL, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT, OFF(rate_emu),
      "read input at native frame rate; equivalent to -readrate 1", "");
  add("readrate", FLOAT, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT, OFF(readrate),
      "read input at specified rate", "speed");
  // readrate_initial_burst is a DOUBLE, while readrate and readrate_catchup are FLOATs; all three
  // are per-input values.
  add("readrate_initial_burst", DOUBLE, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT,
      OFF(readrate_initial_burst),
      "The initial amount of input to burst read before imposing any readrate", "seconds");
  add("readrate_catchup", FLOAT, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT,
      OFF(readrate_catchup),
      "Temporary readrate used to catch up if an input lags behind the specified readrate",
      "speed");
  // opt_target gets the whole target name with any prefix, e.g. "pal-dvd", and works on the output
  // group's context.
  add("target", FUNC, OPT_FUNC_ARG | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT, OptFunc(opt_target),
      "set codecs, sizes, rates and muxer options for a target: vcd, svcd, dvd, dv or dv50, "
      "optionally "
      "prefixed with pal-, ntsc- or film-",
      "target");
  // A FLOAT task field; its argument name is empty.
  add("frame_drop_threshold", FLOAT, OPT_EXPERT, OptDst(&t->Fframe_drop_threshold),
      "frame drop threshold", "");
  // -copyts and -start_at_zero are separate task BOOLs; the help text of the second applies only
  // together with the first.
  add("copyts", BOOL, OPT_EXPERT, OptDst(&t->Fcopy_ts), "copy timestamps", nullptr);
  add("start_at_zero", BOOL, OPT_EXPERT, OptDst(&t->Fstart_at_zero),
      "shift input timestamps to start at 0 when using copyts", nullptr);
  // -copytb is an INT mode, not a BOOL, so it takes a number.
  add("copytb", INT, OPT_EXPERT, OptDst(&t->Fcopy_tb),
      "copy input stream time base when stream copying", "mode");
  // -shortest and its buffering limit, in seconds, are both per-output values.
  add("shortest", BOOL, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_OUTPUT, OFF(shortest),
      "finish encoding within shortest input", nullptr);
  add("shortest_buf_duration", FLOAT, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_OUTPUT,
      OFF(shortest_buf_duration),
      "maximum buffering duration (in seconds) for the -shortest option", nullptr);
  add("bitexact", BOOL, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT | OPT_OUTPUT,
      OFF(bitexact), "bitexact mode", nullptr);
  // Both discontinuity thresholds are FLOAT task fields shared by every file of the command line.
  add("dts_delta_threshold", FLOAT, OPT_EXPERT, OptDst(&t->Fdts_delta_threshold),
      "timestamp discontinuity delta threshold", "threshold");
  add("dts_error_threshold", FLOAT, OPT_EXPERT, OptDst(&t->Fdts_error_threshold),
      "timestamp error delta threshold", "threshold");
  // -xerror sets exit_on_error on the task. -abort_on below takes a flags text that opt_abort_on
  // parses.
  add("xerror", BOOL, OPT_EXPERT, OptDst(&t->Fexit_on_error), "exit on error", "error");
  add("abort_on", FUNC, OPT_FUNC_ARG | OPT_EXPERT, OptFunc(opt_abort_on),
      "abort on the specified condition flags", "flags");
  // -copyinkf is a per-stream BOOL list and -copypriorss a per-stream INT list, both for output
  // streams.
  add("copyinkf", BOOL,
      OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT,
      OFF(copy_initial_nonkeyframes), "copy initial non-keyframes", nullptr);
  add("copypriorss", INT,
      OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT,
      OFF(copy_prior_start), "copy or discard frames before start time", nullptr);
  // An INT64 per-stream list, so a limit such as "-frames:v 100" applies only to matching streams.
  add("frames", INT64,
      OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT |
          OPT_HAS_ALT,
      OFF(max_frames), "set the number of frames to output", "number", Alt(CAltFrames));
  // The per-stream tag list codec_tags. vtag, atag and stag are function rows that reach it
  // through opt_old2new.
  add("tag", STRING,
      OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_INPUT |
          OPT_OUTPUT | OPT_HAS_ALT,
      OFF(codec_tags), "force codec tag/fourcc", "fourcc/tag", Alt(CAltTag));
  // -q stores DOUBLE values directly into the qscale list; -qscale below is the function row that
  // names it in CAltQscale.
  add("q", DOUBLE,
      OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT |
          OPT_HAS_CANON,
      OFF(qscale), "use fixed quality scale (VBR)", "q", Canon("qscale"));
  add("qscale", FUNC, OPT_FUNC_ARG | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT | OPT_HAS_ALT,
      OptFunc(opt_qscale), "use fixed quality scale (VBR)", "q", Alt(CAltQscale));
  // opt_profile is called with the output group's options context and the profile text.
  add("profile", FUNC, OPT_FUNC_ARG | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT, OptFunc(opt_profile),
      "set profile", "profile");
  // The per-stream filters list. -vf and -af are function rows that name this row as canonical.
  add("filter", STRING,
      OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT | OPT_HAS_ALT,
      OFF(filters), "apply specified filters to audio/video", "filter_graph", Alt(CAltFilter));
  // -filter_threads goes through a handler, while -filter_buffered_frames stores an INT straight
  // into the task.
  add("filter_threads", FUNC, OPT_FUNC_ARG | OPT_EXPERT, OptFunc(opt_filter_threads),
      "number of non-complex filter threads", nullptr);
  add("filter_buffered_frames", INT, OPT_EXPERT, OptDst(&t->Ffilter_buffered_frames),
      "maximum number of buffered frames in a filter graph", nullptr);
  // Still stored per stream into filter_scripts, although its help text marks it deprecated.
  add("filter_script", STRING,
      OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT,
      OFF(filter_scripts), "deprecated, use -/filter", "filename");
  // -reinit_filter and -drop_changed are per-stream INT lists on inputs; both concern input
  // parameter changes.
  add("reinit_filter", INT,
      OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_INPUT,
      OFF(reinit_filters), "reinit filtergraph on input parameter changes", "");
  add("drop_changed", INT,
      OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_INPUT,
      OFF(drop_changed), "drop frame instead of reiniting filtergraph on input parameter changes",
      "");
  // -filter_complex and -lavfi share opt_filter_complex. Each description joins the global
  // context's filtergraphs array in command-line order, and ffmpeg_parse_options creates those
  // graphs before it opens the inputs.
  add("filter_complex", FUNC, OPT_FUNC_ARG | OPT_EXPERT, OptFunc(opt_filter_complex),
      "create a complex filtergraph", "graph_description");
  // A task INT, separate from the non-complex count that -filter_threads sets.
  add("filter_complex_threads", INT, OPT_EXPERT, OptDst(&t->Ffilter_complex_nbthreads),
      "number of threads for -filter_complex", nullptr);
  add("lavfi", FUNC, OPT_FUNC_ARG | OPT_EXPERT, OptFunc(opt_filter_complex),
      "create a complex filtergraph", "graph_description");
  // The script form has its own handler, opt_filter_complex_script.
  add("filter_complex_script", FUNC, OPT_FUNC_ARG | OPT_EXPERT, OptFunc(opt_filter_complex_script),
      "deprecated, use -/filter_complex instead", "filename");
  // A task BOOL that applies to all filter graphs.
  add("auto_conversion_filters", BOOL, OPT_EXPERT, OptDst(&t->Fauto_conversion_filters),
      "enable automatic conversion filters globally", nullptr);
  // Flags 0: neither expert nor per file, a plain task BOOL into print_stats.
  add("stats", BOOL, 0, OptDst(&t->Fprint_stats), "print progress report during encoding", nullptr);
  // opt_stats_period parses the period text; its help text says the period also paces -progress
  // output.
  add("stats_period", FUNC, OPT_FUNC_ARG | OPT_EXPERT, OptFunc(opt_stats_period),
      "set the period at which ffmpeg updates stats and -progress output", "time");
  // opt_attach runs per output group; uninit_options frees the attachments it stored.
  add("attach", FUNC, OPT_FUNC_ARG | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT, OptFunc(opt_attach),
      "add an attachment to the output file", "filename");
  // Per input with a stream specifier, naming the file to extract an attachment into.
  add("dump_attachment", STRING,
      OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_INPUT, OFF(dump_attachment),
      "extract an attachment into a file", "filename");
  // An INT per input, kept in the loop field.
  add("stream_loop", INT, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT, OFF(loop),
      "set number of times input stream shall be looped", "loop count");
  add("debug_ts", BOOL, OPT_EXPERT, OptDst(&t->Fdebug_ts), "print timestamp debugging info",
      nullptr);
  // A FLOAT task field; the help text gives its range, 0.0 (no errors) to 1.0.
  add("max_error_rate", FLOAT, OPT_EXPERT, OptDst(&t->Fmax_error_rate),
      "ratio of decoding errors (0.0: no errors, 1.0: 100% errors) above which ffmpeg returns an "
      "error instead "
      "of success.",
      "maximum error rate");
  // A per-stream STRING list on inputs; the empty argument name leaves the help line without an
  // argument.
  add("discard", STRING,
      OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_INPUT,
      OFF(discard), "discard", "");
  // The output-side per-stream STRING list; its help text is the bare option name.
  add("disposition", STRING,
      OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT,
      OFF(disposition), "disposition", "");
  // Accepted on inputs and outputs and stored in the same field of the group's context.
  add("thread_queue_size", INT, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT | OPT_OUTPUT,
      OFF(thread_queue_size), "set the maximum number of queued packets from the demuxer", nullptr);
  // A per-input BOOL; the group's default comes from init_options.
  add("find_stream_info", BOOL, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT,
      OFF(find_stream_info),
      "read and decode the streams to fill missing information with heuristics", nullptr);
  // A per-stream INT list on output streams.
  add("bits_per_raw_sample", INT,
      OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT,
      OFF(bits_per_raw_sample), "set the number of bits per raw sample", "number");
  // The three stats rows each name a file per stream; each is paired with a _fmt row below that
  // gives its format.
  add("stats_enc_pre", STRING,
      OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT,
      OFF(enc_stats_pre), "write encoding stats before encoding", nullptr);
  add("stats_enc_post", STRING,
      OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT,
      OFF(enc_stats_post), "write encoding stats after encoding", nullptr);
  add("stats_mux_pre", STRING,
      OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT,
      OFF(mux_stats), "write packets stats before muxing", nullptr);
  // Format rows, one for each stats file row above, also per stream.
  add("stats_enc_pre_fmt", STRING,
      OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT,
      OFF(enc_stats_pre_fmt), "format of the stats written with -stats_enc_pre", nullptr);
  add("stats_enc_post_fmt", STRING,
      OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT,
      OFF(enc_stats_post_fmt), "format of the stats written with -stats_enc_post", nullptr);
  add("stats_mux_pre_fmt", STRING,
      OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT,
      OFF(mux_stats_fmt), "format of the stats written with -stats_mux_pre", nullptr);
  // video
  add("vframes", FUNC,
      OPT_FUNC_ARG | OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_OUTPUT | OPT_HAS_CANON,
      OptFunc(opt_video_frames), "set the number of video frames to output", "number",
      Canon("frames"));
  // One per-stream list serves both sides: on inputs -r overrides the rate, on outputs it converts
  // to it. opt_match_per_stream_str reads it per stream.
  add("r", STRING,
      OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_INPUT |
          OPT_OUTPUT,
      OFF(frame_rates),
      "override input framerate/convert to given output framerate (Hz value, fraction or "
      "abbreviation)",
      "rate");
  // Output-only per-stream list of rate caps, separate from frame_rates.
  add("fpsmax", STRING,
      OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM |
          OPT_OUTPUT,
      OFF(max_frame_rates), "set max frame rate (Hz value, fraction or abbreviation)", "rate");
  // The only row here flagged for both video and subtitle streams. It writes frame_sizes on inputs
  // and outputs.
  add("s", STRING,
      OPT_VIDEO | OPT_SUBTITLE | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC |
          OPT_FLAG_PERSTREAM | OPT_INPUT | OPT_OUTPUT,
      OFF(frame_sizes), "set frame size (WxH or abbreviation)", "size");
  // Per-stream text such as "16:9" or "1.7777", kept as given in frame_aspect_ratios.
  add("aspect", STRING,
      OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT,
      OFF(frame_aspect_ratios), "set aspect ratio (4:3, 16:9 or 1.3333, 1.7777)", "aspect");
  // A per-stream STRING list accepted on inputs and outputs.
  add("pix_fmt", STRING,
      OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM |
          OPT_INPUT | OPT_OUTPUT,
      OFF(frame_pix_fmts), "set pixel format", "format");
  // Rotation is a DOUBLE list in degrees, while the two flip rows that follow are BOOL lists; all
  // three are per-stream on inputs.
  add("display_rotation", DOUBLE,
      OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM |
          OPT_INPUT,
      OFF(display_rotations), "set pure counter-clockwise rotation in degrees for stream(s)",
      "angle");
  add("display_hflip", BOOL,
      OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM |
          OPT_INPUT,
      OFF(display_hflips),
      "set display horizontal flip for stream(s) (overrides any display rotation if it is not set)",
      nullptr);
  add("display_vflip", BOOL,
      OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM |
          OPT_INPUT,
      OFF(display_vflips),
      "set display vertical flip for stream(s) (overrides any display rotation if it is not set)",
      nullptr);
  // -vn, like -an, -sn and -dn, is a per-file BOOL without a specifier, disabling one media type
  // for the whole group.
  add("vn", BOOL, OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT | OPT_OUTPUT,
      OFF(video_disable), "disable video", nullptr);
  // Per-stream override text for output streams.
  add("rc_override", STRING,
      OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM |
          OPT_OUTPUT,
      OFF(rc_overrides), "rate control override for specific intervals", "override");
  // The function form of -c:v; CAltCodec lists it under "codec".
  add("vcodec", FUNC,
      OPT_FUNC_ARG | OPT_VIDEO | OPT_PERFILE | OPT_INPUT | OPT_OUTPUT | OPT_HAS_CANON,
      OptFunc(opt_video_codec), "alias for -c:v (select encoder/decoder for video streams)",
      "codec", Canon("codec"));
  // opt_timecode takes the "hh:mm:ss[:;.]ff" text for the output group.
  add("timecode", FUNC, OPT_FUNC_ARG | OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_OUTPUT,
      OptFunc(opt_timecode), "set initial TimeCode value.", "hh:mm:ss[:;.]ff");
  // -pass is a per-stream INT (1 to 3 per its help text); -passlogfile keeps a per-stream prefix.
  add("pass", INT,
      OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM |
          OPT_OUTPUT,
      OFF(pass), "select the pass number (1 to 3)", "n");
  add("passlogfile", STRING,
      OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM |
          OPT_OUTPUT,
      OFF(passlogfiles), "select two pass log file name prefix", "prefix");
  // No OPT_FUNC_ARG: -vstats takes no argument, while -vstats_file below takes a file name.
  add("vstats", FUNC, OPT_EXPERT | OPT_VIDEO, OptFunc(opt_vstats),
      "dump video coding statistics to file", nullptr);
  add("vstats_file", FUNC, OPT_FUNC_ARG | OPT_EXPERT | OPT_VIDEO, OptFunc(opt_vstats_file),
      "dump video coding statistics to file", "file");
  // A task INT choosing the vstats format.
  add("vstats_version", INT, OPT_EXPERT | OPT_VIDEO, OptDst(&t->Fvstats_version),
      "Version of the vstats format to use.", nullptr);
  // The function form of -filter:v; CAltFilter lists it.
  add("vf", FUNC, OPT_FUNC_ARG | OPT_VIDEO | OPT_PERFILE | OPT_OUTPUT | OPT_HAS_CANON,
      OptFunc(opt_video_filters), "alias for -filter:v (apply filters to video streams)",
      "filter_graph", Canon("filter"));
  // Three per-stream STRING lists of matrix coefficients, one field each.
  add("intra_matrix", STRING,
      OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM |
          OPT_OUTPUT,
      OFF(intra_matrices), "specify intra matrix coeffs", "matrix");
  add("inter_matrix", STRING,
      OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM |
          OPT_OUTPUT,
      OFF(inter_matrices), "specify inter matrix coeffs", "matrix");
  add("chroma_intra_matrix", STRING,
      OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM |
          OPT_OUTPUT,
      OFF(chroma_intra_matrices), "specify intra matrix coeffs", "matrix");
  // Of the three tag function rows, only this one also carries OPT_INPUT.
  add("vtag", FUNC,
      OPT_FUNC_ARG | OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_INPUT | OPT_OUTPUT | OPT_HAS_CANON,
      OptFunc(opt_old2new), "force video tag/fourcc", "fourcc/tag", Canon("tag"));
  // Per-stream fps_mode text; parse_and_set_vsync parses each value with the file and stream index
  // for its message. The global -vsync row below reaches the same parser with AIsGlobal.
  add("fps_mode", STRING,
      OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM |
          OPT_OUTPUT,
      OFF(fps_mode), "set framerate mode for matching video streams; overrides vsync", nullptr);
  // A per-stream BOOL on output streams.
  add("force_fps", BOOL,
      OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM |
          OPT_OUTPUT,
      OFF(force_fps),
      "force the selected framerate, disable the best supported framerate selection", nullptr);
  // opt_streamid parses "streamIndex:value" for the output group; uninit_options frees the stored
  // stream ids.
  add("streamid", FUNC, OPT_FUNC_ARG | OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_OUTPUT,
      OptFunc(opt_streamid), "set the value of an outfile streamid", "streamIndex:value");
  // Per-stream timestamp text for output streams.
  add("force_key_frames", STRING,
      OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM |
          OPT_OUTPUT,
      OFF(forced_key_frames), "force key frames at specified timestamps", "timestamps");
  // -b and -ab both call opt_bitrate. The option name passed to the handler is what tells the two
  // rows apart in a call.
  add("b", FUNC, OPT_FUNC_ARG | OPT_VIDEO | OPT_PERFILE | OPT_OUTPUT, OptFunc(opt_bitrate),
      "video bitrate (please use -b:v)", "bitrate");
  // The three hwaccel rows are per-stream STRING lists on inputs: method, device and output
  // format.
  add("hwaccel", STRING,
      OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM |
          OPT_INPUT,
      OFF(hwaccels), "use HW accelerated decoding", "hwaccel name");
  add("hwaccel_device", STRING,
      OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM |
          OPT_INPUT,
      OFF(hwaccel_devices), "select a device for HW acceleration", "devicename");
  add("hwaccel_output_format", STRING,
      OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM |
          OPT_INPUT,
      OFF(hwaccel_output_formats), "select output format used with HW accelerated decoding",
      "format");
  // OPT_EXIT without OPT_FUNC_ARG: show_hwaccels takes no argument, and as an information option
  // it ends the parse, so ffmpeg_parse_options returns AVERROR_EXIT.
  add("hwaccels", FUNC, OPT_EXIT | OPT_EXPERT, OptFunc(show_hwaccels),
      "show available HW acceleration methods", nullptr);
  // -autorotate applies to input streams, while -autoscale below applies to output streams; both
  // are per-stream BOOLs.
  add("autorotate", BOOL,
      OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM |
          OPT_INPUT,
      OFF(autorotate), "automatically insert correct rotate filters", nullptr);
  add("autoscale", BOOL,
      OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM |
          OPT_OUTPUT,
      OFF(autoscale), "automatically insert a scale filter at the end of the filter graph",
      nullptr);
  // A per-stream STRING list on inputs selecting which cropping is applied.
  add("apply_cropping", STRING,
      OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM |
          OPT_INPUT,
      OFF(apply_cropping), "select the cropping to apply", nullptr);
  // Flagged OPT_VIDEO because it marks a video output stream. It pairs with -fix_sub_duration on
  // subtitle inputs.
  add("fix_sub_duration_heartbeat", BOOL,
      OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM |
          OPT_OUTPUT,
      OFF(fix_sub_duration_heartbeat),
      "set this video output stream to be a heartbeat stream for fix_sub_duration, according to "
      "which subtitles "
      "should be split at random access points",
      nullptr);
  // audio
  add("aframes", FUNC,
      OPT_FUNC_ARG | OPT_EXPERT | OPT_AUDIO | OPT_PERFILE | OPT_OUTPUT | OPT_HAS_CANON,
      OptFunc(opt_audio_frames), "set the number of audio frames to output", "number",
      Canon("frames"));
  // opt_audio_qscale takes the codec-specific quality text.
  add("aq", FUNC, OPT_FUNC_ARG | OPT_AUDIO | OPT_PERFILE | OPT_OUTPUT, OptFunc(opt_audio_qscale),
      "set audio quality (codec-specific)", "quality");
  // -ar and -ac are per-stream INT lists on both sides; opt_match_per_stream_int picks the last
  // matching entry.
  add("ar", INT,
      OPT_AUDIO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_INPUT |
          OPT_OUTPUT,
      OFF(audio_sample_rate), "set audio sampling rate (in Hz)", "rate");
  add("ac", INT,
      OPT_AUDIO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_INPUT |
          OPT_OUTPUT,
      OFF(audio_channels), "set number of audio channels", "channels");
  add("an", BOOL, OPT_AUDIO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT | OPT_OUTPUT,
      OFF(audio_disable), "disable audio", nullptr);
  // The function form of -c:a; CAltCodec lists it.
  add("acodec", FUNC,
      OPT_FUNC_ARG | OPT_AUDIO | OPT_PERFILE | OPT_INPUT | OPT_OUTPUT | OPT_HAS_CANON,
      OptFunc(opt_audio_codec), "alias for -c:a (select encoder/decoder for audio streams)",
      "codec", Canon("codec"));
  // Shares opt_bitrate with -b; see the note there.
  add("ab", FUNC, OPT_FUNC_ARG | OPT_AUDIO | OPT_PERFILE | OPT_OUTPUT, OptFunc(opt_bitrate),
      "alias for -b:a (select bitrate for audio streams)", "bitrate");
  // A per-stream STRING list on output streams, with an empty argument name.
  add("apad", STRING,
      OPT_EXPERT | OPT_AUDIO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM |
          OPT_OUTPUT,
      OFF(apad), "audio pad", "");
  // Output-only, unlike -vtag.
  add("atag", FUNC,
      OPT_FUNC_ARG | OPT_EXPERT | OPT_AUDIO | OPT_PERFILE | OPT_OUTPUT | OPT_HAS_CANON,
      OptFunc(opt_old2new), "force audio tag/fourcc", "fourcc/tag", Canon("tag"));
  // A per-stream STRING list accepted on inputs and outputs.
  add("sample_fmt", STRING,
      OPT_EXPERT | OPT_AUDIO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM |
          OPT_INPUT | OPT_OUTPUT,
      OFF(sample_fmts), "set sample format", "format");
  // The canonical spelling of the two layout rows; both write audio_ch_layouts.
  add("channel_layout", STRING,
      OPT_EXPERT | OPT_AUDIO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM |
          OPT_INPUT | OPT_OUTPUT | OPT_HAS_ALT,
      OFF(audio_ch_layouts), "set channel layout", "layout", Alt(CAltChLayout));
  // Same field and flags as channel_layout, linked through Canon("channel_layout").
  add("ch_layout", STRING,
      OPT_EXPERT | OPT_AUDIO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM |
          OPT_INPUT | OPT_OUTPUT | OPT_HAS_CANON,
      OFF(audio_ch_layouts), "set channel layout", "layout", Canon("channel_layout"));
  // The function form of -filter:a; CAltFilter lists it.
  add("af", FUNC, OPT_FUNC_ARG | OPT_AUDIO | OPT_PERFILE | OPT_OUTPUT | OPT_HAS_CANON,
      OptFunc(opt_audio_filters), "alias for -filter:a (apply filters to audio streams)",
      "filter_graph", Canon("filter"));
  // A per-stream INT on input audio streams.
  add("guess_layout_max", INT,
      OPT_EXPERT | OPT_AUDIO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM |
          OPT_INPUT,
      OFF(guess_layout_max),
      "set the maximum number of channels to try to guess the channel layout", nullptr);
  // subtitles
  add("sn", BOOL, OPT_SUBTITLE | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT | OPT_OUTPUT,
      OFF(subtitle_disable), "disable subtitle", nullptr);
  // The function form of -c:s; CAltCodec lists it.
  add("scodec", FUNC,
      OPT_FUNC_ARG | OPT_SUBTITLE | OPT_PERFILE | OPT_INPUT | OPT_OUTPUT | OPT_HAS_CANON,
      OptFunc(opt_subtitle_codec), "alias for -c:s (select encoder/decoder for subtitle streams)",
      "codec", Canon("codec"));
  // Output-only, like -atag.
  add("stag", FUNC,
      OPT_FUNC_ARG | OPT_EXPERT | OPT_SUBTITLE | OPT_PERFILE | OPT_OUTPUT | OPT_HAS_CANON,
      OptFunc(opt_old2new), "force subtitle tag/fourcc", "fourcc/tag", Canon("tag"));
  // A per-stream BOOL on input subtitle streams; see -fix_sub_duration_heartbeat for the output
  // side.
  add("fix_sub_duration", BOOL,
      OPT_EXPERT | OPT_SUBTITLE | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC |
          OPT_FLAG_PERSTREAM | OPT_INPUT,
      OFF(fix_sub_duration), "fix subtitles duration", nullptr);
  // Per-stream size text such as "WxH" on subtitle inputs.
  add("canvas_size", STRING,
      OPT_EXPERT | OPT_SUBTITLE | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC |
          OPT_FLAG_PERSTREAM | OPT_INPUT,
      OFF(canvas_sizes), "set canvas size (WxH or abbreviation)", "size");
  // muxer
  add("muxdelay", FLOAT, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_OUTPUT,
      OFF(mux_max_delay), "set the maximum demux-decode delay", "seconds");
  // -muxpreload and -muxdelay are FLOATs in seconds, per output group.
  add("muxpreload", FLOAT, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_OUTPUT,
      OFF(mux_preload), "set the initial demux-decode delay", "seconds");
  // A function row with OPT_OUTPUT but without OPT_PERFILE; opt_sdp_file gets the file name.
  add("sdp_file", FUNC, OPT_FUNC_ARG | OPT_EXPERT | OPT_OUTPUT, OptFunc(opt_sdp_file),
      "specify a file in which to print sdp information", "file");
  // Per-stream ratio or decimal text kept as given in time_bases.
  add("time_base", STRING,
      OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT,
      OFF(time_bases),
      "set the desired time base hint for output stream (1:24, 1:48000 or 0.04166, 2.0833e-5)",
      "ratio");
  // Per its help text, 0 picks the frame or sample rate and -1 the source time base.
  add("enc_time_base", STRING,
      OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT,
      OFF(enc_time_bases),
      "set the desired time base for the encoder (1:24, 1:48000 or 0.04166, 2.0833e-5). two "
      "special values are "
      "defined - 0 = use frame rate (video) or sample rate (audio),-1 = match source time base",
      "ratio");
  // A per-stream list of comma-separated bitstream filters, on inputs and outputs.
  add("bsf", STRING,
      OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_INPUT |
          OPT_OUTPUT,
      OFF(bitstream_filters), "A comma-separated list of bitstream filters", "bitstream_filters");
  // apre, vpre, spre and fpre all call opt_preset and differ in media flag and in the option name
  // the handler receives.
  add("apre", FUNC,
      OPT_FUNC_ARG | OPT_EXPERT | OPT_AUDIO | OPT_PERFILE | OPT_OUTPUT | OPT_HAS_CANON,
      OptFunc(opt_preset), "set the audio options to the indicated preset", "preset", Canon("pre"));
  add("vpre", FUNC,
      OPT_FUNC_ARG | OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_OUTPUT | OPT_HAS_CANON,
      OptFunc(opt_preset), "set the video options to the indicated preset", "preset", Canon("pre"));
  add("spre", FUNC,
      OPT_FUNC_ARG | OPT_EXPERT | OPT_SUBTITLE | OPT_PERFILE | OPT_OUTPUT | OPT_HAS_CANON,
      OptFunc(opt_preset), "set the subtitle options to the indicated preset", "preset",
      Canon("pre"));
  add("fpre", FUNC, OPT_FUNC_ARG | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT | OPT_HAS_CANON,
      OptFunc(opt_preset), "set options from indicated preset file", "filename", Canon("pre"));
  // Both muxing queue limits are per-stream INT lists; the threshold in bytes decides when the
  // packet count starts to apply.
  add("max_muxing_queue_size", INT,
      OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT,
      OFF(max_muxing_queue_size),
      "maximum number of packets that can be buffered while waiting for all streams to initialize",
      "packets");
  add("muxing_queue_data_threshold", INT,
      OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM | OPT_OUTPUT,
      OFF(muxing_queue_data_threshold),
      "set the threshold after which max_muxing_queue_size is taken into account", "bytes");
  // data
  add("dcodec", FUNC,
      OPT_FUNC_ARG | OPT_EXPERT | OPT_DATA | OPT_PERFILE | OPT_INPUT | OPT_OUTPUT | OPT_HAS_CANON,
      OptFunc(opt_data_codec), "alias for -c:d (select encoder/decoder for data streams)", "codec",
      Canon("codec"));
  // Per-file BOOL, like -vn.
  add("dn", BOOL, OPT_DATA | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT | OPT_OUTPUT,
      OFF(data_disable), "disable data", nullptr);
  // hardware
  add("qsv_device", FUNC, OPT_FUNC_ARG | OPT_EXPERT, OptFunc(opt_qsv_device),
      "set QSV hardware device (DirectX adapter index, DRM path or X11 display name)", "device");
  // Both device rows are global function rows with a text argument.
  add("init_hw_device", FUNC, OPT_FUNC_ARG | OPT_EXPERT, OptFunc(opt_init_hw_device),
      "initialise hardware device", "args");
  add("filter_hw_device", FUNC, OPT_FUNC_ARG | OPT_EXPERT, OptFunc(opt_filter_hw_device),
      "set hardware device used when filtering", "device");
  // deprecated
  add("adrift_threshold", FUNC, OPT_FUNC_ARG | OPT_EXPERT, OptFunc(opt_deprecated_no_effect),
      "deprecated, does nothing", "threshold");
  // Still stored per stream into top_field_first, for inputs and outputs, although its help text
  // marks it deprecated.
  add("top", INT,
      OPT_EXPERT | OPT_VIDEO | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_FLAG_SPEC | OPT_FLAG_PERSTREAM |
          OPT_INPUT | OPT_OUTPUT,
      OFF(top_field_first), "deprecated, use the setfield video filter", "");
  // Shares opt_deprecated_no_effect with -adrift_threshold but takes no argument.
  add("qphist", FUNC, OPT_EXPERT | OPT_VIDEO, OptFunc(opt_deprecated_no_effect),
      "deprecated, does nothing", nullptr);
  // The global form of -fps_mode; opt_vsync also accepts the old numbers -1 to 3.
  add("vsync", FUNC, OPT_FUNC_ARG | OPT_EXPERT, OptFunc(opt_vsync),
      "set video sync method globally; deprecated, use -fps_mode", "");
  // kept for command lines written for the converter; a task has nothing to do for them
  add("hide_banner", BOOL, OPT_EXPERT, OptDst(&t->Fhide_banner), "do not show program banner",
      "hide_banner");
  // Like -hide_banner, the value is stored in a task field, so the option parses without an error.
  add("stdin", BOOL, OPT_EXPERT, OptDst(&t->Fstdin_interaction),
      "enable or disable interaction on standard input", nullptr);
  // this system's own
  add("VideoHookBitsPixel", FUNC, OPT_FUNC_ARG | OPT_EXPERT | OPT_VIDEO,
      OptFunc(opt_video_hook_bits_pixel),
      "specifies the number of adjacent color bits on each plane needed to define a pixel. one of "
      "(8, "
      "15[555, BI_RGB], 16[565, BI_BITFIELDS], 24, 32), default to 32",
      "bpp");
  // An INT64 per-file value, kept in memory_access for inputs and outputs alike.
  add("memory", INT64, OPT_EXPERT | OPT_PERFILE | OPT_FLAG_OFFSET | OPT_INPUT | OPT_OUTPUT,
      OFF(memory_access), "memory access via stream object", "integer value of stream object");
#undef OFF
  *row = TOptionDef{};  // the terminating row
}
}  // namespace FFmpegOpt
