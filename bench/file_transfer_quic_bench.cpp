// A file download and a file upload over real QUIC on loopback, with no browser in the
// loop: the service side's ceiling for file transfers.
//
// The server (WebTransportServer on the QUIC endpoint with its file transfer handler, as
// the service runs it, serving a scratch directory as the home of the current user)
// lives in this process; the client runs in a child process forked before any thread
// exists, so that the CPU time and memory measured here are the server's own. The
// client downloads a file of the given size, then uploads as many bytes (size announced
// with the request); both are checked by length and checksum.
//
//   file_transfer_quic_bench [--size-mib N] [--server-threads T] [--only download|upload]
//
// Not a test: it measures, it asserts nothing about speed.

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>

#include "core/logging.h"
#include "file_transfer/file_transfer.h"
#include "h3/webtransport_stream_signal.h"
#include "platform/linux/file_user.h"
#include "platform/user_files.h"
#include "protocol/file_transfer_messages.h"
#include "protocol/frame.h"
#include "protocol/infallible_serializable.h"
#include "quic_test_client.h"
#include "webtransport/file_transfer_client.h"
#include "bench_options.h"
#include "loopback_webtransport.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tarnwick::FileTransferOpReply;
using tarnwick::FileTransferOpRequest;
using tarnwick::bench::LoopbackWebTransportServer;
using tarnwick::bench::read_all;
using tarnwick::bench::write_all;
using tarnwick::webtransport::quictest::Bytes;
using tarnwick::webtransport::quictest::TestClient;
using tarnwick::webtransport::quictest::WebTransportTestClient;

constexpr std::uint64_t mib = 1 << 20;
constexpr auto setup_limit = 20s;
// Upload bytes queued per trip into the client's send queue, and the most it holds
// unacknowledged: enough to stay ahead of the agent's stream window.
constexpr std::size_t upload_chunk = 64 * 1024;
constexpr std::uint64_t upload_in_flight = 4 * mib;
// The agent's code when it abandons a transfer (file_transfer_detail::transfer_failed_code).
constexpr std::uint64_t transfer_failed_code = 1;
const std::string download_name = "download.bin";
const std::string upload_name = "upload.bin";

struct Options {
    std::uint64_t size_mib = 1024;
    unsigned server_threads = 2;  // as the service runs its runtime on a two-core machine
    // One direction alone, for profiling it.
    bool download = true;
    bool upload = true;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "%s\nusage: file_transfer_quic_bench [--size-mib N] [--server-threads T] [--only download|upload]\n",
                 why);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    for (const auto& [name, value] : tarnwick::bench::option_pairs(argc, argv, usage)) {
        if (name == "--only") {
            if (value != "download" && value != "upload") usage("--only takes download or upload");
            options.download = value == "download";
            options.upload = value == "upload";
            continue;
        }
        char* end = nullptr;
        const unsigned long long number = std::strtoull(value.c_str(), &end, 10);
        if (end == value.c_str() || *end != '\0') usage(("bad value for " + name).c_str());
        if (name == "--size-mib") options.size_mib = number;
        else if (name == "--server-threads") options.server_threads = static_cast<unsigned>(number);
        else usage(("unknown option " + name).c_str());
    }
    if (options.size_mib < 1 || options.size_mib > 64 * 1024) usage("--size-mib must be 1..65536");
    if (options.server_threads < 1 || options.server_threads > 64) usage("--server-threads must be 1..64");
    return options;
}

// Every wait of a transfer ends by then, even at a crawl.
Clock::duration transfer_limit(const Options& options) {
    return 60s + std::chrono::seconds(options.size_mib);
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// User plus system CPU seconds of this process (all its threads, not its children).
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
std::uint64_t status_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
    }
    return 0;
}

// Starts VmHWM afresh from the current RSS, so that each direction gets its own peak.
void reset_peak_rss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

// The transferred content: a pseudo-random mebibyte, with the index of each mebibyte of
// the file written over its first eight octets, so that reordered mebibytes differ.
class Pattern {
public:
    Pattern() : block_(mib) {
        std::mt19937_64 rng(20261217);
        for (std::size_t i = 0; i < block_.size(); i += 8) {
            const std::uint64_t word = rng();
            std::memcpy(block_.data() + i, &word, 8);
        }
    }

    // The content's octets from `offset` on, out.size() of them.
    void fill(std::uint64_t offset, std::span<std::uint8_t> out) const {
        std::size_t done = 0;
        while (done < out.size()) {
            const std::uint64_t at = offset + done;
            const std::size_t in_block = static_cast<std::size_t>(at % mib);
            const std::size_t step = std::min(out.size() - done, block_.size() - in_block);
            std::memcpy(out.data() + done, block_.data() + in_block, step);
            // The stamped octets of this mebibyte that fall into this piece.
            const std::uint64_t index = at / mib;
            for (std::size_t k = in_block; k < 8 && k < in_block + step; ++k) {
                out[done + k - in_block] ^= static_cast<std::uint8_t>(index >> (8 * k));
            }
            done += step;
        }
    }

private:
    std::vector<std::uint8_t> block_;
};

// A cheap order-sensitive 64-bit checksum over eight-octet words, whatever the pieces
// the octets arrive in.
class Checksum {
public:
    void update(std::span<const std::uint8_t> bytes) {
        length_ += bytes.size();
        while (tail_size_ > 0 && tail_size_ < 8 && !bytes.empty()) {
            tail_[tail_size_++] = bytes.front();
            bytes = bytes.subspan(1);
        }
        if (tail_size_ == 8) {
            mix(load(tail_.data()));
            tail_size_ = 0;
        }
        std::size_t i = 0;
        for (; i + 8 <= bytes.size(); i += 8) mix(load(bytes.data() + i));
        for (; i < bytes.size(); ++i) tail_[tail_size_++] = bytes[i];
    }
    std::uint64_t value() const {
        Checksum last = *this;
        std::array<std::uint8_t, 8> rest{};
        std::copy_n(tail_.begin(), tail_size_, rest.begin());
        last.mix(load(rest.data()));
        last.mix(length_);
        return last.hash_;
    }
    std::uint64_t length() const { return length_; }

private:
    static std::uint64_t load(const std::uint8_t* p) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        return word;
    }
    void mix(std::uint64_t word) { hash_ = (std::rotl(hash_, 23) ^ word) * 0x9E3779B97F4A7C15ull; }

    std::uint64_t hash_ = 0x243F6A8885A308D3ull;
    std::uint64_t length_ = 0;
    std::array<std::uint8_t, 8> tail_{};
    std::size_t tail_size_ = 0;
};

// What the server process asks of the client process.
struct Command {
    enum Kind : std::uint32_t { download, upload } kind = download;
    std::uint64_t size = 0;
};

// What the client process answers, one fixed-size record at a time.
struct Report {
    enum Kind : std::uint32_t { ready, done, failed } kind = ready;
    std::uint64_t bytes = 0;     // file octets received (download) or sent (upload)
    std::uint64_t checksum = 0;  // of the downloaded octets
    double seconds = 0;          // from the request to the transfer's end, as the client saw it
    double cpu = 0;              // the client process's CPU seconds spent on it
    char note[96] = {};          // why it failed

    void set_note(const std::string& text) {
        std::snprintf(note, sizeof note, "%s", text.c_str());
    }
};

// ----------------------------------------------------------------------------------
// Client process

// Drives the connection: `feed` queues what is to be sent, then what can go goes out,
// until `done` holds. False when the connection ended or `deadline` passed first.
bool drive(TestClient& quic, const std::function<void()>& feed, const std::function<bool()>& done,
           Clock::time_point deadline) {
    for (;;) {
        feed();
        quic.flush();
        if (done()) return true;
        if (quic.closed() || Clock::now() >= deadline) return false;
        auto wait = std::chrono::nanoseconds(10ms);
        if (auto expiry = quic.until_expiry()) wait = std::min(wait, *expiry);
        pollfd fd{quic.native_handle(), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
        quic.receive_and_expire();
    }
}

// The agent's side of a transfer stream: the reply frame, then raw octets up to its end.
struct Incoming {
    Bytes head;
    std::optional<FileTransferOpReply> reply;
    bool bad_reply = false;
    Checksum body;
    bool fin = false;

    void take(std::span<const std::uint8_t> bytes, bool end) {
        fin = fin || end;
        if (reply || bad_reply) {
            body.update(bytes);
            return;
        }
        head.insert(head.end(), bytes.begin(), bytes.end());
        if (head.size() < 4) return;
        const std::uint32_t length = tarnwick::read_length_le(std::span<const std::uint8_t, 4>(head.data(), 4));
        if (length > tarnwick::max_message_size) {
            bad_reply = true;
            return;
        }
        if (head.size() < 4 + std::size_t{length}) return;
        auto decoded = FileTransferOpReply::from_cbor_bytes(std::span(head).subspan(4, length));
        if (!decoded) {
            bad_reply = true;
            return;
        }
        reply = std::move(*decoded);
        body.update(std::span(head).subspan(4 + std::size_t{length}));
        head.clear();
    }
    std::string failure() const {
        if (bad_reply) return "the reply frame is malformed";
        if (!reply) return "no reply";
        if (auto* failure = std::get_if<FileTransferOpReply::Failure>(&reply->value)) return "refused: " + failure->message;
        return {};
    }
};

std::int64_t open_transfer(WebTransportTestClient& session, const FileTransferOpRequest& request, bool fin) {
    auto& quic = session.quic();
    const auto stream = quic.open_bidi();
    quic.send(stream, tarnwick::h3::encode_webtransport_bidi_header(static_cast<std::uint64_t>(session.session_id())));
    quic.send(stream, tarnwick::frame_le(tarnwick::to_cbor_bytes(request)), fin);
    return stream;
}

Report download(WebTransportTestClient& session, std::uint64_t size, Clock::duration limit) {
    auto& quic = session.quic();
    const double cpu_begin = cpu_seconds();
    const auto begin = Clock::now();
    Incoming incoming;
    const auto stream = open_transfer(session, FileTransferOpRequest{FileTransferOpRequest::FileDownload{download_name}}, true);
    quic.set_sink(stream, [&incoming](std::span<const std::uint8_t> bytes, bool fin) { incoming.take(bytes, fin); });
    const bool ended = drive(
        quic, [] {}, [&] { return incoming.fin || incoming.bad_reply || quic.closed_with(stream, transfer_failed_code); },
        begin + limit);

    Report report{Report::done};
    report.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    report.cpu = cpu_seconds() - cpu_begin;
    report.bytes = incoming.body.length();
    report.checksum = incoming.body.value();
    std::string failure = incoming.failure();
    const auto* announced = incoming.reply ? std::get_if<FileTransferOpReply::FileDownload>(&incoming.reply->value) : nullptr;
    if (failure.empty() && !announced) failure = "the reply is not a download's";
    if (failure.empty() && announced->size != size) failure = "the reply announces " + std::to_string(announced->size) + " octets";
    if (failure.empty() && !ended) failure = "the download did not end in time";
    if (failure.empty() && !incoming.fin) failure = "the agent reset the download";
    if (!failure.empty()) {
        report.kind = Report::failed;
        report.set_note(failure);
    }
    return report;
}

Report upload(WebTransportTestClient& session, const Pattern& pattern, std::uint64_t size, Clock::duration limit) {
    auto& quic = session.quic();
    const double cpu_begin = cpu_seconds();
    const auto begin = Clock::now();
    Incoming incoming;
    const auto stream =
        open_transfer(session, FileTransferOpRequest{FileTransferOpRequest::FileUpload{upload_name, size}}, false);
    quic.set_sink(stream, [&incoming](std::span<const std::uint8_t> bytes, bool fin) { incoming.take(bytes, fin); });
    std::vector<std::uint8_t> buffer(upload_chunk);
    std::uint64_t queued = 0;
    auto feed = [&] {
        while (queued < size && quic.unacknowledged(stream) < upload_in_flight) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - queued));
            pattern.fill(queued, std::span(buffer).first(n));
            queued += n;
            quic.send(stream, Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)), queued == size);
        }
    };
    // The agent ends its direction once the file is stored, and resets it when it
    // could not be.
    const bool ended = drive(
        quic, feed, [&] { return incoming.fin || incoming.bad_reply || quic.closed_with(stream, transfer_failed_code); },
        begin + limit);

    Report report{Report::done};
    report.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    report.cpu = cpu_seconds() - cpu_begin;
    report.bytes = queued;
    std::string failure = incoming.failure();
    if (failure.empty() && !std::holds_alternative<FileTransferOpReply::FileUpload>(incoming.reply->value)) {
        failure = "the reply is not an upload's";
    }
    if (failure.empty() && !ended) failure = "the upload did not end in time";
    if (failure.empty() && !incoming.fin) failure = "the agent reset the upload: not stored";
    if (failure.empty() && incoming.body.length() != 0) failure = "octets after the upload's reply";
    if (!failure.empty()) {
        report.kind = Report::failed;
        report.set_note(failure);
    }
    return report;
}

int client_main(int from_server, int to_server, const Options& options) {
    const auto deadline = Clock::now() + 2 * setup_limit + 2 * transfer_limit(options);
    std::uint16_t port = 0;
    std::uint32_t token_size = 0;
    if (!read_all(from_server, &port, sizeof port) || !read_all(from_server, &token_size, sizeof token_size) ||
        token_size > 1024) {
        return 1;
    }
    std::string token(token_size, '\0');
    if (!read_all(from_server, token.data(), token_size)) return 1;

    const Pattern pattern;
    WebTransportTestClient session(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    if (!session.open_session(setup_limit)) {
        Report failed{Report::failed};
        failed.set_note("no WebTransport session");
        write_all(to_server, &failed, sizeof failed);
        return 1;
    }
    session.send_token(token);
    session.open_control();
    Report ready{Report::ready};
    write_all(to_server, &ready, sizeof ready);

    // Commands until the server process closes its end of the pipe; the connection is
    // driven meanwhile, so that it stays up between them.
    auto& quic = session.quic();
    for (int round = 0; round < 16; ++round) {
        bool readable = false;
        const bool driven = drive(
            quic, [] {},
            [&] {
                pollfd fd{from_server, POLLIN, 0};
                readable = ::poll(&fd, 1, 0) > 0;
                return readable;
            },
            deadline);
        if (!driven) return 1;
        Command command;
        if (!read_all(from_server, &command, sizeof command)) return 0;
        const Report report = command.kind == Command::download
                                  ? download(session, command.size, transfer_limit(options))
                                  : upload(session, pattern, command.size, transfer_limit(options));
        write_all(to_server, &report, sizeof report);
    }
    return 0;
}

// ----------------------------------------------------------------------------------
// Server process

// A directory of its own under the temporary directory: `home` is what clients reach.
class Scratch {
public:
    Scratch() {
        std::string name = (std::filesystem::temp_directory_path() / "tarnwick-fquic-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("cannot make a scratch directory");
        root_ = name;
        std::filesystem::create_directory(home());
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path log() const { return root_ / "server.log"; }

private:
    std::filesystem::path root_;
};

// Writes the download's file; its checksum.
std::uint64_t write_file(const std::filesystem::path& path, const Pattern& pattern, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<std::uint8_t> buffer(mib);
    Checksum checksum;
    for (std::uint64_t offset = 0; offset < size; offset += buffer.size()) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
        pattern.fill(offset, std::span(buffer).first(n));
        checksum.update(std::span(buffer).first(n));
        out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(n));
    }
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
    return checksum.value();
}

Checksum read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(mib);
    Checksum checksum;
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto n = static_cast<std::size_t>(in.gcount());
        checksum.update(std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), n));
    }
    return checksum;
}

struct Direction {
    const char* name;
    bool ran = false;
    Report client{};
    double wall = 0;         // from the command to the client's report
    double server_cpu = 0;
    std::uint64_t peak_kib = 0;
};

// The client's answer, or a failed one when the client process ended without one.
Report read_report(int fd) {
    Report report{};
    if (!read_all(fd, &report, sizeof report)) {
        report.kind = Report::failed;
        report.set_note("the client process ended");
    }
    return report;
}

Direction run_direction(const char* name, Command command, int to_client, int from_client) {
    Direction direction{name};
    reset_peak_rss();
    const double cpu_begin = cpu_seconds();
    const auto begin = Clock::now();
    write_all(to_client, &command, sizeof command);
    direction.client = read_report(from_client);
    direction.wall = std::chrono::duration<double>(Clock::now() - begin).count();
    direction.server_cpu = cpu_seconds() - cpu_begin;
    direction.peak_kib = status_kib("VmHWM");
    direction.ran = true;
    return direction;
}

void print(const Direction& d, std::uint64_t size) {
    if (!d.ran && d.client.kind != Report::failed) return;  // not asked for, or after a failure
    const double mibs = static_cast<double>(size) / static_cast<double>(mib);
    std::printf("%-9s %s\n", d.name, d.client.kind == Report::done ? "" : (std::string("FAILED: ") + d.client.note).c_str());
    if (!d.ran || d.client.kind != Report::done) return;  // no figures for a transfer that failed
    std::printf("  time                  %.2f s (client's own count %.2f s)\n", d.wall, d.client.seconds);
    std::printf("  rate                  %.1f MiB/s\n", mibs / d.wall);
    std::printf("  server CPU            %.2f s, %.2f ms/MiB, %.2f cores\n", d.server_cpu, d.server_cpu * 1000 / mibs,
                d.server_cpu / d.wall);
    std::printf("  server peak RSS       %.1f MiB (VmHWM, reset before this direction)\n",
                static_cast<double>(d.peak_kib) / 1024);
    std::printf("  client CPU            %.2f s, %.2f ms/MiB\n", d.client.cpu, d.client.cpu * 1000 / mibs);
}

int server_main(pid_t child, int to_client, int from_client, const Options& options) {
    const Scratch scratch;
    if (!tarnwick::logging::install_file_logger(scratch.log())) throw std::runtime_error("cannot open the log file");
    const std::uint64_t size = options.size_mib * mib;
    const Pattern pattern;
    const std::uint64_t expected = write_file(scratch.home() / download_name, pattern, size);

    // The current user's own files: no identity to take on, so no privileges needed.
    const passwd* account = ::getpwuid(::getuid());
    const tarnwick::platform::FileUser user =
        tarnwick::platform::make_file_user(account ? account->pw_name : "bench", ::getuid(), ::getgid(), scratch.home());
    LoopbackWebTransportServer loopback(options.server_threads, [&user](asio::any_io_executor executor) {
        return std::make_shared<tarnwick::FileTransfers<tarnwick::webtransport::FileTransferClient>>(
            std::move(executor), [user] { return tarnwick::platform::open_user_files(user); });
    });
    const std::uint16_t port = loopback.port();
    const auto token = loopback.add_peer(
        1, "bench", {tarnwick::ConnectionPermission::Download, tarnwick::ConnectionPermission::Upload});
    const auto token_size = static_cast<std::uint32_t>(token.size());
    write_all(to_client, &port, sizeof port);
    write_all(to_client, &token_size, sizeof token_size);
    write_all(to_client, token.data(), token_size);

    const Report ready = read_report(from_client);
    const auto setup_deadline = Clock::now() + setup_limit;
    while (ready.kind == Report::ready && loopback.connected() < 1 && Clock::now() < setup_deadline) {
        std::this_thread::sleep_for(5ms);
    }
    const std::uint64_t idle_kib = status_kib("VmRSS");

    Direction down{"download"}, up{"upload"};
    std::uint64_t stored_size = 0;
    Checksum stored;
    bool stored_read = false;
    if (ready.kind != Report::ready || loopback.connected() < 1) {
        down.client.kind = Report::failed;
        down.client.set_note(ready.kind == Report::ready ? "the session never connected" : ready.note);
    } else {
        if (options.download) down = run_direction("download", Command{Command::download, size}, to_client, from_client);
        if (options.upload && (!options.download || down.client.kind == Report::done)) {
            up = run_direction("upload", Command{Command::upload, size}, to_client, from_client);
        }
        if (up.client.kind == Report::done) {
            std::error_code ec;
            stored_size = std::filesystem::file_size(scratch.home() / upload_name, ec);
            stored = read_file(scratch.home() / upload_name);
            stored_read = !ec;
        }
    }

    ::close(to_client);  // tells the client process to end
    rusage child_usage{};
    int status = 0;
    ::wait4(child, &status, 0, &child_usage);

    loopback.stop();

    const bool down_ok = !options.download || (down.client.kind == Report::done && down.client.bytes == size &&
                                               down.client.checksum == expected);
    const bool up_ok = !options.upload || (up.client.kind == Report::done && stored_read && stored_size == size &&
                                           stored.value() == expected);
    const bool child_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::printf("file size          %llu MiB, server threads %u, server idle RSS %.1f MiB\n",
                static_cast<unsigned long long>(options.size_mib), options.server_threads,
                static_cast<double>(idle_kib) / 1024);
    print(down, size);
    if (down.ran) {
        std::printf("  verified              %s (%llu octets received)\n", down_ok ? "length and checksum match" : "MISMATCH",
                    static_cast<unsigned long long>(down.client.bytes));
    }
    print(up, size);
    if (up.ran) {
        std::printf("  verified              %s (stored file %llu octets)\n",
                    up_ok ? "length and checksum match" : "MISMATCH", static_cast<unsigned long long>(stored_size));
    }
    std::printf("client process     %s, CPU %.1f s in all\n", child_ok ? "ended normally" : "FAILED",
                seconds(child_usage.ru_utime) + seconds(child_usage.ru_stime));
    return down_ok && up_ok && child_ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    return tarnwick::bench::fork_client_and_server(options, client_main, server_main);
}
