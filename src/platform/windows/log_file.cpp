#include "core/log_file.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <system_error>

namespace tarnwick::logging {
namespace {

// FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the current end of the
// file, as O_APPEND does. All three share modes: the log can be read, renamed (rotation,
// or an operator moving it) and deleted while the agent holds it open.
class Win32LogFile final : public LogFile {
public:
    explicit Win32LogFile(HANDLE file) : file_(file) {}
    ~Win32LogFile() override { ::CloseHandle(file_); }
    Win32LogFile(const Win32LogFile&) = delete;
    Win32LogFile& operator=(const Win32LogFile&) = delete;

    std::uint64_t size() const override {
        LARGE_INTEGER size{};
        return ::GetFileSizeEx(file_, &size) ? static_cast<std::uint64_t>(size.QuadPart) : 0;
    }

    std::size_t append(std::string_view bytes) override {
        std::size_t written = 0;
        while (written < bytes.size()) {
            const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1u << 30));
            DWORD n = 0;
            if (!::WriteFile(file_, bytes.data() + written, chunk, &n, nullptr) || n == 0) break;
            written += n;
        }
        return written;
    }

private:
    HANDLE file_;
};

std::string utf8(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return {text.begin(), text.end()};
}

}  // namespace

Result<std::unique_ptr<LogFile>> LogFile::open(const std::filesystem::path& path) {
    // path.c_str() is the UTF-16 name, so any file name the system allows works.
    const HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const auto error = static_cast<int>(::GetLastError());
        return fail("Failed to open log file " + utf8(path) + ": " + std::system_category().message(error));
    }
    return std::make_unique<Win32LogFile>(file);
}

}  // namespace tarnwick::logging
