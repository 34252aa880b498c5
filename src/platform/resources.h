#pragma once

#include <cstdint>

namespace tarnwick::platform {

// How many descriptors (files, sockets) this process may hold open at once: the soft
// limit, which is what opening one more is checked against.
std::uint64_t open_file_limit();

// Hands the allocator's free memory back to the system. The allocator keeps what a burst
// freed for reuse, so resident memory would otherwise stay at the burst's peak. Also makes
// the allocator give large blocks back as they are freed from then on: calling it once at
// the start keeps later bursts from leaving their large blocks behind.
void release_free_memory();

}  // namespace tarnwick::platform
