#pragma once

#include <windows.h>

#include "platform/user_files.h"
#include "platform/windows/win32_handles.h"

namespace tarnwick::platform {

// On Windows the file system checks an account's rights by its token: the console
// user's, duplicated for impersonation.
struct FileUser::Account {
    UniqueHandle token;
};

}  // namespace tarnwick::platform
