#pragma once

#include <atomic>
#include <memory>
#include <utility>

namespace tarnwick {

// A value with many readers and one writer that replaces it whole. Readers keep the
// snapshot they loaded alive for as long as they hold it.
template <typename T>
class AtomicValue {
public:
    // Empty (load() gives null) until the first store.
    AtomicValue() = default;
    explicit AtomicValue(T initial) : value_(std::make_shared<const T>(std::move(initial))) {}

    std::shared_ptr<const T> load() const { return value_.load(std::memory_order_acquire); }
    void store(T next) { value_.store(std::make_shared<const T>(std::move(next)), std::memory_order_release); }
    void store(std::shared_ptr<const T> next) { value_.store(std::move(next), std::memory_order_release); }

private:
    std::atomic<std::shared_ptr<const T>> value_;
};

}  // namespace tarnwick
