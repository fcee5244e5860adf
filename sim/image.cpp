/*
 * Builds and checks boot images: a 16-byte header followed by the script text. BuildImage writes
 * the layout that ParseImageHeader reads back, so the two must change together. The small mappings
 * between kinds, names and identify bytes keep no state.
 */
#include "image.h"

#include <cctype>
#include <cstdio>

namespace orbexsim {
namespace {

constexpr uint8_t kMagic[4] = {'O', 'R', 'B', 'F'};

// Appends the low byte first: 300 goes out as 2C 01 00 00.
void PutLe32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t GetLe32(const uint8_t* p) {
    // The top byte is widened to unsigned first, since as a promoted int a value of 0x80 or more
    // would shift into the sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

const char* TransputerName(Transputer kind) {
    switch (kind) {
        case Transputer::T800: return "T800";
        case Transputer::T425: return "T425";
        case Transputer::Other: return "other";
    }
    return "unknown";
}

std::optional<Transputer> TransputerFromName(std::string_view name) {
    std::string lower;
    // tolower is undefined for negative values, which a plain char may hold, hence the cast.
    for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower == "t800" || lower == "800") return Transputer::T800;
    if (lower == "t425" || lower == "425") return Transputer::T425;
    if (lower == "other") return Transputer::Other;
    return std::nullopt;
}

uint8_t IdentifyByte(Transputer kind) {
    switch (kind) {
        case Transputer::T800: return 0x00;
        case Transputer::Other: return 0x21;
        case Transputer::T425: return 0x01;
    }
    // Reached only by a value outside the enum, which then answers like a T425.
    return 0x01;
}

uint32_t ScriptHash(std::string_view script) {
    uint32_t h = 2166136261u;
    for (unsigned char c : script) {
        // XOR before multiply is what makes this FNV-1a; the product wraps modulo 2^32. An empty
        // script yields the starting value.
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

std::vector<uint8_t> BuildImage(Transputer kind, std::string_view script) {
    std::vector<uint8_t> image(kMagic, kMagic + 4);
    image.push_back(kImageVersion);
    image.push_back(static_cast<uint8_t>(kind));
    // These two zeros put the length at offset 8.
    image.push_back(0);
    image.push_back(0);
    PutLe32(image, static_cast<uint32_t>(script.size()));
    PutLe32(image, ScriptHash(script));
    image.insert(image.end(), script.begin(), script.end());
    return image;
}

// Needs 16 readable bytes; nullopt means accepted. The hash is only copied out, not compared with
// a script.
std::optional<std::string> ParseImageHeader(const uint8_t* header, ImageHeader& out) {
    for (int i = 0; i < 4; ++i) {
        if (header[i] != kMagic[i]) {
            char text[96];
            std::snprintf(text, sizeof text, "bad magic %02X %02X %02X %02X (not an ORBF boot image)", header[0],
                          header[1], header[2], header[3]);
            return std::string(text);
        }
    }
    if (header[4] != kImageVersion) return "unknown image format version " + std::to_string(header[4]);
    uint8_t kind = header[5];
    // Guards the cast below; a new enum value needs this range widened.
    if (kind < 1 || kind > 3) return "unknown transputer kind " + std::to_string(kind) + " in the image";
    out.kind = static_cast<Transputer>(kind);
    out.length = GetLe32(header + 8);
    out.hash = GetLe32(header + 12);
    // By now out is already filled, even when the length is refused.
    if (out.length > kMaxScriptLength)
        return "script length " + std::to_string(out.length) + " exceeds " + std::to_string(kMaxScriptLength);
    return std::nullopt;
}

}  // namespace orbexsim
