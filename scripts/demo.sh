#!/usr/bin/env bash
# The main job on a fresh Debian 12 machine: install what is missing, build the library and
# the command-line tool, enhance the bundled low-light portrait, and say where the pictures are.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${TARN_JOBS:-$(nproc)}
build=${TARN_BUILD_ROOT:-$root/build}/demo
out=$root/out/demo

scripts/install_deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target tarn-lowlight
mkdir -p "$out"

faces=()
while read -r face; do
  [ -n "$face" ] && [ "${face:0:1}" != "#" ] && faces+=(--face "$face")
done < samples/lowlight_portrait.faces

start=$(date +%s%N)
"$build/tools/tarn-lowlight" "${faces[@]}" --stats \
  --side-by-side "$out/before_after.jpg" \
  samples/lowlight_portrait.png "$out/enhanced.png"
end=$(date +%s%N)
echo "enhancement wall time: $(( (end - start) / 1000000 )) ms (tool start to finish)"
echo
echo "Enhanced picture:      $out/enhanced.png"
echo "Before/after picture:  $out/before_after.jpg"
