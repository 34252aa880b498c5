// Video frames dominate the pipe and stream traffic, and the profile writes every
// payload byte as its own CBOR integer, so the byte-vector paths set the throughput.

#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "protocol/infallible_serializable.h"
#include "protocol/pipe_messages.h"

namespace {

constexpr std::size_t frame_size = 100 * 1024;

// Encoder output is close to random: about nine bytes in ten are 24 or above and take
// two octets on the wire.
tarnwick::CaptureTaskEvent video_frame_event() {
    std::mt19937 rng(20240607);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<std::uint8_t> data(frame_size);
    for (auto& b : data) b = static_cast<std::uint8_t>(byte(rng));
    tarnwick::DesktopEvent event{tarnwick::FrameContents{std::move(data), true}};
    return tarnwick::CaptureTaskEvent{tarnwick::CaptureTaskEvent::RelayedDesktopEvent{std::nullopt, std::move(event)}};
}

void BM_EncodeVideoFrame(benchmark::State& state) {
    const auto event = video_frame_event();
    std::size_t wire = 0;
    for (auto _ : state) {
        auto bytes = tarnwick::to_cbor_bytes(event);
        wire = bytes.size();
        benchmark::DoNotOptimize(bytes.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame_size));
    state.counters["wire_octets"] = static_cast<double>(wire);
}
BENCHMARK(BM_EncodeVideoFrame);

void BM_DecodeVideoFrame(benchmark::State& state) {
    const auto event = video_frame_event();
    const auto bytes = tarnwick::to_cbor_bytes(event);
    auto check = tarnwick::CaptureTaskEvent::from_cbor_bytes(bytes);
    if (!check || !(*check == event)) {
        state.SkipWithError("the encoded frame does not decode to the original event");
        return;
    }
    for (auto _ : state) {
        auto decoded = tarnwick::CaptureTaskEvent::from_cbor_bytes(bytes);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame_size));
    state.counters["wire_octets"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_DecodeVideoFrame);

}  // namespace
