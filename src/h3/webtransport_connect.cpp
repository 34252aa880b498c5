/*
 * Decides whether a decoded request is a WebTransport CONNECT and builds the fields that accept
 * one. The check first walks all fields, collecting pseudo-headers and failing on malformed ones,
 * and only then judges the collected values. A badly formed field anywhere is therefore reported
 * ahead of a wrong method or protocol.
 */
#include "h3/webtransport_connect.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

namespace tarnwick::h3 {

H3Result<ConnectRequest> check_connect_request(const HeaderList& headers) {
    std::optional<std::string> method, scheme, authority, path, protocol;
    bool draft02 = false;
    bool regular_seen = false;
    for (const Header& h : headers) {
        if (std::any_of(h.name.begin(), h.name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
            return h3_fail(H3_MESSAGE_ERROR, "upper-case field name in request");
        }
        if (!h.name.empty() && h.name[0] == ':') {
            if (regular_seen) return h3_fail(H3_MESSAGE_ERROR, fmt::format("pseudo-header {} after a regular field", h.name));
            // Picks the variable for this name, so the one test below catches a repeat of any of
            // the five. An optional tells a pseudo-header sent with an empty value from one not
            // sent.
            std::optional<std::string>* slot = h.name == ":method"      ? &method
                                               : h.name == ":scheme"    ? &scheme
                                               : h.name == ":authority" ? &authority
                                               : h.name == ":path"      ? &path
                                               : h.name == ":protocol"  ? &protocol
                                                                        : nullptr;
            if (slot == nullptr) return h3_fail(H3_MESSAGE_ERROR, fmt::format("unknown pseudo-header {}", h.name));
            if (*slot) return h3_fail(H3_MESSAGE_ERROR, fmt::format("pseudo-header {} repeated", h.name));
            *slot = h.value;
            continue;
        }
        // From here on a pseudo-header is an error, because they must all precede the regular
        // fields.
        regular_seen = true;
        if (h.name == "sec-webtransport-http3-draft02" && h.value == "1") draft02 = true;
    }
    if (!method) return h3_fail(H3_MESSAGE_ERROR, "request without :method");
    if (*method != "CONNECT") return h3_fail(H3_REQUEST_REJECTED, fmt::format("method {} is not CONNECT", *method));
    // When :protocol is present it alone decides and the draft-02 marker counts for nothing:
    // "websocket" plus the marker is still rejected. Without :protocol the marker is required.
    if (protocol ? *protocol != "webtransport" : !draft02) {
        return h3_fail(H3_REQUEST_REJECTED, protocol ? fmt::format("CONNECT for protocol {}", *protocol)
                                                     : std::string("CONNECT without a WebTransport protocol"));
    }
    // Tested after the protocol because an ordinary CONNECT carries no :scheme or :path; it should
    // get H3_REQUEST_REJECTED above, not be called malformed here.
    if (!scheme || !authority || !path) {
        return h3_fail(H3_MESSAGE_ERROR, "WebTransport CONNECT without :scheme, :authority or :path");
    }
    if (*scheme != "https") return h3_fail(H3_REQUEST_REJECTED, fmt::format("scheme {} is not https", *scheme));
    return ConnectRequest{*authority, *path, protocol.has_value()};
}

HeaderList connect_response_headers(bool announce_draft02) {
    HeaderList headers{{":status", "200"}};
    if (announce_draft02) headers.push_back({"sec-webtransport-http3-draft", "draft02"});
    return headers;
}

}  // namespace tarnwick::h3
