// Boot images of the simulated AI: a 16-byte header, then the firmware
// script as text (docs/firmware.md).
//   0  4  magic "ORBF"
//   4  1  format version, 1
//   5  1  transputer kind the image was built for (1 T800, 2 other, 3 T425)
//   6  2  zero
//   8  4  script length in bytes, little-endian
//  12  4  FNV-1a hash of the script, little-endian
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbexsim {

enum class Transputer : uint8_t { T800 = 1, Other = 2, T425 = 3 };

constexpr size_t kImageHeaderSize = 16;
constexpr uint32_t kMaxScriptLength = 1u << 20;
constexpr uint8_t kImageVersion = 1;

const char* TransputerName(Transputer kind);  // "T800", "T425", "other"
// "t800", "t425", "other" in any case; also "800", "425".
std::optional<Transputer> TransputerFromName(std::string_view name);
// Byte 0 of the identify answer: 0 T800, 0x21 other, 0x01 T425.
uint8_t IdentifyByte(Transputer kind);

uint32_t ScriptHash(std::string_view script);
std::vector<uint8_t> BuildImage(Transputer kind, std::string_view script);

struct ImageHeader {
    Transputer kind = Transputer::T800;
    uint32_t length = 0;
    uint32_t hash = 0;
};

// Checks the header's magic, version, kind and length. Returns the reason
// when it is bad.
std::optional<std::string> ParseImageHeader(const uint8_t* header, ImageHeader& out);

}  // namespace orbexsim
