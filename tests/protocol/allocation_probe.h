#pragma once

#include <cstddef>

namespace tarnwick::test {

// Records the largest single heap request made by this thread while alive. Lets a test
// show that a decoder sizes its buffers by the input it has, not by what a length
// field claims.
class AllocationProbe {
public:
    AllocationProbe();
    ~AllocationProbe();
    AllocationProbe(const AllocationProbe&) = delete;
    AllocationProbe& operator=(const AllocationProbe&) = delete;

    std::size_t largest() const;
};

}  // namespace tarnwick::test
