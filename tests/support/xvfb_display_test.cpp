/*
 * Starts real Xvfb servers and checks them from outside: a client can connect and sees the
 * requested screen size, and the process, socket and lock file are gone once the server has ended.
 * Each test notes the pid and the socket's inode while the server runs, since the checks after its
 * end compare against them.
 */
#include "xvfb_display.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

fs::path socket_of(int number) { return "/tmp/.X11-unix/X" + std::to_string(number); }
fs::path lock_of(int number) { return "/tmp/.X" + std::to_string(number) + "-lock"; }

// Gives 0 when the path cannot be read, which the tests take as no file.
ino_t inode_of(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// Whether the socket and lock file of the server `pid` that listened on `socket_inode`
// are still there. Other tests' servers may take the number as soon as it is free, so
// files of the same names may be theirs.
bool files_left_behind(int number, pid_t pid, ino_t socket_inode) {
    // The inode must have been read while the server ran: 0 would equal the result for a missing
    // socket and count it as left behind.
    if (inode_of(socket_of(number)) == socket_inode) return true;
    std::ifstream lock(lock_of(number));
    pid_t owner = -1;
    return lock >> owner && owner == pid;
}

// Signal 0 delivers nothing and only probes the pid. A child that has ended but was not reaped
// still exists, so this also requires that it was waited for.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::pair<int, int> root_size(XClient& client) {
    const std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> geometry(
        xcb_get_geometry_reply(client.connection(), xcb_get_geometry(client.connection(), client.root()), nullptr),
        &std::free);
    if (!geometry) return {0, 0};
    return {geometry->width, geometry->height};
}

TEST(XvfbDisplay, ServesItsDisplayAndLeavesNothingBehind) {
    pid_t pid = -1;
    int number = -1;
    ino_t socket_inode = 0;
    {
        // The inner scope ends the server through the destructor; the client is declared later and
        // so disconnects first.
        XvfbDisplay display({.width = 320, .height = 200, .arguments = {}});
        ASSERT_TRUE(display.running());
        pid = display.pid();
        number = display.number();
        EXPECT_EQ(display.name(), ":" + std::to_string(number));
        socket_inode = inode_of(socket_of(number));
        EXPECT_NE(socket_inode, 0u);
        XClient client(display.name());
        ASSERT_TRUE(client.connected());
        EXPECT_EQ(root_size(client), std::make_pair(320, 200));
    }
    EXPECT_TRUE(process_gone(pid));
    EXPECT_FALSE(files_left_behind(number, pid, socket_inode));
}

TEST(XvfbDisplay, RestartsOnTheSameNumberWithNewOptions) {
    XvfbDisplay display;
    ASSERT_TRUE(display.running());
    const int number = display.number();
    const pid_t first = display.pid();

    display.stop();
    EXPECT_FALSE(display.running());
    EXPECT_TRUE(process_gone(first));
    EXPECT_FALSE(XClient(display.name()).connected());

    ASSERT_TRUE(display.restart({.width = 200, .height = 100, .arguments = {}}));
    EXPECT_EQ(display.number(), number);
    const pid_t second = display.pid();
    // Read again because the second server has a socket of its own.
    const auto socket_inode = inode_of(socket_of(number));
    XClient client(display.name());
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(root_size(client), std::make_pair(200, 100));

    display.stop();
    EXPECT_TRUE(process_gone(second));
    EXPECT_FALSE(files_left_behind(number, second, socket_inode));
}

}  // namespace
}  // namespace tarnwick::test
