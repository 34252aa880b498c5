#pragma once

// poll() over the test clients' UDP sockets, on Linux and on Windows (WSAPoll, same
// structure and flags).

#include <cstddef>

#ifdef _WIN32
#include <winsock2.h>

inline int poll(pollfd* fds, std::size_t count, int timeout_ms) {
    return ::WSAPoll(fds, static_cast<ULONG>(count), timeout_ms);
}
#else
#include <poll.h>
#endif
