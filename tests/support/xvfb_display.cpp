/*
 * Starts Xvfb on a display number that no other fixture holds, and provides an XCB client and a
 * program runner to use it. A number is first reserved by binding an abstract socket, then tried
 * with a real server, which must report that same number through a pipe. Stopping ends and reaps
 * the process but keeps the reservation, so a restart can reuse the number; the destructor gives
 * up both. XClient ends its drawing calls with a round trip so that their effects are visible on
 * return.
 */
#include "xvfb_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/render.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "agent_process.h"

extern char** environ;

namespace tarnwick::test {

namespace {

using namespace std::chrono_literals;

constexpr auto start_bound = 10s;
constexpr auto stop_bound = 5s;
// Fixtures take numbers from here on, leaving the low ones to servers started otherwise.
constexpr int first_number = 100;
// Tried in turn from 100 to 399.
constexpr int numbers = 300;

// Reads the display number Xvfb writes to -displayfd once it accepts connections; -1 when
// it ends or stays silent instead.
int read_display_number(int fd) {
    std::string text;
    // One deadline for the whole line, however many reads it takes.
    const auto deadline = std::chrono::steady_clock::now() + start_bound;
    while (text.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return -1;
        pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return -1;
        char buffer[32];
        const auto got = ::read(fd, buffer, sizeof buffer);
        // Zero means that the write end is closed, as when the server exits. The caller must have
        // closed its own copy of that end first, or this would not show.
        if (got <= 0) return -1;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    // The number may come in pieces: "10" and then "0\n" give 100.
    return std::atoi(text.c_str());
}

}  // namespace

XvfbDisplay::XvfbDisplay(Options options) : options_(std::move(options)) {
    // Goes on past numbers that are reserved or fail to start. If none works, number_ and pid_
    // stay -1 and running() is false.
    for (int number = first_number; number < first_number + numbers; ++number) {
        if (!reserve(number)) continue;
        if (start(number)) return;
        // Taken by a server that is not a fixture's.
        release_number();
    }
}

XvfbDisplay::~XvfbDisplay() {
    stop();
    release_number();
}

// Takes the options by value, so passing options_ itself works. A failed start keeps the number
// reserved for another try; without a number there is nothing to start.
bool XvfbDisplay::restart(Options options) {
    stop();
    options_ = std::move(options);
    return number_ >= 0 && start(number_);
}

bool XvfbDisplay::reserve(int number) {
    // The kernel frees an abstract name when its socket closes, so a crashed test leaves no stale
    // reservation. Close-on-exec keeps the server from inheriting the socket and holding the name.
    reservation_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (reservation_ < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto name = "tarnwick-test-xvfb-" + std::to_string(number);
    // Starts at the second byte: the leading zero left by the initialisation is what makes the
    // name abstract.
    name.copy(address.sun_path + 1, sizeof address.sun_path - 2);
    // Abstract names are delimited by length, not by a terminator. For number 100 the name has 22
    // characters, so the length is the offset of sun_path plus 23.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(reservation_, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
        number_ = number;
        return true;
    }
    // Closes the unbound socket too, so trying many numbers does not pile up descriptors.
    release_number();
    return false;
}

void XvfbDisplay::release_number() {
    if (reservation_ >= 0) ::close(reservation_);
    reservation_ = -1;
    number_ = -1;
}

bool XvfbDisplay::start(int number) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    // The child's end goes to a fixed descriptor; keep the pipe's own ends off it so that
    // the dup2 below really clears close-on-exec.
    constexpr int child_fd = 3;
    // Only the write end matters here. A read end on 3 is simply replaced in the child by the
    // dup2.
    if (ends[1] == child_fd) {
        const int moved = ::fcntl(ends[1], F_DUPFD_CLOEXEC, child_fd + 1);
        ::close(ends[1]);
        ends[1] = moved;
    }

    std::vector<std::string> arguments{"Xvfb", ":" + std::to_string(number)};
    const auto screen = std::to_string(options_.width) + "x" + std::to_string(options_.height) + "x24";
    arguments.insert(arguments.end(),
                     {"-displayfd", std::to_string(child_fd), "-screen", "0", screen, "-nolisten", "tcp", "-noreset"});
    arguments.insert(arguments.end(), options_.arguments.begin(), options_.arguments.end());
    std::vector<char*> argv;
    // These pointers refer to the strings in arguments, which must not change from here until the
    // spawn.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Before the opens below: if the write end had landed on 0, 1 or 2, they would replace it
    // before it was copied.
    posix_spawn_file_actions_adddup2(&actions, ends[1], child_fd);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    // A child inherits the blocked and ignored signals of its parent. Clearing both for SIGTERM
    // lets stop() end the server even if the test process blocks or ignores it.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Without these flags the mask and the default set given above have no effect.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const bool spawned = ::posix_spawnp(&pid, "Xvfb", &actions, &attributes, argv.data(), environ) == 0;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (!spawned) {
        ::close(ends[0]);
        return false;
    }
    // Set before the wait, so that stop() can end a server that stays silent.
    pid_ = pid;
    const int reported = read_display_number(ends[0]);
    ::close(ends[0]);
    // Covers -1 for silence or an early exit as well as a different number. stop() also reaps the
    // child, so the next attempt starts with none left.
    if (reported != number) {
        stop();
        return false;
    }
    return true;
}

// Harmless when no server runs, which lets the destructor and restart() call it at any time.
void XvfbDisplay::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // WNOHANG returns the pid once the server has ended and reaps it in the same call, so no
    // second wait is needed.
    const bool ended = eventually(std::chrono::duration_cast<std::chrono::milliseconds>(stop_bound),
                                  [this] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; });
    // SIGKILL cannot be caught or ignored, so the blocking wait after it comes to an end.
    if (!ended) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

XClient::XClient(const std::string& display) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    // xcb_connect returns an object even on failure. root_ then stays 0 and connected() tells the
    // caller.
    if (xcb_connection_has_error(connection_) != 0) return;
    const auto screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    root_ = screen->root;
}

XClient::~XClient() { xcb_disconnect(connection_); }

bool XClient::connected() const { return xcb_connection_has_error(connection_) == 0; }

// The server handles a client's requests in order, so the reply to this small query shows that the
// earlier ones are done. A broken connection gives null, which free accepts.
void XClient::sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

void XClient::fill(int x, int y, int width, int height, std::uint32_t rgb) {
    const auto gc = xcb_generate_id(connection_);
    // One mask bit, so the value list is the single colour.
    xcb_create_gc(connection_, gc, root_, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t rectangle{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                                    static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
    // Drawing on the root is clipped by the windows mapped over it, so only its uncovered parts
    // change.
    xcb_poly_fill_rectangle(connection_, root_, gc, 1, &rectangle);
    xcb_free_gc(connection_, gc);
    sync();
}

void XClient::warp_pointer(int x, int y) {
    // With no source window and the root as destination, the coordinates are absolute positions on
    // the screen.
    xcb_warp_pointer(connection_, XCB_NONE, root_, 0, 0, 0, 0, static_cast<std::int16_t>(x),
                     static_cast<std::int16_t>(y));
    sync();
}

// Uploads the pixels to a pixmap, wraps it in a RENDER picture and makes the cursor from that.
// argb must hold width times height pixels.
bool XClient::set_root_cursor(int width, int height, const std::vector<std::uint32_t>& argb, int hotspot_x,
                              int hotspot_y) {
    const std::unique_ptr<xcb_render_query_pict_formats_reply_t, decltype(&std::free)> formats(
        xcb_render_query_pict_formats_reply(connection_, xcb_render_query_pict_formats(connection_), nullptr),
        &std::free);
    // No reply comes when the server lacks the RENDER extension.
    if (!formats) return false;
    xcb_render_pictformat_t argb32 = 0;
    for (auto it = xcb_render_query_pict_formats_formats_iterator(formats.get()); it.rem > 0;
         xcb_render_pictforminfo_next(&it)) {
        const auto& info = *it.data;
        const auto& d = info.direct;
        // Looks for the format whose channels lie as in 0xAARRGGBB: alpha from bit 24, red from
        // 16, green from 8 and blue from 0. Zero is no valid id, so it can stand for not found.
        if (info.type == XCB_RENDER_PICT_TYPE_DIRECT && info.depth == 32 && d.alpha_shift == 24 &&
            d.alpha_mask == 0xff && d.red_shift == 16 && d.red_mask == 0xff && d.green_shift == 8 &&
            d.blue_shift == 0) {
            argb32 = info.id;
        }
    }
    if (argb32 == 0) return false;

    const auto pixmap = xcb_generate_id(connection_);
    xcb_create_pixmap(connection_, 32, pixmap, root_, static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height));
    const auto gc = xcb_generate_id(connection_);
    // Made for the pixmap, because a graphics context works only with drawables of its own depth,
    // here 32.
    xcb_create_gc(connection_, gc, pixmap, 0, nullptr);
    // At four bytes a pixel the rows need no padding: a 16 by 16 cursor has 256 pixels and sends
    // 1024 bytes.
    xcb_put_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, static_cast<std::uint16_t>(width),
                  static_cast<std::uint16_t>(height), 0, 0, 0, 32, static_cast<std::uint32_t>(argb.size() * 4),
                  reinterpret_cast<const std::uint8_t*>(argb.data()));
    const auto picture = xcb_generate_id(connection_);
    xcb_render_create_picture(connection_, picture, pixmap, argb32, 0, nullptr);
    const auto cursor = xcb_generate_id(connection_);
    const auto made = xcb_render_create_cursor_checked(
        connection_, cursor, picture, static_cast<std::uint16_t>(hotspot_x), static_cast<std::uint16_t>(hotspot_y));
    // Waits for the server's verdict on the cursor; null means that it was made.
    const std::unique_ptr<xcb_generic_error_t, decltype(&std::free)> error(xcb_request_check(connection_, made),
                                                                           &std::free);
    // On an error the root keeps the cursor it had.
    if (!error) xcb_change_window_attributes(connection_, root_, XCB_CW_CURSOR, &cursor);
    // The server keeps the cursor alive while the root window uses it, so the client's ids can be
    // given up here on success and failure alike.
    xcb_free_cursor(connection_, cursor);
    xcb_render_free_picture(connection_, picture);
    xcb_free_gc(connection_, gc);
    xcb_free_pixmap(connection_, pixmap);
    sync();
    return !error;
}

bool run_x_program(const std::string& program, const std::string& display, const std::vector<std::string>& arguments) {
    ChildProcess client("/usr/bin/" + program, arguments, std::filesystem::current_path(), {"DISPLAY=" + display});
    const auto status = client.wait_for_exit(10s);
    // No status within 10 seconds counts as failure, and so does an end by a signal.
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

}  // namespace tarnwick::test
