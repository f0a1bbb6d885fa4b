#!/bin/sh
# Cross-builds for aarch64 and runs the test suite under qemu twice: with a NEON-only CPU
# (cortex-a76) and with qemu's default CPU (SVE), so both vector paths execute.
# Usage: scripts/test_aarch64.sh [build-dir]
# Needs what `scripts/install_deps.sh --arm64` installs (cross g++, qemu-user, arm64 packages).
# Tests that run the real ONNX models skip themselves (TARN_SKIP_REAL_MODELS): one emulated
# forward pass takes minutes. They run natively in the host build.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build/aarch64}
jobs=${TARN_JOBS:-$(nproc)}
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/aarch64-linux-gnu.cmake" \
  -DTARN_BUILD_TOOLS=OFF -DTARN_BUILD_BENCH=OFF >/dev/null
ninja -C "$dir" -j"$jobs"
status=0
export TARN_SKIP_REAL_MODELS=1
# qemu-user reads its CPU model from QEMU_CPU; unset means qemu's default (SVE2 at 512 bits).
for cpu in cortex-a76 default; do
  echo "== ctest under qemu-aarch64, cpu: $cpu"
  if [ "$cpu" = default ]; then unset QEMU_CPU; else export QEMU_CPU=$cpu; fi
  if ! ctest --test-dir "$dir" --output-on-failure -j"$jobs" -LE "fuzz|soak"; then
    status=1
  fi
done
exit $status
