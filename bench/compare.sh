#!/usr/bin/env bash
# compare.sh: times linksift against general text tools on one generated
# capture, and a capture with many distinct items against one with few.
#
# Modes:
#   tools     (default) linksift, rg -o and grep -oE with an order-keeping
#             dedup, and wc -l and cat as the speed of reading, on one capture
#   distinct  linksift on two captures of the same size: --many distinct
#             items against --distinct items
#   targets   one table of both captures: linksift against the rg pipeline,
#             wc -l and cat, as the ratios that the speed targets name; the
#             tools take turns, so that a load on the machine falls on all;
#             with --reference, another build of linksift takes its turn too
#   all       all three
# Every time is the median of --runs runs after one untimed warm-up run, with
# the capture in the page cache, each run after a sync. Beside the wall time
# stands the processor time (user + system) of the tool and every process it
# started. --cpus runs every tool on the given processors only. Nothing is
# installed: a missing tool is named with its Debian package and its row is
# skipped.

# The run_* functions are called by name through time_runs.
# shellcheck disable=SC2317

set -uo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")

size=100M
distinct=200
many=1000000
runs=5
seed=1
mode=tools
binary="$repo/build/linksift"
gen=""
capture=""
workdir=""
cpus=""
reference=""

usage() {
  cat <<EOF
usage: compare.sh [--mode tools|distinct|targets|all] [--size SIZE] [--distinct N]
                  [--many N] [--runs N] [--seed S] [--binary PATH] [--gen PATH]
                  [--capture FILE] [--workdir DIR] [--cpus LIST] [--reference PATH]
  --mode      tools (default), distinct, targets, or all
  --size      size of a generated capture, 1M to 1G; default $size
  --distinct  distinct items of the capture; default $distinct
  --many      distinct items of the other capture in the distinct mode;
              default $many
  --runs      timed runs per row, the median is shown; default $runs
  --seed      seed of the generator; default $seed
  --binary    the linksift program; default build/linksift of the source tree
  --gen       the capture generator; default bench/gen_capture beside the
              program
  --capture   time on this capture instead of a generated one (tools mode)
  --workdir   keep captures and outputs here; default a temporary directory
              that is removed at the end
  --cpus      run every tool it times on these processors only, as
              taskset -c LIST does (LIST as taskset takes it: 0, 0-3, 0,2);
              the script pins itself with taskset -p -c before the first
              tool starts, and every tool inherits it; needs taskset
              (Debian package util-linux); default any processor
  --reference another linksift program, timed in the same rounds as
              --binary in the targets mode (an earlier build, to compare
              against); its times and ratios follow the table
MB/s counts 1 MB as 1,048,576 bytes. cpu s is the processor time (user +
system) of the tool and every process it started, the median of the same
runs.
EOF
}

die() {
  echo "compare.sh: $*" >&2
  exit 1
}

while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --mode | --size | --distinct | --many | --runs | --seed | --binary | --gen | --capture | --workdir | --cpus | --reference)
      [ $# -ge 2 ] || die "missing value after $1"
      case "$1" in
        --mode) mode=$2 ;;
        --size) size=$2 ;;
        --distinct) distinct=$2 ;;
        --many) many=$2 ;;
        --runs) runs=$2 ;;
        --seed) seed=$2 ;;
        --binary) binary=$2 ;;
        --gen) gen=$2 ;;
        --capture) capture=$2 ;;
        --workdir) workdir=$2 ;;
        --cpus) cpus=$2 ;;
        --reference) reference=$2 ;;
      esac
      shift 2
      ;;
    *) usage >&2; die "unknown argument: $1" ;;
  esac
done

case "$mode" in tools | distinct | targets | all) ;; *) die "mode must be tools, distinct, targets or all: $mode" ;; esac
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || die "runs must be a number from 1: $runs"
[[ "$distinct" =~ ^[0-9]+$ ]] || die "distinct must be a number: $distinct"
[[ "$many" =~ ^[0-9]+$ ]] || die "many must be a number: $many"
if [ -n "$capture" ] && [ "$mode" != tools ]; then
  die "--capture applies to the tools mode only; the distinct mode generates its captures"
fi

# Pinning this shell pins every process it starts from here on: the tools
# pay nothing for it, and each one's processors are as taskset -c gives them.
if [ -n "$cpus" ]; then
  command -v taskset > /dev/null 2>&1 ||
    die "--cpus needs taskset, which is missing (Debian package util-linux)"
  pin_error=$(taskset -p -c "$cpus" $$ 2>&1 > /dev/null) ||
    die "--cpus $cpus: taskset cannot pin to that list (${pin_error##*: }; a list of this machine's processors, e.g. 0-3)"
fi

[ -x "$binary" ] || die "$binary: no such program (build it: cmake -S $repo -B BUILD -DCMAKE_BUILD_TYPE=Release && cmake --build BUILD, then --binary BUILD/linksift)"
binary=$(cd "$(dirname "$binary")" && pwd)/$(basename "$binary")
[ -n "$gen" ] || gen="$(dirname "$binary")/bench/gen_capture"
if [ -n "$reference" ]; then
  [ "$mode" = targets ] || die "--reference applies to the targets mode only"
  [ -x "$reference" ] || die "$reference: no such program"
  reference=$(cd "$(dirname "$reference")" && pwd)/$(basename "$reference")
fi

if [ -z "$workdir" ]; then
  workdir=$(mktemp -d "${TMPDIR:-/tmp}/linksift-compare.XXXXXX") || die "cannot create a temporary directory"
  trap 'rm -rf "$workdir"' EXIT
  keep_note=""
else
  mkdir -p "$workdir" || die "$workdir: cannot create"
  keep_note="captures and outputs kept in $workdir"
fi
workdir=$(cd "$workdir" && pwd)
scratch="$workdir/out"
mkdir -p "$scratch" || die "$scratch: cannot create"

# ---------------------------------------------------------------------------
# Helpers

have() { command -v "$1" > /dev/null 2>&1; }

# Generates the capture of $size with $1 distinct items, once per invocation
# of this script, and sets `captured` to its path.
declare -A generated=()
captured=""
capture_with() {
  local items=$1
  captured="$workdir/capture-$size-$items-$seed.txt"
  if [ -z "${generated[$captured]:-}" ]; then
    [ -x "$gen" ] || die "$gen: no such program (build the target gen_capture, or name it with --gen)"
    echo "generating $captured ..." >&2
    "$gen" --size "$size" --distinct "$items" --seed "$seed" --output "$captured" >&2 ||
      die "the generator failed"
    generated[$captured]=1
  fi
}

file_size() { stat -c %s "$1"; }

# Each timed run begins once what the runs before it wrote is on the disk
# (sync, untimed): else a run pays for the writes of the one before it,
# which the system may still be putting on the disk; the run after cat's
# 82 MB took half as long again where the disk was busy.
settle_disk() { sync; }

# The median of the numbers $@.
median() {
  printf '%s\n' "$@" | sort -n |
    awk '{ t[NR] = $1 } END { if (NR % 2) print t[(NR + 1) / 2]; else print int((t[NR / 2] + t[NR / 2 + 1]) / 2) }'
}

# Sets cpu_us to the processor time (user + system) of every process this
# shell has started and waited for, in microseconds: what the shell's own
# `times` reports for its children. It is read in this shell, without a new
# process (a command substitution would read it in a child, which has no
# children of its own, and would add its own time at the next reading).
cpu_us=0
to_us() {  # "1m2.345s" -> the variable named $2
  [[ $1 =~ ^([0-9]+)m([0-9]+)\.([0-9]+)s$ ]] || die "unexpected output of times: $1"
  local fraction="${BASH_REMATCH[3]}000000"
  printf -v "$2" '%d' $(((10#${BASH_REMATCH[1]} * 60 + 10#${BASH_REMATCH[2]}) * 1000000 + 10#${fraction:0:6}))
}
children_cpu() {
  local children_user children_system user_us system_us
  times > "$scratch/times.txt"
  { read -r _; read -r children_user children_system; } < "$scratch/times.txt"
  to_us "$children_user" user_us
  to_us "$children_system" system_us
  cpu_us=$((user_us + system_us))
}

# Runs the function $1 once untimed and then $runs times; sets median_us and
# median_cpu_us, the median of each run's processor time.
median_us=0
median_cpu_us=0
time_runs() {
  local fn=$1 i t0 t1 c0
  local -a walls=() cpus_used=()
  "$fn" || return 1
  for ((i = 0; i < runs; i++)); do
    settle_disk
    children_cpu
    c0=$cpu_us
    t0=$EPOCHREALTIME
    "$fn" || return 1
    t1=$EPOCHREALTIME
    children_cpu
    walls+=($((${t1/./} - ${t0/./})))
    cpus_used+=($((cpu_us - c0)))
  done
  median_us=$(median "${walls[@]}")
  median_cpu_us=$(median "${cpus_used[@]}")
}

# Runs each of the functions $@ once untimed, then $runs rounds of each one
# after the other, so that a load that comes and goes on the machine falls
# on all of them alike; sets median_of[function] and cpu_of[function], the
# median of its runs' processor times.
declare -A median_of=() cpu_of=()
time_rounds() {
  local fn i t0 t1 c0
  local -A samples=() cpu_samples=()
  for fn in "$@"; do "$fn" || return 1; done
  for ((i = 0; i < runs; i++)); do
    for fn in "$@"; do
      settle_disk
      children_cpu
      c0=$cpu_us
      t0=$EPOCHREALTIME
      "$fn" || return 1
      t1=$EPOCHREALTIME
      children_cpu
      samples[$fn]+="$((${t1/./} - ${t0/./})) "
      cpu_samples[$fn]+="$((cpu_us - c0)) "
    done
  done
  for fn in "$@"; do
    # shellcheck disable=SC2086
    median_of[$fn]=$(median ${samples[$fn]})
    # shellcheck disable=SC2086
    cpu_of[$fn]=$(median ${cpu_samples[$fn]})
  done
}

seconds() { awk -v us="$1" 'BEGIN { printf "%.3f", us / 1e6 }'; }
rate() { awk -v us="$1" -v bytes="$2" 'BEGIN { printf "%.1f", bytes / 1048576 / (us / 1e6) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", a / b }'; }
lines_of() { if [ -f "$1" ]; then wc -l < "$1" | tr -d ' '; else echo "-"; fi; }

# The peak resident set size of one linksift run on $1, in MB, or a note.
peak_memory() {
  if [ ! -x /usr/bin/time ]; then
    echo "not measured: /usr/bin/time missing (Debian package time)"
    return
  fi
  (cd "$scratch" && /usr/bin/time -v -o "$scratch/time.log" "$binary" "$1" < /dev/zero > "$scratch/screen.log") ||
    { echo "not measured: the run failed"; return; }
  awk -F: '/Maximum resident set size/ { printf "%.1f MB", $2 / 1024 }' "$scratch/time.log"
}

# The runs. Each leaves its items where lines_of can count them.
current=""
run_linksift() {
  (cd "$scratch" && "$binary" "$current" < /dev/zero > "$scratch/screen.log") ||
    { echo "compare.sh: linksift failed on $current (see $scratch/screen.log)" >&2; return 1; }
}

# The reference build, in a directory of its own, so that each program
# empties and writes only its own outputs.
run_reference() {
  mkdir -p "$scratch/reference" || return 1
  (cd "$scratch/reference" && "$reference" "$current" < /dev/zero > "$scratch/reference/screen.log") ||
    { echo "compare.sh: $reference failed on $current (see $scratch/reference/screen.log)" >&2; return 1; }
}

# Links from their start to the first blank or the CR of the line end, and
# addresses with a dot after the "@". Bytes 0x80 to 0xFF are ordinary bytes
# to both tools (C locale, no Unicode classes).
pattern=$'(https?://|www\\.)[^ \r]+|[A-Za-z0-9._-]+@[A-Za-z0-9.-]+\\.[A-Za-z0-9.-]+'

run_rg() {
  rg -o -a --no-unicode --no-filename --no-line-number -e "$pattern" "$current" |
    awk '!seen[$0]++' > "$scratch/rg.txt"
  local status=("${PIPESTATUS[@]}")
  # Status 1 only says that nothing matched.
  if [ "${status[0]}" -gt 1 ] || [ "${status[1]}" -ne 0 ]; then
    echo "compare.sh: rg | awk failed" >&2
    return 1
  fi
}

run_grep() {
  grep -oaE -e "$pattern" "$current" | awk '!seen[$0]++' > "$scratch/grep.txt"
  local status=("${PIPESTATUS[@]}")
  # Status 1 only says that nothing matched.
  if [ "${status[0]}" -gt 1 ] || [ "${status[1]}" -ne 0 ]; then
    echo "compare.sh: grep | awk failed" >&2
    return 1
  fi
}

run_wc() { wc -l < "$current" > /dev/null; }
# Writes linksift's output bytes of the last run (gathered in outputs.txt)
# to a file, as linksift writes its outputs.
run_cat_outputs() { cat "$scratch/outputs.txt" > "$scratch/cat-outputs.txt"; }
run_cat() { cat "$current" > /dev/null; }

print_machine() {
  local model
  model=$(awk -F': *' '/^model name/ { print $2; exit }' /proc/cpuinfo 2> /dev/null)
  echo "date:     $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
  echo "machine:  $(nproc --all) processors (nproc --all), ${model:-unknown model}, $(uname -sr)"
  if [ -n "$cpus" ]; then
    echo "pinned:   every tool on processors $cpus ($(nproc) available to it; taskset -c $cpus)"
  else
    echo "pinned:   no; every tool may run on the $(nproc) processors available to this script"
  fi
}

print_header() {
  local path=$1 items=$2 bytes
  bytes=$(file_size "$path")
  print_machine
  echo "capture:  $path"
  echo "          $bytes bytes ($(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1048576 }') MB), $items"
  echo "timing:   median of $runs runs after one warm-up run, each after a sync; MB = 1,048,576 bytes"
  echo "cpu s:    processor time (user + system) of the tool and its children, median of the same runs"
}

# ---------------------------------------------------------------------------
# Modes

tools_mode() {
  local items_note
  if [ -n "$capture" ]; then
    [ -r "$capture" ] || die "$capture: cannot open for reading"
    current=$(cd "$(dirname "$capture")" && pwd)/$(basename "$capture")
    items_note="given capture"
  else
    capture_with "$distinct"
    current=$captured
    items_note="$distinct distinct items, seed $seed"
  fi
  local bytes
  bytes=$(file_size "$current")
  cat "$current" > /dev/null

  print_header "$current" "$items_note"
  echo

  time_runs run_linksift || exit 1
  local base=$median_us
  local base_items
  base_items=$(lines_of "$scratch/links.tmp")

  local base_cpu=$median_cpu_us

  local fmt="%-22s %10s %8s %10s %16s %10s\n"
  # shellcheck disable=SC2059
  printf "$fmt" tool "median s" "cpu s" "MB/s" "time/linksift" items
  # shellcheck disable=SC2059
  printf "$fmt" linksift "$(seconds "$base")" "$(seconds "$base_cpu")" "$(rate "$base" "$bytes")" "1.00x" \
    "$base_items"

  row() {  # name, function, output file or "", needed programs with their packages
    local name=$1 fn=$2 out=$3
    shift 3
    local missing=()
    while [ $# -gt 0 ]; do
      have "$1" || missing+=("$1 (Debian package $2)")
      shift 2
    done
    if [ ${#missing[@]} -gt 0 ]; then
      printf "%-22s skipped: missing %s\n" "$name" "${missing[*]}"
      return
    fi
    if ! time_runs "$fn"; then
      printf "%-22s failed\n" "$name"
      return
    fi
    local items="-"
    [ -n "$out" ] && items=$(lines_of "$out")
    # shellcheck disable=SC2059
    printf "$fmt" "$name" "$(seconds "$median_us")" "$(seconds "$median_cpu_us")" \
      "$(rate "$median_us" "$bytes")" "$(ratio "$median_us" "$base")" "$items"
  }
  row "rg -o | awk dedup" run_rg "$scratch/rg.txt" rg ripgrep awk mawk
  row "grep -oE | awk dedup" run_grep "$scratch/grep.txt" grep grep awk mawk
  row "wc -l" run_wc "" wc coreutils
  row "cat > /dev/null" run_cat "" cat coreutils

  echo
  echo "linksift peak memory (Maximum resident set size): $(peak_memory "$current")"
  echo "linksift items: lines of links.tmp; rg and grep items: distinct matches of"
  echo "  $(printf '%q' "$pattern")"
}

distinct_mode() {
  local few_path many_path
  capture_with "$distinct"
  few_path=$captured
  capture_with "$many"
  many_path=$captured

  print_machine
  echo "captures: $size each, seed $seed, in $workdir"
  echo "timing:   median of $runs runs after one warm-up run, each after a sync; MB = 1,048,576 bytes"
  echo "cpu s:    processor time (user + system) of linksift, median of the same runs"
  echo

  local fmt="%-16s %10s %8s %10s %10s %14s\n"
  # shellcheck disable=SC2059
  printf "$fmt" "distinct items" "median s" "cpu s" "MB/s" "reported" "peak memory"
  local items path bytes reported few_us=0 many_us=0
  for items in "$distinct" "$many"; do
    if [ "$items" = "$distinct" ]; then path=$few_path; else path=$many_path; fi
    current=$path
    bytes=$(file_size "$path")
    cat "$path" > /dev/null
    time_runs run_linksift || exit 1
    if [ "$items" = "$distinct" ]; then few_us=$median_us; else many_us=$median_us; fi
    reported=$(lines_of "$scratch/links.tmp")
    # shellcheck disable=SC2059
    printf "$fmt" "$items" "$(seconds "$median_us")" "$(seconds "$median_cpu_us")" \
      "$(rate "$median_us" "$bytes")" "$reported" "$(peak_memory "$path")"
  done
  echo
  echo "ratio $many / $distinct distinct items: $(ratio "$many_us" "$few_us") the time"
}

# Both captures in one table: the times of linksift, the rg pipeline, wc -l
# and cat, and the ratios of the speed targets:
#   - few items: the rg pipeline's time / linksift's (at least 3x), and
#     linksift's throughput / that of wc -l (at least 0.33);
#   - many items: the rg pipeline's time / linksift's (at least 2x), and the
#     time linksift takes beyond the few-items run / the time cat takes to
#     write the same output bytes to a file (at most 2).
targets_mode() {
  local absent=""
  have rg || absent="rg (Debian package ripgrep)"
  have awk || absent="${absent:+$absent, }awk (Debian package mawk)"
  # Both captures before the table.
  capture_with "$distinct"
  capture_with "$many"

  print_machine
  echo "captures: $size each, seed $seed, in $workdir"
  echo "timing:   median of $runs rounds after one warm-up round; a round runs each tool once, each after a sync"
  echo "cpu:      processor time (user + system) of linksift and of the rg pipeline, median of the same rounds"
  [ -z "$absent" ] || echo "missing:  $absent; the rg columns are skipped"
  echo

  local fmt="%-9s %11s %9s %9s %8s %8s %10s %8s %9s %9s %10s %8s\n"
  # shellcheck disable=SC2059
  printf "$fmt" distinct reported "linksift" "links cpu" "rg|awk" "rg cpu" "rg/links" "wc -l" "links/wc" "out MB" \
    "cat out" "beyond/cat"
  local items path few_us=0 us rg_us wc_us cat_us reported out_bytes rg_ratio rg_col rg_cpu_col
  local few_rg="" many_rg="" few_wc="" many_beyond="" reference_rows=""
  for items in "$distinct" "$many"; do
    capture_with "$items"
    path=$captured
    current=$path
    cat "$path" > /dev/null
    # The output bytes of one run, for cat to write.
    run_linksift || exit 1
    reported=$(lines_of "$scratch/links.tmp")
    cat "$scratch/links.tmp" "$scratch/links2.txt" "$scratch/links2.htm" "$scratch/screen.log" \
      > "$scratch/outputs.txt"
    out_bytes=$(file_size "$scratch/outputs.txt")
    local tools=(run_linksift)
    [ -z "$reference" ] || tools+=(run_reference)
    [ -n "$absent" ] || tools+=(run_rg)
    time_rounds "${tools[@]}" run_wc run_cat_outputs || exit 1
    us=${median_of[run_linksift]}
    wc_us=${median_of[run_wc]}
    cat_us=${median_of[run_cat_outputs]}
    rg_col="-"
    rg_cpu_col="-"
    rg_ratio="-"
    if [ -z "$absent" ]; then
      rg_us=${median_of[run_rg]}
      rg_col=$(seconds "$rg_us")
      rg_cpu_col=$(seconds "${cpu_of[run_rg]}")
      rg_ratio=$(ratio "$rg_us" "$us")
    fi
    local beyond="-"
    if [ "$items" = "$distinct" ]; then
      few_us=$us
      few_rg=$rg_ratio
      few_wc=$(awk -v a="$wc_us" -v b="$us" 'BEGIN { printf "%.2f", a / b }')
    else
      beyond=$(awk -v a="$us" -v b="$few_us" -v c="$cat_us" 'BEGIN { printf "%.2f", (a - b) / c }')
      many_rg=$rg_ratio
      many_beyond=$beyond
    fi
    # shellcheck disable=SC2059
    printf "$fmt" "$items" "$reported" "$(seconds "$us")" "$(seconds "${cpu_of[run_linksift]}")" "$rg_col" \
      "$rg_cpu_col" "$rg_ratio" "$(seconds "$wc_us")" \
      "$(awk -v a="$wc_us" -v b="$us" 'BEGIN { printf "%.2f", a / b }')" \
      "$(awk -v b="$out_bytes" 'BEGIN { printf "%.1f", b / 1048576 }')" "$(seconds "$cat_us")" "$beyond"
    if [ -n "$reference" ]; then
      reference_rows+="$(printf '%-9s %11s %9s %9s %10s %10s' "$items" "$(lines_of "$scratch/reference/links.tmp")" \
        "$(seconds "${median_of[run_reference]}")" "$(seconds "${cpu_of[run_reference]}")" \
        "$([ -z "$absent" ] && ratio "$rg_us" "${median_of[run_reference]}" || echo -)" \
        "$(ratio "${median_of[run_reference]}" "$us")")"$'\n'
    fi
  done
  if [ -n "$reference" ]; then
    echo
    echo "reference: $reference, in the same rounds"
    printf '%-9s %11s %9s %9s %10s %10s\n' distinct reported "ref" "ref cpu" "rg/ref" "ref/links"
    printf '%s' "$reference_rows"
  fi
  echo
  echo "times in seconds; links cpu, rg cpu: the processor time (user + system) of linksift and"
  echo "of the rg pipeline; rg/links: the rg pipeline's time over linksift's; links/wc: linksift's"
  echo "throughput over that of wc -l; out MB: linksift's output bytes (the three files and the"
  echo "screen log); cat out: cat writing those bytes to a file; beyond/cat: linksift's time beyond"
  echo "the $distinct-item run over that."
  [ -z "$reference" ] || echo "ref/links: the time of the reference build over linksift's."
  echo "targets:"
  echo "  $distinct distinct items: rg/links at least 3x (now $few_rg), links/wc at least 0.33 (now $few_wc)"
  echo "  $many distinct items: rg/links at least 2x (now $many_rg), beyond/cat at most 2 (now $many_beyond)"
}

case "$mode" in
  tools) tools_mode ;;
  distinct) distinct_mode ;;
  targets) targets_mode ;;
  all)
    tools_mode
    echo
    echo "----"
    echo
    distinct_mode
    echo
    echo "----"
    echo
    targets_mode
    ;;
esac
[ -n "$keep_note" ] && echo "$keep_note"
exit 0
