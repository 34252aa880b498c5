// File transfer operations from request to the end of the channel: the WebTransport
// adapter on in-memory streams plays the channel, the files are real. The home directory
// belongs to an unprivileged account (the tests run as root), so every check of the
// user's rights is the kernel's own.

#include "file_transfer/file_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_webtransport.h"
#include "platform/linux/file_user.h"
#include "protocol/frame.h"
#include "protocol/infallible_serializable.h"
#include "scratch_dir.h"
#include "server_thread.h"
#include "webrtc/file_transfer_client.h"
#include "webtransport/file_transfer_client.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::FakeReceiveStream;
using testing::FakeSendStream;
using testing::time_bound;
using Request = FileTransferOpRequest;
using Reply = FileTransferOpReply;

// The account that owns the home directory: 'nobody'.
constexpr std::uint32_t user_id = 65534;
constexpr std::uint32_t group_id = 65534;

// For operations where rights are not what is being tested. Listings also succeed with an empty
// set, as the listing tests show, so these two matter to downloads and uploads.
const PermissionSet all{ConnectionPermission::Download, ConnectionPermission::Upload};

// What the agent sent back on the operation's stream.
struct Answer {
    // Empty when the agent wrote less than one whole frame or when the frame did not decode;
    // error_of tells that apart from a reply that is not an error.
    std::optional<Reply> reply;
    std::string data;  // the bytes after the reply frame
    // Set by an orderly end of the agent's direction. An operation that fails after its reply
    // shows a reset code instead, so the tests check the two together.
    bool finished = false;
    std::optional<std::uint32_t> reset;
};

// A file that cannot be opened reads as an empty string, because the iterator over the failed
// stream is at its end from the start.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// An existing file is truncated and rewritten in place, so it keeps its owner and mode, and a
// descriptor already open on it sees the new contents.
void write_file(const fs::path& path, std::string_view contents) {
    std::ofstream(path, std::ios::binary) << contents;
}

// Uses lstat, so a link is described itself and not its target. The check does not stop the test:
// when it fails, the caller goes on with a zeroed structure.
struct stat status_of(const fs::path& path) {
    struct stat info{};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// The members are set up in the order they are declared, and the constructor's body runs after
// them. The default context_ is built by a member function that reads pool_ and user_, so both
// must stay declared above it. Destruction goes the other way round: the server thread ends before
// the scratch directory it works in is removed.
class FileTransferTest : public ::testing::Test {
protected:
    // The home directory ends up with mode 0700 and owned by the unprivileged account. Files made
    // later by root inside it stay root's until own() hands them over.
    FileTransferTest() {
        fs::create_directory(home_);
        fs::permissions(home_, fs::perms::owner_all);
        own(home_);
    }

    // Gives `path` to the home directory's owner.
    static void own(const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), user_id, group_id), 0) << path; }

    // Writing happens as root and the ownership is set afterwards. With a name that exists the
    // contents are replaced, which lets loops put back the same file for each case.
    void user_file(const fs::path& name, std::string_view contents) {
        write_file(home_ / name, contents);
        own(home_ / name);
    }
    void user_dir(const fs::path& name) {
        fs::create_directory(home_ / name);
        own(home_ / name);
    }
    // The target need not exist or lie inside the home directory. Since own() uses lchown, the
    // link itself changes hands and what it points to is left alone, which matters for links to
    // places such as /etc.
    void user_link(const fs::path& name, const fs::path& target) {
        fs::create_symlink(target, home_ / name);
        own(home_ / name);
    }

    // Starts an operation: the request (and `upload` after it) go out, then the client
    // ends its direction unless `end` is false; with `stall`, the agent's writes wait for
    // from_agent_->release(). The result once the operation is over.
    std::future<std::optional<bool>> start(const Request& request, PermissionSet permissions, std::string_view upload = {},
                                          bool end = true, bool stall = false) {
        // The request travels as a frame, a four-byte little-endian length before the CBOR bytes.
        // The upload's bytes follow without any frame of their own.
        auto bytes = frame_le(to_cbor_bytes(request));
        bytes.insert(bytes.end(), upload.begin(), upload.end());
        return start_bytes(std::move(bytes), permissions, end, stall);
    }

    // Takes raw bytes so that a test can send a broken request or none. Each call replaces
    // to_agent_ and from_agent_, and answer() looks at the latest pair; a test with several
    // operations at once has to keep its own copy of from_agent_ after each start.
    std::future<std::optional<bool>> start_bytes(std::vector<std::uint8_t> bytes, PermissionSet permissions, bool end,
                                                 bool stall) {
        // A channel of its own for each operation.
        to_agent_ = std::make_shared<FakeReceiveStream>(thread_.executor());
        from_agent_ = std::make_shared<FakeSendStream>(thread_.executor());
        // The stall, the incoming bytes and the end of the stream are all in place before the
        // operation is spawned, so the agent's first write is already held and no test depends on
        // which thread is faster.
        if (stall) from_agent_->stall();
        if (!bytes.empty()) to_agent_->push(bytes);
        if (end) to_agent_->finish();
        webtransport::FileTransferClient client(webtransport::BidirectionalStream{to_agent_, from_agent_});
        // The operation gets its own reference to the context as it is now. A test that assigns
        // context_ later changes the operations it starts afterwards, not the ones under way.
        return thread_.spawn(run(std::move(client), permissions, context_));
    }

    // Call it after whatever lets the operation finish, such as release() or break_stream(),
    // because it waits for the end before it looks at the stream. If the time runs out it records
    // a failure and still reports what was written so far.
    Answer answer(std::future<std::optional<bool>>& done) {
        EXPECT_EQ(done.wait_for(time_bound), std::future_status::ready) << "the operation ended";
        const auto written = from_agent_->written();
        Answer answer{std::nullopt, {}, from_agent_->finished(), from_agent_->reset_code()};
        // Fewer than four bytes cannot hold the frame's length. The answer then carries the
        // stream's end or reset and no reply, which is what a download held at its first write
        // gives.
        if (written.size() < 4) return answer;
        const auto length = read_length_le(std::span<const std::uint8_t, 4>(written.data(), 4));
        if (written.size() < 4 + length) return answer;
        // With a reply of 7 bytes and 3 bytes of file data the stream holds 14 bytes: the length
        // in bytes 0 to 3, the reply in 4 to 10 and the data from 11 on.
        auto reply = Reply::from_cbor_bytes(std::span(written).subspan(4, length));
        EXPECT_TRUE(reply) << reply.error();
        if (reply) answer.reply = std::move(*reply);
        answer.data.assign(written.begin() + 4 + length, written.end());
        return answer;
    }

    // A whole operation whose client ends its direction right after the last byte. For an upload
    // that end is what completes the file. The future needs a name because answer() takes it by
    // reference.
    Answer exchange(const Request& request, PermissionSet permissions = all, std::string_view upload = {}) {
        auto done = start(request, permissions, upload);
        return answer(done);
    }

    // The Error reply's message, or a note of what came instead.
    static std::string error_of(const Answer& answer) {
        // The bracketed notes match none of the agent's messages, so comparing the result with an
        // expected error also fails when no reply or a successful one came.
        if (!answer.reply) return "<no reply>";
        auto* failure = std::get_if<Reply::Failure>(&answer.reply->value);
        return failure ? failure->message : "<not an error>";
    }

    // One template serves both transports, since handle_file_transfer accepts either client type.
    // The parameters are taken by value: the coroutine runs on the server thread and must own them
    // after the caller's temporaries are gone.
    template <typename Client>
    static boost::asio::awaitable<bool> run(Client client, PermissionSet permissions,
                                   std::shared_ptr<const FileTransferContext> context) {
        co_await handle_file_transfer(std::move(client), permissions, std::move(context));
        co_return true;
    }

    // First among the members, because home_ is derived from it and because it has to be destroyed
    // last.
    test::ScratchDir scratch_;
    fs::path home_ = scratch_ / "home";
    testing::ServerThread thread_{std::chrono::duration_cast<std::chrono::milliseconds>(time_bound)};
    std::shared_ptr<FakeReceiveStream> to_agent_;
    std::shared_ptr<FakeSendStream> from_agent_;
    // Shared with the contexts that context_with builds, so an operation still holding a context
    // keeps the pool alive too.
    std::shared_ptr<BlockingPool> pool_ = std::make_shared<BlockingPool>(2);
    platform::FileUser user_ = platform::make_file_user("nobody", user_id, group_id, home_);
    std::shared_ptr<const FileTransferContext> context_ = context_with(
        [user = user_] { return platform::open_user_files(user); });

    // Fills the first four fields and leaves the context's other settings, such as the listing
    // gate and the byte limit, at their defaults. A test that needs those builds its context by
    // hand.
    std::shared_ptr<const FileTransferContext> context_with(
        UserFilesOpener opener, std::chrono::steady_clock::duration stall_limit = default_stall_limit) {
        return std::make_shared<const FileTransferContext>(
            FileTransferContext{pool_, pool_->executor(), std::move(opener), stall_limit});
    }
    // The usual files with a shorter patience, for tests that wait until an operation is given up.
    std::shared_ptr<const FileTransferContext> stalling_after(std::chrono::steady_clock::duration limit) {
        return context_with([user = user_] { return platform::open_user_files(user); }, limit);
    }
};

// Without a reply it returns an empty listing and reports nothing itself, so the caller's check of
// the entries is what fails. A reply of another kind is reported here.
Reply::DirectoryListing listing_of(const Answer& answer) {
    if (!answer.reply) return {};
    auto* listing = std::get_if<Reply::DirectoryListing>(&answer.reply->value);
    EXPECT_TRUE(listing) << "a listing";
    return listing ? *listing : Reply::DirectoryListing{};
}

// The order in which a directory yields its entries is not fixed, so tests look entries up by name
// or compare whole maps. Should a name come twice, the first entry stays.
std::map<std::string, DirectoryEntry> by_name(const Reply::DirectoryListing& listing) {
    std::map<std::string, DirectoryEntry> entries;
    for (const auto& entry : listing.entries) entries.emplace(entry.name, entry);
    return entries;
}

// Sets the access and modification times together, and on the link itself if the path is one. Call
// it after the last write to a file or the last new entry in a folder, since either renews the
// time.
void set_modified(const fs::path& path, std::int64_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Compares the complete map, so a hidden name that slipped into the listing fails the test just as
// a missing entry does.
TEST_F(FileTransferTest, ListingShowsVisibleEntriesWithTheirKindSizeAndTime) {
    user_file("notes.txt", "twelve bytes");
    user_file(".profile", "hidden");
    user_dir("Documents");
    user_dir(".cache");
    user_file("Documents/inner.txt", "in");
    user_link("latest", "Documents/inner.txt");
    user_link("docs", "Documents");
    set_modified(home_ / "notes.txt", 1'700'000'000);
    set_modified(home_ / "Documents/inner.txt", 1'600'000'000);
    // Set after inner.txt was created, because a new entry renews the folder's time. The value
    // lies before 1970, and the entry expected below carries 0.
    set_modified(home_ / "Documents", -5);

    // The empty permission set is deliberate: a listing must work for a session that may neither
    // download nor upload.
    const auto entries = by_name(listing_of(exchange(Request{Request::DirectoryListing{"/"}}, {})));
    // The fields are name, whether it is a directory, size and modification time in seconds. The
    // link latest takes size 2 and its time from inner.txt, whose contents are "in"; a directory,
    // or a link to one, shows 0 for both.
    const std::map<std::string, DirectoryEntry> expected = {
        {"notes.txt", {"notes.txt", false, 12, 1'700'000'000}},
        {"Documents", {"Documents", true, 0, 0}},
        // Links inside the home directory show what they lead to.
        {"latest", {"latest", false, 2, 1'600'000'000}},
        {"docs", {"docs", true, 0, 0}},
    };
    EXPECT_EQ(entries, expected);
}

TEST_F(FileTransferTest, ListingFollowsTheMappedPath) {
    user_dir("a");
    user_dir("b");
    user_file("b/x", "x");
    // Backslashes separate names just as slashes do, and ".." takes back the name before it: the
    // path goes into a, back out and into b, so the file x must appear.
    auto entries = by_name(listing_of(exchange(Request{Request::DirectoryListing{"a\\..\\b"}}, {})));
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries.contains("x"));
}

// An operation that must end in an error reply with exactly this text.
struct ErrorCase {
    const char* name;
    Request request;
    PermissionSet permissions;
    std::string error;
};

// The process is root and could open any of these files, so a "Permission denied" for root's file
// or folder shows that the access was made with the user's rights.
TEST_F(FileTransferTest, RefusalsAndFailuresAreErrorReplies) {
    user_file("report.txt", "old");
    user_dir("private");
    // user_dir gave the folder to the user; this takes it back for root, and the mode set next
    // shuts everyone else out.
    ASSERT_EQ(::chown((home_ / "private").c_str(), 0, 0), 0);
    fs::permissions(home_ / "private", fs::perms::owner_all);
    // Written without own(), so the file stays root's although it lies in the user's home
    // directory.
    write_file(home_ / "root-only.txt", "secret");
    fs::permissions(home_ / "root-only.txt", fs::perms::owner_read | fs::perms::owner_write);
    // Opening a FIFO for reading normally blocks until a writer turns up, and none does here. The
    // download must be refused at once instead of holding a pool thread until the time bound.
    ASSERT_EQ(::mkfifo((home_ / "pipe").c_str(), 0666), 0);
    own(home_ / "pipe");

    // The path "private/.." names the home directory itself and is reported as a directory,
    // although the user may not enter private. That shows the path is folded before the file
    // system is asked.
    const std::vector<ErrorCase> cases = {
        {"download without the permission", Request{Request::FileDownload{"report.txt"}}, {ConnectionPermission::Upload},
         "Permission denied"},
        {"download without any permission, bad path", Request{Request::FileDownload{"../x"}}, {}, "Permission denied"},
        {"upload without the permission", Request{Request::FileUpload{"report.txt"}}, {ConnectionPermission::Download},
         "Permission denied"},
        {"listing above the home directory", Request{Request::DirectoryListing{"/.."}}, {}, "Permission denied"},
        {"drive path", Request{Request::FileDownload{"C:\\Windows\\win.ini"}}, all, "Permission denied"},
        {"missing file", Request{Request::FileDownload{"absent.txt"}}, all, "No such file or directory"},
        {"directory download", Request{Request::FileDownload{"private/.."}}, all, "Is a directory"},
        {"FIFO download", Request{Request::FileDownload{"pipe"}}, all, "Not a regular file"},
        {"root's 0600 file", Request{Request::FileDownload{"root-only.txt"}}, all, "Permission denied"},
        {"root's 0700 directory", Request{Request::DirectoryListing{"private"}}, all, "Permission denied"},
        {"upload into root's directory", Request{Request::FileUpload{"private/new.txt"}}, all, "Permission denied"},
        {"upload into a missing directory", Request{Request::FileUpload{"new/dir/a.txt"}}, all, "No such file or directory"},
        {"upload onto a directory", Request{Request::FileUpload{"private"}}, all, "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = exchange(c.request, c.permissions);
        EXPECT_EQ(error_of(got), c.error);
        // An error reply ends what the agent has to say; no file bytes may follow it.
        EXPECT_TRUE(got.data.empty());
    }
    // The upload without the permission named this file, so its old contents show that it was
    // refused before anything was written.
    EXPECT_EQ(read_file(home_ / "report.txt"), "old");
    // An upload into missing folders must not create them on the way.
    EXPECT_FALSE(fs::exists(home_ / "new"));
}

TEST_F(FileTransferTest, NobodyAtTheConsoleIsReportedBeforeThePathIsLookedAt) {
    // This opener fails before there are any files to work on. The path "../.." would by itself be
    // answered with "Permission denied", so the message that arrives tells which of the two checks
    // came first.
    context_ = context_with([]() -> Result<std::unique_ptr<platform::UserFiles>> {
        return fail("Failed to get current username");
    });
    EXPECT_EQ(error_of(exchange(Request{Request::DirectoryListing{"../.."}})), "Failed to get current username");
}


TEST_F(FileTransferTest, DownloadSendsExactlyTheFilesBytesAndEndsTheStream) {
    // Ten million bytes, far more than fits in one write, so mistakes at the seams between reads
    // show up. The fixed seed makes each run send the same bytes.
    std::string large(10 * 1000 * 1000, '\0');
    std::mt19937 random(7);
    for (auto& c : large) c = static_cast<char>(random());
    // The empty file is the edge case: its reply must announce size 0, and the stream must still
    // end in good order with no data.
    for (const std::string& contents : {std::string(), large}) {
        SCOPED_TRACE(contents.size());
        user_file("file.bin", contents);
        const auto got = exchange(Request{Request::FileDownload{"/file.bin"}}, {ConnectionPermission::Download});
        ASSERT_TRUE(got.reply);
        EXPECT_EQ(*got.reply, (Reply{Reply::FileDownload{contents.size()}}));
        // Compared inside EXPECT_TRUE and not with EXPECT_EQ, which would print megabytes of
        // random bytes on a mismatch.
        EXPECT_TRUE(got.data == contents) << got.data.size() << " bytes";
        EXPECT_TRUE(got.finished);
        EXPECT_FALSE(got.reset);
    }
}

// The size in the reply is a promise made when the file was opened. A longer file is cut at that
// size; a shorter one cannot keep the promise, so the stream is reset instead of ending as if
// complete.
TEST_F(FileTransferTest, AFileThatChangesWhileItIsSentIsCutAtItsSizeOrEndsInAnError) {
    const std::string contents(200 * 1000, 'a');
    struct Change {
        const char* name;
        std::string file_afterwards;
        std::optional<std::uint32_t> reset;
    };
    // The grown file has 200,004 bytes on disk and the client must get the first 200,000. The
    // shrunk one has a single byte left, so the agent runs out early and resets with code 1.
    for (const auto& change : {Change{"grown", contents + "more", std::nullopt}, Change{"shrunk", "a", 1u}}) {
        SCOPED_TRACE(change.name);
        user_file("changing.bin", contents);
        auto done = start(Request{Request::FileDownload{"changing.bin"}}, all, {}, true, true);
        // The file is open and its size on the way, but nothing was read yet.
        ASSERT_TRUE(from_agent_->wait_for_held_write());
        // Rewrites the same file in place, so the agent's open descriptor sees the change. It has
        // to be complete before release(), or the agent could read the file while it is still
        // truncated.
        write_file(home_ / "changing.bin", change.file_afterwards);
        from_agent_->release();
        const auto got = answer(done);
        ASSERT_TRUE(got.reply);
        // The announced size is that of the file before the change in both cases.
        EXPECT_EQ(*got.reply, (Reply{Reply::FileDownload{contents.size()}}));
        EXPECT_EQ(got.reset, change.reset);
        EXPECT_EQ(got.finished, !change.reset);
        // How many bytes went out before the reset is left open, so the data is compared just for
        // the transfer that ended well.
        if (!change.reset) {
            EXPECT_TRUE(got.data == contents) << got.data.size() << " bytes";
        }
    }
}

// The temporary files of uploads in `dir`.
std::vector<fs::path> leftovers(const fs::path& dir) {
    std::vector<fs::path> found;
    // Looks at the folder itself and not at the folders below it, so pass the one the upload
    // writes to.
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().starts_with(".tarnwick-upload-")) found.push_back(entry.path());
    }
    return found;
}

TEST_F(FileTransferTest, UploadReplacesTheFileAsTheUserOnceTheClientEndsItsDirection) {
    user_dir("docs");
    user_file("docs/report.txt", "the old report, longer than the new one");
    // Mode 0640 differs from the 0644 that a new file gets further down, so the check of the mode
    // can tell a carried-over mode from the default.
    fs::permissions(home_ / "docs/report.txt", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // The new text is shorter than the old one. Writing over the old bytes without replacing the
    // file would leave a tail and fail the comparison below.
    const auto got = exchange(Request{Request::FileUpload{"docs/report.txt"}}, {ConnectionPermission::Upload}, "new report");
    ASSERT_TRUE(got.reply);
    EXPECT_EQ(*got.reply, (Reply{Reply::FileUpload{}}));
    EXPECT_TRUE(got.data.empty());
    EXPECT_TRUE(got.finished) << "the agent's direction ends once the file is stored";
    EXPECT_EQ(read_file(home_ / "docs/report.txt"), "new report");
    const auto replaced = status_of(home_ / "docs/report.txt");
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(replaced.st_mode & 07777, 0640u) << "the old file's mode";

    // The same operation where no file exists yet: there is no old mode to take over.
    exchange(Request{Request::FileUpload{"docs/new.txt"}}, {ConnectionPermission::Upload}, "fresh");
    EXPECT_EQ(read_file(home_ / "docs/new.txt"), "fresh");
    for (const auto& stored : {replaced, status_of(home_ / "docs/new.txt")}) {
        // The agent runs as root in this process, so the owner shows that the file was created
        // under the user's identity and not under its own.
        EXPECT_EQ(stored.st_uid, user_id) << "owned by the user, not the service";
        EXPECT_EQ(stored.st_gid, group_id);
    }
    EXPECT_EQ(status_of(home_ / "docs/new.txt").st_mode & 07777, 0644u);
    EXPECT_TRUE(leftovers(home_ / "docs").empty());
}

// A file without a name (O_TMPFILE) that this process has open in `dir`.
std::optional<struct stat> unnamed_file_in(const fs::path& dir) {
    // Works because the agent shares this process. The kernel shows a file opened with O_TMPFILE
    // as the folder's path followed by "/#" and a number, and stat through the descriptor's entry
    // reaches it although no name leads there.
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = fs::read_symlink(fd.path(), ec).string();
        struct stat info{};
        // A descriptor can be closed by another thread between the listing and the reading of its
        // entry. Then the lookup fails and the loop goes on.
        if (!ec && target.starts_with(dir.string() + "/#") && ::stat(fd.path().c_str(), &info) == 0) return info;
    }
    return std::nullopt;
}

TEST_F(FileTransferTest, UploadCutShortLeavesTheOldFileAndNoTemporaryFile) {
    user_file("keep.txt", "old content");
    // More than the agent buffers before writing, so that some of it reaches the disk.
    auto done = start(Request{Request::FileUpload{"keep.txt"}}, all, std::string(100'000, 'p'), false);
    // Once the first bytes are on disk the client goes away. (The test's file system has
    // O_TMPFILE: they go to a file without a name, which no crash can leave behind.)
    std::optional<struct stat> in_progress;
    // Polls for up to about ten seconds, since the bytes are written on a pool thread at its own
    // pace. It goes on past an unnamed file that is still empty: the test is about an upload with
    // data already on disk.
    for (int i = 0; i < 1000 && !(in_progress && in_progress->st_size > 0); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        in_progress = unnamed_file_in(home_);
    }
    ASSERT_TRUE(in_progress) << "the bytes go to an unnamed file";
    // The bytes are not yet a finished file, so others must not read them. The final mode is for
    // the complete file.
    EXPECT_EQ(in_progress->st_mode & 07777, 0600u) << "owner-only until complete";
    EXPECT_TRUE(leftovers(home_).empty()) << "nothing named while the upload runs";
    // A break, unlike finish(), is not the client's end of the upload. The agent must not take the
    // bytes so far for the whole file.
    to_agent_->break_stream();
    const auto got = answer(done);
    ASSERT_TRUE(got.reply);
    // The positive reply came before any bytes were stored: it accepts the upload and says nothing
    // about its outcome. The reset below carries that.
    EXPECT_EQ(*got.reply, (Reply{Reply::FileUpload{}}));
    EXPECT_EQ(got.reset, 1u) << "the client learns that nothing was stored";
    EXPECT_EQ(read_file(home_ / "keep.txt"), "old content");
    EXPECT_TRUE(leftovers(home_).empty());
}

// A folder is tidied when something is uploaded to it. To be removed, a file must lie in that
// folder, carry exactly the agent's kind of name, be old enough and not be open in this process.
TEST_F(FileTransferTest, AnUploadRemovesItsFoldersStaleTemporaryFilesOfOursOnly) {
    user_dir("docs");
    user_dir("other");
    constexpr std::int64_t hour = 60 * 60;
    struct Case {
        const char* name;
        std::int64_t age;
        bool held_open;
        bool removed;
    };
    // The first case meets each condition, and the others fail one apiece. A name of ours has
    // sixteen lower-case hexadecimal digits after the prefix. The ages put the limit somewhere
    // between 59 minutes and two hours.
    const Case cases[] = {
        {"docs/.tarnwick-upload-00000000000000aa", 2 * hour, false, true},
        {"docs/.tarnwick-upload-00000000000000bb", hour - 60, false, false},  // fresh: an upload may be under way
        {"docs/.tarnwick-upload-00000000000000cc", 2 * hour, true, false},    // held open by an upload here
        {"docs/.tarnwick-upload-notes", 2 * hour, false, false},              // not a name of ours
        {"docs/.tarnwick-upload-00000000000000AA", 2 * hour, false, false},   // nor this
        {"other/.tarnwick-upload-00000000000000dd", 2 * hour, false, false},  // a folder not written
    };
    // Keeps the streams open until the test ends. Closed before the upload below, the held file
    // would look abandoned and be removed.
    std::vector<std::unique_ptr<std::ifstream>> held;
    for (const auto& c : cases) {
        user_file(c.name, "left over");
        // Has to come after user_file, whose write sets the time to now.
        set_modified(home_ / c.name, std::time(nullptr) - c.age);
        if (c.held_open) held.push_back(std::make_unique<std::ifstream>(home_ / c.name));
    }
    // This upload is what sets off the cleaning; the cases are checked after it is over.
    exchange(Request{Request::FileUpload{"docs/new.txt"}}, all, "fresh");
    EXPECT_EQ(read_file(home_ / "docs/new.txt"), "fresh");
    for (const auto& c : cases) EXPECT_EQ(fs::exists(home_ / c.name), !c.removed) << c.name;
}

// Links are judged by where they end and not by how they are written. An absolute target, or a
// relative one that leaves the home directory on the way, works as long as it comes back inside.
TEST_F(FileTransferTest, LinksWhoseTargetIsInsideWorkAbsoluteOrRelative) {
    // The user may pass through the directories above the home, as on a real system.
    fs::permissions(scratch_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    user_dir("Documents");
    user_file("Documents/inner.txt", "inside");
    user_link("absolute-dir", home_ / "Documents");
    user_link("absolute-file", home_ / "Documents/inner.txt");
    // Steps out to the scratch directory and back in through home, so for a moment the path is
    // outside.
    user_link("out-and-back", "../home/Documents");
    user_link("absolute-home", home_);
    struct Case {
        Request request;
        std::string data;  // what a download brings, or the name a listing must show
    };
    // The fourth download crosses two absolute links in a row, first to the home directory and
    // from there to Documents, so what is left of the path must be resolved afresh after each
    // link.
    const Case cases[] = {
        {Request{Request::FileDownload{"absolute-file"}}, "inside"},
        {Request{Request::FileDownload{"absolute-dir/inner.txt"}}, "inside"},
        {Request{Request::FileDownload{"out-and-back/inner.txt"}}, "inside"},
        {Request{Request::FileDownload{"absolute-home/absolute-dir/inner.txt"}}, "inside"},
        {Request{Request::DirectoryListing{"absolute-dir"}}, "inner.txt"},
        {Request{Request::DirectoryListing{"out-and-back"}}, "inner.txt"},
        {Request{Request::DirectoryListing{"absolute-home"}}, "Documents"},
    };
    for (const auto& c : cases) {
        // The three kinds of request are separate types that share a path member; the generic
        // lambda reads it whichever one is held.
        SCOPED_TRACE(std::visit([](const auto& r) { return r.path; }, c.request.value));
        const auto got = exchange(c.request);
        ASSERT_TRUE(got.reply);
        EXPECT_EQ(error_of(got), "<not an error>");
        if (std::holds_alternative<Request::FileDownload>(c.request.value)) {
            EXPECT_EQ(got.data, c.data);
        } else {
            EXPECT_TRUE(by_name(listing_of(got)).contains(c.data));
        }
    }
    // The link leads to the folder, so the file must arrive in Documents itself. The name
    // absolute-dir stays a link.
    exchange(Request{Request::FileUpload{"absolute-dir/up.txt"}}, all, "uploaded");
    EXPECT_EQ(read_file(home_ / "Documents/up.txt"), "uploaded");
    // The empty path names the home directory, as "/" does in the other listings.
    const auto entries = by_name(listing_of(exchange(Request{Request::DirectoryListing{""}})));
    ASSERT_TRUE(entries.contains("absolute-dir"));
    EXPECT_TRUE(entries.at("absolute-dir").is_directory) << "shown as what it leads to";
}

// One request of each kind, so the check cannot depend on the operation: a byte UTF-8 does not
// use, a sequence cut off after its first byte, and an encoded surrogate. The error concerns the
// request, not a missing file.
TEST_F(FileTransferTest, ARequestWhosePathIsNotUtf8IsAnsweredWithAnError) {
    const Request requests[] = {
        Request{Request::DirectoryListing{"\xFF"}},
        Request{Request::FileDownload{"docs/\xC3"}},
        Request{Request::FileUpload{"a\xED\xA0\x80.txt"}},  // a surrogate
    };
    for (const auto& request : requests) {
        const auto got = exchange(request);
        EXPECT_EQ(error_of(got), "Invalid UTF-8 in the request");
        EXPECT_TRUE(got.data.empty());
    }
}

TEST_F(FileTransferTest, NothingOutsideTheHomeDirectoryIsReachedThroughLinks) {
    // A sibling of the home directory. It and its file are given to the user, so their ownership
    // is no reason to refuse access and the refusals below must come from the links leading
    // outside.
    const fs::path outside = scratch_ / "outside";
    fs::create_directory(outside);
    write_file(outside / "secret.txt", "outside");
    ::chown(outside.c_str(), user_id, group_id);
    ::chown((outside / "secret.txt").c_str(), user_id, group_id);
    user_dir("sub");
    user_link("root", "/");
    user_link("shadow", "/etc/shadow");
    // Relative to sub, "../.." goes up to the home directory and then to the scratch directory,
    // from where outside can be reached by name.
    user_link("sub/up", "../..");
    user_link("out", outside);
    // The kernel resolves this link itself and does not walk a stored path. It leads to the root
    // directory of the process, so checking the text of link targets would not be enough.
    user_link("proc-root", "/proc/self/root");

    const std::vector<Request> escapes = {
        Request{Request::DirectoryListing{"root"}},
        Request{Request::FileDownload{"root/etc/passwd"}},
        Request{Request::FileDownload{"shadow"}},
        Request{Request::DirectoryListing{"sub/up"}},
        Request{Request::FileDownload{"sub/up/outside/secret.txt"}},
        Request{Request::FileDownload{"out/secret.txt"}},
        Request{Request::FileUpload{"out/planted.txt"}},
        Request{Request::FileUpload{"root" + (outside / "via-root.txt").string()}},
        Request{Request::DirectoryListing{"proc-root/etc"}},
    };
    for (const auto& request : escapes) {
        SCOPED_TRACE(std::visit([](const auto& r) { return r.path; }, request.value));
        // The bytes "planted" follow each request, but just the two uploads would use them. The
        // checks after the loop look for the files they would have created.
        EXPECT_EQ(error_of(exchange(request, all, "planted")), "Permission denied");
    }
    EXPECT_FALSE(fs::exists(outside / "planted.txt"));
    EXPECT_FALSE(fs::exists(outside / "via-root.txt"));

    // Escaping links are listed, but as nothing of what they point to.
    const auto entries = by_name(listing_of(exchange(Request{Request::DirectoryListing{""}})));
    ASSERT_TRUE(entries.contains("root"));
    // The link points to "/", which is a directory. Showing it as one would already tell the user
    // something about the outside.
    EXPECT_FALSE(entries.at("root").is_directory);
}

// A path that was fine once earns no trust for later: the second request is resolved from the
// start and meets the link. The target, /etc/passwd, is readable by everybody, so file rights
// alone would let it through.
TEST_F(FileTransferTest, ADirectorySwappedForALinkBetweenRequestsLeadsNowhere) {
    user_dir("docs");
    user_file("docs/passwd", "the user's own");
    auto first = exchange(Request{Request::FileDownload{"docs/passwd"}});
    EXPECT_EQ(first.data, "the user's own");

    // The folder has to go first, because a link cannot be created over an existing name.
    fs::remove_all(home_ / "docs");
    user_link("docs", "/etc");
    EXPECT_EQ(error_of(exchange(Request{Request::FileDownload{"docs/passwd"}})), "Permission denied");
}

// How many descriptors this process holds open on `file`.
std::size_t descriptors_on(const fs::path& file) {
    std::size_t count = 0;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // The kernel reports the real path of an open file, so pass an absolute path without links
        // in it. A descriptor that is gone by the time it is read gives an error and does not
        // count.
        if (fs::read_symlink(fd.path(), ec) == file && !ec) ++count;
    }
    return count;
}

// Long enough for an operation to get going and short enough to wait for in full: the stall tests
// sit through it once for each case.
constexpr auto short_stall = std::chrono::milliseconds(300);

// How the client learns of the stall depends on how far the operation got. Before the request is
// complete the agent can still send an error reply; after that the stream is reset with code 1.
TEST_F(FileTransferTest, AnOperationThatMovesNothingForTheStallLimitEndsWithAnErrorAndLetsGoOfItsFile) {
    context_ = stalling_after(short_stall);
    user_file("big.bin", std::string(1'000'000, 'b'));
    user_file("keep.txt", "old content");
    // Announces 100 bytes. The case that uses it sends three, so the upload is plainly incomplete
    // when it stops.
    const auto upload = frame_le(to_cbor_bytes(Request{Request::FileUpload{"keep.txt", 100}}));
    // The request cut short is the first six bytes of the upload's frame: the four-byte length and
    // two bytes of CBOR, so the agent knows more is to come. The download that is not taken
    // expects no reply, because its first write is held and does not reach the stream.
    const struct {
        const char* name;
        std::vector<std::uint8_t> sent;  // by the client, which then sends nothing more
        bool reads = true;               // whether the client takes what the agent writes
        std::optional<Reply> reply;
        std::optional<std::uint32_t> reset;
    } cases[] = {
        {"no request", {}, true, Reply{Reply::Failure{"The transfer stalled: no data moved for too long"}}, {}},
        {"request cut short", {upload.begin(), upload.begin() + 6}, true,
         Reply{Reply::Failure{"The transfer stalled: no data moved for too long"}}, {}},
        {"upload stops", [&] {
             auto bytes = upload;
             bytes.insert(bytes.end(), {'a', 'b', 'c'});
             return bytes;
         }(), true, Reply{Reply::FileUpload{}}, 1u},
        {"download not taken", frame_le(to_cbor_bytes(Request{Request::FileDownload{"big.bin"}})), false, std::nullopt,
         1u},
    };
    for (const auto& stall : cases) {
        SCOPED_TRACE(stall.name);
        // The client's direction stays open in each case. Ending it would be an answer of its own,
        // and the stall limit would not be what stops the operation.
        auto done = start_bytes(stall.sent, all, false, !stall.reads);
        const auto got = answer(done);
        EXPECT_EQ(got.reply, stall.reply);
        EXPECT_EQ(got.reset, stall.reset);
        // The descriptors are counted after the operation has ended, so one still open here would
        // have been left behind by it.
        EXPECT_EQ(descriptors_on(home_ / "big.bin"), 0u);
        EXPECT_FALSE(unnamed_file_in(home_)) << "the upload's file is gone";
        EXPECT_EQ(read_file(home_ / "keep.txt"), "old content");
    }
}

// The first limit counts a session's own operations and the second those of all sessions together.
// An admission carries either a ticket, which holds the place while it lives, or the reason for
// the refusal.
TEST(OperationLimits, HoldPlacesPerSessionAndInAllUntilTheirTicketsGo) {
    auto limits = std::make_shared<OperationLimits>(2, 3);
    std::deque<OperationLimits::Ticket> held;
    // Keeps the ticket so that the place stays taken, and returns the refusal, which is empty when
    // the operation was admitted.
    const auto admit = [&](std::uint64_t session) {
        auto admission = limits->admit(session);
        if (admission.ticket) held.push_back(std::move(*admission.ticket));
        return admission.refusal;
    };
    EXPECT_EQ(admit(1), "");
    EXPECT_EQ(admit(1), "");
    // Session 1 holds both of its places, so its own limit speaks although one of the three in all
    // is still free. Session 2 takes that one, and session 3 then meets the overall limit.
    EXPECT_EQ(admit(1), "Too many file operations at once (at most 2 per session)");
    EXPECT_EQ(admit(2), "");
    EXPECT_EQ(admit(3), "Too many file operations under way on this computer (at most 3)");
    // Three were admitted and two refused: a refusal takes no place.
    EXPECT_EQ(limits->under_way(), 3u);
    // Drops the oldest ticket, one of session 1's two.
    held.pop_front();
    EXPECT_EQ(admit(3), "") << "a place given back is free for any session";
    // Session 1 now holds one of its two places, so this refusal comes from the overall limit,
    // which session 3 has just filled again.
    EXPECT_EQ(admit(1), "Too many file operations under way on this computer (at most 3)");
    held.clear();
    EXPECT_EQ(limits->under_way(), 0u);
}

// Lists through the real files, counting the listings under way at once.
class CountingFiles final : public platform::UserFiles {
public:
    // Kept outside the class because the opener makes a new CountingFiles for each operation; the
    // numbers have to be common to them all.
    struct Counts {
        std::atomic<int> now{0};
        std::atomic<int> most{0};
    };
    CountingFiles(std::unique_ptr<platform::UserFiles> files, std::shared_ptr<Counts> counts)
        : files_(std::move(files)), counts_(std::move(counts)) {}
    Result<std::vector<DirectoryEntry>> list(const platform::HomePath& path, std::size_t max_bytes) override {
        const int now = ++counts_->now;
        int most = counts_->most;
        // Raises the maximum unless another thread has already recorded a higher one. When the
        // exchange fails, most is reloaded with the current value and the condition is tested
        // again: with now at 2 and most at 1 it stores 2, or stops if 2 is already there.
        while (now > most && !counts_->most.compare_exchange_weak(most, now)) {
        }
        // Long enough for every listing started together to overlap if it may.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto listed = files_->list(path, max_bytes);
        // Counts the call alone. The entries returned live on with the caller after this.
        --counts_->now;
        return listed;
    }
    Result<std::unique_ptr<platform::DownloadSource>> open_download(const platform::HomePath& path) override {
        return files_->open_download(path);
    }
    Result<std::unique_ptr<platform::UploadSink>> begin_upload(const platform::HomePath& path) override {
        return files_->begin_upload(path);
    }

private:
    std::unique_ptr<platform::UserFiles> files_;
    std::shared_ptr<Counts> counts_;
};

// Listing a large folder holds its entries in memory, so the gate limits how many do so together,
// the byte limit how much one may hold, and release_memory runs when they are through.
TEST_F(FileTransferTest, ListingsTakeTurnsAreBoundedInSizeAndGiveTheirMemoryBack) {
    auto counts = std::make_shared<CountingFiles::Counts>();
    auto released = std::make_shared<std::atomic<int>>(0);
    // Wider than the gate's two, so that the maximum of 2 found below is the gate's doing and not
    // the pool's.
    auto pool = std::make_shared<BlockingPool>(4);
    FileTransferContext context{pool, pool->executor(), [user = user_, counts]() -> Result<std::unique_ptr<platform::UserFiles>> {
                                    auto files = platform::open_user_files(user);
                                    // A failure to open is passed on as it is and not wrapped, so
                                    // an operation would report it like any other.
                                    if (!files) return std::unexpected(files.error());
                                    return std::make_unique<CountingFiles>(std::move(*files), counts);
                                }};
    context.listings = std::make_shared<ListingGate>(2);
    context.release_memory = [released] { ++*released; };
    constexpr int entries = 10'000;
    user_dir("big");
    for (int i = 0; i < entries; ++i) user_file(fs::path("big") / std::to_string(i), "");
    // The operations get a copy that no longer changes. Later edits to context need a new copy, as
    // further down; the gate is held by pointer, so it stays the same one in both.
    context_ = std::make_shared<const FileTransferContext>(context);

    // Six listings at once: two hold their entries at a time, every one is answered, and
    // the memory is handed back once, when the last is done.
    std::vector<std::pair<std::shared_ptr<FakeSendStream>, std::future<std::optional<bool>>>> listings;
    // start() replaces from_agent_ each time, so the stream is stored beside its future before the
    // next round.
    for (int i = 0; i < 6; ++i) {
        auto done = start(Request{Request::DirectoryListing{"big"}}, all);
        listings.emplace_back(from_agent_, std::move(done));
    }
    // answer() would look at the last stream for all six, so each reply is read from the stream
    // stored with it.
    for (auto& [from, done] : listings) {
        ASSERT_EQ(done.wait_for(time_bound), std::future_status::ready);
        const auto frames = from->frames();
        ASSERT_EQ(frames.size(), 1u);
        auto reply = Reply::from_cbor_bytes(frames.front());
        ASSERT_TRUE(reply);
        EXPECT_EQ(listing_of(Answer{*reply, {}, true, {}}).entries.size(), static_cast<std::size_t>(entries));
    }
    // Exactly two: more would mean the gate let too many in, and fewer that the listings never ran
    // side by side and the test showed nothing.
    EXPECT_EQ(counts->most, 2);
    EXPECT_EQ(*released, 1);

    // A listing that would hold more than its bound is refused before it does.
    context.listing_byte_limit = 64 * 1024;
    // The limit of 65,536 bytes leaves about six and a half for each of the 10,000 entries, less
    // than an entry's fields take even without the name.
    context_ = std::make_shared<const FileTransferContext>(context);
    EXPECT_EQ(error_of(exchange(Request{Request::DirectoryListing{"big"}})),
              "The folder has too many entries to list");
}

// A data channel whose browser has sent `incoming`; then, unless it waits for word from
// the agent, it closes the channel. The agent's close cuts it off.
class FakeDataChannel final : public RawDataChannel {
public:
    struct Browser {
        // When false, reading past the last message also closes the channel, so a later write by
        // the agent fails. When true, the read still reports the end but the channel stays open
        // for the outcome.
        bool waits_for_outcome = false;
        // Reported from the beginning, not from some point in the sequence: the agent has to ask,
        // since the messages themselves look complete.
        bool lost_messages = false;
        // Sends nothing more after `incoming`, neither a message nor the close.
        bool stalls = false;
    };

    FakeDataChannel(std::vector<DataChannelMessage> incoming, Browser browser)
        : incoming_(std::move(incoming)), browser_(browser) {}

    boost::asio::awaitable<std::optional<DataChannelMessage>> read() override {
        // Comes first, so a channel the agent has closed yields nothing more, even with messages
        // left unread.
        if (closed_) co_return std::nullopt;
        if (next_ == incoming_.size() && browser_.stalls) {
            // Waits as the stack's channel does, until cancelled.
            boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
            // With as_tuple a cancelled wait comes back as an error value instead of an exception,
            // so the coroutine goes on to return the end of the channel.
            co_await never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            co_return std::nullopt;
        }
        if (next_ == incoming_.size()) {
            read_past_end_ = true;
            // Marks the browser's close. From here on write() fails, which is why an agent that
            // notices a failure this late cannot report it.
            if (!browser_.waits_for_outcome) closed_ = true;
            co_return std::nullopt;
        }
        co_return incoming_[next_++];
    }
    bool lost_messages() const override { return browser_.lost_messages; }
    // There is room at once, so this channel puts no brake on the agent.
    boost::asio::awaitable<void> wait_for_room() override { co_return; }
    Result<void> write(std::span<const std::uint8_t> bytes) override {
        if (closed_) return fail("Data channel closed");
        // The same bound as the real interface's max_message_size, so an agent that forgot to
        // split a reply fails here and not just in a browser.
        if (bytes.size() > max_message_size) return fail("Requested to send data that is too large");
        sent_.emplace_back(bytes.begin(), bytes.end());
        return {};
    }
    Result<void> close() override {
        closed_ = true;
        return {};
    }

    // Read once the operation is over.
    const std::vector<std::vector<std::uint8_t>>& sent() const { return sent_; }
    bool closed() const { return closed_; }
    // Whether the agent waited for the browser's end of the channel.
    bool read_past_end() const { return read_past_end_; }

private:
    std::vector<DataChannelMessage> incoming_;
    Browser browser_;
    std::size_t next_ = 0;
    // Nothing here is locked. A test reads it after the operation is over or through a coroutine
    // on the server thread.
    std::vector<std::vector<std::uint8_t>> sent_;
    bool closed_ = false;
    bool read_past_end_ = false;
};

// The second field marks text, so both overloads make binary messages. Tests that need a text
// message build it by hand with true.
DataChannelMessage binary(std::span<const std::uint8_t> bytes) { return {{bytes.begin(), bytes.end()}, false}; }
DataChannelMessage binary(std::string_view bytes) { return {{bytes.begin(), bytes.end()}, false}; }

std::string random_bytes(std::size_t count) {
    std::mt19937 generator(7);
    std::string bytes(count, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

// The same operations over the WebRTC adapter: one message per request and reply, the
// file's bytes in messages of at most 8,192 bytes.
class WebRTCFileTransferTest : public FileTransferTest {
protected:
    // The messages the agent sent, once the operation is over.
    std::vector<std::vector<std::uint8_t>> operate(std::vector<DataChannelMessage> incoming,
                                                   PermissionSet permissions = all,
                                                   FakeDataChannel::Browser browser = {}) {
        return operate_on(std::make_shared<FakeDataChannel>(std::move(incoming), browser), permissions);
    }

    std::vector<std::vector<std::uint8_t>> operate_on(const std::shared_ptr<FakeDataChannel>& channel,
                                                      PermissionSet permissions = all) {
        // The same run() as over WebTransport, with just the client type changed, so both
        // transports go through the same handling of requests.
        auto done = thread_.spawn(run(WebRTCFileTransferClient(channel, thread_.executor()), permissions, context_));
        EXPECT_EQ(done.wait_for(time_bound), std::future_status::ready) << "the operation ended";
        EXPECT_TRUE(channel->closed()) << "the agent is done with the channel";
        return channel->sent();
    }

    static DataChannelMessage request(const Request& request) { return binary(to_cbor_bytes(request)); }

    // Reads the first message alone. That is the whole reply unless a listing was split, in which
    // case the pieces have to be joined before decoding.
    static Reply reply_of(const std::vector<std::vector<std::uint8_t>>& sent) {
        EXPECT_FALSE(sent.empty()) << "a reply";
        if (sent.empty()) return Reply{Reply::Failure{"<no reply>"}};
        auto reply = Reply::from_cbor_bytes(sent.front());
        EXPECT_TRUE(reply) << reply.error();
        return reply ? *reply : Reply{Reply::Failure{"<undecodable>"}};
    }
};

// What is not a request gets no reply at all, not even an error. The text message holds the bytes
// of a valid listing request, so it is turned away for its kind and not for its contents.
TEST_F(WebRTCFileTransferTest, OnlyABinaryRequestMessageIsAnsweredWithOneBinaryReply) {
    user_file("a.txt", "abc");
    const auto listing = to_cbor_bytes(Request{Request::DirectoryListing{"/"}});
    EXPECT_TRUE(operate({DataChannelMessage{{listing.begin(), listing.end()}, true}}).empty()) << "text request";
    EXPECT_TRUE(operate({binary("")}).empty()) << "empty request";
    EXPECT_TRUE(operate({binary("not cbor")}).empty()) << "no request";

    const auto sent = operate({request(Request{Request::DirectoryListing{"/"}})});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(by_name(listing_of(Answer{reply_of(sent), {}, true, {}})).count("a.txt"), 1u);
}

TEST_F(WebRTCFileTransferTest, DownloadComesInMessagesOfAtMost8192Bytes) {
    // 20,000 bytes: two full messages and a rest of 3,616, so the sizes show both the limit and
    // the short last piece.
    const std::string contents = random_bytes(2 * 8192 + 3616);
    user_file("big.bin", contents);
    const auto sent = operate({request(Request{Request::FileDownload{"big.bin"}})});
    EXPECT_EQ(reply_of(sent), (Reply{Reply::FileDownload{contents.size()}}));
    std::vector<std::size_t> sizes;
    std::string received;
    // Message 0 is the reply; the file starts at 1.
    for (std::size_t i = 1; i < sent.size(); ++i) {
        sizes.push_back(sent[i].size());
        received.append(sent[i].begin(), sent[i].end());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{8192, 8192, 3616}));
    EXPECT_TRUE(received == contents) << "the file's exact bytes";
}

// Without an announced size the channel's end is the one sign that the upload is complete, so a
// bad message must spoil it for good, even if sound ones follow.
TEST_F(WebRTCFileTransferTest, UploadIsStoredWhenTheChannelClosesAndNotAfterABadMessage) {
    const std::string contents = random_bytes(2 * 8192 + 100);
    // The count is cut at the end of the contents, but an offset beyond the end throws.
    const auto piece = [&](std::size_t offset, std::size_t count) { return binary(std::string_view(contents).substr(offset, count)); };

    user_file("new.bin", "old");
    auto sent = operate({request(Request{Request::FileUpload{"new.bin"}}), piece(0, 8192), piece(8192, 8192),
                         piece(16384, 100)});
    EXPECT_EQ(sent.size(), 1u) << "a browser that closed the channel hears nothing after the reply";
    EXPECT_EQ(reply_of(sent), (Reply{Reply::FileUpload{}}));
    EXPECT_TRUE(read_file(home_ / "new.bin") == contents) << "every message, in order";

    // A message above the agreed size, text among the file's bytes, or a message the
    // agent had to drop fails the upload: the old file stays, the temporary file goes,
    // and a browser still listening is told.
    const std::string oversized(8193, 'x');
    const struct {
        const char* name;
        DataChannelMessage message;
        FakeDataChannel::Browser browser;
    } bad_cases[] = {
        {"8,193 bytes", binary(oversized), {}},
        {"text", DataChannelMessage{{'x'}, true}, {}},
        {"a message lost", piece(8192, 10), {.lost_messages = true}},
    };
    for (const auto& bad : bad_cases) {
        SCOPED_TRACE(bad.name);
        user_file("keep.bin", "old content");
        // A good piece follows the bad message, to show that the upload does not recover. For the
        // lost message the pieces are all sound, and the browser's flag is the sole sign.
        sent = operate({request(Request{Request::FileUpload{"keep.bin"}}), piece(0, 8192), bad.message, piece(8192, 10)},
                       all, bad.browser);
        // The reply and then the failure. The second can be sent because the failure is noticed
        // while the fake still has its channel open; reading past the last message would have
        // closed it.
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(reply_of(sent), (Reply{Reply::FileUpload{}}));
        EXPECT_EQ(Reply::from_cbor_bytes(sent[1]), (Reply{Reply::Failure{"Upload failed"}}));
        EXPECT_EQ(read_file(home_ / "keep.bin"), "old content");
        EXPECT_TRUE(leftovers(home_).empty());
    }
}

// With the size announced the browser keeps the channel open until it is told the
// outcome, so no close can overtake the last messages inside the stack.
TEST_F(WebRTCFileTransferTest, AnnouncedUploadIsStoredOnceItsBytesAreInAndTheBrowserIsTold) {
    // 8,197 bytes: one full message and five more, so the size is reached in the middle of the
    // agent's reading and not on a message boundary of equal pieces.
    const std::string contents = random_bytes(8192 + 5);
    const auto piece = [&](std::size_t offset, std::size_t count) { return binary(std::string_view(contents).substr(offset, count)); };
    const FakeDataChannel::Browser waiting{.waits_for_outcome = true};
    const Reply stored{Reply::FileUpload{}};
    const Reply failed{Reply::Failure{"Upload failed"}};

    user_file("new.bin", "old");
    auto channel = std::make_shared<FakeDataChannel>(
        std::vector{request(Request{Request::FileUpload{"new.bin", contents.size()}}), piece(0, 8192), piece(8192, 5)},
        waiting);
    auto sent = operate_on(channel);
    // The first message accepts the upload and the second reports that it is stored. They are the
    // same reply, so their position tells them apart.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(reply_of(sent), stored);
    EXPECT_EQ(Reply::from_cbor_bytes(sent[1]), stored);
    EXPECT_FALSE(channel->read_past_end()) << "stored without waiting for the channel's end";
    EXPECT_TRUE(read_file(home_ / "new.bin") == contents);

    // With size 0 the upload is complete before any data message, so it is stored straight after
    // the request. An agent that waited for a message first would go past the end.
    sent = operate({request(Request{Request::FileUpload{"empty.bin", 0}})}, all, waiting);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(Reply::from_cbor_bytes(sent[1]), stored);
    EXPECT_EQ(read_file(home_ / "empty.bin"), "");

    // Fewer bytes than announced before the channel ends, or more: the old file stays.
    const struct {
        const char* name;
        std::uint64_t announced;
        FakeDataChannel::Browser browser;
        bool told;
    } wrong_lengths[] = {
        {"cut short", contents.size() + 1, {}, false},
        {"too long", contents.size() - 1, waiting, true},
    };
    for (const auto& wrong : wrong_lengths) {
        SCOPED_TRACE(wrong.name);
        user_file("keep.bin", "old content");
        sent = operate({request(Request{Request::FileUpload{"keep.bin", wrong.announced}}), piece(0, 8192), piece(8192, 5)},
                       all, wrong.browser);
        // The count must be right before sent[1] is read below.
        ASSERT_EQ(sent.size(), wrong.told ? 2u : 1u);
        if (wrong.told) {
            EXPECT_EQ(Reply::from_cbor_bytes(sent[1]), failed);
        }
        EXPECT_EQ(read_file(home_ / "keep.bin"), "old content");
        EXPECT_TRUE(leftovers(home_).empty());
    }
}

TEST_F(WebRTCFileTransferTest, AListingLargerThanAMessageComesInFullPiecesEndingWithAShortOne) {
    constexpr int count = 3000;
    user_dir("big");
    // Each name has 37 characters, so 3,000 of them come to 111,000 bytes before any other field.
    // The check after the listing makes sure it really took more than one message.
    for (int i = 0; i < count; ++i) user_file(fs::path("big") / fmt::format("a-rather-long-document-name-{:05}.txt", i), "x");
    const auto sent = operate({request(Request{Request::DirectoryListing{"/big"}})});
    ASSERT_GT(sent.size(), 1u);
    std::vector<std::uint8_t> whole;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (i + 1 < sent.size()) {
            // Holds because this reply is not an exact multiple of the message size. For such a
            // length the piece before the last is one byte short, as the ReplyPieces cases show.
            EXPECT_EQ(sent[i].size(), RawDataChannel::max_message_size) << "piece " << i;
        }
        whole.insert(whole.end(), sent[i].begin(), sent[i].end());
    }
    // A message below the full size is how the browser knows that the reply is complete, since
    // nothing announces the number of pieces.
    EXPECT_LT(sent.back().size(), RawDataChannel::max_message_size);
    auto reply = Reply::from_cbor_bytes(whole);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(listing_of(Answer{*reply, {}, true, {}}).entries.size(), static_cast<std::size_t>(count));
}

// The last piece must be shorter than a full message, because that is what marks the end.
TEST(ReplyPieces, AreWholeMessagesAndAShortLastOne) {
    constexpr std::size_t full = RawDataChannel::max_message_size;
    // A reply of exactly the full size would look unfinished if sent whole, so it goes as full - 1
    // and 1. Twice the full size becomes full, full - 1 and 1 for the same reason. One byte more
    // than full needs no such step: the rest of 1 is already short. An empty reply has no pieces.
    const struct {
        std::size_t size;
        std::vector<std::size_t> pieces;
    } cases[] = {
        {0, {}},
        {10, {10}},
        {full - 1, {full - 1}},
        {full, {full - 1, 1}},
        {full + 1, {full, 1}},
        {2 * full, {full, full - 1, 1}},
    };
    for (const auto& reply : cases) {
        const std::vector<std::uint8_t> bytes(reply.size);
        std::vector<std::size_t> sizes;
        const std::uint8_t* next = bytes.data();
        for (const auto piece : reply_pieces(bytes)) {
            // Compares addresses, not contents: the pieces are views into the reply's bytes, and
            // each must begin where the one before it ended.
            EXPECT_EQ(piece.data(), next) << "in order, nothing left out";
            next += piece.size();
            sizes.push_back(piece.size());
        }
        EXPECT_EQ(sizes, reply.pieces) << reply.size;
    }
}

// A data channel has no reset code to carry the failure, so after the accepting reply it arrives
// as a message of its own.
TEST_F(WebRTCFileTransferTest, AStalledChannelEndsWithAnErrorToTheBrowser) {
    context_ = stalling_after(short_stall);
    user_file("keep.bin", "old content");
    const FakeDataChannel::Browser stalls{.waits_for_outcome = true, .stalls = true};
    const Reply stalled{Reply::Failure{"The transfer stalled: no data moved for too long"}};

    // No request came, so the stall itself is the answer and the first message is already the
    // error.
    auto sent = operate({}, all, stalls);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(reply_of(sent), stalled);

    // Three of the 100 announced bytes arrive. The reply to the request is already out, so the
    // stall ends as a failed upload with the general text.
    sent = operate({request(Request{Request::FileUpload{"keep.bin", 100}}), binary("abc")}, all, stalls);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(reply_of(sent), (Reply{Reply::FileUpload{}}));
    EXPECT_EQ(Reply::from_cbor_bytes(sent[1]), (Reply{Reply::Failure{"Upload failed"}}));
    EXPECT_EQ(read_file(home_ / "keep.bin"), "old content");
    EXPECT_FALSE(unnamed_file_in(home_));
}

TEST_F(WebRTCFileTransferTest, ASessionsOperationsBeyondEightAtOnceAreRefusedOverEitherTransport) {
    // Both take the same context_, and the places are counted in its limits. That is why
    // operations over one transport use up the room of the other.
    FileTransfers<webtransport::FileTransferClient> streams(thread_.executor(), context_);
    FileTransfers<WebRTCFileTransferClient> channels(thread_.executor(), context_);
    user_file("a.txt", "abc");
    const Request listing{Request::DirectoryListing{"/"}};
    // Over WebTransport: the listing request, or nothing yet; what the agent sends back.
    const auto over_stream = [&](std::uint64_t session, bool request) {
        auto to = std::make_shared<FakeReceiveStream>(thread_.executor());
        auto from = std::make_shared<FakeSendStream>(thread_.executor());
        // Without a request the operation waits for one and keeps its place meanwhile, which is
        // how the test fills the session's places and holds them.
        if (request) to->push(frame_le(to_cbor_bytes(listing)));
        streams.handle(webtransport::FileTransferClient({to, from}), all, session);
        return std::pair{to, from};
    };
    const auto stream_reply = [](const std::shared_ptr<FakeSendStream>& from) {
        // These operations run through handle(), which gives no future, so the test waits for the
        // reply's frame instead.
        const auto frames = from->wait_for_frames(1);
        auto reply = frames.empty() ? fail("no reply") : Reply::from_cbor_bytes(frames.front());
        return reply ? *reply : Reply{Reply::Failure{"<no reply>"}};
    };
    // Over a data channel, run on the agent's thread since the fake channel is not shared.
    const auto channel_reply = [&](std::uint64_t session) {
        auto channel = std::make_shared<FakeDataChannel>(std::vector{request(listing)}, FakeDataChannel::Browser{});
        // The captures are references to locals of this call. They stay valid because run() waits
        // for the coroutine and the lambda lives to the end of the statement.
        thread_.run([&]() -> boost::asio::awaitable<void> {
            channels.handle(WebRTCFileTransferClient(channel, thread_.executor()), all, session);
            co_return;
        }());
        // Asks on the agent's thread whether the channel is closed, for up to about five seconds.
        // Closing is the agent's last step with a channel, so its messages are complete then.
        for (int i = 0; i < 1000 && !thread_.run([&]() -> boost::asio::awaitable<bool> { co_return channel->closed(); }());
             ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return reply_of(thread_.run([&]() -> boost::asio::awaitable<std::vector<std::vector<std::uint8_t>>> {
            co_return channel->sent();
        }()));
    };
    const Reply refused{Reply::Failure{"Too many file operations at once (at most 8 per session)"}};
    const auto is_listing = [](const Reply& reply) { return std::holds_alternative<Reply::DirectoryListing>(reply.value); };

    // The streams are kept so that the test decides when each waiting operation ends.
    std::vector<std::shared_ptr<FakeReceiveStream>> waiting;
    for (int i = 0; i < 8; ++i) waiting.push_back(over_stream(1, false).first);
    // The ninth operation of session 1 is refused over WebTransport, and the next one over a data
    // channel too, although no data channel was in use: the count is the session's, whatever the
    // transport.
    EXPECT_EQ(stream_reply(over_stream(1, true).second), refused);
    EXPECT_EQ(channel_reply(1), refused);
    EXPECT_TRUE(is_listing(stream_reply(over_stream(2, true).second))) << "other sessions go on";
    EXPECT_TRUE(is_listing(channel_reply(3)));

    // One of them ends: there is room again.
    waiting.back()->finish();
    // The finished stream is dropped here so that the loop further down ends the seven that are
    // left.
    waiting.pop_back();
    std::optional<Reply> again;
    // The place comes free on the server thread some time after finish(), so early attempts may
    // still be refused. A refused attempt holds no place and can be repeated.
    for (int i = 0; i < 1000 && !(again && is_listing(*again)); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        again = channel_reply(1);
    }
    EXPECT_TRUE(again && is_listing(*again));
    // Ends the remaining operations, which would otherwise sit waiting for a request and keep
    // their places.
    for (auto& to : waiting) to->finish();
    // The tickets go as the operations wind up on other threads, so the count is polled for up to
    // about five seconds before a place that is still held counts as lost.
    EXPECT_TRUE([&] {
        for (int i = 0; i < 1000; ++i) {
            if (context_->limits->under_way() == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }()) << "every place given back";
}

}  // namespace
}  // namespace tarnwick
