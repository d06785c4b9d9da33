#!/usr/bin/env bash
# Makes docs/demo_cut.jpg, the README's picture: one frame of the demo's
# finished cut (sample/out/demo_clip_9x16.mp4), scaled to 360x640. Runs
# scripts/demo.sh first when that cut is missing. The frame is taken 4.5 s
# into the cut, in the body, where the split layout and a caption with its
# spoken word lit are both on screen.
set -euo pipefail
cd "$(dirname "$0")/.."
cut=sample/out/demo_clip_9x16.mp4
[ -s "$cut" ] || bash scripts/demo.sh
mkdir -p docs
ffmpeg -hide_banner -loglevel error -nostdin -y -ss 4.5 -i "$cut" \
  -frames:v 1 -vf scale=360:-2 -q:v 5 docs/demo_cut.part.jpg
mv docs/demo_cut.part.jpg docs/demo_cut.jpg
echo "docs/demo_cut.jpg: $(wc -c < docs/demo_cut.jpg) bytes"
