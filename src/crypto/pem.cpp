/*
 * Reads and writes PEM text. Reading is one pass over the lines that tracks the open section,
 * collects its body and decodes it at the matching END; the key and certificate lookups then
 * filter the resulting sections by label. Bad sections are dropped silently, so callers see an
 * empty result rather than an error.
 */
#include "crypto/pem.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "crypto/base64.h"

namespace tarnwick::crypto {
namespace {

constexpr std::string_view dashes = "-----";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim_right(std::string_view s) {
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// The label of a "-----<keyword> label-----" line, or none.
std::optional<std::string_view> boundary_label(std::string_view line, std::string_view keyword) {
    // The keyword includes its trailing space, so the label starts right after it: "-----BEGIN
    // CERTIFICATE-----" gives "CERTIFICATE".
    if (!line.starts_with(dashes) || !line.substr(dashes.size()).starts_with(keyword)) return std::nullopt;
    line.remove_prefix(dashes.size() + keyword.size());
    if (!line.ends_with(dashes)) return std::nullopt;
    line.remove_suffix(dashes.size());
    return line;
}

}  // namespace

std::vector<PemSection> pem_sections(std::string_view text) {
    std::vector<PemSection> sections;
    // The label is a view into the caller's text, which stays valid while `text` itself is
    // shortened line by line.
    std::optional<std::string_view> open_label;  // inside a section with this label
    std::string body;
    bool broken = false;

    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // Trimming also removes the '\r' of CRLF line ends, which would otherwise hide the closing
        // dashes.
        const std::string_view line = trim_right(text.substr(0, end));
        // The last line may lack a newline; emptying the text then ends the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

        if (auto label = boundary_label(line, "BEGIN ")) {
            // A BEGIN inside a section abandons the unfinished one.
            open_label = *label;
            body.clear();
            broken = false;
            continue;
        }
        if (!open_label) continue;
        if (auto label = boundary_label(line, "END ")) {
            if (*label == *open_label && !broken) {
                // An empty body does not decode, so a section with nothing in it is skipped too.
                if (auto der = base64_decode(body)) sections.push_back({std::string(*open_label), std::move(*der)});
            }
            // Any END line closes the section, even one with the wrong label; later lines are
            // ignored until the next BEGIN.
            open_label.reset();
            continue;
        }
        // Encapsulated headers belong to encrypted legacy keys, which we cannot use.
        if (line.find(':') != std::string_view::npos) broken = true;
        // The decoder accepts no whitespace, so it is removed here.
        for (const char c : line) {
            if (!is_space(c)) body.push_back(c);
        }
    }
    return sections;
}

std::optional<PrivateKeyDer> first_private_key(std::string_view text) {
    // Text order decides, not the form of the key. Other sections, such as a certificate placed
    // before the key, are passed over.
    for (PemSection& section : pem_sections(text)) {
        if (section.label == "PRIVATE KEY") return PrivateKeyDer{PrivateKeyForm::pkcs8, std::move(section.der)};
        if (section.label == "RSA PRIVATE KEY") return PrivateKeyDer{PrivateKeyForm::pkcs1, std::move(section.der)};
        if (section.label == "EC PRIVATE KEY") return PrivateKeyDer{PrivateKeyForm::sec1, std::move(section.der)};
    }
    return std::nullopt;
}

std::vector<Der> certificates(std::string_view text) {
    std::vector<Der> found;
    for (PemSection& section : pem_sections(text)) {
        if (section.label == "CERTIFICATE") found.push_back(std::move(section.der));
    }
    return found;
}

std::string to_pem(std::string_view label, const Der& der) {
    const std::string base64 = base64_encode(der);
    std::string out;
    // The boundary lines take 32 characters besides the two labels, and a partial last line adds
    // one newline, so 40 covers both.
    out.reserve(base64.size() + base64.size() / 64 + 2 * label.size() + 40);
    out.append("-----BEGIN ").append(label).append("-----\n");
    for (std::size_t i = 0; i < base64.size(); i += 64) {
        // append stops at the end of the string: 136 characters become lines of 64, 64 and 8.
        out.append(base64, i, 64).push_back('\n');
    }
    out.append("-----END ").append(label).append("-----\n");
    return out;
}

}  // namespace tarnwick::crypto
