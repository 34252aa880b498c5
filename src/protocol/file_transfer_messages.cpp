/*
 * Converts file transfer requests, replies and directory entries to and from CBOR maps. Replies
 * have a write and a read overload per alternative, reached through their tag table, and a listing
 * nests the encoding of each DirectoryEntry in its array. Requests are handled inline instead,
 * because every alternative has a path and only an upload can add a size. The functions that take
 * bytes decode them to a CBOR value first and then go through from_cbor.
 */
#include "protocol/file_transfer_messages.h"

#include "core/try.h"
#include "protocol/cbor_fields.h"
#include "protocol/variant_tags.h"

namespace tarnwick {
namespace {

using cbor::Tag;
using Request = FileTransferOpRequest;
using Reply = FileTransferOpReply;

constexpr auto request_tags = cbor::variant_tags<decltype(Request::value)>(
    Tag<Request::DirectoryListing>{"directory_listing"}, Tag<Request::FileDownload>{"file_download"},
    Tag<Request::FileUpload>{"file_upload"});
// Three of these names also occur in request_tags, so a tag such as "file_download" does not show
// whether a message is a request or a reply. The reader has to know which one it expects.
constexpr auto reply_tags = cbor::variant_tags<decltype(Reply::value)>(
    Tag<Reply::Failure>{"error"}, Tag<Reply::DirectoryListing>{"directory_listing"},
    Tag<Reply::FileDownload>{"file_download"}, Tag<Reply::FileUpload>{"file_upload"});

void write(cbor::Writer& w, std::string_view tag, const Reply::Failure& r) {
    cbor::tagged_map(w, 2, tag);
    w.key("message");
    w.text(r.message);
}

void write(cbor::Writer& w, std::string_view tag, const Reply::DirectoryListing& r) {
    cbor::tagged_map(w, 2, tag);
    w.key("entries");
    // The array states its length before its items, so exactly one item per entry has to follow.
    // An empty directory gives an array of length 0, and the enclosing map still has 2 pairs.
    w.array_header(r.entries.size());
    for (const auto& entry : r.entries) entry.encode(w);
}

void write(cbor::Writer& w, std::string_view tag, const Reply::FileDownload& r) {
    cbor::tagged_map(w, 2, tag);
    w.key("size");
    w.unsigned_int(r.size);
}

// Success has no details to report, so the tag is the only pair and the count is 1.
void write(cbor::Writer& w, std::string_view tag, const Reply::FileUpload&) { cbor::tagged_map(w, 1, tag); }

Result<void> read(cbor::Fields& fields, Reply::Failure& r) {
    TARNWICK_TRY(message_value, fields.required("message"));
    TARNWICK_TRY(message, cbor::take_text(*message_value));
    r.message = std::move(message);
    return {};
}

Result<void> read(cbor::Fields& fields, Reply::DirectoryListing& r) {
    TARNWICK_TRY(entries_value, fields.required("entries"));
    TARNWICK_TRY(items, cbor::take_array(*entries_value));
    r.entries.reserve(items.size());
    for (auto& item : items) {
        // One malformed entry fails the whole reply; a partial listing is not returned as a
        // success.
        TARNWICK_TRY(entry, DirectoryEntry::from_cbor(item));
        r.entries.push_back(std::move(entry));
    }
    return {};
}

Result<void> read(cbor::Fields& fields, Reply::FileDownload& r) {
    TARNWICK_TRY(size_value, fields.required("size"));
    TARNWICK_TRY(size, cbor::to_u64(*size_value));
    r.size = size;
    return {};
}

Result<void> read(cbor::Fields&, Reply::FileUpload&) { return {}; }

}  // namespace

void FileTransferOpRequest::encode(cbor::Writer& w) const {
    // The explicit return type makes path refer to the string inside the variant. A deduced type
    // would copy it.
    const std::string& path = std::visit([](const auto& r) -> const std::string& { return r.path; }, value);
    const auto* upload = std::get_if<FileUpload>(&value);
    // Decides the pair count before anything is written: 3 for an upload with a size (tag, path,
    // size), otherwise 2. The test is for presence, so an announced size of 0 is still sent.
    const bool sized = upload != nullptr && upload->size.has_value();
    cbor::tagged_map(w, sized ? 3 : 2, request_tags.of(value));
    w.key("path");
    w.text(path);
    if (sized) {
        w.key("size");
        w.unsigned_int(*upload->size);
    }
}

Result<FileTransferOpRequest> FileTransferOpRequest::from_cbor(cbor::Value& value) {
    TARNWICK_TRY(fields, cbor::Fields::of(value, "internally tagged enum FileTransferOpRequest"));
    TARNWICK_TRY(tag_value, fields.required("type"));
    // The tag is decoded to its position in the table, which then serves as the variant index:
    // "file_upload" is 2 and builds a FileUpload.
    TARNWICK_TRY(tag, cbor::to_enum<std::size_t>(*tag_value, request_tags.names));
    TARNWICK_TRY(path_value, fields.required("path"));
    TARNWICK_TRY(path, cbor::take_text(*path_value));
    FileTransferOpRequest request{cbor::make_alternative<decltype(FileTransferOpRequest::value)>(tag)};
    // The visitor runs once, for the active alternative, so moving path out inside it is fine.
    std::visit([&](auto& r) { r.path = std::move(path); }, request.value);
    if (auto* upload = std::get_if<FileUpload>(&request.value)) {
        // A missing key leaves the size empty, meaning the length was not announced, which differs
        // from an announced length of 0.
        TARNWICK_TRY(size_value, fields.optional("size"));
        if (size_value) {
            TARNWICK_TRY(size, cbor::to_u64(*size_value));
            upload->size = size;
        }
    }
    return request;
}

Result<FileTransferOpRequest> FileTransferOpRequest::from_cbor_bytes(std::span<const std::uint8_t> bytes) {
    TARNWICK_TRY(value, cbor::decode(bytes));
    return from_cbor(value);
}

// Directories write their size as well, so the map has four pairs for every kind of entry.
void DirectoryEntry::encode(cbor::Writer& w) const {
    w.map_header(4);
    w.key("name");
    w.text(name);
    w.key("is_directory");
    w.boolean(is_directory);
    w.key("size");
    w.unsigned_int(size);
    w.key("last_modified");
    w.unsigned_int(last_modified);
}

Result<DirectoryEntry> DirectoryEntry::from_cbor(cbor::Value& value) {
    TARNWICK_TRY(fields, cbor::Fields::of(value, "struct DirectoryEntry"));
    TARNWICK_TRY(name_value, fields.required("name"));
    TARNWICK_TRY(name, cbor::take_text(*name_value));
    TARNWICK_TRY(dir_value, fields.required("is_directory"));
    TARNWICK_TRY(is_directory, cbor::to_bool(*dir_value));
    TARNWICK_TRY(size_value, fields.required("size"));
    TARNWICK_TRY(size, cbor::to_u64(*size_value));
    TARNWICK_TRY(modified_value, fields.required("last_modified"));
    TARNWICK_TRY(last_modified, cbor::to_u64(*modified_value));
    // Filled by position. The last two values have the same type, so swapping them would still
    // compile.
    return DirectoryEntry{std::move(name), is_directory, size, last_modified};
}

void FileTransferOpReply::encode(cbor::Writer& w) const {
    std::visit([&](const auto& r) { write(w, reply_tags.of(value), r); }, value);
}

// A decoded Failure is a successful result here: the error side of Result is for input that could
// not be read, so callers have to check both.
Result<FileTransferOpReply> FileTransferOpReply::from_cbor(cbor::Value& value) {
    return cbor::decode_internally_tagged<FileTransferOpReply>(
        value, reply_tags, "internally tagged enum FileTransferOpReply",
        [](cbor::Fields& fields, auto& r) { return read(fields, r); });
}

Result<FileTransferOpReply> FileTransferOpReply::from_cbor_bytes(std::span<const std::uint8_t> bytes) {
    TARNWICK_TRY(value, cbor::decode(bytes));
    return from_cbor(value);
}

}  // namespace tarnwick
