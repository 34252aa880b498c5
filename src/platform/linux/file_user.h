#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "platform/user_files.h"

namespace tarnwick::platform {

// On Linux the file system checks an account's rights by its ids.
struct FileUser::Account {
    uid_t uid = 0;
    gid_t gid = 0;
};

inline FileUser make_file_user(std::string name, uid_t uid, gid_t gid, std::filesystem::path home) {
    return FileUser(std::move(name), std::move(home), std::make_shared<const FileUser::Account>(FileUser::Account{uid, gid}));
}

}  // namespace tarnwick::platform
