#pragma once

// Command lines of the form `--name value ...`, as the benchmarks take them.

#include <string>
#include <utility>
#include <vector>

namespace tarnwick::bench {

// The name and value pairs of argv[1..]; `usage` (which does not return) when a name has
// no value.
template <typename Usage>
std::vector<std::pair<std::string, std::string>> option_pairs(int argc, char** argv, Usage usage) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int i = 1; i < argc; i += 2) {
        std::string name = argv[i];
        if (i + 1 >= argc) usage(("missing value for " + name).c_str());
        pairs.emplace_back(std::move(name), argv[i + 1]);
    }
    return pairs;
}

}  // namespace tarnwick::bench
