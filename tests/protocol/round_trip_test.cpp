/*
 * Checks that sample protocol values, written as CBOR bytes and decoded again, compare equal to
 * what went in, and that an encoder that throws ends the process. Values of unrelated types share
 * one parameterized test because a row hides its type behind two closures, one that encodes and
 * one that decodes and compares. The table is built while the suite is being registered, before
 * any test body runs, and a row's name becomes part of its test's name. Only the encoded bytes
 * pass from the first closure to the second. An error that encoder and decoder make alike
 * therefore goes unseen here.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <ostream>
#include <limits>
#include <string>

#include "cbor_test_support.h"
#include "protocol/cbor_value.h"
#include "protocol/client_event.h"
#include "protocol/desktop_event.h"
#include "protocol/encoder_settings.h"
#include "protocol/file_transfer_messages.h"
#include "protocol/infallible_serializable.h"
#include "protocol/input_event.h"
#include "protocol/pipe_messages.h"
#include "protocol/session.h"

namespace tarnwick {
namespace {

using test::Bytes;

// Each row encodes a value with to_cbor_bytes and decodes it again with the decoder of
// its own type; the value must survive unchanged.
struct RoundTrip {
    // Has to be unique in the table even after the suite's name function has replaced spaces and
    // punctuation, because gtest refuses duplicate test names.
    std::string name;
    std::function<Bytes()> encode;
    std::function<testing::AssertionResult(const Bytes&)> decode_and_compare;
};

// Names the row instead of dumping its bytes in test listings.
void PrintTo(const RoundTrip& row, std::ostream* os) { *os << row.name; }

// Erases T and the decoder's type. T must be copyable and have ==, and the decoder must return
// something that tests as a bool, dereferences to a T and has a printable error().
template <typename T, typename Decode>
RoundTrip row(std::string name, T value, Decode decode) {
    // Both closures capture the value by copy, because the row outlives this call and
    // std::function needs copyable targets.
    return RoundTrip{std::move(name), [value] { return to_cbor_bytes(value); },
                     [value, decode](const Bytes& bytes) -> testing::AssertionResult {
                         auto decoded = decode(bytes);
                         // Has to come before the dereference below, since a failed decode holds
                         // no value.
                         if (!decoded) return testing::AssertionFailure() << "decode failed: " << decoded.error();
                         if (!(*decoded == value)) return testing::AssertionFailure() << "decoded value differs";
                         return testing::AssertionSuccess();
                     }};
}

// Types that only decode from an already parsed value.
template <typename T>
Result<T> via_value(const Bytes& bytes) {
    auto value = cbor::decode(bytes);
    // Hands a parse error on unchanged, so the row reports it just like an error from from_cbor.
    if (!value) return std::unexpected(value.error());
    return T::from_cbor(*value);
}

// For types that decode straight from bytes; value_row serves those that offer from_cbor on a
// parsed value. The lambda fixes T, which the decoder could not deduce from the bytes.
template <typename T>
RoundTrip bytes_row(std::string name, T value) {
    return row(std::move(name), std::move(value), [](const Bytes& b) { return T::from_cbor_bytes(b); });
}
template <typename T>
RoundTrip value_row(std::string name, T value) {
    return row(std::move(name), std::move(value), [](const Bytes& b) { return via_value<T>(b); });
}

Bytes every_byte() {
    Bytes out(256);
    // The counter is an int because an 8-bit one would wrap from 255 to 0 and never reach 256.
    for (int i = 0; i < 256; ++i) out[i] = static_cast<std::uint8_t>(i);
    return out;
}

std::vector<RoundTrip> rows() {
    // The limits expose a decoder that narrows or loses a sign. CBOR stores a negative n as -1 -
    // n, so i32_min, -2147483648, travels as 2147483647. u64_max does not fit a signed 64-bit
    // integer and would come back as -1 if it passed through one.
    constexpr auto i32_min = std::numeric_limits<std::int32_t>::min();
    constexpr auto i32_max = std::numeric_limits<std::int32_t>::max();
    constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
    // Neighbouring fields get different values, here 7 and 8, so that a mix-up on one side only
    // makes the comparison fail.
    const InputEvent button{InputEvent::Mouse{7, 8, MouseEventType{MouseEventType::Button{MouseButton::Back, Direction::Up}}}};
    const InputEvent scroll{InputEvent::Mouse{4294967295u, 0, MouseEventType{MouseEventType::Scroll{i32_min, i32_max}}}};
    const InputEvent move{InputEvent::Mouse{0, 4294967295u, MouseEventType{MouseEventType::Move{}}}};
    const InputEvent keyboard{KeyboardEvent{"ShiftLeft", Direction::Down}};
    const DesktopEvent frame{FrameContents{every_byte(), true}};
    // Parentheses make 300 copies of 0xAB, while braces list three separate bytes.
    const DesktopEvent shape{CursorShapeContents{Bytes(300, 0xAB), Bytes{0, 23, 24}, i32_min, i32_max}};
    // CBOR's length field grows with the content: the 256 bytes of every_byte() are the first size
    // to need two length bytes, and 70000 is above 65535 and so needs four.
    const std::string long_text(70000, 'x');

    // Non-ASCII text is spelled as UTF-8 bytes, so the rows do not depend on the source file's
    // encoding. Optional parts appear both set and absent, and lists both filled and empty, since
    // those take different paths through a decoder.
    std::vector<RoundTrip> out = {
        value_row("input move", move),
        value_row("input button", button),
        value_row("input scroll", scroll),
        value_row("input keyboard", keyboard),
        bytes_row("client ctrl_alt_del", ClientEvent{ClientEvent::CtrlAltDel{}}),
        bytes_row("client read_clipboard", ClientEvent{ClientEvent::ReadClipboard{}}),
        bytes_row("client write_clipboard", ClientEvent{ClientEvent::WriteClipboard{{"caf\xC3\xA9 \xF0\x9F\x98\x80"}}}),
        bytes_row("client write_clipboard long", ClientEvent{ClientEvent::WriteClipboard{{long_text}}}),
        bytes_row("client input", ClientEvent{scroll}),
        bytes_row("desktop clipboard", DesktopEvent{ClipboardContents{""}}),
        bytes_row("desktop video frame", frame),
        bytes_row("desktop empty video frame", DesktopEvent{FrameContents{{}, false}}),
        bytes_row("desktop cursor shape", shape),
        bytes_row("desktop cursor shape without mask", DesktopEvent{CursorShapeContents{{1}, std::nullopt, -1, 0}}),
        bytes_row("desktop cursor position", DesktopEvent{CursorPositionContents{-3, i32_max, true}}),
        bytes_row("desktop codec change", DesktopEvent{CodecChangeContents{"avc1.f40028"}}),
        value_row("encoder settings", EncoderSettings{Codec::H264, ColorSpace::Yuv422, Preset::HighQuality, 4294967295u}),
        value_row("session", Session{u64_max, "\xC3\x85sa"}),
        bytes_row("service session list", ServiceEvent{ServiceEvent::SessionList{{Session{0, "a"}, Session{300, ""}}}}),
        bytes_row("service empty session list", ServiceEvent{ServiceEvent::SessionList{}}),
        bytes_row("service request key frame", ServiceEvent{ServiceEvent::RequestKeyFrame{}}),
        bytes_row("service client event", ServiceEvent{ServiceEvent::RelayedClientEvent{u64_max, ClientEvent{button}}}),
        bytes_row("service keyboard client event", ServiceEvent{ServiceEvent::RelayedClientEvent{1, ClientEvent{keyboard}}}),
        bytes_row("service encoder settings", ServiceEvent{ServiceEvent::EncoderSettingsUpdate{EncoderSettings{}}}),
        bytes_row("capture desktop event for all", CaptureTaskEvent{CaptureTaskEvent::RelayedDesktopEvent{std::nullopt, frame}}),
        bytes_row("capture desktop event for one", CaptureTaskEvent{CaptureTaskEvent::RelayedDesktopEvent{300, shape}}),
        bytes_row("capture close session", CaptureTaskEvent{CaptureTaskEvent::CloseSession{u64_max}}),
        bytes_row("file request listing", FileTransferOpRequest{FileTransferOpRequest::DirectoryListing{"/"}}),
        bytes_row("file request download", FileTransferOpRequest{FileTransferOpRequest::FileDownload{"a/../b.txt"}}),
        bytes_row("file request upload", FileTransferOpRequest{FileTransferOpRequest::FileUpload{"C:\\x"}}),
        bytes_row("file request sized upload", FileTransferOpRequest{FileTransferOpRequest::FileUpload{"a", u64_max}}),
        bytes_row("file reply error", FileTransferOpReply{FileTransferOpReply::Failure{"Failed to get current username"}}),
        bytes_row("file reply listing",
                  FileTransferOpReply{FileTransferOpReply::DirectoryListing{
                      {DirectoryEntry{"a", false, u64_max, 1}, DirectoryEntry{"\xE2\x82\xAC", true, 0, u64_max}}}}),
        bytes_row("file reply empty listing", FileTransferOpReply{FileTransferOpReply::DirectoryListing{}}),
        bytes_row("file reply download", FileTransferOpReply{FileTransferOpReply::FileDownload{123456789}}),
        bytes_row("file reply upload", FileTransferOpReply{FileTransferOpReply::FileUpload{}}),
        value_row("directory entry", DirectoryEntry{"x", true, 5, 6}),
    };
    return out;
}

// Holds no state of its own. Each row runs as a separate test, so one that fails does not keep the
// others from running.
class ProtocolRoundTrip : public testing::TestWithParam<RoundTrip> {};

TEST_P(ProtocolRoundTrip, DecodesWhatItEncodes) {
    // An encoder that throws ends the whole test program at this call instead of failing one row,
    // as the death test below shows.
    const Bytes bytes = GetParam().encode();
    EXPECT_TRUE(GetParam().decode_and_compare(bytes));
}

INSTANTIATE_TEST_SUITE_P(EveryMessage, ProtocolRoundTrip, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<RoundTrip>& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 // gtest accepts only letters, digits and underscores here, so
                                 // "input move" becomes "input_move". The cast is needed because
                                 // isalnum is undefined for negative char values.
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

// Encoding never fails for these types; if it somehow did, the process must stop at
// once rather than send a truncated message.
struct Throwing {
    // This one member is all that to_cbor_bytes needs from a type, so no real message has to be
    // broken for the test.
    void encode(cbor::Writer&) const { throw std::runtime_error("broken encoder"); }
};

TEST(InfallibleSerializableDeathTest, AFailingEncoderEndsTheProcess) {
    // The statement runs in a child process, so the exit does not take the test program with it.
    // An exception that escaped to std::terminate would normally end the child by a signal, which
    // does not count as exit code 1.
    EXPECT_EXIT(to_cbor_bytes(Throwing{}), testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace tarnwick
