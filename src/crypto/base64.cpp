/*
 * Turns bytes into base64 text and standard base64 text back into bytes. Both public encoders run
 * one loop that differs only in alphabet and padding. The decoder builds its lookup table from the
 * standard alphabet the encoder also uses, so the two directions stay in step.
 */
#include "crypto/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace tarnwick::crypto {
namespace {

constexpr std::string_view standard_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const unsigned char> bytes, std::string_view alphabet, bool pad) {
    std::string out;
    // Rounds up to whole groups of three: 4 bytes reserve 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16;
        if (n > 1) group |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
        if (n > 2) group |= bytes[i + 2];
        // n bytes carry n + 1 characters of information.
        for (std::size_t k = 0; k < 4; ++k) {
            // Six bits are taken at a time from the top of the 24-bit group. The single byte 0x4D
            // gives group 0x4D0000, so indexes 19 and 16, "TQ", followed by "==" when padding is
            // wanted.
            if (k <= n) out.push_back(alphabet[(group >> (18 - 6 * k)) & 0x3F]);
            else if (pad) out.push_back('=');
        }
    }
    return out;
}

}  // namespace

std::string base64_encode(std::span<const unsigned char> bytes) { return encode(bytes, standard_alphabet, true); }

std::string base64url_encode(std::span<const unsigned char> bytes) { return encode(bytes, url_alphabet, false); }

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::array<int, 256> value{};
    // Zero is the value of 'A', so characters outside the alphabet need a negative mark.
    value.fill(-1);
    for (std::size_t i = 0; i < standard_alphabet.size(); ++i) {
        value[static_cast<unsigned char>(standard_alphabet[i])] = static_cast<int>(i);
    }
    std::size_t padding = 0;
    if (text.ends_with("==")) {
        padding = 2;
    } else if (text.ends_with('=')) {
        padding = 1;
    }
    std::vector<unsigned char> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            int v = value[static_cast<unsigned char>(c)];
            // '=' has no table entry and counts as zero bits only in the closing positions counted
            // above; anywhere else it stays negative and rejects the whole text.
            if (c == '=' && last && j >= 4 - padding) v = 0;
            if (v < 0) return std::nullopt;
            group = (group << 6) | static_cast<std::uint32_t>(v);
        }
        out.push_back(static_cast<unsigned char>(group >> 16));
        // Each '=' in the last group stands for one byte that was never there: "TQ==" yields one
        // byte, not three.
        if (!last || padding < 2) out.push_back(static_cast<unsigned char>(group >> 8));
        if (!last || padding < 1) out.push_back(static_cast<unsigned char>(group));
    }
    return out;
}

}  // namespace tarnwick::crypto
