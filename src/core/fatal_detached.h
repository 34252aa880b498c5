#pragma once

// Included ahead of every translation unit that links tarnwick_core (see
// core/CMakeLists.txt), so that all of them agree on what `boost::asio::detached` does.
//
// Asio's own `detached` completion drops the exception that ends a co_spawn'ed
// coroutine: the task would vanish while the process carries on. A fault in any task
// must end the process, so a completion that carries an exception hands it to
// std::terminate, where the panic hook records it.

#include <exception>
#include <utility>

#include <boost/asio/async_result.hpp>

namespace tarnwick::detail {

struct FatalDetachedHandler {
    template <typename... Values>
    void operator()(std::exception_ptr fault, Values&&...) const {
        if (!fault) return;
        try {
            std::rethrow_exception(fault);
        } catch (...) {
            // Terminating inside the handler keeps the exception current for the hook.
            std::terminate();
        }
    }
};

}  // namespace tarnwick::detail

namespace boost::asio {

class detached_t;

template <typename... Values>
class async_result<detached_t, void(std::exception_ptr, Values...)> {
public:
    using completion_handler_type = tarnwick::detail::FatalDetachedHandler;
    using return_type = void;

    template <typename Initiation, typename RawCompletionToken, typename... Args>
    static void initiate(Initiation&& initiation, RawCompletionToken&&, Args&&... args) {
        std::forward<Initiation>(initiation)(tarnwick::detail::FatalDetachedHandler{}, std::forward<Args>(args)...);
    }
};

}  // namespace boost::asio
