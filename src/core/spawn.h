#pragma once

#include <exception>

namespace tarnwick {

// The completion to give co_spawn for a task nobody waits on. Asio's own `detached`
// drops the exception that ends a coroutine, so the task would vanish while the
// process carries on; this rethrows it out of the runtime's run(), where it reaches
// std::terminate and the panic hook records it.
struct RethrowFault {
    template <typename... Values>
    void operator()(std::exception_ptr fault, Values&&...) const {
        if (fault) std::rethrow_exception(fault);
    }
};
inline constexpr RethrowFault rethrow_fault{};

}  // namespace tarnwick
