#pragma once

// BGRX desktop images for the capture tests.

#include <cstdint>
#include <random>
#include <vector>

#include "platform/desktop_source.h"

namespace tarnwick::test {

struct Rgb {
    std::uint8_t r, g, b;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

// Owns its pixels; `view()` is what a desktop source hands out. Rows carry `padding`
// spare bytes, filled with noise so that reading them shows.
class TestImage {
public:
    TestImage(int width, int height, int padding = 12)
        : width_(width), height_(height), stride_(width * 4 + padding), pixels_(static_cast<std::size_t>(stride_) * height, 0xa5) {}

    void set(int x, int y, Rgb c, std::uint8_t fourth = 0) {
        std::uint8_t* p = &pixels_[static_cast<std::size_t>(y) * stride_ + x * 4];
        p[0] = c.b;
        p[1] = c.g;
        p[2] = c.r;
        p[3] = fourth;
    }
    Rgb at(int x, int y) const {
        const std::uint8_t* p = &pixels_[static_cast<std::size_t>(y) * stride_ + x * 4];
        return {p[2], p[1], p[0]};
    }
    void fill(Rgb c) {
        for (int y = 0; y < height_; ++y)
            for (int x = 0; x < width_; ++x) set(x, y, c);
    }
    // Random colours and a random fourth byte, which the conversion must ignore.
    void randomise(std::mt19937& rng) {
        for (auto& byte : pixels_) byte = static_cast<std::uint8_t>(rng());
    }

    platform::DesktopImage view() const { return {pixels_, width_, height_, stride_}; }
    int width() const { return width_; }
    int height() const { return height_; }

private:
    int width_, height_, stride_;
    std::vector<std::uint8_t> pixels_;
};

}  // namespace tarnwick::test
