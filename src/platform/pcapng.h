// pcapng, the capture file format Wireshark, tshark and capinfos read: the
// blocks a link capture needs (a section header, one interface description,
// enhanced packet blocks with a time stamp, a direction flag and a comment)
// appended to a byte buffer, and a reader of those blocks. Below them, how a
// record of the link capture (capture.h) is laid out as a packet of the
// link's own link-layer type. Pure code with no state and no I/O: the
// capture writer, orbex-decode and the tests share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat::pcapng {

// ---- Blocks ----

constexpr uint32_t SectionHeaderBlock = 0x0A0D0D0A;
constexpr uint32_t InterfaceDescriptionBlock = 1;
constexpr uint32_t EnhancedPacketBlock = 6;
constexpr uint32_t ByteOrderMagic = 0x1A2B3C4D;

// The packet data of an enhanced packet block start this far into the block.
constexpr size_t EnhancedPacketDataOffset = 28;

// epb_flags bits 0-1.
enum class Direction : uint8_t { Unknown = 0, Inbound = 1, Outbound = 2 };

// A section header (version 1.0, section length unknown) naming the
// application that wrote it (shb_userappl) and with a comment when given.
void AppendSectionHeader(std::vector<uint8_t>& out, std::string_view application, std::string_view comment);
// An interface description with its link-layer type, no snapshot limit, time
// stamps in microseconds (if_tsresol 6), its name (if_name) and, when given,
// a description (if_description).
void AppendInterface(std::vector<uint8_t>& out, uint16_t linkType, std::string_view name,
                     std::string_view description);
// An enhanced packet block on interface 0 at micros (microseconds since
// 1970 UTC). Its data are head followed by body, so that a caller's header
// need not be copied in front of the bytes first; epb_flags carries the
// direction unless it is Unknown, opt_comment the comment unless it is
// empty. Returns the offset in out where the packet data begin.
size_t AppendEnhancedPacket(std::vector<uint8_t>& out, uint64_t micros, const uint8_t* head, size_t headLength,
                            const uint8_t* body, size_t bodyLength, Direction direction, std::string_view comment);

// One packet of a pcapng file, with what its section says of its interface.
struct Packet {
    size_t offset = 0;          // of its block in the file
    uint32_t interface = 0;     // within its section
    uint16_t linkType = 0;      // of its interface
    uint64_t micros = 0;        // since 1970 UTC, from the interface's resolution and offset
    Direction direction = Direction::Unknown;
    std::string comment;        // the first opt_comment; "" without one
    const uint8_t* data = nullptr;
    uint32_t length = 0;        // captured length
};

// Walks the packets of a pcapng file, section by section, in either byte
// order. Blocks of other types are passed over. Stops, with the offset and
// the reason, at the first block that is cut short or malformed.
class Reader {
public:
    Reader(const uint8_t* data, size_t size);
    // false at the end of the file or where it breaks (see Broken()).
    bool Next(Packet& packet);
    bool Broken() const { return !reason_.empty(); }
    size_t BreakOffset() const { return breakOffset_; }
    const std::string& BreakReason() const { return reason_; }
    // The first section header's comment and application ("" without them).
    const std::string& SectionComment() const { return sectionComment_; }
    const std::string& Application() const { return application_; }

private:
    struct Interface {
        uint16_t linkType = 0;
        bool binary = false;      // if_tsresol: a power of 2 rather than of 10
        uint8_t exponent = 6;
        int64_t offsetSeconds = 0;  // if_tsoffset
    };
    bool Fail(size_t offset, std::string reason);
    // Reads the block at at_; true when it is a packet, now in packet.
    bool ReadBlock(Packet& packet);
    uint16_t U16(const uint8_t* p) const;
    uint32_t U32(const uint8_t* p) const;
    bool ReadSectionHeader(const uint8_t* block, size_t length, size_t offset);
    bool ReadInterface(const uint8_t* body, size_t length);
    bool ReadPacket(const uint8_t* body, size_t length, Packet& packet);
    uint64_t Micros(const Interface& interface, uint64_t stamp) const;

    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
    bool swapped_ = false;      // the section is big-endian
    bool inSection_ = false;
    bool firstSection_ = true;
    std::vector<Interface> interfaces_;
    std::string sectionComment_;
    std::string application_;
    size_t breakOffset_ = 0;
    std::string reason_;
};

// Whether the bytes begin as a pcapng file does (a section header block).
bool LooksLikePcapng(const uint8_t* data, size_t size);

// ---- The link capture in pcapng ----
//
// One interface, "orbex-link", of link-layer type 147 (LINKTYPE_USER0, the
// first of the types set aside for private use, DLT_USER0) and one enhanced
// packet block per record, stamped with the wall-clock time of the call. The
// packet data are a 12-byte record header, then the record's bytes; the
// header is the first 12 bytes of an ORBEXCAP record header (capture.h):
//
//   0  1  kind: 'R' bytes read from the device, 'W' written to it, 'C' another control code
//   1  1  result: 1 the call succeeded, 0 it failed
//   2  2  connection: the driver connection the call was made on, numbered from 1
//   4  4  control code (0 for 'R')
//   8  4  error code when the call failed, else 0
//
// all little-endian. epb_flags gives the direction (inbound for reads,
// outbound for writes, none for other control codes) and opt_comment names
// the connection and the call, for readers without the link's dissector.
// The section header's comment says when the capture started, so that the
// times relative to the start survive a conversion.

constexpr uint16_t LinkType = 147;
constexpr size_t LinkRecordHeaderSize = 12;
constexpr const char* LinkInterfaceName = "orbex-link";

struct LinkRecord {
    char kind = 0;          // 'R', 'W', 'C'
    bool ok = false;
    uint16_t connection = 0;
    uint32_t code = 0;
    uint32_t error = 0;
};

// The section header and the interface of a link capture that started at
// startMicros (microseconds since 1970 UTC).
void AppendLinkHeader(std::vector<uint8_t>& out, std::string_view application, uint64_t startMicros);
// One record at micros (since 1970 UTC); returns the offset in out of its
// record header, where a write's result can be filled in later.
size_t AppendLinkRecord(std::vector<uint8_t>& out, const LinkRecord& record, uint64_t micros, const uint8_t* data,
                        uint32_t length);
// "connection 2: read", "connection 1: identify", "connection 1: control 0x9C402024".
std::string LinkComment(const LinkRecord& record);
// The record header at the start of a link packet; false when the packet is
// shorter than the header or its kind or result is not one of the above.
bool ParseLinkRecord(const uint8_t* data, size_t length, LinkRecord& record);
// The start time the section comment of a link capture gives; false when the
// comment gives none.
bool ParseLinkStart(std::string_view comment, uint64_t& startMicros);

}  // namespace plat::pcapng
