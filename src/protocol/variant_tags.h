#pragma once

// Wire names of a union's alternatives, kept in one table that the compiler checks
// against the std::variant it describes: reordering, adding or removing an
// alternative without the same change to its table does not compile.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/try.h"
#include "protocol/cbor_fields.h"

namespace tarnwick::cbor {

// The wire name of alternative T. An empty name marks an alternative that is not
// chosen by a tag (an untagged member of an otherwise tagged union).
template <typename T>
struct Tag {
    std::string_view name;
};

// The names indexed by variant index.
template <typename Variant>
struct VariantTags {
    std::array<std::string_view, std::variant_size_v<Variant>> names;

    constexpr std::string_view of(const Variant& value) const { return names[value.index()]; }

    // The index of the alternative called `name`; an empty name matches none.
    constexpr std::optional<std::size_t> index_of(std::string_view name) const {
        if (name.empty()) return std::nullopt;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) return i;
        }
        return std::nullopt;
    }
};

// Fails to compile unless `tags` name exactly the alternatives of Variant, in order,
// with distinct names.
template <typename Variant, typename... Ts>
consteval VariantTags<Variant> variant_tags(Tag<Ts>... tags) {
    static_assert(std::is_same_v<Variant, std::variant<Ts...>>,
                  "a tag table lists every alternative of its variant in variant order");
    VariantTags<Variant> table{{tags.name...}};
    for (std::size_t i = 0; i < table.names.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (!table.names[i].empty() && table.names[i] == table.names[j]) throw "duplicate variant tag";
        }
    }
    return table;
}

// One visitor out of several lambdas, one per alternative.
template <typename... F>
struct overloaded : F... {
    using F::operator()...;
};

namespace detail {
template <typename Variant, std::size_t I>
Variant make_at() {
    // Built from a value: g++ 12 can take a nested struct with member initialisers for
    // not default-constructible inside std::variant.
    return Variant(std::in_place_index<I>, std::variant_alternative_t<I, Variant>{});
}
}  // namespace detail

// The variant holding value-initialised alternative number `index`, which the caller
// has checked is below the variant's size (it comes from a tag table lookup).
template <typename Variant>
Variant make_alternative(std::size_t index) {
    return []<std::size_t... I>(std::size_t i, std::index_sequence<I...>) {
        static constexpr std::array<Variant (*)(), sizeof...(I)> makers{&detail::make_at<Variant, I>...};
        return makers[i]();
    }(index, std::make_index_sequence<std::variant_size_v<Variant>>{});
}

// Decodes an internally tagged union, {"type": tag, fields…}: `read(fields, alternative)`
// fills the alternative that the tag names. `expected` names the union in errors.
template <typename Message, typename Read>
Result<Message> decode_internally_tagged(Value& value, const VariantTags<decltype(Message::value)>& tags,
                                         std::string_view expected, Read read) {
    TARNWICK_TRY(fields, Fields::of(value, expected));
    TARNWICK_TRY(tag_value, fields.required("type"));
    TARNWICK_TRY(tag, to_enum<std::size_t>(*tag_value, tags.names));
    Message message{make_alternative<decltype(Message::value)>(tag)};
    TARNWICK_CHECK(std::visit([&](auto& alternative) { return read(fields, alternative); }, message.value));
    return message;
}

}  // namespace tarnwick::cbor
