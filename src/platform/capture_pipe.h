#pragma once

// The byte stream between the service and its capture process: on Linux a Unix-domain
// stream socket that the service creates for each capture process it launches. Brings
// in Asio: only the two ends of the pipe include it.

#include <chrono>
#include <filesystem>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "core/error.h"

namespace tarnwick::platform {

using PipeStream = boost::asio::local::stream_protocol::socket;

// The environment variable that names the socket to the capture process.
inline constexpr const char* capture_socket_variable = "TARNWICK_CAPTURE_SOCKET";

// "capture.sock" in the service's runtime directory: systemd's RuntimeDirectory= when
// the unit gives one, else /run/tarnwick for root, else $XDG_RUNTIME_DIR/tarnwick.
Result<std::filesystem::path> default_capture_socket_path();

struct CaptureLaunchOptions {
    // Started with the single argument "run"; the service passes itself.
    std::filesystem::path executable;
    // Empty: default_capture_socket_path(), found at each launch.
    std::filesystem::path socket_path;
    std::chrono::milliseconds connect_timeout{5000};
};

// The service's side of launching capture processes. Every child it starts is reaped.
class CaptureProcessLauncher {
public:
    virtual ~CaptureProcessLauncher() = default;

    // Creates the socket (in a directory only the service's account may enter, itself
    // owner-only), starts the capture process on the console session's display and
    // waits, at most the connect timeout, for that process to connect (failing at once,
    // with its exit status, when it ends before it connects); the socket file
    // is gone again when this returns. Connections from any other process are closed
    // with a warning. The first launch refuses a socket path on which some live process
    // answers; later ones, and the first on a stale file, replace the file.
    virtual boost::asio::awaitable<Result<PipeStream>> launch() = 0;
};

std::unique_ptr<CaptureProcessLauncher> make_capture_process_launcher(boost::asio::any_io_executor executor,
                                                                      CaptureLaunchOptions options);

// The capture process's end: connects to the socket its environment names.
Result<PipeStream> connect_to_service(const boost::asio::any_io_executor& executor);

}  // namespace tarnwick::platform
