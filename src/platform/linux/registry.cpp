/*
 * Keeps registry keys as directories and string values as files below a root directory. Reads and
 * writes share one path: split the key path, put the hive's directory in front, walk down one
 * directory at a time with open_key(), then look for the value's file with find_entry(). Names are
 * escaped for the file system and matched without regard to ASCII letter case. Nothing is cached
 * between calls, so each one sees the tree as it is on disk.
 */
#include "platform/linux/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/fd_io.h"
#include "platform/linux/replace_file_at.h"
#include "platform/linux/unique_fd.h"
#include "core/utf8.h"

namespace tarnwick::platform {
namespace {

// The dot keeps values and keys apart in one directory, since encode_name() escapes dots: value
// Port is stored as Port.value, while a key called Port.value becomes Port%2Evalue.
constexpr std::string_view value_suffix = ".value";

std::string_view hive_name(RegistryHive hive) {
    switch (hive) {
        case RegistryHive::local_machine: return "HKEY_LOCAL_MACHINE";
    }
    return "HKEY_LOCAL_MACHINE";
}

// encode_name() and decode_name() must agree on this set; changing it makes entries already stored
// under the old rule unreadable.
bool kept_verbatim(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Escapes each byte outside the kept set as % and two uppercase hex digits, so a.b becomes a%2Eb.
// Slashes and dots are escaped too, so no name can act as a path or as the parent directory.
std::string encode_name(std::string_view name) {
    static constexpr char hex_digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (kept_verbatim(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex_digits[c >> 4]);
            out.push_back(hex_digits[c & 0x0F]);
        }
    }
    return out;
}

// Lowercase digits are refused because encode_name() writes uppercase ones only.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The name that encode_name turned into `stored`, or none for entries that it cannot
// have made (temporary files, anything an administrator dropped in by hand).
std::optional<std::string> decode_name(std::string_view stored) {
    if (stored.empty()) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const char c = stored[i];
        if (kept_verbatim(static_cast<unsigned char>(c))) {
            out.push_back(c);
            continue;
        }
        // A % needs two characters after it: in "%4" the index i + 2 equals the size, so the entry
        // is refused.
        if (c != '%' || i + 2 >= stored.size()) return std::nullopt;
        const int high = hex_digit(stored[i + 1]);
        const int low = hex_digit(stored[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        const auto byte = static_cast<unsigned char>(high * 16 + low);
        // %41 stands for A, which is stored as itself; accepting both would give one name two
        // files.
        if (kept_verbatim(byte)) return std::nullopt;  // not the canonical form
        out.push_back(static_cast<char>(byte));
        i += 2;
    }
    return out;
}

// Folds ASCII letters only and ignores the locale; bytes of other UTF-8 characters must match
// exactly.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// Cuts the path at backslashes: SOFTWARE\Quenfold\Tarnwick gives three parts.
Result<std::vector<std::string>> split_key_path(std::string_view key_path) {
    std::vector<std::string> parts;
    for (;;) {
        const std::size_t cut = key_path.find('\\');
        const std::string_view part = key_path.substr(0, cut);
        // An empty part comes from an empty path, a leading or trailing backslash, or two in a
        // row; all of these fail.
        if (part.empty()) return fail(fmt::format("Invalid registry key path: {}", key_path));
        parts.emplace_back(part);
        if (cut == std::string_view::npos) return parts;
        key_path.remove_prefix(cut + 1);
    }
}

enum class EntryKind { key, value };

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// The stored file name of the entry that holds key or value `name` in the directory
// `dir`, compared without letter case. Several spellings can only exist if someone
// wrote them by hand; the first in byte order wins so that reads are repeatable.
Result<std::optional<std::string>> find_entry(int dir, std::string_view name, EntryKind kind) {
    // closedir() also closes the descriptor it was given, so the listing runs on a duplicate and
    // `dir` stays open for the caller. The duplicate shares its read position with `dir`, hence
    // the rewind below.
    const int listing_fd = ::dup(dir);
    if (listing_fd < 0) return fail(errno_text(errno));
    std::unique_ptr<DIR, DirCloser> listing(::fdopendir(listing_fd));
    if (!listing) {
        // Saved first because close() may overwrite errno. The descriptor is still ours to close,
        // as a failed fdopendir() does not take it.
        const int error = errno;
        ::close(listing_fd);
        return fail(errno_text(error));
    }
    ::rewinddir(listing.get());
    std::optional<std::string> found;
    errno = 0;
    while (const dirent* entry = ::readdir(listing.get())) {
        std::string_view stored = entry->d_name;
        if (kind == EntryKind::value) {
            if (!stored.ends_with(value_suffix)) continue;
            stored.remove_suffix(value_suffix.size());
        }
        // For a key, a file such as Port.value drops out here, since its bare dot cannot be
        // decoded.
        const auto decoded = decode_name(stored);
        if (!decoded || !same_name(*decoded, name)) continue;
        struct stat st{};
        if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const bool fits = kind == EntryKind::key ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
        if (!fits) continue;
        // Of PORT.value and Port.value the first wins, as 'O' sorts before 'o'.
        if (!found || *found > entry->d_name) found = std::string(entry->d_name);
    }
    if (errno != 0) return fail(errno_text(errno));
    return found;
}

UniqueFd open_directory_at(int dir, const std::string& name) {
    return UniqueFd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Opens (or with `create`, creates) the key directory for `names` below the store's
// root. An empty result means the key does not exist and `create` was false.
Result<UniqueFd> open_key(const std::filesystem::path& root, const std::vector<std::string>& names, bool create) {
    if (create) {
        std::error_code ec;
        std::filesystem::create_directories(root, ec);
        if (ec) return fail(fmt::format("Failed to create {}: {}", root.string(), ec.message()));
    }
    // The root itself may be a symbolic link; the key directories below it may not.
    UniqueFd current(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current) {
        // Only a missing root means that the key does not exist; other errors, such as denied
        // access, are reported.
        if (errno == ENOENT && !create) return UniqueFd();
        return fail(fmt::format("Failed to open {}: {}", root.string(), errno_text(errno)));
    }
    for (const std::string& name : names) {
        auto stored = find_entry(current.get(), name, EntryKind::key);
        if (!stored) return std::unexpected(std::move(stored.error()));
        if (!*stored) {
            if (!create) return UniqueFd();
            const std::string fresh = encode_name(name);
            // EEXIST is let through: another writer may have made the directory since the lookup,
            // and the second lookup settles what is there.
            if (::mkdirat(current.get(), fresh.c_str(), 0755) != 0 && errno != EEXIST) {
                return fail(fmt::format("Failed to create registry key {}: {}", name, errno_text(errno)));
            }
            // Make the new directory entry as durable as the value that follows.
            ::fsync(current.get());
            // Another writer may have created another spelling first; use whatever is there now.
            stored = find_entry(current.get(), name, EntryKind::key);
            if (!stored) return std::unexpected(std::move(stored.error()));
            // Reached when the name is taken by something that is not a directory, which
            // find_entry() does not return for a key.
            if (!*stored) return fail(fmt::format("Failed to create registry key {}: entry is not a directory", name));
        }
        UniqueFd next = open_directory_at(current.get(), **stored);
        if (!next) return fail(fmt::format("Failed to open registry key {}: {}", name, errno_text(errno)));
        current = std::move(next);
    }
    return current;
}

// Makes the hive the topmost directory, so it is looked up and created like any other key.
std::vector<std::string> key_names(RegistryHive hive, std::vector<std::string> path) {
    path.insert(path.begin(), std::string(hive_name(hive)));
    return path;
}

Result<void> check_value_name(std::string_view value_name) {
    if (value_name.empty()) return fail("Invalid registry value name: empty");
    return {};
}

}  // namespace

// A relative path, so each read or write resolves it against the working directory of that moment.
RegistryStore RegistryStore::system() { return RegistryStore("registry"); }

RegistryStore::RegistryStore(std::filesystem::path root) : root_(std::move(root)) {}

Result<std::optional<std::string>> RegistryStore::read_string(RegistryHive hive, std::string_view key_path,
                                                              std::string_view value_name) const {
    auto path = split_key_path(key_path);
    if (!path) return std::unexpected(std::move(path.error()));
    if (auto checked = check_value_name(value_name); !checked) return std::unexpected(std::move(checked.error()));
    auto key = open_key(root_, key_names(hive, std::move(*path)), false);
    if (!key) return std::unexpected(std::move(key.error()));
    // A missing key and a missing value both give an empty optional; a failed Result is kept for
    // real errors.
    if (!*key) return std::optional<std::string>();

    auto stored = find_entry(key->get(), value_name, EntryKind::value);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return std::optional<std::string>();

    const auto failed = [&](const std::string& why) {
        return fail(fmt::format("Failed to read registry value {}: {}", value_name, why));
    };
    // O_NONBLOCK keeps the open from hanging if the entry has become a FIFO since the lookup; the
    // fstat() below then turns it down.
    UniqueFd file(::openat(key->get(), (*stored)->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) return failed(errno_text(errno));
    struct stat st{};
    if (::fstat(file.get(), &st) != 0) return failed(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return failed("not a regular file");
    auto text = read_all(file.get());
    if (!text) return failed(text.error().message());
    // The same rule as in write_string(), applied again because the file may have been edited by
    // hand.
    if (text->find('\0') != std::string::npos || !is_valid_utf8(*text)) return failed("not a string");
    return std::optional<std::string>(std::move(*text));
}

Result<void> RegistryStore::write_string(RegistryHive hive, std::string_view key_path, std::string_view value_name,
                                         std::string_view value) const {
    auto path = split_key_path(key_path);
    if (!path) return std::unexpected(std::move(path.error()));
    if (auto checked = check_value_name(value_name); !checked) return std::unexpected(std::move(checked.error()));
    const auto failed = [&](const std::string& why) {
        return fail(fmt::format("Failed to write registry value {}: {}", value_name, why));
    };
    // Checked before open_key(), so a refused value leaves no new key directories behind.
    if (value.find('\0') != std::string_view::npos || !is_valid_utf8(value)) return failed("not a string");

    auto key = open_key(root_, key_names(hive, std::move(*path)), true);
    if (!key) return std::unexpected(std::move(key.error()));
    const int dir = key->get();

    auto existing = find_entry(dir, value_name, EntryKind::value);
    if (!existing) return std::unexpected(std::move(existing.error()));
    // An existing spelling is kept: writing "port" when Port.value is there replaces that file,
    // where a second spelling would leave two files for one value.
    const std::string target = existing->value_or(encode_name(value_name) + std::string(value_suffix));

    if (auto replaced = replace_file_at(dir, target, value, 0644); !replaced) {
        return failed(replaced.error().message());
    }
    return {};
}

}  // namespace tarnwick::platform
