# Helpers the run benches share; sourced by them from the repository's root.
# Not a script of its own.
# shellcheck shell=bash
# $bin and $sample_speech are for the scripts that source this file.
# shellcheck disable=SC2034

# Builds the program in BUILD_DIR (default: build) and sets $bin to it.
build_morvencal() {
  local build=${BUILD_DIR:-build}
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target morvencal -j"$(nproc)" >/dev/null
  bin="$PWD/$build/morvencal"
}

# What the sample clip says (scripts/sample.sh speaks it over the picture).
sample_speech="Welcome back to the stream, everyone. Tonight we are pushing for the top rank, \
so every round counts. Watch the left side, they always rotate through the long hall. \
That was close, but we held the point and won the round. One more like that and \
we are through to the final match of the night. Thanks for watching, and see you next time."

# Runs a command with its output in $1 and its timing in $1.time: wall
# seconds, then CPU seconds (user + system, its child processes included).
# CPU seconds move less than wall seconds when other work shares the machine.
timed() {
  local out=$1 TIMEFORMAT='%R %U %S'
  shift
  { time "$@" >"$out" 2>&1; } 2>"$out.time"
}
wall() { awk '{ printf "%.2f", $1 }' "$1.time"; }
cpu() { awk '{ printf "%.2f", $2 + $3 }' "$1.time"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
# The median, lowest and highest of the numbers given.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%.2f", v[int((NR + 1) / 2)] }'; }
lowest() { printf '%s\n' "$@" | sort -g | head -n1 | awk '{ printf "%.2f", $1 }'; }
highest() { printf '%s\n' "$@" | sort -g | tail -n1 | awk '{ printf "%.2f", $1 }'; }
# "median (lowest-highest)" of the numbers given.
spread() { printf '%s (%s-%s)' "$(median "$@")" "$(lowest "$@")" "$(highest "$@")"; }

# The stage timings of the manifest $1, one "stage seconds" line each into
# $2 (a stage the manifest names twice is summed).
stage_times() {
  /usr/bin/python3 - "$1" > "$2" <<'PY'
import json, sys
totals = {}
for t in json.load(open(sys.argv[1], encoding="utf-8"))["timings"]:
    totals[t["stage"]] = totals.get(t["stage"], 0.0) + t["seconds"]
for stage, seconds in totals.items():
    print(stage, f"{seconds:.2f}")
PY
}
# The render stage's seconds from a run's stage times.
render_secs() { awk '$1 == "render" { printf "%.2f", $2 }' "$1.stages"; }
