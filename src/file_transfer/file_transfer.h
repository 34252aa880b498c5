#pragma once

// The file transfer protocol, written once for every transport's FileTransferOpClient:
// one request, one reply, then for a download or an upload the file's bytes, then the
// channel ends. Include only from source files: it brings in Asio.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/spawn.h"
#include "file_transfer/blocking_pool.h"
#include "file_transfer/file_transfer_op_client.h"
#include "file_transfer/home_path.h"
#include "file_transfer/listing_gate.h"
#include "file_transfer/operation_limits.h"
#include "file_transfer/stall_watch.h"
#include "platform/resources.h"
#include "platform/user_files.h"

namespace tarnwick {

// Opens the files that clients reach; called afresh for every operation, since the user
// at the console may have changed.
using UserFilesOpener = std::function<Result<std::unique_ptr<platform::UserFiles>>()>;

// The console user's files (platform::console_file_user, platform::open_user_files).
Result<std::unique_ptr<platform::UserFiles>> open_console_user_files();

// An operation that moves no byte for this long ends with an error to the client.
inline constexpr std::chrono::seconds default_stall_limit{60};
// The most a listing's entries may take (names and a share per entry): some 300,000
// entries. Its encoding takes about as much again while it is sent.
inline constexpr std::size_t default_listing_byte_limit = 32 << 20;

struct FileTransferContext {
    // Kept alive by every operation under way, so that none outlives its threads.
    std::shared_ptr<BlockingPool> pool;
    // Where everything that touches the disk or the account database runs.
    boost::asio::any_io_executor blocking;
    UserFilesOpener open_files;
    std::chrono::steady_clock::duration stall_limit = default_stall_limit;
    // Shared by every transport's FileTransfers.
    std::shared_ptr<OperationLimits> limits = std::make_shared<OperationLimits>();
    std::shared_ptr<ListingGate> listings = std::make_shared<ListingGate>();
    std::size_t listing_byte_limit = default_listing_byte_limit;
    // Called on the disk's threads once no listing holds memory after a large one, which
    // the allocator would otherwise keep; nothing to skip it.
    std::function<void()> release_memory = platform::release_free_memory;
};

namespace file_transfer_detail {

using Request = FileTransferOpRequest;
using Reply = FileTransferOpReply;

// Application code of a stream the agent abandons mid-transfer, so that the client sees a
// failure rather than a file that merely ended early.
inline constexpr std::uint32_t transfer_failed_code = 1;
// Bytes moved per trip to the blocking pool.
inline constexpr std::size_t disk_chunk_size = 64 * 1024;

inline const std::string permission_denied = "Permission denied";
inline const std::string invalid_text = "Invalid UTF-8 in the request";
inline const std::string stalled_text = "The transfer stalled: no data moved for too long";

template <typename Client>
boost::asio::awaitable<void> send_error(Client& client, const std::string& message) {
    Reply reply{Reply::Failure{message}};
    // A client that is gone cannot be told; the operation ends either way.
    auto sent = co_await client.send_reply(std::move(reply));
    (void)sent;
}

// The home directory's files and the request's path in it, in that order, so that "no
// user at the console" wins over a bad path.
struct Target {
    std::unique_ptr<platform::UserFiles> files;
    platform::HomePath path;
};

inline Result<Target> locate(const FileTransferContext& context, std::string_view path) {
    auto files = context.open_files();
    if (!files) return std::unexpected(std::move(files.error()));
    auto mapped = map_home_path(path);
    if (!mapped) return std::unexpected(std::move(mapped.error()));
    return Target{std::move(*files), std::move(*mapped)};
}

// Runs `operation` on the pool with the files and the path that `path` names there. Its
// value, or nothing once the client was sent the error.
template <typename Client, typename Operation,
          typename Outcome = std::invoke_result_t<Operation&, platform::UserFiles&, const platform::HomePath&>>
boost::asio::awaitable<std::optional<typename Outcome::value_type>> prepare(Client& client,
                                                                           const FileTransferContext& context,
                                                                           const std::string& path, Operation operation) {
    auto outcome = co_await run_blocking(context.blocking, [&]() -> Outcome {
        auto target = locate(context, path);
        if (!target) return std::unexpected(std::move(target.error()));
        return operation(*target->files, target->path);
    });
    if (outcome) co_return std::move(*outcome);
    const std::string message = outcome.error().to_string();
    co_await send_error(client, message);
    co_return std::nullopt;
}

template <typename T>
boost::asio::awaitable<void> drop_on(const boost::asio::any_io_executor& pool, std::unique_ptr<T>& owned) {
    // Closing may touch the disk (an unfinished upload's file is removed).
    co_await run_blocking(pool, [&owned] {
        owned.reset();
        return true;
    });
}

// Listings of at least this many entries leave enough behind in the allocator to be
// worth handing back.
inline constexpr std::size_t large_listing = 10'000;

template <typename Client>
boost::asio::awaitable<void> handle_dir_listing(Client client, std::string path, const FileTransferContext& context,
                                                StallWatch& watch) {
    // A wait for a turn that outlasts the stall limit ends like a stall.
    auto place = co_await context.listings->enter();
    if (!place) {
        co_await send_error(client, stalled_text);
        co_return;
    }
    watch.moved();
    std::size_t count = 0;
    {
        auto listing = co_await prepare(client, context, path,
                                        [limit = context.listing_byte_limit](platform::UserFiles& files,
                                                                             const platform::HomePath& where) {
                                            return files.list(where, limit);
                                        });
        if (listing) {
            count = listing->size();
            Reply reply{Reply::DirectoryListing{std::move(*listing)}};
            auto sent = co_await client.send_reply(std::move(reply));
            (void)sent;
        }
    }
    const bool last = place->leave();
    if (last && count >= large_listing && context.release_memory) {
        co_await run_blocking(context.blocking, [&context] {
            context.release_memory();
            return true;
        });
    }
}

template <typename Client>
boost::asio::awaitable<void> handle_file_download(Client client, std::string path, const FileTransferContext& context,
                                                  StallWatch& watch) {
    auto opened = co_await prepare(client, context, path, [](platform::UserFiles& files, const platform::HomePath& where) {
        return files.open_download(where);
    });
    if (!opened) co_return;
    std::unique_ptr<platform::DownloadSource> source = std::move(*opened);
    const std::uint64_t size = source->size();
    Reply reply{Reply::FileDownload{size}};
    auto accepted = co_await client.send_reply(std::move(reply));
    if (!accepted) {
        if (auto stream = std::move(client).into_download_stream()) stream->reset(transfer_failed_code);
        co_return;
    }

    // Exactly `size` bytes follow: a file that grew meanwhile is cut at that size, one
    // that shrank (or cannot be read) ends the stream with an error, never quietly short.
    auto stream = std::move(client).into_download_stream();
    std::vector<std::uint8_t> buffer(disk_chunk_size);
    std::uint64_t remaining = size;
    while (remaining > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
        auto read = co_await run_blocking(context.blocking, [&] { return source->read(std::span(buffer).first(want)); });
        if (!read || *read == 0) {
            stream->reset(transfer_failed_code);
            co_return;
        }
        // Whole chunks: a transport with a message limit splits them itself.
        auto written = co_await stream->write(std::span<const std::uint8_t>(buffer).first(*read));
        if (!written) {
            stream->reset(transfer_failed_code);
            co_return;
        }
        watch.moved();
        remaining -= *read;
    }
    auto finished = co_await stream->finish();
    (void)finished;
}

// Reads the upload into `sink` and stores it. Without an announced size the upload is
// whatever arrives before the client ends its direction; with one it is complete once
// exactly that many bytes are in, without waiting for the end, and fails on an end
// before that or on bytes beyond it.
inline boost::asio::awaitable<bool> receive_upload(ReadableByteStream& stream, platform::UploadSink& sink,
                                                   std::optional<std::uint64_t> announced,
                                                   const FileTransferContext& context, StallWatch& watch) {
    std::vector<std::uint8_t> buffer(disk_chunk_size);
    std::uint64_t received = 0;
    for (bool ended = false; !ended && !(announced && received == *announced);) {
        // The buffer is filled before each trip to the disk's threads: reads give what one
        // packet or message brought, and a trip for each costs more than the write.
        std::size_t filled = 0;
        boost::system::error_code error;
        while (filled < buffer.size() && !error) {
            auto [read_error, count] = co_await stream.async_read_some(
                boost::asio::buffer(buffer.data() + filled, buffer.size() - filled),
                boost::asio::as_tuple(boost::asio::use_awaitable));
            error = read_error;
            filled += count;
            if (count > 0) watch.moved();
            if (announced && filled > *announced - received) co_return false;
            if (announced && filled == *announced - received) break;
        }
        if (filled > 0) {
            auto written = co_await run_blocking(context.blocking, [&] { return sink.write(std::span(buffer).first(filled)); });
            if (!written) {
                stream.stop_sending(transfer_failed_code);
                co_return false;
            }
            received += filled;
        }
        if (error == boost::asio::error::eof && !announced) ended = true;
        else if (error) co_return false;
    }
    auto committed = co_await run_blocking(context.blocking, [&] { return sink.commit(); });
    co_return committed.has_value();
}

template <typename Client>
boost::asio::awaitable<void> handle_file_upload(Client client, Request::FileUpload request,
                                                const FileTransferContext& context, StallWatch& watch) {
    auto begun = co_await prepare(client, context, request.path,
                                  [](platform::UserFiles& files, const platform::HomePath& where) {
                                      return files.begin_upload(where);
                                  });
    if (!begun) co_return;
    std::unique_ptr<platform::UploadSink> sink = std::move(*begun);
    Reply reply{Reply::FileUpload{}};
    auto accepted = co_await client.send_reply(std::move(reply));
    if (!accepted) {
        co_await drop_on(context.blocking, sink);
        co_return;
    }

    // The old file stays until the upload is complete; a transfer cut short, reset or
    // failing to write leaves it as it was.
    std::shared_ptr<ReadableByteStream> stream;
    std::shared_ptr<WritableByteStream> outcome;
    if constexpr (UploadOutcomeClient<Client>) {
        auto channel = std::move(client).into_upload_channel();
        stream = std::move(channel.receive);
        outcome = std::move(channel.send);
    } else {
        stream = std::move(client).into_upload_stream();
    }
    const bool stored = co_await receive_upload(*stream, *sink, request.size, context, watch);
    co_await drop_on(context.blocking, sink);
    if (!outcome) co_return;
    if (stored) {
        auto finished = co_await outcome->finish();
        (void)finished;
    } else {
        outcome->reset(transfer_failed_code);
    }
}

// The operation on its strand, under `watch`; with a refusal, only the request is read
// and answered with it.
template <FileTransferOpClient Client>
boost::asio::awaitable<void> serve_operation(Client client, PermissionSet permissions,
                                             std::shared_ptr<const FileTransferContext> context,
                                             std::shared_ptr<StallWatch> watch, std::string refusal) {
    // A stall cancels what the operation waits on; what comes after still runs, to tell
    // the client and let go of the file.
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    struct Finish {
        StallWatch& watch;
        ~Finish() { watch.finish(); }
    } finish{*watch};

    auto request = co_await client.read_request();
    if (!request) {
        if (watch->stalled()) {
            co_await send_error(client, stalled_text);
        } else if (cbor::is_invalid_text(request.error())) {
            // A request that arrived but names its path in bytes that are not UTF-8 is
            // answered, not just dropped, so that the client can tell it from a lost channel.
            co_await send_error(client, invalid_text);
        }
        co_return;
    }
    watch->moved();
    if (!refusal.empty()) {
        co_await send_error(client, refusal);
        co_return;
    }
    if (auto* listing = std::get_if<Request::DirectoryListing>(&request->value)) {
        co_await handle_dir_listing(std::move(client), std::move(listing->path), *context, *watch);
    } else if (auto* download = std::get_if<Request::FileDownload>(&request->value)) {
        if (!permissions.contains(ConnectionPermission::Download)) {
            co_await send_error(client, permission_denied);
            co_return;
        }
        co_await handle_file_download(std::move(client), std::move(download->path), *context, *watch);
    } else if (auto* upload = std::get_if<Request::FileUpload>(&request->value)) {
        if (!permissions.contains(ConnectionPermission::Upload)) {
            co_await send_error(client, permission_denied);
            co_return;
        }
        co_await handle_file_upload(std::move(client), std::move(*upload), *context, *watch);
    }
}

}  // namespace file_transfer_detail

// Runs one whole operation on `client`, then drops it, which ends the channel. Failures
// are reported to the client only. One that moves no byte for the context's stall limit
// ends with an error (an error reply before the reply, a reset stream or a failed upload
// after it) and lets go of its file. With a refusal, the request is answered with it.
template <FileTransferOpClient Client>
boost::asio::awaitable<void> handle_file_transfer(Client client, PermissionSet permissions,
                                                  std::shared_ptr<const FileTransferContext> context,
                                                  std::string refusal = {}) {
    namespace asio = boost::asio;
    const auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto watch = std::make_shared<StallWatch>(strand, context->stall_limit);
    asio::co_spawn(strand, StallWatch::watch(watch), rethrow_fault);
    auto operation = file_transfer_detail::serve_operation(std::move(client), std::move(permissions), std::move(context),
                                                           watch, std::move(refusal));
    co_await asio::co_spawn(strand, std::move(operation), asio::bind_cancellation_slot(watch->slot(), asio::use_awaitable));
}

inline constexpr std::size_t default_file_transfer_threads = 4;

// The disk's threads and the console user's files, which every transport's file
// transfers may share.
inline std::shared_ptr<const FileTransferContext> make_file_transfer_context(
    UserFilesOpener open_files, std::size_t threads = default_file_transfer_threads) {
    // Listings allocate and free large blocks; see release_free_memory.
    platform::release_free_memory();
    auto pool = std::make_shared<BlockingPool>(threads);
    auto blocking = pool->executor();
    return std::make_shared<const FileTransferContext>(
        FileTransferContext{std::move(pool), std::move(blocking), std::move(open_files)});
}

// Serves every operation a transport hands over, each in a task of its own on
// `executor`, with the disk work on the context's pool.
template <FileTransferOpClient Client>
class FileTransfers final : public FileTransferHandler<Client> {
public:
    static constexpr std::size_t default_pool_threads = default_file_transfer_threads;

    FileTransfers(boost::asio::any_io_executor executor, UserFilesOpener open_files,
                  std::size_t pool_threads = default_pool_threads)
        : FileTransfers(std::move(executor), make_file_transfer_context(std::move(open_files), pool_threads)) {}
    FileTransfers(boost::asio::any_io_executor executor, std::shared_ptr<const FileTransferContext> context)
        : executor_(std::move(executor)), context_(std::move(context)) {}

    // Beyond the context's limits the operation is answered with why, and not served.
    void handle(Client client, PermissionSet permissions, std::uint64_t session) override {
        auto admission = context_->limits->admit(session);
        auto operation = handle_file_transfer(std::move(client), permissions, context_, std::move(admission.refusal));
        boost::asio::co_spawn(executor_, std::move(operation),
                              [ticket = std::move(admission.ticket)](std::exception_ptr fault) {
                                  if (fault) std::rethrow_exception(fault);
                              });
    }

private:
    boost::asio::any_io_executor executor_;
    std::shared_ptr<const FileTransferContext> context_;
};

}  // namespace tarnwick
