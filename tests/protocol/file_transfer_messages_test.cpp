/*
 * Covers the file transfer messages: replies are checked octet by octet as they are encoded,
 * requests as they are decoded, and broken replies by the error they give. Both types are flat
 * maps tagged by `type`. They share tag names such as `file_download` but carry different fields
 * under them, a path in the request and a size in the reply, so the two must not be mixed up.
 */
#include <gtest/gtest.h>

#include <limits>

#include "cbor_test_support.h"
#include "protocol/file_transfer_messages.h"
#include "protocol/infallible_serializable.h"

namespace tarnwick {
namespace {

using test::Bytes;
using test::cat;
using test::hex;
using test::txt;
using Reply = FileTransferOpReply;
using Request = FileTransferOpRequest;

// Integers take the shortest head that fits: 0 is the single octet 00, 1000 is 19 03 E8,
// 1700000000 is 1A 65 53 F1 00, and the u64 maximum needs 1B with eight octets. A directory entry
// writes the same four fields as a file, with zeros for a directory that has no size or time. An
// accepted upload has no fields, so its map holds the tag alone and starts with A1 instead of A2.
TEST(FileTransferReplyEncoding, WritesTheExactOctets) {
    const struct Case {
        const char* name;
        Reply reply;
        Bytes octets;
    } cases[] = {
        {"error", Reply{Reply::Failure{"Permission denied"}},
         cat({hex("A2"), txt("type"), txt("error"), txt("message"), txt("Permission denied")})},
        {"empty listing", Reply{Reply::DirectoryListing{}},
         cat({hex("A2"), txt("type"), txt("directory_listing"), txt("entries"), hex("80")})},
        {"listing of a file and a directory",
         Reply{Reply::DirectoryListing{{DirectoryEntry{"a.txt", false, 1000, 1700000000}, DirectoryEntry{"Docs", true, 0, 0}}}},
         cat({hex("A2"), txt("type"), txt("directory_listing"), txt("entries"), hex("82"),
              hex("A4"), txt("name"), txt("a.txt"), txt("is_directory"), hex("F4"), txt("size"), hex("19 03 E8"),
              txt("last_modified"), hex("1A 65 53 F1 00"),
              hex("A4"), txt("name"), txt("Docs"), txt("is_directory"), hex("F5"), txt("size"), hex("00"),
              txt("last_modified"), hex("00")})},
        {"download of an empty file", Reply{Reply::FileDownload{0}},
         cat({hex("A2"), txt("type"), txt("file_download"), txt("size"), hex("00")})},
        {"download of a huge file", Reply{Reply::FileDownload{std::numeric_limits<std::uint64_t>::max()}},
         cat({hex("A2"), txt("type"), txt("file_download"), txt("size"), hex("1B FF FF FF FF FF FF FF FF")})},
        {"upload accepted is a one-entry map", Reply{Reply::FileUpload{}},
         cat({hex("A1"), txt("type"), txt("file_upload")})},
    };
    test::expect_encodes(cases, &Case::reply);
}

// The path is passed on as received: backslashes stay as they are and an empty path still decodes.
// An upload may leave out its size, which then equals a FileUpload built from the path alone.
TEST(FileTransferRequestDecoding, NeedsAKnownTagAndAPath) {
    const test::DecodeCase<Request> accepted[] = {
        {"listing", test::map({{"type", "directory_listing"}, {"path", "/"}}), Request{Request::DirectoryListing{"/"}}},
        {"download, path first", test::map({{"path", "Documents\\a.txt"}, {"type", "file_download"}}),
         Request{Request::FileDownload{"Documents\\a.txt"}}},
        {"upload with extra keys", test::indefinite_map({{"type", "file_upload"}, {"mode", 3}, {"path", ""}}),
         Request{Request::FileUpload{""}}},
        {"upload announcing its size", test::map({{"type", "file_upload"}, {"path", "a"}, {"size", 3}}),
         Request{Request::FileUpload{"a", 3}}},
    };
    // A fatal failure inside a helper only returns from that helper. This wrapper makes it end the
    // test, so the rejections below do not run after a broken acceptance table.
    ASSERT_NO_FATAL_FAILURE(test::expect_decodes<Request>(accepted));

    // `error` is a valid tag for a reply but not for a request, so the two tag sets must stay
    // separate. Although the upload size is optional, a size that is present must still be a u64,
    // and -1 is an error instead of counting as absent.
    const test::RejectCase<> rejected[] = {
        {"unknown tag", test::map({{"type", "delete"}, {"path", "a"}}), "unknown variant `delete`"},
        {"reply tag", test::map({{"type", "error"}, {"path", "a"}}), "unknown variant `error`"},
        {"missing path", test::map({{"type", "file_download"}}), "missing field `path`"},
        {"path not text", test::map({{"type", "file_download"}, {"path", 1}}), "expected a string"},
        {"no type", test::map({{"path", "a"}}), "missing field `type`"},
        {"negative upload size", test::map({{"type", "file_upload"}, {"path", "a"}, {"size", -1}}), "expected u64"},
    };
    test::expect_rejects<Request>(rejected);
}

// An error inside a nested entry reaches the caller: one listing entry without `last_modified`
// fails the whole reply, with that field named, instead of being dropped from the list.
TEST(FileTransferReplyDecoding, RejectsIncompleteReplies) {
    const test::RejectCase<> rejected[] = {
        {"error without message", test::map({{"type", "error"}}), "missing field `message`"},
        {"download without size", test::map({{"type", "file_download"}}), "missing field `size`"},
        {"negative size", test::map({{"type", "file_download"}, {"size", -1}}), "expected u64"},
        {"entry without last_modified",
         test::map({{"type", "directory_listing"},
                    {"entries", test::array({test::map({{"name", "a"}, {"is_directory", false}, {"size", 0}})})}}),
         "missing field `last_modified`"},
        {"entries not an array", test::map({{"type", "directory_listing"}, {"entries", 0}}), "expected a sequence"},
    };
    test::expect_rejects<Reply>(rejected);
}

}  // namespace
}  // namespace tarnwick
