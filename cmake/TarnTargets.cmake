# Which vector targets each kernel file compiles on 64-bit ARM.
#
# Highway dispatches each file's kernels on its own, among the targets that file was compiled
# for. On a phone with SVE2 (128-bit vectors) it would pick SVE2_128; a file below stays on NEON
# because its SVE2_128 code models slower than its NEON code over the two kinds of core such a
# phone has taken together (Neoverse N2 for the big cores, Cortex-A510 for the little ones; a
# thread runs on either), and slower on the little cores in each of its calls. Those files are
# compiled for the baseline target only (NEON on armv8-a), so their dispatch keeps NEON on SVE
# phones. x86 builds are not affected. Measured with bench/arm/run.sh --all-targets --by-file.
#
# One line per file: modelled cycles of its SVE2_128 code over its NEON code, N2 / A510.
set(TARN_NEON_ONLY_SOURCES
  src/image/colour_hwy.cc          # 1.77-2.43 / 3.37-6.44 (the integer forms are NEON only)
  src/image/convert_hwy.cc         # chroma swap 1.02-1.27 / 1.15-1.67; reorder 0.67 / 1.43
  src/pipeline/resize_hwy.cc       # 1.80-2.27 / 2.20-3.43 (NEON uses table look-ups for the taps)
  src/pipeline/box_smooth_hwy.cc   # 1.41-1.42 / 2.09-2.12
  src/pipeline/rebuild_hwy.cc      # difference 1.81-1.90 / 1.77-1.93; sum 1.00 / 1.51-1.59
  src/pipeline/rotate_hwy.cc       # 2.34 / 2.82 (the quarter turn is scalar on SVE)
  src/pipeline/fusion_hwy.cc       # 0.89 / 1.44
  src/inference/forward_hwy.cc     # de-quantisation 1.14 / 1.14; byte-to-float 0.28 / 1.07 (*)
  src/analysis/luma_sum_hwy.cc     # 0.52-0.56 / 1.31-1.45
)
# (*) N2's 0.28 comes from its model costing NEON's four-lane divide at 10 cycles a result and
# SVE's at under 3; byte-to-float runs only for float input tensors.

option(TARN_ARM_ALL_TARGETS "Compile every vector target in every kernel file (to model them)" OFF)

foreach(src IN LISTS TARN_NEON_ONLY_SOURCES)
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${src})
    message(FATAL_ERROR "TARN_NEON_ONLY_SOURCES names a missing file: ${src}")
  endif()
endforeach()
set(TARN_NEON_ONLY_APPLIED OFF)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$" AND NOT TARN_ARM_ALL_TARGETS)
  set(TARN_NEON_ONLY_APPLIED ON)
  list(TRANSFORM TARN_NEON_ONLY_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE paths)
  set_property(SOURCE ${paths} APPEND PROPERTY COMPILE_DEFINITIONS HWY_COMPILE_ONLY_STATIC)
endif()

# x86: files whose kernels have code for AVX-512 with the byte-permute (VBMI) and dot-product
# (VNNI) extensions also compile Highway's AVX3_DL target, which Highway leaves out unless asked.
# Their dispatch picks it on CPUs that have those extensions and AVX3 elsewhere.
set(TARN_X86_DL_SOURCES
  src/image/colour_hwy.cc
  src/image/convert_hwy.cc
)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  list(TRANSFORM TARN_X86_DL_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE paths)
  set_property(SOURCE ${paths} APPEND PROPERTY COMPILE_DEFINITIONS HWY_WANT_AVX3_DL)
endif()
