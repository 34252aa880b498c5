#pragma once

// Owners of the system's handles and allocations, so that every early return releases
// what was taken.

#include <windows.h>

#include <memory>
#include <utility>

namespace tarnwick::platform {

// A kernel object handle (file, token, event); null and INVALID_HANDLE_VALUE own nothing.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    void reset() {
        if (*this) ::CloseHandle(handle_);
        handle_ = nullptr;
    }

private:
    HANDLE handle_ = nullptr;
};

// An open registry key.
class UniqueKey {
public:
    UniqueKey() = default;
    UniqueKey(UniqueKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
    UniqueKey& operator=(UniqueKey&&) = delete;
    UniqueKey(const UniqueKey&) = delete;
    ~UniqueKey() {
        if (key_) ::RegCloseKey(key_);
    }
    HKEY get() const { return key_; }
    // For the calls that open a key into an out-parameter.
    HKEY* out() { return &key_; }

private:
    HKEY key_ = nullptr;
};

// Memory the system allocated with LocalAlloc for us (ACLs, descriptors, SID strings).
struct LocalFreeDeleter {
    void operator()(void* memory) const { ::LocalFree(memory); }
};
template <typename T>
using LocalPtr = std::unique_ptr<T, LocalFreeDeleter>;

}  // namespace tarnwick::platform
