#pragma once

#include <exception>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/channel.h"

namespace tarnwick {

// Lets a task be awaited after it was spawned: join() returns once it has finished.
class JoinHandle {
public:
    boost::asio::awaitable<void> join() {
        // Not `while (co_await …)`: g++ 12 miscompiles co_await inside a loop condition.
        for (;;) {
            auto value = co_await done_->receive();
            if (!value) co_return;
        }
    }

    // Spawns `task` on `executor`. An exception escaping it is a fatal fault.
    static JoinHandle spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task) {
        auto done = std::make_shared<BoundedChannel<bool>>(executor, 1);
        boost::asio::co_spawn(executor, std::move(task), [done](std::exception_ptr fault) {
            done->close();
            if (fault) std::rethrow_exception(fault);
        });
        return JoinHandle(std::move(done));
    }

private:
    explicit JoinHandle(std::shared_ptr<BoundedChannel<bool>> done) : done_(std::move(done)) {}
    std::shared_ptr<BoundedChannel<bool>> done_;
};

}  // namespace tarnwick
