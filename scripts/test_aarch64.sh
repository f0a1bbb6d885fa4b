#!/bin/sh
# Cross-builds for aarch64 and runs the test suite under qemu: the shipped build (kernel files
# compiled for NEON only, see cmake/TarnTargets.cmake) with a NEON-only CPU (cortex-a76) and with
# qemu's default CPU (SVE), then a build with every vector target compiled, on the SVE CPU, so the
# SVE kernels that a phone build leaves out stay correct for the day they are chosen again.
# Usage: scripts/test_aarch64.sh [build-dir]
# Needs what `scripts/install_deps.sh --arm64` installs (cross g++, qemu-user, arm64 packages).
# Tests that run the real ONNX models skip themselves (TARN_SKIP_REAL_MODELS): one emulated
# forward pass takes minutes. They run natively in the host build.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build/aarch64}
jobs=${TARN_JOBS:-$(nproc)}
build() {  # build-dir all-targets
  cmake -S "$root" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/aarch64-linux-gnu.cmake" \
    -DTARN_BUILD_TOOLS=OFF -DTARN_BUILD_BENCH=OFF -DTARN_ARM_ALL_TARGETS="$2" >/dev/null
  ninja -C "$1" -j"$jobs"
}
build "$dir" OFF
build "$dir-all-targets" ON
status=0
export TARN_SKIP_REAL_MODELS=1
# qemu-user reads its CPU model from QEMU_CPU; unset means qemu's default (SVE2 at 512 bits).
for run in "$dir cortex-a76" "$dir default" "$dir-all-targets default"; do
  set -- $run
  echo "== ctest under qemu-aarch64, build: $(basename "$1"), cpu: $2"
  if [ "$2" = default ]; then unset QEMU_CPU; else export QEMU_CPU=$2; fi
  if ! ctest --test-dir "$1" --output-on-failure -j"$jobs" -LE "fuzz|soak"; then
    status=1
  fi
done
exit $status
