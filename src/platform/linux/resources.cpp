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

void release_free_memory() { ::malloc_trim(0); }

}  // namespace tarnwick::platform
