#pragma once

#include <string>
#include <vector>

#include "h3/h3_error.h"

namespace tarnwick::h3 {

struct Header {
    std::string name;
    std::string value;
    friend bool operator==(const Header&, const Header&) = default;
};

// A field section in wire order.
using HeaderList = std::vector<Header>;

struct ConnectRequest {
    std::string authority;
    std::string path;
    // False for the draft-02 form, which names no :protocol.
    bool extended_connect = false;
};

// Checks a decoded request for a WebTransport CONNECT: :method CONNECT, :scheme https,
// :authority and :path present, and either :protocol webtransport or the draft-02
// marker sec-webtransport-http3-draft02: 1. Authority and path are passed on
// unexamined. A malformed field section (a repeated, unknown or late pseudo-header, an
// upper-case name) is H3_MESSAGE_ERROR; a well-formed request that is not a
// WebTransport CONNECT is H3_REQUEST_REJECTED, which the caller may answer with a 4xx.
H3Result<ConnectRequest> check_connect_request(const HeaderList& headers);

// Our answer to an accepted CONNECT: ":status" "200", then, when asked, the draft-02
// marker "sec-webtransport-http3-draft" "draft02".
HeaderList connect_response_headers(bool announce_draft02);

}  // namespace tarnwick::h3
