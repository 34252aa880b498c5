#pragma once

#include <windows.h>

#include <memory>
#include <string_view>

#include "core/error.h"
#include "platform/replace_file.h"
#include "platform/windows/win32_handles.h"

namespace tarnwick::platform {

// A well-known account's SID (LocalSystem, Everyone), in a buffer of its own.
class WellKnownSid {
public:
    static Result<WellKnownSid> make(WELL_KNOWN_SID_TYPE type);
    PSID get() const { return buffer_.get(); }

private:
    explicit WellKnownSid(std::unique_ptr<BYTE[]> buffer) : buffer_(std::move(buffer)) {}
    std::unique_ptr<BYTE[]> buffer_;
};

// The protected DACL a FileAccess stands for: LocalSystem (the service's account) full
// control, and for public files Everyone read access; nothing inherited from the folder.
// Given to CreateFileW so that a file has it from its first byte, and set again on a file
// that already existed.
class FileSecurity {
public:
    static Result<FileSecurity> make(FileAccess access);

    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }
    // Replaces the open file's DACL by this one (the handle needs WRITE_DAC).
    Result<void> apply_to(HANDLE file) const;

private:
    FileSecurity() = default;

    LocalPtr<ACL> acl_;
    std::unique_ptr<SECURITY_DESCRIPTOR> descriptor_;
    SECURITY_ATTRIBUTES attributes_{};
};

// Writes all of `bytes` to `file`.
Result<void> write_all(HANDLE file, std::string_view bytes);

}  // namespace tarnwick::platform
