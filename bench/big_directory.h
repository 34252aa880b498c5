#pragma once

// A directory of many small files in TMPDIR for a benchmark's run, removed afterwards,
// and the files of an account that reaches it as the service's disk threads would.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "platform/linux/file_user.h"
#include "platform/user_files.h"

namespace tarnwick::bench {

class BigDirectory {
public:
    explicit BigDirectory(int entries) {
        namespace fs = std::filesystem;
        const fs::path base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
        std::string pattern = (base / "tarnwick-listing-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no scratch directory");
        path_ = pattern;
        for (int i = 0; i < entries; ++i) std::ofstream(path_ / fmt::format("document-{:06}.txt", i)) << i;
        // An account other than the one running, so that every call changes identity as
        // the service's do (as root; otherwise the running account).
        if (::geteuid() == 0) fs::permissions(path_, fs::perms::all);
    }
    ~BigDirectory() { std::filesystem::remove_all(path_); }
    BigDirectory(const BigDirectory&) = delete;
    BigDirectory& operator=(const BigDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

    platform::FileUser user() const {
        const std::uint32_t uid = ::geteuid() == 0 ? 65534 : ::geteuid();
        return platform::make_file_user("bench", uid, uid, path_);
    }

private:
    std::filesystem::path path_;
};

}  // namespace tarnwick::bench
