#!/usr/bin/env bash
# Peak memory of the story stitch on a 1080p60 clip.
#
# Generates a 30 s 1920x1080 clip at 60 fps with sound, stitches three of its
# ranges out of time order through the program's own stitching code (the
# stitch_bench driver), and prints the ffmpeg run's peak resident memory
# against the 0.5 GB budget. Unless --no-compare is given, the same ranges are
# also cut from one whole reading of the source, and the ratio is printed.
#
# A benchmark, not a test: it takes a minute or two and needs a few GB free.
#
#   bench/stitch_memory.sh [--no-compare]
#   BUILD_DIR=build-release bench/stitch_memory.sh
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
compare=1
[[ "${1:-}" == "--no-compare" ]] && compare=0

if [[ ! -f "$build/CMakeCache.txt" ]]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target stitch_bench -j4 >/dev/null
bench="$build/bench/stitch_bench"

work="$(mktemp -d "${TMPDIR:-/tmp}/stitch_memory.XXXXXX")"
trap 'rm -rf "$work"' EXIT

clip="$work/clip_1080p60.mp4"
echo "generating a 30 s 1080p60 clip ..."
ffmpeg -hide_banner -loglevel error -nostdin -y \
    -f lavfi -i "testsrc2=s=1920x1080:r=60:d=30" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=30" \
    -map 0:v -map 1:a -c:v libx264 -preset ultrafast -g 120 -pix_fmt yuv420p -c:a aac -shortest "$clip"

ranges=(20-26 4-10 12-16)
limit_kib=$((500 * 1000 * 1000 / 1024))  # 0.5 GB

value() { awk -v k="$1" '$1 == k { print $2 }'; }
gb() { awk -v k="$1" 'BEGIN { printf "%.2f", k * 1024 / 1e9 }'; }
# measure LABEL ARGS...: runs the driver, prints one line, leaves the figure in $rss.
measure() {
    local label="$1" out secs
    shift
    out="$("$bench" "$@")"
    rss="$(value peak_rss_kib <<<"$out")"
    secs="$(value seconds <<<"$out")"
    printf '  %-44s peak RSS %s GB (%s KiB), %s s\n' "$label" "$(gb "$rss")" "$rss" "$secs"
}

echo "stitching ranges ${ranges[*]} (seconds, in this order), libx264 (no GPU used):"
measure "out of order, one seeked input per range:" "$clip" "$work/stitched.mp4" "${ranges[@]}"
stitched_rss="$rss"
if ((compare)); then
    measure "same ranges in time order:" "$clip" "$work/ordered.mp4" 4-10 12-16 20-26
    measure "one range alone (decoder + encoder floor):" "$clip" "$work/one.mp4" 4-10
    measure "out of order, trimmed from one whole input:" --single-input "$clip" "$work/single.mp4" "${ranges[@]}"
    awk -v a="$rss" -v b="$stitched_rss" 'BEGIN { printf "  ratio whole-input / seeked inputs: %.1fx\n", a / b }'
fi

if ((stitched_rss < limit_kib)); then
    echo "stitch peak $(gb "$stitched_rss") GB: within the 0.50 GB budget"
else
    echo "stitch peak $(gb "$stitched_rss") GB: OVER the 0.50 GB budget"
    exit 1
fi
