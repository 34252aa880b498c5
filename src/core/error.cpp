/*
 * Builds and walks error chains: each layer holds its cause through a shared pointer to const, so
 * copies of an error share the deeper layers.
 */
#include "core/error.h"

#include <ostream>

namespace tarnwick {

Error Error::context(std::string outer) const& {
    Error wrapped(std::move(outer));
    wrapped.cause_ = std::make_shared<const Error>(*this);
    return wrapped;
}

Error Error::context(std::string outer) && {
    Error wrapped(std::move(outer));
    wrapped.cause_ = std::make_shared<const Error>(std::move(*this));
    return wrapped;
}

const Error& Error::root() const {
    const Error* e = this;
    while (e->cause_) e = e->cause_.get();
    // Refers into the chain, or to this error itself when it has no cause, so the reference must
    // not outlive them.
    return *e;
}

std::string Error::to_string() const {
    std::string out = message_;
    for (const Error* e = cause_.get(); e; e = e->cause_.get()) {
        out += ": ";
        out += e->message_;
    }
    return out;
}

std::ostream& operator<<(std::ostream& os, const Error& error) { return os << error.to_string(); }

}  // namespace tarnwick
