// Picture pipeline timings: 5120 x 2880 and 2560 x 1440 pictures capped to 2560 x 1440 and
// PNG-encoded, for UI-like and photo-like content, plus the 320-pixel preview of a 1920 x 1080
// picture. For reference, the same PNG with libpng's default settings. Then, when a display is
// there, the whole capture path of its main display as capture_display runs it: grab from X,
// resample to the cap, PNG; with the share of each step. Prints medians of several runs.
//
//   xvfb-run -a -s "-screen 0 2560x1440x24" bench_image
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/screen_capture.h"
#include "support/image.h"

using namespace tolvek;

namespace {

// Flat panels, borders and rows of small "glyphs", as in a desktop screenshot.
RgbaImage ui_like(std::uint32_t w, std::uint32_t h)
{
    // Four bytes per pixel, in the order p[0..3] fills below (red, green, blue, alpha); the count
    // is multiplied in std::size_t rather than in 32 bits.
    RgbaImage image { w, h, std::vector<std::uint8_t>(std::size_t { w } * h * 4) };
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &image.pixels[(std::size_t { y } * w + x) * 4];
            // Each test below overrides the one before, so the last that matches wins. For
            // example, the pixel at (0, 0) is sidebar (228), then toolbar (236), then border
            // (200), and ends at 200.
            std::uint8_t v = 246;
            if (x < w / 6)
                v = 228; // sidebar
            if (y < 80)
                v = 236; // toolbar
            if (x % 400 == 0 || y % 300 == 0)
                v = 200; // borders
            // Text in half of the panels, a margin left of it.
            bool const text_row = (y % 40) > 12 && (y % 40) < 30 && (y / 300) % 2 == 0 && x > w / 6 + 40
                && (x % 1200) < 900;
            // Strokes are 7 pixels wide inside 13-pixel cells. A cell whose index plus the 40-row
            // band index is a multiple of 7 stays blank, like a space between words. Within a
            // stroke, only pixels where (x * 31 + y * 17) % 5 is 0, 1 or 2 are dark.
            if (text_row && (x % 13) < 7 && ((x / 13 + y / 40) % 7) != 0 && ((x * 31 + y * 17) % 5) < 3)
                v = 30; // glyph strokes
            p[0] = v;
            p[1] = v;
            // Blue sits 4 above the grey level, e.g. 250 for the 246 background, so the three
            // channels are not all equal.
            p[2] = static_cast<std::uint8_t>(std::min(255, v + 4));
            p[3] = 255;
        }
    }
    return image;
}

// Smooth colour fields with sensor-like noise.
RgbaImage photo_like(std::uint32_t w, std::uint32_t h)
{
    RgbaImage image { w, h, std::vector<std::uint8_t>(std::size_t { w } * h * 4) };
    // The fixed seed gives every run the same noise, so PNG sizes can be compared between runs.
    std::mt19937 rng(2);
    std::normal_distribution<float> noise(0.0f, 6.0f);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &image.pixels[(std::size_t { y } * w + x) * 4];
            float const fx = static_cast<float>(x) / w, fy = static_cast<float>(y) / h;
            // Channel bases before noise span 20..220, 20..200 and 10..170, from slow sine and
            // cosine waves over the coordinates scaled to [0, 1).
            float const base[3] = { 120 + 100 * std::sin(fx * 6.0f + fy * 2.0f), 110 + 90 * std::cos(fy * 5.0f),
                90 + 80 * std::sin((fx + fy) * 9.0f) };
            for (int c = 0; c < 3; ++c)
                p[c] = static_cast<std::uint8_t>(std::clamp(base[c] + noise(rng), 0.0f, 255.0f));
            p[3] = 255;
        }
    }
    return image;
}

// A reference PNG from libpng's simplified API with all defaults: packed rows (stride 0), no
// colour map.
std::string png_with_defaults(RgbaImage const& image)
{
    png_image img {};
    img.version = PNG_IMAGE_VERSION;
    img.width = image.width;
    img.height = image.height;
    img.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // With a null buffer, libpng only stores the byte count it needs in `size`.
    png_image_write_to_memory(&img, nullptr, &size, 0, image.pixels.data(), 0, nullptr);
    std::string out(size, '\0');
    png_image_write_to_memory(&img, out.data(), &size, 0, image.pixels.data(), 0, nullptr);
    // The second call leaves the bytes actually written in `size`.
    out.resize(size);
    png_image_free(&img);
    return out;
}

// Median of `runs` wall-clock timings in milliseconds. With 7 runs it is the fourth smallest
// (index 3). `runs` must be at least 1.
double median_ms(int runs, std::function<void()> const& work)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto const start = std::chrono::steady_clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main()
{
    int const runs = 7;
    for (auto const& [name, source] : { std::pair { "ui-like", ui_like(5120, 2880) },
             std::pair { "photo-like", photo_like(5120, 2880) }, std::pair { "ui-like", ui_like(2560, 1440) },
             std::pair { "photo-like", photo_like(2560, 1440) } }) {
        RgbaImage capped;
        auto const [cw, ch] = cap_picture_size(source.width, source.height);
        // `capped` keeps the last run's result, so the encode timings below work on the resampled
        // picture and not on the source.
        double const resize = median_ms(runs, [&] { capped = cap_picture(source); });
        (void)cw;
        (void)ch;
        std::size_t bytes = 0;
        double const encode = median_ms(runs, [&] { bytes = encode_png(capped)->size(); });
        std::size_t default_bytes = 0;
        // Median of 3 runs, i.e. the middle one.
        double const encode_default = median_ms(3, [&] { default_bytes = png_with_defaults(capped).size(); });
        std::printf("%-10s %ux%u -> %ux%u resample %7.1f ms | PNG %7.1f ms, %8zu bytes | libpng defaults "
                    "%7.1f ms, %8zu bytes | total %7.1f ms\n",
            name, source.width, source.height, capped.width, capped.height, resize, encode, bytes, encode_default,
            default_bytes, resize + encode);
    }
    auto const screen = photo_like(1920, 1080);
    RgbaImage preview;
    // The preview of a photo-like 1920 x 1080 picture, timed as the median of 15 runs.
    double const thumb = median_ms(15, [&] { preview = thumbnail_box(screen); });
    std::printf("thumbnail  1920x1080 -> %ux%u box %7.2f ms\n", preview.width, preview.height, thumb);

    // The capture path of the main display, step by step.
    if (!std::getenv("DISPLAY")) {
        // Without DISPLAY the capture part is skipped, and this is not counted as a failure (exit
        // 0).
        std::printf("no display: capture path not measured\n");
        return 0;
    }
    auto capture = make_x11_screen_capture();
    auto displays = capture->list_displays();
    if (!displays || displays->empty()) {
        // Exit 1 both when listing fails (its error is printed) and when it succeeds with no
        // display.
        std::printf("no display to capture: %s\n", displays ? "none listed" : displays.error().c_str());
        return 1;
    }
    // Starts from the first display, and a display marked main replaces it. If several are marked
    // main, the last one listed wins.
    std::uint32_t id = displays->front().id;
    for (auto const& display : *displays) {
        if (display.is_main)
            id = display.id;
    }
    std::vector<double> grab_ms, resample_ms, encode_ms, total_ms;
    std::uint32_t width = 0, height = 0;
    std::size_t bytes = 0;
    // Nine passes, so each median is the fifth smallest (index 4).
    for (int i = 0; i < 9; ++i) {
        auto const t0 = std::chrono::steady_clock::now();
        auto picture = capture->capture_display(id);
        auto const t1 = std::chrono::steady_clock::now();
        if (!picture) {
            std::printf("capture failed: %s\n", picture.error().c_str());
            return 1;
        }
        width = picture->width;
        height = picture->height;
        // Width and height are read before the picture is moved into cap_picture, since a
        // moved-from value cannot be relied on.
        auto capped = cap_picture(std::move(*picture));
        auto const t2 = std::chrono::steady_clock::now();
        auto png = encode_png(capped);
        auto const t3 = std::chrono::steady_clock::now();
        // A failed encode counts as 0 bytes, but its timing is still recorded.
        bytes = png ? png->size() : 0;
        auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
        grab_ms.push_back(ms(t0, t1));
        resample_ms.push_back(ms(t1, t2));
        encode_ms.push_back(ms(t2, t3));
        total_ms.push_back(ms(t0, t3));
    }
    // Takes the vector by value, so sorting does not reorder the recorded series.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    // Each share is a step's median over the total's median, so the three percentages need not add
    // up to 100.
    double const total = median(total_ms);
    std::printf("capture    %ux%u display: grab %7.1f ms (%2.0f%%) | resample %7.1f ms (%2.0f%%) | PNG %7.1f ms (%2.0f%%), "
                "%zu bytes | total %7.1f ms\n",
        width, height, median(grab_ms), 100 * median(grab_ms) / total, median(resample_ms),
        100 * median(resample_ms) / total, median(encode_ms), 100 * median(encode_ms) / total, bytes, total);
    return 0;
}
