/*
 * Checks what the outbox hands to the capture process: which waiting events a newer one replaces,
 * which keep their order, what a newly attached process is greeted with and what is dropped at the
 * limit. attach() gives out a generation that take() must present, so a process that has been
 * replaced gets nothing. The Outbox helper attaches on construction and sends each event to the
 * matching call, which lets a test write its input as one plain list. Taking is a coroutine, run
 * to its end on a local io_context.
 */
#include "ipc/capture_outbox.h"

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "io_driver.h"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
using test::complete;

ServiceEvent relayed(std::uint64_t client, InputEvent input) {
    return ServiceEvent{ServiceEvent::RelayedClientEvent{client, ClientEvent{std::move(input)}}};
}
// The y coordinate is fixed, so two moves compare equal only if client and x agree.
ServiceEvent move(std::uint64_t client, std::uint32_t x) {
    return relayed(client, InputEvent{InputEvent::Mouse{x, 1, MouseEventType{MouseEventType::Move{}}}});
}
ServiceEvent click(std::uint64_t client, Direction direction) {
    return relayed(client,
                   InputEvent{InputEvent::Mouse{5, 1, MouseEventType{MouseEventType::Button{MouseButton::Left, direction}}}});
}
ServiceEvent key(std::uint64_t client, Direction direction) { return relayed(client, InputEvent{KeyboardEvent{"KeyA", direction}}); }
ServiceEvent sessions(std::vector<Session> list) { return ServiceEvent{ServiceEvent::SessionList{std::move(list)}}; }
ServiceEvent settings(std::uint32_t bitrate) {
    EncoderSettings s;
    s.max_bitrate = bitrate;
    return ServiceEvent{ServiceEvent::EncoderSettingsUpdate{s}};
}
const ServiceEvent key_frame{ServiceEvent::RequestKeyFrame{}};

struct Outbox {
    Outbox() { generation = outbox.attach(); }
    std::vector<ServiceEvent> take() { return complete(io, outbox.take(generation)); }
    // Session lists and encoder settings are state with setters of their own; other events go
    // through push().
    void push(const ServiceEvent& event) {
        if (const auto* list = std::get_if<ServiceEvent::SessionList>(&event.value)) {
            outbox.set_session_list(list->sessions);
        } else if (const auto* update = std::get_if<ServiceEvent::EncoderSettingsUpdate>(&event.value)) {
            outbox.set_encoder_settings(update->settings);
        } else {
            outbox.push(event);
        }
    }

    // Declared before the outbox, whose initializer takes its executor.
    asio::io_context io;
    CaptureOutbox outbox{io.get_executor()};
    std::uint64_t generation = 0;
};

TEST(CaptureOutbox, MergesWhatOnlyMattersLastAndKeepsTheOrderOfEverythingElse) {
    const std::vector<Session> ann{Session{1, "ann"}};
    const std::vector<Session> ann_and_bob{Session{1, "ann"}, Session{2, "bob"}};
    struct Case {
        std::string name;
        std::vector<ServiceEvent> pushed;
        std::vector<ServiceEvent> taken;
    };
    // A move replaces the one before it only when both are of the same client and nothing lies
    // between. In the button row, x 2 replaces 1, the click ends that run, and 4 then replaces 3
    // but leaves 2 alone. A replaced session list or setting gives up its old place: the newer one
    // goes to the back.
    const std::vector<Case> cases{
        {"moves of one client: the latest position", {move(1, 1), move(1, 2), move(1, 3)}, {move(1, 3)}},
        {"moves of two clients stay apart", {move(1, 1), move(2, 2), move(1, 3)}, {move(1, 1), move(2, 2), move(1, 3)}},
        {"a button between moves keeps both sides",
         {move(1, 1), move(1, 2), click(1, Direction::Down), move(1, 3), move(1, 4), click(1, Direction::Up)},
         {move(1, 2), click(1, Direction::Down), move(1, 4), click(1, Direction::Up)}},
        {"keys never merge",
         {key(1, Direction::Down), key(1, Direction::Up), key(1, Direction::Down)},
         {key(1, Direction::Down), key(1, Direction::Up), key(1, Direction::Down)}},
        {"the newest session list goes after the input that came before it",
         {sessions(ann), move(2, 7), sessions(ann_and_bob)},
         {move(2, 7), sessions(ann_and_bob)}},
        {"settings and key frame requests: the newest once",
         {settings(1), key_frame, key(1, Direction::Down), settings(2), key_frame},
         {key(1, Direction::Down), settings(2), key_frame}},
    };
    for (const auto& c : cases) {
        Outbox o;
        // Taken first, so that the comparison below sees nothing but what the row pushed.
        o.take();  // the greeting
        for (const auto& event : c.pushed) o.push(event);
        EXPECT_EQ(o.take(), c.taken) << c.name;
    }
}

TEST(CaptureOutbox, GreetsEachProcessWithTheCurrentStateAndDropsWhatTheLastOneWasNotSent) {
    asio::io_context io;
    CaptureOutbox outbox(io.get_executor());
    const std::vector<Session> ann{Session{1, "ann"}};
    outbox.set_session_list(ann);
    outbox.push(key(1, Direction::Down));  // no process: nobody to tell
    EncoderSettings fast;
    fast.max_bitrate = 123;
    outbox.set_encoder_settings(fast);
    EXPECT_EQ(outbox.encoder_settings()->max_bitrate, 123u);

    const auto first = outbox.attach();
    // Waits for the first process, which is replaced before it takes anything; it must not show up
    // in the greeting of the second.
    outbox.push(key(1, Direction::Down));
    const auto second = outbox.attach();
    EXPECT_TRUE(complete(io, outbox.take(first)).empty()) << "a replaced process takes nothing";
    // Settings come before the session list although they were set after it: the greeting has an
    // order of its own.
    const std::vector<ServiceEvent> greeting{ServiceEvent{ServiceEvent::EncoderSettingsUpdate{fast}}, sessions(ann)};
    EXPECT_EQ(complete(io, outbox.take(second)), greeting);

    // After this even the newest generation takes nothing, and its take() ends with an empty list
    // instead of waiting.
    outbox.detach();
    EXPECT_TRUE(complete(io, outbox.take(second)).empty());
}

TEST(CaptureOutbox, DropsClientEventsPastTheLimitButNeverTheState) {
    Outbox o;
    o.take();
    // Keys fill the outbox because they don't merge; moves of one client would collapse into a
    // single entry.
    for (std::size_t i = 0; i < CaptureOutbox::max_pending_client_events + 10; ++i) o.push(key(1, Direction::Down));
    o.push(sessions({Session{4, "dan"}}));
    o.push(move(1, 9));
    const auto taken = o.take();
    // The one extra entry is the session list, which gets in although the limit is reached. Ten
    // keys and the later move make up the 11 dropped events.
    ASSERT_EQ(taken.size(), CaptureOutbox::max_pending_client_events + 1);
    EXPECT_EQ(taken.back(), sessions({Session{4, "dan"}}));
    EXPECT_EQ(o.outbox.dropped(), 11u);

    // Room again once taken.
    o.push(move(1, 10));
    EXPECT_EQ(o.take(), std::vector<ServiceEvent>{move(1, 10)});
}

}  // namespace
}  // namespace tarnwick
