/*
 * Builds every alternative of the listed message variants by index and checks that each comes back
 * from CBOR or JSON equal to what was sent. The loops run to the variant's own size, so an
 * alternative added to a listed message is covered without a change here. A small variant at the
 * end checks the tag table during compilation.
 */
#include "protocol/variant_tags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/client_event.h"
#include "protocol/connection_request.h"
#include "protocol/desktop_event.h"
#include "protocol/file_transfer_messages.h"
#include "protocol/infallible_serializable.h"
#include "protocol/pipe_messages.h"

namespace tarnwick {
namespace {

// Every alternative, built by index, must come back from the wire as the same
// alternative: a tag table that disagrees with a decoder or encoder shows up here for
// alternatives that no octet-level test names yet.
template <typename Message, typename Encode, typename Decode>
void expect_each_alternative_survives(Encode encode, Decode decode) {
    using Variant = decltype(Message::value);
    for (std::size_t i = 0; i < std::variant_size_v<Variant>; ++i) {
        const Message message{cbor::make_alternative<Variant>(i)};
        // Without this, a wrongly built alternative could survive the trip and pass under
        // another's index.
        ASSERT_EQ(message.value.index(), i);
        auto decoded = decode(encode(message));
        // A failed ASSERT returns from this helper only: the remaining alternatives of this
        // message are skipped, but the calling test goes on to the next message type.
        ASSERT_TRUE(decoded) << "alternative " << i << ": " << decoded.error();
        EXPECT_EQ(decoded->value.index(), i);
        EXPECT_TRUE(*decoded == message) << "alternative " << i;
    }
}

// Message must be named by the caller, as it cannot be deduced; the two lambdas' types are.
template <typename Message>
void expect_each_cbor_alternative_survives() {
    expect_each_alternative_survives<Message>(
        [](const Message& m) { return to_cbor_bytes(m); },
        [](const std::vector<std::uint8_t>& bytes) { return Message::from_cbor_bytes(bytes); });
}

TEST(VariantTags, EveryAlternativeOfEveryCborMessageSurvivesTheWire) {
    // A new message type has to be added to this list by hand.
    expect_each_cbor_alternative_survives<ClientEvent>();
    expect_each_cbor_alternative_survives<DesktopEvent>();
    expect_each_cbor_alternative_survives<ServiceEvent>();
    expect_each_cbor_alternative_survives<CaptureTaskEvent>();
    expect_each_cbor_alternative_survives<FileTransferOpRequest>();
    expect_each_cbor_alternative_survives<FileTransferOpReply>();
}

TEST(VariantTags, EveryAlternativeOfTheJsonMessagesSurvives) {
    const auto error_text = [](const JsonError& e) { return e.error.to_string(); };
    // One index drives both variants below, so with unequal sizes it would miss alternatives of
    // one or run past the end of the other.
    static_assert(std::variant_size_v<decltype(ConnectionRequestProtocol::value)> ==
                  std::variant_size_v<decltype(ConnectionReply::data)>);
    for (std::size_t i = 0; i < std::variant_size_v<decltype(ConnectionReply::data)>; ++i) {
        const ConnectionRequest request{
            ConnectionRequestProtocol{cbor::make_alternative<decltype(ConnectionRequestProtocol::value)>(i)}, {}};
        auto decoded_request = ConnectionRequest::from_json(request.to_json());
        // Unlike in the helper above, a failure here ends the whole test, including the reply
        // checks.
        ASSERT_TRUE(decoded_request) << error_text(decoded_request.error());
        EXPECT_EQ(*decoded_request, request);

        const ConnectionReply reply{cbor::make_alternative<decltype(ConnectionReply::data)>(i), {}};
        auto decoded_reply = ConnectionReply::from_json(reply.to_json());
        ASSERT_TRUE(decoded_reply) << error_text(decoded_reply.error());
        EXPECT_EQ(*decoded_reply, reply);
    }
}

// The tables are built at compile time; these hold only if that building checks them.
using Pair = std::variant<int, double>;
constexpr auto pair_tags = cbor::variant_tags<Pair>(cbor::Tag<int>{"integer"}, cbor::Tag<double>{"real"});
// Pair{2.5} holds the double, index 1, so the lookup must give the second tag; a mismatch stops
// the build.
static_assert(pair_tags.of(Pair{2.5}) == "real");

}  // namespace
}  // namespace tarnwick
