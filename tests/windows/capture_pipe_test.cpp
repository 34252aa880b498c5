// The capture launcher and the capture process's pipe against the real Win32 API (under
// Wine in ./test): the child is started through CreateProcessAsUserW with the service's
// token, only it may connect, and a child that ends or never connects fails the launch.

#include "platform/capture_pipe.h"

#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include "platform/windows/win32_handles.h"

namespace tarnwick::platform {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

fs::path helper(const char* name) {
    wchar_t own[MAX_PATH];
    ::GetModuleFileNameW(nullptr, own, MAX_PATH);
    return fs::path(own).parent_path() / name;
}

std::wstring unique_pipe() {
    return L"\\\\.\\pipe\\tarnwick-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
           std::to_wstring(::GetTickCount64());
}

bool running(const wchar_t* executable) {
    const UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (bool more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
        if (std::wstring_view(entry.szExeFile) == executable) return true;
    }
    return false;
}

struct Launch {
    asio::io_context context;
    std::unique_ptr<CaptureProcessLauncher> launcher;

    Launch(const char* child, std::wstring pipe, std::chrono::milliseconds timeout)
        : launcher(make_capture_process_launcher(context.get_executor(),
                                                 CaptureLaunchOptions{helper(child), fs::path(pipe), timeout})) {}

    // Runs one launch to its end; `meanwhile` runs on the loop while it waits.
    Result<LaunchedCapture> run(std::function<void()> meanwhile = {}) {
        std::optional<Result<LaunchedCapture>> result;
        asio::co_spawn(context, [&]() -> asio::awaitable<void> { result.emplace(co_await launcher->launch()); },
                       [](std::exception_ptr fault) {
                           if (fault) std::rethrow_exception(fault);
                       });
        if (meanwhile) asio::post(context, meanwhile);
        while (!result) context.run_one();
        return std::move(*result);
    }
};

TEST(CaptureLauncher, TheLaunchedChildConnectsAnotherClientIsRefusedAndTerminateEndsTheChild) {
    const auto pipe = unique_pipe();
    Launch launch("capture_pipe_child.exe", pipe, std::chrono::seconds(20));
    // A client of ours that gets in before the child: it is connected and then cut off.
    UniqueHandle foreign;
    std::function<void()> intrude = [&] {
        foreign = UniqueHandle(::CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        if (!foreign) asio::post(launch.context, intrude);
    };
    auto launched = launch.run(intrude);
    ASSERT_TRUE(launched) << launched.error().to_string();
    ASSERT_TRUE(foreign) << "the foreign client never connected";
    char byte = 0;
    DWORD got = 0;
    EXPECT_FALSE(::ReadFile(foreign.get(), &byte, 1, &got, nullptr)) << "the foreign client was served";

    std::string hello(5, '\0');
    boost::system::error_code ec;
    asio::read(launched->pipe, asio::buffer(hello), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(hello, "hello");

    launched->process->terminate();
    asio::read(launched->pipe, asio::buffer(hello), ec);
    EXPECT_TRUE(ec) << "the pipe outlived its process";
    // Terminating an ended process is harmless.
    launched->process->terminate();
}

TEST(CaptureLauncher, FailsAtOnceWhenTheChildEndsBeforeConnecting) {
    Launch launch("capture_pipe_quitter.exe", unique_pipe(), std::chrono::seconds(60));
    const auto started = std::chrono::steady_clock::now();
    auto launched = launch.run();
    ASSERT_FALSE(launched);
    EXPECT_NE(launched.error().to_string().find("ended with exit code 7 before connecting"), std::string::npos)
        << launched.error().to_string();
    // Far from the minute of the connect timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST(CaptureLauncher, EndsAChildThatDoesNotConnectInTime) {
    Launch launch("capture_pipe_sleeper.exe", unique_pipe(), std::chrono::milliseconds(1500));
    auto launched = launch.run();
    ASSERT_FALSE(launched);
    EXPECT_NE(launched.error().to_string().find("did not connect within 1500 ms"), std::string::npos)
        << launched.error().to_string();
    for (int i = 0; i < 100 && running(L"capture_pipe_sleeper.exe"); ++i) ::Sleep(50);
    EXPECT_FALSE(running(L"capture_pipe_sleeper.exe"));
}

TEST(CaptureLauncher, TheFirstLaunchRefusesANameAnotherProcessHolds) {
    if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version")) {
        GTEST_SKIP() << "Wine 8 creates a pipe's instance even with FILE_FLAG_FIRST_PIPE_INSTANCE when the name is taken";
    }
    const auto pipe = unique_pipe();
    const UniqueHandle squatter(::CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES,
                                                   4096, 4096, 0, nullptr));
    ASSERT_TRUE(squatter);
    Launch launch("capture_pipe_child.exe", pipe, std::chrono::seconds(20));
    auto launched = launch.run();
    ASSERT_FALSE(launched);
    EXPECT_NE(launched.error().to_string().find("Another process holds"), std::string::npos) << launched.error().to_string();
    EXPECT_FALSE(running(L"capture_pipe_child.exe")) << "a child was started for a pipe it could not trust";
}

}  // namespace
}  // namespace tarnwick::platform
