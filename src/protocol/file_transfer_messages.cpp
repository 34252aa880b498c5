#include "protocol/file_transfer_messages.h"

#include <array>

#include "core/try.h"
#include "protocol/cbor_fields.h"

namespace tarnwick {
namespace {

constexpr std::array<std::string_view, 3> request_tags{"directory_listing", "file_download", "file_upload"};
constexpr std::array<std::string_view, 4> reply_tags{"error", "directory_listing", "file_download", "file_upload"};

void tagged_map(cbor::Writer& w, std::size_t entries, std::string_view tag) {
    w.map_header(entries);
    w.key("type");
    w.text(tag);
}

}  // namespace

void FileTransferOpRequest::encode(cbor::Writer& w) const {
    const std::string& path = std::visit([](const auto& r) -> const std::string& { return r.path; }, value);
    tagged_map(w, 2, request_tags[value.index()]);
    w.key("path");
    w.text(path);
}

Result<FileTransferOpRequest> FileTransferOpRequest::from_cbor(cbor::Value& value) {
    TARNWICK_TRY(fields, cbor::Fields::of(value, "internally tagged enum FileTransferOpRequest"));
    TARNWICK_TRY(tag_value, fields.required("type"));
    TARNWICK_TRY(tag, cbor::to_enum<std::size_t>(*tag_value, request_tags));
    TARNWICK_TRY(path_value, fields.required("path"));
    TARNWICK_TRY(path, cbor::take_text(*path_value));
    switch (tag) {
        case 0: return FileTransferOpRequest{DirectoryListing{std::move(path)}};
        case 1: return FileTransferOpRequest{FileDownload{std::move(path)}};
        default: return FileTransferOpRequest{FileUpload{std::move(path)}};
    }
}

Result<FileTransferOpRequest> FileTransferOpRequest::from_cbor_bytes(std::span<const std::uint8_t> bytes) {
    TARNWICK_TRY(value, cbor::decode(bytes));
    return from_cbor(value);
}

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
    return DirectoryEntry{std::move(name), is_directory, size, last_modified};
}

void FileTransferOpReply::encode(cbor::Writer& w) const {
    std::visit(
        [&](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, Error>) {
                tagged_map(w, 2, "error");
                w.key("message");
                w.text(r.message);
            } else if constexpr (std::is_same_v<T, DirectoryListing>) {
                tagged_map(w, 2, "directory_listing");
                w.key("entries");
                w.array_header(r.entries.size());
                for (const auto& entry : r.entries) entry.encode(w);
            } else if constexpr (std::is_same_v<T, FileDownload>) {
                tagged_map(w, 2, "file_download");
                w.key("size");
                w.unsigned_int(r.size);
            } else {
                tagged_map(w, 1, "file_upload");
            }
        },
        value);
}

Result<FileTransferOpReply> FileTransferOpReply::from_cbor(cbor::Value& value) {
    TARNWICK_TRY(fields, cbor::Fields::of(value, "internally tagged enum FileTransferOpReply"));
    TARNWICK_TRY(tag_value, fields.required("type"));
    TARNWICK_TRY(tag, cbor::to_enum<std::size_t>(*tag_value, reply_tags));
    switch (tag) {
        case 0: {
            TARNWICK_TRY(message_value, fields.required("message"));
            TARNWICK_TRY(message, cbor::take_text(*message_value));
            return FileTransferOpReply{Error{std::move(message)}};
        }
        case 1: {
            TARNWICK_TRY(entries_value, fields.required("entries"));
            TARNWICK_TRY(items, cbor::take_array(*entries_value));
            DirectoryListing listing;
            listing.entries.reserve(items.size());
            for (auto& item : items) {
                TARNWICK_TRY(entry, DirectoryEntry::from_cbor(item));
                listing.entries.push_back(std::move(entry));
            }
            return FileTransferOpReply{std::move(listing)};
        }
        case 2: {
            TARNWICK_TRY(size_value, fields.required("size"));
            TARNWICK_TRY(size, cbor::to_u64(*size_value));
            return FileTransferOpReply{FileDownload{size}};
        }
        default: return FileTransferOpReply{FileUpload{}};
    }
}

Result<FileTransferOpReply> FileTransferOpReply::from_cbor_bytes(std::span<const std::uint8_t> bytes) {
    TARNWICK_TRY(value, cbor::decode(bytes));
    return from_cbor(value);
}

}  // namespace tarnwick
