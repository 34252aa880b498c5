#pragma once

#include <string_view>

#include "core/error.h"
#include "platform/user_files.h"

namespace tarnwick {

// What a client's path names inside the home directory, decided on the text alone: one
// leading "/" is dropped, "/" and "\" both separate, "." is dropped and ".." takes back
// the component before it. A drive ("C:..."), a UNC or other absolute path, a climb above
// the home directory and a NUL are refused with "Permission denied". The file system
// keeps links inside the home directory on its own (platform::UserFiles).
Result<platform::HomePath> map_home_path(std::string_view path);

}  // namespace tarnwick
