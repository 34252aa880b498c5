#include "platform/user_files.h"
#include "platform/windows/file_user.h"

#include <windows.h>
#include <sddl.h>
#include <wtsapi32.h>

#include <optional>
#include <random>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "core/panic.h"
#include "platform/console_user.h"
#include "platform/windows/file_security.h"
#include "platform/windows/win32_error.h"

namespace tarnwick::platform {
namespace {

// Acts as the user (the token) on this thread until destroyed, so that NTFS checks the
// user's rights and never the service's. Blocking-pool threads only: a thread that went
// back to the runtime impersonating would do the service's work as the user.
class Impersonation {
public:
    static Result<Impersonation> begin(HANDLE token) {
        if (!::ImpersonateLoggedOnUser(token)) return fail_win32("Failed to act as the console user");
        return Impersonation();
    }
    Impersonation(Impersonation&& other) noexcept : active_(std::exchange(other.active_, false)) {}
    Impersonation& operator=(Impersonation&&) = delete;
    ~Impersonation() {
        if (active_ && !::RevertToSelf()) panic(win32_error_message("Failed to stop acting as the console user"));
    }

private:
    Impersonation() = default;
    bool active_ = true;
};

// The path the system resolved an open handle to, links and junctions followed.
Result<std::wstring> final_path(HANDLE handle) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                                         FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return fail_win32("Failed to resolve a path");
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(length + 1);
    }
}

bool same_path(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() &&
           ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
               CSTR_EQUAL;
}

// Whether `path` is `home` or lies below it; both as final_path() gives them. File names
// compare without regard to case, as NTFS does by default.
bool is_inside(std::wstring_view path, std::wstring_view home) {
    if (same_path(path, home)) return true;
    const std::wstring_view base = home.ends_with(L'\\') ? home.substr(0, home.size() - 1) : home;
    return path.size() > base.size() + 1 && path[base.size()] == L'\\' && same_path(path.substr(0, base.size()), base);
}

std::wstring joined(const std::wstring& base, const HomePath& path) {
    std::wstring out = base;
    for (const auto& component : path) {
        if (!out.ends_with(L'\\')) out += L'\\';
        out += to_wide(component);
    }
    return out;
}

std::optional<std::string> strict_utf8(std::wstring_view text) {
    if (text.empty()) return std::string();
    const int size = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    if (size <= 0) return std::nullopt;
    return to_utf8(text);
}

std::uint64_t seconds_since_epoch(LARGE_INTEGER filetime) {
    // FILETIME counts 100 ns since 1601-01-01; the Unix epoch is 11,644,473,600 s later.
    constexpr std::int64_t epoch = 116'444'736'000'000'000;
    return filetime.QuadPart > epoch ? static_cast<std::uint64_t>((filetime.QuadPart - epoch) / 10'000'000) : 0;
}

struct Opened {
    UniqueHandle handle;
    std::wstring where;  // the final path
    BY_HANDLE_FILE_INFORMATION info{};
};

// Opens `path` (links and junctions followed wherever they lead) and keeps it only when
// the place it resolved to is inside `home`: a junction, symbolic link or mount point
// that leads out is refused as any access outside the home directory is.
Result<Opened> open_inside(const std::wstring& home, const std::wstring& path, DWORD access) {
    Opened opened;
    opened.handle = UniqueHandle(::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!opened.handle) return fail(win32_error_message("Failed to open the path"));
    auto where = final_path(opened.handle.get());
    if (!where) return std::unexpected(where.error());
    if (!is_inside(*where, home)) return fail(user_files_error::outside_home);
    opened.where = std::move(*where);
    if (!::GetFileInformationByHandle(opened.handle.get(), &opened.info)) return fail_win32("Failed to examine the path");
    return opened;
}

bool is_directory(const BY_HANDLE_FILE_INFORMATION& info) { return info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY; }

constexpr std::wstring_view temporary_prefix = L".tarnwick-upload-";

class FileDownload final : public DownloadSource {
public:
    FileDownload(UniqueHandle file, std::uint64_t size) : file_(std::move(file)), size_(size) {}

    std::uint64_t size() const override { return size_; }

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        DWORD n = 0;
        const auto want = static_cast<DWORD>(std::min<std::size_t>(out.size(), 1u << 30));
        if (!::ReadFile(file_.get(), out.data(), want, &n, nullptr)) return fail_win32("Failed to read the file");
        return static_cast<std::size_t>(n);
    }

private:
    UniqueHandle file_;
    std::uint64_t size_;
};

// The bytes go to a hidden temporary file beside the target, created as the user (so it
// takes the folder's inherited rights and the user as owner), and replace the target in
// one rename on commit.
class FileUpload final : public UploadSink {
public:
    FileUpload(std::shared_ptr<const FileUser::Account> user, std::wstring target, std::wstring temp, UniqueHandle file)
        : user_(std::move(user)), target_(std::move(target)), temp_(std::move(temp)), file_(std::move(file)) {}

    ~FileUpload() override {
        if (committed_) return;
        file_.reset();
        // If the user's identity cannot be taken the service removes its own leftover.
        auto identity = Impersonation::begin(user_->token.get());
        ::DeleteFileW(temp_.c_str());
    }

    Result<void> write(std::span<const std::uint8_t> bytes) override {
        return write_all(file_.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }

    Result<void> commit() override {
        auto identity = Impersonation::begin(user_->token.get());
        if (!identity) return std::unexpected(identity.error());
        if (!::FlushFileBuffers(file_.get())) return fail_win32("Failed to flush the file");
        file_.reset();
        // Shown only now that it is whole.
        if (!::SetFileAttributesW(temp_.c_str(), FILE_ATTRIBUTE_NORMAL)) return fail_win32("Failed to finish the file");
        // Replaces a link at the target itself, never what it points to.
        if (!::MoveFileExW(temp_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return fail_win32("Failed to replace the file");
        }
        committed_ = true;
        return {};
    }

private:
    std::shared_ptr<const FileUser::Account> user_;
    std::wstring target_;
    std::wstring temp_;
    UniqueHandle file_;
    bool committed_ = false;
};

class HomeFiles final : public UserFiles {
public:
    HomeFiles(std::shared_ptr<const FileUser::Account> user, std::wstring home) : user_(std::move(user)), home_(std::move(home)) {}

    Result<std::vector<DirectoryEntry>> list(const HomePath& path, std::size_t max_bytes) override {
        auto identity = Impersonation::begin(user_->token.get());
        if (!identity) return std::unexpected(identity.error());
        auto dir = open_inside(home_, joined(home_, path), FILE_LIST_DIRECTORY | SYNCHRONIZE);
        if (!dir) return std::unexpected(dir.error());
        if (!is_directory(dir->info)) return fail("Not a directory");

        // The entries of the very directory that was checked, read through its handle.
        std::vector<DirectoryEntry> entries;
        std::size_t held = 0;
        alignas(8) std::byte buffer[64 * 1024];
        for (auto kind = FileIdBothDirectoryRestartInfo;; kind = FileIdBothDirectoryInfo) {
            if (!::GetFileInformationByHandleEx(dir->handle.get(), kind, buffer, sizeof buffer)) {
                if (::GetLastError() == ERROR_NO_MORE_FILES) break;
                return fail_win32("Failed to list the directory");
            }
            for (auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer);;
                 entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(reinterpret_cast<const std::byte*>(entry) +
                                                                         entry->NextEntryOffset)) {
                const std::size_t before = entries.size();
                add_entry(*entry, dir->where, entries);
                if (entries.size() != before) held += sizeof(DirectoryEntry) + entries.back().name.size();
                if (held > max_bytes) return fail("The folder has too many entries to list");
                if (entry->NextEntryOffset == 0) break;
            }
        }
        return entries;
    }

    Result<std::unique_ptr<DownloadSource>> open_download(const HomePath& path) override {
        auto identity = Impersonation::begin(user_->token.get());
        if (!identity) return std::unexpected(identity.error());
        auto file = open_inside(home_, joined(home_, path), GENERIC_READ);
        if (!file) return std::unexpected(file.error());
        if (is_directory(file->info)) return fail("Is a directory");
        if (::GetFileType(file->handle.get()) != FILE_TYPE_DISK) return fail("Not a regular file");
        const std::uint64_t size = (std::uint64_t{file->info.nFileSizeHigh} << 32) | file->info.nFileSizeLow;
        return std::make_unique<FileDownload>(std::move(file->handle), size);
    }

    Result<std::unique_ptr<UploadSink>> begin_upload(const HomePath& path) override {
        if (path.empty()) return fail("Is a directory");
        auto identity = Impersonation::begin(user_->token.get());
        if (!identity) return std::unexpected(identity.error());
        const HomePath parent(path.begin(), path.end() - 1);
        auto dir = open_inside(home_, joined(home_, parent), FILE_LIST_DIRECTORY | SYNCHRONIZE);
        if (!dir) return std::unexpected(dir.error());
        if (!is_directory(dir->info)) return fail("Not a directory");

        // Named below the folder's resolved path, so no link on the way is followed again.
        const std::wstring target = dir->where + L"\\" + to_wide(path.back());
        const DWORD existing = ::GetFileAttributesW(target.c_str());
        if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_DIRECTORY) &&
            !(existing & FILE_ATTRIBUTE_REPARSE_POINT)) {
            return fail("Is a directory");
        }
        std::random_device random;
        for (int attempt = 0; attempt < 16; ++attempt) {
            std::wstring temp = fmt::format(L"{}\\{}{:08x}{:08x}", dir->where, temporary_prefix, random(), random());
            UniqueHandle file(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                            FILE_ATTRIBUTE_HIDDEN, nullptr));
            if (file) return std::make_unique<FileUpload>(user_, target, std::move(temp), std::move(file));
            if (::GetLastError() != ERROR_FILE_EXISTS) return fail_win32("Failed to create the file");
        }
        return fail("No free temporary file name");
    }

private:
    void add_entry(const FILE_ID_BOTH_DIR_INFO& entry, const std::wstring& dir, std::vector<DirectoryEntry>& out) const {
        const std::wstring_view name(entry.FileName, entry.FileNameLength / sizeof(wchar_t));
        if (name == L"." || name == L"..") return;
        if (entry.FileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) return;
        auto text = strict_utf8(name);
        if (!text || text->empty()) return;
        bool directory = entry.FileAttributes & FILE_ATTRIBUTE_DIRECTORY;
        std::uint64_t size = static_cast<std::uint64_t>(entry.EndOfFile.QuadPart);
        LARGE_INTEGER modified = entry.LastWriteTime;
        if (entry.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            // A link is shown as what it leads to while that is inside the home
            // directory; one that leads out shows nothing of its target.
            if (auto target = open_inside(home_, dir + L"\\" + std::wstring(name), FILE_READ_ATTRIBUTES)) {
                directory = is_directory(target->info);
                size = (std::uint64_t{target->info.nFileSizeHigh} << 32) | target->info.nFileSizeLow;
                modified.LowPart = target->info.ftLastWriteTime.dwLowDateTime;
                modified.HighPart = static_cast<LONG>(target->info.ftLastWriteTime.dwHighDateTime);
            }
        }
        out.push_back(DirectoryEntry{std::move(*text), directory, directory ? 0 : size, seconds_since_epoch(modified)});
    }

    std::shared_ptr<const FileUser::Account> user_;
    std::wstring home_;
};

// The profile directory Windows keeps for the account's SID under ProfileList, the same
// record WMI's Win32_UserProfile reports as LocalPath.
std::optional<std::wstring> profile_directory(HANDLE token) {
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    auto buffer = std::make_unique<std::byte[]>(size);
    if (!::GetTokenInformation(token, TokenUser, buffer.get(), size, &size)) return std::nullopt;
    LPWSTR sid_text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &sid_text)) return std::nullopt;
    const LocalPtr<wchar_t> sid(sid_text);
    const std::wstring key = std::wstring(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\") + sid.get();
    // The value is REG_EXPAND_SZ on Windows ("%SystemDrive%\Users\..."): asked for as
    // REG_SZ it comes back expanded (asking for REG_EXPAND_SZ without RRF_NOEXPAND is an
    // invalid parameter). The expanded size is only known from a read that fits.
    std::wstring path(MAX_PATH, L'\0');
    for (int attempt = 0;; ++attempt) {
        DWORD bytes = static_cast<DWORD>(path.size() * sizeof(wchar_t));
        const LSTATUS status =
            ::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"ProfileImagePath", RRF_RT_REG_SZ, nullptr, path.data(), &bytes);
        if (status == ERROR_SUCCESS) break;
        if (status != ERROR_MORE_DATA || attempt == 4) return std::nullopt;
        path.resize(std::max<std::size_t>(path.size() * 2, bytes / sizeof(wchar_t) + 1));
    }
    path.resize(wcsnlen(path.c_str(), path.size()));
    if (path.empty()) return std::nullopt;
    return path;
}

}  // namespace

Result<FileUser> console_file_user() {
    auto name = console_user_name();
    if (!name) return fail(user_files_error::no_user_name);
    // The console session's own token (the service needs LocalSystem's TCB privilege for
    // it), duplicated as an impersonation token for the file threads.
    HANDLE primary = nullptr;
    if (!::WTSQueryUserToken(::WTSGetActiveConsoleSessionId(), &primary)) {
        return std::unexpected(Error(win32_error_message("WTSQueryUserToken")).context(user_files_error::no_home));
    }
    const UniqueHandle primary_owned(primary);
    HANDLE duplicate = nullptr;
    if (!::DuplicateTokenEx(primary, TOKEN_QUERY | TOKEN_IMPERSONATE | TOKEN_DUPLICATE, nullptr, SecurityImpersonation,
                            TokenImpersonation, &duplicate)) {
        return std::unexpected(Error(win32_error_message("DuplicateTokenEx")).context(user_files_error::no_home));
    }
    auto account = std::make_shared<FileUser::Account>(FileUser::Account{UniqueHandle(duplicate)});
    auto home = profile_directory(duplicate);
    if (!home) return fail(user_files_error::no_home);
    return FileUser(std::move(*name), std::filesystem::path(*home), std::move(account));
}

Result<std::unique_ptr<UserFiles>> open_user_files(const FileUser& user) {
    auto identity = Impersonation::begin(user.account().token.get());
    if (!identity) return std::unexpected(identity.error().context(user_files_error::no_home));
    UniqueHandle home(::CreateFileW(user.home().c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!home) return fail(user_files_error::no_home);
    auto where = final_path(home.get());
    if (!where) return fail(user_files_error::no_home);
    // Uploads under way hold the token after the FileUser is gone.
    return std::make_unique<HomeFiles>(user.shared_account(), std::move(*where));
}

}  // namespace tarnwick::platform
