#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "protocol/cbor_value.h"
#include "protocol/cbor_writer.h"

namespace tarnwick {

enum class Codec : std::uint8_t { H264 };
enum class ColorSpace : std::uint8_t { Yuv420, Yuv422, Yuv444 };
enum class Preset : std::uint8_t { Fast, Normal, HighQuality };

// Wire names ("h264", "yuv420", "high_quality") and enumerator names for log lines
// ("H264", "Yuv420", "HighQuality").
std::string_view wire_name(Codec codec);
std::string_view wire_name(ColorSpace color_space);
std::string_view wire_name(Preset preset);
std::string_view enumerator_name(Codec codec);
std::string_view enumerator_name(ColorSpace color_space);
std::string_view enumerator_name(Preset preset);
Result<Codec> parse_codec(std::string_view name);
Result<ColorSpace> parse_color_space(std::string_view name);
Result<Preset> parse_preset(std::string_view name);

struct EncoderSettings {
    Codec codec = Codec::H264;
    ColorSpace color_space = ColorSpace::Yuv420;
    Preset preset = Preset::Normal;
    std::uint32_t max_bitrate = 2500;

    // "avc1." + profile, constraint and level in hex, chosen by the colour space.
    std::string to_codec_string() const;
    // "EncoderSettings { codec: H264, color_space: Yuv420, preset: Normal, max_bitrate: 2500 }"
    std::string to_log_string() const;

    void encode(cbor::Writer& w) const;
    static Result<EncoderSettings> from_cbor(cbor::Value& value);

    friend bool operator==(const EncoderSettings&, const EncoderSettings&) = default;
};

}  // namespace tarnwick
