// The pcapng blocks: what the writer puts down reads back through the reader
// (also from a big-endian file and at other time resolutions), a file cut or
// damaged anywhere is reported where it breaks, and the link's record header
// and comment are laid out as docs/capture.md says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/nyst.h"
#include "platform/pcapng.h"

namespace pcapng = plat::pcapng;

namespace {

using Bytes = std::vector<uint8_t>;

// Reads four bytes, lowest first, with no bounds check, so at + 3 must lie inside b. The top byte
// is cast before its shift because a uint8_t promotes to int, where a byte of 0x80 or more shifted
// by 24 would reach the sign bit.
uint32_t Get32(const Bytes& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// Stops when Next returns false, which happens both at a proper end and at a break, so callers
// look at Broken() afterwards to tell the two apart. The collected packets point into the buffer
// the reader was given, so that buffer must outlive them.
std::vector<pcapng::Packet> ReadAll(pcapng::Reader& reader) {
    std::vector<pcapng::Packet> packets;
    pcapng::Packet packet;
    while (reader.Next(packet)) packets.push_back(packet);
    return packets;
}

// One packet as handed to the writer, kept so that a test can compare it with what comes back. The
// writer takes head and body apart but stores them as one run of data, so a reader gives back head
// followed by body.
struct Written {
    uint64_t micros;
    Bytes head;
    Bytes body;
    pcapng::Direction direction;
    std::string comment;
};

// Packets of every size modulo 4 (the padding), with and without a head, a
// direction and a comment, one as large as a driver call can be.
std::vector<Written> Samples() {
    // The time stamps do not rise: the last is 0, so a reader must not expect order. (1 << 40) + 7
    // has 256 in its upper 32 bits and 7 in the lower, which shows up halves that are mixed. The
    // comment of 301 letters (0x012D) needs both bytes of its option length. Empty vectors may
    // pass a null data() with size 0.
    return {
        {1735084441123456, {1, 2, 3}, {}, pcapng::Direction::Inbound, "connection 2: read"},
        {1735084441123457, {}, {9}, pcapng::Direction::Outbound, ""},
        {1735084441123460, {}, {}, pcapng::Direction::Unknown, "empty"},
        {(uint64_t{1} << 40) + 7, Bytes(12, 0xAA), Bytes(65535, 0x5C), pcapng::Direction::Outbound, "x"},
        {0, {0xFF, 0xFE}, {0xFD, 0xFC, 0xFB, 0xFA, 0xF9}, pcapng::Direction::Unknown, std::string(301, 'c')},
    };
}

// The order matters: the section header opens the file, and the interface must be described before
// the packets that refer to it. As the first of its section it is interface 0, and its link type
// 147 comes back with each packet.
Bytes WriteSamples() {
    Bytes file;
    pcapng::AppendSectionHeader(file, "writer 1.0", "a section");
    pcapng::AppendInterface(file, 147, "orbex-link", "the link");
    for (const Written& w : Samples()) {
        pcapng::AppendEnhancedPacket(file, w.micros, w.head.data(), w.head.size(), w.body.data(), w.body.size(),
                                     w.direction, w.comment);
    }
    return file;
}

// The same file with every field in big-endian order, as a big-endian host
// writes it: each block's fixed fields and each option's code and length
// swapped, the packet data and option values (text) as they are.
Bytes BigEndian(const Bytes& little) {
    // Types, lengths and option codes are always read from little and the swaps go only into big.
    // Reading them from big would give the already swapped values and send the walk to wrong
    // offsets.
    Bytes big = little;
    auto swap16 = [&](size_t at) { std::swap(big[at], big[at + 1]); };
    auto swap32 = [&](size_t at) {
        std::swap(big[at], big[at + 3]);
        std::swap(big[at + 1], big[at + 2]);
    };
    // Walks the options from at up to end, where the trailing length begins. A block without
    // options leaves the loop at once, since fewer than four bytes remain.
    auto swapOptions = [&](size_t at, size_t end) {
        while (at + 4 <= end) {
            uint16_t code = static_cast<uint16_t>(little[at] | (little[at + 1] << 8));
            uint16_t length = static_cast<uint16_t>(little[at + 2] | (little[at + 3] << 8));
            swap16(at);
            swap16(at + 2);
            // The check does not ask which kind of block it is in. A text of exactly four bytes
            // under code 2 in another block would be swapped as well, so the sample strings must
            // not produce one.
            if (code == 2 && length == 4) swap32(at + 4);  // epb_flags is a number
            if (code == 0) break;
            // Four bytes of code and length, then the value padded to a multiple of four: the
            // 301-byte comment takes 304, so the next option starts 308 bytes on.
            at += 4 + ((length + 3u) & ~3u);
        }
    };
    for (size_t at = 0; at < little.size();) {
        uint32_t type = Get32(little, at);
        uint32_t length = Get32(little, at + 4);
        swap32(at);
        swap32(at + 4);
        // The block length stands a second time in the last four bytes of the block, and a reader
        // compares the two, so both copies have to be swapped.
        swap32(at + length - 4);
        if (type == pcapng::SectionHeaderBlock) {
            // The byte-order magic, then the major and minor version. The section length in bytes
            // 16 to 23 is left alone, which is right only for a value that reads the same in both
            // orders, such as -1 for an unknown length.
            swap32(at + 8);
            swap16(at + 12);
            swap16(at + 14);
            swapOptions(at + 24, at + length - 4);
        } else if (type == pcapng::InterfaceDescriptionBlock) {
            swap16(at + 8);
            swap32(at + 12);
            swapOptions(at + 16, at + length - 4);
        } else if (type == pcapng::EnhancedPacketBlock) {
            // Five 32-bit fields: interface, upper and lower half of the time stamp, captured
            // length and original length. The two halves are swapped each in its own place, not as
            // one 64-bit number.
            for (size_t field = 8; field < 28; field += 4) swap32(at + field);
            uint32_t captured = Get32(little, at + 20);
            // The options start after the padded data. The largest sample has 12 + 65535 = 65547
            // bytes, padded to 65548.
            swapOptions(at + 28 + ((captured + 3u) & ~3u), at + length - 4);
        }
        at += length;
    }
    return big;
}

}  // namespace

TEST(Pcapng, WrittenBlocksReadBackInEitherByteOrder) {
    const Bytes little = WriteSamples();
    // Holds only if each data run and option was padded, since block lengths are multiples of
    // four.
    ASSERT_EQ(little.size() % 4, 0u);
    for (const Bytes& file : {little, BigEndian(little)}) {
        SCOPED_TRACE(&file == &little ? "little-endian" : "big-endian");
        pcapng::Reader reader(file.data(), file.size());
        // The constructor has already read the section header, so its comment and application are
        // there before the first Next.
        EXPECT_EQ(reader.SectionComment(), "a section");
        EXPECT_EQ(reader.Application(), "writer 1.0");
        std::vector<pcapng::Packet> packets = ReadAll(reader);
        // Checked only after ReadAll, because a break ends the loop just as the end of the file
        // does.
        EXPECT_FALSE(reader.Broken()) << reader.BreakReason();
        const std::vector<Written> samples = Samples();
        // Must stop the test on a mismatch, since the loop below indexes packets by the sample's
        // number.
        ASSERT_EQ(packets.size(), samples.size());
        for (size_t i = 0; i < samples.size(); ++i) {
            const Written& w = samples[i];
            Bytes data = w.head;
            data.insert(data.end(), w.body.begin(), w.body.end());
            EXPECT_EQ(packets[i].linkType, 147) << i;
            EXPECT_EQ(packets[i].interface, 0u) << i;
            EXPECT_EQ(packets[i].micros, w.micros) << i;
            EXPECT_EQ(packets[i].direction, w.direction) << i;
            EXPECT_EQ(packets[i].comment, w.comment) << i;
            EXPECT_EQ(Bytes(packets[i].data, packets[i].data + packets[i].length), data) << i;
        }
    }
}

TEST(Pcapng, PacketDataStartWhereTheWriterSays) {
    Bytes file;
    pcapng::AppendSectionHeader(file, "w", "");
    pcapng::AppendInterface(file, 147, "i", "");
    const uint8_t head[] = {'W', 1};
    const uint8_t body[] = {7, 8, 9};
    // The returned offset counts from the start of the file, not of the block, and points at the
    // first byte of head. Head and body must follow each other there without padding between them.
    size_t at = pcapng::AppendEnhancedPacket(file, 5, head, 2, body, 3, pcapng::Direction::Outbound, "c");
    EXPECT_EQ(Bytes(file.begin() + static_cast<std::ptrdiff_t>(at), file.begin() + static_cast<std::ptrdiff_t>(at + 5)),
              (Bytes{'W', 1, 7, 8, 9}));
    EXPECT_EQ(Get32(file, at - pcapng::EnhancedPacketDataOffset), pcapng::EnhancedPacketBlock);
}

// Time stamps in other resolutions than microseconds, and with an offset,
// as other writers (Wireshark's editcap, say) may give them.
struct Resolution {
    // With the top bit clear the value is a power of ten (6 means 10^-6 s). With it set, the other
    // seven bits are a power of two.
    uint8_t tsresol;
    int64_t offsetSeconds;
    uint64_t stamp;
    uint64_t micros;
};

TEST(Pcapng, TimeStampsOfAnyResolutionAreReadAsMicroseconds) {
    // Nanoseconds are cut, not rounded: 1234567891 / 1000 gives 1234567. For 2^-20 s, 3 << 19 is
    // 1.5 times 2^20, so 1.5 s or 1500000. An offset of 100 s adds 100000000 microseconds, so a
    // stamp of 5 becomes 100000005.
    const Resolution cases[] = {
        {6, 0, 1234567, 1234567},
        {9, 0, 1234567891, 1234567},          // nanoseconds
        {3, 0, 1234, 1234000},                // milliseconds
        {0x80 | 20, 0, uint64_t{3} << 19, 1500000},  // 2^-20 s
        {6, 100, 5, 100000005},               // if_tsoffset in seconds
        {6, -100, 200000005, 100000005},      // and one that takes away
    };
    for (const Resolution& c : cases) {
        SCOPED_TRACE(std::to_string(c.tsresol) + " " + std::to_string(c.stamp));
        Bytes file;
        pcapng::AppendSectionHeader(file, "w", "");
        // An interface with its own if_tsresol and if_tsoffset.
        Bytes idb = {1, 0, 0, 0, 0, 0, 0, 0, 147, 0, 0, 0, 0, 0, 0, 0,
                     9, 0, 1, 0, c.tsresol, 0, 0, 0,
                     14, 0, 8, 0};
        // The cast to unsigned comes before the shift, so a negative offset is taken apart as
        // two's complement: -100 gives 0x9C followed by seven bytes of 0xFF.
        for (int i = 0; i < 8; ++i) idb.push_back(static_cast<uint8_t>(static_cast<uint64_t>(c.offsetSeconds) >> (8 * i)));
        idb.insert(idb.end(), {0, 0, 0, 0});
        // The trailing length is not in idb yet, hence the + 4: 28 fixed bytes, 8 of offset and 4
        // of end-of-options make 40, so the length is 44. It is patched into bytes 4 to 7, left
        // zero until now, and then appended as the trailer.
        uint32_t length = static_cast<uint32_t>(idb.size() + 4);
        for (int i = 0; i < 4; ++i) idb[4 + i] = static_cast<uint8_t>(length >> (8 * i));
        for (int i = 0; i < 4; ++i) idb.push_back(static_cast<uint8_t>(length >> (8 * i)));
        file.insert(file.end(), idb.begin(), idb.end());
        // The stamp goes in where the writer takes microseconds. The test relies on the number
        // being stored unscaled, so that only the interface's options decide what it means.
        pcapng::AppendEnhancedPacket(file, c.stamp, nullptr, 0, nullptr, 0, pcapng::Direction::Unknown, "");
        pcapng::Reader reader(file.data(), file.size());
        pcapng::Packet packet;
        ASSERT_TRUE(reader.Next(packet)) << reader.BreakReason();
        EXPECT_EQ(packet.micros, c.micros);
    }
}

// A file cut at any byte gives the packets before the cut and a break at
// the block it cuts; it never reads past the end (AddressSanitizer watches).
TEST(Pcapng, FileCutAnywhereBreaksAtTheBlockItCuts) {
    const Bytes whole = WriteSamples();
    std::vector<size_t> blockEnds;
    std::vector<size_t> packetEnds;
    // Hops from block to block by the length field, noting where each ends. These offsets are the
    // yardstick for the cuts below.
    for (size_t at = 0; at < whole.size(); at += Get32(whole, at + 4)) {
        blockEnds.push_back(at + Get32(whole, at + 4));
        if (Get32(whole, at) == pcapng::EnhancedPacketBlock) packetEnds.push_back(blockEnds.back());
    }
    ASSERT_EQ(packetEnds.size(), Samples().size());
    // Tries each cut up to 64 and then widens the step with the offset (11 bytes at 640), because
    // the largest sample makes the file over 65000 bytes and each round copies and parses its
    // part.
    for (size_t cut = 0; cut < whole.size(); cut += 1 + cut / 64) {
        Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
        pcapng::Reader reader(part.data(), part.size());
        std::vector<pcapng::Packet> packets = ReadAll(reader);
        size_t whole_packets = 0;
        while (whole_packets < packetEnds.size() && packetEnds[whole_packets] <= cut) ++whole_packets;
        EXPECT_EQ(packets.size(), whole_packets) << "cut at " << cut;
        // A cut exactly at a block's end leaves a complete, shorter file, which is no break. Cut 0
        // is not among the block ends, so an empty file must count as broken.
        const bool atBlockEnd = std::find(blockEnds.begin(), blockEnds.end(), cut) != blockEnds.end();
        EXPECT_EQ(reader.Broken(), !atBlockEnd) << "cut at " << cut;
        if (reader.Broken()) {
            EXPECT_LE(reader.BreakOffset(), cut) << "cut at " << cut;
        }
    }
}

// Damage that is no cut: each is named, at its offset.
enum class From { File, Packet, End };
struct Damage {
    const char* name;
    From from;      // where at counts from: the file's start, the packet block's, the file's end
    size_t at;
    uint8_t value;  // the byte put there
    const char* reason;
};

TEST(Pcapng, DamagedBlocksAreNamed) {
    Bytes file;
    pcapng::AppendSectionHeader(file, "w", "");
    const size_t interfaceAt = file.size();
    pcapng::AppendInterface(file, 147, "i", "");
    const size_t packetAt = file.size();
    const uint8_t data[] = {1, 2, 3, 4};
    pcapng::AppendEnhancedPacket(file, 1, data, 4, nullptr, 0, pcapng::Direction::Inbound, "");
    // Each byte is the lowest of a little-endian field. The packet block is shorter than 256
    // bytes, so 0x1D in its length makes exactly 29. Interface 1 is out of range because only
    // interface 0 was described.
    const Damage cases[] = {
        {"byte-order magic", From::File, 8, 0x00, "not a pcapng file"},
        {"section version", From::File, 12, 2, "section of pcapng version 2"},
        {"length not a multiple of 4", From::Packet, 4, 0x1D, "block length 29 is impossible"},
        {"trailing length", From::End, 4, 0, "trailing length differs"},
        {"interface not described", From::Packet, 8, 1, "packet on interface 1, which its section has not described"},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes damaged = file;
        // End counts backwards, so 4 is the first byte of the last block's trailing length.
        const size_t at = c.from == From::File ? c.at : c.from == From::Packet ? packetAt + c.at : file.size() - c.at;
        damaged[at] = c.value;
        pcapng::Reader reader(damaged.data(), damaged.size());
        pcapng::Packet packet;
        EXPECT_FALSE(reader.Next(packet));
        ASSERT_TRUE(reader.Broken());
        EXPECT_NE(reader.BreakReason().find(c.reason), std::string::npos) << reader.BreakReason();
        // The packet block is the last one, so damage counted from it or from the file's end must
        // be reported at or after its start.
        EXPECT_GE(reader.BreakOffset(), c.from == From::File ? 0 : packetAt);
    }
    // A packet block with no section header before it: not a pcapng file.
    Bytes headless(file.begin() + static_cast<std::ptrdiff_t>(interfaceAt), file.end());
    EXPECT_FALSE(pcapng::LooksLikePcapng(headless.data(), headless.size()));
    pcapng::Reader reader(headless.data(), headless.size());
    // No Next is needed: the constructor alone finds the missing section header.
    EXPECT_TRUE(reader.Broken());
    EXPECT_EQ(reader.BreakOffset(), 0u);
}

// ---- The link capture ----

TEST(PcapngLink, RecordHeaderCommentAndDirectionFollowTheRecord) {
    struct Case {
        pcapng::LinkRecord record;
        Bytes data;
        const char* comment;
        pcapng::Direction direction;
    };
    // The direction follows the kind even when the call failed: 'R' is inbound, 'W' outbound, 'C'
    // unknown. Connection 513 is 0x0201, so both bytes of that field are used and a swapped order
    // would show.
    const Case cases[] = {
        {{'R', true, 2, 0, 0}, {0x82, 0, 5, 0}, "connection 2: read", pcapng::Direction::Inbound},
        {{'R', false, 2, 0, 55}, {}, "connection 2: read", pcapng::Direction::Inbound},
        {{'W', false, 1, plat::NystCodeWrite, 21}, {2, 7, 9, 18}, "connection 1: write", pcapng::Direction::Outbound},
        {{'C', true, 1, plat::NystCodeIdentify, 0}, {0, 0x80}, "connection 1: identify", pcapng::Direction::Unknown},
        {{'C', true, 513, plat::NystCodeRelease, 0}, {}, "connection 513: release", pcapng::Direction::Unknown},
        {{'C', false, 0, 0x9C402024, 31}, {}, "control 0x9C402024", pcapng::Direction::Unknown},
    };
    Bytes file;
    pcapng::AppendLinkHeader(file, "liborbex32 test", 1735084441123456);
    // Offsets are kept, not pointers, since each append may move the vector's storage. Pointers
    // are formed only once the file is complete.
    std::vector<size_t> headers;
    for (const Case& c : cases) {
        // headers.size() is taken before push_back adds the new entry, so record i is stamped
        // start + i, as checked below.
        headers.push_back(pcapng::AppendLinkRecord(file, c.record, 1735084441123456 + headers.size(), c.data.data(),
                                                   static_cast<uint32_t>(c.data.size())));
    }
    pcapng::Reader reader(file.data(), file.size());
    uint64_t start = 0;
    // The start time travels only as text in the section comment. Its six decimals keep whole
    // microseconds, so parsing gives back the exact number.
    ASSERT_TRUE(pcapng::ParseLinkStart(reader.SectionComment(), start)) << reader.SectionComment();
    EXPECT_EQ(start, 1735084441123456u);
    EXPECT_EQ(reader.SectionComment(), "ORBEX32 link capture, started 2024-12-24 23:54:01.123456 UTC");
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.comment);
        pcapng::Packet packet;
        ASSERT_TRUE(reader.Next(packet)) << reader.BreakReason();
        EXPECT_EQ(packet.linkType, pcapng::LinkType);
        EXPECT_EQ(packet.data, file.data() + headers[i]);
        EXPECT_EQ(packet.comment, c.comment);
        EXPECT_EQ(packet.direction, c.direction);
        EXPECT_EQ(packet.micros, start + i);
        // The record header as documented: kind, result, connection, code, error, little-endian.
        const uint8_t* h = packet.data;
        // Must stop the test on a mismatch, as the checks below read the twelve header bytes
        // without looking at the length.
        ASSERT_EQ(packet.length, pcapng::LinkRecordHeaderSize + c.data.size());
        EXPECT_EQ(h[0], static_cast<uint8_t>(c.record.kind));
        EXPECT_EQ(h[1], c.record.ok ? 1 : 0);
        EXPECT_EQ(h[2] | (h[3] << 8), c.record.connection);
        Bytes header(h, h + 12);
        EXPECT_EQ(Get32(header, 4), c.record.code);
        EXPECT_EQ(Get32(header, 8), c.record.error);
        EXPECT_EQ(Bytes(h + 12, h + packet.length), c.data);
        pcapng::LinkRecord parsed;
        ASSERT_TRUE(pcapng::ParseLinkRecord(packet.data, packet.length, parsed));
        EXPECT_EQ(parsed.kind, c.record.kind);
        EXPECT_EQ(parsed.ok, c.record.ok);
        EXPECT_EQ(parsed.connection, c.record.connection);
        EXPECT_EQ(parsed.code, c.record.code);
        EXPECT_EQ(parsed.error, c.record.error);
    }
}

TEST(PcapngLink, WhatIsNotALinkRecordIsRefused) {
    pcapng::LinkRecord record;
    // Eleven bytes, one fewer than the record header, with a valid kind and result, so only the
    // length can be the cause of the refusal.
    const uint8_t shortRecord[] = {'R', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(pcapng::ParseLinkRecord(shortRecord, sizeof shortRecord, record));
    // Full length and a valid result, so the kind alone is wrong. In badResult it is the result
    // byte, which may only be 0 or 1.
    const uint8_t unknownKind[12] = {'X', 1};
    EXPECT_FALSE(pcapng::ParseLinkRecord(unknownKind, sizeof unknownKind, record));
    const uint8_t badResult[12] = {'R', 2};
    EXPECT_FALSE(pcapng::ParseLinkRecord(badResult, sizeof badResult, record));
    uint64_t start = 0;
    EXPECT_FALSE(pcapng::ParseLinkStart("", start));
    EXPECT_FALSE(pcapng::ParseLinkStart("a capture of something else", start));
    // The right opening words are not enough: what follows them must parse as a time.
    EXPECT_FALSE(pcapng::ParseLinkStart("ORBEX32 link capture, started yesterday", start));
}
