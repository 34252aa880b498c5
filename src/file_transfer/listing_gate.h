#pragma once

// Takes turns for directory listings. Brings in Asio.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/channel.h"

namespace tarnwick {

// A listing holds every entry of its directory, then their encoding, at once: a few
// dozen MiB for a huge folder. Only `concurrent` listings hold theirs at a time; the
// others wait their turn, holding nothing but their request.
class ListingGate {
public:
    static constexpr std::size_t default_concurrent = 2;

    explicit ListingGate(std::size_t concurrent = default_concurrent) : concurrent_(concurrent) {}

    // Gives its place back when destroyed, unless leave() did.
    class Place {
    public:
        explicit Place(ListingGate* gate) : gate_(gate) {}
        Place(Place&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
        Place& operator=(Place&&) = delete;
        ~Place() { (void)leave(); }
        // True when no other listing holds a place or waits for one.
        bool leave() { return gate_ ? std::exchange(gate_, nullptr)->leave() : false; }

    private:
        ListingGate* gate_;
    };

    // A place once one is free; nothing when the wait was cancelled. The gate must
    // outlive the place.
    boost::asio::awaitable<std::optional<Place>> enter() {
        auto places = this->places(co_await boost::asio::this_coro::executor);
        ++listings_;
        if (!co_await places->send(true)) {
            --listings_;
            co_return std::nullopt;
        }
        co_return Place(this);
    }

private:
    // The places are room in a channel: entering sends into it, leaving takes one out.
    std::shared_ptr<BoundedChannel<bool>> places(const boost::asio::any_io_executor& executor) {
        std::lock_guard lock(mutex_);
        if (!places_) places_ = std::make_shared<BoundedChannel<bool>>(executor, concurrent_);
        return places_;
    }

    bool leave() {
        const bool last = --listings_ == 0;
        std::shared_ptr<BoundedChannel<bool>> places;
        {
            std::lock_guard lock(mutex_);
            places = places_;
        }
        (void)places->try_receive();
        return last;
    }

    const std::size_t concurrent_;
    std::mutex mutex_;
    std::shared_ptr<BoundedChannel<bool>> places_;
    // Those inside and those waiting.
    std::atomic<std::size_t> listings_{0};
};

}  // namespace tarnwick
