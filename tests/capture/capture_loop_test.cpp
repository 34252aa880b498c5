// The capture loop against a service played by the test over a socket pair, with a
// synthetic desktop and recording stand-ins for input, clipboard and popup.

#include <chrono>
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture/capture_loop.h"
#include "desktop_images.h"
#include "io_driver.h"
#include "ipc/pipe_io.h"
#include "log_capture.h"

namespace tarnwick::capture {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Socket = platform::PipeStream;
using test::complete;
using test::drive_until;
using ::testing::Contains;
using ::testing::StartsWith;

// What the stand-ins saw, shared with the test.
struct Record {
    // Counted before Capturer::create runs, so a capturer that failed to be made would count as
    // well.
    int capturers_made = 0;
    // Really the number of living StillDesktop objects. The capturer owns its source, so the
    // source's lifetime stands in for the capturer's.
    int capturers_alive = 0;
    int alive_when_made = -1;  // capturers alive when the last one was made
    std::vector<std::string> input;  // what reached the system, one primitive each
    // Empty stands for a clipboard without text, for which the loop sends no reply.
    std::optional<std::string> clipboard;
    // While set, reads wait for the clipboard's owner until it is cancelled.
    std::shared_ptr<asio::steady_timer> owner_answers;
    std::vector<std::string> clipboard_writes;
    std::vector<std::vector<Session>> popup_lists;
    bool popup_stopped = false;
    // Set by a test and read through SessionFlag whenever the loop asks.
    bool session_changed = false;
};

// A desktop that never changes after its first frame. Its constructor and destructor keep the
// count of living capturers, through a shared handle that keeps the Record valid even when the
// loop is torn down after the fixture has dropped its own.
class StillDesktop final : public platform::DesktopSource {
public:
    explicit StillDesktop(std::shared_ptr<Record> record) : record_(std::move(record)) {
        ++record_->capturers_alive;
        image_.fill({40, 80, 120});
    }
    ~StillDesktop() override { --record_->capturers_alive; }
    Result<platform::DesktopFrame> next_frame() override {
        // The exchange makes the first frame report a change and later ones none. No frame carries
        // a pointer shape.
        return platform::DesktopFrame{image_.view(), std::exchange(first_, false), std::nullopt};
    }
    Result<platform::PointerPosition> pointer_position() override { return platform::PointerPosition{}; }

private:
    std::shared_ptr<Record> record_;
    test::TestImage image_{64, 48};
    bool first_ = true;
};

// The system's side of the real injector.
struct RecordingInput final : platform::InputSink {
    explicit RecordingInput(std::shared_ptr<Record> r) : record(std::move(r)) {}
    bool move_pointer(std::uint32_t x, std::uint32_t y) override {
        return add("move " + std::to_string(x) + "," + std::to_string(y));
    }
    bool button(MouseButton button, Direction direction) override {
        return add(std::string(to_string(button)) + (direction == Direction::Down ? " down" : " up"));
    }
    bool wheel(WheelAxis, std::int32_t notches) override { return add("wheel " + std::to_string(notches)); }
    // A named key is written as its virtual key code, a character as its scalar value. Thus
    // ShiftLeft gives "key 16 down" and KeyA, which arrives as the character a, gives "key 97
    // down".
    bool key(const InjectedKey& key, Direction direction) override {
        const auto* named = std::get_if<InjectedKey::Named>(&key.value);
        const auto code = named ? named->virtual_key : static_cast<std::uint32_t>(std::get<1>(key.value).scalar);
        return add("key " + std::to_string(code) + (direction == Direction::Down ? " down" : " up"));
    }
    void flush() override {}
    // Returning true tells the injector that the primitive went through, so no failure path is
    // taken in these tests.
    bool add(std::string what) {
        record->input.push_back(std::move(what));
        return true;
    }
    std::shared_ptr<Record> record;
};

struct RecordingClipboard final : platform::Clipboard {
    explicit RecordingClipboard(std::shared_ptr<Record> r) : record(std::move(r)) {}
    asio::awaitable<std::optional<std::string>> read_text() override {
        // The local copy keeps the timer alive when the test clears owner_answers while this read
        // is suspended. With as_tuple a cancelled wait comes back as a value instead of an
        // exception, so the read goes on and returns the text.
        if (auto wait = record->owner_answers) co_await wait->async_wait(asio::as_tuple(asio::use_awaitable));
        co_return record->clipboard;
    }
    void write_text(std::string text) override { record->clipboard_writes.push_back(std::move(text)); }
    std::shared_ptr<Record> record;
};

// The channel is shared with the fixture: the loop gets it from events(), and a test puts the
// popup's requests in at the other end.
struct RecordingPopup final : ConnectedUsersPopup {
    RecordingPopup(std::shared_ptr<Record> r, std::shared_ptr<PopupEventChannel> e)
        : record(std::move(r)), channel(std::move(e)) {}
    void show_sessions(std::vector<Session> sessions) override { record->popup_lists.push_back(std::move(sessions)); }
    void stop() override { record->popup_stopped = true; }
    std::shared_ptr<PopupEventChannel> events() override { return channel; }
    std::shared_ptr<Record> record;
    std::shared_ptr<PopupEventChannel> channel;
};

struct SessionFlag final : platform::ConsoleSessionWatch {
    explicit SessionFlag(std::shared_ptr<Record> r) : record(std::move(r)) {}
    bool changed() override { return record->session_changed; }
    std::shared_ptr<Record> record;
};

// The capture loop running on one end of a socket pair; the test is the service.
class LoopFixture : public ::testing::Test {
protected:
    // The reader refers to service_ rather than owning it, so service_ has to be declared, and
    // thereby constructed, before reader_.
    LoopFixture() : service_(io_), reader_(ipc::StreamRef(service_)) {
        Socket capture(io_);
        asio::local::connect_pair(service_, capture);
        popup_events_ = std::make_shared<PopupEventChannel>(io_.get_executor(), popup_event_capacity);
        CaptureLoopParts parts{
            .make_capturer =
                [record = record_](const EncoderSettings& settings) {
                    // Read before the new StillDesktop exists, because its constructor raises the
                    // count. A value of 0 therefore means that no earlier capturer was still
                    // alive.
                    record->alive_when_made = record->capturers_alive;
                    ++record->capturers_made;
                    return Capturer::create(std::make_unique<StillDesktop>(record), settings);
                },
            .input = std::make_unique<InputInjector>(std::make_unique<RecordingInput>(record_)),
            .clipboard = std::make_unique<RecordingClipboard>(record_),
            .popup = std::make_unique<RecordingPopup>(record_, popup_events_),
            .session_watch = std::make_unique<SessionFlag>(record_),
        };
        // Spawning only queues the loop. It advances while a test drives io_, so whatever is sent
        // before the first drive is already waiting in the pipe when the loop starts reading.
        asio::co_spawn(io_, run_capture_loop(std::move(capture), std::move(parts)),
                       [this](std::exception_ptr fault, Result<LoopEnd> end) {
                           // An exception that escapes the loop is thrown on into whichever call
                           // is driving io_, so the test fails there instead of waiting for its
                           // timeout.
                           if (fault) std::rethrow_exception(fault);
                           ended_.emplace(std::move(end));
                       });
    }

    // Writes one message as the pipe carries it: the body's length in little-endian order, then
    // the CBOR body. The writes block and do not drive io_, so what a test sends in one go has to
    // fit into the socket's buffer.
    void send(const ServiceEvent& event) {
        const auto body = to_cbor_bytes(event);
        const auto prefix = length_prefix_le(body.size());
        asio::write(service_, asio::buffer(prefix));
        asio::write(service_, asio::buffer(body));
    }

    // The next desktop event for which `wanted` holds, skipping others; nothing if the
    // loop ended or none came in time.
    template <typename Predicate>
    std::optional<CaptureTaskEvent> next_where(Predicate wanted) {
        for (;;) {
            // The five seconds apply to each read, so every event that is skipped starts the wait
            // afresh.
            auto read = complete(io_, ipc::read_pipe_event<CaptureTaskEvent>(reader_, [](const Error&) {}), 5s);
            if (!read) return std::nullopt;
            if (*read && wanted(**read)) return **read;
        }
    }

    // The pointer leads into `event` and is good only as long as that event lives. Null means
    // another kind of message, such as CloseSession.
    static const DesktopEvent* desktop(const CaptureTaskEvent& event) {
        auto* relayed = std::get_if<CaptureTaskEvent::RelayedDesktopEvent>(&event.value);
        return relayed ? &relayed->event : nullptr;
    }
    template <typename Alternative>
    static bool is(const CaptureTaskEvent& event) {
        auto* d = desktop(event);
        return d && std::holds_alternative<Alternative>(d->value);
    }
    // Also true for messages that are not desktop events at all, which is why the test of the
    // popup's close requests can use it.
    static bool not_video(const CaptureTaskEvent& event) { return !is<DesktopEvent::VideoFrame>(event); }

    // Declared first and so destroyed last: the sockets and the popup's channel are tied to this
    // context and must not outlive it.
    asio::io_context io_;
    std::shared_ptr<Record> record_ = std::make_shared<Record>();
    std::shared_ptr<PopupEventChannel> popup_events_;
    Socket service_;
    ipc::CaptureFrameReader<ipc::StreamRef<Socket>> reader_;
    // Empty while the loop runs; afterwards it holds the reason for the end or the error.
    std::optional<Result<LoopEnd>> ended_;
};

const ServiceEvent settings{ServiceEvent::EncoderSettingsUpdate{EncoderSettings{}}};

TEST_F(LoopFixture, KeyFrameRequestSendsPositionThenShapeThenAKeyFrame) {
    // The request for a key frame needs a capturer, and the loop makes one when settings arrive.
    send(settings);
    send(ServiceEvent{ServiceEvent::RequestKeyFrame{}});
    auto position = next_where(is<DesktopEvent::CursorPosition>);
    ASSERT_TRUE(position);
    // The missing client id means that the event is not addressed to one client. The position is
    // the default one that StillDesktop reports.
    EXPECT_EQ(*position, (CaptureTaskEvent{CaptureTaskEvent::RelayedDesktopEvent{
                             std::nullopt, DesktopEvent{CursorPositionContents{0, 0, false}}}}));
    // This predicate accepts everything, so the shape must be the very next event after the
    // position, with no video in between.
    auto shape = next_where([](const CaptureTaskEvent&) { return true; });
    EXPECT_EQ(shape, (CaptureTaskEvent{CaptureTaskEvent::RelayedDesktopEvent{
                         std::nullopt, DesktopEvent{CursorShapeContents{}}}}));
    auto video = next_where(is<DesktopEvent::VideoFrame>);
    ASSERT_TRUE(video);
    EXPECT_TRUE(std::get<DesktopEvent::VideoFrame>(desktop(*video)->value).keyframe);
}

TEST_F(LoopFixture, NewSettingsReplaceTheCapturerAfterTheOldOneIsGoneAndNudgeThePointer) {
    send(settings);
    send(settings);
    ASSERT_TRUE(drive_until(io_, [&] { return record_->capturers_made == 2; }, 5s));
    // Taken when the second capturer was made. Had the loop built it before dropping the first,
    // this would be 1.
    EXPECT_EQ(record_->alive_when_made, 0);
    // One move for each of the two settings messages, so the first capturer is followed by a nudge
    // too.
    EXPECT_EQ(record_->input, (std::vector<std::string>{"move 1,0", "move 1,0"}));
}

TEST_F(LoopFixture, ClientEventsReachInputAndClipboardAndCtrlAltDelIsPressedAsKeys) {
    test::LogCapture logs({"tarnwick::capture"});
    const InputEvent key{KeyboardEvent{"KeyA", Direction::Down}};
    send(ServiceEvent{ServiceEvent::RelayedClientEvent{4, ClientEvent{key}}});
    send(ServiceEvent{ServiceEvent::RelayedClientEvent{4, ClientEvent{ClientEvent::WriteClipboard{{"put"}}}}});
    // No text: no reply. Then text: a reply to that client only.
    send(ServiceEvent{ServiceEvent::RelayedClientEvent{4, ClientEvent{ClientEvent::ReadClipboard{}}}});
    send(ServiceEvent{ServiceEvent::RelayedClientEvent{4, ClientEvent{ClientEvent::CtrlAltDel{}}}});
    // Ctrl+Alt+Del was sent last and logs the one line expected here. Waiting for it puts client
    // 4's read before the clipboard gets its text; set earlier, the text would go to client 4 as
    // well.
    ASSERT_TRUE(drive_until(io_, [&] { return logs.lines().size() == 1; }, 5s));
    record_->clipboard = "got";
    send(ServiceEvent{ServiceEvent::RelayedClientEvent{5, ClientEvent{ClientEvent::ReadClipboard{}}}});

    auto reply = next_where(not_video);
    // The first event that is not video already belongs to client 5, which shows that client 4's
    // read of the empty clipboard gave no reply.
    EXPECT_EQ(reply, (CaptureTaskEvent{CaptureTaskEvent::RelayedDesktopEvent{5, DesktopEvent{ClipboardContents{"got"}}}}));
    // Ctrl+Alt+Del reaches the capture process only where the system has no sequence of
    // its own: the chord, released in reverse.
    EXPECT_EQ(record_->input, (std::vector<std::string>{"key 97 down", "key 17 down", "key 18 down", "key 46 down",
                                                        "key 46 up", "key 18 up", "key 17 up"}));
    EXPECT_EQ(record_->clipboard_writes, std::vector<std::string>{"put"});
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"info Pressing Ctrl+Alt+Del on the desktop"});
}

// Everything below is in the pipe before the loop reads any of it, as when the
// capture process was busy encoding while a viewer swept the pointer.
TEST_F(LoopFixture, MovesThatArrivedTogetherCollapseIntoTheLastWhileAllElseKeepsItsPlace) {
    const auto from = [](std::uint64_t client, InputEvent input) {
        return ServiceEvent{ServiceEvent::RelayedClientEvent{client, ClientEvent{std::move(input)}}};
    };
    // One number serves for both coordinates, so move(30) is recorded as "move 30,30".
    const auto move = [](std::uint32_t x) { return InputEvent{InputEvent::Mouse{x, x, MouseEventType{MouseEventType::Move{}}}}; };
    const auto press = [](std::uint32_t x) {
        return InputEvent{InputEvent::Mouse{x, x, MouseEventType{MouseEventType::Button{MouseButton::Left, Direction::Down}}}};
    };
    // Nine events become six primitives. The moves to 10, 20 and 30 leave just 30, although the
    // last of them comes from another client. The key ends that run, so 40 and 50 leave 50. The
    // click ends the next one, and 60 and 70 leave 70.
    for (const ServiceEvent& event : {from(4, move(10)), from(4, move(20)), from(5, move(30)),
                                      from(4, InputEvent{KeyboardEvent{"KeyA", Direction::Down}}), from(4, move(40)),
                                      from(4, move(50)), from(4, press(50)), from(4, move(60)), from(4, move(70))}) {
        send(event);
    }
    ASSERT_TRUE(drive_until(io_, [&] { return !record_->input.empty() && record_->input.back() == "move 70,70"; }, 5s));
    // The key goes down where the pointer was when it was typed, the button where it was
    // clicked (the injector first moves the pointer there).
    EXPECT_EQ(record_->input, (std::vector<std::string>{"move 30,30", "key 97 down", "move 50,50", "move 50,50",
                                                        "left down", "move 70,70"}));
}

TEST_F(LoopFixture, AClipboardReadWaitingForItsOwnerHoldsNothingElseUp) {
    record_->clipboard = "slow";
    // A timer set to the end of time does not expire by itself, so reads stay suspended until the
    // test cancels it.
    record_->owner_answers = std::make_shared<asio::steady_timer>(io_, std::chrono::steady_clock::time_point::max());
    send(ServiceEvent{ServiceEvent::RelayedClientEvent{3, ClientEvent{ClientEvent::ReadClipboard{}}}});
    send(ServiceEvent{ServiceEvent::RequestKeyFrame{}});
    EXPECT_TRUE(next_where(is<DesktopEvent::CursorPosition>)) << "the loop went on during the read";
    // Reads beyond the limit get no reply; the others answer their own client.
    for (std::uint64_t client = 4; client < 4 + clipboard_reads_at_once; ++client) {
        send(ServiceEvent{ServiceEvent::RelayedClientEvent{client, ClientEvent{ClientEvent::ReadClipboard{}}}});
    }
    // Serves as a marker behind the reads: once the capturer exists, the loop has taken all of
    // them from the pipe. If the timer were cancelled sooner, places could come free and the
    // surplus read would be answered too.
    send(settings);
    ASSERT_TRUE(drive_until(io_, [&] { return record_->capturers_made == 1; }, 5s));
    // Clearing the member first lets later reads return at once, while the cancel wakes all those
    // waiting on the timer.
    std::exchange(record_->owner_answers, nullptr)->cancel();
    std::vector<std::uint64_t> answered;
    for (std::size_t i = 0; i < clipboard_reads_at_once; ++i) {
        auto reply = next_where(is<DesktopEvent::Clipboard>);
        ASSERT_TRUE(reply);
        const auto& relayed = std::get<CaptureTaskEvent::RelayedDesktopEvent>(reply->value);
        EXPECT_EQ(relayed.event, DesktopEvent{ClipboardContents{"slow"}});
        // A reply without a client id is noted as 0, which is not among the expected ids, so the
        // comparison below catches it.
        answered.push_back(relayed.client_id.value_or(0));
    }
    std::vector<std::uint64_t> expected(clipboard_reads_at_once);
    std::iota(expected.begin(), expected.end(), 3);
    // The reads run side by side, so the order of their answers is left open.
    EXPECT_THAT(answered, ::testing::UnorderedElementsAreArray(expected));
    // Room again once the answers are out.
    send(ServiceEvent{ServiceEvent::RelayedClientEvent{40, ClientEvent{ClientEvent::ReadClipboard{}}}});
    auto reply = next_where(is<DesktopEvent::Clipboard>);
    ASSERT_TRUE(reply);
    // This being the next clipboard event also shows that the surplus read was not answered late.
    EXPECT_EQ(std::get<CaptureTaskEvent::RelayedDesktopEvent>(reply->value).client_id, 40u);
}

TEST_F(LoopFixture, UndecodableFrameIsLoggedAndTheLoopGoesOn) {
    test::LogCapture logs({"tarnwick::capture"});
    // A well-formed frame with a bad body: the prefix announces one byte, and 0xFF alone is not a
    // CBOR item. As the length is right, the reader stays in step and the next message starts
    // where it should.
    const std::uint8_t junk[] = {1, 0, 0, 0, 0xFF};
    asio::write(service_, asio::buffer(junk));
    send(ServiceEvent{ServiceEvent::RequestKeyFrame{}});
    EXPECT_TRUE(next_where(is<DesktopEvent::CursorPosition>));
    EXPECT_THAT(logs.lines(), Contains(StartsWith("warning Failed to parse service event: ")));
}

TEST_F(LoopFixture, SessionListsGoToThePopupAndReleaseWhatDepartedClientsHold) {
    const auto press = [&](std::uint64_t client, std::string key) {
        const InputEvent down{KeyboardEvent{std::move(key), Direction::Down}};
        send(ServiceEvent{ServiceEvent::RelayedClientEvent{client, ClientEvent{down}}});
    };
    press(1, "ShiftLeft");
    press(2, "ControlLeft");
    // Client 1 stays, client 2 is missing and client 3 is new, so the list covers a session that
    // holds a key, one that left with a key down and one that never pressed any.
    const std::vector<Session> sessions{Session{1, "ann"}, Session{3, "carol"}};
    send(ServiceEvent{ServiceEvent::SessionList{sessions}});
    ASSERT_TRUE(drive_until(io_, [&] { return record_->popup_lists.size() == 1; }, 5s));
    EXPECT_EQ(record_->popup_lists[0], sessions);
    // 2 is gone: its Control goes up, 1's Shift stays.
    EXPECT_EQ(record_->input, (std::vector<std::string>{"key 16 down", "key 17 down", "key 17 up"}));

}

TEST_F(LoopFixture, ThePopupsCloseRequestsGoToTheService) {
    PopupEvent close{2};
    // The channel is buffered, so the event can be left there before the loop has run at all.
    ASSERT_TRUE(popup_events_->try_send(close));
    EXPECT_EQ(next_where(not_video), (CaptureTaskEvent{CaptureTaskEvent::CloseSession{2}}));
}

TEST_F(LoopFixture, EndsWhenTheServiceClosesItsEndStoppingThePopup) {
    send(settings);
    // The settings are still in the pipe at this point, so the loop has a message to read before
    // it meets the end.
    service_.close();
    ASSERT_TRUE(drive_until(io_, [&] { return ended_.has_value(); }, 5s));
    // The comparison holds only for a result with this value, so a loop that ended with an error
    // fails here too.
    EXPECT_EQ(*ended_, LoopEnd::pipe_ended);
    EXPECT_TRUE(record_->popup_stopped);
}

TEST_F(LoopFixture, EndsOnAChangeOfConsoleSession) {
    test::LogCapture logs({"tarnwick::capture"});
    // Set before io_ is first driven and with nothing sent, so the loop has to notice the change
    // by its own checks and not on the arrival of a message.
    record_->session_changed = true;
    ASSERT_TRUE(drive_until(io_, [&] { return ended_.has_value(); }, 5s));
    EXPECT_EQ(*ended_, LoopEnd::session_changed);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"warning Session changed, exiting"});
}

}  // namespace
}  // namespace tarnwick::capture
