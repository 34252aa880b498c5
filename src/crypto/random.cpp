/*
 * Fills a buffer with random bytes from OpenSSL, piece by piece when it is large.
 */
#include "crypto/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace tarnwick::crypto {

Result<void> fill_random(std::span<std::uint8_t> out) {
    // RAND_bytes takes an int length.
    while (!out.empty()) {
        const std::size_t chunk = std::min<std::size_t>(out.size(), INT_MAX);
        if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
            return fail("Failed to generate random bytes: the generator is not seeded");
        }
        out = out.subspan(chunk);
    }
    // An empty span gets here without asking the generator for anything.
    return {};
}

}  // namespace tarnwick::crypto
