#!/usr/bin/env bash
# Makes docs/looks.jpg, the picture of the looks and layouts: one strip of
# seven labelled frames, each scaled to 180x320.
#   - the four stills `styles` makes of the demo's clip (fullbleed_auto,
#     fullbleed_top, fullbleed_bottom, band), with the demo's words;
#   - the three layouts the framing planner chooses from, each a still
#     preview (sample caption words): face_fill, of a generated clip where
#     the drawn face fills the picture; cam_game_split, of the demo's clip
#     (its small webcam panel); game_only, of the demo's clip with
#     --game-only.
# Runs scripts/demo.sh first when the demo's cut is missing. Every picture
# comes from the test stand-ins of the sample project (see docs/test-doubles.md).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
sample=sample
[ -s "$sample/out/demo_clip_9x16.mp4" ] || bash scripts/demo.sh
mc="$build/morvencal"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$mc" --root "$sample" styles demo_clip.mp4 >/dev/null

# A recording that is all face: the planner frames it on the face.
/usr/bin/python3 tests/media/draw_face.py "$tmp/face.png" 640 360
ffmpeg -hide_banner -loglevel error -nostdin -y -loop 1 -framerate 30 -i "$tmp/face.png" -t 4 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$tmp/face_cam.mp4"
"$mc" --root "$sample" preview "$tmp/face_cam.mp4" --still --at 1 --out "$tmp/face_fill.jpg" >/dev/null
"$mc" --root "$sample" preview demo_clip.mp4 --still --out "$tmp/cam_game_split.jpg" >/dev/null
"$mc" --root "$sample" preview demo_clip.mp4 --still --game-only --out "$tmp/game_only.jpg" >/dev/null

previews="$sample/out/previews"
tiles=("$previews/demo_clip__fullbleed_auto.jpg" "$previews/demo_clip__fullbleed_top.jpg"
       "$previews/demo_clip__fullbleed_bottom.jpg" "$previews/demo_clip__band.jpg"
       "$tmp/face_fill.jpg" "$tmp/cam_game_split.jpg" "$tmp/game_only.jpg")
labels=("fullbleed_auto" "fullbleed_top" "fullbleed_bottom" "band" "face_fill" "cam_game_split" "game_only")

inputs=() graph="" stack=""
for i in "${!tiles[@]}"; do
  inputs+=(-i "${tiles[$i]}")
  graph+="[$i:v]scale=180:320,setsar=1,pad=180:346:0:26:color=0x202020,"
  graph+="drawtext=font=DejaVu Sans:text=${labels[$i]}:fontsize=15:fontcolor=white:x=(w-text_w)/2:y=6[t$i];"
  stack+="[t$i]"
  # A dark gap between the styles stills and the layouts.
  if [ "$i" -eq 3 ]; then
    graph+="color=0x000000:s=14x346:d=1[gap];"
    stack+="[gap]"
  fi
done
graph+="${stack}hstack=inputs=8"

mkdir -p docs
ffmpeg -hide_banner -loglevel error -nostdin -y "${inputs[@]}" -filter_complex "$graph" \
  -frames:v 1 -q:v 4 docs/looks.part.jpg
mv docs/looks.part.jpg docs/looks.jpg
echo "docs/looks.jpg: $(wc -c < docs/looks.jpg) bytes"
