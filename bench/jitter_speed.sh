#!/usr/bin/env bash
# Does a recording whose frame times jitter take `morvencal run` longer than
# the same pictures with even frame times, at `[render] fps = 0` (the cut at
# the source's own rate)?
# Makes one clip with speech and a webcam panel (scripts/sample.sh, so the
# speech sidecar, the face/motion sidecar and the model server are the test
# stand-ins), then from it two MP4 recordings on a 1/90000 clock, as phones
# and game-capture tools write them, with the same encoder settings and the
# sound copied: one with even frame times at 60 fps, one with each frame
# moved by up to 6 ms at random (the first on time, as a recorder's clock
# starts with it). Each goes into a project of its own, set up alike, and in
# every round `morvencal run --all` is timed on both from nothing (the work
# and output folders emptied), in alternating order (even, jitter; then
# jitter, even; ...), so a change of load on a shared machine weighs on both.
# Per run: wall and CPU seconds (user + system, child processes included),
# the manifest's render stage time, whether the render went in segments
# (and how many), any "rendering in one call:" line, and the rate the run
# read ("@ NN.NNfps"). The report gives each round's figures, the medians
# with their spread (lowest-highest), and the ratio jitter / even of wall,
# CPU and render seconds, the median of the rounds' ratios.
# A benchmark, not a test: the figures depend on the machine.
# BUILD_DIR chooses the build folder (default: build); CLIP_SECONDS and
# CLIP_SIZE the clip (default: 60 s, 1920x1080); ROUNDS the rounds
# (default: 3).
set -euo pipefail

clip_seconds=${CLIP_SECONDS:-60}
clip_size=${CLIP_SIZE:-1920x1080}
rounds=${ROUNDS:-3}

cd "$(dirname "$0")/.."
. bench/lib.sh
build_morvencal

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
logs="$scratch/logs"
mkdir -p "$logs"

echo "making the $clip_seconds s $clip_size 60 fps clip..."
bash scripts/sample.sh "$scratch/source" bench_clip "$clip_seconds" "$clip_size" 60 "$sample_speech"
source_clip="$scratch/source/clips_in/bench_clip.mp4"

# The two recordings' frame times: the frame number on the 60 fps grid, and
# the same moved by up to 6 ms either way (random(0) starts from the same
# seed each time, so every run of the bench makes the same recording).
# Rounded to the clock's tick: setpts would cut 1/60 s short by a tick now
# and then, and the even frames would not be even.
declare -A frame_times=(
  [even]="round(N/60/TB)"
  [jitter]="round((N/60+0.006*gt(N\\,0)*(2*random(0)-1))/TB)"
)

# Project $1: the sample project's set-up with the recording of that name as
# its only clip, rendered at the source's own rate.
make_project() {
  local project="$scratch/$1"
  mkdir -p "$project/clips_in"
  cp -a "$scratch/source/config" "$scratch/source/models" "$scratch/source/sidecars" \
    "$scratch/source/speech.txt" "$project/"
  printf '\n[render]\nfps = 0\n' >> "$project/config/local.toml"
  ffmpeg -nostdin -y -hide_banner -loglevel error -i "$source_clip" \
    -vf "settb=1/90000,setpts='${frame_times[$1]}'" -map 0:v:0 -map 0:a:0 \
    -c:v libx264 -preset ultrafast -crf 28 -pix_fmt yuv420p -c:a copy \
    -fps_mode passthrough -enc_time_base 1/90000 -video_track_timescale 90000 \
    "$project/clips_in/bench_clip.mp4"
}

# A recording's frame count and how far its frames lie off the 60 fps grid
# at the most (its clock ticks 90000 times a second).
frame_offsets() {
  ffprobe -v error -select_streams v:0 -show_entries packet=pts -of csv=p=0 "$1" |
    sort -g | awk '{ d = ($1 - (NR - 1) * 1500) / 90; if (d < 0) d = -d; if (d > m) m = d }
                   END { printf "%d frames, at most %.2f ms off the grid", NR, m }'
}

# One run of recording $1 from nothing, its logs under the name $2.
full_run() {
  local project="$scratch/$1"
  rm -rf "$project/work" "$project/out"
  MC_ASR_WORDS_FILE="$project/speech.txt" timed "$logs/$2" "$bin" --root "$project" run --all ||
    { cat "$logs/$2"; echo "the run of the $1 recording failed" >&2; exit 1; }
  [ -s "$project/out/bench_clip_9x16.mp4" ] ||
    { cat "$logs/$2"; echo "the run of the $1 recording made no cut" >&2; exit 1; }
  stage_times "$project/work/bench_clip/manifest.json" "$logs/$2.stages"
  render_notes "$project/work/bench_clip" "$logs/$2" > "$logs/$2.notes"
}

# How the run in log $2 rendered (work folder $1): in segments or one call,
# with the reason it printed, and the rate it read from the recording.
render_notes() {
  local segments="one call" said rate
  [ -s "$1/ffmpeg_cmd_segments.txt" ] &&
    segments="$(grep -c '\.part\.seg' "$1/ffmpeg_cmd_segments.txt") segments"
  said=$(grep -m1 -o "rendering in one call: .*" "$2" || true)
  rate=$(grep -m1 -o "@ [0-9.]*fps" "$2" || echo "@ ?fps")
  printf '%s; %s%s' "$rate" "$segments" "${said:+; $said}"
}

for name in even jitter; do
  echo "making the $name recording..."
  make_project "$name"
done

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
declare -A walls=() cpus=() renders=()
wall_ratios=() cpu_ratios=() render_ratios=()
for r in $(seq 1 "$rounds"); do
  order=(even jitter)
  [ $((r % 2)) -eq 0 ] && order=(jitter even)
  echo "round $r: ${order[0]}, then ${order[1]}..."
  for name in "${order[@]}"; do
    full_run "$name" "$name$r"
    walls[$name]+="$(wall "$logs/$name$r") "
    cpus[$name]+="$(cpu "$logs/$name$r") "
    renders[$name]+="$(render_secs "$logs/$name$r") "
  done
  wall_ratios+=("$(ratio "$(wall "$logs/jitter$r")" "$(wall "$logs/even$r")")")
  cpu_ratios+=("$(ratio "$(cpu "$logs/jitter$r")" "$(cpu "$logs/even$r")")")
  render_ratios+=("$(ratio "$(render_secs "$logs/jitter$r")" "$(render_secs "$logs/even$r")")")
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
# Both recordings are 60 fps with frames on average 1/60 s apart: a run
# that read another rate cut another picture.
for notes in "$logs"/*.notes; do
  grep -q '^@ 60.00fps' "$notes" ||
    echo "warning: $(basename "$notes" .notes) read $(cut -d';' -f1 "$notes"), not @ 60.00fps" >&2
done

echo
echo "== morvencal run at [render] fps = 0: jittering frame times against even ones"
echo "machine: $(nproc) CPU threads (nproc), load average before: $load_before, after: $load_after; $(ffmpeg -version | head -n1 | cut -d' ' -f1-3)"
echo "clip: $clip_seconds s $clip_size 60 fps, two MP4 recordings on a 1/90000 clock (libx264 ultrafast crf 28, sound copied); $rounds rounds"
for name in even jitter; do
  rec="$scratch/$name/clips_in/bench_clip.mp4"
  printf '  %-7s %s, %s bytes\n' "$name" "$(frame_offsets "$rec")" "$(stat -c %s "$rec")"
done
printf '%-20s %10s %10s %10s   %s\n' "" "wall s" "CPU s" "render s" "rate read; render"
for r in $(seq 1 "$rounds"); do
  echo "round $r ($([ $((r % 2)) -eq 1 ] && echo "even first" || echo "jitter first"))"
  for name in even jitter; do
    printf '  %-18s %10s %10s %10s   %s\n' "$name" "$(wall "$logs/$name$r")" "$(cpu "$logs/$name$r")" \
      "$(render_secs "$logs/$name$r")" "$(cat "$logs/$name$r.notes")"
  done
done
echo "medians (lowest-highest):"
for name in even jitter; do
  # The stored figures are space-separated on purpose: split them here.
  # shellcheck disable=SC2086
  printf '  %-7s wall %s s, CPU %s s, render %s s\n' "$name" \
    "$(spread ${walls[$name]})" "$(spread ${cpus[$name]})" "$(spread ${renders[$name]})"
done
echo "ratio jitter / even, median of the rounds (lowest-highest):"
echo "  wall $(spread "${wall_ratios[@]}"), CPU $(spread "${cpu_ratios[@]}"), render $(spread "${render_ratios[@]}")"
