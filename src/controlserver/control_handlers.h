#pragma once

// The control API's requests and their answers, apart from the connections that carry
// them: each handler takes a request and gives its response. Only the control server's
// own source files include this header (it brings in Beast's HTTP headers).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "config/shared_config.h"
#include "controlserver/cn_data.h"
#include "controlserver/control_server_cert_resolver.h"
#include "controlserver/control_server_event.h"
#include "core/channel.h"
#include "protocol/session.h"

namespace tarnwick::control_api {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// What the handlers read and where a start request goes: fixed for one run of the server.
struct Context {
    std::shared_ptr<SharedConfig> config;
    std::shared_ptr<ControlServerCertResolver> resolver;
    std::string public_key_pem;
    // The common name every caller must present, once the agent belongs to a network.
    std::optional<std::string> expected_common_name;
    std::shared_ptr<BoundedChannel<ControlServerEvent>> events;
    std::function<std::pair<std::string, std::string>()> os_name_and_version;
    std::function<std::optional<std::string>()> console_user;
    std::function<std::vector<Session>()> sessions;
};

// Routes a request that was read whole from an authenticated `caller`.
boost::asio::awaitable<Response> handle(Request request, const CNData& caller, const Context& context);

// GET /status: the agent, its host, the console user and the sessions.
Response status(const Request& request, const Context& context);
// GET /csr: the public key of the agent's identity.
Response public_key(const Request& request, const Context& context);
// POST /cert: installs the agent's certificate; the first caller's name adopts a network.
Response install_certificate(const Request& request, const CNData& caller, const Context& context);
// POST /start: hands the session request to the service and answers with its reply.
boost::asio::awaitable<Response> start_session(Request request, const Context& context);

// A response with `body` and, when given, its content type.
Response respond(boost::beast::http::status status, const Request& request, std::string body = {},
                 std::string_view content_type = {});
Response text_response(boost::beast::http::status status, const Request& request, std::string text);

}  // namespace tarnwick::control_api
