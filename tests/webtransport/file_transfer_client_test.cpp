// The WebTransport side of a file transfer operation, over in-memory streams.

#include "webtransport/file_transfer_client.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "fake_webtransport.h"
#include "protocol/frame.h"
#include "protocol/infallible_serializable.h"
#include "server_thread.h"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
using testing::FakeReceiveStream;
using testing::FakeSendStream;
using testing::time_bound;
using Request = FileTransferOpRequest;
using Reply = FileTransferOpReply;

std::vector<std::uint8_t> framed(const Request& request) { return frame_le(to_cbor_bytes(request)); }

// Reads everything up to the end of the stream, or the error that ended it.
asio::awaitable<std::string> read_to_end(std::shared_ptr<ReadableByteStream> stream) {
    // Errors come back as values through as_tuple, so the end of the stream is an ordinary result
    // here and not an exception. The 16 bytes of the upload test fit into one chunk of 64; a
    // further read then reports eof.
    std::string text;
    for (;;) {
        char chunk[64];
        auto [ec, n] = co_await stream->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        // Appended before the error is looked at, so bytes that arrive together with an error are
        // kept.
        text.append(chunk, n);
        if (ec == asio::error::eof) co_return text;
        // The error's text goes into the result, so a comparison with the expected contents fails
        // and shows the cause.
        if (ec) co_return text + " <" + ec.message() + ">";
    }
}

// The test keeps its own handles to both halves of the stream while client_ holds the other ones,
// which lets a test inspect a half, or count its owners, after the client has let go. The members
// depend on their order: the streams need the executor of thread_, and client_ needs the streams.
class FileTransferClientTest : public ::testing::Test {
protected:
    testing::ServerThread thread_{std::chrono::duration_cast<std::chrono::milliseconds>(time_bound)};
    std::shared_ptr<FakeReceiveStream> to_agent_ = std::make_shared<FakeReceiveStream>(thread_.executor());
    std::shared_ptr<FakeSendStream> from_agent_ = std::make_shared<FakeSendStream>(thread_.executor());
    webtransport::FileTransferClient client_{webtransport::BidirectionalStream{to_agent_, from_agent_}};
};

struct ReadCase {
    const char* name;
    std::vector<std::vector<std::uint8_t>> chunks;  // then the client finishes its direction
    std::string outcome;                            // "request" or the error's text
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw contents.
void PrintTo(const ReadCase& read, std::ostream* out) { *out << read.name; }

const Request listing_request{Request::DirectoryListing{"docs/2026"}};

// Requires at <= bytes.size(). Cut at 2, a frame breaks inside its length prefix, which needs more
// than two bytes to express a size such as 1048577.
std::vector<std::vector<std::uint8_t>> split(std::vector<std::uint8_t> bytes, std::size_t at) {
    return {{bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at)},
            {bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end()}};
}

// A length prefix without its payload, for frames that promise more than they deliver.
std::vector<std::uint8_t> prefix(std::size_t length) {
    const auto bytes = length_prefix_le(length);
    return {bytes.begin(), bytes.end()};
}

class ReadRequest : public FileTransferClientTest, public ::testing::WithParamInterface<ReadCase> {};

// All chunks and the FIN are queued before the read starts, so a reader that wants more bytes than
// there are meets the end of the stream and does not wait. In cut_short the prefix promises 10
// bytes and 3 follow.
TEST_P(ReadRequest, TakesOneFrameOrFails) {
    for (const auto& chunk : GetParam().chunks) to_agent_->push(chunk);
    to_agent_->finish();
    auto request = thread_.run(client_.read_request());
    if (GetParam().outcome == "request") {
        ASSERT_TRUE(request) << request.error().to_string();
        EXPECT_EQ(*request, listing_request);
    } else {
        ASSERT_FALSE(request);
        EXPECT_EQ(request.error().to_string(), GetParam().outcome);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ReadRequest,
    ::testing::Values(ReadCase{"whole", {framed(listing_request)}, "request"},
                      ReadCase{"in_pieces", split(framed(listing_request), 2), "request"},
                      ReadCase{"nothing", {}, "End of stream"},
                      ReadCase{"cut_short", {prefix(10), {1, 2, 3}}, "End of stream"},
                      ReadCase{"oversized", {prefix(max_message_size + 1)}, "Message size 1048577 exceeds maximum 1048576"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileTransferClientTest, ReadRequestRefusesAPayloadThatIsNoRequest) {
    to_agent_->push(frame_le(to_cbor_bytes(Reply{Reply::FileUpload{}})));
    // The stream was not finished, so the refusal comes from the payload of a complete frame and
    // not from a missing end.
    EXPECT_FALSE(thread_.run(client_.read_request()));
}

TEST_F(FileTransferClientTest, UploadStreamStartsRightAfterTheRequest) {
    auto bytes = framed(Request{Request::FileUpload{"notes.txt"}});
    const std::string contents = "the file's bytes";
    bytes.insert(bytes.end(), contents.begin(), contents.end());
    // One chunk: the request must not swallow what follows it.
    to_agent_->push(bytes);
    // Without the FIN, read_to_end would wait for more after the last byte.
    to_agent_->finish();

    auto request = thread_.run(client_.read_request());
    ASSERT_TRUE(request);
    EXPECT_EQ(*request, (Request{Request::FileUpload{"notes.txt"}}));
    ASSERT_TRUE(thread_.run(client_.send_reply(Reply{Reply::FileUpload{}})));
    // The conversion consumes the client, hence the move; it has to come after the reply, which
    // needs the send half.
    auto upload = std::move(client_).into_upload_stream();
    EXPECT_EQ(thread_.run(read_to_end(upload)), contents);
    EXPECT_EQ(from_agent_.use_count(), 1) << "the send half is dropped";
}

// The reply announces 5 bytes and exactly 5 follow. They must stand directly behind the reply's
// frame, with no length prefix of their own.
TEST_F(FileTransferClientTest, DownloadBytesFollowTheReplyFrameUnframed) {
    const Reply reply{Reply::FileDownload{5}};
    ASSERT_TRUE(thread_.run(client_.send_reply(reply)));
    auto download = std::move(client_).into_download_stream();
    EXPECT_EQ(to_agent_.use_count(), 1) << "the receive half is dropped";
    const std::vector<std::uint8_t> contents = {'h', 'e', 'l', 'l', 'o'};
    ASSERT_TRUE(thread_.run(download->write(contents)));

    auto expected = frame_le(to_cbor_bytes(reply));
    expected.insert(expected.end(), contents.begin(), contents.end());
    EXPECT_EQ(from_agent_->written(), expected);
}

// The one code has to reach both halves: as a reset on the sending side and as a stop request on
// the receiving side.
TEST_F(FileTransferClientTest, RefusingResetsBothDirections) {
    std::move(client_).refuse(7);
    EXPECT_EQ(from_agent_->reset_code(), 7u);
    EXPECT_EQ(to_agent_->stop_sending_code(), 7u);
}

}  // namespace
}  // namespace tarnwick
