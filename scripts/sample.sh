#!/usr/bin/env bash
# Makes a project folder that `morvencal run` can finish on this machine:
# one generated clip whose audio is speech from espeak-ng over a lavfi test
# picture with a webcam panel in its top-right corner (a white-bordered
# drawn face, still, 16% of the frame's height: small enough that the
# framing planner reads it as a webcam overlay and splits the cut into
# webcam above gameplay), and a config/local.toml that points the speech
# sidecar and the model server at the TEST STAND-INS in tests/standins, and
# puts the face/motion sidecar's stand-in under ROOT/sidecars/vision. The stand-ins
# recognise no speech and run no model: the transcript's words come from the
# text file written here (MC_ASR_WORDS_FILE), spread evenly over the audio,
# and the model server answers "no corrections" and sees nothing in the
# vision-model pass's stills.
#
# Usage: scripts/sample.sh ROOT NAME SECONDS WIDTHxHEIGHT FPS TEXT
#   writes ROOT/clips_in/NAME.mp4 (SECONDS long; the speech is padded with
#   silence or cut to that length), ROOT/speech.txt, ROOT/config/local.toml,
#   ROOT/sidecars/vision/analyze.py and placeholder model files. The clip is
#   made again only when it is missing or its settings or text changed; then
#   ROOT/work and ROOT/out, which hold results of the old clip, are removed
#   too. The configuration is written on every call (with a free loopback
#   port for the server).
#   ROOT must be new, empty, or made by this script before.
#   Run morvencal with MC_ASR_WORDS_FILE=ROOT/speech.txt (an absolute path)
#   so the speech stand-in uses the spoken words.
set -euo pipefail

if [ "$#" -ne 6 ]; then
  echo "usage: $0 ROOT NAME SECONDS WIDTHxHEIGHT FPS TEXT" >&2
  exit 2
fi
root=$1 name=$2 seconds=$3 size=$4 fps=$5 text=$6
repo=$(cd "$(dirname "$0")/.." && pwd)
# TOML basic strings need their backslashes and double quotes escaped.
toml_string() { local s=${1//\\/\\\\}; printf '"%s"' "${s//\"/\\\"}"; }
standins="$repo/tests/standins"

# This script deletes and rewrites files under ROOT, so it only works in a
# folder it made itself (marked) or an empty or new one.
marker="$root/.morvencal-sample"
if [ -d "$root" ] && [ ! -f "$marker" ] && [ -n "$(ls -A "$root")" ]; then
  echo "$root is not a sample project made by $0; not touching it" >&2
  exit 2
fi
mkdir -p "$root/clips_in" "$root/config" "$root/models/gguf"
touch "$marker"
clip="$root/clips_in/$name.mp4"
stamp="$root/clips_in/.$name.settings"
# "cam1" names the picture's make-up: a clip made before the webcam panel
# existed is made again.
settings="cam1 $seconds $size $fps $text"

if [ ! -s "$clip" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$settings" ]; then
  rm -rf "$root/work" "$root/out"
  rm -f "$clip" "$stamp"
  printf '%s\n' "$text" > "$root/speech.txt"
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  espeak-ng -w "$tmp/speech.wav" "$text"
  # The webcam panel: a 4:3 drawn face 16% of the frame's height,
  # framed by a white border, a small margin from the top and right edges.
  height=${size#*x}
  panel_h=$(( height * 16 / 100 / 2 * 2 ))
  panel_w=$(( panel_h * 4 / 3 / 2 * 2 ))
  border=$(( height / 180 > 2 ? height / 180 : 2 ))
  margin=$(( height / 30 ))
  /usr/bin/python3 "$repo/tests/media/draw_face.py" "$tmp/face.png" "$panel_w" "$panel_h"
  ffmpeg -hide_banner -loglevel error -nostdin -y \
    -f lavfi -i "testsrc2=size=$size:rate=$fps:duration=$seconds" \
    -loop 1 -framerate "$fps" -i "$tmp/face.png" \
    -i "$tmp/speech.wav" \
    -filter_complex "[1:v]pad=iw+2*$border:ih+2*$border:$border:$border:color=white[cam];[0:v][cam]overlay=x=W-w-$margin:y=$margin:shortest=1,format=yuv420p[v];[2:a]aresample=48000,apad[a]" \
    -map "[v]" -map "[a]" -t "$seconds" \
    -c:v libx264 -preset ultrafast -crf 28 -pix_fmt yuv420p -c:a aac -ac 2 \
    "$clip.part.mp4"
  mv "$clip.part.mp4" "$clip"
  printf '%s' "$settings" > "$stamp"
fi

# The stand-in server reads no model file; these placeholders only let the
# configuration name local files as a real project would. Named as the
# vision model's projector, the second one makes the stand-in accept the
# vision-model pass's stills (it answers them with empty observations).
[ -f "$root/models/gguf/standin-model.gguf" ] ||
  echo "placeholder: the test stand-in server loads no model" > "$root/models/gguf/standin-model.gguf"
[ -f "$root/models/gguf/standin-mmproj.gguf" ] ||
  echo "placeholder: the test stand-in server loads no projector" > "$root/models/gguf/standin-mmproj.gguf"

# The face/motion sidecar is looked for at a fixed place under the root: the
# TEST STAND-IN goes there (Haar cascade faces, frame-difference motion; no
# YuNet model), with a placeholder where the program checks for the model.
mkdir -p "$root/sidecars/vision" "$root/models/vision"
cp "$standins/vision/analyze.py" "$root/sidecars/vision/analyze.py"
[ -f "$root/models/vision/face_detection_yunet_2023mar.onnx" ] ||
  echo "placeholder: the test stand-in sidecar loads no model" > "$root/models/vision/face_detection_yunet_2023mar.onnx"

# A port nobody listens on now, so a real model server on the default port
# is never mistaken for the stand-in.
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

cat > "$root/config/local.toml" <<TOML
# Written by scripts/sample.sh on every call. The speech sidecar and the
# model server below are TEST STAND-INS from tests/standins: they recognise
# no speech and run no language model.
[asr]
python = "/usr/bin/python3"
script = $(toml_string "$standins/asr/transcribe.py")

[llm]
server_bin = $(toml_string "$standins/llama-server")
model = "models/gguf/standin-model.gguf"
vision_model = "models/gguf/standin-model.gguf"
vision_mmproj = "models/gguf/standin-mmproj.gguf"
port = $port
startup_timeout_secs = 30
correct_enabled = true
TOML
