#!/usr/bin/env bash
# How much does `morvencal run` cost beyond the encode it cannot avoid?
# Makes a clip with speech and a webcam panel (scripts/sample.sh, so the
# speech sidecar, the face/motion sidecar and the model server are the test
# stand-ins), then, in three rounds, times:
#   1. one bare ffmpeg encode of the clip to 1080x1920 with the settings the
#      render uses for libx264 (centre crop, no captions);
#   2. `morvencal run` on it, from nothing to the finished cut (the work and
#      output folders are emptied before each round) with every stage on:
#      signals, the face/motion analysis, the vision-model pass (the
#      stand-in server sees nothing), the framing planner, which must plan
#      the split layout (webcam above gameplay), and the render; the render
#      alone is the manifest's "render" stage time;
#   3. the one-call render of the same cut: the command the run kept in
#      "ffmpeg_cmd.txt", run again by itself;
# in alternating order (bare, run, one call; then one call, run, bare; ...),
# so a change of load on a shared machine weighs on every side. Each round
# gives a ratio to the bare encode for the whole run, the render and the one
# call, for wall and for CPU seconds; the report shows the median of the
# three with its spread (lowest and highest), the load average before and
# after, and the peak memory of the render: the sum of the peaks of its
# ffmpeg processes, which run side by side (an upper bound). Last, a second,
# unchanged `run` is timed, which must start no ffmpeg encode.
# All of it is done twice on the same clip: as the MP4 the sample script
# writes, and stream-copied into Matroska as a recorder writes it (its
# picture starts after the container's clock, by the sound encoder's
# priming, and it has no frame count in its header); each gets its own
# report.
# Every ffmpeg the program starts goes through a wrapper that logs its
# arguments and peak memory (MORVENCAL_FFMPEG), so the encodes of each run
# can be counted.
# A benchmark, not a test: the figures depend on the machine.
# BUILD_DIR chooses the build folder (default: build); CLIP_SECONDS,
# CLIP_SIZE and CLIP_FPS the clip (default: 45 s, 1920x1080, 60 fps);
# RENDER_FPS, when set, gives the project `[render] fps = RENDER_FPS` (the
# bare encode keeps the clip's rate), to time a cut at a fixed frame rate.
set -euo pipefail

clip_seconds=${CLIP_SECONDS:-45}
clip_size=${CLIP_SIZE:-1920x1080}
clip_fps=${CLIP_FPS:-60}
render_fps=${RENDER_FPS:-}
rounds=3

cd "$(dirname "$0")/.."
. bench/lib.sh
build_morvencal

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
project="$scratch/project"

echo "making the $clip_seconds s $clip_size $clip_fps fps clip..."
bash scripts/sample.sh "$project" bench_clip "$clip_seconds" "$clip_size" "$clip_fps" "$sample_speech"
if [ -n "$render_fps" ]; then
  printf '\n[render]\nfps = %s\n' "$render_fps" >> "$project/config/local.toml"
fi
# The clip as made, kept aside: the clips folder holds one copy at a time.
made_clip="$scratch/bench_clip.mp4"
mv "$project/clips_in/bench_clip.mp4" "$made_clip"
clip=
# The per-container logs go to $logs.
logs=

wrapper="$scratch/ffmpeg-logged"
# Each call's peak memory (KiB) goes to "$FFMPEG_CALL_LOG.mem" with what the
# call was: a segment or the sound of a segmented render (not their join,
# which runs after them), the one-call render (the only call with -stats),
# or anything else.
cat > "$wrapper" <<'SH'
#!/bin/sh
printf '%s\n' "$*" >> "$FFMPEG_CALL_LOG"
case " $* " in
  *" -f concat "*) tag=other ;;
  *".part.seg"*|*".part.audio."*) tag=segment ;;
  *" -stats "*) tag=onecall ;;
  *) tag=other ;;
esac
exec /usr/bin/time -f "%M $tag" -a -o "$FFMPEG_CALL_LOG.mem" ffmpeg "$@"
SH
chmod +x "$wrapper"

# The render's peak memory in GB (10^9 bytes, as stitch_memory.sh counts;
# time's %M is KiB): its segments side by side, or its one call.
render_peak_gb() {
  awk '$2 == "segment" { seg += $1 } $2 == "onecall" && $1 > one { one = $1 }
       END { printf "%.2f", (seg > 0 ? seg : one) * 1024 / 1e9 }' "$1.log.mem"
}
# An encode is an ffmpeg call that names a video encoder.
encodes() { if [ -f "$1" ]; then grep -c -- '-c:v' "$1" || true; else echo 0; fi; }

# The render's software-encoder settings with the default [render] section
# (cq 23, source frame rate, 192k audio); checked against the render's own
# command line below.
encoder=(-c:v libx264 -preset medium -crf 23 -pix_fmt yuv420p -c:a aac -ac 2 -b:a 192k -movflags +faststart)
crop="crop='min(iw\\,ih*1080/1920)':'min(ih\\,iw*1920/1080)',scale=1080:1920:flags=lanczos,setsar=1"

bare_encode() {
  timed "$logs/$1" ffmpeg -nostdin -y -hide_banner -loglevel error -i "$clip" -vf "$crop" \
    -map 0:v:0 -map 0:a:0 "${encoder[@]}" "$scratch/bare.mp4" ||
    { cat "$logs/$1"; echo "the bare encode failed" >&2; exit 1; }
}

export MC_ASR_WORDS_FILE="$project/speech.txt"
export MORVENCAL_FFMPEG="$wrapper"
cut="$project/out/bench_clip_9x16.mp4"

# One run from nothing: the results of the round before are removed first.
full_run() {
  rm -rf "$project/work" "$project/out"
  FFMPEG_CALL_LOG="$logs/$1.log" timed "$logs/$1" "$bin" --root "$project" run --all ||
    { cat "$logs/$1"; echo "the run failed" >&2; exit 1; }
  [ -s "$cut" ] || { cat "$logs/$1"; echo "no cut at $cut" >&2; exit 1; }
  # A run that skipped a stage or fell back to another layout is not the
  # run this benchmark is about.
  local missing=()
  grep -q "layout cam_game_split: " "$logs/$1" || missing+=("the split layout")
  grep -q "loudness peaks" "$logs/$1" || missing+=("the signals")
  [ -s "$project/work/bench_clip/vision.json" ] || missing+=("the face/motion analysis")
  grep -q "bench_clip: looked at " "$logs/$1" || missing+=("the vision-model pass")
  if [ "${#missing[@]}" -gt 0 ]; then
    cat "$logs/$1"
    echo "the run did without ${missing[*]}" >&2
    exit 1
  fi
  stage_times "$project/work/bench_clip/manifest.json" "$logs/$1.stages"
}

# The one-call render's arguments, NUL-separated, read back from the command
# file the run kept: an argument holding a space or a double quote is written
# in double quotes, with a backslash before each double quote inside.
one_call_args() {
  /usr/bin/python3 - "$project/work/bench_clip/ffmpeg_cmd.txt" > "$1" <<'PY'
import sys
text = open(sys.argv[1], encoding="utf-8").read()
args, cur, quoted, seen, i = [], [], False, False, 0
while i < len(text):
    c = text[i]
    if quoted and c == "\\" and text[i + 1 : i + 2] == '"':
        cur.append('"'); i += 2; continue
    if c == '"':
        quoted = not quoted; seen = True
    elif c == " " and not quoted:
        if cur or seen: args.append("".join(cur))
        cur, seen = [], False
    else:
        cur.append(c)
    i += 1
if cur or seen: args.append("".join(cur))
sys.stdout.write("".join(a + "\0" for a in args[1:]))
PY
}

# The run's one-call render once more by itself, with its peak memory.
one_call() {
  one_call_args "$logs/$1.args"
  local args
  mapfile -d '' args < "$logs/$1.args"
  timed "$logs/$1" /usr/bin/time -f "%M" -o "$logs/$1.mem" ffmpeg -nostdin "${args[@]}" ||
    { cat "$logs/$1"; echo "the one-call render failed" >&2; exit 1; }
}
mem_gb() { awk '{ printf "%.2f", $1 * 1024 / 1e9 }' "$1"; }

# Puts the clip into the clips folder in container `ext` (the MP4 as made;
# any other a stream copy) and measures it, reporting under its name.
measure_container() {
  local ext=$1
  logs="$scratch/$ext"
  mkdir -p "$logs"
  rm -f "$project/clips_in/bench_clip".*
  clip="$project/clips_in/bench_clip.$ext"
  if [ "$ext" = mp4 ]; then
    cp "$made_clip" "$clip"
  else
    ffmpeg -nostdin -y -hide_banner -loglevel error -i "$made_clip" -map 0 -c copy "$clip"
  fi
  echo "== bench_clip.$ext"
  unset render_head
  load_before=$(cut -d' ' -f1-3 /proc/loadavg)
  wall_ratios=() cpu_ratios=() render_ratios=() one_ratios=() one_cpu_ratios=() render_peaks=()
  for r in $(seq 1 "$rounds"); do
    if [ $((r % 2)) -eq 1 ]; then
      echo "round $r: bare ffmpeg encode, morvencal run, one-call render..."
      bare_encode "bare$r"
      full_run "run$r"
      one_call "one$r"
    else
      echo "round $r: one-call render, morvencal run, bare ffmpeg encode..."
      one_call "one$r"
      full_run "run$r"
      bare_encode "bare$r"
    fi
    wall_ratios+=("$(ratio "$(wall "$logs/run$r")" "$(wall "$logs/bare$r")")")
    cpu_ratios+=("$(ratio "$(cpu "$logs/run$r")" "$(cpu "$logs/bare$r")")")
    render_ratios+=("$(ratio "$(render_secs "$logs/run$r")" "$(wall "$logs/bare$r")")")
    one_ratios+=("$(ratio "$(wall "$logs/one$r")" "$(wall "$logs/bare$r")")")
    one_cpu_ratios+=("$(ratio "$(cpu "$logs/one$r")" "$(cpu "$logs/bare$r")")")
    render_peaks+=("$(render_peak_gb "$logs/run$r")")
  done
  load_after=$(cut -d' ' -f1-3 /proc/loadavg)
  if ! grep -qF -- "${encoder[*]}" "$project/work/bench_clip/ffmpeg_cmd.txt"; then
    echo "warning: the render used other encoder settings than the bare encode:" >&2
    cat "$project/work/bench_clip/ffmpeg_cmd.txt" >&2
  fi
  segmented=no
  [ -s "$project/work/bench_clip/ffmpeg_cmd_segments.txt" ] && segmented="yes, $(grep -c '\.part\.seg' "$project/work/bench_clip/ffmpeg_cmd_segments.txt") segments"

  # Where the render's time goes: its own ffmpeg call (inputs and filter graph)
  # and the bare encode's, both once more with the encode left out.
  echo "filter graphs without the encode..."
  one_call_args "$logs/render.args"
  mapfile -d '' render_args < "$logs/render.args"
  for i in "${!render_args[@]}"; do
    [ "${render_args[$i]}" = "-c:v" ] && { render_head=("${render_args[@]:0:$i}"); break; }
  done
  [ -n "${render_head+x}" ] || { echo "no encoder arguments in the render's call" >&2; exit 1; }
  timed "$logs/render_graph" ffmpeg -nostdin "${render_head[@]}" -f null - ||
    { cat "$logs/render_graph"; echo "the render's graph failed" >&2; exit 1; }
  timed "$logs/bare_graph" ffmpeg -nostdin -y -hide_banner -loglevel error -i "$clip" -vf "$crop" \
    -map 0:v:0 -map 0:a:0 -f null - ||
    { cat "$logs/bare_graph"; echo "the bare crop failed" >&2; exit 1; }

  echo "unchanged run..."
  FFMPEG_CALL_LOG="$logs/unchanged.log" timed "$logs/unchanged" "$bin" --root "$project" run --all ||
    { cat "$logs/unchanged"; echo "the unchanged run failed" >&2; exit 1; }
  unchanged_encodes=$(encodes "$logs/unchanged.log")
  unchanged_calls=0
  [ -f "$logs/unchanged.log" ] && unchanged_calls=$(wc -l < "$logs/unchanged.log")

  # The report, shown with the other container's at the end.
  {
    echo "== bench_clip.$ext ($([ "$ext" = mp4 ] && echo "as made" || echo "a stream copy of the MP4"))"
    echo "machine: $(nproc) CPU threads (nproc), load average before: $load_before, after: $load_after; $(ffmpeg -version | head -n1 | cut -d' ' -f1-3)"
    echo "clip: $clip_seconds s $clip_size $clip_fps fps -> 1080x1920${render_fps:+ at $render_fps fps}, libx264 preset medium crf 23; $rounds rounds"
    printf '%-28s %26s %26s\n' "" "wall s" "CPU s"
    for r in $(seq 1 "$rounds"); do
      order="bare first"
      [ $((r % 2)) -eq 0 ] && order="one call first"
      printf '%-28s %26s %26s\n' "round $r ($order)" \
        "$(wall "$logs/run$r") / $(wall "$logs/bare$r") = ${wall_ratios[$((r - 1))]}" \
        "$(cpu "$logs/run$r") / $(cpu "$logs/bare$r") = ${cpu_ratios[$((r - 1))]}"
    done
    printf '%-28s %26s %26s\n' "ratio run / bare, median" \
      "$(median "${wall_ratios[@]}") ($(lowest "${wall_ratios[@]}")-$(highest "${wall_ratios[@]}"))" \
      "$(median "${cpu_ratios[@]}") ($(lowest "${cpu_ratios[@]}")-$(highest "${cpu_ratios[@]}"))"
    printf '%-28s %26s %26s\n' "render / bare, median" \
      "$(median "${render_ratios[@]}") ($(lowest "${render_ratios[@]}")-$(highest "${render_ratios[@]}"))" "-"
    printf '%-28s %26s %26s\n' "one-call render / bare, median" \
      "$(median "${one_ratios[@]}") ($(lowest "${one_ratios[@]}")-$(highest "${one_ratios[@]}"))" \
      "$(median "${one_cpu_ratios[@]}") ($(lowest "${one_cpu_ratios[@]}")-$(highest "${one_cpu_ratios[@]}"))"
    echo "render in segments: $segmented; peak memory of the render: $(median "${render_peaks[@]}") GB" \
      "($(lowest "${render_peaks[@]}")-$(highest "${render_peaks[@]}")); one-call render: $(mem_gb "$logs/one1.mem") GB"
    echo "ffmpeg encodes per run: $(encodes "$logs/run1.log")"
    printf '%-28s %26s %26s\n' "render's graph, no encode" "$(wall "$logs/render_graph")" "$(cpu "$logs/render_graph")"
    printf '%-28s %26s %26s\n' "bare crop, no encode" "$(wall "$logs/bare_graph")" "$(cpu "$logs/bare_graph")"
    echo "$(grep -m1 "layout cam_game_split: " "$logs/run1" | sed 's/^ *//')"
    echo "stage seconds of each run (from its manifest):"
    for r in $(seq 1 "$rounds"); do
      printf '  round %s: %s\n' "$r" "$(tr '\n' ' ' < "$logs/run$r.stages")"
    done
    printf '%-28s %26s %26s   (%s ffmpeg call(s), %s encode(s))\n' "morvencal run, unchanged" \
      "$(wall "$logs/unchanged")" "$(cpu "$logs/unchanged")" "$unchanged_calls" "$unchanged_encodes"
    # What the render said when it kept the one call or fell back to it.
    local said
    said=$(grep -h -e "rendering in one call" "$logs"/run[0-9] | sed 's/^ *//' | sort | uniq -c || true)
    echo "render's notes: ${said:-none}"
  } > "$logs/report"
  if [ "$unchanged_encodes" -ne 0 ]; then
    echo "the unchanged run started an encode:" >&2
    cat "$logs/unchanged.log" >&2
    exit 1
  fi
}

for ext in mp4 mkv; do
  measure_container "$ext"
done
for ext in mp4 mkv; do
  echo
  cat "$scratch/$ext/report"
done
