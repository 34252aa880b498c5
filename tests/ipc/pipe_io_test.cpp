/*
 * Checks the pipe's framing octet by octet: a CBOR body behind a four-octet length, little-endian
 * from the service and big-endian from the capture process. The test acts as the peer with
 * blocking reads and writes on one end of a socket pair, while the code under test runs on an
 * io_context at the other. Writers are compared with literal octets; readers are fed empty,
 * undecodable, oversized and split frames. A reader carries state from one call to the next, so a
 * read that is abandoned halfway can be completed by a later one.
 */
#include "ipc/pipe_io.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fair_race.h"
#include "io_driver.h"
#include "log_capture.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Bytes = std::vector<std::uint8_t>;
using test::complete;
using ::testing::ElementsAre;
using ::testing::StartsWith;

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes prefix_le(std::size_t size) {
    const auto p = length_prefix_le(size);
    return Bytes(p.begin(), p.end());
}
Bytes prefix_be(std::size_t size) {
    const auto p = length_prefix_be(size);
    return Bytes(p.begin(), p.end());
}

// Two connected ends: `near` is the code under test's, the test reads and writes `far`.
struct Link {
    // Comes before the sockets, which are constructed from it. The constructor body then connects
    // the two.
    asio::io_context io;
    Socket near{io};
    Socket far{io};
    Link() { asio::local::connect_pair(near, far); }

    // Blocks until all octets are handed over, with nobody reading yet, so it suits only frames
    // that fit the socket's buffer.
    void write_far(const Bytes& bytes) { asio::write(far, asio::buffer(bytes)); }
    Bytes read_far(std::size_t size) {
        // The buffer's size sets how much is read: the call waits for exactly that many octets,
        // and a longer frame would leave its rest in the socket.
        Bytes bytes(size);
        asio::read(far, asio::buffer(bytes));
        return bytes;
    }
};

// Literal octets instead of a call to the encoder, so a change in the encoding shows up as a
// mismatch and does not alter both sides of the comparison.
const Bytes request_key_frame_cbor{0xA1, 0x64, 't', 'y', 'p', 'e', 0x71, 'r', 'e', 'q', 'u', 'e', 's',
                                   't',  '_',  'k', 'e', 'y', '_', 'f', 'r', 'a', 'm', 'e'};
const Bytes close_session_7_cbor{0xA2, 0x64, 't',  'y', 'p', 'e', 0x6D, 'c', 'l', 'o', 's', 'e', '_',
                                 's',  'e',  's',  's', 'i', 'o', 'n',  0x64, 'd', 'a', 't', 'a', 0xA1,
                                 0x69, 'c',  'l',  'i', 'e', 'n', 't',  '_',  'i', 'd', 0x07};

asio::awaitable<bool> send_ipc_data(Socket& socket, const Bytes& body) {
    // Only the end of the send is reported to the caller; the test judges it by the octets that
    // reach the far end.
    co_await ipc::send_ipc_data(socket, body);
    co_return true;
}

TEST(PipeFraming, EachDirectionPrefixesItsFramesInItsOwnByteOrder) {
    Link link;
    const ServiceEvent key_frame{ServiceEvent::RequestKeyFrame{}};
    const Bytes body = to_cbor_bytes(key_frame);
    complete(link.io, send_ipc_data(link.near, body));
    // The body is 24 octets, 0x18, and the low octet comes first. With the four octets of the
    // prefix that makes 28.
    EXPECT_EQ(link.read_far(28), concat({{0x18, 0x00, 0x00, 0x00}, request_key_frame_cbor}));

    const CaptureTaskEvent close{CaptureTaskEvent::CloseSession{7}};
    auto sent = complete(link.io, ipc::send_capture_task_event(link.near, close));
    ASSERT_TRUE(sent);
    // The body is 37 octets, 0x25, with the low octet last this time, and 41 with the prefix.
    EXPECT_EQ(link.read_far(41), concat({{0x00, 0x00, 0x00, 0x25}, close_session_7_cbor}));
}

TEST(PipeFraming, CaptureSideWriteFailureIsReturned) {
    Link link;
    // With the peer gone the write cannot succeed, and the error has to come back in the Result
    // instead of as an exception.
    link.far.close();
    const CaptureTaskEvent close{CaptureTaskEvent::CloseSession{7}};
    auto sent = complete(link.io, ipc::send_capture_task_event(link.near, close));
    EXPECT_FALSE(sent);
}

// Whatever a reader yields, in a form the tests compare.
template <typename Event>
std::string describe(const Result<std::optional<Event>>& read) {
    // The outer Result has to be tested first, since the optional inside exists only when the read
    // succeeded.
    if (!read) return "ended";
    if (!*read) return "skipped";
    return "event";
}

TEST(PipeFraming, ServiceSideSkipsEmptyAndUndecodableFramesAndKeepsTheConnection) {
    Link link;
    test::LogCapture logs({"test"});
    // A complete, valid item with one octet after it: the frame counts as undecodable because the
    // item does not fill it.
    const Bytes with_extra_octet = concat({close_session_7_cbor, {0x00}});
    link.write_far(concat({prefix_be(0), prefix_be(with_extra_octet.size()), with_extra_octet,
                           prefix_be(close_session_7_cbor.size()), close_session_7_cbor}));
    // Ends the stream behind the three frames, so that the fourth read fails instead of waiting
    // for more.
    link.far.shutdown(Socket::shutdown_send);

    ipc::CaptureFrameReader<ipc::StreamRef<Socket>> reader{ipc::StreamRef(link.near)};
    std::vector<std::string> seen;
    std::optional<CaptureTaskEvent> last;
    auto log_failure = [](const Error& error) { logging::logger("test")->info("undecodable: {}", error.to_string()); };
    // One read for each of the three frames and one for the end of the stream.
    for (int i = 0; i < 4; ++i) {
        auto read = complete(link.io, ipc::read_pipe_event<CaptureTaskEvent>(reader, log_failure));
        seen.push_back(describe(read));
        if (read && *read) last = **read;
    }
    EXPECT_THAT(seen, ElementsAre("skipped", "skipped", "event", "ended"));
    EXPECT_EQ(last, (CaptureTaskEvent{CaptureTaskEvent::CloseSession{7}}));
    // Two frames were skipped but one line was logged: the empty frame is passed over without
    // calling the failure callback.
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_THAT(logs.lines()[0], StartsWith("info undecodable: "));
}

TEST(PipeFraming, CaptureSideEndsOnAFrameOverTheLimit) {
    Link link;
    // Only the prefix is sent. The reader has to refuse on the announced length alone, as the body
    // it would otherwise wait for never comes.
    link.write_far(prefix_le(max_message_size + 1));
    ipc::ServiceFrameReader<ipc::StreamRef<Socket>> reader{ipc::StreamRef(link.near)};
    auto read = complete(link.io, ipc::read_pipe_event<ServiceEvent>(reader, [](const Error&) {}));
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error().to_string(), ::testing::HasSubstr("exceeds maximum"));
}

// A bool means that the timer fired and a Result that the read finished; monostate is neither.
template <typename Event, typename Reader>
using RaceStep = std::variant<std::monostate, bool, Result<std::optional<Event>>>;

template <typename Event, typename Reader>
asio::awaitable<RaceStep<Event, Reader>> read_step(Reader& reader) {
    auto read = co_await ipc::read_pipe_event<Event>(reader, [](const Error&) {});
    co_return RaceStep<Event, Reader>(std::move(read));
}

template <typename Event, typename Reader>
asio::awaitable<RaceStep<Event, Reader>> timer_step(asio::steady_timer& timer) {
    co_await timer.async_wait(asio::use_awaitable);
    co_return RaceStep<Event, Reader>(true);
}

template <typename Event, typename Reader>
asio::awaitable<std::vector<RaceStep<Event, Reader>>> race_read_with_timer(FairRace& race, Reader& reader,
                                                                          asio::steady_timer& timer) {
    std::vector<asio::awaitable<RaceStep<Event, Reader>>> sources;
    // The step refers to the caller's reader, so octets taken before the race is lost remain there
    // when this coroutine is dropped.
    sources.push_back(read_step<Event>(reader));
    sources.push_back(timer_step<Event, Reader>(timer));
    auto steps = co_await race.first_of(std::move(sources));
    co_return steps;
}

// A read that loses a race to a timer after part of the length prefix arrived, then a
// read that completes the frame: nothing already received may be lost.
template <typename Event, typename Reader>
std::optional<Event> read_across_abandoned_read(Link& link, Reader& reader, const Bytes& frame) {
    // Two of the four prefix octets: too few to learn the length, so the read stays pending and
    // the timer decides the race.
    link.write_far(Bytes(frame.begin(), frame.begin() + 2));
    FairRace race(link.io.get_executor());
    asio::steady_timer timer(link.io, 50ms);
    auto steps = complete(link.io, race_read_with_timer<Event>(race, reader, timer));
    EXPECT_TRUE(std::holds_alternative<bool>(steps.at(0))) << "the timer should have won";

    // Had the first two octets been lost, the reader would take its length from the wrong place.
    // For the close-session frame it would see 00 25 A2 64, a length of over two million, in place
    // of 00 00 00 25.
    link.write_far(Bytes(frame.begin() + 2, frame.end()));
    auto read = complete(link.io, ipc::read_pipe_event<Event>(reader, [](const Error&) {}));
    if (!read || !*read) return std::nullopt;
    return **read;
}

// Each direction has its own reader type and byte order, so each gets a fresh link and a frame
// with the matching prefix.
TEST(PipeFraming, BothSidesCompleteALengthPrefixAcrossAnAbandonedRead) {
    {
        Link link;
        ipc::CaptureFrameReader<ipc::StreamRef<Socket>> reader{ipc::StreamRef(link.near)};
        const auto frame = concat({prefix_be(close_session_7_cbor.size()), close_session_7_cbor});
        EXPECT_EQ(read_across_abandoned_read<CaptureTaskEvent>(link, reader, frame),
                  (CaptureTaskEvent{CaptureTaskEvent::CloseSession{7}}));
    }
    {
        Link link;
        ipc::ServiceFrameReader<ipc::StreamRef<Socket>> reader{ipc::StreamRef(link.near)};
        const auto frame = concat({prefix_le(request_key_frame_cbor.size()), request_key_frame_cbor});
        EXPECT_EQ(read_across_abandoned_read<ServiceEvent>(link, reader, frame),
                  (ServiceEvent{ServiceEvent::RequestKeyFrame{}}));
    }
}

}  // namespace
}  // namespace tarnwick
