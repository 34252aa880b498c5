/*
 * Builds the access list for a file and writes a file's contents in full. make() creates the SIDs,
 * merges them into an ACL and hangs that into a security descriptor, to which the attributes for
 * CreateFileW point. The same ACL can be put on an open file through apply_to().
 */
#include "platform/windows/file_security.h"

#include <aclapi.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/windows/win32_error.h"

namespace tarnwick::platform {

Result<WellKnownSid> WellKnownSid::make(WELL_KNOWN_SID_TYPE type) {
    auto buffer = std::make_unique<BYTE[]>(SECURITY_MAX_SID_SIZE);
    // Goes in as the buffer's capacity and comes back as the SID's length; the maximum size fits
    // every kind of SID.
    DWORD size = SECURITY_MAX_SID_SIZE;
    if (!::CreateWellKnownSid(type, nullptr, buffer.get(), &size)) return fail_win32("Failed to build a well-known SID");
    return WellKnownSid(std::move(buffer));
}

Result<FileSecurity> FileSecurity::make(FileAccess access) {
    auto system = WellKnownSid::make(WinLocalSystemSid);
    if (!system) return std::unexpected(system.error());
    auto everyone = WellKnownSid::make(WinWorldSid);
    if (!everyone) return std::unexpected(everyone.error());

    // The entry only points to the SID. SetEntriesInAclW copies it into the list, so both SIDs may
    // be freed when make() returns.
    const auto entry = [](PSID sid, DWORD rights, TRUSTEE_TYPE type) {
        EXPLICIT_ACCESS_W granted{};
        granted.grfAccessPermissions = rights;
        granted.grfAccessMode = SET_ACCESS;
        granted.grfInheritance = NO_INHERITANCE;
        granted.Trustee.TrusteeForm = TRUSTEE_IS_SID;
        granted.Trustee.TrusteeType = type;
        granted.Trustee.ptstrName = static_cast<LPWSTR>(sid);
        return granted;
    };
    std::vector<EXPLICIT_ACCESS_W> entries{entry(system->get(), GENERIC_ALL, TRUSTEE_IS_WELL_KNOWN_GROUP)};
    if (access == FileAccess::public_read) entries.push_back(entry(everyone->get(), GENERIC_READ, TRUSTEE_IS_WELL_KNOWN_GROUP));

    FileSecurity security;
    PACL acl = nullptr;
    // With no old list to merge into, the entries given are the whole ACL.
    if (const DWORD code = ::SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(), nullptr, &acl);
        code != ERROR_SUCCESS) {
        return fail("Failed to create ACL: " + std::to_string(code));
    }
    // Handed over before the next step that can fail, so that the error return below does not leak
    // the list.
    security.acl_.reset(acl);
    security.descriptor_ = std::make_unique<SECURITY_DESCRIPTOR>();
    // The descriptor stores a pointer to the ACL, not a copy, so acl_ must live as long as it. The
    // protected flag is passed as both mask and value: change this bit, and set it.
    if (!::InitializeSecurityDescriptor(security.descriptor_.get(), SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(security.descriptor_.get(), TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorControl(security.descriptor_.get(), SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        return fail_win32("Failed to build the file's security descriptor");
    }
    security.attributes_.nLength = sizeof security.attributes_;
    // Points to the descriptor on the heap, whose address stays the same when the FileSecurity is
    // moved out of here.
    security.attributes_.lpSecurityDescriptor = security.descriptor_.get();
    security.attributes_.bInheritHandle = FALSE;
    return security;
}

Result<void> FileSecurity::apply_to(HANDLE file) const {
    if (const DWORD code = ::SetSecurityInfo(file, SE_FILE_OBJECT,
                                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                             nullptr, acl_.get(), nullptr);
        code != ERROR_SUCCESS) {
        return fail("Failed to set file security: " + std::to_string(code));
    }
    return {};
}

Result<void> write_all(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        // WriteFile takes a 32-bit length, so large contents go in pieces of at most 1 GiB: 2.5
        // GiB become 1, 1 and 0.5.
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) return fail_win32("Failed to write the file");
        // Without this check a write that succeeds with zero bytes would repeat forever.
        if (written == 0) return fail("Failed to write the file: nothing was written");
        // Advances by what was really written, so a short write continues where it stopped.
        bytes.remove_prefix(written);
    }
    return {};
}

}  // namespace tarnwick::platform
