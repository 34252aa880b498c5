// Many listings of one large directory at once, through FileTransfers as the service runs
// them (its runtime of two threads, its four disk threads): the resident memory before,
// at its peak and a second after the last reply, and how many listings were answered or
// refused. Each reply is encoded and framed as the WebTransport client does and held for
// as long as 100 MB/s takes to send it.
//
//   concurrent_listings [--listings 98] [--entries 100000] [--sessions 1] [--bounds on|off]
//
// --bounds off runs without the operation limits, the turns for listings, the listing's
// byte bound and the memory handed back: the service as it was before them.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "bench_options.h"
#include "big_directory.h"
#include "file_transfer/file_transfer.h"
#include "protocol/frame.h"
#include "protocol/infallible_serializable.h"

namespace {

namespace asio = boost::asio;
using namespace tarnwick;

struct Tally {
    std::atomic<int> listed{0};
    std::atomic<int> refused{0};
};

// A listing request, and a reply that goes nowhere after the time it would take to send.
class BenchClient {
public:
    explicit BenchClient(std::shared_ptr<Tally> tally) : tally_(std::move(tally)) {}

    asio::awaitable<Result<FileTransferOpRequest>> read_request() {
        co_return FileTransferOpRequest{FileTransferOpRequest::DirectoryListing{"/"}};
    }
    asio::awaitable<Result<void>> send_reply(FileTransferOpReply reply) {
        const bool listing = std::holds_alternative<FileTransferOpReply::DirectoryListing>(reply.value);
        auto framed = frame_le(to_cbor_bytes(reply));
        asio::steady_timer sending(co_await asio::this_coro::executor,
                                   std::chrono::microseconds(framed.size() / 100));  // 100 MB/s
        co_await sending.async_wait(asio::use_awaitable);
        ++(listing ? tally_->listed : tally_->refused);
        co_return Result<void>{};
    }
    std::shared_ptr<ReadableByteStream> into_upload_stream() && { return nullptr; }
    std::shared_ptr<WritableByteStream> into_download_stream() && { return nullptr; }

private:
    std::shared_ptr<Tally> tally_;
};

// The process's resident memory now and at its peak, in MiB.
std::pair<double, double> resident_mib() {
    std::ifstream status("/proc/self/status");
    double now = 0;
    double peak = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) now = std::strtod(line.c_str() + 6, nullptr) / 1024;
        if (line.starts_with("VmHWM:")) peak = std::strtod(line.c_str() + 6, nullptr) / 1024;
    }
    return {now, peak};
}

[[noreturn]] void usage(const char* problem) {
    std::fprintf(stderr, "concurrent_listings: %s\nusage: concurrent_listings [--listings N] [--entries N] "
                         "[--sessions N] [--bounds on|off]\n", problem);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    int listings = 98;
    int entries = 100'000;
    int sessions = 1;
    bool bounds = true;
    for (const auto& [name, value] : bench::option_pairs(argc, argv, usage)) {
        if (name == "--listings") listings = std::stoi(value);
        else if (name == "--entries") entries = std::stoi(value);
        else if (name == "--sessions") sessions = std::max(1, std::stoi(value));
        else if (name == "--bounds") bounds = value == "on";
        else usage(("unknown option " + name).c_str());
    }

    const bench::BigDirectory directory(entries);
    auto pool = std::make_shared<BlockingPool>(default_file_transfer_threads);
    FileTransferContext context{pool, pool->executor(),
                                [user = directory.user()] { return platform::open_user_files(user); }};
    // As make_file_transfer_context does in the service.
    if (bounds) platform::release_free_memory();
    if (!bounds) {
        constexpr std::size_t many = 1'000'000;
        context.limits = std::make_shared<OperationLimits>(many, many);
        context.listings = std::make_shared<ListingGate>(many);
        context.listing_byte_limit = std::numeric_limits<std::size_t>::max();
        context.release_memory = nullptr;
    }
    asio::io_context io(2);
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });

    const auto [before, unused] = resident_mib();
    (void)unused;
    auto tally = std::make_shared<Tally>();
    FileTransfers<BenchClient> transfers(io.get_executor(), std::make_shared<const FileTransferContext>(context));
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < listings; ++i) {
        transfers.handle(BenchClient(tally), {}, static_cast<std::uint64_t>(i % sessions));
    }
    while (tally->listed + tally->refused < listings) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto [after, peak] = resident_mib();

    std::printf("%d listings of %d entries on %d session(s), bounds %s: %d listed, %d refused in %.2f s; "
                "resident %.0f MiB before, %.0f MiB at the peak, %.0f MiB a second after\n",
                listings, entries, sessions, bounds ? "on" : "off", tally->listed.load(), tally->refused.load(),
                seconds, before, peak, after);
    work.reset();
    for (auto& thread : threads) thread.join();
    return 0;
}
