/*
 * Maps the codec, colour space and preset enums to their two spellings, and encodes or decodes the
 * settings made from them. One table per enum is the source: name lookups index it by enumerator
 * value, and the wire name arrays used for parsing are derived from it at compile time. Both
 * directions treat a row's position and the enumerator's value as the same number, so static
 * assertions tie each table to its enum.
 */
#include "protocol/encoder_settings.h"

#include <array>

#include <fmt/format.h>

#include "core/try.h"
#include "protocol/cbor_fields.h"

namespace tarnwick {
namespace {

// Each enumerator with its wire name and its name in log lines, in enumerator order.
template <typename Enum>
struct Names {
    Enum value;
    std::string_view wire;
    std::string_view enumerator;
};

// Row i has to describe the enumerator with value i, for example Yuv422 (value 1) at index 1.
// Otherwise a lookup would return another enumerator's name.
template <typename Enum, std::size_t N>
consteval bool in_enumerator_order(const std::array<Names<Enum>, N>& table) {
    for (std::size_t i = 0; i < N; ++i) {
        if (static_cast<std::size_t>(table[i].value) != i) return false;
    }
    return true;
}

// Copies out the wire column, the form that parse and cbor::to_enum take. The views point at
// string literals, so they stay valid for the whole run.
template <typename Enum, std::size_t N>
consteval std::array<std::string_view, N> wire_names(const std::array<Names<Enum>, N>& table) {
    std::array<std::string_view, N> names;
    for (std::size_t i = 0; i < N; ++i) names[i] = table[i].wire;
    return names;
}

constexpr std::array<Names<Codec>, 1> codecs{{{Codec::H264, "h264", "H264"}}};
constexpr std::array<Names<ColorSpace>, 3> color_spaces{{{ColorSpace::Yuv420, "yuv420", "Yuv420"},
                                                         {ColorSpace::Yuv422, "yuv422", "Yuv422"},
                                                         {ColorSpace::Yuv444, "yuv444", "Yuv444"}}};
constexpr std::array<Names<Preset>, 3> presets{{{Preset::Fast, "fast", "Fast"},
                                                {Preset::Normal, "normal", "Normal"},
                                                {Preset::HighQuality, "high_quality", "HighQuality"}}};
static_assert(in_enumerator_order(codecs) && in_enumerator_order(color_spaces) && in_enumerator_order(presets));
// The order check alone would pass for a table that is cut short, so the length is tied to the
// last enumerator: Yuv444 is 2, so color_spaces needs 3 rows. Appending an enumerator means naming
// it here as well.
static_assert(codecs.size() == static_cast<std::size_t>(Codec::H264) + 1);
static_assert(color_spaces.size() == static_cast<std::size_t>(ColorSpace::Yuv444) + 1);
static_assert(presets.size() == static_cast<std::size_t>(Preset::HighQuality) + 1);

constexpr auto codec_names = wire_names(codecs);
constexpr auto color_space_names = wire_names(color_spaces);
constexpr auto preset_names = wire_names(presets);

// Main, High 4:2:2 and High 4:4:4 Predictive profiles; no constraints; level 4.0.
constexpr std::array<std::string_view, 3> profile_level_ids{"4d0028", "7a0028", "f40028"};
// This array is indexed by colour space too. Only its length is checked, so its order has to be
// kept by hand.
static_assert(profile_level_ids.size() == color_spaces.size());

// Compares exactly, including case, and turns the matching position into the enumerator. "normal"
// is found at index 1 and gives Preset::Normal, while "Normal" matches nothing and ends in the
// error.
template <typename Enum, std::size_t N>
Result<Enum> parse(std::string_view name, const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == name) return static_cast<Enum>(i);
    }
    return cbor::unknown_variant(name, names);
}

template <typename Enum>
std::size_t index(Enum e) {
    return static_cast<std::size_t>(e);
}

}  // namespace

// The index is not range checked here or in the lookups below, so the argument has to be a
// declared enumerator.
std::string_view wire_name(Codec codec) { return codecs[index(codec)].wire; }
std::string_view wire_name(ColorSpace color_space) { return color_spaces[index(color_space)].wire; }
std::string_view wire_name(Preset preset) { return presets[index(preset)].wire; }
std::string_view enumerator_name(Codec codec) { return codecs[index(codec)].enumerator; }
std::string_view enumerator_name(ColorSpace color_space) { return color_spaces[index(color_space)].enumerator; }
std::string_view enumerator_name(Preset preset) { return presets[index(preset)].enumerator; }
Result<Codec> parse_codec(std::string_view name) { return parse<Codec>(name, codec_names); }
Result<ColorSpace> parse_color_space(std::string_view name) { return parse<ColorSpace>(name, color_space_names); }
Result<Preset> parse_preset(std::string_view name) { return parse<Preset>(name, preset_names); }

// Only the colour space matters: Yuv422 has index 1 and gives "avc1.7a0028", whatever the preset
// or bitrate.
std::string EncoderSettings::to_codec_string() const {
    return "avc1." + std::string(profile_level_ids[index(color_space)]);
}

std::string EncoderSettings::to_log_string() const {
    // Doubled braces are fmt's escape for one literal brace.
    return fmt::format("EncoderSettings {{ codec: {}, color_space: {}, preset: {}, max_bitrate: {} }}",
                       enumerator_name(codec), enumerator_name(color_space), enumerator_name(preset), max_bitrate);
}

void EncoderSettings::encode(cbor::Writer& w) const {
    w.map_header(4);
    w.key("codec");
    w.text(wire_name(codec));
    w.key("color_space");
    w.text(wire_name(color_space));
    w.key("preset");
    w.text(wire_name(preset));
    w.key("max_bitrate");
    w.unsigned_int(max_bitrate);
}

// Each of the four keys is required; the struct's default values do not stand in for a missing
// one. The first failure ends the read.
Result<EncoderSettings> EncoderSettings::from_cbor(cbor::Value& value) {
    TARNWICK_TRY(fields, cbor::Fields::of(value, "struct EncoderSettings"));
    TARNWICK_TRY(codec_value, fields.required("codec"));
    TARNWICK_TRY(codec, cbor::to_enum<Codec>(*codec_value, codec_names));
    TARNWICK_TRY(color_space_value, fields.required("color_space"));
    TARNWICK_TRY(color_space, cbor::to_enum<ColorSpace>(*color_space_value, color_space_names));
    TARNWICK_TRY(preset_value, fields.required("preset"));
    TARNWICK_TRY(preset, cbor::to_enum<Preset>(*preset_value, preset_names));
    TARNWICK_TRY(bitrate_value, fields.required("max_bitrate"));
    TARNWICK_TRY(max_bitrate, cbor::to_u32(*bitrate_value));
    // Filled by position, so this order has to follow the member order in the struct.
    return EncoderSettings{codec, color_space, preset, max_bitrate};
}

}  // namespace tarnwick
