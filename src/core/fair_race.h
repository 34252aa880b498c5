#pragma once

// Waiting for the first of several events, fairly. Brings in Asio.

#include <algorithm>
#include <exception>
#include <random>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick {

// Races event sources round after round. Each round starts the sources in random order,
// so that when several are ready the one taken is drawn at random and none starves the
// others. The race runs on a strand: every source is waiting before any can win, and the
// losers are cancelled before they can complete on their own. A source must leave what
// it has not delivered in place when cancelled (BoundedChannel, MessageReader and timers
// do); a loser that completed anyway still reports its result.
class FairRace {
public:
    explicit FairRace(const boost::asio::any_io_executor& executor)
        : strand_(boost::asio::make_strand(executor)), random_(std::random_device{}()) {}

    // Every source's result, the winner's first, then the others in the order they
    // completed. `T` must be default-constructible. A fault of the winner is rethrown;
    // a loser's fault is its cancellation's doing and is dropped.
    template <typename T>
    boost::asio::awaitable<std::vector<T>> first_of(std::vector<boost::asio::awaitable<T>> sources) {
        auto round = run_round(std::move(sources));
        auto results = co_await boost::asio::co_spawn(strand_, std::move(round), boost::asio::use_awaitable);
        co_return results;
    }

private:
    template <typename T>
    boost::asio::awaitable<std::vector<T>> run_round(std::vector<boost::asio::awaitable<T>> sources) {
        namespace asio = boost::asio;
        std::shuffle(sources.begin(), sources.end(), random_);
        using Source = decltype(asio::co_spawn(strand_, std::declval<asio::awaitable<T>>(), asio::deferred));
        std::vector<Source> started;
        for (auto& source : sources) started.push_back(asio::co_spawn(strand_, std::move(source), asio::deferred));
        auto group = asio::experimental::make_parallel_group(std::move(started));
        auto [order, faults, values] =
            co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (faults[order[0]]) std::rethrow_exception(faults[order[0]]);
        std::vector<T> results;
        for (const std::size_t index : order) results.push_back(std::move(values[index]));
        co_return results;
    }

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    std::mt19937 random_;
};

}  // namespace tarnwick
