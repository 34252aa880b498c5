/*
 * Reads the system's name and version from an os-release file. parse() starts from the unknown
 * defaults and overwrites each one only with a usable value, so a damaged line costs at most its
 * own field.
 */
#include "platform/os_info.h"

#include <optional>
#include <string_view>

#include "platform/secret_file.h"
#include "core/utf8.h"

namespace tarnwick::platform {
namespace {

// A value of os-release's shell-like syntax: bare, or in single or double quotes,
// where a backslash inside double quotes escapes one of $ " \ `.
std::optional<std::string> unquote(std::string_view raw) {
    // Keeps front() off an empty view; parse() then ignores the empty value.
    if (raw.empty()) return std::string();
    const char quote = raw.front();
    if (quote != '"' && quote != '\'') return std::string(raw);
    // A lone quote is both the first and the last character, so the length is tested before one is
    // cut from each end.
    if (raw.size() < 2 || raw.back() != quote) return std::nullopt;
    raw = raw.substr(1, raw.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        // Other backslashes stay: between double quotes, A\$B\C becomes A$B\C.
        if (quote == '"' && c == '\\' && i + 1 < raw.size()) {
            const char next = raw[i + 1];
            if (next == '$' || next == '"' || next == '\\' || next == '`') {
                out.push_back(next);
                ++i;
                continue;
            }
        }
        out.push_back(c);
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::optional<OsInfo> parse(const std::filesystem::path& file) {
    auto text = read_regular_file(file);
    if (!text) return std::nullopt;
    OsInfo info{unknown_os_name, unknown_os_version};
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = trim(rest.substr(0, end));
        // A last line without a newline is still handled, and leaves nothing to go on with.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, eq);
        std::string* field = key == "PRETTY_NAME" ? &info.name : key == "VERSION_ID" ? &info.version : nullptr;
        if (!field) continue;
        auto value = unquote(line.substr(eq + 1));
        // A key given twice ends up with its last usable value.
        if (value && !value->empty() && is_valid_utf8(*value)) *field = std::move(*value);
    }
    return info;
}

}  // namespace

OsInfo os_info_from(const std::filesystem::path& os_release) {
    return parse(os_release).value_or(OsInfo{unknown_os_name, unknown_os_version});
}

OsInfo os_info() {
    // The second file is read only when the first cannot be; a readable first file that lacks both
    // keys still answers, with the defaults.
    if (auto info = parse("/etc/os-release")) return *info;
    return os_info_from("/usr/lib/os-release");
}

}  // namespace tarnwick::platform
