#!/usr/bin/env bash
# How much does `morvencal run` cost beyond the encode it cannot avoid?
# Makes a 30 s 1920x1080 60 fps clip with speech (scripts/sample.sh, so the
# speech sidecar and the model server are the test stand-ins), then times:
#   1. one bare ffmpeg encode of the clip to 1080x1920 with the settings the
#      render uses for libx264 (centre crop, no captions);
#   2. `morvencal run` on it, from nothing to the finished cut;
#   3. a second, unchanged `run`, which must start no ffmpeg encode.
# Every ffmpeg the program starts goes through a wrapper that logs its
# arguments (MORVENCAL_FFMPEG), so the encodes of each run can be counted.
# A benchmark, not a test: the figures depend on the machine.
# BUILD_DIR chooses the build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=${BUILD_DIR:-build}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target morvencal -j"$(nproc)" >/dev/null
bin="$repo/$build/morvencal"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
project="$scratch/project"

text="Welcome back to the stream, everyone. Tonight we are pushing for the top rank, \
so every round counts. Watch the left side, they always rotate through the long hall. \
That was close, but we held the point and won the round. One more like that and \
we are through to the final match of the night. Thanks for watching, and see you next time."
echo "making the 30 s 1920x1080 60 fps clip..."
bash scripts/sample.sh "$project" bench_clip 30 1920x1080 60 "$text"
clip="$project/clips_in/bench_clip.mp4"

wrapper="$scratch/ffmpeg-logged"
cat > "$wrapper" <<'SH'
#!/bin/sh
printf '%s\n' "$*" >> "$FFMPEG_CALL_LOG"
exec ffmpeg "$@"
SH
chmod +x "$wrapper"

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
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# An encode is an ffmpeg call that names a video encoder.
encodes() { if [ -f "$1" ]; then grep -c -- '-c:v' "$1" || true; else echo 0; fi; }

# The render's software-encoder settings with the default [render] section
# (cq 23, source frame rate, 192k audio); checked against the render's own
# command line below.
encoder=(-c:v libx264 -preset medium -crf 23 -pix_fmt yuv420p -c:a aac -ac 2 -b:a 192k -movflags +faststart)
crop="crop='min(iw\\,ih*1080/1920)':'min(ih\\,iw*1920/1080)',scale=1080:1920:flags=lanczos,setsar=1"

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
# The bare encode runs before and after the first run and the ratio uses
# the mean, so a change of load on a shared machine weighs on both sides.
bare_encode() {
  timed "$scratch/$1" ffmpeg -nostdin -y -hide_banner -loglevel error -i "$clip" -vf "$crop" \
    -map 0:v:0 -map 0:a:0 "${encoder[@]}" "$scratch/bare.mp4" ||
    { cat "$scratch/$1"; echo "the bare encode failed" >&2; exit 1; }
}
echo "bare ffmpeg encode..."
bare_encode bare1

export MC_ASR_WORDS_FILE="$project/speech.txt"
export MORVENCAL_FFMPEG="$wrapper"
echo "first run..."
FFMPEG_CALL_LOG="$scratch/first.log" timed "$scratch/first" "$bin" --root "$project" run --all ||
  { cat "$scratch/first"; echo "first run failed" >&2; exit 1; }
cut="$project/out/bench_clip_9x16.mp4"
[ -s "$cut" ] || { cat "$scratch/first"; echo "no cut at $cut" >&2; exit 1; }
if ! grep -qF -- "${encoder[*]}" "$project/work/bench_clip/ffmpeg_cmd.txt"; then
  echo "warning: the render used other encoder settings than the bare encode:" >&2
  cat "$project/work/bench_clip/ffmpeg_cmd.txt" >&2
fi

echo "bare ffmpeg encode again..."
bare_encode bare2

echo "second, unchanged run..."
FFMPEG_CALL_LOG="$scratch/second.log" timed "$scratch/second" "$bin" --root "$project" run --all ||
  { cat "$scratch/second"; echo "second run failed" >&2; exit 1; }

first_encodes=$(encodes "$scratch/first.log")
second_encodes=$(encodes "$scratch/second.log")
second_calls=0
[ -f "$scratch/second.log" ] && second_calls=$(wc -l < "$scratch/second.log")

echo
echo "machine: $(nproc) CPU threads (nproc), load average before: $load_before; $(ffmpeg -version | head -n1 | cut -d' ' -f1-3)"
echo "clip: 30 s 1920x1080 60 fps -> 1080x1920, libx264 preset medium crf 23"
bare_wall=$(awk -v a="$(wall "$scratch/bare1")" -v b="$(wall "$scratch/bare2")" 'BEGIN { printf "%.2f", (a + b) / 2 }')
bare_cpu=$(awk -v a="$(cpu "$scratch/bare1")" -v b="$(cpu "$scratch/bare2")" 'BEGIN { printf "%.2f", (a + b) / 2 }')
printf '%-28s %9s %9s\n' "" "wall s" "CPU s"
printf '%-28s %9s %9s   (mean of %s s and %s s wall)\n' "bare ffmpeg encode" "$bare_wall" "$bare_cpu" \
  "$(wall "$scratch/bare1")" "$(wall "$scratch/bare2")"
printf '%-28s %9s %9s   (%s ffmpeg encode(s))\n' "morvencal run, first" "$(wall "$scratch/first")" \
  "$(cpu "$scratch/first")" "$first_encodes"
printf '%-28s %9s %9s\n' "ratio run / bare encode" "$(ratio "$(wall "$scratch/first")" "$bare_wall")" \
  "$(ratio "$(cpu "$scratch/first")" "$bare_cpu")"
printf '%-28s %9s %9s   (%s ffmpeg call(s), %s encode(s))\n' "morvencal run, unchanged" "$(wall "$scratch/second")" \
  "$(cpu "$scratch/second")" "$second_calls" "$second_encodes"
if [ "$second_encodes" -ne 0 ]; then
  echo "the unchanged run started an encode:" >&2
  cat "$scratch/second.log" >&2
  exit 1
fi
