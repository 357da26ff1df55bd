#pragma once
// Picture pipeline shared by the screen capture and the app window picture: size caps, the
// box-average thumbnail, triangle-filter resampling and PNG encoding.
//
// All functions are pure and thread-safe (no shared state). Pictures are 8-bit RGBA, rows top
// to bottom, no row padding: pixels.size() == width * height * 4. A picture whose buffer does
// not match its size, or whose width or height is 0, is rejected with an error (or, for the
// functions without an error channel, yields an empty picture) — never read out of bounds.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace tolvek {

struct RgbaImage {
  std::uint32_t width{};
  std::uint32_t height{};
  std::vector<std::uint8_t> pixels;
};

// The longer side of a full picture after capping, and of a preview.
inline constexpr std::uint32_t PICTURE_MAX_SIDE = 2560;
inline constexpr std::uint32_t PREVIEW_MAX_SIDE = 320;

// Largest picture the pipeline accepts; beyond it the functions refuse before allocating.
// 2^28 pixels = 1 GiB of RGBA, far above any screen (8K is 2^25). The side limit keeps the
// resampling weight tables small (they grow with the longer side).
inline constexpr std::uint64_t MAX_PICTURE_PIXELS = std::uint64_t{1} << 28;
inline constexpr std::uint32_t MAX_PICTURE_SIDE = std::uint32_t{1} << 20;

// True when the picture's buffer matches width * height * 4, both sides are non-zero and
// within MAX_PICTURE_SIDE, and the pixel count is within MAX_PICTURE_PIXELS.
bool image_is_valid(RgbaImage const& image);

// Size of a full picture capped to PICTURE_MAX_SIDE on its longer side. Zero sides count as 1.
// Above the cap the scale and products are computed in single precision and truncated, so the
// longer side may come out one pixel short (4157 x 2000 -> 2559 x 1231). At or below the cap
// the (raised) size is returned unchanged.
std::pair<std::uint32_t, std::uint32_t> cap_picture_size(std::uint32_t width, std::uint32_t height);

// Size of a preview: scale min(max_side / L, 1) in single precision, each side at least 1,
// truncated. With max_side 320 a 532-pixel side becomes 319.
std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint32_t width, std::uint32_t height,
                                                       std::uint32_t max_side = PREVIEW_MAX_SIDE);

// Box-average thumbnail of thumbnail_size(). Each output pixel is the plain mean of the source
// block [ceil(x*rx), ceil((x+1)*rx)) x [ceil(y*ry), ceil((y+1)*ry)). Returns an empty picture
// (width 0) for an invalid input.
RgbaImage thumbnail_box(RgbaImage const& image, std::uint32_t max_side = PREVIEW_MAX_SIDE);

// Triangle-filter resample to exactly width x height (height pass first, then width). Returns
// an empty picture (width 0) for an invalid input or a zero / oversized target.
RgbaImage resize_triangle(RgbaImage const& image, std::uint32_t width, std::uint32_t height);

// cap_picture_size() applied: the same picture when it already fits (moved, no copy), else the
// triangle-resampled one.
RgbaImage cap_picture(RgbaImage image);

// PNG bytes (8-bit RGBA, non-interlaced) of the picture, tuned for speed on screen content. The
// error is the encoder's own text (callers wrap it, e.g. "could not encode the screenshot: {}").
std::expected<std::string, std::string> encode_png(RgbaImage const& image);

}  // namespace tolvek
