#!/bin/sh
# The modelled ARM comparison: cross-builds the library and the driver for aarch64, traces one
# call of each operation (ours on a NEON-only CPU and on SVE2 at 128 bits, the peers on NEON)
# under qemu-aarch64, models the hot loops with llvm-mca and prints the table.
# Usage: bench/arm/run.sh [--all-targets] [model.py options, e.g. --only rgb24_nv21
#        --sizes 1024x1024 --loops --by-file]
# --all-targets builds every kernel file with its SVE variants too (the shipped build keeps some
# on NEON, cmake/TarnTargets.cmake), so that --by-file can compare the two on the SVE2 cores.
# Needs `scripts/install_deps.sh --arm64` (cross g++, qemu-user, arm64 libyuv0 / OpenCV, LLVM 19).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
all=OFF
if [ "${1:-}" = --all-targets ]; then
  all=ON
  shift
fi
dir=${TARN_ARM_BUILD:-$root/build/arm-model}
[ "$all" = ON ] && dir=$dir-all
jobs=${TARN_JOBS:-4}
cmake -S "$root/bench/arm" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARN_ARM_ALL_TARGETS=$all \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/aarch64-linux-gnu.cmake" >/dev/null
ninja -C "$dir" -j"$jobs" arm_driver >/dev/null
# Host helpers: the trace reducer and the emulator's log buffering.
c++ -O2 -std=c++17 -o "$dir/trace_count" "$root/bench/arm/trace_count.cc"
cc -O2 -shared -fPIC -o "$dir/buffered_log.so" "$root/bench/arm/buffered_log.c" -ldl
exec python3 "$root/bench/arm/model.py" --driver "$dir/arm_driver" --counter "$dir/trace_count" \
  --objects "$dir/tarn" \
  --preload "$dir/buffered_log.so" --work "$dir/traces" --jobs "$jobs" "$@"
