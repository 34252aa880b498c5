#pragma once

// The service's link to its capture process on Windows: a named pipe opened for
// overlapped I/O. Chosen by the build (this directory is on the include path of Windows
// builds only).

#include <boost/asio/windows/stream_handle.hpp>

namespace tarnwick::platform {

using PipeStream = boost::asio::windows::stream_handle;

}  // namespace tarnwick::platform
