// The Windows platform layer against the real Win32 API (under Wine in ./test): registry
// values, the secure attention policy, the files' security descriptors and their atomic
// replacement. Whether another account is kept out is for Windows itself to show.

#include <windows.h>
#include <sddl.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/replace_file.h"
#include "platform/secret_file.h"
#include "platform/user_files.h"
#include "platform/windows/file_security.h"
#include "platform/windows/registry_config_store.h"
#include "platform/windows/sas_policy.h"
#include "platform/windows/win32_handles.h"
#include "scratch_dir.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;

// Appends a random number and the process id to `base`, so that tests running one after another or
// in several processes at once are very unlikely to meet in the same registry key.
std::wstring unique_name(std::wstring_view base) {
    std::random_device random;
    return std::wstring(base) + std::to_wstring(random()) + std::to_wstring(::GetCurrentProcessId());
}

// A key of its own below HKEY_CURRENT_USER, deleted with all it holds.
class ScratchKey {
public:
    // Only the path is made here. The registry holds nothing under it until set() or the code
    // under test writes, so a fresh ScratchKey also serves as the case of a missing key.
    ScratchKey() : path_(L"Software\\TarnwickTest\\" + unique_name(L"k")) {}
    // The result is ignored because the key may never have been created. The shared parent key
    // stays behind.
    ~ScratchKey() { ::RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str()); }
    const std::wstring& path() const { return path_; }

    // `size` counts bytes, and for REG_SZ it includes the terminating null. A failed ASSERT here
    // leaves only this helper; the calling test goes on.
    void set(const wchar_t* name, DWORD type, const void* data, DWORD size) const {
        UniqueKey key;
        // Creates the key with its missing parents, or opens it if it is already there, so set()
        // may be called repeatedly.
        ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, key.out(), nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(::RegSetValueExW(key.get(), name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    }
    // Gives the names in the spelling the registry stores, which a lookup by name cannot show
    // because lookups ignore case. A key that does not exist gives an empty list.
    std::vector<std::wstring> value_names() const {
        UniqueKey key;
        std::vector<std::wstring> names;
        if (::RegOpenKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, KEY_READ, key.out()) != ERROR_SUCCESS) return names;
        for (DWORD i = 0;; ++i) {
            wchar_t name[256];
            // Must be reset on each pass: going in it is the buffer's capacity in characters,
            // coming out it is the length of the name without its null.
            DWORD length = 256;
            if (::RegEnumValueW(key.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            names.emplace_back(name, length);
        }
        return names;
    }
    DWORD dword(const wchar_t* name) const {
        DWORD value = 0;
        DWORD size = sizeof value;
        // The type filter makes the call fail for a value of another type, so this also checks
        // that the value is a REG_DWORD, not just its number.
        EXPECT_EQ(::RegGetValueW(HKEY_CURRENT_USER, path_.c_str(), name, RRF_RT_REG_DWORD, nullptr, &value, &size),
                  ERROR_SUCCESS);
        return value;
    }

private:
    std::wstring path_;
};

TEST(RegistryConfigStore, MissingValuesAreAbsentAndWrittenOnesReadBack) {
    ScratchKey scratch;
    auto store = registry_config_store(HKEY_CURRENT_USER, scratch.path());
    // The key itself does not exist yet. That must read as success with an empty optional, not as
    // an error, and so must the missing value in an existing key below.
    auto missing_key = store->read_string("NetworkId");
    ASSERT_TRUE(missing_key) << missing_key.error();
    EXPECT_FALSE(missing_key->has_value());

    // Written as NetworkID and read as NetworkId: the differing case must not matter. The last two
    // bytes are one non-ASCII character in UTF-8, which has to come back unchanged.
    ASSERT_TRUE(store->write_string("NetworkID", "0a1b-\xc3\xa9"));
    auto missing_value = store->read_string("Other");
    ASSERT_TRUE(missing_value);
    EXPECT_FALSE(missing_value->has_value());
    auto read = store->read_string("NetworkId");
    ASSERT_TRUE(read && read->has_value());
    EXPECT_EQ(**read, "0a1b-\xc3\xa9");
}

TEST(RegistryConfigStore, AValueUnderAnotherSpellingIsReadAndOverwrittenInPlace) {
    ScratchKey scratch;
    const std::wstring admin = L"set by hand";
    // The size includes the terminating null: 11 characters and the null make 12 units of 2 bytes,
    // 24 bytes.
    scratch.set(L"NETWORKID", REG_SZ, admin.c_str(), static_cast<DWORD>((admin.size() + 1) * sizeof(wchar_t)));
    auto store = registry_config_store(HKEY_CURRENT_USER, scratch.path());
    auto read = store->read_string("NetworkId");
    ASSERT_TRUE(read && read->has_value());
    EXPECT_EQ(**read, "set by hand");

    ASSERT_TRUE(store->write_string("NetworkID", "new"));
    // One name in the old spelling shows that the write went into the existing value, neither
    // adding a second one nor renaming it.
    EXPECT_EQ(scratch.value_names(), std::vector<std::wstring>{L"NETWORKID"});
    EXPECT_EQ(**store->read_string("NetworkId"), "new");
}

TEST(RegistryConfigStore, AValueThatIsNoStringIsAnError) {
    ScratchKey scratch;
    const DWORD number = 7;
    scratch.set(L"NetworkID", REG_DWORD, &number, sizeof number);
    // A value of the wrong type must be an error, unlike a missing one, which reads as an empty
    // optional.
    EXPECT_FALSE(registry_config_store(HKEY_CURRENT_USER, scratch.path())->read_string("NetworkId"));
}

struct SasCase {
    const char* name;
    DWORD type;  // REG_NONE: no value
    DWORD before;
    // What allow_software_sas returns: the number found before the change, or 0 if there was no
    // DWORD.
    std::uint32_t reported;
    DWORD after;
};

class SoftwareSas : public ::testing::TestWithParam<SasCase> {};

TEST_P(SoftwareSas, SetsBitZeroAndKeepsTheOthers) {
    const SasCase& c = GetParam();
    ScratchKey scratch;
    // With REG_NONE neither line runs, so the function under test starts without even the key.
    if (c.type == REG_DWORD) scratch.set(L"SoftwareSASGeneration", REG_DWORD, &c.before, sizeof c.before);
    // Four bytes: the digit and the terminating null, 2 bytes each.
    if (c.type == REG_SZ) scratch.set(L"SoftwareSASGeneration", REG_SZ, L"3", 4);
    auto found = allow_software_sas(HKEY_CURRENT_USER, scratch.path());
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, c.reported);
    // For example 2 (binary 10) is reported as 2 and becomes 3 (binary 11), while 3 stays 3.
    EXPECT_EQ(scratch.dword(L"SoftwareSASGeneration"), c.after);
}

// In the last case the string "3" is not parsed as a number: 0 is reported, and a DWORD 1 takes
// its place. The names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Values, SoftwareSas,
                         ::testing::Values(SasCase{"absent", REG_NONE, 0, 0, 1}, SasCase{"zero", REG_DWORD, 0, 0, 1},
                                           SasCase{"other_bit", REG_DWORD, 2, 2, 3},
                                           SasCase{"already_set", REG_DWORD, 3, 3, 3},
                                           SasCase{"not_a_dword", REG_SZ, 0, 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Ace {
    bool allowed;
    std::wstring account;  // the SID's string form
    ACCESS_MASK mask;
};

std::wstring sid_text(WELL_KNOWN_SID_TYPE type) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    EXPECT_TRUE(::CreateWellKnownSid(type, nullptr, sid, &size));
    LPWSTR text = nullptr;
    EXPECT_TRUE(::ConvertSidToStringSidW(sid, &text));
    // Frees the string the conversion allocated, after the return statement has copied it into the
    // result.
    const LocalPtr<wchar_t> owned(text);
    return text;
}

// A security descriptor's DACL: whether it is protected from inheritance, and its entries.
struct Dacl {
    bool is_protected = false;
    std::vector<Ace> entries;
};

// Flattens a descriptor into values the tests can compare. A descriptor without a DACL gives no
// entries, so callers check the count before they index.
Dacl dacl_of(PSECURITY_DESCRIPTOR descriptor) {
    Dacl dacl;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (::GetSecurityDescriptorControl(descriptor, &control, &revision)) dacl.is_protected = control & SE_DACL_PROTECTED;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL acl = nullptr;
    if (!::GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted) || !present) return dacl;
    // A DACL can be present and yet null, which in Windows grants everyone full access. Here it
    // yields no entries, so the tests' entry counts reject it.
    for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
        void* raw = nullptr;
        if (!::GetAce(acl, i, &raw)) continue;
        const auto* header = static_cast<ACE_HEADER*>(raw);
        const auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);  // same layout as the denied form
        LPWSTR text = nullptr;
        ::ConvertSidToStringSidW(const_cast<DWORD*>(&ace->SidStart), &text);
        const LocalPtr<wchar_t> owned_text(text);
        // An entry of any type but access-allowed gets allowed = false, and a SID that cannot be
        // converted becomes "?", which equals no account's text.
        dacl.entries.push_back({header->AceType == ACCESS_ALLOWED_ACE_TYPE, text ? text : L"?", ace->Mask});
    }
    return dacl;
}

// Binary mode keeps line endings as they are on disk. A file that cannot be opened gives an empty
// string.
std::string contents_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The descriptors the files are created with and set to. Wine keeps no DACL a file is
// given: it maps it to Unix mode bits and reads back one made from the mode (owner, group,
// Everyone), so what Windows would store is checked where it is built.
TEST(FileSecurity, SecretsGrantLocalSystemAloneAndPublicFilesLetEveryoneRead) {
    auto secret = FileSecurity::make(FileAccess::service_only);
    ASSERT_TRUE(secret) << secret.error();
    const Dacl secret_dacl = dacl_of(secret->attributes()->lpSecurityDescriptor);
    // Protected means that entries inheritable from the parent folder are not added, so the list
    // checked here is the whole of it.
    EXPECT_TRUE(secret_dacl.is_protected);
    ASSERT_EQ(secret_dacl.entries.size(), 1u);
    EXPECT_TRUE(secret_dacl.entries[0].allowed);
    EXPECT_EQ(secret_dacl.entries[0].account, sid_text(WinLocalSystemSid));
    // The generic right is compared as it stands in the descriptor; Windows maps it to file rights
    // only when it is applied to a file. A descriptor built with FILE_ALL_ACCESS would fail here.
    EXPECT_EQ(secret_dacl.entries[0].mask, static_cast<ACCESS_MASK>(GENERIC_ALL));

    auto public_file = FileSecurity::make(FileAccess::public_read);
    ASSERT_TRUE(public_file) << public_file.error();
    const Dacl public_dacl = dacl_of(public_file->attributes()->lpSecurityDescriptor);
    EXPECT_TRUE(public_dacl.is_protected);
    ASSERT_EQ(public_dacl.entries.size(), 2u);
    EXPECT_EQ(public_dacl.entries[0].account, sid_text(WinLocalSystemSid));
    EXPECT_EQ(public_dacl.entries[0].mask, static_cast<ACCESS_MASK>(GENERIC_ALL));
    EXPECT_TRUE(public_dacl.entries[1].allowed);
    EXPECT_EQ(public_dacl.entries[1].account, sid_text(WinWorldSid));
    // Equality, not a bit test: any further right for Everyone, such as writing, fails.
    EXPECT_EQ(public_dacl.entries[1].mask, static_cast<ACCESS_MASK>(GENERIC_READ));
}

TEST(SecretFile, ReplacesAnOlderLongerFileAndReadsOnlyRegularFiles) {
    test::ScratchDir dir;
    const fs::path key = dir / "key.pem";
    // The temporary stream closes at the end of this statement, so the old content is on disk and
    // no handle is open when the file is replaced. It is longer than "new key", so a write that
    // did not truncate would leave its tail behind.
    std::ofstream(key) << "an older and longer content than the new one";
    ASSERT_TRUE(write_owner_only_file(key, "new key"));
    EXPECT_EQ(contents_of(key), "new key");
    auto read = read_regular_file(key);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, "new key");
    // A directory and a missing path must both come back as errors, not as empty content.
    EXPECT_FALSE(read_regular_file(dir.path()));
    EXPECT_FALSE(read_regular_file(dir / "missing"));
}

TEST(ReplacedFile, TheNewContentTakesThePlaceAndNoTemporaryFileStays) {
    test::ScratchDir dir;
    const fs::path cert = dir / "cert.pem";
    // The first call creates the file and the second replaces it, so both paths are taken.
    ASSERT_TRUE(replace_file(cert, "first", FileAccess::public_read));
    ASSERT_TRUE(replace_file(cert, "second", FileAccess::public_read));
    ASSERT_TRUE(replace_file(dir / "secret", "s", FileAccess::service_only));
    EXPECT_EQ(contents_of(cert), "second");
    EXPECT_EQ(contents_of(dir / "secret"), "s");
    // Two entries are left, cert.pem and secret; a leftover temporary file in this directory would
    // raise the count.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace tarnwick::platform
