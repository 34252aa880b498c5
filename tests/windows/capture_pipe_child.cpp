// A stand-in for the capture process in the launcher's tests, built three times:
// CHILD_CONNECTS connects to the service's pipe a moment after it starts, says "hello" and
// waits for the pipe to end; CHILD_EXIT_CODE exits at once with that code; otherwise it
// sleeps without ever connecting.

#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "platform/capture_pipe.h"

#include <windows.h>

int main(int argc, char** argv) {
    if (argc != 2 || std::string_view(argv[1]) != "run") return 2;
#if defined(CHILD_CONNECTS)
    // Late enough for the test's own foreign client to be refused first.
    ::Sleep(500);
    boost::asio::io_context context;
    auto pipe = tarnwick::platform::connect_to_service(context.get_executor());
    if (!pipe) return 3;
    boost::system::error_code ec;
    boost::asio::write(*pipe, boost::asio::buffer("hello", 5), ec);
    if (ec) return 4;
    char byte = 0;
    boost::asio::read(*pipe, boost::asio::buffer(&byte, 1), ec);
    return 0;
#elif defined(CHILD_EXIT_CODE)
    return CHILD_EXIT_CODE;
#else
    ::Sleep(60000);
    return 0;
#endif
}
