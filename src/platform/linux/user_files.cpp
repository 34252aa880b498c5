#include "platform/user_files.h"
#include "platform/linux/file_user.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/panic.h"
#include "core/utf8.h"
#include "platform/console_user.h"
#include "platform/linux/fd_io.h"
#include "platform/linux/unique_fd.h"

namespace tarnwick::platform {
namespace {

// The file-system identity of the calling thread: who it opens, creates and lists files
// as. Only this thread changes: fsuid and fsgid are per thread by nature, and the
// supplementary groups are set with the raw system call because the C library's
// setgroups() changes every thread of the process.
struct Credentials {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

Result<void> set_thread_groups(const std::vector<gid_t>& groups) {
    if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0) return fail(errno_text(errno));
    return {};
}

std::vector<gid_t> thread_groups() {
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
    groups.resize(static_cast<std::size_t>(std::max(count, 0)));
    return groups;
}

// setfsuid/setfsgid report no errors; asking with an invalid id returns the current one.
uid_t current_fsuid() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }
gid_t current_fsgid() { return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))); }

// Acts as `user` on this thread until destroyed. Blocking-pool threads only: a thread
// that went back to the runtime with another identity would do the service's work with
// the user's rights.
class AssumedIdentity {
public:
    static Result<std::optional<AssumedIdentity>> assume(const Credentials& user) {
        // A service that already runs as the user has nothing to change; one that runs as
        // another unprivileged account cannot act for the user at all.
        if (::geteuid() == user.uid) return std::optional<AssumedIdentity>();
        if (::geteuid() != 0) return fail("The service cannot act as the console user");
        Credentials saved{current_fsuid(), current_fsgid(), thread_groups()};
        if (auto groups = set_thread_groups(user.groups); !groups) {
            return std::unexpected(groups.error().context("Failed to take the console user's groups"));
        }
        ::setfsgid(user.gid);
        ::setfsuid(user.uid);
        std::optional<AssumedIdentity> assumed(AssumedIdentity(std::move(saved)));
        if (current_fsgid() != user.gid || current_fsuid() != user.uid) {
            return fail("Failed to take the console user's identity");
        }
        return assumed;
    }

    AssumedIdentity(AssumedIdentity&& other) noexcept : saved_(std::move(other.saved_)), active_(other.active_) {
        other.active_ = false;
    }
    AssumedIdentity& operator=(AssumedIdentity&&) = delete;

    ~AssumedIdentity() {
        if (!active_) return;
        // Back to the service's identity first, which also gives back the file-system
        // capabilities the user's fsuid took away.
        ::setfsuid(saved_.uid);
        ::setfsgid(saved_.gid);
        if (current_fsuid() != saved_.uid || current_fsgid() != saved_.gid || !set_thread_groups(saved_.groups)) {
            panic("Failed to give up the console user's identity on a file transfer thread");
        }
    }

private:
    explicit AssumedIdentity(Credentials saved) : saved_(std::move(saved)) {}

    Credentials saved_;
    bool active_ = true;
};

// A path failure as the client is told it: a path that left the home directory is
// refused like any other access the user may not make.
Error path_error(int error) { return Error(error == EXDEV ? user_files_error::outside_home : errno_text(error)); }

std::string relative(const HomePath& path) {
    if (path.empty()) return ".";
    std::string joined;
    for (const auto& component : path) {
        if (!joined.empty()) joined += '/';
        joined += component;
    }
    return joined;
}

// Opens `path` below `dir` with the kernel keeping the whole resolution, symbolic links
// included, beneath `dir`.
Result<UniqueFd> open_strictly_beneath(int dir, const std::string& path, std::uint64_t flags, mode_t mode) {
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    how.mode = mode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename elsewhere raced with a ".." of a link; the kernel asks for a retry.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
        if (fd >= 0) return UniqueFd(static_cast<int>(fd));
        if (errno != EINTR && errno != EAGAIN) break;
    }
    return std::unexpected(path_error(errno));
}

// Where the open file `fd` is, from the root.
std::optional<std::string> location_of(int fd) {
    std::string location(4096, '\0');
    const ssize_t length =
        ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), location.data(), location.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= location.size()) return std::nullopt;
    location.resize(static_cast<std::size_t>(length));
    return location;
}

// Opens `path` below `dir`, following links wherever they lead as long as the end is
// inside `dir`. The kernel's check refuses an absolute link (and one that climbs out and
// back in) even when it ends inside; such a path is resolved in full, and the place it
// leads to is opened again by its own path beneath `dir`, so whatever is swapped in
// meanwhile is held inside `dir` all the same.
Result<UniqueFd> open_beneath(int dir, const std::string& path, std::uint64_t flags, mode_t mode = 0) {
    auto opened = open_strictly_beneath(dir, path, flags, mode);
    if (opened || errno != EXDEV) return opened;
    const UniqueFd target(::openat(dir, path.c_str(), O_PATH | O_CLOEXEC));
    const auto where = target ? location_of(target.get()) : std::nullopt;
    const auto base = location_of(dir);
    if (!where || !base) return fail(user_files_error::outside_home);
    if (*where == *base) return open_strictly_beneath(dir, ".", flags, mode);
    const std::string prefix = base->ends_with('/') ? *base : *base + "/";
    if (!where->starts_with(prefix)) return fail(user_files_error::outside_home);
    return open_strictly_beneath(dir, where->substr(prefix.size()), flags, mode);
}

std::uint64_t seconds_since_epoch(const timespec& time) {
    return time.tv_sec > 0 ? static_cast<std::uint64_t>(time.tv_sec) : 0;
}

// A dot name: hidden from listings.
constexpr std::string_view temporary_prefix = ".tarnwick-upload-";
// A temporary file of ours this old that no upload here holds open was left by a crash.
constexpr std::time_t stale_temporary_seconds = 60 * 60;

std::string temporary_name() {
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != sizeof random) random ^= static_cast<std::uint64_t>(::getpid());
    return fmt::format("{}{:016x}", temporary_prefix, random);
}

bool is_temporary_name(std::string_view name) {
    if (!name.starts_with(temporary_prefix)) return false;
    const auto random = name.substr(temporary_prefix.size());
    return random.size() == 16 &&
           std::ranges::all_of(random, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The files this process has open, as device and inode.
std::set<std::pair<dev_t, ino_t>> files_open_here() {
    std::set<std::pair<dev_t, ino_t>> open;
    const std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir("/proc/self/fd"), ::closedir);
    if (!fds) return open;
    while (const dirent* entry = ::readdir(fds.get())) {
        struct stat info{};
        if (entry->d_name[0] != '.' && ::fstatat(::dirfd(fds.get()), entry->d_name, &info, 0) == 0) {
            open.emplace(info.st_dev, info.st_ino);
        }
    }
    return open;
}

// Removes from `dir` the temporary files of uploads that a crash cut short: ours by
// name, regular, untouched for an hour, and held by no upload of this process. A
// directory the user cannot list is left alone.
void remove_stale_temporaries(int dir) {
    UniqueFd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) return;
    const std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(listing.get()), ::closedir);
    if (!entries) return;
    (void)listing.release();
    struct Candidate {
        std::string name;
        dev_t device;
        ino_t inode;
    };
    std::vector<Candidate> stale;
    const std::time_t now = std::time(nullptr);
    while (const dirent* entry = ::readdir(entries.get())) {
        if (!is_temporary_name(entry->d_name)) continue;
        struct stat info{};
        if (::fstatat(::dirfd(entries.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(info.st_mode) || now - info.st_mtim.tv_sec < stale_temporary_seconds) continue;
        stale.push_back({entry->d_name, info.st_dev, info.st_ino});
    }
    if (stale.empty()) return;
    const auto open = files_open_here();
    for (const auto& file : stale) {
        if (!open.contains({file.device, file.inode})) ::unlinkat(dir, file.name.c_str(), 0);
    }
}

// Makes the renames in `dir` durable. A directory the user may not read cannot be
// opened for that, and is left to the file system's own schedule.
Result<void> sync_directory(int dir) {
    const UniqueFd readable(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!readable) return errno == EACCES ? Result<void>() : fail(errno_text(errno));
    if (::fsync(readable.get()) != 0) return fail(errno_text(errno));
    return {};
}

class FileDownload final : public DownloadSource {
public:
    FileDownload(UniqueFd file, std::uint64_t size) : file_(std::move(file)), size_(size) {}

    std::uint64_t size() const override { return size_; }

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        for (;;) {
            const ssize_t n = ::pread(file_.get(), out.data(), out.size(), static_cast<off_t>(offset_));
            if (n >= 0) {
                offset_ += static_cast<std::uint64_t>(n);
                return static_cast<std::size_t>(n);
            }
            if (errno != EINTR) return fail(errno_text(errno));
        }
    }

private:
    UniqueFd file_;
    std::uint64_t size_;
    std::uint64_t offset_ = 0;
};

// The bytes go to a file without a name where the file system allows (O_TMPFILE), so
// that a crash leaves nothing behind; it is named only for the moment before the rename
// that completes it. Elsewhere `temp` names it from the start.
class FileUpload final : public UploadSink {
public:
    FileUpload(std::shared_ptr<const Credentials> user, UniqueFd dir, std::string name, std::string temp, UniqueFd file,
               mode_t mode)
        : user_(std::move(user)), dir_(std::move(dir)), name_(std::move(name)), temp_(std::move(temp)),
          file_(std::move(file)), mode_(mode) {}

    ~FileUpload() override {
        if (committed_ || temp_.empty()) return;
        file_.reset();
        // Only this upload's own file in a directory it holds open goes; if the user's
        // identity cannot be taken the service removes it itself.
        auto identity = AssumedIdentity::assume(*user_);
        ::unlinkat(dir_.get(), temp_.c_str(), 0);
    }

    Result<void> write(std::span<const std::uint8_t> bytes) override {
        return write_all(file_.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }

    Result<void> commit() override {
        auto identity = AssumedIdentity::assume(*user_);
        if (!identity) return std::unexpected(identity.error());
        // Readable by others only now that it is whole.
        if (::fchmod(file_.get(), mode_) != 0 || ::fsync(file_.get()) != 0) return fail(errno_text(errno));
        if (temp_.empty()) {
            if (auto named = give_name(); !named) return named;
        }
        if (file_.close() != 0) return fail(errno_text(errno));
        if (::renameat(dir_.get(), temp_.c_str(), dir_.get(), name_.c_str()) != 0) return fail(errno_text(errno));
        committed_ = true;
        return sync_directory(dir_.get());
    }

private:
    // Links the unnamed file under a temporary name. Through /proc: linking the
    // descriptor itself (AT_EMPTY_PATH) needs a capability the user's identity lacks.
    Result<void> give_name() {
        const std::string self = fmt::format("/proc/self/fd/{}", file_.get());
        for (int attempt = 0; attempt < 16; ++attempt) {
            std::string temp = temporary_name();
            if (::linkat(AT_FDCWD, self.c_str(), dir_.get(), temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                temp_ = std::move(temp);
                return {};
            }
            if (errno != EEXIST) return fail(errno_text(errno));
        }
        return fail("No free temporary file name");
    }

    std::shared_ptr<const Credentials> user_;
    UniqueFd dir_;
    std::string name_;
    // Empty while the file has no name.
    std::string temp_;
    UniqueFd file_;
    mode_t mode_;
    bool committed_ = false;
};

class HomeFiles final : public UserFiles {
public:
    HomeFiles(std::shared_ptr<const Credentials> user, UniqueFd home) : user_(std::move(user)), home_(std::move(home)) {}

    Result<std::vector<DirectoryEntry>> list(const HomePath& path, std::size_t max_bytes) override {
        auto identity = AssumedIdentity::assume(*user_);
        if (!identity) return std::unexpected(identity.error());
        const std::string where = relative(path);
        auto opened = open_beneath(home_.get(), where, O_RDONLY | O_DIRECTORY);
        if (!opened) return std::unexpected(opened.error());
        DIR* raw = ::fdopendir(opened->get());
        if (raw == nullptr) return fail(errno_text(errno));
        (void)opened->release();
        const std::unique_ptr<DIR, int (*)(DIR*)> dir(raw, ::closedir);

        std::vector<DirectoryEntry> entries;
        std::size_t held = 0;
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(dir.get());
            if (entry == nullptr) {
                if (errno != 0) return fail(errno_text(errno));
                break;
            }
            const std::string_view name = entry->d_name;
            // Hidden names also cover "." and "..".
            if (name.empty() || name.front() == '.' || !is_valid_utf8(name)) continue;
            struct stat info{};
            if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
            bool is_directory = S_ISDIR(info.st_mode);
            if (S_ISLNK(info.st_mode)) {
                // A link is shown as what it leads to, as long as that is inside the home
                // directory; one that leads out shows nothing of its target.
                struct stat target{};
                auto resolved = open_beneath(home_.get(), where + "/" + entry->d_name, O_PATH);
                if (resolved && ::fstat(resolved->get(), &target) == 0) {
                    info = target;
                    is_directory = S_ISDIR(target.st_mode);
                }
            }
            held += sizeof(DirectoryEntry) + name.size();
            if (held > max_bytes) return fail("The folder has too many entries to list");
            entries.push_back(DirectoryEntry{std::string(name), is_directory,
                                             is_directory ? 0 : static_cast<std::uint64_t>(info.st_size),
                                             seconds_since_epoch(info.st_mtim)});
        }
        return entries;
    }

    Result<std::unique_ptr<DownloadSource>> open_download(const HomePath& path) override {
        auto identity = AssumedIdentity::assume(*user_);
        if (!identity) return std::unexpected(identity.error());
        const std::string where = relative(path);
        // Looked at before it is opened for reading: opening a FIFO or a device could
        // block or act on the device.
        auto located = open_beneath(home_.get(), where, O_PATH);
        if (!located) return std::unexpected(located.error());
        struct stat before{};
        if (::fstat(located->get(), &before) != 0) return fail(errno_text(errno));
        if (auto refused = refuse_unless_regular(before); !refused) return std::unexpected(refused.error());

        // Non-blocking in case something else was swapped in since.
        auto file = open_beneath(home_.get(), where, O_RDONLY | O_NONBLOCK | O_NOCTTY);
        if (!file) return std::unexpected(file.error());
        struct stat info{};
        if (::fstat(file->get(), &info) != 0) return fail(errno_text(errno));
        if (auto refused = refuse_unless_regular(info); !refused) return std::unexpected(refused.error());
        if (info.st_dev != before.st_dev || info.st_ino != before.st_ino) return fail("The file changed while it was opened");
        return std::make_unique<FileDownload>(std::move(*file), static_cast<std::uint64_t>(info.st_size));
    }

    Result<std::unique_ptr<UploadSink>> begin_upload(const HomePath& path) override {
        if (path.empty()) return fail(errno_text(EISDIR));
        auto identity = AssumedIdentity::assume(*user_);
        if (!identity) return std::unexpected(identity.error());
        const HomePath parent(path.begin(), path.end() - 1);
        const std::string& name = path.back();
        auto dir = open_beneath(home_.get(), relative(parent), O_PATH | O_DIRECTORY);
        if (!dir) return std::unexpected(dir.error());

        // What the upload would replace. A symbolic link is replaced itself, never what
        // it points to.
        mode_t mode = 0644;
        struct stat existing{};
        if (::fstatat(dir->get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISDIR(existing.st_mode)) return fail(errno_text(EISDIR));
            if (S_ISREG(existing.st_mode)) {
                mode = existing.st_mode & 0777;
            } else if (!S_ISLNK(existing.st_mode)) {
                return fail("Not a regular file");
            }
        } else if (errno != ENOENT) {
            return fail(errno_text(errno));
        }

        remove_stale_temporaries(dir->get());
        std::string temp;
        UniqueFd file(::openat(dir->get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
        // Without O_TMPFILE here (by kernel or file system) the file is named from the start.
        if (!file && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail(errno_text(errno));
        for (int attempt = 0; attempt < 16 && !file; ++attempt) {
            temp = temporary_name();
            file = UniqueFd(::openat(dir->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!file && errno != EEXIST) return fail(errno_text(errno));
        }
        if (!file) return fail("No free temporary file name");
        return std::make_unique<FileUpload>(user_, std::move(*dir), name, std::move(temp), std::move(file), mode);
    }

private:
    static Result<void> refuse_unless_regular(const struct stat& info) {
        if (S_ISDIR(info.st_mode)) return fail(errno_text(EISDIR));
        if (!S_ISREG(info.st_mode)) return fail("Not a regular file");
        return {};
    }

    std::shared_ptr<const Credentials> user_;
    UniqueFd home_;
};

std::optional<passwd> password_entry(const std::string& name, std::vector<char>& buffer) {
    const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    buffer.resize(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int error = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr) return std::nullopt;
        return entry;
    }
}

std::vector<gid_t> groups_of(const FileUser& user) {
    std::vector<gid_t> groups(32);
    for (int attempt = 0; attempt < 8; ++attempt) {
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(user.name().c_str(), user.account().gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<std::size_t>(count));
            return groups;
        }
        groups.resize(static_cast<std::size_t>(std::max(count, static_cast<int>(groups.size()) * 2)));
    }
    return {user.account().gid};
}

}  // namespace

Result<FileUser> console_file_user() {
    auto name = console_user_name();
    if (!name) return fail(user_files_error::no_user_name);
    std::vector<char> buffer;
    auto entry = password_entry(*name, buffer);
    if (!entry || entry->pw_dir == nullptr || *entry->pw_dir == '\0') return fail(user_files_error::no_home);
    return make_file_user(*name, entry->pw_uid, entry->pw_gid, entry->pw_dir);
}

Result<std::unique_ptr<UserFiles>> open_user_files(const FileUser& user) {
    // The home directory itself comes from the account database, not from a client;
    // what lies below it is reached with the user's rights.
    UniqueFd home(::open(user.home().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!home) return fail(user_files_error::no_home);
    auto credentials = std::make_shared<const Credentials>(Credentials{user.account().uid, user.account().gid, groups_of(user)});
    return std::make_unique<HomeFiles>(std::move(credentials), std::move(home));
}

}  // namespace tarnwick::platform
