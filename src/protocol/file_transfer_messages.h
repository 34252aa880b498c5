#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"
#include "protocol/cbor_value.h"
#include "protocol/cbor_writer.h"

namespace tarnwick {

// The one request that opens a file transfer operation. Paths are relative to the
// console user's home directory.
struct FileTransferOpRequest {
    struct DirectoryListing {
        std::string path;
        friend bool operator==(const DirectoryListing&, const DirectoryListing&) = default;
    };
    struct FileDownload {
        std::string path;
        friend bool operator==(const FileDownload&, const FileDownload&) = default;
    };
    struct FileUpload {
        std::string path;
        // The upload's length, when the client announces it: the agent then stores the
        // file once exactly this many bytes have arrived, without waiting for the end of
        // the channel, and refuses more or fewer.
        std::optional<std::uint64_t> size = std::nullopt;
        friend bool operator==(const FileUpload&, const FileUpload&) = default;
    };

    std::variant<DirectoryListing, FileDownload, FileUpload> value;

    void encode(cbor::Writer& w) const;
    static Result<FileTransferOpRequest> from_cbor(cbor::Value& value);
    static Result<FileTransferOpRequest> from_cbor_bytes(std::span<const std::uint8_t> bytes);

    friend bool operator==(const FileTransferOpRequest&, const FileTransferOpRequest&) = default;
};

struct DirectoryEntry {
    std::string name;
    bool is_directory = false;
    std::uint64_t size = 0;           // 0 for directories
    std::uint64_t last_modified = 0;  // whole seconds since the Unix epoch; 0 before it

    void encode(cbor::Writer& w) const;
    static Result<DirectoryEntry> from_cbor(cbor::Value& value);

    friend bool operator==(const DirectoryEntry&, const DirectoryEntry&) = default;
};

// The agent's single reply to a request.
struct FileTransferOpReply {
    struct Failure {
        std::string message;
        friend bool operator==(const Failure&, const Failure&) = default;
    };
    struct DirectoryListing {
        std::vector<DirectoryEntry> entries;
        friend bool operator==(const DirectoryListing&, const DirectoryListing&) = default;
    };
    // The file's length in bytes; the raw bytes follow the reply.
    struct FileDownload {
        std::uint64_t size = 0;
        friend bool operator==(const FileDownload&, const FileDownload&) = default;
    };
    struct FileUpload {
        friend bool operator==(const FileUpload&, const FileUpload&) = default;
    };

    std::variant<Failure, DirectoryListing, FileDownload, FileUpload> value;

    void encode(cbor::Writer& w) const;
    static Result<FileTransferOpReply> from_cbor(cbor::Value& value);
    static Result<FileTransferOpReply> from_cbor_bytes(std::span<const std::uint8_t> bytes);

    friend bool operator==(const FileTransferOpReply&, const FileTransferOpReply&) = default;
};

}  // namespace tarnwick
