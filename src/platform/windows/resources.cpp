#include "platform/resources.h"

#include <malloc.h>

namespace tarnwick::platform {

// Windows has no descriptor limit like RLIMIT_NOFILE: sockets and files are kernel
// handles, of which a process may hold up to 2^24 (the documented per-process maximum).
std::uint64_t open_file_limit() { return std::uint64_t{1} << 24; }

// The C runtime's heap keeps freed blocks; _heapmin hands the unused ones back.
void release_free_memory() { ::_heapmin(); }

}  // namespace tarnwick::platform
