// Listing a directory of 100,000 entries as a file transfer reply: the enumeration (with
// the user's identity taken for the call) and the encoding of the one reply, with the
// reply's size. The directory lives in TMPDIR for the run and is removed afterwards.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "platform/linux/file_user.h"
#include "platform/user_files.h"
#include "protocol/frame.h"
#include "protocol/infallible_serializable.h"

namespace {

namespace fs = std::filesystem;
constexpr int entries = 100'000;

class BigDirectory {
public:
    BigDirectory() {
        const fs::path base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
        std::string pattern = (base / "tarnwick-listing-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no scratch directory");
        path_ = pattern;
        for (int i = 0; i < entries; ++i) std::ofstream(path_ / fmt::format("document-{:06}.txt", i)) << i;
    }
    ~BigDirectory() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

const BigDirectory& directory() {
    static const BigDirectory made;
    return made;
}

std::unique_ptr<tarnwick::platform::UserFiles> open_files() {
    // An account other than the one running, so that every call changes identity as the
    // service's do (as root; otherwise the running account).
    const std::uint32_t uid = ::geteuid() == 0 ? 65534 : ::geteuid();
    if (::geteuid() == 0) fs::permissions(directory().path(), fs::perms::all);
    auto files = tarnwick::platform::open_user_files(tarnwick::platform::make_file_user("bench", uid, uid, directory().path()));
    if (!files) throw std::runtime_error(files.error().to_string());
    return std::move(*files);
}

void BM_ListHundredThousandEntries(benchmark::State& state) {
    auto files = open_files();
    std::size_t count = 0;
    for (auto _ : state) {
        auto listing = files->list({});
        if (!listing) state.SkipWithError(listing.error().to_string().c_str());
        count = listing ? listing->size() : 0;
        benchmark::DoNotOptimize(listing);
    }
    state.counters["entries"] = static_cast<double>(count);
}
BENCHMARK(BM_ListHundredThousandEntries)->Unit(benchmark::kMillisecond);

void BM_EncodeListingReply(benchmark::State& state) {
    auto listing = open_files()->list({});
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
