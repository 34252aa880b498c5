#include "platform/capture_pipe.h"

#include <windows.h>
#include <aclapi.h>
#include <userenv.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>
#include <fmt/format.h>

#include "core/channel.h"
#include "core/fair_race.h"
#include "core/logging.h"
#include "core/spawn.h"
#include "platform/windows/win32_error.h"
#include "platform/windows/win32_handles.h"

namespace tarnwick::platform {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr const wchar_t* default_pipe_name = L"\\\\.\\pipe\\tarnwick";
// Names the pipe to the capture process when the service was given another one.
constexpr const wchar_t* pipe_variable = L"TARNWICK_CAPTURE_PIPE";
constexpr DWORD pipe_buffer_bytes = 65536;

auto log() { return logging::logger("tarnwick::ipc"); }

// The service's own token placed in the console session, so that the capture process runs
// as the service's account on the desktop of whoever sits at the console.
Result<UniqueHandle> console_session_token(DWORD session) {
    HANDLE own = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE, &own)) return fail_win32("OpenProcessToken failed");
    const UniqueHandle own_token(own);
    HANDLE duplicate = nullptr;
    if (!::DuplicateTokenEx(own_token.get(), MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary, &duplicate)) {
        return fail_win32("DuplicateTokenEx failed");
    }
    UniqueHandle token(duplicate);
    if (!::SetTokenInformation(token.get(), TokenSessionId, &session, sizeof session)) {
        return fail_win32(fmt::format("Failed to move the token into session {}", session));
    }
    // UI access lets a process inject into windows of higher integrity than its own. The
    // service's account (LocalSystem) is above every desktop program already, so a system
    // that does not grant it (Wine) loses nothing that matters: said, and gone on without.
    DWORD ui_access = 1;
    if (!::SetTokenInformation(token.get(), TokenUIAccess, &ui_access, sizeof ui_access)) {
        log()->info("{}", win32_error_message("The capture process runs without UI access"));
    }
    return token;
}

// A DACL that lets the token's user, and no one else, open the pipe for reading and writing.
class PipeSecurity {
public:
    static Result<PipeSecurity> make(HANDLE token) {
        DWORD size = 0;
        ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        if (size == 0) return fail_win32("Failed to read the token's user");
        PipeSecurity security;
        security.user_ = std::make_unique<BYTE[]>(size);
        if (!::GetTokenInformation(token, TokenUser, security.user_.get(), size, &size)) {
            return fail_win32("Failed to read the token's user");
        }
        EXPLICIT_ACCESS_W entry{};
        entry.grfAccessPermissions = GENERIC_READ | GENERIC_WRITE;
        entry.grfAccessMode = SET_ACCESS;
        entry.grfInheritance = NO_INHERITANCE;
        entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
        entry.Trustee.TrusteeType = TRUSTEE_IS_USER;
        entry.Trustee.ptstrName = static_cast<LPWSTR>(reinterpret_cast<TOKEN_USER*>(security.user_.get())->User.Sid);
        PACL acl = nullptr;
        if (const DWORD code = ::SetEntriesInAclW(1, &entry, nullptr, &acl); code != ERROR_SUCCESS) {
            return fail_win32("Failed to set entries in ACL", code);
        }
        security.acl_.reset(acl);
        security.descriptor_ = std::make_unique<SECURITY_DESCRIPTOR>();
        if (!::InitializeSecurityDescriptor(security.descriptor_.get(), SECURITY_DESCRIPTOR_REVISION) ||
            !::SetSecurityDescriptorDacl(security.descriptor_.get(), TRUE, acl, FALSE)) {
            return fail_win32("Failed to build the pipe's security descriptor");
        }
        security.attributes_.nLength = sizeof security.attributes_;
        security.attributes_.lpSecurityDescriptor = security.descriptor_.get();
        security.attributes_.bInheritHandle = FALSE;
        return security;
    }

    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

private:
    PipeSecurity() = default;
    std::unique_ptr<BYTE[]> user_;
    LocalPtr<ACL> acl_;
    std::unique_ptr<SECURITY_DESCRIPTOR> descriptor_;
    SECURITY_ATTRIBUTES attributes_{};
};

// The token's user environment with the pipe's name added, as a block of
// NUL-terminated "NAME=value" entries ending in an empty one.
Result<std::wstring> child_environment(HANDLE token, const std::wstring& pipe_name) {
    void* block = nullptr;
    if (!::CreateEnvironmentBlock(&block, token, FALSE)) return fail_win32("CreateEnvironmentBlock failed");
    std::wstring environment;
    const std::wstring replaced = std::wstring(pipe_variable) + L"=";
    for (const auto* entry = static_cast<const wchar_t*>(block); *entry != L'\0';) {
        const std::wstring_view text(entry);
        if (!text.starts_with(replaced)) environment.append(text).push_back(L'\0');
        entry += text.size() + 1;
    }
    ::DestroyEnvironmentBlock(block);
    environment.append(replaced).append(pipe_name).push_back(L'\0');
    environment.push_back(L'\0');
    return environment;
}

// `handle`, an end of the pipe `name` opened for overlapped I/O, as a stream on
// `executor`'s completion port; closed on failure.
Result<PipeStream> pipe_stream(const asio::any_io_executor& executor, HANDLE handle, const std::wstring& name) {
    PipeStream stream(executor);
    boost::system::error_code ec;
    stream.assign(handle, ec);
    if (ec) {
        ::CloseHandle(handle);
        return fail("Failed to use " + to_utf8(name) + ": " + ec.message());
    }
    return stream;
}

struct StartedProcess {
    DWORD id = 0;
    UniqueHandle handle;
};

// `"executable" run` with `token`, on the interactive desktop of the token's session.
Result<StartedProcess> start_capture_process(HANDLE token, const fs::path& executable, std::wstring environment) {
    std::wstring command = L"\"" + executable.wstring() + L"\" run";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // Spelt as the system names them: Wine takes another spelling for a new desktop.
    std::wstring desktop = L"WinSta0\\Default";
    startup.lpDesktop = desktop.data();
    PROCESS_INFORMATION process{};
    if (!::CreateProcessAsUserW(token, executable.c_str(), command.data(), nullptr, nullptr, FALSE,
                                CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | HIGH_PRIORITY_CLASS,
                                environment.data(), nullptr, &startup, &process)) {
        return fail_win32("CreateProcessAsUserW failed");
    }
    ::CloseHandle(process.hThread);
    return StartedProcess{process.dwProcessId, UniqueHandle(process.hProcess)};
}

// Ends the process through its own handle, which names that process alone even after it
// ended and its id went to another.
class WindowsCaptureProcess final : public CaptureProcess {
public:
    WindowsCaptureProcess(DWORD id, UniqueHandle handle) : id_(id), handle_(std::move(handle)) {}

    void terminate() override {
        if (::TerminateProcess(handle_.get(), 1)) {
            log()->info("Ended capture process {}", id_);
        } else if (const DWORD code = ::GetLastError(); code != ERROR_ACCESS_DENIED) {
            // Access is denied for a process that has already ended.
            log()->warn("{}", win32_error_message(fmt::format("Failed to end capture process {}", id_), code));
        }
    }

private:
    DWORD id_;
    UniqueHandle handle_;
};

// Waits for the process to end and closes our handle to it; its exit code goes to
// `ended`, for a launch still waiting for it to connect.
asio::awaitable<void> reap(DWORD id, HANDLE process, std::shared_ptr<BoundedChannel<DWORD>> ended) {
    asio::windows::object_handle handle(co_await asio::this_coro::executor, process);
    auto [ec] = co_await handle.async_wait(asio::as_tuple(asio::use_awaitable));
    DWORD code = 0;
    if (!ec && ::GetExitCodeProcess(process, &code)) {
        log()->info("Capture process {} ended with exit code {}", id, code);
        ended->try_send(code);
    }
}

// ConnectNamedPipe through the stream's completion port; cancellable, so that it can lose
// a race.
template <typename Token>
auto async_accept_client(asio::windows::stream_handle& pipe, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [&pipe](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            asio::windows::overlapped_ptr operation(
                pipe.get_executor(),
                [handler = std::move(handler)](boost::system::error_code ec, std::size_t) mutable { std::move(handler)(ec); });
            if (::ConnectNamedPipe(pipe.native_handle(), operation.get())) {
                operation.complete({}, 0);
                return;
            }
            const DWORD code = ::GetLastError();
            if (code == ERROR_PIPE_CONNECTED) {
                operation.complete({}, 0);
            } else if (code == ERROR_IO_PENDING) {
                operation.release();
                if (slot.is_connected()) {
                    slot.assign([&pipe](asio::cancellation_type) {
                        boost::system::error_code ignored;
                        pipe.cancel(ignored);
                    });
                }
            } else {
                operation.complete(boost::system::error_code(static_cast<int>(code), asio::error::get_system_category()), 0);
            }
        },
        token);
}

struct Accepted {
    boost::system::error_code ec;
};
struct TimedOut {
    boost::system::error_code ec;
};
// The child ended with this exit code.
struct ChildEnded {
    DWORD code = 0;
};
using AcceptStep = std::variant<std::monostate, Accepted, TimedOut, ChildEnded>;

asio::awaitable<AcceptStep> accept_one(asio::windows::stream_handle& pipe) {
    auto [ec] = co_await async_accept_client(pipe, asio::as_tuple(asio::use_awaitable));
    co_return AcceptStep(Accepted{ec});
}

asio::awaitable<AcceptStep> time_out(asio::steady_timer& timer) {
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return AcceptStep(TimedOut{ec});
}

asio::awaitable<AcceptStep> child_end(BoundedChannel<DWORD>& ended) {
    auto [ec, code] = co_await ended.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !code) co_return AcceptStep();
    co_return AcceptStep(ChildEnded{*code});
}

// Whether the pipe's client is `child`; any other is disconnected with a warning.
bool is_our_child(HANDLE pipe, DWORD child) {
    ULONG client = 0;
    if (!::GetNamedPipeClientProcessId(pipe, &client)) {
        log()->warn("{}", win32_error_message("Closed a connection to the capture pipe whose client is unknown"));
    } else if (client == child) {
        return true;
    } else {
        log()->warn("Closed a connection to the capture pipe from process {}: not our capture process", client);
    }
    ::DisconnectNamedPipe(pipe);
    return false;
}

class WindowsCaptureProcessLauncher final : public CaptureProcessLauncher {
public:
    WindowsCaptureProcessLauncher(asio::any_io_executor executor, CaptureLaunchOptions options)
        : executor_(std::move(executor)), options_(std::move(options)) {}

    asio::awaitable<Result<LaunchedCapture>> launch() override {
        const DWORD session = ::WTSGetActiveConsoleSessionId();
        if (session == 0xFFFFFFFF) co_return fail("Failed to get active console session id");
        auto token = console_session_token(session);
        if (!token) co_return std::unexpected(std::move(token.error()));
        auto security = PipeSecurity::make(token->get());
        if (!security) co_return std::unexpected(std::move(security.error()));

        const std::wstring name = options_.endpoint.empty() ? default_pipe_name : options_.endpoint.wstring();
        // The first pipe of this process must be the name's first instance: another
        // process holding the name would otherwise get our capture process's connection.
        // Later ones may meet an instance whose ended client has not closed it yet.
        const bool first = std::exchange(first_launch_, false);
        const HANDLE created = ::CreateNamedPipeW(
            name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, PIPE_UNLIMITED_INSTANCES,
            pipe_buffer_bytes, pipe_buffer_bytes, 0, security->attributes());
        if (created == INVALID_HANDLE_VALUE) {
            const DWORD code = ::GetLastError();
            if (first && code == ERROR_ACCESS_DENIED) co_return fail("Another process holds " + to_utf8(name));
            co_return fail_win32("Failed to create " + to_utf8(name), code);
        }
        const auto strand = asio::make_strand(executor_);
        auto stream = pipe_stream(executor_, created, name);
        if (!stream) co_return std::unexpected(std::move(stream.error()));
        PipeStream pipe = std::move(*stream);

        auto environment = child_environment(token->get(), name);
        if (!environment) co_return std::unexpected(std::move(environment.error()));
        auto child = start_capture_process(token->get(), options_.executable, std::move(*environment));
        if (!child) co_return std::unexpected(std::move(child.error()));
        log()->info("Started capture process {} in session {}", child->id, session);

        auto ended = std::make_shared<BoundedChannel<DWORD>>(executor_, 1);
        HANDLE waited = nullptr;
        if (::DuplicateHandle(::GetCurrentProcess(), child->handle.get(), ::GetCurrentProcess(), &waited, SYNCHRONIZE |
                              PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0)) {
            asio::co_spawn(executor_, reap(child->id, waited, ended), rethrow_fault);
        } else {
            // Nothing arrives on `ended` then: an ended child is seen as one that does not connect.
            log()->warn("{}", win32_error_message(fmt::format("Capture process {} cannot be waited for", child->id)));
        }

        bool reaped = false;
        auto connected = co_await wait_for(pipe, strand, child->id, *ended, reaped);
        auto process = std::make_unique<WindowsCaptureProcess>(child->id, std::move(child->handle));
        if (!connected) {
            if (!reaped) process->terminate();
            co_return std::unexpected(std::move(connected.error()));
        }
        co_return LaunchedCapture{std::move(pipe), std::move(process)};
    }

private:
    // Succeeds once the child connected; fails at the connect timeout, or as soon as the
    // child is known to have ended (`reaped` then), since nothing can connect any more.
    asio::awaitable<Result<void>> wait_for(asio::windows::stream_handle& pipe, const asio::strand<asio::any_io_executor>& strand,
                                           DWORD child, BoundedChannel<DWORD>& ended, bool& reaped) {
        asio::steady_timer timer(strand, options_.connect_timeout);
        FairRace race(strand);
        for (;;) {
            std::vector<asio::awaitable<AcceptStep>> sources;
            sources.push_back(accept_one(pipe));
            sources.push_back(time_out(timer));
            sources.push_back(child_end(ended));
            auto steps = co_await race.first_of(std::move(sources));
            bool timed_out = false;
            std::optional<DWORD> end_code;
            for (auto& step : steps) {
                if (auto* accepted = std::get_if<Accepted>(&step)) {
                    if (!accepted->ec && is_our_child(pipe.native_handle(), child)) co_return Result<void>{};
                    if (accepted->ec && accepted->ec != asio::error::operation_aborted) {
                        co_return fail("Failed to accept the capture process's connection: " + accepted->ec.message());
                    }
                } else if (auto* timer_step = std::get_if<TimedOut>(&step)) {
                    timed_out = timed_out || !timer_step->ec;
                } else if (auto* end = std::get_if<ChildEnded>(&step)) {
                    end_code = end->code;
                }
            }
            if (end_code) {
                reaped = true;
                co_return fail(fmt::format("The capture process ended with exit code {} before connecting", *end_code));
            }
            if (timed_out) {
                co_return fail(fmt::format("The capture process did not connect within {} ms", options_.connect_timeout.count()));
            }
        }
    }

    asio::any_io_executor executor_;
    CaptureLaunchOptions options_;
    bool first_launch_ = true;
};

}  // namespace

std::unique_ptr<CaptureProcessLauncher> make_capture_process_launcher(asio::any_io_executor executor,
                                                                      CaptureLaunchOptions options) {
    return std::make_unique<WindowsCaptureProcessLauncher>(std::move(executor), std::move(options));
}

Result<PipeStream> connect_to_service(const asio::any_io_executor& executor) {
    std::wstring name = default_pipe_name;
    if (const wchar_t* given = ::_wgetenv(pipe_variable); given != nullptr && *given != L'\0') name = given;
    // Identification only: the service may learn who we are, never act as us.
    const HANDLE opened = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return fail_win32("Failed to connect to " + to_utf8(name));
    return pipe_stream(executor, opened, name);
}

}  // namespace tarnwick::platform
