#pragma once

#include <string>

namespace tarnwick {

// Who is calling on one control connection: the first common name of the subject of the
// client certificate, as UTF-8 text. Made once per TLS connection and attached,
// unchanged, to every request received on it.
struct CNData {
    std::string common_name;

    friend bool operator==(const CNData&, const CNData&) = default;
};

}  // namespace tarnwick
