/*
 * Reads and rewrites SDP as plain lines of text. choose_video cuts the offer into media sections,
 * collects the H.264 entries of the first video section and returns the payload type to answer on,
 * with the congestion control extension id if offered. shape_answer takes that payload type and
 * the stack's answer, and writes a new text in a single pass. The helpers hand on views rather
 * than copies, so the text passed in must stay alive while the parsed sections are in use.
 */
#include "webrtc/sdp.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include <fmt/format.h>

namespace tarnwick::webrtc {
namespace {

// Gives at least one part and keeps empty ones: "a;;b" becomes "a", "" and "b", and an empty text
// becomes one empty part. Callers rely on this when they read element 0 without a check.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) ==
                                                               std::tolower(static_cast<unsigned char>(y)); });
}

// The whole text must be one decimal number that fits: "96" gives 96, while "", "+96", "96x" and a
// number too large for unsigned give nothing.
std::optional<unsigned> to_unsigned(std::string_view text) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Lines without their ending (CRLF or LF); a last line without one counts.
std::vector<std::string_view> lines_of(std::string_view text) {
    auto lines = split(text, '\n');
    // A final line ending leaves one empty part behind it, which is no line. Blank lines elsewhere
    // stay, and parse refuses them.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    for (auto& line : lines) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    return lines;
}

// "a=<name>:<value>" gives value; nothing for other lines.
std::optional<std::string_view> attribute(std::string_view line, std::string_view name) {
    if (!line.starts_with("a=") || line.size() < 2 + name.size() + 1) return std::nullopt;
    line.remove_prefix(2);
    if (!line.starts_with(name) || line[name.size()] != ':') return std::nullopt;
    return line.substr(name.size() + 1);
}

// One per rtpmap line that names H264. The defaults describe an entry without an fmtp line, which
// choose_video then passes over because its packetization mode is not 1.
struct H264Entry {
    unsigned payload_type = 0;
    bool packetization_mode_1 = false;
    std::string profile;  // the profile byte, two lowercase hex digits; empty when absent
};

// lines starts with the m= line itself, so front() is valid on every section parse builds, and it
// ends before the next m= line. All views point into the offer text.
struct MediaSection {
    std::string_view kind;  // "video", "audio", "application"
    std::vector<std::string_view> lines;
};

struct ParsedOffer {
    std::vector<MediaSection> media;
};

Result<ParsedOffer> parse(std::string_view text) {
    if (text.size() > max_offer_size) {
        return fail(fmt::format("SDP offer too large: {} bytes (at most {})", text.size(), max_offer_size));
    }
    const auto lines = lines_of(text);
    if (lines.empty() || lines.front() != "v=0") return fail("Not an SDP offer: it does not begin with v=0");
    ParsedOffer offer;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto line = lines[i];
        if (line.size() < 2 || line[1] != '=' || !std::islower(static_cast<unsigned char>(line[0]))) {
            return fail(fmt::format("Not an SDP offer: line {} is not of the form <letter>=<value>", i + 1));
        }
        if (line[0] == 'm') {
            const auto fields = split(line.substr(2), ' ');
            if (fields.size() < 4) return fail(fmt::format("Invalid SDP media line {}", i + 1));
            offer.media.push_back(MediaSection{fields[0], {line}});
        } else if (!offer.media.empty()) {
            // Session-level lines come before the first m= line and are checked but not kept, so
            // an attribute given only there is not seen by the lookups below.
            offer.media.back().lines.push_back(line);
        }
    }
    return offer;
}

// Works in two passes, because an fmtp line may come before the rtpmap line it belongs to: the
// first collects the H264 payload types, the second fills in their parameters. Malformed lines are
// skipped rather than failing the offer.
std::vector<H264Entry> h264_entries(const MediaSection& video) {
    std::vector<H264Entry> entries;
    for (const auto line : video.lines) {
        const auto map = attribute(line, "rtpmap");
        if (!map) continue;
        const auto space = map->find(' ');
        if (space == std::string_view::npos) continue;
        const auto pt = to_unsigned(map->substr(0, space));
        const auto encoding = split(map->substr(space + 1), '/');
        if (!pt || !iequals(encoding[0], "H264")) continue;
        entries.push_back(H264Entry{*pt, false, {}});
    }
    for (const auto line : video.lines) {
        const auto fmtp = attribute(line, "fmtp");
        if (!fmtp) continue;
        const auto space = fmtp->find(' ');
        if (space == std::string_view::npos) continue;
        const auto pt = to_unsigned(fmtp->substr(0, space));
        auto entry = std::ranges::find(entries, pt, &H264Entry::payload_type);
        if (!pt || entry == entries.end()) continue;
        for (const auto parameter : split(fmtp->substr(space + 1), ';')) {
            const auto equals = parameter.find('=');
            if (equals == std::string_view::npos) continue;
            const auto key = trim(parameter.substr(0, equals));
            const auto value = trim(parameter.substr(equals + 1));
            if (iequals(key, "packetization-mode")) entry->packetization_mode_1 = value == "1";
            // Only the first byte counts: "4D0028" is kept as "4d". A value of another length
            // leaves the profile as it was.
            if (iequals(key, "profile-level-id") && value.size() == 6) {
                entry->profile = {static_cast<char>(std::tolower(static_cast<unsigned char>(value[0]))),
                                  static_cast<char>(std::tolower(static_cast<unsigned char>(value[1])))};
            }
        }
    }
    return entries;
}

// The first matching extmap line wins. For "3/sendonly <uri>" the id ends at the slash and gives
// 3; without a direction it ends at the space, since a slash inside the URI lies further on.
std::optional<unsigned> transport_cc_id(const MediaSection& video) {
    for (const auto line : video.lines) {
        const auto extmap = attribute(line, "extmap");
        if (!extmap) continue;
        const auto space = extmap->find(' ');
        if (space == std::string_view::npos) continue;
        // "<id>[/<direction>] <uri> [<attributes>]"
        const auto id = to_unsigned(extmap->substr(0, std::min(space, extmap->find('/'))));
        const auto uri = split(extmap->substr(space + 1), ' ')[0];
        if (id && uri == transport_cc_uri) return id;
    }
    return std::nullopt;
}

}  // namespace

Result<OfferedVideo> choose_video(std::string_view offer_text, std::string_view profile_level_id) {
    auto offer = parse(offer_text);
    if (!offer) return std::unexpected(std::move(offer.error()));
    const auto video = std::ranges::find(offer->media, std::string_view("video"), &MediaSection::kind);
    if (video == offer->media.end()) return fail("SDP offer has no video section");
    const bool data = std::ranges::any_of(offer->media, [](const MediaSection& section) {
        return section.kind == "application" && section.lines.front().find("webrtc-datachannel") != std::string_view::npos;
    });
    if (!data) return fail("SDP offer has no data channel section");

    const auto entries = h264_entries(*video);
    if (entries.empty()) return fail("SDP offer has no H.264 video");
    // "640028" gives "64". Entry profiles are stored in lowercase and compared as text, so letters
    // here must be lowercase too.
    const std::string wanted(profile_level_id.substr(0, 2));
    const H264Entry* chosen = nullptr;
    // The wanted profile first, then Main.
    for (const std::string_view target : {std::string_view(wanted), std::string_view("4d")}) {
        const auto found = std::ranges::find_if(entries, [target](const H264Entry& entry) {
            return entry.packetization_mode_1 && entry.payload_type >= 96 && entry.payload_type <= 127 &&
                   entry.profile == target;
        });
        if (found != entries.end()) {
            chosen = &*found;
            break;
        }
    }
    if (!chosen) {
        return fail(fmt::format(
            "SDP offer has no usable H.264 format (packetization mode 1, payload type 96 to 127, profile {} or 4d)",
            wanted));
    }
    return OfferedVideo{chosen->payload_type, transport_cc_id(*video)};
}

std::string without_named_candidates(std::string_view offer) {
    std::string kept;
    kept.reserve(offer.size());
    for (const auto line : lines_of(offer)) {
        if (const auto candidate = attribute(line, "candidate")) {
            // foundation component transport priority address port "typ" type ...
            const auto fields = split(*candidate, ' ');
            // A colon marks an IPv6 address, since a host name cannot hold one. A candidate with
            // fewer than five fields has no address and is dropped too.
            const bool named = fields.size() < 5 ||
                               (!is_ipv4_address(fields[4]) && fields[4].find(':') == std::string_view::npos);
            if (named) continue;
        }
        kept.append(line).append("\r\n");
    }
    return kept;
}

bool is_ipv4_address(std::string_view text) {
    const auto octets = split(text, '.');
    if (octets.size() != 4) return false;
    // The length check refuses an octet such as 0001, whose value alone would pass; an empty octet
    // is no number.
    return std::ranges::all_of(octets, [](std::string_view octet) {
        const auto value = to_unsigned(octet);
        return value && *value <= 255 && octet.size() <= 3;
    });
}

// Copies the answer line by line and changes it on the way. Success is decided at the end, from
// what the pass noted: whether the video section sends, where its rtpmap line ended and how many
// candidates were kept.
Result<std::string> shape_answer(std::string_view answer, unsigned payload_type, std::string_view profile_level_id,
                                 std::string_view overlay_address) {
    const auto lines = lines_of(answer);
    const std::string fmtp = fmt::format("a=fmtp:{} packetization-mode=1;profile-level-id={}", payload_type,
                                         profile_level_id);
    // The trailing space keeps payload type 96 from matching a longer number that begins with 96.
    const std::string fmtp_prefix = fmt::format("a=fmtp:{} ", payload_type);
    const std::string rtpmap_prefix = fmt::format("a=rtpmap:{} ", payload_type);

    std::string shaped;
    std::size_t candidates = 0;
    bool in_video = false;
    bool video_sends = false;
    bool video_fmtp = false;
    std::optional<std::size_t> rtpmap_end;  // where a missing fmtp line goes
    for (const auto line : lines) {
        if (line.starts_with("m=")) {
            in_video = line.starts_with("m=video ");
            if (in_video) {
                const auto fields = split(line.substr(2), ' ');
                // Port 0 means the section was rejected, and the first format listed must be the
                // chosen payload type.
                video_sends = fields.size() >= 4 && fields[1] != "0" && to_unsigned(fields[3]) == payload_type;
            }
        }
        if (const auto candidate = attribute(line, "candidate")) {
            // foundation component transport priority address port "typ" type ...
            auto fields = split(*candidate, ' ');
            // Eight fields reach up to the value after "typ". Candidates over TCP, over IPv6 or of
            // another type than host are left out of the answer.
            if (fields.size() < 8 || !iequals(fields[2], "udp") || !is_ipv4_address(fields[4]) || fields[6] != "typ" ||
                fields[7] != "host") {
                continue;
            }
            // Only the address is replaced: the port stays the one the stack opened, and priority
            // and foundation are kept.
            fields[4] = overlay_address;
            shaped += fmt::format("a=candidate:{}\r\n", fmt::join(fields, " "));
            ++candidates;
            continue;
        }
        if (in_video && line.starts_with(fmtp_prefix)) {
            shaped += fmtp + "\r\n";
            video_fmtp = true;
            continue;
        }
        if (in_video && line == "a=sendrecv") video_sends = false;
        if (in_video && (line == "a=inactive" || line == "a=recvonly")) video_sends = false;
        shaped.append(line).append("\r\n");
        // Taken after the append, so it points just behind the rtpmap line. Later lines are only
        // added after it, so the offset stays right.
        if (in_video && line.starts_with(rtpmap_prefix)) rtpmap_end = shaped.size();
    }
    if (!video_sends || !rtpmap_end) {
        return fail(fmt::format("The WebRTC answer does not send H.264 on payload type {}", payload_type));
    }
    if (!video_fmtp) shaped.insert(*rtpmap_end, fmtp + "\r\n");
    if (candidates == 0) {
        return fail("No ICE candidate could be gathered: every UDP port the WebRTC server may use is taken");
    }
    return shaped;
}

}  // namespace tarnwick::webrtc
