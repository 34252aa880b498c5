#pragma once

// The byte stream between the service and its capture process, which the service
// creates for each capture process it launches (`PipeStream`, one type per OS: a
// Unix-domain stream socket on Linux, a named pipe on Windows). Brings in Asio: only the
// two ends of the pipe include it.

#include <chrono>
#include <filesystem>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "platform/pipe_stream.h"

namespace tarnwick::platform {

struct CaptureLaunchOptions {
    // Started with the single argument "run"; the service passes itself.
    std::filesystem::path executable;
    // Where the capture process connects; empty means the OS's usual place, found at each
    // launch (Linux: "capture.sock" in the service's runtime directory).
    std::filesystem::path endpoint;
    std::chrono::milliseconds connect_timeout{5000};
};

// A capture process the service launched, for ending it when it stops answering.
class CaptureProcess {
public:
    virtual ~CaptureProcess() = default;
    // Ends the process at once, if it still runs (never another process that took its id).
    virtual void terminate() = 0;
};

struct LaunchedCapture {
    PipeStream pipe;
    std::unique_ptr<CaptureProcess> process;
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
    virtual boost::asio::awaitable<Result<LaunchedCapture>> launch() = 0;
};

std::unique_ptr<CaptureProcessLauncher> make_capture_process_launcher(boost::asio::any_io_executor executor,
                                                                      CaptureLaunchOptions options);

// The capture process's end: connects to the endpoint the service gave it.
Result<PipeStream> connect_to_service(const boost::asio::any_io_executor& executor);

}  // namespace tarnwick::platform
