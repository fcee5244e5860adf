// The device byte stream through the link's packet codec (link/codec.h)
// alone: no link is installed, no thread started, so an input costs
// microseconds. The whole link on the same bytes is link_stream_fuzz.cpp's.
//
// An input is one byte that chooses how the stream is cut, then the bytes the
// board sends (so the inputs of link_stream, whose first byte configures the
// link, serve here as well):
//   bits 0-2  the largest piece of the random cut, 2^n bytes
//   bit 7     the receive loop's cut with the built-in commands' 100-byte
//             buffer instead of the 32768-byte communications buffer
//   all       the seed of the random cut
//
// Checked for every input, besides the sanitizers:
//   - the events do not depend on the cut: the stream whole, one byte at a
//     time, cut as the receive loop reads it (a 4-byte header, then what the
//     header says follows, as far as the buffer holds, then the rest in
//     4096-byte pieces) and cut at random give the same events (an extended
//     packet's data as one run however many pieces it came in);
//   - the events account for every byte: each packet starts where the one
//     before ended, the bytes of the events are the stream's in order, only
//     the last event may be a truncation, with fewer bytes than its packet;
//   - each header is what DecodeHeader (the receive loop's step) makes of
//     its four bytes, a resync exactly when byte 0 is 0, extended exactly
//     when bit 7 is set;
//   - every plain sum is the sum of the bytes it covers, counted here;
//   - the host's encoders agree with the decoder: a normal packet is
//     EncodeNormal of its bytes with the seed its checksum implies, and an
//     extended header is EncodeExtendedHeader of its channel, command and
//     length.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "link/codec.h"

namespace {

using Bytes = std::vector<uint8_t>;
using lorq::EventKind;

constexpr uint64_t NoPacket = ~uint64_t{0};

[[noreturn]] void Broken(const char* what, uint64_t packet) {
    if (packet == NoPacket) {
        std::fprintf(stderr, "device_stream_fuzz: invariant broken: %s\n", what);
    } else {
        std::fprintf(stderr, "device_stream_fuzz: invariant broken: %s (packet at %llu)\n", what,
                     static_cast<unsigned long long>(packet));
    }
    std::abort();
}

// Builds nothing unless it fails: it runs for every byte.
inline void Check(bool condition, const char* what, uint64_t packet = NoPacket) {
    if (!condition) Broken(what, packet);
}

// An event as the comparisons see it: an extended packet's data as one run
// of the stream, whatever pieces it came in.
struct Seen {
    EventKind kind;
    lorq::HeaderBytes header;
    uint8_t received;
    uint8_t plain;
    size_t dataAt;
    size_t size;
    uint64_t start;
    size_t held;
    size_t wanted;
    bool operator==(const Seen&) const = default;
};

// Feeds the stream in the pieces cut at cuts (ascending), then Finish.
std::vector<Seen> Decode(const uint8_t* stream, size_t size, const std::vector<size_t>& cuts) {
    lorq::PacketDecoder decoder;
    std::vector<Seen> seen;
    auto take = [&](const lorq::PacketEvent& event) {
        Seen s{event.kind, event.header.bytes, event.verdict.received, event.verdict.plain, 0, 0, event.start,
               event.held, event.wanted};
        if (event.kind == EventKind::ExtendedData) {
            s.header = {};
            s.dataAt = static_cast<size_t>(event.data - stream);
            s.size = event.size;
            Check(event.size > 0, "an empty data event");
            if (!seen.empty() && seen.back().kind == EventKind::ExtendedData &&
                seen.back().dataAt + seen.back().size == s.dataAt) {
                seen.back().size += s.size;
                return;
            }
        }
        seen.push_back(s);
    };
    size_t at = 0;
    auto feed = [&](size_t end) {
        decoder.Feed(stream + at, end - at, at);
        lorq::PacketEvent event;
        while (decoder.Next(event)) take(event);
        Check(decoder.Position() == end, "the decoder did not take every byte fed");
        at = end;
    };
    for (size_t cut : cuts) feed(cut);
    feed(size);
    lorq::PacketEvent event;
    if (decoder.Finish(event)) {
        lorq::PacketEvent again;
        Check(decoder.Finish(again) && again.held == event.held, "Finish changed the decoder");
        Check(event.kind == EventKind::Truncated, "Finish gave another kind than a truncation");
        take(event);
    }
    return seen;
}

// The cuts of the receive loop: a header read, then one read of what follows
// as far as the buffer holds, then reads of up to 4096 bytes dropped.
std::vector<size_t> ReceiveLoopCuts(const uint8_t* stream, size_t size, size_t capacity) {
    std::vector<size_t> cuts;
    size_t at = 0;
    while (at + lorq::PacketHeaderSize <= size) {
        const lorq::PacketHeader header = lorq::DecodeHeader(stream + at);
        at += lorq::PacketHeaderSize;
        cuts.push_back(at);
        size_t left = header.following();
        size_t read = left < capacity ? left : capacity;
        while (left > 0 && at < size) {
            at += read;
            left -= read;
            if (at >= size) break;
            cuts.push_back(at);
            read = left < 4096 ? left : 4096;
        }
    }
    return cuts;
}

std::vector<size_t> RandomCuts(size_t size, uint8_t selector) {
    const size_t largest = size_t{1} << (selector & 7);
    uint32_t state = selector * 2654435761u + 1;
    std::vector<size_t> cuts;
    for (size_t at = 0;;) {
        state = state * 1103515245u + 12345u;
        at += 1 + (state >> 8) % largest;
        if (at >= size) break;
        cuts.push_back(at);
    }
    return cuts;
}

uint8_t Sum(const uint8_t* bytes, size_t count) {
    unsigned sum = 0;
    for (size_t i = 0; i < count; ++i) sum += bytes[i];
    return static_cast<uint8_t>(sum);
}

void CheckHeader(const Seen& s, const uint8_t* stream) {
    const lorq::PacketHeader header = lorq::DecodeHeader(stream + s.start);
    Check(header.bytes == s.header, "the event's header is not the stream's bytes", s.start);
    const bool resync = s.kind == EventKind::Resync;
    const bool extended = s.kind == EventKind::ExtendedHeader || s.kind == EventKind::ExtendedEnd;
    Check(resync == (stream[s.start] == 0), "a resync is a header whose byte 0 is 0", s.start);
    Check(extended == header.extended() && extended == ((stream[s.start] & 0x80) != 0),
          "an extended packet is a header with bit 7 set", s.start);
    Check(resync == (header.kind == lorq::HeaderKind::Resync), "DecodeHeader disagrees on a resync", s.start);
}

// The events account for every byte of the stream, in order.
void CheckAccounting(const std::vector<Seen>& seen, const uint8_t* stream, size_t size) {
    size_t at = 0;  // the stream's bytes accounted for
    for (size_t i = 0; i < seen.size(); ++i) {
        const Seen& s = seen[i];
        switch (s.kind) {
            case EventKind::Normal:
            case EventKind::Resync: {
                Check(s.start == at, "a packet does not start where the one before ended", s.start);
                CheckHeader(s, stream);
                Check(s.received == stream[at + 3], "a normal packet's checksum is not its byte 3", s.start);
                Check(s.plain == Sum(stream + at, 3), "a normal packet's plain sum is wrong", s.start);
                const uint8_t seed = static_cast<uint8_t>(s.received - s.plain);
                Check(lorq::EncodeNormal(s.header[0], s.header[1], s.header[2], seed) == s.header,
                      "EncodeNormal does not rebuild the packet from its seed", s.start);
                Check((lorq::ChecksumVerdict{s.received, s.plain}.SeededBy(seed)), "SeededBy disagrees", s.start);
                at += 4;
                break;
            }
            case EventKind::ExtendedHeader: {
                Check(s.start == at, "a packet does not start where the one before ended", s.start);
                CheckHeader(s, stream);
                const lorq::PacketHeader header = lorq::DecodeHeader(stream + at);
                Check(lorq::EncodeExtendedHeader(header.channel, header.command, header.length) == s.header,
                      "EncodeExtendedHeader does not rebuild the header", s.start);
                at += 4;
                break;
            }
            case EventKind::ExtendedData:
                Check(s.dataAt == at, "data out of place", s.start);
                Check(i > 0 && seen[i - 1].kind == EventKind::ExtendedHeader, "data without its header", s.start);
                at += s.size;
                break;
            case EventKind::ExtendedEnd: {
                Check(i > 0 && seen[i - 1].start == s.start, "an end without its packet", s.start);
                CheckHeader(s, stream);
                const size_t length = s.header[2] | (s.header[3] << 8);
                Check(at == s.start + 4 + length, "an end before all the data", s.start);
                Check(s.received == stream[at], "the end's checksum is not the byte after the data", s.start);
                Check(s.plain == Sum(stream + s.start, 4 + length), "an extended packet's plain sum is wrong", s.start);
                at += 1;
                break;
            }
            case EventKind::Truncated:
                Check(i + 1 == seen.size(), "a truncation before the end");
                Check(s.start + s.held == size && s.held < s.wanted, "a truncation that does not end the stream");
                Check(s.held == at - s.start || (at == s.start && s.held < 4), "a truncation that holds other bytes than came");
                at = size;
                break;
        }
    }
    Check(at == size, "bytes at the end not accounted for");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    const uint8_t* stream = data + 1;
    const size_t length = size - 1;

    const std::vector<Seen> whole = Decode(stream, length, {});
    CheckAccounting(whole, stream, length);

    std::vector<size_t> everyByte;
    for (size_t i = 1; i < length; ++i) everyByte.push_back(i);
    Check(Decode(stream, length, everyByte) == whole, "fed one byte at a time, the events differ");
    const size_t capacity = (selector & 0x80) != 0 ? 100 : 32768;
    Check(Decode(stream, length, ReceiveLoopCuts(stream, length, capacity)) == whole,
          "cut as the receive loop reads, the events differ");
    Check(Decode(stream, length, RandomCuts(length, selector)) == whole, "cut at random, the events differ");
    return 0;
}
