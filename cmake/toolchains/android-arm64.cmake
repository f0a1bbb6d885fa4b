# Android NDK, arm64-v8a. Usage:
#   cmake -S . -B build-android -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/android-arm64.cmake \
#         -DANDROID_NDK=/path/to/ndk -DTARN_HWY_SOURCE_DIR=/path/to/highway \
#         -DTARN_TINYXML2_SOURCE_DIR=/path/to/tinyxml2 -DTARN_BUILD_TESTS=OFF -DTARN_BUILD_TOOLS=OFF
if(NOT ANDROID_NDK)
  if(DEFINED ENV{ANDROID_NDK})
    set(ANDROID_NDK "$ENV{ANDROID_NDK}")
  elseif(DEFINED ENV{ANDROID_NDK_HOME})
    set(ANDROID_NDK "$ENV{ANDROID_NDK_HOME}")
  endif()
endif()
if(NOT ANDROID_NDK OR NOT EXISTS "${ANDROID_NDK}/build/cmake/android.toolchain.cmake")
  message(FATAL_ERROR
    "Set ANDROID_NDK (cache variable or environment) to the NDK folder; "
    "it must contain build/cmake/android.toolchain.cmake.")
endif()
set(ANDROID_ABI arm64-v8a CACHE STRING "" FORCE)
set(ANDROID_PLATFORM android-29 CACHE STRING "")
set(ANDROID_STL c++_shared CACHE STRING "")
include("${ANDROID_NDK}/build/cmake/android.toolchain.cmake")
