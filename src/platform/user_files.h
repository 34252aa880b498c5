#pragma once

// The files of the console user's home directory, as remote clients reach them: every
// path stays beneath the home directory and every access is made with the user's own
// rights, never the service's. All calls block (they touch the disk and the account
// database) and belong on threads set aside for blocking work.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "protocol/file_transfer_messages.h"

namespace tarnwick::platform {

// What clients are told when the console user's files cannot be reached.
namespace user_files_error {
inline constexpr const char* no_user_name = "Failed to get current username";
inline constexpr const char* no_home = "Failed to get current user's home directory";
// A path that leads outside the home directory is refused like any access the user may
// not make.
inline constexpr const char* outside_home = "Permission denied";
}  // namespace user_files_error

// A path below the home directory as its components, none of them empty, "." or "..",
// nor holding a separator or a NUL. No components: the home directory itself.
using HomePath = std::vector<std::string>;

// A file opened for download: the size it had when opened, and its bytes.
class DownloadSource {
public:
    virtual ~DownloadSource() = default;
    virtual std::uint64_t size() const = 0;
    // The next bytes, up to out.size(); 0 at the end of the file.
    virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

// An upload under way. The target is only replaced by commit(); until then the bytes go
// to a temporary file beside it that only its owner can read, and which goes away when
// the sink is dropped uncommitted.
class UploadSink {
public:
    virtual ~UploadSink() = default;
    virtual Result<void> write(std::span<const std::uint8_t> bytes) = 0;
    // Makes the written bytes durable and puts them in the target's place.
    virtual Result<void> commit() = 0;
};

class UserFiles {
public:
    virtual ~UserFiles() = default;

    // The entries of a directory that are shown to clients (hidden ones left out), in the
    // order the file system returns them. Fails, before holding more, once the entries
    // would take more than `max_bytes` (their names and a fixed share for each).
    virtual Result<std::vector<DirectoryEntry>> list(const HomePath& path, std::size_t max_bytes) = 0;
    // Regular files only: a FIFO or a device is refused without being opened for reading.
    virtual Result<std::unique_ptr<DownloadSource>> open_download(const HomePath& path) = 0;
    // The directory that is to hold the file must exist; it is not created.
    virtual Result<std::unique_ptr<UploadSink>> begin_upload(const HomePath& path) = 0;
};

// The account whose files clients reach: its name, its home directory, and the
// platform's own handle for acting as it (Linux: its user and group ids; Windows: an
// impersonation token), which only the platform's implementation looks into.
class FileUser {
public:
    struct Account;  // defined by each platform

    FileUser(std::string name, std::filesystem::path home, std::shared_ptr<const Account> account)
        : name_(std::move(name)), home_(std::move(home)), account_(std::move(account)) {}

    const std::string& name() const { return name_; }
    const std::filesystem::path& home() const { return home_; }
    const Account& account() const { return *account_; }
    // For what must keep the account beyond this object's life.
    const std::shared_ptr<const Account>& shared_account() const { return account_; }

private:
    std::string name_;
    std::filesystem::path home_;
    std::shared_ptr<const Account> account_;
};

// The account of the user at the console, looked up now. Fails with "Failed to get
// current username" when nobody is there, or "Failed to get current user's home
// directory" when the account or its home cannot be found.
Result<FileUser> console_file_user();

// Opens `user`'s home directory. Fails with "Failed to get current user's home
// directory".
Result<std::unique_ptr<UserFiles>> open_user_files(const FileUser& user);

}  // namespace tarnwick::platform
