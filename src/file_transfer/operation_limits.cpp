/*
 * Counts operations under one mutex, in total and per session: admit raises both counts and
 * returns a ticket, whose destruction lowers them through release.
 */
#include "file_transfer/operation_limits.h"

#include <fmt/format.h>

namespace tarnwick {

OperationLimits::Admission OperationLimits::admit(std::uint64_t session) {
    std::lock_guard lock(mutex_);
    if (under_way_ >= total_) {
        return {std::nullopt, fmt::format("Too many file operations under way on this computer (at most {})", total_)};
    }
    // Creates a zero count for a new session, so the total is checked first and a refusal there
    // adds no entry.
    std::size_t& mine = by_session_[session];
    if (mine >= per_session_) {
        return {std::nullopt, fmt::format("Too many file operations at once (at most {} per session)", per_session_)};
    }
    ++mine;
    ++under_way_;
    // The ticket shares ownership, so this object must already be held by a shared_ptr.
    return {Ticket(shared_from_this(), session), {}};
}

std::size_t OperationLimits::under_way() const {
    std::lock_guard lock(mutex_);
    return under_way_;
}

void OperationLimits::release(std::uint64_t session) {
    std::lock_guard lock(mutex_);
    --under_way_;
    auto found = by_session_.find(session);
    if (found != by_session_.end() && --found->second == 0) by_session_.erase(found);
}

}  // namespace tarnwick
