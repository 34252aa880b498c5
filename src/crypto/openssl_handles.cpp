/*
 * Drains OpenSSL's per-thread error queue into one line, which is why callers clear that queue
 * before the work they report on.
 */
#include "crypto/openssl_handles.h"

#include <openssl/err.h>

namespace tarnwick::crypto {

std::string openssl_error_text() {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text.empty() ? "unknown OpenSSL error" : text;
}

}  // namespace tarnwick::crypto
