// The desktop converter at 1920×1080 beside libyuv's ARGBToNV12 on the same frame.
// libyuv computes different maths (BT.601, chroma averaged over 2×2), so it is the speed
// to beat, not a result to match.

#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <libyuv/convert_from_argb.h>

#include "capture/yuv_converter.h"

namespace {

using tarnwick::ColorSpace;
using tarnwick::capture::ConverterKernel;
using tarnwick::capture::YuvConverter;

constexpr int width = 1920;
constexpr int height = 1080;

// Random pixels: every row costs the same and nothing is skipped as uniform.
const std::vector<std::uint8_t>& desktop_pixels() {
    // Built on the first call and then shared, so both benchmarks read the same frame. The fixed
    // seed also repeats it from run to run.
    static const std::vector<std::uint8_t> pixels = [] {
        std::mt19937 rng(1080);
        // The cast comes first so that the whole product, 1920 × 1080 × 4 = 8,294,400 bytes, is
        // computed as size_t.
        std::vector<std::uint8_t> p(static_cast<std::size_t>(width) * height * 4);
        for (auto& b : p) b = static_cast<std::uint8_t>(rng());
        return p;
    }();
    return pixels;
}

void BM_LibyuvArgbToNv12(benchmark::State& state) {
    const auto& pixels = desktop_pixels();
    // NV12 keeps one U and one V byte per 2×2 block, so uv is half of y: 1,036,800 bytes against
    // 2,073,600. Allocated before the loop to stay out of the timing.
    std::vector<std::uint8_t> y(static_cast<std::size_t>(width) * height), uv(y.size() / 2);
    for (auto _ : state) {
        // Strides are in bytes: 7680 for the four-byte pixels, and 1920 for uv, whose rows hold
        // 960 pairs.
        libyuv::ARGBToNV12(pixels.data(), width * 4, y.data(), width, uv.data(), width, width, height);
        benchmark::DoNotOptimize(y.data());
        benchmark::DoNotOptimize(uv.data());
    }
}
BENCHMARK(BM_LibyuvArgbToNv12)->Unit(benchmark::kMicrosecond);

void BM_Convert(benchmark::State& state) {
    // The argument order must match the lists in ArgsProduct below: kernel first, then color
    // space.
    const auto kernel = static_cast<ConverterKernel>(state.range(0));
    const auto color_space = static_cast<ColorSpace>(state.range(1));
    if (!tarnwick::capture::kernel_available(kernel)) {
        state.SkipWithError("kernel not available on this processor");
        // SkipWithError only marks the run as failed; the return keeps the kernel from being used.
        return;
    }
    auto converter = YuvConverter::create(width, height, color_space, kernel);
    const tarnwick::platform::DesktopImage image{desktop_pixels(), width, height, width * 4};
    for (auto _ : state) {
        auto frame = converter->convert(image);
        benchmark::DoNotOptimize(frame);
    }
    const char* name = kernel == ConverterKernel::avx512 ? "avx512 " : kernel == ConverterKernel::avx2 ? "avx2 " : "scalar ";
    state.SetLabel(std::string(name) +
                   std::string(tarnwick::wire_name(color_space)));
}
// Every kernel is paired with every color space, giving nine runs.
BENCHMARK(BM_Convert)
    ->ArgsProduct({{static_cast<long>(ConverterKernel::avx512), static_cast<long>(ConverterKernel::avx2),
                    static_cast<long>(ConverterKernel::scalar)},
                   {static_cast<long>(ColorSpace::Yuv420), static_cast<long>(ColorSpace::Yuv422),
                    static_cast<long>(ColorSpace::Yuv444)}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
