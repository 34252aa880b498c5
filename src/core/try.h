#pragma once

#include <expected>
#include <utility>

// Binds `var` to the value of a Result expression, or returns its error from the
// enclosing function. Keeps decoders flat instead of nesting a check per field.
#define TARNWICK_TRY(var, expr)                                                 \
    auto var##_result_ = (expr);                                                \
    if (!var##_result_) return std::unexpected(std::move(var##_result_.error())); \
    auto& var = *var##_result_

// Returns the error of a Result<void> expression from the enclosing function.
#define TARNWICK_CHECK(expr)                                                \
    do {                                                                    \
        auto check_result_ = (expr);                                        \
        if (!check_result_) return std::unexpected(std::move(check_result_.error())); \
    } while (false)
