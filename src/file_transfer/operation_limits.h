#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tarnwick {

// How many file operations may be under way at once, per session and in all. Each one
// holds a descriptor, a stream and up to a listing's bytes, so a session that opens them
// faster than they finish (or never finishes them) must meet a wall. Shared by every
// transport, so the total holds whichever way the sessions came.
class OperationLimits : public std::enable_shared_from_this<OperationLimits> {
public:
    static constexpr std::size_t default_per_session = 8;
    static constexpr std::size_t default_total = 64;

    // Holds one place until destroyed.
    class Ticket {
    public:
        Ticket(std::shared_ptr<OperationLimits> limits, std::uint64_t session)
            : limits_(std::move(limits)), session_(session) {}
        Ticket(Ticket&& other) noexcept : limits_(std::move(other.limits_)), session_(other.session_) {}
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket() {
            if (limits_) limits_->release(session_);
        }

    private:
        std::shared_ptr<OperationLimits> limits_;
        std::uint64_t session_;
    };

    explicit OperationLimits(std::size_t per_session = default_per_session, std::size_t total = default_total)
        : per_session_(per_session), total_(total) {}

    // A place for one more operation of `session`, or why there is none.
    struct Admission {
        std::optional<Ticket> ticket;
        std::string refusal;
    };
    Admission admit(std::uint64_t session);

    std::size_t under_way() const;

private:
    void release(std::uint64_t session);

    const std::size_t per_session_;
    const std::size_t total_;
    mutable std::mutex mutex_;
    // Only sessions with an operation under way: the map does not grow with sessions.
    std::map<std::uint64_t, std::size_t> by_session_;
    std::size_t under_way_ = 0;
};

}  // namespace tarnwick
