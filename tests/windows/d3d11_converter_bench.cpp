// The cost of one 1080p conversion: the GPU converter (Direct3D 11, including the wait for
// the GPU and the read-back of the planes) beside the CPU converter, in wall time and in
// the CPU time of the threads Wine knows. Under Wine the GPU is llvmpipe, whose threads
// Wine does not count: for its CPU cost time whole runs of "gpu" from outside, with two
// frame counts, and divide the difference ("gpu420" runs that alone).
//
//   under_xvfb.sh d3d11_converter_bench.exe [frames] [gpu420|cpu]

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "capture/yuv_converter.h"
#include "d3d11_texture.h"
#include "platform/windows/d3d11_converter.h"

namespace {

using namespace tarnwick;

double process_cpu_seconds() {
    FILETIME created, exited, kernel, user;
    ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto seconds = [](FILETIME t) {
        return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
    };
    return seconds(kernel) + seconds(user);
}

// Runs `convert` `frames` times after two warm-up runs; prints milliseconds per frame.
bool measure(const char* what, int frames, const std::function<bool()>& convert) {
    for (int i = 0; i < 2; ++i)
        if (!convert()) return false;
    const auto wall_start = std::chrono::steady_clock::now();
    const double cpu_start = process_cpu_seconds();
    for (int i = 0; i < frames; ++i)
        if (!convert()) return false;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const double cpu = process_cpu_seconds() - cpu_start;
    std::printf("%-34s %8.2f ms wall %8.2f ms CPU per frame (%d frames)\n", what, 1000 * wall / frames,
                1000 * cpu / frames, frames);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 30;
    const std::string only = argc > 2 ? argv[2] : "";
    constexpr int width = 1920, height = 1080;
    test::TestImage image(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.set(x, y, {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(x ^ y)});

    auto device = platform::create_d3d11_device(nullptr);
    if (!device) {
        std::fprintf(stderr, "%s\n", device.error().to_string().c_str());
        return 1;
    }
    auto texture = test::upload(device->Get(), image);
    if (!texture) return 1;
    bool ok = true;
    for (ColorSpace cs : {ColorSpace::Yuv420, ColorSpace::Yuv444}) {
        auto gpu = platform::D3d11Converter::create(device->Get(), width, height, cs);
        if (!gpu) {
            std::fprintf(stderr, "%s\n", gpu.error().to_string().c_str());
            return 1;
        }
        auto cpu = capture::YuvConverter::create(width, height, cs);
        auto scalar = capture::YuvConverter::create(width, height, cs, capture::ConverterKernel::scalar);
        if (!cpu || !scalar) return 1;
        const std::string name(wire_name(cs));
        if (only == "gpu420" && cs != ColorSpace::Yuv420) continue;
        if (only != "cpu")
            ok = ok && measure(("Direct3D 11 " + name).c_str(), frames,
                               [&] { return bool(gpu->convert(texture.Get())); });
        if (only == "gpu420") continue;
        ok = ok && measure(("CPU (fastest kernel) " + name).c_str(), frames,
                           [&] { return bool(cpu->convert(image.view())); });
        ok = ok && measure(("CPU (scalar kernel) " + name).c_str(), frames,
                           [&] { return bool(scalar->convert(image.view())); });
    }
    return ok ? 0 : 1;
}
