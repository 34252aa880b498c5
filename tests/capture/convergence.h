#pragma once

#include <gtest/gtest.h>

#include "capture/capturer.h"

namespace tarnwick::test {

// Captures an unchanged screen until the encoder has converged, each capture having to
// yield a frame on the way; returns how many did, or -1 after a failure or `bound`
// captures without converging.
inline int encode_until_converged(capture::Capturer& capturer, int bound = 300) {
    int encoded = 0;
    while (!capturer.converged()) {
        if (encoded == bound) {
            ADD_FAILURE() << "not converged after " << encoded << " frames";
            return -1;
        }
        auto frame = capturer.capture(false);
        if (!frame || !*frame) {
            ADD_FAILURE() << (frame ? std::string("an unchanged screen is re-encoded until the encoder has converged")
                                    : frame.error().to_string());
            return -1;
        }
        ++encoded;
    }
    return encoded;
}

}  // namespace tarnwick::test
