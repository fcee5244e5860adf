// The packet codec on its own: what each stream decodes to, cut at every
// point; checksum verdicts plain and seeded; resync; streams that end inside
// a packet; the host's packets; and arbitrary bytes.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "link/codec.h"

namespace {

using Bytes = std::vector<uint8_t>;
using lorq::EventKind;

// One event as a comparison sees it. An extended packet's data are one run
// of the stream (where they lie and how many), whatever pieces they came in.
struct Seen {
    EventKind kind = EventKind::Normal;
    Bytes header;
    uint8_t received = 0;
    uint8_t plain = 0;
    size_t dataAt = 0;  // ExtendedData: offset in the stream
    size_t size = 0;    // ExtendedData: bytes
    uint64_t start = 0;
    size_t held = 0;
    size_t wanted = 0;
    bool operator==(const Seen&) const = default;
};

std::string KindName(EventKind kind) {
    switch (kind) {
        case EventKind::Normal: return "normal";
        case EventKind::Resync: return "resync";
        case EventKind::ExtendedHeader: return "extended header";
        case EventKind::ExtendedData: return "data";
        case EventKind::ExtendedEnd: return "end";
        case EventKind::Truncated: return "truncated";
    }
    return "?";
}

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    out << KindName(seen.kind) << " at " << seen.start << " [";
    for (uint8_t b : seen.header) out << ' ' << int{b};
    out << " ] cs " << int{seen.received} << "/" << int{seen.plain} << " data " << seen.dataAt << "+" << seen.size
        << " held " << seen.held << "/" << seen.wanted;
    return out;
}

// Decodes stream fed in pieces cut at cuts (ascending offsets), then Finish.
std::vector<Seen> Decode(const Bytes& stream, const std::vector<size_t>& cuts) {
    lorq::PacketDecoder decoder;
    std::vector<Seen> seen;
    auto take = [&](const lorq::PacketEvent& event) {
        Seen s;
        s.kind = event.kind;
        if (event.kind != EventKind::ExtendedData) {
            size_t count = event.kind == EventKind::Truncated && event.held < 4 ? event.held : 4;
            s.header.assign(event.header.bytes.begin(), event.header.bytes.begin() + count);
        }
        s.received = event.verdict.received;
        s.plain = event.verdict.plain;
        s.start = event.start;
        s.held = event.held;
        s.wanted = event.wanted;
        if (event.kind == EventKind::ExtendedData) {
            s.dataAt = static_cast<size_t>(event.data - stream.data());
            s.size = event.size;
            // A piece that continues the one before is the same run.
            if (!seen.empty() && seen.back().kind == EventKind::ExtendedData &&
                seen.back().dataAt + seen.back().size == s.dataAt) {
                seen.back().size += s.size;
                return;
            }
        }
        seen.push_back(s);
    };
    size_t at = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(stream.size());
    for (size_t end : ends) {
        decoder.Feed(stream.data() + at, end - at, at);
        lorq::PacketEvent event;
        while (decoder.Next(event)) take(event);
        at = end;
    }
    lorq::PacketEvent event;
    if (decoder.Finish(event)) take(event);
    return seen;
}

std::vector<Seen> DecodeWhole(const Bytes& stream) { return Decode(stream, {}); }

// ---- Expected events, written out ----

Seen Normal(Bytes header, uint8_t plain, uint64_t start = 0) {
    Seen s;
    s.kind = EventKind::Normal;
    s.received = header[3];
    s.header = std::move(header);
    s.plain = plain;
    s.start = start;
    return s;
}

Seen Resync(Bytes header, uint8_t plain, uint64_t start = 0) {
    Seen s = Normal(std::move(header), plain, start);
    s.kind = EventKind::Resync;
    return s;
}

Seen Header(Bytes header, uint64_t start = 0) {
    Seen s;
    s.kind = EventKind::ExtendedHeader;
    s.header = std::move(header);
    s.start = start;
    return s;
}

// size data bytes at offset at of the stream, of the packet that starts at start.
Seen Data(size_t at, size_t size, uint64_t start = 0) {
    Seen s;
    s.kind = EventKind::ExtendedData;
    s.dataAt = at;
    s.size = size;
    s.start = start;
    return s;
}

Seen End(Bytes header, uint8_t received, uint8_t plain, uint64_t start = 0) {
    Seen s = Header(std::move(header), start);
    s.kind = EventKind::ExtendedEnd;
    s.received = received;
    s.plain = plain;
    return s;
}

Seen Truncated(Bytes header, size_t held, size_t wanted, uint64_t start = 0) {
    Seen s;
    s.kind = EventKind::Truncated;
    s.header = std::move(header);
    s.held = held;
    s.wanted = wanted;
    s.start = start;
    return s;
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// n data bytes, i * 7 + (i >> 8), and their plain sum with the header's.
Bytes Block(size_t n) {
    Bytes data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    return data;
}

uint8_t PlainSum(const Bytes& bytes) {
    unsigned sum = 0;
    for (uint8_t b : bytes) sum += b;
    return static_cast<uint8_t>(sum);
}

struct StreamCase {
    const char* name;
    Bytes stream;
    std::vector<Seen> events;
};

std::vector<StreamCase> StreamCases() {
    const Bytes big = Block(32767);
    const Bytes bigHeader = {0x84, 6, 0xFF, 0x7F};
    const uint8_t bigSum = PlainSum(Join({bigHeader, big}));
    return {
        // 5 + 3 + 16 = 24.
        {"NormalVerifies", {5, 3, 16, 24}, {Normal({5, 3, 16, 24}, 24)}},
        {"NormalWithABadChecksum", {5, 3, 16, 25}, {Normal({5, 3, 16, 25}, 24)}},
        // 100 + 200 + 255 = 0x22B.
        {"NormalSumWraps", {100, 200, 255, 0x2B}, {Normal({100, 200, 255, 0x2B}, 0x2B)}},
        // 0x81 + 5 + 3 + 0 + 0x41 + 0x42 + 0x43 = 0x14F.
        {"ExtendedVerifies",
         {0x81, 5, 3, 0, 0x41, 0x42, 0x43, 0x4F},
         {Header({0x81, 5, 3, 0}), Data(4, 3), End({0x81, 5, 3, 0}, 0x4F, 0x4F)}},
        {"ExtendedWithABadChecksum",
         {0x81, 5, 3, 0, 0x41, 0x42, 0x43, 0x50},
         {Header({0x81, 5, 3, 0}), Data(4, 3), End({0x81, 5, 3, 0}, 0x50, 0x4F)}},
        // A data byte changed: the checksum byte no longer fits.
        {"ExtendedWithAChangedDataByte",
         {0x81, 5, 3, 0, 0x41, 0x40, 0x43, 0x4F},
         {Header({0x81, 5, 3, 0}), Data(4, 3), End({0x81, 5, 3, 0}, 0x4F, 0x4D)}},
        // Length 0: no data event; 0x84 + 6 = 0x8A.
        {"ExtendedLength0", {0x84, 6, 0, 0, 0x8A}, {Header({0x84, 6, 0, 0}), End({0x84, 6, 0, 0}, 0x8A, 0x8A)}},
        // 0x84 + 6 + 1 + 0x7F = 0x10A.
        {"ExtendedLength1",
         {0x84, 6, 1, 0, 0x7F, 0x0A},
         {Header({0x84, 6, 1, 0}), Data(4, 1), End({0x84, 6, 1, 0}, 0x0A, 0x0A)}},
        // The length's high byte counts in the sum: 0x87 + 6 + 0x2C + 1 + 300 = 0x1E6.
        {"ExtendedLength300",
         Join({{0x87, 6, 0x2C, 1}, Bytes(300, 1), {0xE6}}),
         {Header({0x87, 6, 0x2C, 1}), Data(4, 300), End({0x87, 6, 0x2C, 1}, 0xE6, 0xE6)}},
        {"ExtendedLength32767",
         Join({bigHeader, big, {bigSum}}),
         {Header(bigHeader), Data(4, 32767), End(bigHeader, bigSum, bigSum)}},
        // Byte 0 zero: framing lost; the next four bytes are a header again.
        {"ResyncThenNormal",
         {0, 0, 0, 0, 5, 3, 16, 24},
         {Resync({0, 0, 0, 0}, 0), Normal({5, 3, 16, 24}, 24, 4)}},
        {"ResyncWhateverTheOtherBytes", {0, 7, 9, 0x10}, {Resync({0, 7, 9, 0x10}, 16)}},
        // 0x80 is an extended packet on channel 0, not a resync.
        {"Header0x80IsExtendedOnChannel0",
         {0x80, 2, 1, 0, 0xAA, 0x2D},
         {Header({0x80, 2, 1, 0}), Data(4, 1), End({0x80, 2, 1, 0}, 0x2D, 0x2D)}},
        // Seven bits of channel: 127 is framed like any other.
        {"Channel127", {0x7F, 1, 2, 0x82}, {Normal({0x7F, 1, 2, 0x82}, 0x82)}},
        {"PacketsFollowOneAnother",
         {1, 4, 0, 5, 0x84, 6, 2, 0, 9, 8, 0x9D, 0, 0, 0, 0, 3, 0x41, 0, 0x44},
         {Normal({1, 4, 0, 5}, 5), Header({0x84, 6, 2, 0}, 4), Data(8, 2, 4), End({0x84, 6, 2, 0}, 0x9D, 0x9D, 4),
          Resync({0, 0, 0, 0}, 0, 11), Normal({3, 0x41, 0, 0x44}, 0x44, 15)}},
        // The stream ends inside a packet: what came, and the packet's whole size.
        {"CutInsideAHeader", {5, 3}, {Truncated({5, 3}, 2, 4)}},
        {"CutAfterANormalPacketInsideTheNext", {5, 3, 16, 24, 0x84}, {Normal({5, 3, 16, 24}, 24), Truncated({0x84}, 1, 4, 4)}},
        {"CutInsideTheData",
         {0x84, 6, 5, 0, 1, 2},
         {Header({0x84, 6, 5, 0}), Data(4, 2), Truncated({0x84, 6, 5, 0}, 6, 10)}},
        {"CutBeforeTheChecksumByte",
         {0x84, 6, 2, 0, 1, 2},
         {Header({0x84, 6, 2, 0}), Data(4, 2), Truncated({0x84, 6, 2, 0}, 6, 7)}},
        {"CutAfterTheHeaderOfALongPacket",
         {0x84, 6, 0xFF, 0xFF},
         {Header({0x84, 6, 0xFF, 0xFF}), Truncated({0x84, 6, 0xFF, 0xFF}, 4, 65540)}},
        {"Empty", {}, {}},
    };
}

void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }

class CodecStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(CodecStream, DecodesToItsEventsWhole) {
    const StreamCase& c = GetParam();
    EXPECT_EQ(DecodeWhole(c.stream), c.events);
}

// Cut once at every offset, and fed one byte at a time: the same events.
TEST_P(CodecStream, EverySplitGivesTheSameEvents) {
    const StreamCase& c = GetParam();
    for (size_t cut = 0; cut <= c.stream.size(); ++cut) {
        std::vector<Seen> seen = Decode(c.stream, {cut});
        if (seen != c.events) {
            ADD_FAILURE() << "cut at " << cut;
            EXPECT_EQ(seen, c.events);
            return;
        }
    }
    if (c.stream.size() > 1000) return;  // byte by byte is every cut at once: short streams only
    std::vector<size_t> everyByte;
    for (size_t i = 1; i < c.stream.size(); ++i) everyByte.push_back(i);
    EXPECT_EQ(Decode(c.stream, everyByte), c.events) << "fed one byte at a time";
}

INSTANTIATE_TEST_SUITE_P(Streams, CodecStream, ::testing::ValuesIn(StreamCases()),
                         [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

// ---- Verdicts ----

struct VerdictCase {
    const char* name;
    Bytes packet;
    uint8_t seed;
    bool plainOk;   // what a packet from the AI must satisfy
    bool seededOk;  // what a packet from the host on a channel holding seed must satisfy
};

void PrintTo(const VerdictCase& c, std::ostream* out) { *out << c.name; }

class CodecVerdict : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(CodecVerdict, PlainAndSeededSums) {
    const VerdictCase& c = GetParam();
    std::vector<Seen> seen = DecodeWhole(c.packet);
    ASSERT_FALSE(seen.empty());
    const Seen& last = seen.back();
    ASSERT_TRUE(last.kind == EventKind::Normal || last.kind == EventKind::ExtendedEnd) << last;
    lorq::ChecksumVerdict verdict{last.received, last.plain};
    EXPECT_EQ(verdict.Plain(), c.plainOk);
    EXPECT_EQ(verdict.SeededBy(c.seed), c.seededOk);
    EXPECT_EQ(verdict.received, c.packet.back());
}

INSTANTIATE_TEST_SUITE_P(
    Sums, CodecVerdict,
    ::testing::Values(
        VerdictCase{"RequestFromTheAi", {5, 3, 16, 24}, 0, true, true},
        // A reply to the request 81 05 03 00 41 42 43 4F: seeded with 0x4F, 0x4F + 1 = 0x50.
        VerdictCase{"ReplySeededByItsRequest", {1, 0, 0, 0x50}, 0x4F, false, true},
        VerdictCase{"ReplyWithAPlainSumOnASeededChannel", {1, 0, 0, 1}, 0x4F, true, false},
        VerdictCase{"ReplyWithABadSeededSum", {1, 0, 0, 0x51}, 0x4F, false, false},
        // 0x4F + 0x81 + 0 + 2 + 0 + 0x68 + 0x69 = 0x1A3.
        VerdictCase{"ExtendedReplySeeded", {0x81, 0, 2, 0, 0x68, 0x69, 0xA3}, 0x4F, false, true},
        VerdictCase{"ExtendedReplyBadSeeded", {0x81, 0, 2, 0, 0x68, 0x69, 0xA4}, 0x4F, false, false},
        // The seed wraps with the sum: 0xF0 + 0x12 = 0x102.
        VerdictCase{"SeedWraps", {2, 7, 9, 0x02}, 0xF0, false, true}),
    [](const ::testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

// ---- The decoder's state ----

TEST(CodecDecoder, FinishLeavesThePacketOpenForMoreBytes) {
    lorq::PacketDecoder decoder;
    const Bytes first = {5, 3};
    const Bytes rest = {16, 24};
    lorq::PacketEvent event;
    decoder.Feed(first.data(), first.size(), 1);
    EXPECT_FALSE(decoder.Next(event));
    ASSERT_TRUE(decoder.Finish(event));
    EXPECT_EQ(event.kind, EventKind::Truncated);
    EXPECT_EQ(event.held, 2u);
    EXPECT_TRUE(decoder.InPacket());
    decoder.Feed(rest.data(), rest.size(), 2);
    ASSERT_TRUE(decoder.Next(event));
    EXPECT_EQ(event.kind, EventKind::Normal);
    EXPECT_EQ(event.origin, 1u) << "the tag of the piece that held the first byte";
    EXPECT_FALSE(decoder.Finish(event));
}

TEST(CodecDecoder, ResetDropsThePacketBegunAndKeepsCounting) {
    lorq::PacketDecoder decoder;
    const Bytes begun = {0x84, 6, 5, 0, 1};
    const Bytes next = {5, 3, 16, 24};
    lorq::PacketEvent event;
    decoder.Feed(begun.data(), begun.size());
    while (decoder.Next(event)) {
    }
    decoder.Reset();
    EXPECT_FALSE(decoder.InPacket());
    decoder.Feed(next.data(), next.size(), 9);
    ASSERT_TRUE(decoder.Next(event));
    EXPECT_EQ(event.kind, EventKind::Normal);
    EXPECT_EQ(event.start, 5u);
    EXPECT_EQ(event.origin, 9u);
    EXPECT_EQ(event.verdict.plain, 24);
}

// Each packet's origin is the tag of the piece its first byte came in, also
// when several packets begin in one piece.
TEST(CodecDecoder, OriginIsThePieceOfTheFirstByte) {
    const Bytes stream = {1, 4, 0, 5, 2, 7, 9, 18, 0x84, 6, 1, 0, 7, 0x92};
    lorq::PacketDecoder decoder;
    std::vector<std::pair<EventKind, uint64_t>> seen;
    const size_t pieces[][2] = {{0, 6}, {6, 10}, {10, 14}};
    for (uint64_t tag = 0; tag < 3; ++tag) {
        const size_t from = pieces[tag][0];
        decoder.Feed(stream.data() + from, pieces[tag][1] - from, 100 + tag);
        lorq::PacketEvent event;
        while (decoder.Next(event)) {
            if (event.kind != EventKind::ExtendedData) seen.emplace_back(event.kind, event.origin);
        }
    }
    std::vector<std::pair<EventKind, uint64_t>> expected = {{EventKind::Normal, 100},
                                                            {EventKind::Normal, 100},
                                                            {EventKind::ExtendedHeader, 101},
                                                            {EventKind::ExtendedEnd, 101}};
    EXPECT_EQ(seen, expected);
}

// ---- Headers, as the receive loop reads them ----

TEST(CodecHeader, SaysWhatFollows) {
    const unsigned char extended[4] = {0x85, 6, 16, 0};
    lorq::PacketHeader h = lorq::DecodeHeader(extended);
    EXPECT_EQ(h.kind, lorq::HeaderKind::Extended);
    EXPECT_EQ(h.channel, 5);
    EXPECT_EQ(h.command, 6);
    EXPECT_EQ(h.length, 16);
    EXPECT_EQ(h.parameter(), 16) << "an extended packet's parameter argument is its length's low byte";
    EXPECT_EQ(h.following(), 17u) << "data and the checksum byte";

    const unsigned char normal[4] = {5, 3, 16, 24};
    h = lorq::DecodeHeader(normal);
    EXPECT_EQ(h.kind, lorq::HeaderKind::Normal);
    EXPECT_EQ(h.parameter(), 16);
    EXPECT_EQ(h.checksum(), 24);
    EXPECT_EQ(h.following(), 0u);

    const unsigned char zero[4] = {0, 5, 5, 5};
    EXPECT_EQ(lorq::DecodeHeader(zero).kind, lorq::HeaderKind::Resync);
    const unsigned char zeroExtended[4] = {0x80, 0, 0, 0};
    EXPECT_EQ(lorq::DecodeHeader(zeroExtended).kind, lorq::HeaderKind::Extended);
    const unsigned char longest[4] = {0xFF, 0, 0xFF, 0xFF};
    h = lorq::DecodeHeader(longest);
    EXPECT_EQ(h.channel, 127);
    EXPECT_EQ(h.following(), 65536u);
}

// ---- The host's packets ----

TEST(CodecEncode, HostPackets) {
    // Host command 7 with parameter 9 goes out unseeded: 2 + 7 + 9 = 18.
    EXPECT_EQ(lorq::EncodeNormal(2, 7, 9), (lorq::HeaderBytes{2, 7, 9, 18}));
    // The reply to 81 05 03 00 41 42 43 4F is seeded with 0x4F.
    EXPECT_EQ(lorq::EncodeNormal(1, 0, 0, 0x4F), (lorq::HeaderBytes{1, 0, 0, 0x50}));
    // A kernel result leaves byte 1 out: 0x20 + 1 + 0.
    EXPECT_EQ(lorq::EncodeKernelResult(4, 0, 0x20), (lorq::HeaderBytes{1, 4, 0, 0x21}));
    // Values beyond a byte go out as their low byte.
    EXPECT_EQ(lorq::EncodeNormal(4, 0x1F0, 0, 0xFF), (lorq::HeaderBytes{4, 0xF0, 0, 0xF3}));
    EXPECT_EQ(lorq::EncodeExtendedHeader(5, 6, 300), (lorq::HeaderBytes{0x85, 6, 0x2C, 1}));
    EXPECT_EQ(lorq::EncodeExtendedHeader(0x85, 6, 0xFFFF), (lorq::HeaderBytes{0x85, 6, 0xFF, 0xFF}));
}

// A packet the host builds decodes as one packet whose checksum is the seeded sum.
TEST(CodecEncode, EncodedPacketsDecodeWithTheirSeed) {
    for (int seed : {0, 1, 0x4F, 0xFF}) {
        lorq::HeaderBytes packet = lorq::EncodeNormal(9, 0xF0, 0x33, static_cast<uint8_t>(seed));
        std::vector<Seen> seen = DecodeWhole(Bytes(packet.begin(), packet.end()));
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_TRUE((lorq::ChecksumVerdict{seen[0].received, seen[0].plain}.SeededBy(static_cast<uint8_t>(seed))))
            << "seed " << seed;
    }
}

// ---- Arbitrary bytes ----

// A reproducible run of bytes: x(n+1) = x(n) * 1103515245 + 12345.
Bytes Noise(size_t n, uint32_t seed) {
    Bytes bytes(n);
    for (uint8_t& b : bytes) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    return bytes;
}

// Short packets of every form with random bytes and checksums, zero headers
// among them, so that arbitrary bytes make many packets.
Bytes PacketLikeNoise(size_t packets, uint32_t seed) {
    Bytes stream;
    Bytes noise = Noise(packets * 16, seed);
    size_t at = 0;
    for (size_t i = 0; i < packets; ++i) {
        uint8_t pick = noise[at++];
        uint8_t b1 = noise[at++];
        uint8_t b2 = noise[at++];
        uint8_t b3 = noise[at++];
        if (pick % 5 == 0) {
            stream.insert(stream.end(), {0, b1, b2, b3});
        } else if (pick % 5 < 3) {
            stream.insert(stream.end(), {static_cast<uint8_t>(pick & 0x7F ? pick & 0x7F : 1), b1, b2, b3});
        } else {
            size_t length = b2 % 9;
            stream.insert(stream.end(), {static_cast<uint8_t>(pick | 0x80), b1, static_cast<uint8_t>(length), 0});
            for (size_t d = 0; d < length; ++d) stream.push_back(noise[at + d]);
            stream.push_back(b3);
        }
        at = (i + 1) * 16;
    }
    return stream;
}

// The events account for every byte: packets follow one another from the
// first byte, each event's bytes are the stream's bytes in order, each plain
// sum is the sum of the bytes it covers, and only the end may be cut short.
void ExpectEventsRebuildTheStream(const Bytes& stream) {
    std::vector<Seen> seen = DecodeWhole(stream);
    Bytes rebuilt;
    size_t packetStart = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
        const Seen& s = seen[i];
        switch (s.kind) {
            case EventKind::Normal:
            case EventKind::Resync:
                EXPECT_EQ(s.start, rebuilt.size()) << s;
                rebuilt.insert(rebuilt.end(), s.header.begin(), s.header.end());
                EXPECT_EQ(s.plain, PlainSum(Bytes(s.header.begin(), s.header.begin() + 3))) << s;
                EXPECT_EQ(s.kind == EventKind::Resync, s.header[0] == 0) << s;
                break;
            case EventKind::ExtendedHeader:
                EXPECT_EQ(s.start, rebuilt.size()) << s;
                EXPECT_NE(s.header[0] & 0x80, 0) << s;
                packetStart = rebuilt.size();
                rebuilt.insert(rebuilt.end(), s.header.begin(), s.header.end());
                break;
            case EventKind::ExtendedData:
                EXPECT_EQ(s.dataAt, rebuilt.size()) << s;
                rebuilt.insert(rebuilt.end(), stream.begin() + s.dataAt, stream.begin() + s.dataAt + s.size);
                break;
            case EventKind::ExtendedEnd:
                EXPECT_EQ(s.plain, PlainSum(Bytes(stream.begin() + packetStart, stream.begin() + rebuilt.size()))) << s;
                EXPECT_EQ(rebuilt.size() - packetStart, 4u + (s.header[2] | (s.header[3] << 8))) << s;
                rebuilt.push_back(s.received);
                break;
            case EventKind::Truncated:
                EXPECT_EQ(i, seen.size() - 1) << "only the last event may be a truncation";
                EXPECT_LT(s.held, s.wanted) << s;
                EXPECT_EQ(s.start + s.held, stream.size()) << s;
                rebuilt.insert(rebuilt.end(), stream.begin() + rebuilt.size(), stream.end());
                break;
        }
    }
    EXPECT_EQ(rebuilt, stream);
}

TEST(CodecGarbage, PacketLikeNoiseRebuildsTheStreamAndSplitsChangeNothing) {
    for (uint32_t seed : {1u, 2u, 3u, 77u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Bytes stream = PacketLikeNoise(300, seed);
        ExpectEventsRebuildTheStream(stream);
        const std::vector<Seen> whole = DecodeWhole(stream);
        EXPECT_GT(whole.size(), 300u);
        for (size_t cut = 0; cut <= stream.size(); ++cut) {
            if (Decode(stream, {cut}) != whole) {
                ADD_FAILURE() << "cut at " << cut;
                break;
            }
        }
        // Pieces of 1 to 7 bytes, cycling.
        std::vector<size_t> cuts;
        for (size_t at = 1, step = 1; at < stream.size(); at += step, step = step % 7 + 1) cuts.push_back(at);
        EXPECT_EQ(Decode(stream, cuts), whole);
    }
}

TEST(CodecGarbage, RandomBytesRebuildTheStream) {
    for (uint32_t seed : {5u, 6u, 7u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        for (size_t n : {1u, 3u, 4u, 5u, 100u, 70000u, 140000u}) {
            Bytes stream = Noise(n, seed);
            ExpectEventsRebuildTheStream(stream);
            std::vector<size_t> cuts;
            for (size_t at = 4093; at < stream.size(); at += 4093) cuts.push_back(at);
            EXPECT_EQ(Decode(stream, cuts), DecodeWhole(stream)) << n << " bytes in pieces of 4093";
        }
    }
}

}  // namespace
