/*
 * Checks the start of the path and looks for a NUL, then splits the rest into components, using
 * the result as a stack that ".." pops; "" and "/" both give an empty list.
 */
#include "file_transfer/home_path.h"

#include <string>

namespace tarnwick {
namespace {

constexpr const char* refused = "Permission denied";

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

Result<platform::HomePath> map_home_path(std::string_view path) {
    if (path.starts_with('/')) path.remove_prefix(1);
    // Whatever still starts at a root, a drive or a server does not stay below the home
    // directory.
    if (!path.empty() && is_separator(path.front())) return fail(refused);
    // Tested after the leading "/" is gone, so "/C:/x" is refused like "C:x".
    if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') return fail(refused);
    if (path.find('\0') != std::string_view::npos) return fail(refused);

    platform::HomePath components;
    while (!path.empty()) {
        std::size_t end = 0;
        while (end < path.size() && !is_separator(path[end])) ++end;
        const std::string_view component = path.substr(0, end);
        // The last component has no separator after it, and removing end + 1 would run past the
        // view.
        path.remove_prefix(end == path.size() ? end : end + 1);
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            // "a/../../b" pops "a", then finds nothing left to pop and is refused.
            if (components.empty()) return fail(refused);
            components.pop_back();
            continue;
        }
        components.emplace_back(component);
    }
    return components;
}

}  // namespace tarnwick
