#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace boost::asio {
class thread_pool;
}

namespace tarnwick {

// A fixed set of threads for work that blocks (disk, account database), kept apart from
// the runtime's threads so that a slow disk stalls no session. Destruction waits for the
// work in hand.
class BlockingPool {
public:
    explicit BlockingPool(std::size_t threads);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    boost::asio::any_io_executor executor() const;

private:
    std::unique_ptr<boost::asio::thread_pool> pool_;
};

namespace blocking_detail {
// co_spawn wants a default-constructible result, which Result<T> need not be.
template <typename F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> call(F f) {
    co_return f();
}
}  // namespace blocking_detail

// Runs `work` on `pool` and resumes the caller on its own executor with the result.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(const boost::asio::any_io_executor& pool, F work) {
    auto task = blocking_detail::call(std::move(work));
    auto done = co_await boost::asio::co_spawn(pool, std::move(task), boost::asio::use_awaitable);
    co_return std::move(*done);
}

}  // namespace tarnwick
