/*
 * Answers the control API's four requests. handle() picks a handler by path, method and the
 * caller's name; status() and public_key() only read the context, install_certificate() checks a
 * certificate, stores it and puts it into use, and start_session() passes a request to the service
 * through the event channel and waits for the reply. The handlers share one Context and turn
 * failures into HTTP statuses. A network ID is adopted together with the certificate file, which
 * fixes the order of steps in install_certificate().
 */
#include "controlserver/control_handlers.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/json.hpp>

#include "controlserver/certificate_chain.h"
#include "controlserver/control_server.h"
#include "controlserver/network_id.h"
#include "core/logging.h"
#include "core/utf8.h"
#include "platform/replace_file.h"

// g++ 12 reports Asio's coroutine frame allocator and deallocator as mismatched in
// some coroutines (a false positive of that compiler); the pair is Asio's own.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tarnwick::control_api {
namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;

namespace {

auto log() { return logging::logger("tarnwick::controlserver"); }

Response json_response(const Request& request, const json::value& value) {
    return respond(http::status::ok, request, json::serialize(value), "application/json");
}

// application/json, optionally with parameters, or any application/<name>+json.
bool is_json_content_type(std::string_view value) {
    // "Application/JSON; charset=utf-8" is cut at the semicolon, lower-cased to "application/json"
    // and passes; "application/problem+json" passes by its suffix. Without a semicolon find()
    // gives npos, and the whole value is kept.
    std::string media(value.substr(0, value.find(';')));
    std::erase_if(media, [](unsigned char c) { return std::isspace(c); });
    std::ranges::transform(media, media.begin(), [](unsigned char c) { return std::tolower(c); });
    return media == "application/json" || (media.starts_with("application/") && media.ends_with("+json"));
}

}  // namespace

// Keep-alive and the payload headers are left to the connection code, which calls keep_alive() and
// prepare_payload() before it writes.
Response respond(http::status status, const Request& request, std::string body, std::string_view content_type) {
    Response response(status, request.version());
    if (!content_type.empty()) response.set(http::field::content_type, content_type);
    response.body() = std::move(body);
    return response;
}

Response text_response(http::status status, const Request& request, std::string text) {
    return respond(status, request, std::move(text), "text/plain; charset=utf-8");
}

// `caller` and `context` are held by reference across suspensions, so both must outlive the
// coroutine. An unknown path gives 404 before a wrong method gives 405, and only then is the
// caller's name compared.
asio::awaitable<Response> handle(Request request, const CNData& caller, const Context& context) {
    const std::string_view target = request.target();
    const std::string_view path = target.substr(0, target.find('?'));
    struct Route {
        std::string_view path;
        http::verb method;
    };
    // A new entry also needs its own branch below: a path that is found here but matches none of
    // the comparisons falls through to start_session().
    static constexpr Route routes[] = {{"/status", http::verb::get},
                                       {"/csr", http::verb::get},
                                       {"/cert", http::verb::post},
                                       {"/start", http::verb::post}};
    const auto route = std::ranges::find(routes, path, &Route::path);
    if (route == std::end(routes)) co_return respond(http::status::not_found, request);
    if (request.method() != route->method) {
        auto response = respond(http::status::method_not_allowed, request);
        response.set(http::field::allow, http::to_string(route->method));
        co_return response;
    }
    // No expected name means no comparison, which lets the first caller reach
    // install_certificate() and name the network.
    if (context.expected_common_name && caller.common_name != *context.expected_common_name) {
        co_return respond(http::status::unauthorized, request);
    }
    if (path == "/status") co_return status(request, context);
    if (path == "/csr") co_return public_key(request, context);
    if (path == "/cert") co_return install_certificate(request, caller, context);
    co_return co_await start_session(std::move(request), context);
}

Response status(const Request& request, const Context& context) {
    auto [os_name, os_version] = context.os_name_and_version();
    json::object body;
    body["agent_version"] = ControlServer::agent_version;
    body["os_name"] = os_name;
    body["os_version"] = os_version;
    if (auto user = context.console_user()) body["current_user"] = *user;
    else body["current_user"] = nullptr;
    json::array sessions;
    for (const auto& session : context.sessions()) {
        sessions.push_back(json::object{{"id", session.id}, {"username", session.username}});
    }
    body["sessions"] = std::move(sessions);
    return json_response(request, body);
}

Response public_key(const Request& request, const Context& context) {
    return json_response(request, json::object{{"public_key", context.public_key_pem}});
}

// The certificate file as it was, to put back when a later step fails.
std::optional<std::string> read_existing(const std::filesystem::path& file) {
    std::error_code ec;
    // Whatever else stands there is not ours to restore (and reading it could throw).
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    // Binary mode keeps line endings as they are, so a restored file matches the old one byte for
    // byte.
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Checks come first, then the file, then the network ID and last the resolver. A certificate that
// is malformed or does not match the key is turned down before the file is touched, so the one in
// place stays.
Response install_certificate(const Request& request, const CNData& caller, const Context& context) {
    const std::string& body = request.body();
    if (!is_valid_utf8(body)) {
        return text_response(http::status::bad_request, request, "Request body didn't contain valid UTF-8");
    }
    // The first caller's common name names the network this agent belongs to; it is
    // adopted only together with a certificate that was stored, never by a failed call.
    std::optional<std::string> adopt;
    // Only a first look, under the read lock; the write step below looks again, because another
    // request may set the ID in between.
    if (!context.config->read([](const Config& config) { return config.network_id().has_value(); })) {
        auto network_id = extract_network_id(caller.common_name);
        if (!network_id) return respond(http::status::unauthorized, request);
        adopt = std::string(*network_id);
    }

    auto certificates = parse_certificate_chain(body);
    if (!certificates) {
        log()->warn("Rejected certificate: {}", certificates.error().to_string());
        return respond(http::status::internal_server_error, request);
    }
    std::vector<crypto::Der> chain{std::move(certificates->front())};
    const auto& key = context.resolver->private_key();
    if (auto matches = ControlServerCertResolver::certificate_matches_private_key(key, chain); !matches) {
        log()->warn("Rejected certificate: {}", matches.error().to_string());
        return respond(http::status::internal_server_error, request);
    }
    if (!crypto::load_private_key(key)) return respond(http::status::internal_server_error, request);
    const auto& cert_file = context.resolver->cert_file();
    // Taken before the replacement, since the old content is gone afterwards; empty when no
    // regular file was there.
    const auto previous = read_existing(cert_file);
    // The certificate is public; only the service account may change it.
    if (auto stored = platform::replace_file(cert_file, body, platform::FileAccess::public_read); !stored) {
        log()->error("Failed to store the certificate: {}", stored.error().to_string());
        return respond(http::status::internal_server_error, request);
    }
    if (adopt) {
        // The check and the write share one exclusive lock, so two first calls cannot both store
        // an ID.
        const bool adopted = context.config->write([&](Config& config) {
            if (config.network_id()) return true;
            if (!config.set_network_id(*adopt)) return false;
            log()->info("Network ID configured: {}", *adopt);
            return true;
        });
        if (!adopted) {
            std::error_code ignored;
            // Tries to undo the replacement, as the network ID was not stored: the old bytes go
            // back if there were some, otherwise the new file is removed.
            if (previous) {
                (void)platform::replace_file(cert_file, *previous, platform::FileAccess::public_read);
            } else {
                std::filesystem::remove(cert_file, ignored);
            }
            return respond(http::status::internal_server_error, request);
        }
    }
    // Handshakes take their certificate from the resolver, so it changes only after the file and
    // any new network ID are stored.
    if (!context.resolver->install(std::move(chain))) return respond(http::status::internal_server_error, request);
    return respond(http::status::ok, request);
}

// Three refusals come before anything is queued: 415 for another media type or a missing
// Content-Type, 400 for text that is not JSON, and 422 for JSON that does not decode to a
// connection request.
asio::awaitable<Response> start_session(Request request, const Context& context) {
    if (!is_json_content_type(request[http::field::content_type])) {
        co_return text_response(http::status::unsupported_media_type, request,
                                "Expected request with `Content-Type: application/json`");
    }
    auto decoded = ConnectionRequest::from_json(request.body());
    if (!decoded) {
        if (decoded.error().kind == JsonFailure::Syntax) {
            co_return text_response(http::status::bad_request, request, decoded.error().error.to_string());
        }
        co_return text_response(
            http::status::unprocessable_entity, request,
            "Failed to deserialize the JSON body into the target type: " + decoded.error().error.to_string());
    }
    // The sender travels inside the event while this coroutine keeps the receiver, so the reply
    // reaches the request that asked, however many are waiting.
    auto [sender, receiver] = make_one_shot<StartConnectionReply>(co_await asio::this_coro::executor);
    // Built as a named object: g++ 12 mishandles non-trivial temporaries inside a
    // co_await expression.
    ControlServerEvent event{StartConnectionRequest{std::move(*decoded), std::move(sender)}};
    const bool queued = co_await context.events->send(std::move(event));
    if (!queued) co_return respond(http::status::internal_server_error, request);
    auto reply = co_await receiver.receive();
    if (!reply) co_return respond(http::status::internal_server_error, request);
    if (const auto* status = std::get_if<HttpStatus>(&*reply)) {
        if (status->reason.empty()) co_return respond(static_cast<http::status>(status->code), request);
        co_return text_response(static_cast<http::status>(status->code), request, status->reason);
    }
    // std::get throws for any alternative but ConnectionReply, so a further kind of reply needs
    // its own branch above.
    co_return respond(http::status::ok, request, std::get<ConnectionReply>(*reply).to_json(), "application/json");
}

}  // namespace tarnwick::control_api
