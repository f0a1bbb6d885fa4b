#!/bin/sh
# Cross-builds for aarch64 and runs the test suite under qemu twice: with a NEON-only CPU
# (cortex-a76) and with qemu's default CPU (SVE), so both vector paths execute.
# Usage: scripts/test_aarch64.sh [build-dir-prefix] [ctest args...]
# Needs g++-aarch64-linux-gnu, qemu-user and libhwy-dev:arm64 libtinyxml2-dev:arm64
# libgtest-dev:arm64 (multiarch).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
prefix=${1:-/tmp/tarn-aarch64}
[ $# -gt 0 ] && shift
jobs=${TARN_JOBS:-8}
status=0
for cpu in cortex-a76 default; do
  dir="$prefix-$cpu"
  qcpu=$cpu
  [ "$cpu" = default ] && qcpu=""
  cmake -S "$root" -B "$dir" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/aarch64-linux-gnu.cmake" \
    -DTARN_QEMU_CPU="$qcpu" -DTARN_BUILD_TOOLS=OFF -DTARN_BUILD_BENCH=OFF
  # Keep going past a target that fails to build so the tests that did build still run.
  if ! ninja -C "$dir" -j"$jobs" -k 0; then
    echo "== build of $dir had failures"
    status=1
  fi
  echo "== ctest under qemu-aarch64, cpu: $cpu"
  if ! (cd "$dir" && ctest --output-on-failure -j"$jobs" "$@"); then
    status=1
  fi
done
exit $status
