#!/usr/bin/env bash
# Installs what is needed, builds the program, makes a small sample project
# (one generated clip) and shows what the program says about it.
# Safe to run again: the build is incremental and the sample is rebuilt only
# when its clip is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)"

sample=sample
clip="$sample/clips_in/demo_clip.mp4"
mkdir -p "$sample/config" "$sample/clips_in"
if [ ! -f "$sample/config/local.toml" ]; then
  cat > "$sample/config/local.toml" <<'TOML'
# Sample project settings: only what differs from the built-in defaults.
[render]
width = 1080
height = 1920
TOML
fi
if [ ! -s "$clip" ]; then
  # Four seconds of a moving test picture with a tone: enough for doctor and scan.
  ffmpeg -hide_banner -loglevel error -nostdin -y \
    -f lavfi -i testsrc2=size=640x360:rate=30:duration=4 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=4 \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest \
    "$clip.part.mp4"
  mv "$clip.part.mp4" "$clip"
fi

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

show build/morvencal --help
show build/morvencal --root "$sample" doctor
show build/morvencal --root "$sample" scan
