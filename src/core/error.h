#pragma once

#include <expected>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>

namespace tarnwick {

// An error value: a message plus the chain of errors that caused it. Formats as
// "outer: inner: root" so that a log line carries the whole story.
class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}

    // Wraps this error in a new outer layer.
    [[nodiscard]] Error context(std::string outer) const&;
    [[nodiscard]] Error context(std::string outer) &&;

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }
    // The innermost error of the chain.
    const Error& root() const;

    std::string to_string() const;

    friend bool operator==(const Error& a, const Error& b) { return a.to_string() == b.to_string(); }

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

std::ostream& operator<<(std::ostream& os, const Error& error);

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}

// Adds a layer of context to a failed result, passing a value through untouched.
template <typename T>
Result<T> with_context(Result<T>&& result, std::string outer) {
    if (result) return std::move(result);
    return std::unexpected<Error>(std::move(result.error()).context(std::move(outer)));
}

}  // namespace tarnwick
