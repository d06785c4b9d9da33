#!/usr/bin/env bash
# Installs what is needed, builds the program, makes a small sample project
# (one generated clip with speech and a drawn webcam panel) and runs the
# whole pipeline on it to a finished vertical cut, split into webcam above
# and gameplay below. The sample's speech recognition, face/motion analysis
# and language model are the TEST STAND-INS from tests/standins (see
# scripts/sample.sh).
# Safe to run again: the build is incremental, the clip is made only when
# missing, and a second run reuses every finished stage.
# BUILD_DIR chooses the build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}

bash scripts/setup.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target morvencal -j"$(nproc)"

sample=sample
# sample/ belongs to this demo (an older demo made it without the marker).
[ -d "$sample" ] && touch "$sample/.morvencal-sample"
bash scripts/sample.sh "$sample" demo_clip 5 640x360 30 \
  "Welcome back to the stream. That round was close, but we won it."

# Runs one command and shows its exit status without stopping the demo.
show() {
  echo
  echo "\$ $*"
  set +e
  "$@"
  local status=$?
  set -e
  echo "(exit status $status)"
}

show "$build/morvencal" --root "$sample" scan
echo
echo "Note: this sample's speech sidecar, face/motion sidecar and model server are the"
echo "test stand-ins from tests/standins. They recognise no speech and run no language or"
echo "face model: the words come from $sample/speech.txt, the text espeak-ng spoke, no word"
echo "gets corrected, and faces are found by OpenCV's Haar cascade. The clip's webcam panel"
echo "(top right) holds a drawn face, so the cut is split: webcam above, gameplay below."
echo "The server stand-in also answers the vision-model pass, with empty observations."
MC_ASR_WORDS_FILE="$PWD/$sample/speech.txt" show "$build/morvencal" --root "$sample" run --all

cut="$sample/out/demo_clip_9x16.mp4"
if [ ! -s "$cut" ]; then
  echo "no finished cut at $cut" >&2
  exit 1
fi
echo
echo "finished cut: $cut"
ffprobe -v error -select_streams v:0 -show_entries stream=width,height:format=duration,size \
  -of default=noprint_wrappers=1 "$cut"
