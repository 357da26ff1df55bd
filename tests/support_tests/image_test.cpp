/*
 * Tests the picture helpers: the size rules that cap a picture and make a thumbnail, the
 * box-averaging thumbnail, the tent-filter resampler, PNG encoding checked against libpng's own
 * reader, and the refusal of empty, oversized or mismatched pictures before any buffer is made.
 * Pictures are built from solid colours, seeded random noise, or one-pixel lines whose red channel
 * carries the values under test while green and alpha stay at 7 and 255, so a test reads back the
 * red channel and checks the other channels were carried through untouched.
 */
#include "support/image.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <random>
#include <tuple>

namespace tolvek {
namespace {

// Pixels are RGBA bytes row by row, four per pixel, so a w by h picture holds w*h*4 bytes; the
// size_t conversion keeps the product from overflowing 32 bits.
RgbaImage solid(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> rgba) {
  RgbaImage image{w, h, {}};
  image.pixels.reserve(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) image.pixels.insert(image.pixels.end(), rgba.begin(), rgba.end());
  return image;
}

RgbaImage noise(std::uint32_t w, std::uint32_t h, unsigned seed) {
  std::mt19937 rng(seed);
  RgbaImage image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  for (auto& b : image.pixels) b = static_cast<std::uint8_t>(rng());
  return image;
}

// A single row (or column) whose red channel holds `values`, other channels fixed.
RgbaImage line(std::vector<std::uint8_t> const& values, bool vertical) {
  auto const n = static_cast<std::uint32_t>(values.size());
  RgbaImage image{vertical ? 1u : n, vertical ? n : 1u, {}};
  for (auto v : values) image.pixels.insert(image.pixels.end(), {v, 7, 0, 255});
  return image;
}

std::vector<std::uint8_t> red_channel(RgbaImage const& image) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) out.push_back(image.pixels[i]);
  return out;
}

std::uint8_t at(RgbaImage const& image, std::uint32_t x, std::uint32_t y, int channel) {
  // Channel 0 to 3 (red, green, blue, alpha) of pixel (x, y), with rows width pixels apart.
  return image.pixels[(std::size_t{y} * image.width + x) * 4 + channel];
}

// Decodes with libpng's own reader; also reports the header's bit depth and colour type.
struct Decoded {
  RgbaImage image;
  int bit_depth{};
  int color_type{};
};

Decoded decode_png(std::string const& bytes) {
  Decoded d;
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) << img.message;
  // Set after begin_read, which fills in the file's own format, so finish_read converts to 8-bit
  // RGBA and the pixels compare byte for byte with the source.
  img.format = PNG_FORMAT_RGBA;
  d.image.width = img.width;
  d.image.height = img.height;
  d.image.pixels.resize(PNG_IMAGE_SIZE(img));
  EXPECT_TRUE(png_image_finish_read(&img, nullptr, d.image.pixels.data(), 0, nullptr)) << img.message;
  png_image_free(&img);
  // IHDR follows the 8-byte signature, 4-byte length and 4-byte type: width, height, depth, type.
  if (bytes.size() > 25) {
    // Bytes 16 to 23 hold width and height, so the depth is at 24 and the colour type at 25; the
    // size check keeps a short output from being read past its end.
    d.bit_depth = static_cast<unsigned char>(bytes[24]);
    d.color_type = static_cast<unsigned char>(bytes[25]);
  }
  return d;
}

TEST(CapPictureSize, Table) {
  using Case = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;
  for (auto [w, h, ew, eh] : {
           // Sides above 2560 shrink to fit with the aspect kept: 5120x2880 halves to 2560x1440,
           // and 2600x10 scales by 2560/2600 to 9.85, which becomes 9.
           Case{5120, 2880, 2560, 1440},
           Case{2560, 1600, 2560, 1600},  // at the cap: unchanged
           Case{4157, 2000, 2559, 1231},  // single precision loses the last pixel
           Case{2561, 1, 2560, 1},
           Case{2600, 10, 2560, 9},
           Case{3000, 3000, 2560, 2560},
           Case{1, 1, 1, 1},
           Case{0, 0, 1, 1},  // zero sides count as 1
           Case{0, 5000, 1, 2560},
           Case{1, 4294967295u, 1, 2560},
           Case{4294967295u, 4294967295u, 2560, 2560},
       }) {
    EXPECT_EQ(cap_picture_size(w, h), std::make_pair(ew, eh)) << w << "x" << h;
  }
}

TEST(ThumbnailSize, Table) {
  using Case = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;
  for (auto [w, h, ew, eh] : {
           // The longer side is brought down to 320: 1920x1080 scales by 320/1920 to 320x180.
           Case{1920, 1080, 320, 180},
           Case{300, 200, 300, 200},  // small pictures keep their size
           Case{532, 100, 319, 60},   // single precision: 319, not 320
           Case{100, 532, 60, 319},
           Case{321, 321, 320, 320},
           Case{100000, 1, 320, 1},
           Case{0, 0, 1, 1},
       }) {
    EXPECT_EQ(thumbnail_size(w, h), std::make_pair(ew, eh)) << w << "x" << h;
  }
}

TEST(ThumbnailBox, BlockBoundsAndMeans) {
  // 5 -> 2 columns: ratio 2.5, blocks [0,3) and [3,5).
  auto t = thumbnail_box(line({0, 10, 20, 30, 40}, false), 2);
  ASSERT_EQ(t.width, 2u);
  ASSERT_EQ(t.height, 1u);
  // Means of the blocks: (0+10+20)/3 = 10 and (30+40)/2 = 35.
  EXPECT_EQ(red_channel(t), (std::vector<std::uint8_t>{10, 35}));
  // The same along the height, plus rounding of the mean: (1+2)/2 = 1.5 rounds to 2.
  t = thumbnail_box(line({1, 2, 200, 100, 0, 0}, true), 3);
  ASSERT_EQ(t.height, 3u);
  // Blocks of two rows: (200+100)/2 = 150 and (0+0)/2 = 0; green 7 and alpha 255 come through the
  // averaging unchanged.
  EXPECT_EQ(red_channel(t), (std::vector<std::uint8_t>{2, 150, 0}));
  EXPECT_EQ(at(t, 0, 1, 1), 7);
  EXPECT_EQ(at(t, 0, 1, 3), 255);
}

TEST(ThumbnailBox, SizesAndSolidColour) {
  for (auto [w, h] : {std::pair{1920u, 1080u}, {300u, 200u}, {1u, 1u}, {4000u, 1u}, {1u, 999u}, {333u, 777u}}) {
    // A solid picture must stay exactly solid, so any rounding drift in the averaging shows up as
    // a wrong byte.
    auto const t = thumbnail_box(solid(w, h, {12, 34, 56, 78}), 320);
    auto const [ew, eh] = thumbnail_size(w, h);
    ASSERT_EQ(t.width, ew);
    ASSERT_EQ(t.height, eh);
    ASSERT_EQ(t.pixels.size(), std::size_t{ew} * eh * 4);
    EXPECT_EQ(t.pixels, solid(ew, eh, {12, 34, 56, 78}).pixels) << w << "x" << h;
  }
}

TEST(ThumbnailBox, SmallPictureIsCopiedExactly) {
  auto const src = noise(300, 200, 1);
  // A picture already within 320x320 keeps every byte, noise included, so nothing is resampled.
  EXPECT_EQ(thumbnail_box(src).pixels, src.pixels);
}

TEST(ResizeTriangle, KnownWeightsAlongEachAxis) {
  // Expected values worked out by hand from the tent of radius max(ratio, 1) centred at
  // (i + 0.5) * ratio, weights normalised (edge outputs have fewer taps).
  struct Case {
    std::vector<std::uint8_t> src;
    std::vector<std::uint8_t> expected;
  };
  // For ratio 2, output 0 is centred at 1.0 with radius 2: source centres 0.5, 1.5 and 2.5 weigh
  // 0.75, 0.75 and 0.25, so 200 x 0.25 / 1.75 = 28.6 rounds to 29. When enlarging {0, 200} to 4,
  // output 1 is centred at 0.75 with radius 1, so 0 weighs 0.75 and 200 weighs 0.25, giving 50.
  for (auto const& c : {
           Case{{0, 0, 200, 200, 0, 30, 80, 100}, {29, 150, 46, 81}},  // ratio 2
           Case{{10, 250, 0}, {100, 94}},                              // ratio 1.5
           Case{{0, 90, 180, 30, 60}, {39, 127, 47}},                  // ratio 5/3
           Case{{0, 200}, {0, 50, 150, 200}},                          // upscale, radius 1
       }) {
    auto const n = static_cast<std::uint32_t>(c.expected.size());
    auto const across = resize_triangle(line(c.src, false), n, 1);
    ASSERT_EQ(across.width, n);
    ASSERT_EQ(across.height, 1u);
    EXPECT_EQ(red_channel(across), c.expected);
    // A column must give the same values as a row, which checks the vertical pass as well.
    auto const down = resize_triangle(line(c.src, true), 1, n);
    ASSERT_EQ(down.height, n);
    EXPECT_EQ(red_channel(down), c.expected);
    EXPECT_EQ(at(down, 0, 0, 1), 7);
    EXPECT_EQ(at(down, 0, 0, 3), 255);
  }
}

TEST(ResizeTriangle, SolidStaysSolidAtExactSizes) {
  struct Case {
    std::uint32_t sw, sh, dw, dh;
  };
  for (auto c : {Case{37, 23, 10, 7}, Case{3, 3, 7, 5}, Case{100, 1, 3, 1}, Case{1, 1, 5, 9},
                 Case{640, 480, 640, 480}, Case{9, 1000, 4, 13}}) {
    auto const out = resize_triangle(solid(c.sw, c.sh, {250, 3, 128, 255}), c.dw, c.dh);
    ASSERT_EQ(out.width, c.dw);
    ASSERT_EQ(out.height, c.dh);
    // Sizes cover shrinking, growing, one-pixel sides and the unchanged size; weights not summing
    // to one would show as a shifted colour.
    EXPECT_EQ(out.pixels, solid(c.dw, c.dh, {250, 3, 128, 255}).pixels)
        << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
  }
}

TEST(ResizeTriangle, GradientStaysMonotone) {
  // Red rises to the right, green rises downwards.
  RgbaImage src{301, 173, {}};
  for (std::uint32_t y = 0; y < src.height; ++y)
    for (std::uint32_t x = 0; x < src.width; ++x)
      src.pixels.insert(src.pixels.end(), {static_cast<std::uint8_t>(x * 255 / 300),
                                           static_cast<std::uint8_t>(y * 255 / 172), 9, 255});
  // Both a shrink and an enlargement must keep the ramps non-decreasing, which any overshoot of
  // the filter would break.
  for (auto [w, h] : {std::pair{100u, 57u}, {1000u, 500u}}) {
    auto const out = resize_triangle(src, w, h);
    ASSERT_EQ(out.width, w);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 1; x < w; ++x) ASSERT_LE(at(out, x - 1, y, 0), at(out, x, y, 0)) << x << "," << y;
    for (std::uint32_t y = 1; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) ASSERT_LE(at(out, x, y - 1, 1), at(out, x, y, 1)) << x << "," << y;
    // The ends must stay within 3 of the source's 0 and 255.
    EXPECT_LE(at(out, 0, 0, 0), 3);
    EXPECT_GE(at(out, w - 1, 0, 0), 252);
  }
}

TEST(ResizeTriangle, SameSizeIsIdentity) {
  auto const src = noise(33, 17, 2);
  EXPECT_EQ(resize_triangle(src, 33, 17).pixels, src.pixels);
}

TEST(CapPicture, ResamplesOnlyAboveTheCap) {
  auto small = noise(2560, 3, 3);
  auto const copy = small.pixels;
  // 2560 wide is at the cap, so the pixels come back as they were.
  auto const kept = cap_picture(std::move(small));
  EXPECT_EQ(kept.width, 2560u);
  EXPECT_EQ(kept.pixels, copy);

  auto const capped = cap_picture(solid(2600, 10, {1, 2, 3, 4}));
  EXPECT_EQ(capped.width, 2560u);
  EXPECT_EQ(capped.height, 9u);
  EXPECT_EQ(capped.pixels, solid(2560, 9, {1, 2, 3, 4}).pixels);
}

TEST(EncodePng, RoundTripIsBitExact) {
  std::vector<RgbaImage> cases = {noise(1, 1, 4), noise(257, 131, 5), noise(3000, 1, 6), noise(1, 3000, 7),
                                  solid(64, 48, {0, 0, 0, 0})};
  // UI-like content: flat areas with sharp edges.
  RgbaImage ui = solid(200, 120, {240, 240, 240, 255});
  for (std::uint32_t y = 30; y < 60; ++y)
    for (std::uint32_t x = 10; x < 190; ++x) std::memcpy(&ui.pixels[(y * 200 + x) * 4], "\x20\x60\xc0\xff", 4);
  cases.push_back(ui);
  for (auto const& image : cases) {
    auto const png = encode_png(image);
    ASSERT_TRUE(png.has_value()) << png.error();
    // The eight-byte PNG signature must open the output.
    ASSERT_EQ(png->compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
    auto const d = decode_png(*png);
    EXPECT_EQ(d.bit_depth, 8);
    EXPECT_EQ(d.color_type, 6);  // RGBA
    EXPECT_EQ(d.image.width, image.width);
    EXPECT_EQ(d.image.height, image.height);
    EXPECT_EQ(d.image.pixels, image.pixels) << image.width << "x" << image.height;
  }
}

TEST(ImageErrors, BadPicturesAreRefusedBeforeAllocating) {
  // Zero sides.
  for (auto image : {RgbaImage{0, 0, {}}, RgbaImage{0, 5, {}}, RgbaImage{5, 0, {}}}) {
    // Each call must refuse a picture with a zero side: encode_png with an error naming it empty,
    // the resamplers by returning a zero-width picture.
    auto const png = encode_png(image);
    ASSERT_FALSE(png.has_value());
    EXPECT_NE(png.error().find("empty"), std::string::npos) << png.error();
    EXPECT_EQ(thumbnail_box(image).width, 0u);
    EXPECT_EQ(resize_triangle(image, 4, 4).width, 0u);
  }
  // Sizes whose products overflow 32 bits or would need terabytes: no buffer is made.
  for (auto image : {RgbaImage{65536, 65536, {}}, RgbaImage{4294967295u, 4294967295u, {}},
                     RgbaImage{4294967295u, 1, {}}, RgbaImage{(1u << 20) + 1, 1, {}}}) {
    // 65536x65536 is 2^32 pixels, just past 32 bits, and (1<<20)+1 is one past the widest side
    // accepted, as the last check below shows.
    auto const png = encode_png(image);
    ASSERT_FALSE(png.has_value());
    EXPECT_NE(png.error().find("too large"), std::string::npos) << png.error();
    EXPECT_EQ(thumbnail_box(image).width, 0u);
    EXPECT_EQ(resize_triangle(image, 10, 10).width, 0u);
    EXPECT_EQ(cap_picture(image).pixels.size(), 0u);
  }
  // Buffer not matching the size (short by one byte).
  RgbaImage short_buffer{4, 4, std::vector<std::uint8_t>(63)};
  // 4x4x4 is 64 bytes; this buffer holds 63.
  auto const png = encode_png(short_buffer);
  ASSERT_FALSE(png.has_value());
  EXPECT_NE(png.error().find("does not match"), std::string::npos) << png.error();
  EXPECT_EQ(thumbnail_box(short_buffer).width, 0u);
  EXPECT_EQ(resize_triangle(short_buffer, 2, 2).width, 0u);
  // Targets that are zero or too large.
  auto const src = noise(4, 4, 8);
  EXPECT_EQ(resize_triangle(src, 0, 4).width, 0u);
  EXPECT_EQ(resize_triangle(src, 4, 0).width, 0u);
  EXPECT_EQ(resize_triangle(src, 65536, 65536).width, 0u);
  EXPECT_EQ(resize_triangle(src, (1u << 20) + 1, 1).width, 0u);
  // The largest side accepted still resamples (weights stay proportional to the side).
  auto const wide = resize_triangle(solid(1u << 20, 1, {9, 8, 7, 6}), 2560, 1);
  // The widest side accepted, 1<<20 pixels, shrinks to 2560 and must still come out exactly solid.
  EXPECT_EQ(wide.pixels, solid(2560, 1, {9, 8, 7, 6}).pixels);
}

}  // namespace
}  // namespace tolvek
