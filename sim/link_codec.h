// Packets on the link as the AI builds and reads them: builders with the
// plain sums the AI sends, the seeded sums it expects back, and an assembler
// that cuts the host's byte stream into packets.
//
// This is the simulated board's own encoder and checker, written apart from
// the library's codec (src/link/codec.h) on purpose, and it must stay apart:
// the simulator is an independent board to test the library against, so a
// mistake in the library's framing or sums shows up as a mismatch here
// instead of being shared by both ends. Do not make it use the library's
// codec, or the library's code at all (sim/ builds on the public headers and
// the driver backend interface only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace orbexsim {

using Bytes = std::vector<uint8_t>;

constexpr int kKernelChannel = 1;
constexpr int kCommandChannel = 2;
constexpr int kConsoleChannel = 3;
constexpr int kFirstFilerChannel = 4;
constexpr int kLastChannel = 103;

// start plus the count bytes at bytes, modulo 256.
uint8_t ByteSum(uint8_t start, const uint8_t* bytes, size_t count);

// [channel, command, parameter, sum].
Bytes NormalPacket(int channel, int command, int parameter);
// [channel + 128, command, length low, length high, data..., sum].
Bytes ExtendedPacket(int channel, int command, std::string_view data);

struct HostPacket {
    bool extended = false;
    uint8_t header[4] = {0, 0, 0, 0};
    Bytes data;
    uint8_t checksum = 0;  // byte 3 of a normal packet, the trailing byte of an extended one

    int channel() const { return header[0] & 0x7F; }
    int command() const { return header[1]; }
    int parameter() const { return header[2]; }
};

// The checksum of a packet when its sum starts from seed (0: a plain sum).
uint8_t PacketSum(const HostPacket& packet, uint8_t seed);

class PacketAssembler {
public:
    // Appends bytes; every packet completed is added to out.
    void Feed(const uint8_t* bytes, size_t count, std::vector<HostPacket>& out);
    void Reset();
    bool Idle() const { return headerFill_ == 0; }

private:
    HostPacket packet_;
    size_t headerFill_ = 0;
    size_t dataWanted_ = 0;
};

}  // namespace orbexsim
