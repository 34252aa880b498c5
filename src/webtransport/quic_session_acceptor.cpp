/*
 * Lets coroutines outside a QUIC endpoint's strand accept and use the WebTransport sessions that
 * live on it. A call that may have to wait becomes an attempt posted to the strand, which
 * completes at once or joins a waiter list and is tried again when the endpoint reports a change.
 * Established sessions enter through a shared hub, are taken from its queue as requests and become
 * sessions whose streams are accepted, read and written. Session and hub state is touched on the
 * strand alone and so needs no locks. The handles given to callers share ownership of their
 * session's core, and dropping a handle posts the matching cleanup.
 */
#include "webtransport/quic_session_acceptor.h"

#include <atomic>
#include <deque>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "h3/webtransport_error_code.h"
#include "webtransport/http3_connection.h"

namespace tarnwick::webtransport {

namespace asio = boost::asio;
using quic::QuicEndpoint;

namespace {

using Strand = QuicEndpoint::Strand;

// What a writer may leave unacknowledged on one stream before it waits. A client that
// stops reading thus holds back its writer instead of growing our buffers.
constexpr std::size_t send_high_water = 1 << 20;

// One operation waiting on the strand for the endpoint to bring what it needs.
class PendingOperation {
public:
    virtual ~PendingOperation() = default;
    // Completes the operation and returns true when it can complete now.
    virtual bool attempt() = 0;
    // Completes the operation with its cancelled outcome. It must not follow a successful
    // attempt() or another abort(), because completing uses up the handler.
    virtual void abort() = 0;
};

// The operations waiting on one object. Strand only.
class Waiters {
public:
    void add(std::shared_ptr<PendingOperation> operation) { operations_.push_back(std::move(operation)); }

    // Tries the operations in the order they were added. The list is emptied first, so an
    // operation added meanwhile goes to the new list and does not disturb the loop. With three
    // accepts waiting and one new stream, the first accept takes it and the other two go back in
    // the same order.
    void retry() {
        auto operations = std::exchange(operations_, {});
        for (auto& operation : operations) {
            if (!operation->attempt()) operations_.push_back(std::move(operation));
        }
    }

    // Not finding the operation means it has completed already, and the cancellation is then
    // ignored. This keeps a handler from being called twice when a result and a cancellation
    // cross.
    void abort(const PendingOperation* operation) {
        auto found = std::find_if(operations_.begin(), operations_.end(),
                                  [operation](const auto& entry) { return entry.get() == operation; });
        if (found == operations_.end()) return;
        // Moved out before the erase, since the list may hold the last reference to the operation.
        auto kept = std::move(*found);
        operations_.erase(found);
        kept->abort();
    }

private:
    std::vector<std::shared_ptr<PendingOperation>> operations_;
};

// Ties a completion handler to the attempt that produces its arguments. An attempt that returns
// nothing leaves everything in place for the next one, while a result moves the handler out, so an
// operation can complete only once.
template <typename... Args>
class Pending final : public PendingOperation {
public:
    using Handler = asio::any_completion_handler<void(Args...)>;
    using Attempt = std::function<std::optional<std::tuple<Args...>>()>;

    Pending(Handler handler, Attempt attempt, std::tuple<Args...> aborted, asio::any_io_executor fallback)
        : handler_(std::move(handler)),
          attempt_(std::move(attempt)),
          aborted_(std::move(aborted)),
          fallback_(std::move(fallback)) {}

    bool attempt() override {
        auto result = attempt_();
        if (!result) return false;
        complete(std::move(*result));
        return true;
    }

    void abort() override { complete(std::move(aborted_)); }

private:
    // Posted, so that the caller's code never runs on the endpoint's strand.
    void complete(std::tuple<Args...> result) {
        std::apply(
            [this](auto&&... values) {
                // The strand is only the fallback here: a handler with an associated executor of
                // its own is run on that one.
                asio::post(fallback_, asio::append(std::move(handler_), std::forward<decltype(values)>(values)...));
            },
            std::move(result));
    }

    Handler handler_;
    Attempt attempt_;
    std::tuple<Args...> aborted_;
    asio::any_io_executor fallback_;
};

// Runs `attempt` on the strand now and after every retry of `waiters` until it yields a
// result. Cancellation completes it with `aborted` unless it completed already.
template <typename... Args>
void start_pending(const Strand& strand, const std::shared_ptr<Waiters>& waiters,
                   typename Pending<Args...>::Attempt attempt, std::tuple<Args...> aborted,
                   asio::any_completion_handler<void(Args...)> handler) {
    // Must be read before the handler is moved into the operation below, as the slot is found
    // through the handler.
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto operation =
        std::make_shared<Pending<Args...>>(std::move(handler), std::move(attempt), std::move(aborted), strand);
    // The first attempt and the registration run as one task on the strand. No event can come
    // between them, so a change that arrives just after a failed attempt still finds the operation
    // in the list.
    asio::post(strand, [waiters, operation] {
        if (!operation->attempt()) waiters->add(operation);
    });
    // The slot holds weak references only, so a cancellation handler that stays assigned does not
    // keep a completed operation or an ended session's list alive. Every cancellation type is
    // treated alike.
    if (slot.is_connected()) {
        // Posted after the registration above, so the strand sees them in that order.
        slot.assign([strand, weak_waiters = std::weak_ptr<Waiters>(waiters),
                     weak_operation = std::weak_ptr<Pending<Args...>>(operation)](asio::cancellation_type) {
            asio::post(strand, [weak_waiters, weak_operation] {
                auto waiters = weak_waiters.lock();
                auto operation = weak_operation.lock();
                if (waiters && operation) waiters->abort(operation.get());
            });
        });
    }
}

// Turns an attempt into an awaitable. Parameters are taken by value because the coroutine starts
// only when awaited, after the caller's own arguments may be gone. T must be constructible from
// fail(), since a cancelled wait delivers that failure as its value.
template <typename T>
asio::awaitable<T> wait_for(Strand strand, std::shared_ptr<Waiters> waiters, std::function<std::optional<T>()> attempt) {
    auto operation = asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
        [strand = std::move(strand), waiters = std::move(waiters), attempt = std::move(attempt)](auto handler) mutable {
            start_pending<T>(
                strand, waiters,
                [attempt = std::move(attempt)]() -> std::optional<std::tuple<T>> {
                    auto result = attempt();
                    if (!result) return std::nullopt;
                    return std::tuple<T>(std::move(*result));
                },
                std::tuple<T>(fail("the operation was cancelled")),
                asio::any_completion_handler<void(T)>(std::move(handler)));
        },
        asio::use_awaitable);
    T result = co_await std::move(operation);
    co_return result;
}

// One established session, and what waits on it. Strand only, apart from the immutable
// members.
struct StrandBoundSession final : WebTransportSession::Visitor {
    StrandBoundSession(Strand strand, std::shared_ptr<WebTransportSession> session)
        : strand_(std::move(strand)), session(std::move(session)) {}

    const Strand strand_;
    const std::shared_ptr<WebTransportSession> session;
    const std::shared_ptr<Waiters> waiters = std::make_shared<Waiters>();
    // Set once by end() and never cleared. Waiting attempts read it to tell "nothing yet" from
    // "nothing more".
    bool ended = false;

    const Strand& strand() const { return strand_; }

    // Accepts, reads and writes of a session share one list, so any event tries them all again. An
    // attempt therefore must change nothing when it returns no result.
    void on_incoming() override { waiters->retry(); }
    void on_writable() override { waiters->retry(); }
    void on_closed(std::uint32_t, const std::string&) override { end(); }

    // The flag has to be set before the retry: attempts that still saw a live session would go
    // back to waiting, and no later event might wake them.
    void end() {
        ended = true;
        waiters->retry();
    }

    // Ends the session from our side; the connection follows once the close capsule
    // had time to arrive.
    void close(std::uint32_t code, const std::string& reason) {
        // The first close wins. A handle dropped after an explicit close(7, ...) posts a close
        // with code 0, which stops here and leaves the 7 in force.
        if (ended) return;
        session->close(code, reason);
        session->close_connection_soon(h3::to_http3_error_code(code), reason);
        end();
    }
};

// The task holds the core and its own copy of the reason, so the caller, often a destructor, may
// be gone before it runs.
void close_from_any_thread(const std::shared_ptr<StrandBoundSession>& core, std::uint32_t code, std::string reason) {
    asio::post(core->strand(), [core, code, reason = std::move(reason)] { core->close(code, reason); });
}

class QuicReceiveStream final : public ReceiveStream {
public:
    QuicReceiveStream(std::shared_ptr<StrandBoundSession> core, std::int64_t stream_id)
        : core_(std::move(core)), stream_id_(stream_id) {}
    // Whoever dropped the half reads no more: a client still sending would otherwise hold
    // the stream, and our buffer of it, for as long as the session lasts.
    ~QuicReceiveStream() override {
        // Captures copies of the members instead of `this`, which is destroyed by the time the
        // task runs. Whether the session ended is checked inside the task because that flag
        // belongs to the strand.
        asio::post(core_->strand(), [core = core_, stream_id = stream_id_] {
            if (!core->ended) core->session->release_receive(stream_id);
        });
    }

    void stop_sending(std::uint32_t code) override {
        asio::post(core_->strand(), [core = core_, stream_id = stream_id_, code] {
            core->session->stop_sending(stream_id, code);
        });
    }

protected:
    // The caller's buffer must stay valid until the handler is called, as bytes are copied into it
    // on the strand by whichever attempt succeeds. A read completes with what is there: 10 waiting
    // bytes and a 4096-byte buffer give 10, without waiting for more.
    void start_read_some(asio::mutable_buffer buffer, ReadHandler handler) override {
        using Outcome = std::tuple<boost::system::error_code, std::size_t>;
        start_pending<boost::system::error_code, std::size_t>(
            core_->strand(), core_->waiters,
            [core = core_, stream_id = stream_id_, buffer]() -> std::optional<Outcome> {
                // An empty buffer succeeds at once with 0 bytes. Further down, a size of 0 would
                // be taken for having no data yet, and the read could wait or report the end of
                // the stream.
                if (buffer.size() == 0) return Outcome{};
                auto read = core->session->read_stream(
                    stream_id, std::span<std::uint8_t>(static_cast<std::uint8_t*>(buffer.data()), buffer.size()));
                if (read.reset) return Outcome{asio::error::connection_reset, 0};
                // Data goes before the FIN, so the last bytes are delivered first and a later
                // read, finding none, reports eof.
                if (read.size > 0) return Outcome{boost::system::error_code{}, read.size};
                if (read.fin) return Outcome{asio::error::eof, 0};
                // Checked last, so that bytes still readable after the session ended, and a FIN,
                // are reported before the abort.
                if (core->ended || !core->session->connection_open()) {
                    return Outcome{asio::error::connection_aborted, 0};
                }
                return std::nullopt;
            },
            Outcome{asio::error::operation_aborted, 0}, std::move(handler));
    }

private:
    std::shared_ptr<StrandBoundSession> core_;
    std::int64_t stream_id_;
};

class QuicSendStream final : public SendStream {
public:
    QuicSendStream(std::shared_ptr<StrandBoundSession> core, std::int64_t stream_id)
        : core_(std::move(core)), stream_id_(stream_id) {}
    // Dropping the stream ends it normally (FIN after what was written), as the owners of
    // a stream expect; one that was finished or reset already is left as it is.
    ~QuicSendStream() override {
        if (ended_) return;
        asio::post(core_->strand(), [core = core_, stream_id = stream_id_] {
            if (!core->ended) core->session->write_stream(stream_id, {}, true);
        });
    }

    // The bytes are copied on the strand by the attempt that succeeds, so the span must stay valid
    // until the awaitable completes. Success means the session took the bytes, not that the client
    // acknowledged them.
    asio::awaitable<Result<void>> write(std::span<const std::uint8_t> bytes) override {
        return wait_for<Result<void>>(
            core_->strand(), core_->waiters, [core = core_, stream_id = stream_id_, bytes]() -> std::optional<Result<void>> {
                auto unacknowledged = core->session->unacknowledged(stream_id);
                if (core->ended || !unacknowledged) return fail("the stream is closed");
                // Looks only at what is outstanding before this write, and the write is then taken
                // whole. With exactly 1048576 bytes unacknowledged it still goes through, with
                // 1048577 it waits, so the total can pass the mark by the size of one write.
                if (*unacknowledged > send_high_water) return std::nullopt;
                if (!core->session->write_stream(stream_id, std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                                                 false)) {
                    return fail("the stream is closed");
                }
                return Result<void>{};
            });
    }

    asio::awaitable<Result<void>> finish() override {
        // Set in the call itself, before the awaitable runs, so the destructor leaves the FIN to
        // this operation. The awaitable has to be awaited for the FIN to be sent. The attempt
        // always yields a result and ignores the high-water mark, so it never joins the waiters.
        ended_ = true;
        return wait_for<Result<void>>(core_->strand(), core_->waiters,
                                      [core = core_, stream_id = stream_id_]() -> std::optional<Result<void>> {
                                          if (core->ended || !core->session->write_stream(stream_id, {}, true)) {
                                              return fail("the stream is closed");
                                          }
                                          return Result<void>{};
                                      });
    }

    void reset(std::uint32_t code) override {
        ended_ = true;
        asio::post(core_->strand(), [core = core_, stream_id = stream_id_, code] {
            core->session->reset_stream(stream_id, code);
        });
    }

private:
    std::shared_ptr<StrandBoundSession> core_;
    std::int64_t stream_id_;
    // finish() or reset() was called: nothing more to do when the stream is dropped.
    std::atomic<bool> ended_ = false;
};

class QuicSession final : public TransportSession {
public:
    explicit QuicSession(std::shared_ptr<StrandBoundSession> core) : core_(std::move(core)) {}
    // Dropping the session closes it with code 0, which has no effect if it ended before.
    ~QuicSession() override { close_from_any_thread(core_, 0, ""); }

    asio::awaitable<Result<std::shared_ptr<ReceiveStream>>> accept_unidirectional_stream() override {
        using Outcome = Result<std::shared_ptr<ReceiveStream>>;
        return wait_for<Outcome>(core_->strand(), core_->waiters, [core = core_]() -> std::optional<Outcome> {
            // The session is asked for a stream before `ended` is looked at, so a stream it still
            // yields after the end is handed out before callers see the failure.
            if (auto stream_id = core->session->take_stream(false)) {
                return std::make_shared<QuicReceiveStream>(core, *stream_id);
            }
            if (core->ended) return fail("the session is closed");
            return std::nullopt;
        });
    }

    asio::awaitable<Result<BidirectionalStream>> accept_bidirectional_stream() override {
        using Outcome = Result<BidirectionalStream>;
        return wait_for<Outcome>(core_->strand(), core_->waiters, [core = core_]() -> std::optional<Outcome> {
            if (auto stream_id = core->session->take_stream(true)) {
                // Both halves carry the same stream id but are dropped independently: one releases
                // receiving, the other sends the FIN.
                return BidirectionalStream{std::make_shared<QuicReceiveStream>(core, *stream_id),
                                           std::make_shared<QuicSendStream>(core, *stream_id)};
            }
            if (core->ended) return fail("the session is closed");
            return std::nullopt;
        });
    }

    void close(std::uint32_t code, std::string_view reason) override {
        // The view is copied because the close runs later, when the caller's text may be gone.
        close_from_any_thread(core_, code, std::string(reason));
    }

    void mark_authenticated() override {
        asio::post(core_->strand(), [core = core_] { core->session->mark_authenticated(); });
    }

private:
    std::shared_ptr<StrandBoundSession> core_;
};

class QuicSessionRequest final : public TransportSessionRequest {
public:
    explicit QuicSessionRequest(std::shared_ptr<StrandBoundSession> core) : core_(std::move(core)) {}
    ~QuicSessionRequest() override {
        if (core_) close_from_any_thread(core_, 0, "");
    }

    asio::awaitable<Result<std::shared_ptr<TransportSession>>> accept() override {
        using Outcome = Result<std::shared_ptr<TransportSession>>;
        // Takes the core out of the request, so that the request's destructor no longer closes the
        // session; from then on the accepted QuicSession does. A second call finds null and fails.
        auto core = std::exchange(core_, nullptr);
        if (!core) return accepted_already();
        return wait_for<Outcome>(core->strand(), core->waiters, [core]() -> std::optional<Outcome> {
            if (core->ended) return fail("the client went away");
            return std::make_shared<QuicSession>(core);
        });
    }

private:
    // accept() is a plain function returning an awaitable, so even an immediate failure has to
    // come from a coroutine.
    static asio::awaitable<Result<std::shared_ptr<TransportSession>>> accepted_already() {
        co_return fail("the session request was accepted already");
    }

    std::shared_ptr<StrandBoundSession> core_;
};

// What the connections and the acceptor share: the sessions not accepted yet. Strand
// only.
struct Hub final : Http3Connection::Visitor {
    explicit Hub(Strand strand) : strand(std::move(strand)) {}

    void on_session_established(const std::shared_ptr<WebTransportSession>& session) override {
        auto core = std::make_shared<StrandBoundSession>(strand, session);
        // The visitor is set before the session is queued, so its end is noticed even while nobody
        // has accepted it.
        session->set_visitor(core);
        requests.push_back(core);
        acceptors->retry();
    }

    const Strand strand;
    std::deque<std::shared_ptr<StrandBoundSession>> requests;
    const std::shared_ptr<Waiters> acceptors = std::make_shared<Waiters>();
    bool shut_down = false;
};

class QuicSessionAcceptor final : public TransportSessionAcceptor {
public:
    QuicSessionAcceptor(std::shared_ptr<QuicEndpoint> endpoint, std::shared_ptr<Hub> hub)
        : endpoint_(std::move(endpoint)), hub_(std::move(hub)) {}
    ~QuicSessionAcceptor() override { shutdown(0, ""); }

    std::string local_address() const override {
        const auto& local = endpoint_->local_endpoint();
        return local.address().to_string() + ":" + std::to_string(local.port());
    }

    asio::awaitable<Result<std::shared_ptr<TransportSessionRequest>>> accept() override {
        using Outcome = Result<std::shared_ptr<TransportSessionRequest>>;
        return wait_for<Outcome>(endpoint_->strand(), hub_->acceptors, [hub = hub_]() -> std::optional<Outcome> {
            if (hub->shut_down) return fail("the endpoint was shut down");
            // Sessions that ended while queued are dropped here. With an ended session in front of
            // a live one, a single accept discards the first and returns the second.
            while (!hub->requests.empty()) {
                auto core = std::move(hub->requests.front());
                hub->requests.pop_front();
                if (!core->ended) return std::make_shared<QuicSessionRequest>(std::move(core));
            }
            return std::nullopt;
        });
    }

    void shutdown(std::uint32_t code, std::string_view reason) override {
        // Captures the hub instead of `this`, because the destructor also comes through here. The
        // flag is set before the retry so that waiting accepts fail instead of waiting on.
        asio::post(endpoint_->strand(), [hub = hub_] {
            hub->shut_down = true;
            hub->requests.clear();
            hub->acceptors->retry();
        });
        // The connections' end ends their sessions.
        endpoint_->shutdown(h3::to_http3_error_code(code), reason);
    }

private:
    std::shared_ptr<QuicEndpoint> endpoint_;
    std::shared_ptr<Hub> hub_;
};

}  // namespace

EndpointFactory quic_endpoint_factory(QuicEndpoint::Options options, asio::ip::address address) {
    // The options and address are captured by value, so the factory can be called after
    // quic_endpoint_factory() has returned, and more than once.
    return [options, address](asio::any_io_executor executor, std::shared_ptr<RotatingCertResolver> certificates,
                              std::uint16_t port) -> Result<std::unique_ptr<TransportSessionAcceptor>> {
        auto endpoint = QuicEndpoint::create(std::move(executor), std::move(certificates),
                                             asio::ip::udp::endpoint(address, port), options);
        if (!endpoint) return std::unexpected(std::move(endpoint.error()));
        // The hub uses the endpoint's own strand, which puts session events and the callers'
        // attempts in one sequence. The acceptor owns the hub and the endpoint's visitor factory
        // refers to it weakly. The factory is set before start(), so that it is in place for the
        // first connection.
        auto hub = std::make_shared<Hub>((*endpoint)->strand());
        (*endpoint)->set_visitor_factory(
            [weak_hub = std::weak_ptr<Hub>(hub)](
                const std::shared_ptr<quic::Connection>& connection) -> std::shared_ptr<quic::ConnectionVisitor> {
                return Http3Connection::create(connection, weak_hub);
            });
        (*endpoint)->start();
        return std::make_unique<QuicSessionAcceptor>(std::move(*endpoint), std::move(hub));
    };
}

}  // namespace tarnwick::webtransport
