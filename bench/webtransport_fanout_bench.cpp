// Fan-out of video frames from the WebTransport server to real QUIC clients on loopback.
//
// The server (WebTransportServer on the QUIC endpoint, as the service runs it) lives in
// this process; the clients run in a child process forked before any thread exists, so
// that the CPU time and memory measured here are the server's own. A producer offers
// 100 KiB pseudo-random video frames to every client, either at a fixed rate or (rate 0)
// as fast as the slowest client keeps up: never more than `window` frames ahead of it.
//
//   webtransport_fanout_bench [--clients N] [--fps F] [--seconds S] [--warmup S]
//                             [--window W] [--server-threads T] [--client-threads K]
//                             [--timeline 1]
//
// Not a test: it measures, it asserts nothing about speed.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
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
#include "protocol/desktop_event.h"
#include "quic_test_client.h"
#include "bench_options.h"
#include "loopback_webtransport.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tarnwick::bench::LoopbackWebTransportServer;
using tarnwick::bench::read_all;
using tarnwick::bench::wait_bounded;
using tarnwick::bench::write_all;
using tarnwick::webtransport::quictest::WebTransportTestClient;

constexpr std::size_t frame_payload = 100 * 1024;
constexpr std::size_t distinct_frames = 8;
// Bounds on every wait of the benchmark.
constexpr auto setup_limit = 20s;
constexpr auto drain_limit = 10s;
// Reports, at most one per 2 ms plus one per client at the end, over the longest run.
constexpr std::size_t max_reports = 100'000'000;

struct Options {
    std::size_t clients = 1;
    double fps = 30;  // 0: paced by the slowest client
    double seconds = 20;
    double warmup = 2;
    std::uint64_t window = 32;
    unsigned server_threads = 2;  // as the service runs its runtime on a two-core machine
    unsigned client_threads = 1;
    bool timeline = false;  // one line per second while measuring
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "%s\nusage: webtransport_fanout_bench [--clients N] [--fps F (0: paced by the slowest client)] "
                 "[--seconds S] [--warmup S] [--window W] [--server-threads T] [--client-threads K] [--timeline 1]\n",
                 why);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    for (const auto& [name, text] : tarnwick::bench::option_pairs(argc, argv, usage)) {
        const char* value = text.c_str();
        char* end = nullptr;
        const double number = std::strtod(value, &end);
        if (end == value || *end != '\0' || number < 0) usage(("bad value for " + name).c_str());
        if (name == "--clients") options.clients = static_cast<std::size_t>(number);
        else if (name == "--fps") options.fps = number;
        else if (name == "--seconds") options.seconds = number;
        else if (name == "--warmup") options.warmup = number;
        else if (name == "--window") options.window = static_cast<std::uint64_t>(number);
        else if (name == "--server-threads") options.server_threads = static_cast<unsigned>(number);
        else if (name == "--client-threads") options.client_threads = static_cast<unsigned>(number);
        else if (name == "--timeline") options.timeline = number != 0;
        else usage(("unknown option " + name).c_str());
    }
    if (options.clients < 1 || options.clients > 64) usage("--clients must be 1..64");
    if (options.server_threads < 1 || options.client_threads < 1) usage("thread counts must be at least 1");
    if (options.seconds <= 0) usage("--seconds must be above 0");
    // The server drops a client whose queue is full; the paced producer stays below that.
    if (options.window < 1 || options.window >= tarnwick::WebTransportServer::outgoing_queue_capacity) {
        usage("--window must be 1..127");
    }
    options.client_threads = std::min<unsigned>(options.client_threads, static_cast<unsigned>(options.clients));
    return options;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// User and system CPU seconds of this process (all its threads).
struct Cpu {
    double user = 0;
    double system = 0;
    double total() const { return user + system; }
};
Cpu cpu_time() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return Cpu{seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

// VmRSS and VmHWM of this process, in KiB.
struct Memory {
    std::uint64_t rss_kib = 0;
    std::uint64_t hwm_kib = 0;
};
Memory memory() {
    Memory out;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) out.rss_kib = std::stoull(line.substr(6));
        if (line.rfind("VmHWM:", 0) == 0) out.hwm_kib = std::stoull(line.substr(6));
    }
    return out;
}

// Datagrams that UDP sockets dropped for a full receive buffer, over the whole network
// namespace (Udp RcvbufErrors): losses that make QUIC slow down and resend.
std::uint64_t udp_receive_buffer_errors() {
    std::ifstream snmp("/proc/net/snmp");
    std::string header, values;
    while (std::getline(snmp, header) && std::getline(snmp, values)) {
        if (header.rfind("Udp:", 0) != 0) continue;
        std::istringstream names(header), numbers(values);
        std::string name, number;
        while (names >> name && numbers >> number) {
            if (name == "RcvbufErrors") return std::stoull(number);
        }
    }
    return 0;
}

// What the client process tells the server process, one fixed-size record at a time
// (smaller than PIPE_BUF, so records never interleave).
struct Report {
    enum Kind : std::uint32_t { progress, client_final, failed } kind = progress;
    std::uint32_t index = 0;    // client_final: which client
    std::uint32_t open = 0;     // progress: clients whose session is still up
    std::uint32_t valid = 0;    // client_final: its first frame decoded as a 100 KiB video frame
    std::uint64_t frames = 0;   // progress: fewest frames any open client has fully received
    std::uint64_t bytes = 0;    // frame bytes fully received, over all clients (or this one)
    std::uint64_t total_frames = 0;
    double cpu = 0;             // the client process's CPU seconds so far
};

// ----------------------------------------------------------------------------------
// Client process

struct ClientState {
    std::unique_ptr<WebTransportTestClient> client;
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<bool> open{true};
    std::atomic<bool> valid{false};
};

// The latest a client process may still run: it ends by then even if never told to.
Clock::time_point client_deadline(const Options& options) {
    const auto run = std::chrono::duration<double>(options.warmup + options.seconds);
    return Clock::now() + 2 * setup_limit + std::chrono::duration_cast<Clock::duration>(run) + 2 * drain_limit;
}

// Drives `clients` from one thread until `stop`: one poll over their sockets, then each
// reads what arrived, handles its timer and sends what it owes (acknowledgements, credit).
void drive(const std::vector<ClientState*>& clients, const std::atomic<bool>& stop, Clock::time_point deadline) {
    std::vector<pollfd> fds(clients.size());
    while (!stop.load(std::memory_order_relaxed) && Clock::now() < deadline) {
        auto wait = std::chrono::nanoseconds(10ms);
        for (std::size_t i = 0; i < clients.size(); ++i) {
            auto& quic = clients[i]->client->quic();
            fds[i] = pollfd{quic.native_handle(), POLLIN, 0};
            if (auto expiry = quic.until_expiry()) wait = std::min(wait, *expiry);
        }
        ::poll(fds.data(), fds.size(), static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
        for (auto* state : clients) {
            auto& quic = state->client->quic();
            if (quic.closed()) continue;
            quic.receive_and_expire();
            quic.flush();
            if (quic.closed() || state->client->control_ended()) state->open.store(false);
        }
    }
}

int client_main(int from_server, int to_server, const Options& options) {
    const auto deadline = client_deadline(options);
    std::uint16_t port = 0;
    if (!read_all(from_server, &port, sizeof port)) return 1;
    std::vector<std::string> tokens;
    for (std::size_t i = 0; i < options.clients; ++i) {
        std::uint32_t size = 0;
        if (!read_all(from_server, &size, sizeof size) || size > 1024) return 1;
        std::string token(size, '\0');
        if (!read_all(from_server, token.data(), size)) return 1;
        tokens.push_back(std::move(token));
    }
    const asio::ip::udp::endpoint server(asio::ip::make_address("127.0.0.1"), port);

    std::vector<std::unique_ptr<ClientState>> states;
    for (std::size_t i = 0; i < options.clients; ++i) {
        auto state = std::make_unique<ClientState>();
        state->client = std::make_unique<WebTransportTestClient>(server);
        if (!state->client->open_session(setup_limit)) {
            Report failed{Report::failed};
            failed.index = static_cast<std::uint32_t>(i);
            write_all(to_server, &failed, sizeof failed);
            return 1;
        }
        auto* raw = state.get();
        state->client->set_frame_handler([raw](std::span<const std::uint8_t> payload) {
            if (raw->frames.load(std::memory_order_relaxed) == 0) {
                auto event = tarnwick::DesktopEvent::from_cbor_bytes(payload);
                const auto* video = event ? std::get_if<tarnwick::DesktopEvent::VideoFrame>(&event->value) : nullptr;
                raw->valid.store(video != nullptr && video->data.size() == frame_payload);
            }
            raw->bytes.fetch_add(payload.size(), std::memory_order_relaxed);
            raw->frames.fetch_add(1, std::memory_order_release);
        });
        state->client->send_token(tokens[i]);
        state->client->open_control();
        states.push_back(std::move(state));
    }

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < options.client_threads; ++t) {
        std::vector<ClientState*> mine;
        for (std::size_t i = t; i < states.size(); i += options.client_threads) mine.push_back(states[i].get());
        threads.emplace_back([mine, &stop, deadline] { drive(mine, stop, deadline); });
    }

    // Progress whenever the slowest client moved on, and at least every 50 ms, until the
    // server process closes its end of the pipe.
    Report last{};
    auto last_sent = Clock::now();
    while (Clock::now() < deadline) {
        pollfd fd{from_server, POLLIN, 0};
        if (::poll(&fd, 1, 2) > 0) break;  // end of file: stop
        Report report{};
        report.frames = UINT64_MAX;
        for (const auto& state : states) {
            const auto frames = state->frames.load(std::memory_order_acquire);
            report.bytes += state->bytes.load(std::memory_order_relaxed);
            report.total_frames += frames;
            if (state->open.load()) {
                ++report.open;
                report.frames = std::min(report.frames, frames);
            }
        }
        if (report.open == 0) report.frames = 0;
        if (report.frames != last.frames || report.open != last.open || Clock::now() - last_sent >= 50ms) {
            report.cpu = cpu_time().total();
            write_all(to_server, &report, sizeof report);
            last = report;
            last_sent = Clock::now();
        }
    }
    stop.store(true);
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < states.size(); ++i) {
        Report final{Report::client_final};
        final.index = static_cast<std::uint32_t>(i);
        final.frames = states[i]->frames.load();
        final.bytes = states[i]->bytes.load();
        final.open = states[i]->open.load() ? 1 : 0;
        final.valid = states[i]->valid.load() ? 1 : 0;
        final.cpu = cpu_time().total();
        write_all(to_server, &final, sizeof final);
    }
    return 0;
}

// ----------------------------------------------------------------------------------
// Server process

// The client process's latest progress, shared between the pipe reader and the producer.
struct Progress {
    std::mutex mutex;
    std::condition_variable changed;
    Report latest{};
    std::vector<Report> finals;
    bool failed = false;
    bool ended = false;
};

// Until the client process ends (which it does by its deadline).
void read_reports(int fd, Progress& progress) {
    for (std::size_t n = 0; n <= max_reports; ++n) {
        Report report{};
        const bool got = n < max_reports && read_all(fd, &report, sizeof report);
        std::lock_guard lock(progress.mutex);
        if (!got) {
            progress.ended = true;
            progress.changed.notify_all();
            return;
        }
        if (report.kind == Report::progress) progress.latest = report;
        if (report.kind == Report::client_final) progress.finals.push_back(report);
        if (report.kind == Report::failed) progress.failed = true;
        progress.changed.notify_all();
    }
}

std::size_t count_lines_with(const std::filesystem::path& file, std::string_view text) {
    std::ifstream in(file);
    std::string line;
    std::size_t count = 0;
    while (std::getline(in, line)) count += line.find(text) != std::string::npos;
    return count;
}

std::vector<std::shared_ptr<const tarnwick::DesktopEvent>> make_frames() {
    // Encoder output is close to random: about nine bytes in ten take two octets in CBOR.
    std::mt19937 rng(20240607);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<std::shared_ptr<const tarnwick::DesktopEvent>> frames;
    for (std::size_t f = 0; f < distinct_frames; ++f) {
        std::vector<std::uint8_t> data(frame_payload);
        for (auto& b : data) b = static_cast<std::uint8_t>(byte(rng));
        frames.push_back(std::make_shared<const tarnwick::DesktopEvent>(
            tarnwick::DesktopEvent{tarnwick::DesktopEvent::VideoFrame{std::move(data), f == 0}}));
    }
    return frames;
}

struct Sample {
    Clock::time_point at;
    Cpu server_cpu;
    Report clients{};
};

int server_main(pid_t child, int to_client, int from_client, const Options& options) {
    const auto log_dir = std::filesystem::temp_directory_path() / ("tarnwick-fanout-" + std::to_string(::getpid()));
    std::filesystem::create_directories(log_dir);
    const auto log_file = log_dir / "server.log";
    if (!tarnwick::logging::install_file_logger(log_file)) throw std::runtime_error("cannot open the log file");

    Progress progress;
    std::thread reader([&] { read_reports(from_client, progress); });

    LoopbackWebTransportServer loopback(options.server_threads);
    auto& io = loopback.io();
    auto& server = loopback.server();
    const std::uint16_t port = loopback.port();

    write_all(to_client, &port, sizeof port);
    for (std::size_t i = 0; i < options.clients; ++i) {
        const auto token = loopback.add_peer(i + 1, "viewer" + std::to_string(i));
        const auto size = static_cast<std::uint32_t>(token.size());
        write_all(to_client, &size, sizeof size);
        write_all(to_client, token.data(), size);
    }
    const auto idle_memory = memory();

    const auto setup_deadline = Clock::now() + setup_limit;
    auto client_failed = [&] {
        std::lock_guard lock(progress.mutex);
        return progress.failed || progress.ended;
    };
    while (loopback.connected() < options.clients && Clock::now() < setup_deadline && !client_failed()) {
        std::this_thread::sleep_for(10ms);
    }
    if (loopback.connected() < options.clients) {
        std::fprintf(stderr, "only %zu of %zu clients connected\n", loopback.connected(), options.clients);
        ::kill(child, SIGKILL);
        std::filesystem::remove_all(log_dir);
        std::_Exit(1);
    }

    const auto frames = make_frames();
    std::atomic<bool> stop_producing{false};
    std::atomic<std::uint64_t> produced{0};
    std::thread producer([&] {
        const auto start = Clock::now();
        const auto period = options.fps > 0 ? std::chrono::duration<double>(1.0 / options.fps) : 0s;
        // No more than `window` frames ahead of the slowest client still open; false
        // once the producer is to stop.
        auto room_for = [&](std::uint64_t n) {
            std::unique_lock lock(progress.mutex);
            while (!stop_producing.load()) {
                if (progress.changed.wait_for(lock, 100ms, [&] {
                        return progress.ended || progress.latest.open == 0 ||
                               progress.latest.frames + options.window > n;
                    })) {
                    return true;
                }
            }
            return false;
        };
        for (std::uint64_t n = 0; n < 100'000'000 && !stop_producing.load(); ++n) {
            if (options.fps > 0) {
                std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(period * n));
            } else if (!room_for(n)) {
                break;
            }
            auto sent = asio::co_spawn(io, server.send_desktop_event(std::nullopt, frames[n % frames.size()]),
                                       asio::use_future);
            wait_bounded(sent, "send_desktop_event");
            produced.store(n + 1);
        }
    });

    auto sample = [&] {
        std::lock_guard lock(progress.mutex);
        return Sample{Clock::now(), cpu_time(), progress.latest};
    };
    std::this_thread::sleep_for(std::chrono::duration<double>(options.warmup));
    const Sample begin = sample();
    const std::uint64_t losses_begin = udp_receive_buffer_errors();
    const std::uint64_t produced_begin = produced.load();
    std::vector<std::uint64_t> rss;
    const auto end_at = begin.at + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    Sample previous = begin;
    while (Clock::now() < end_at) {
        std::this_thread::sleep_for(200ms);
        rss.push_back(memory().rss_kib);
        if (options.timeline && rss.size() % 5 == 0) {
            const Sample now = sample();
            const double span = std::chrono::duration<double>(now.at - previous.at).count();
            std::printf("  t=%5.1f s  delivered %6.1f MB/s  server CPU %.3f s/s  clients open %u  RSS %.1f MiB\n",
                        std::chrono::duration<double>(now.at - begin.at).count(),
                        static_cast<double>(now.clients.bytes - previous.clients.bytes) / span / 1e6,
                        (now.server_cpu.total() - previous.server_cpu.total()) / span, now.clients.open,
                        static_cast<double>(rss.back()) / 1024);
            previous = now;
        }
    }
    const Sample end = sample();
    const std::uint64_t losses = udp_receive_buffer_errors() - losses_begin;
    const std::uint64_t produced_end = produced.load();
    const auto peak = memory();
    stop_producing.store(true);
    producer.join();

    // Clients still up get what was sent before the numbers are taken.
    const std::uint64_t total = produced.load();
    {
        std::unique_lock lock(progress.mutex);
        progress.changed.wait_for(lock, drain_limit, [&] {
            return progress.ended || progress.latest.open == 0 || progress.latest.frames >= total;
        });
    }
    const std::size_t dropped_in_log = count_lines_with(log_file, "disconnected");
    const std::size_t dropped_events = loopback.disconnected();

    ::close(to_client);  // tells the client process to report and end
    reader.join();
    rusage child_usage{};
    int status = 0;
    ::wait4(child, &status, 0, &child_usage);

    loopback.stop();

    const double wall = std::chrono::duration<double>(end.at - begin.at).count();
    const double delivered = static_cast<double>(end.clients.bytes - begin.clients.bytes);
    const double frame_rate = static_cast<double>(produced_end - produced_begin) / wall;
    std::uint64_t rss_sum = 0;
    for (auto value : rss) rss_sum += value;
    std::uint64_t min_frames = UINT64_MAX, max_frames = 0, invalid = 0, missed = 0;
    for (const auto& final : progress.finals) {
        min_frames = std::min(min_frames, final.frames);
        max_frames = std::max(max_frames, final.frames);
        invalid += final.valid == 0;
        missed += total - std::min(total, final.frames);
    }
    const double wire_frame = end.clients.total_frames > begin.clients.total_frames
                                  ? delivered / static_cast<double>(end.clients.total_frames - begin.clients.total_frames)
                                  : 0;

    std::printf("clients                  %zu (server threads %u, client threads %u)\n", options.clients,
                options.server_threads, options.client_threads);
    if (options.fps > 0) std::printf("rate asked               %.0f frames/s\n", options.fps);
    else std::printf("rate asked               paced by the slowest client, window %llu frames\n",
                     static_cast<unsigned long long>(options.window));
    std::printf("measured                 %.1f s after %.1f s warm-up\n", wall, options.warmup);
    std::printf("frames produced          %.1f /s (%llu in all), %.0f octets each on the wire\n", frame_rate,
                static_cast<unsigned long long>(total), wire_frame);
    std::printf("server CPU               %.3f s/s (user %.3f, system %.3f)\n",
                (end.server_cpu.total() - begin.server_cpu.total()) / wall,
                (end.server_cpu.user - begin.server_cpu.user) / wall,
                (end.server_cpu.system - begin.server_cpu.system) / wall);
    std::printf("client process CPU       %.3f s/s\n", (end.clients.cpu - begin.clients.cpu) / wall);
    std::printf("server RSS               idle %.1f MiB, steady %.1f MiB (mean), peak %.1f MiB (VmHWM)\n",
                static_cast<double>(idle_memory.rss_kib) / 1024,
                rss.empty() ? 0.0 : static_cast<double>(rss_sum) / static_cast<double>(rss.size()) / 1024,
                static_cast<double>(peak.hwm_kib) / 1024);
    std::printf("delivered                %.1f MB/s in total (frames fully received by the clients)\n",
                delivered / wall / 1e6);
    std::printf("frames per client        min %llu, max %llu of %llu produced; first frame wrong in %llu\n",
                static_cast<unsigned long long>(min_frames), static_cast<unsigned long long>(max_frames),
                static_cast<unsigned long long>(total), static_cast<unsigned long long>(invalid));
    std::printf("frames dropped           %llu (produced and never fully received, over all clients)\n",
                static_cast<unsigned long long>(missed));
    std::printf("UDP receive overflows    %llu datagrams while measured (whole machine)\n",
                static_cast<unsigned long long>(losses));
    std::printf("clients dropped          %zu (ClientDisconnected events), %zu (\"disconnected\" in the log)\n",
                dropped_events, dropped_in_log);
    std::printf("client process           %s, CPU %.1f s in all\n",
                WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "ended normally" : "FAILED",
                seconds(child_usage.ru_utime) + seconds(child_usage.ru_stime));
    std::filesystem::remove_all(log_dir);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    return tarnwick::bench::fork_client_and_server(options, client_main, server_main);
}
