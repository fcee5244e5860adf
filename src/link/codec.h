// The link's packet framing as pure code: what the bytes of a packet say, the
// checksums that cover them, the bytes of the host's own packets, and a
// decoder that cuts a byte stream, however it is split, into packets.
//
// Nothing here has state outside its objects, takes a lock, blocks or calls
// the rest of the library: it is a static library of its own (orbex_codec),
// linked by the link part, by orbex-decode and by the fuzz targets.
//
// The forms on the wire:
//   normal     [channel, command, parameter, checksum]                 4 bytes
//   extended   [channel | 0x80, command, length low, length high,
//               length data bytes, checksum]                   length + 5 bytes
// A header whose byte 0 is 0 means the sender lost framing: the receiver
// resyncs its device and reads the next four bytes as a header.
//
// Checksums are 8-bit sums. The AI's packets carry a plain sum (from 0) of the
// bytes they cover: bytes 0-2 of a normal packet; the four header bytes and
// the data of an extended one. The host's packets carry the same sum started
// from a seed, the channel's running checksum; the kernel's result packet
// leaves byte 1 out of it. A seeded sum is the seed plus the plain sum.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace lorq {

// Bit 7 of a packet's first byte marks an extended packet (a 16-bit length and
// data follow the command); bits 0-6 are the channel.
constexpr unsigned char ExtendedPacketBit = 0x80;
constexpr unsigned char PacketChannelMask = 0x7F;
constexpr size_t PacketHeaderSize = 4;

// ---- Checksums ----

// (seed + every byte) mod 256. Long runs are summed in blocks that the
// compiler turns into vector code: a 32767-byte block costs a fraction of a
// byte-by-byte loop.
uint8_t Sum8(uint8_t seed, const unsigned char* bytes, size_t count);
// (channel + command + parameter) mod 256: a normal packet's plain sum.
inline uint8_t NormalChecksum(int channel, int command, int parameter) {
    return static_cast<uint8_t>(channel + command + parameter);
}
// The plain sum of an extended packet: its four header bytes (channel with or
// without bit 7; the header has it set) and its data.
uint8_t ExtendedChecksum(int channel, int command, uint16_t length, const unsigned char* data);

// A checksum byte against the sum of the bytes it covers.
struct ChecksumVerdict {
    uint8_t received = 0;  // the packet's checksum byte
    uint8_t plain = 0;     // the plain sum of the bytes it covers
    // The sum a packet carries when it starts from seed (0: the plain sum).
    uint8_t Seeded(uint8_t seed) const { return static_cast<uint8_t>(seed + plain); }
    // The AI's packets: the byte is the plain sum.
    bool Plain() const { return received == plain; }
    // The host's packets: the byte is the sum started from the channel's seed.
    bool SeededBy(uint8_t seed) const { return received == Seeded(seed); }
};

// ---- Headers ----

enum class HeaderKind : uint8_t {
    Normal,    // the whole packet: channel, command, parameter, checksum
    Extended,  // length data bytes and the checksum byte follow
    Resync,    // byte 0 is 0: framing was lost (a normal header of channel 0)
};

// What the first four bytes of a packet say.
struct PacketHeader {
    std::array<uint8_t, PacketHeaderSize> bytes{};
    HeaderKind kind = HeaderKind::Normal;
    int channel = 0;        // byte 0 without bit 7: 0 to 127
    uint8_t command = 0;    // byte 1: a command, or a status in a reply
    uint16_t length = 0;    // an extended packet's data length; 0 otherwise

    bool extended() const { return kind == HeaderKind::Extended; }
    // Byte 2: a normal packet's parameter, the low byte of an extended one's length.
    uint8_t parameter() const { return bytes[2]; }
    // Byte 3: a normal packet's checksum (the high byte of an extended one's length).
    uint8_t checksum() const { return bytes[3]; }
    // The bytes that follow the header: an extended packet's data and checksum byte.
    size_t following() const { return extended() ? size_t{length} + 1 : 0; }
    size_t size() const { return PacketHeaderSize + following(); }
};

// Inline, like the encoders below: the receive thread and the transmission
// primitives call them for every packet.
inline PacketHeader DecodeHeader(const unsigned char bytes[PacketHeaderSize]) {
    PacketHeader header;
    for (size_t i = 0; i < PacketHeaderSize; ++i) header.bytes[i] = bytes[i];
    header.channel = bytes[0] & PacketChannelMask;
    header.command = bytes[1];
    if ((bytes[0] & ExtendedPacketBit) != 0) {
        header.kind = HeaderKind::Extended;
        header.length = static_cast<uint16_t>(bytes[2] | (bytes[3] << 8));
    } else if (bytes[0] == 0) {
        header.kind = HeaderKind::Resync;
    }
    return header;
}

// The verdict on a normal (or resync) header's own checksum byte.
inline ChecksumVerdict NormalVerdict(const PacketHeader& header) {
    const auto& b = header.bytes;
    return {b[3], NormalChecksum(b[0], b[1], b[2])};
}

// ---- The host's packets ----

// Four bytes on the wire: a normal packet, or an extended packet's header.
using HeaderBytes = std::array<uint8_t, PacketHeaderSize>;

// The kernel's channel, the one the kernel's result packet is sent on.
constexpr int KernelResultChannel = 1;

// [channel, command, parameter, seed + the three]; seed 0 gives the AI's form.
inline HeaderBytes EncodeNormal(int channel, int command, int parameter, uint8_t seed = 0) {
    return {static_cast<uint8_t>(channel), static_cast<uint8_t>(command), static_cast<uint8_t>(parameter),
            static_cast<uint8_t>(seed + channel + command + parameter)};
}
// The kernel's result: [1, command, result, seed + 1 + result]; byte 1, the
// request's command, is not in the sum.
inline HeaderBytes EncodeKernelResult(int command, int result, uint8_t seed) {
    return {static_cast<uint8_t>(KernelResultChannel), static_cast<uint8_t>(command), static_cast<uint8_t>(result),
            static_cast<uint8_t>(seed + KernelResultChannel + result)};
}
// An extended packet's header [channel | 0x80, command, length low, length
// high]; its data and checksum byte are sent after it.
inline HeaderBytes EncodeExtendedHeader(int channel, int command, int length) {
    return {static_cast<uint8_t>(channel | ExtendedPacketBit), static_cast<uint8_t>(command),
            static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
}

// ---- The stream decoder ----

enum class EventKind : uint8_t {
    Normal,          // a 4-byte packet: header, verdict
    Resync,          // a 4-byte header whose byte 0 is 0: header, verdict (of its bytes as a normal packet)
    ExtendedHeader,  // an extended packet begins: header; its data and its end follow
    ExtendedData,    // a piece of its data: data, size (pieces follow the splits of the input)
    ExtendedEnd,     // its checksum byte, the packet's end: header, verdict
    Truncated,       // from Finish only: the stream ended inside a packet: held, wanted
};

struct PacketEvent {
    EventKind kind = EventKind::Normal;
    PacketHeader header;     // the packet's; a Truncated one cut inside its header: only the bytes that came, in bytes
    ChecksumVerdict verdict;  // Normal, Resync, ExtendedEnd
    const uint8_t* data = nullptr;  // ExtendedData: into the bytes given to Feed
    size_t size = 0;                // ExtendedData: bytes at data
    uint64_t start = 0;   // stream position of the packet's first byte (bytes fed before it)
    uint64_t origin = 0;  // the tag given with the Feed that held the packet's first byte
    size_t held = 0;      // Truncated: the packet's bytes that came
    size_t wanted = 0;    // Truncated: its whole size (4 while the header is not whole)
};

// Cuts one direction's byte stream into packets. Feed it the stream in pieces
// of any size; each call of Next gives one event, and the events do not
// depend on where the pieces were cut, except that an extended packet's data
// come in one ExtendedData event per piece they lie in. The decoder copies at
// most a header's four bytes; data events point into the caller's bytes.
//
//   decoder.Feed(bytes, count, tag);
//   while (decoder.Next(event)) ...;
//   ...
//   if (decoder.Finish(event)) ...;   // the stream ended inside a packet
class PacketDecoder {
public:
    // The next piece of the stream. The bytes must stay valid, and no other
    // piece may be fed, until Next has returned false. tag is handed back as
    // the origin of the packets whose first byte is in this piece.
    void Feed(const uint8_t* bytes, size_t count, uint64_t tag = 0);
    // The next event of the bytes fed; false once they are used up.
    bool Next(PacketEvent& event);
    // At the end of the stream: true, with a Truncated event, when it ended
    // inside a packet. The decoder is left as it was.
    bool Finish(PacketEvent& event) const;
    // Forgets a packet begun and the bytes not yet taken; the stream position
    // goes on counting.
    void Reset();

    bool InPacket() const { return held_ > 0; }
    uint64_t Position() const { return position_; }

private:
    // Where the decoder is in the current packet.
    enum class Phase : uint8_t { Header, Data, Checksum };

    bool TakeHeaderBytes(PacketEvent& event);
    void StartEvent(PacketEvent& event, EventKind kind) const;
    void EndPacket();

    const uint8_t* bytes_ = nullptr;
    size_t count_ = 0;
    uint64_t tag_ = 0;
    uint64_t position_ = 0;  // bytes taken since the start

    Phase phase_ = Phase::Header;
    PacketHeader header_;
    uint8_t headerBytes_[PacketHeaderSize] = {};
    size_t held_ = 0;        // bytes of the current packet taken so far
    size_t dataLeft_ = 0;    // data bytes of the current extended packet still to come
    uint8_t sum_ = 0;        // plain sum of the current packet's bytes so far
    uint64_t start_ = 0;
    uint64_t origin_ = 0;
};

}  // namespace lorq
