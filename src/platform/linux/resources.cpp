#include "platform/resources.h"

#include <malloc.h>
#include <sys/resource.h>

#include <limits>

namespace tarnwick::platform {

std::uint64_t open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return limit.rlim_cur;
}

void release_free_memory() {
    // glibc raises its threshold for serving blocks from their own mappings each time such
    // a block is freed, up to 32 MiB; after a few large blocks (a listing's entries, a burst's
    // buffers) they come from the threads' heaps instead, whose tops malloc_trim does not
    // shrink. A fixed threshold keeps large blocks in mappings that go back when freed.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    ::malloc_trim(0);
}

}  // namespace tarnwick::platform
