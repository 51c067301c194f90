#!/usr/bin/env bash
# The one-task host program as a shell user runs it: for each command line, its exit
# status and what it writes to standard output and to standard error. Information options
# print to standard output, the log (the banner included) stays on standard error, every
# line ends in LF; standard input is left to the inputs that read it, and a short job
# leaves a list read from standard input alone.
#   convert_cli.sh <work folder> <convert>
set -euo pipefail
dir=$1
convert=$2
mkdir -p "$dir/convert_cli"
cd "$dir/convert_cli"

failures=0
fail() {
  echo "FAIL $1"
  failures=$((failures + 1))
}

# Checks the stream file $2 of row $1 against $3: "EMPTY" (nothing written), "-" (not
# checked), or extended regular expressions separated by " && " that some line must match,
# each one optionally negated by a leading "!" (then no line may match).
expect() {
  local row=$1 file=$2 want=$3 pattern
  if [ "$want" = - ]; then return; fi
  if [ "$want" = EMPTY ]; then
    [ ! -s "$file" ] || fail "$row: $file is not empty: $(head -c 300 "$file")"
    return
  fi
  while [ -n "$want" ]; do
    pattern=${want%% && *}
    [ "$pattern" = "$want" ] && want= || want=${want#* && }
    if [ "${pattern:0:1}" = "!" ]; then
      ! grep -qE -- "${pattern:1}" "$file" || fail "$row: $file holds /${pattern:1}/"
    else
      grep -qE -- "$pattern" "$file" || fail "$row: $file lacks /$pattern/: $(head -c 300 "$file")"
    fi
  done
}

job="-f lavfi -i testsrc2=duration=0.2:size=64x48:rate=25"

# name | arguments | exit status | standard output | standard error
rows=(
  "encoders|-hide_banner -encoders|0|^ A.{5} aac +AAC|!^ A.{5} aac "
  "banner stays on the log|-encoders|0|^ A.{5} aac  && !built with|built with .* \(C\+\+20, Linux x86-64\)"
  "filters|-hide_banner -filters|0|^Filters:$ && ^  ------$ && ^ \.\. amix +N->A +Audio mixing\.$|!amix"
  "version without the banner|-version|0|built with && ^  libavcodec +[0-9]|!built with && !libavcodec"
  "help|-hide_banner -h|0|^Getting help:$ && ^-f <fmt> +force container format|!Getting help"
  "codec help|-hide_banner -h encoder=aac|0|^Encoder aac \[|!Encoder aac"
  "help ends with the exit lines|-hide_banner -v quiet -h demuxer=concat|0|^Demuxer concat \[ && ^Exiting with exit code 0$|EMPTY"
  "codec capabilities|-hide_banner -h encoder=mpeg4|0|^    General capabilities: dr1 delay threads $|!General"
  "hwaccels|-hide_banner -hwaccels|0|^Hardware acceleration methods:$|!Hardware"
  "bsfs|-hide_banner -bsfs|0|^Bitstream filters:$|!Bitstream"
  "sources without a device|-hide_banner -sources|0|^Device name is not provided\.$|!Device name"
  "exit lines of a conversion|-hide_banner -v verbose $job -f null -|0|EMPTY|Exiting with exit code 0$"
  "unknown help topic|-hide_banner -h nosuchtopic|0|^Unknown help option 'nosuchtopic'\.$|!Unknown help option"
  "bad number ends its line|-hide_banner $job -q:v abc -f null -|1|EMPTY|Expected number for q:v but found: abc$ && Error parsing options for output file -\.$"
  "unknown option|-hide_banner -no_such_option 1 $job -f null -|1|EMPTY|Unrecognized option 'no_such_option'"
  "conversion|-hide_banner $job -f null -|0|EMPTY|frame= +5 "
  "existing output without -y|-hide_banner $job exists.nut|0|EMPTY|File 'exists.nut' already exists\. Exiting\.$"
  "existing output with -n|-hide_banner -n $job exists.nut|0|EMPTY|File 'exists.nut' already exists\. Exiting\.$"
  "both -y and -n|-hide_banner -y -n $job exists.nut|1|EMPTY|Error, both -y and -n supplied\. Exiting\.$"
)
echo kept >exists.nut
for row in "${rows[@]}"; do
  IFS='|' read -r name args status out err <<<"$row"
  got=0
  # shellcheck disable=SC2086  # the arguments are split at blanks on purpose
  "$convert" $args </dev/null >out.txt 2>err.txt || got=$?
  [ "$got" = "$status" ] || fail "$name: status $got, not $status: $(tail -c 300 err.txt)"
  expect "$name" out.txt "$out"
  expect "$name" err.txt "$err"
  ! grep -q $'\r' out.txt err.txt || fail "$name: a line ends in CR LF"
  cp out.txt "$(echo "$name" | tr ' ' _).out"
done

[ "$(cat exists.nut)" = kept ] || fail "existing output: not kept"

# The texts as the converter prints them, byte for byte where the rows above look at lines:
# a help ends with the program's two exit lines, which its help printer receives whatever
# the level (26 bytes after the blank line that closes the options); the bit stream filters
# end with a blank line; a device option without a device opens its hint with one.
[ "$(wc -c <help_ends_with_the_exit_lines.out)" = 407 ] ||
  fail "concat help: $(wc -c <help_ends_with_the_exit_lines.out) bytes, not 407"
[ "$(tail -c 28 help_ends_with_the_exit_lines.out | od -An -c | tr -s ' ')" = \
  "$(printf '\n\n\nExiting with exit code 0\n' | od -An -c | tr -s ' ')" ] ||
  fail "concat help: ends in $(tail -c 28 help_ends_with_the_exit_lines.out | od -An -c)"
[ -z "$(tail -n1 bsfs.out)" ] && [ -n "$(tail -n2 bsfs.out | head -n1)" ] ||
  fail "bsfs: no blank line after the last filter"
[ -z "$(head -n1 sources_without_a_device.out)" ] || fail "sources: no blank line before the hint"
[ -z "$(tail -n1 hwaccels.out)" ] || fail "hwaccels: no blank line after the list"

# Every filter line keeps its columns: a name too long for its column is followed by a
# blank, never by the pads ("premultiply_dynamicN->V").
awk '
  NR > 8 && !/^ [.T][.S] [^ ]+ +[AVN|]+->[AVN|]+ / { print "FAIL filters: a line out of its columns: " $0; bad = 1 }
  NR > 8 && length($2) >= 18 { long = 1 }
  /^  \| = Source or sink filter$/ { legend = NR }
  /^  ------$/ { rule = NR }
  END {
    if (!legend || rule != legend + 1) { print "FAIL filters: the rule does not follow the legend"; bad = 1 }
    if (!long) { print "FAIL filters: no name of 18 characters or more to show the columns"; bad = 1 }
    exit bad
  }' filters.out || failures=$((failures + 1))

# Frames of the first video stream of $1.
frames() {
  "$convert" -hide_banner -i "$1" -f null - </dev/null 2>&1 | sed -n 's/.*frame= *\([0-9]*\).*/\1/p' | tail -n1
}

# A short job run in a loop that reads its list from standard input converts every file
# of the list: the job takes no key before its first report period has passed. (A period
# of an hour, which no job here can reach however loaded the machine or slow the
# sanitizer; the end of the job ends the wait at once. By default it is 0.5 s.)
"$convert" -hide_banner -y $job -c:v mpeg4 in.nut </dev/null 2>/dev/null
rm -f list_*.mp4
printf '%s\n' list_1.mp4 list_2.mp4 list_3.mp4 >list
while read -r f; do
  "$convert" -hide_banner -y -stats_period 3600 -i in.nut -c:v mpeg4 "$f" 2>/dev/null || fail "list: $f failed"
done <list
for f in list_1.mp4 list_2.mp4 list_3.mp4; do
  [ -s "$f" ] || fail "list: $f was not converted"
done

# The same for a "q" waiting on standard input: a job shorter than the period runs to its end.
printf 'q' | "$convert" -hide_banner -y -stats_period 3600 -i in.nut -c:v mpeg4 short_q.mp4 2>short_q.err ||
  fail "short job with q waiting: failed"
! grep -qF "[q] command received" short_q.err || fail "short job with q waiting: the q was read"
n=$(frames short_q.mp4)
[ "$n" = 5 ] || fail "short job with q waiting: $n frames, not 5"

# An input read from standard input through fd: is its data alone, bytes 0x71 ("q")
# included, for a job much longer than the period.
"$convert" -hide_banner -y -f lavfi -i testsrc2=duration=1.6:size=64x48:rate=25 -c:v mpeg4 -q:v 2 \
  long.nut </dev/null 2>/dev/null
qs=$(tr -cd q <long.nut | wc -c)
((qs > 0)) || fail "fd: the input holds no byte 0x71 to lose"
"$convert" -hide_banner -y -readrate 1 -f nut -i fd: -c copy -f nut fd_out.nut <long.nut 2>fd.err ||
  fail "fd: the copy failed: $(tail -c 300 fd.err)"
! grep -qF "[q] command received" fd.err || fail "fd: a q was read from the input's data"
cmp -s <(frames long.nut) <(frames fd_out.nut) || fail "fd: $(frames fd_out.nut) frames, not $(frames long.nut)"

# A reader of standard output that goes away: the write fails with EPIPE, and the program
# ends with the converter's text and status (224), not killed by SIGPIPE (141).
{
  got=0
  "$convert" -hide_banner -f lavfi -i testsrc2=duration=600:size=160x120 -f mpegts pipe:1 \
    </dev/null 2>epipe.err || got=$?
  echo "$got" >epipe.status
} | head -c 200000 >/dev/null
[ "$(cat epipe.status)" = 224 ] || fail "broken pipe: status $(cat epipe.status), not 224"
grep -q "Error writing trailer: Broken pipe$" epipe.err ||
  fail "broken pipe: no trailer error: $(tail -c 300 epipe.err)"

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "all rows pass"
