// Listing a directory of 100,000 entries as a file transfer reply: the enumeration (with
// the user's identity taken for the call) and the encoding of the one reply, with the
// reply's size. The directory lives in TMPDIR for the run and is removed afterwards.

#include <limits>
#include <memory>
#include <stdexcept>

#include <benchmark/benchmark.h>

#include "big_directory.h"
#include "protocol/frame.h"
#include "protocol/infallible_serializable.h"

namespace {

constexpr int entries = 100'000;
// No bound: the enumeration itself is measured.
constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

const tarnwick::bench::BigDirectory& directory() {
    static const tarnwick::bench::BigDirectory made(entries);
    return made;
}

std::unique_ptr<tarnwick::platform::UserFiles> open_files() {
    auto files = tarnwick::platform::open_user_files(directory().user());
    if (!files) throw std::runtime_error(files.error().to_string());
    return std::move(*files);
}

void BM_ListHundredThousandEntries(benchmark::State& state) {
    auto files = open_files();
    std::size_t count = 0;
    for (auto _ : state) {
        auto listing = files->list({}, unbounded);
        if (!listing) state.SkipWithError(listing.error().to_string().c_str());
        count = listing ? listing->size() : 0;
        benchmark::DoNotOptimize(listing);
    }
    state.counters["entries"] = static_cast<double>(count);
}
BENCHMARK(BM_ListHundredThousandEntries)->Unit(benchmark::kMillisecond);

void BM_EncodeListingReply(benchmark::State& state) {
    auto listing = open_files()->list({}, unbounded);
    if (!listing) {
        state.SkipWithError(listing.error().to_string().c_str());
        return;
    }
    const tarnwick::FileTransferOpReply reply{tarnwick::FileTransferOpReply::DirectoryListing{std::move(*listing)}};
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto framed = tarnwick::frame_le(tarnwick::to_cbor_bytes(reply));
        bytes = framed.size();
        benchmark::DoNotOptimize(framed);
    }
    state.counters["reply_bytes"] = static_cast<double>(bytes);
    state.counters["over_1MiB_reader_limit"] = bytes - 4 > tarnwick::max_message_size ? 1 : 0;
}
BENCHMARK(BM_EncodeListingReply)->Unit(benchmark::kMillisecond);

}  // namespace
