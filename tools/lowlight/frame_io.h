// Frames on disk for the command-line tool: JPEG/PNG pictures and raw frames named like the
// library's own dumps ("..._4000X3000.NV21").
#ifndef TARN_TOOLS_LOWLIGHT_FRAME_IO_H_
#define TARN_TOOLS_LOWLIGHT_FRAME_IO_H_

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "include/tarn_portraitlowlighten.h"

namespace tarn::tool {

// A frame that owns its planes (tight pitches unless read from a raw file with padding).
struct Frame {
  ImageBuffer img{};
  std::vector<std::vector<uint8_t>> planes;
};

// Format name <-> code: NV21 NV12 YV12 YUV444P GRAY8 BGR24 RGB24 BGRA32 (case-insensitive,
// and the dump extensions "Gray" and "bgra").
bool ParseFormat(const std::string& name, uint32_t* format);
const char* FormatName(uint32_t format);
bool IsPictureFile(const std::string& path);  // .jpg .jpeg .png
// Size and format from a dump-style name: "<anything>_<W>X<H>.<EXT>".
bool ParseRawName(const std::string& path, int32_t* w, int32_t* h, uint32_t* format);

// Allocates a frame of the format with tight pitches (pitch = row bytes).
void MakeFrame(Frame* f, uint32_t format, int32_t w, int32_t h);
// Reads a picture as BGR24, or a raw frame of the given size/format (pitch from the file
// size as the dumps store it). Returns "" or an error text.
std::string ReadPicture(const std::string& path, Frame* f);
std::string ReadRaw(const std::string& path, int32_t w, int32_t h, uint32_t format, Frame* f);
// Writes by extension: .jpg/.jpeg/.png as a picture, anything else raw (rows at their pitch).
std::string WriteFrame(const std::string& path, const Frame& f);
// A BGR picture of any frame (full-range BT.601 for the YUV formats), for previews.
cv::Mat ToBgr(const ImageBuffer& img);
// Frame from a BGR picture, converted into the wanted format by the tool itself (raw inputs
// given as pictures) — only BGR24 is needed for the library, which converts the rest itself.
void FromBgr(const cv::Mat& bgr, Frame* f);
// A picture as a frame of another format (full-range BT.601, 2x2 chroma means), so pictures
// can be replayed as the camera would hand them over.
void FromBgrAs(const cv::Mat& bgr, uint32_t format, Frame* f);

}  // namespace tarn::tool

#endif  // TARN_TOOLS_LOWLIGHT_FRAME_IO_H_
