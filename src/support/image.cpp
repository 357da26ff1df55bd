#include "support/image.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <new>

#include <fmt/format.h>

namespace tolvek {

namespace {

std::uint64_t pixel_count(std::uint32_t width, std::uint32_t height) {
  return std::uint64_t{width} * height;
}

bool size_is_valid(std::uint32_t width, std::uint32_t height) {
  return width != 0 && height != 0 && width <= MAX_PICTURE_SIDE && height <= MAX_PICTURE_SIDE &&
         pixel_count(width, height) <= MAX_PICTURE_PIXELS;
}

// Single-precision scaling of one side, at least 1, truncated toward zero.
std::uint32_t scaled_side(std::uint32_t side, float scale) {
  float const v = std::max(static_cast<float>(side) * scale, 1.0f);
  return static_cast<std::uint32_t>(v);
}

// Triangle-filter taps of one axis: for output i, `count[i]` source indices from `start[i]`
// with weights at `weights[i * stride ...]`, normalised to sum 1.
struct AxisTaps {
  std::vector<std::uint32_t> start;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;
  std::size_t stride{};
};

AxisTaps triangle_taps(std::uint32_t src, std::uint32_t dst) {
  AxisTaps taps;
  double const ratio = static_cast<double>(src) / dst;
  double const support = std::max(ratio, 1.0);
  // Every output reads at most this many source pixels: the open interval (c - support,
  // c + support) around a centre holds at most ceil(2 * support) + 1 pixel centres.
  taps.stride = static_cast<std::size_t>(std::ceil(2.0 * support)) + 1;
  taps.start.resize(dst);
  taps.count.resize(dst);
  taps.weights.assign(std::size_t{dst} * taps.stride, 0.0f);
  std::vector<double> w(taps.stride);
  for (std::uint32_t i = 0; i < dst; ++i) {
    double const centre = (i + 0.5) * ratio;
    auto const lo = static_cast<std::int64_t>(std::floor(centre - support));
    auto const hi = static_cast<std::int64_t>(std::ceil(centre + support));
    std::int64_t const first = std::max<std::int64_t>(lo, 0);
    std::int64_t const last = std::min<std::int64_t>(hi, src);  // exclusive
    std::size_t n = 0;
    std::int64_t used_first = -1;
    double sum = 0.0;
    for (std::int64_t j = first; j < last && n < taps.stride; ++j) {
      double const weight = 1.0 - std::abs(static_cast<double>(j) + 0.5 - centre) / support;
      if (weight <= 0.0) {
        if (used_first >= 0) break;  // past the window
        continue;                    // not yet inside it
      }
      if (used_first < 0) used_first = j;
      w[n++] = weight;
      sum += weight;
    }
    if (n == 0 || sum <= 0.0) {
      // Cannot happen for a centre inside the source, but keep a sane single tap.
      used_first = std::min<std::int64_t>(static_cast<std::int64_t>(centre), src - 1);
      w[0] = 1.0;
      n = 1;
      sum = 1.0;
    }
    taps.start[i] = static_cast<std::uint32_t>(used_first);
    taps.count[i] = static_cast<std::uint32_t>(n);
    float* out = taps.weights.data() + std::size_t{i} * taps.stride;
    for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<float>(w[k] / sum);
  }
  return taps;
}

inline std::uint8_t to_channel(float v) {
  // Weights are non-negative and sum to 1, so v lies in [0, 255] up to rounding error.
  int const r = static_cast<int>(v + 0.5f);
  return static_cast<std::uint8_t>(std::clamp(r, 0, 255));
}

// The height pass of one output row: row[x] = sum over taps of weight * source row[x]. Taps are
// taken two at a time so the float row is written once per pair rather than once per tap.
void vertical_row(float* __restrict row, std::uint8_t const* const* rows, float const* weights,
                  std::uint32_t count, std::size_t n) {
  std::uint32_t k = 0;
  if (count >= 2) {
    std::uint8_t const* __restrict a = rows[0];
    std::uint8_t const* __restrict b = rows[1];
    float const wa = weights[0], wb = weights[1];
    for (std::size_t x = 0; x < n; ++x) row[x] = wa * static_cast<float>(a[x]) + wb * static_cast<float>(b[x]);
    k = 2;
  } else {
    std::uint8_t const* __restrict a = rows[0];
    float const wa = weights[0];
    for (std::size_t x = 0; x < n; ++x) row[x] = wa * static_cast<float>(a[x]);
    k = 1;
  }
  for (; k + 1 < count; k += 2) {
    std::uint8_t const* __restrict a = rows[k];
    std::uint8_t const* __restrict b = rows[k + 1];
    float const wa = weights[k], wb = weights[k + 1];
    for (std::size_t x = 0; x < n; ++x) row[x] += wa * static_cast<float>(a[x]) + wb * static_cast<float>(b[x]);
  }
  if (k < count) {
    std::uint8_t const* __restrict a = rows[k];
    float const wa = weights[k];
    for (std::size_t x = 0; x < n; ++x) row[x] += wa * static_cast<float>(a[x]);
  }
}

}  // namespace

bool image_is_valid(RgbaImage const& image) {
  return size_is_valid(image.width, image.height) &&
         image.pixels.size() == pixel_count(image.width, image.height) * 4;
}

std::pair<std::uint32_t, std::uint32_t> cap_picture_size(std::uint32_t width, std::uint32_t height) {
  std::uint32_t const w = std::max(width, 1u);
  std::uint32_t const h = std::max(height, 1u);
  std::uint32_t const longer = std::max(w, h);
  if (longer <= PICTURE_MAX_SIDE) return {w, h};
  float const scale = static_cast<float>(PICTURE_MAX_SIDE) / static_cast<float>(longer);
  return {scaled_side(w, scale), scaled_side(h, scale)};
}

std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint32_t width, std::uint32_t height,
                                                       std::uint32_t max_side) {
  std::uint32_t const w = std::max(width, 1u);
  std::uint32_t const h = std::max(height, 1u);
  std::uint32_t const longer = std::max(w, h);
  float const scale =
      std::min(static_cast<float>(std::max(max_side, 1u)) / static_cast<float>(longer), 1.0f);
  return {scaled_side(w, scale), scaled_side(h, scale)};
}

RgbaImage thumbnail_box(RgbaImage const& image, std::uint32_t max_side) {
  if (!image_is_valid(image)) return {};
  auto const [tw, th] = thumbnail_size(image.width, image.height, max_side);
  std::uint64_t const sw = image.width;
  std::uint64_t const sh = image.height;
  // Block bounds ceil(i * src / dst), computed exactly in integers.
  auto bound = [](std::uint64_t i, std::uint64_t src, std::uint64_t dst) {
    return std::min((i * src + dst - 1) / dst, src);
  };
  std::vector<std::uint32_t> col_bounds(std::size_t{tw} + 1);
  for (std::uint32_t x = 0; x <= tw; ++x) col_bounds[x] = static_cast<std::uint32_t>(bound(x, sw, tw));

  RgbaImage out;
  out.width = tw;
  out.height = th;
  out.pixels.resize(pixel_count(tw, th) * 4);
  std::vector<std::uint64_t> acc(std::size_t{tw} * 4);
  std::size_t const src_stride = static_cast<std::size_t>(sw) * 4;
  for (std::uint32_t y = 0; y < th; ++y) {
    auto const y0 = bound(y, sh, th);
    auto const y1 = bound(y + 1, sh, th);
    std::fill(acc.begin(), acc.end(), 0);
    for (auto sy = y0; sy < y1; ++sy) {
      std::uint8_t const* src = image.pixels.data() + sy * src_stride;
      for (std::uint32_t x = 0; x < tw; ++x) {
        std::uint64_t r = 0, g = 0, b = 0, a = 0;
        for (std::uint32_t sx = col_bounds[x]; sx < col_bounds[x + 1]; ++sx) {
          std::uint8_t const* p = src + std::size_t{sx} * 4;
          r += p[0];
          g += p[1];
          b += p[2];
          a += p[3];
        }
        std::uint64_t* dst = acc.data() + std::size_t{x} * 4;
        dst[0] += r;
        dst[1] += g;
        dst[2] += b;
        dst[3] += a;
      }
    }
    std::uint64_t const rows = y1 - y0;
    std::uint8_t* dst = out.pixels.data() + std::size_t{y} * tw * 4;
    for (std::uint32_t x = 0; x < tw; ++x) {
      std::uint64_t const n = rows * (col_bounds[x + 1] - col_bounds[x]);
      for (int c = 0; c < 4; ++c) {
        std::uint64_t const sum = acc[std::size_t{x} * 4 + c];
        dst[std::size_t{x} * 4 + c] = n == 0 ? 0 : static_cast<std::uint8_t>((sum + n / 2) / n);
      }
    }
  }
  return out;
}

RgbaImage resize_triangle(RgbaImage const& image, std::uint32_t width, std::uint32_t height) {
  if (!image_is_valid(image) || !size_is_valid(width, height)) return {};
  AxisTaps const vertical = triangle_taps(image.height, height);
  AxisTaps const horizontal = triangle_taps(image.width, width);

  RgbaImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(pixel_count(width, height) * 4);

  std::size_t const src_stride = std::size_t{image.width} * 4;
  std::vector<float> row(src_stride);
  std::vector<std::uint8_t const*> src_rows(vertical.stride);
  for (std::uint32_t y = 0; y < height; ++y) {
    // Height pass: one source-width row of this output row, in float.
    std::uint32_t const taps = vertical.count[y];
    for (std::uint32_t k = 0; k < taps; ++k)
      src_rows[k] = image.pixels.data() + std::size_t{vertical.start[y] + k} * src_stride;
    vertical_row(row.data(), src_rows.data(), vertical.weights.data() + std::size_t{y} * vertical.stride, taps,
                 src_stride);
    // Width pass straight into the output row.
    std::uint8_t* dst = out.pixels.data() + std::size_t{y} * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      float const* hw = horizontal.weights.data() + std::size_t{x} * horizontal.stride;
      float const* p = row.data() + std::size_t{horizontal.start[x]} * 4;
      float r = 0, g = 0, b = 0, a = 0;
      for (std::uint32_t k = 0; k < horizontal.count[x]; ++k, p += 4) {
        r += hw[k] * p[0];
        g += hw[k] * p[1];
        b += hw[k] * p[2];
        a += hw[k] * p[3];
      }
      dst[0] = to_channel(r);
      dst[1] = to_channel(g);
      dst[2] = to_channel(b);
      dst[3] = to_channel(a);
      dst += 4;
    }
  }
  return out;
}

RgbaImage cap_picture(RgbaImage image) {
  if (!image_is_valid(image)) return image;
  auto const [w, h] = cap_picture_size(image.width, image.height);
  if (w == image.width && h == image.height) return image;
  return resize_triangle(image, w, h);
}

namespace {

struct PngWriteContext {
  std::string* out{};
  std::string error;
};

[[noreturn]] void png_error_handler(png_structp png, png_const_charp message) {
  auto* ctx = static_cast<PngWriteContext*>(png_get_error_ptr(png));
  if (ctx != nullptr) {
    try {
      ctx->error = message != nullptr ? message : "unknown error";
    } catch (...) {
      // Keep whatever text fitted; the jump must happen regardless.
    }
  }
  png_longjmp(png, 1);
}

void png_warning_handler(png_structp, png_const_charp) {}

void png_write_handler(png_structp png, png_bytep data, png_size_t length) {
  auto* ctx = static_cast<PngWriteContext*>(png_get_io_ptr(png));
  try {
    ctx->out->append(reinterpret_cast<char const*>(data), length);
  } catch (std::bad_alloc const&) {
    png_error(png, "out of memory");
  }
}

void png_flush_handler(png_structp) {}

// The libpng part, kept free of objects with destructors: a longjmp out of it skips no cleanup.
// Returns false with ctx.error set on failure.
bool write_png_rows(PngWriteContext& ctx, RgbaImage const& image, png_bytep* rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &ctx, png_error_handler,
                                            png_warning_handler);
  if (png == nullptr) {
    ctx.error = "could not create the PNG writer";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    ctx.error = "could not create the PNG writer";
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &ctx, png_write_handler, png_flush_handler);
  // Any picture the pipeline accepts is within PNG's own limits; lift libpng's lower defaults.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  // Screen content: one fixed UP filter and zlib level 1 is many times faster than libpng's
  // adaptive filters at level 6. Full LZ77 (not Z_RLE) keeps repeated glyphs of text cheap:
  // measured on UI content it is both faster and 4x smaller than Z_RLE, and within 25% of it on
  // photos (see bench/image_bench.cpp).
  png_set_compression_level(png, 1);
  png_set_compression_strategy(png, Z_DEFAULT_STRATEGY);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_set_compression_buffer_size(png, 1u << 17);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::expected<std::string, std::string> encode_png(RgbaImage const& image) {
  if (image.width == 0 || image.height == 0) {
    return std::unexpected(fmt::format("the picture is empty ({}x{})", image.width, image.height));
  }
  if (!size_is_valid(image.width, image.height)) {
    return std::unexpected(
        fmt::format("the picture is too large ({}x{})", image.width, image.height));
  }
  if (image.pixels.size() != pixel_count(image.width, image.height) * 4) {
    return std::unexpected(fmt::format("the picture's data does not match its size ({}x{}, {} bytes)",
                                       image.width, image.height, image.pixels.size()));
  }
  std::string out;
  std::vector<png_bytep> rows(image.height);
  try {
    // Screen pictures usually compress to well under a quarter of their raw size.
    out.reserve(image.pixels.size() / 4 + 1024);
  } catch (std::bad_alloc const&) {
    return std::unexpected(std::string("out of memory"));
  }
  std::size_t const stride = std::size_t{image.width} * 4;
  // libpng takes non-const row pointers but only reads them when writing.
  auto* base = const_cast<std::uint8_t*>(image.pixels.data());
  for (std::uint32_t y = 0; y < image.height; ++y) rows[y] = base + y * stride;
  PngWriteContext ctx;
  ctx.out = &out;
  if (!write_png_rows(ctx, image, rows.data())) return std::unexpected(std::move(ctx.error));
  return out;
}

}  // namespace tolvek
