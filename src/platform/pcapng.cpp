// pcapng blocks written into a buffer and read back, and the link capture's
// records as packets of its own link-layer type.
#include "platform/pcapng.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <utility>

#include "platform/nyst.h"

namespace plat::pcapng {
namespace {

// Option codes count separately for each block type, so the same number can mean different things:
// 2 is a name in an interface block and the flags word in a packet block. OptionEnd and
// OptionComment hold in all of them.
constexpr uint16_t OptionEnd = 0;
constexpr uint16_t OptionComment = 1;
constexpr uint16_t SectionUserApplication = 4;
constexpr uint16_t InterfaceName = 2;
constexpr uint16_t InterfaceDescription = 3;
constexpr uint16_t InterfaceTimeResolution = 9;
constexpr uint16_t InterfaceTimeOffset = 14;
constexpr uint16_t PacketFlags = 2;

// Also the smallest possible block: ReadBlock relies on having these 12 bytes before it looks at
// the type, the length and the byte-order magic.
constexpr size_t BlockOverhead = 12;  // type, total length before and after the body
// No block of a link capture comes near this; a larger length is damage.
constexpr uint32_t MaxBlockLength = 16u << 20;

// The writers go byte by byte, so the output is little-endian on any host, matching the magic that
// AppendSectionHeader puts down in the same way.
void Put16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// Pads to a multiple of 4 counted from the start of out, not of the block. The two agree because
// Open pads before it notes the block's start.
void Pad(std::vector<uint8_t>& out) {
    while (out.size() % 4 != 0) out.push_back(0);
}

// The length field holds the unpadded size while the value is padded, so a reader has to round up
// to find the next option. A 1-byte value takes 8 bytes: 4 of header, 1 of value, 3 of padding.
// OptionEnd passes nullptr with length 0 and comes out as four zero bytes.
void PutOption(std::vector<uint8_t>& out, uint16_t code, const void* value, size_t length) {
    Put16(out, code);
    Put16(out, static_cast<uint16_t>(length));
    const auto* bytes = static_cast<const uint8_t*>(value);
    out.insert(out.end(), bytes, bytes + length);
    Pad(out);
}

void PutText(std::vector<uint8_t>& out, uint16_t code, std::string_view text) {
    // An option holds at most 65535 bytes; a longer text is cut there.
    if (!text.empty()) PutOption(out, code, text.data(), std::min<size_t>(text.size(), 0xFFFF));
}

// Opens a block at the end of out; Close fills in its length, which the
// block also carries after its body.
size_t Open(std::vector<uint8_t>& out, uint32_t type) {
    Pad(out);
    size_t start = out.size();
    Put32(out, type);
    // Placeholder for the length, patched by Close at start + 4. The returned start is an index
    // rather than a pointer because out may reallocate while the body grows.
    Put32(out, 0);
    return start;
}

void Close(std::vector<uint8_t>& out, size_t start) {
    Pad(out);
    // The + 4 counts the trailing length, which is not written yet. A packet of 14 data bytes
    // without flags or comment has 8 + 20 + 16 + 4 = 48 bytes here, so both length fields say 52.
    uint32_t length = static_cast<uint32_t>(out.size() - start + 4);
    Put32(out, length);
    for (int i = 0; i < 4; ++i) out[start + 4 + i] = static_cast<uint8_t>(length >> (8 * i));
}

uint32_t Le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Declared apart from its definition to carry the attribute, which lets the compiler check the
// arguments against the format string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts the text at 255 characters and still terminates it, so a long message is
    // shortened rather than overflowing.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Returns nullptr for a code without a name; LinkComment then shows the number in hex.
const char* ControlName(uint32_t code) {
    switch (code) {
        case NystCodeResync: return "resync";
        case NystCodeIdentify: return "identify";
        case NystCodeReset: return "reset";
        case NystCodeRelease: return "release";
        case NystCodeLock: return "lock";
        case NystCodeUnlock: return "unlock";
        default: return nullptr;
    }
}

}  // namespace

void AppendSectionHeader(std::vector<uint8_t>& out, std::string_view application, std::string_view comment) {
    size_t start = Open(out, SectionHeaderBlock);
    Put32(out, ByteOrderMagic);
    Put16(out, 1);
    Put16(out, 0);
    Put32(out, 0xFFFFFFFF);  // section length: not known while writing
    Put32(out, 0xFFFFFFFF);
    PutText(out, OptionComment, comment);
    PutText(out, SectionUserApplication, application);
    PutOption(out, OptionEnd, nullptr, 0);
    Close(out, start);
}

// Interfaces are numbered by their order within a section, so this has to follow
// AppendSectionHeader and come before the packets that refer to it.
void AppendInterface(std::vector<uint8_t>& out, uint16_t linkType, std::string_view name,
                     std::string_view description) {
    size_t start = Open(out, InterfaceDescriptionBlock);
    Put16(out, linkType);
    Put16(out, 0);
    Put32(out, 0);  // no snapshot length
    PutText(out, InterfaceName, name);
    PutText(out, InterfaceDescription, description);
    // The resolution is a negative power of ten: 6 means stamps in units of 10^-6 s, which is what
    // AppendEnhancedPacket is given.
    const uint8_t microseconds = 6;
    PutOption(out, InterfaceTimeResolution, &microseconds, 1);
    PutOption(out, OptionEnd, nullptr, 0);
    Close(out, start);
}

// The data is passed in two parts, so that a caller can put its own header before a payload
// without first joining them. The result is the index in out of the first data byte, which a
// caller could not take from out.size() beforehand because Open may pad.
size_t AppendEnhancedPacket(std::vector<uint8_t>& out, uint64_t micros, const uint8_t* head, size_t headLength,
                            const uint8_t* body, size_t bodyLength, Direction direction, std::string_view comment) {
    size_t start = Open(out, EnhancedPacketBlock);
    const uint32_t length = static_cast<uint32_t>(headLength + bodyLength);
    // Index 0 is the first interface of the section. Without an AppendInterface before it, Reader
    // refuses the packet.
    Put32(out, 0);  // interface
    // The stamp is stored as two words, high one first, even though each word is little-endian.
    Put32(out, static_cast<uint32_t>(micros >> 32));
    Put32(out, static_cast<uint32_t>(micros));
    // Captured length, then original length: equal, since nothing is cut off. Both leave out the
    // padding that follows the data.
    Put32(out, length);
    Put32(out, length);
    if (headLength > 0) out.insert(out.end(), head, head + headLength);
    if (bodyLength > 0) out.insert(out.end(), body, body + bodyLength);
    Pad(out);
    if (direction != Direction::Unknown) {
        uint8_t flags[4] = {static_cast<uint8_t>(direction), 0, 0, 0};
        PutOption(out, PacketFlags, flags, 4);
    }
    PutText(out, OptionComment, comment);
    PutOption(out, OptionEnd, nullptr, 0);
    Close(out, start);
    return start + EnhancedPacketDataOffset;
}

// ---- Reading ----

Reader::Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {
    if (!LooksLikePcapng(data, size)) {
        Fail(0, "not a pcapng file (it does not begin with a section header block)");
        return;
    }
    // The first section header at once, so that its comment is known before the first packet.
    Packet none;
    ReadBlock(none);
}

// Ends the reading: with at_ at the end, Next finds no more blocks, so the first failure's offset
// and reason stay. It returns false so that callers can fail and return in one statement.
bool Reader::Fail(size_t offset, std::string reason) {
    breakOffset_ = offset;
    reason_ = std::move(reason);
    at_ = size_;
    return false;
}

// swapped_ means that the section is big-endian, whatever the host is.
uint16_t Reader::U16(const uint8_t* p) const {
    return swapped_ ? static_cast<uint16_t>((p[0] << 8) | p[1]) : static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t Reader::U32(const uint8_t* p) const {
    return swapped_ ? (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3] : Le32(p);
}

// False means either a proper end or damage; the damage cases are those that went through Fail.
// ReadBlock also returns false for a block that is not a packet, hence the loop.
bool Reader::Next(Packet& packet) {
    while (at_ < size_) {
        if (ReadBlock(packet)) return true;
    }
    return false;
}

bool Reader::ReadBlock(Packet& packet) {
    const size_t left = size_ - at_;
    if (left < BlockOverhead) return Fail(at_, Format("block cut short (%zu bytes left of a block)", left));
    const uint8_t* block = data_ + at_;
    // A section header sets the byte order of everything up to the next one.
    if (Le32(block) == SectionHeaderBlock) {
        // Read with Le32 because swapped_ still describes the previous section. The block type
        // could be tested before the order is known because its bytes read the same both ways.
        uint32_t magic = Le32(block + 8);
        if (magic != ByteOrderMagic && magic != 0x4D3C2B1A) {
            return Fail(at_ + 8, Format("section header with byte-order magic 0x%08" PRIX32, magic));
        }
        swapped_ = magic != ByteOrderMagic;
    } else if (!inSection_) {
        return Fail(at_, "block before the first section header");
    }
    const uint32_t type = U32(block);
    const uint32_t length = U32(block + 4);
    if (length < BlockOverhead || length % 4 != 0 || length > MaxBlockLength) {
        return Fail(at_ + 4, Format("block length %" PRIu32 " is impossible", length));
    }
    if (length > left) return Fail(at_, Format("block cut short (%zu of %" PRIu32 " bytes)", left, length));
    // Comparing the two copies catches a damaged length before at_ moves on by it and lands in the
    // middle of other data.
    if (U32(block + length - 4) != length) {
        return Fail(at_ + length - 4, "block's trailing length differs from its leading one");
    }
    const size_t offset = at_;
    const uint8_t* body = block + 8;
    const size_t bodyLength = length - BlockOverhead;
    // Moves on before the body is parsed, so that a Fail below, which sets at_ to the end, is not
    // then pushed past it. Block types not handled below are skipped by this step alone.
    at_ += length;
    if (type == SectionHeaderBlock) {
        ReadSectionHeader(block, length, offset);
    } else if (type == InterfaceDescriptionBlock) {
        if (!ReadInterface(body, bodyLength)) Fail(offset, "interface description cut short");
    } else if (type == EnhancedPacketBlock) {
        // Clears what the previous packet left behind: ReadPacket takes a comment only while the
        // field is empty, and does not set a direction when there is no flags option. The offset
        // is set first because ReadPacket's failures are reported relative to it.
        packet = Packet{};
        packet.offset = offset;
        return ReadPacket(body, bodyLength, packet);
    }
    return false;
}

bool Reader::ReadSectionHeader(const uint8_t* block, size_t length, size_t offset) {
    // 28 bytes are 8 of type and length, 4 of magic, 4 of version, 8 of section length and the
    // 4-byte trailing length. The options begin at 24.
    if (length < 28) return Fail(offset, Format("section header block of %zu bytes (28 at least)", length));
    uint16_t major = U16(block + 12);
    if (major != 1) return Fail(offset + 12, Format("section of pcapng version %u; this reader reads version 1", major));
    inSection_ = true;
    // Interface numbers start again from 0 in each section, so a packet must not find an interface
    // of an earlier one.
    interfaces_.clear();
    const uint8_t* option = block + 24;
    const uint8_t* end = block + length - 4;
    while (option + 4 <= end) {
        uint16_t code = U16(option);
        uint16_t size = U16(option + 2);
        // An option that would run past the block ends the list without failing the block; what
        // was read before it is kept.
        if (code == OptionEnd || option + 4 + size > end) break;
        std::string text(reinterpret_cast<const char*>(option + 4), size);
        // The first comment of the first section is kept. Later sections, as in files joined
        // together, do not replace it.
        if (firstSection_ && code == OptionComment && sectionComment_.empty()) sectionComment_ = text;
        if (firstSection_ && code == SectionUserApplication) application_ = text;
        // Steps over the option's header and its padded value: a size of 5 moves on by 4 + 8 = 12.
        option += 4 + ((size + 3u) & ~3u);
    }
    firstSection_ = false;
    return true;
}

bool Reader::ReadInterface(const uint8_t* body, size_t length) {
    // Link type, a reserved half-word and the snapshot length make up the fixed 8 bytes; options
    // follow.
    if (length < 8) return false;
    Interface interface;
    interface.linkType = U16(body);
    const uint8_t* option = body + 8;
    const uint8_t* end = body + length;
    while (option + 4 <= end) {
        uint16_t code = U16(option);
        uint16_t size = U16(option + 2);
        if (code == OptionEnd || option + 4 + size > end) break;
        if (code == InterfaceTimeResolution && size >= 1) {
            // The top bit selects powers of two instead of ten, and the low seven bits are the
            // exponent: 0x8A means units of 2^-10 s, 9 means nanoseconds.
            interface.binary = (option[4] & 0x80) != 0;
            interface.exponent = option[4] & 0x7F;
        } else if (code == InterfaceTimeOffset && size >= 8) {
            // A 64-bit value in the section's byte order, so its high half comes first in a
            // big-endian section and second in a little-endian one. Packet stamps differ: their
            // high word comes first in both.
            uint64_t seconds = swapped_ ? (uint64_t{U32(option + 4)} << 32) | U32(option + 8)
                                        : (uint64_t{U32(option + 8)} << 32) | U32(option + 4);
            interface.offsetSeconds = static_cast<int64_t>(seconds);
        }
        option += 4 + ((size + 3u) & ~3u);
    }
    interfaces_.push_back(interface);
    return true;
}

// Converts a stamp in the interface's units to microseconds and adds the interface's offset. The
// 128-bit type leaves room for a full 64-bit stamp times a million.
uint64_t Reader::Micros(const Interface& interface, uint64_t stamp) const {
    unsigned __int128 micros = stamp;
    if (interface.binary) {
        // Multiplies before shifting to keep the fraction: with exponent 10, a stamp of 1024 gives
        // 1000000.
        micros = (micros * 1000000) >> std::min<unsigned>(interface.exponent, 127);
    } else if (interface.exponent < 6) {
        // Coarser than microseconds: with exponent 3, a stamp of 5 becomes 5000.
        for (unsigned i = interface.exponent; i < 6; ++i) micros *= 10;
    } else {
        // Finer than microseconds, rounded down: with exponent 9, a stamp of 1500 becomes 1. The
        // test for zero ends the loop early when the exponent is large.
        for (unsigned i = 6; i < interface.exponent && micros != 0; ++i) micros /= 10;
    }
    // In unsigned arithmetic: a negative offset wraps round to the same result.
    micros += static_cast<unsigned __int128>(static_cast<uint64_t>(interface.offsetSeconds)) * 1000000;
    // Keeping the low 64 bits completes the wrap: an offset of -1 s adds (2^64 - 1) * 1000000,
    // which here equals taking 1000000 away.
    return static_cast<uint64_t>(micros);
}

bool Reader::ReadPacket(const uint8_t* body, size_t length, Packet& packet) {
    if (length < 20) return Fail(packet.offset, "enhanced packet block cut short");
    packet.interface = U32(body);
    if (packet.interface >= interfaces_.size()) {
        return Fail(packet.offset + 8, Format("packet on interface %" PRIu32 ", which its section has not described",
                                              packet.interface));
    }
    const Interface& interface = interfaces_[packet.interface];
    packet.linkType = interface.linkType;
    packet.micros = Micros(interface, (uint64_t{U32(body + 4)} << 32) | U32(body + 8));
    packet.length = U32(body + 12);
    // Computed in size_t, since in 32 bits a length of 0xFFFFFFFF would round up to 0 and pass the
    // check below.
    const size_t padded = (size_t{packet.length} + 3) & ~size_t{3};
    if (padded > length - 20) {
        // The + 12 turns the body's length back into that of the whole block.
        return Fail(packet.offset + 20, Format("packet of %" PRIu32 " bytes in a block of %zu", packet.length, length + 12));
    }
    // Points into the input rather than at a copy, so the packet's data lasts only as long as the
    // buffer given to Reader.
    packet.data = body + 20;
    const uint8_t* option = body + 20 + padded;
    const uint8_t* end = body + length;
    while (option + 4 <= end) {
        uint16_t code = U16(option);
        uint16_t size = U16(option + 2);
        if (code == OptionEnd || option + 4 + size > end) break;
        // The low two bits of the flags word hold the direction, the same place where
        // AppendEnhancedPacket puts it.
        if (code == PacketFlags && size >= 4) packet.direction = static_cast<Direction>(U32(option + 4) & 3);
        if (code == OptionComment && packet.comment.empty()) {
            packet.comment.assign(reinterpret_cast<const char*>(option + 4), size);
        }
        option += 4 + ((size + 3u) & ~3u);
    }
    return true;
}

bool LooksLikePcapng(const uint8_t* data, size_t size) {
    return size >= 12 && Le32(data) == SectionHeaderBlock &&
           (Le32(data + 8) == ByteOrderMagic || Le32(data + 8) == 0x4D3C2B1A);
}

// ---- The link capture ----

void AppendLinkHeader(std::vector<uint8_t>& out, std::string_view application, uint64_t startMicros) {
    time_t seconds = static_cast<time_t>(startMicros / 1000000);
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    char started[64];
    strftime(started, sizeof started, "%Y-%m-%d %H:%M:%S", &utc);
    // ParseLinkStart reads the time back from this text, so the two formats must change together.
    // The microseconds are padded to six digits: 42 is written as .000042, not .42.
    std::string comment = Format("ORBEX32 link capture, started %s.%06u UTC", started,
                                 static_cast<unsigned>(startMicros % 1000000));
    AppendSectionHeader(out, application, comment);
    AppendInterface(out, LinkType, LinkInterfaceName, "ORBEX32 link: driver calls on the AI device");
}

size_t AppendLinkRecord(std::vector<uint8_t>& out, const LinkRecord& record, uint64_t micros, const uint8_t* data,
                        uint32_t length) {
    // The record header is kind, ok, connection (2 bytes), code (4) and error (4), little-endian;
    // ParseLinkRecord depends on this layout.
    uint8_t header[LinkRecordHeaderSize] = {static_cast<uint8_t>(record.kind), static_cast<uint8_t>(record.ok ? 1 : 0),
                                            static_cast<uint8_t>(record.connection),
                                            static_cast<uint8_t>(record.connection >> 8)};
    for (int i = 0; i < 4; ++i) {
        header[4 + i] = static_cast<uint8_t>(record.code >> (8 * i));
        header[8 + i] = static_cast<uint8_t>(record.error >> (8 * i));
    }
    // A control call is neither inbound nor outbound, and Unknown makes AppendEnhancedPacket leave
    // the flags option out.
    const Direction direction = record.kind == 'R'   ? Direction::Inbound
                                : record.kind == 'W' ? Direction::Outbound
                                                     : Direction::Unknown;
    return AppendEnhancedPacket(out, micros, header, sizeof header, data, data != nullptr ? length : 0, direction,
                                LinkComment(record));
}

std::string LinkComment(const LinkRecord& record) {
    std::string call;
    if (record.kind == 'R') {
        call = "read";
    } else if (record.kind == 'W') {
        call = "write";
    } else if (const char* name = ControlName(record.code)) {
        call = name;
    } else {
        call = Format("control 0x%08" PRIX32, record.code);
    }
    // Connection 0 gets no prefix; a reset on connection 3 reads "connection 3: reset".
    if (record.connection == 0) return call;
    return Format("connection %u: %s", record.connection, call.c_str());
}

// Checks everything it can reject before the first assignment, so record is unchanged when this
// returns false.
bool ParseLinkRecord(const uint8_t* data, size_t length, LinkRecord& record) {
    if (length < LinkRecordHeaderSize) return false;
    if (data[0] != 'R' && data[0] != 'W' && data[0] != 'C') return false;
    if (data[1] > 1) return false;
    record.kind = static_cast<char>(data[0]);
    record.ok = data[1] == 1;
    record.connection = static_cast<uint16_t>(data[2] | (data[3] << 8));
    // Le32 rather than the section's byte order: these bytes are packet data, which keeps its
    // layout whatever the order of the blocks around it.
    record.code = Le32(data + 4);
    record.error = Le32(data + 8);
    return true;
}

bool ParseLinkStart(std::string_view comment, uint64_t& startMicros) {
    size_t at = comment.find("started ");
    if (at == std::string_view::npos) return false;
    // sscanf needs a terminated string, which a string_view does not promise.
    std::string text(comment.substr(at + 8));
    struct tm utc {};
    unsigned micros = 0;
    int used = 0;
    // The count of 7 is reached before "UTC" is compared, so it alone would accept text without
    // it. %n is stored only once "UTC" has matched, so used stays 0 otherwise.
    if (sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%6u UTC%n", &utc.tm_year, &utc.tm_mon, &utc.tm_mday,
               &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &micros, &used) != 7 ||
        used == 0) {
        return false;
    }
    // struct tm counts years from 1900 and months from 0: 2024-03 becomes 124 and 2.
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    time_t seconds = timegm(&utc);
    // Covers timegm's failure value of -1 as well as times before 1970, which the unsigned result
    // cannot hold.
    if (seconds < 0) return false;
    startMicros = static_cast<uint64_t>(seconds) * 1000000 + micros;
    return true;
}

}  // namespace plat::pcapng
