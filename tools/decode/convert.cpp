// ORBEXCAP records to pcapng packets and back, through the block writer and
// reader the library's capture writer uses (platform/pcapng.h).
#include "convert.h"

#include <cinttypes>
#include <cstdio>

#include "decode.h"
#include "orbex32.h"
#include "platform/pcapng.h"

namespace orbexdecode {
namespace {

namespace pcapng = plat::pcapng;

// Appends the low bytes of value, lowest first, whatever the host's byte order: Put(out, 24, 2)
// appends 0x18 0x00.
void Put(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

std::string Application() { return std::string("orbex-decode ") + ORBEX_VERSION_STRING; }

}  // namespace

bool IsPcapng(const uint8_t* data, size_t size) { return pcapng::LooksLikePcapng(data, size); }

Conversion CaptureToPcapng(const uint8_t* data, size_t size) {
    Conversion conversion;
    CaptureReader reader(data, size);
    pcapng::AppendLinkHeader(conversion.bytes, Application(), reader.StartWallMicros());
    Record record;
    while (reader.Next(record)) {
        pcapng::LinkRecord link{record.kind, record.ok, record.connection, record.code, record.error};
        pcapng::AppendLinkRecord(conversion.bytes, link, reader.StartWallMicros() + record.micros, record.data,
                                 record.length);
        ++conversion.records;
    }
    // The records read before the break are already in the output, so a damaged capture still
    // gives a usable file along with the reason.
    if (reader.Broken()) {
        conversion.broken = true;
        conversion.breakOffset = reader.BreakOffset();
        conversion.breakReason = reader.BreakReason();
    }
    return conversion;
}

Conversion PcapngToCapture(const uint8_t* data, size_t size) {
    Conversion conversion;
    pcapng::Reader reader(data, size);
    uint64_t start = 0;
    bool startKnown = pcapng::ParseLinkStart(reader.SectionComment(), start);
    std::vector<uint8_t>& out = conversion.bytes;
    pcapng::Packet packet;
    bool first = true;
    for (char c : std::string("ORBEXCAP")) out.push_back(static_cast<uint8_t>(c));
    // The fixed header after the 8 magic bytes: version 1 at offset 8, header size 24 at offset
    // 10, four zero bytes at 12 and the start time at 16. The loop below patches offset 16, so
    // this layout must not shift.
    Put(out, 1, 2);
    Put(out, 24, 2);
    Put(out, 0, 4);
    Put(out, start, 8);
    while (reader.Next(packet)) {
        // Runs before the link type is looked at, so a first packet of another interface also sets
        // the start.
        if (first && !startKnown) {
            // Without the start, the times count from the first packet.
            start = packet.micros;
            for (int i = 0; i < 8; ++i) out[16 + i] = static_cast<uint8_t>(start >> (8 * i));
        }
        first = false;
        if (packet.linkType != pcapng::LinkType) {
            ++conversion.skipped;
            continue;
        }
        pcapng::LinkRecord link;
        if (!pcapng::ParseLinkRecord(packet.data, packet.length, link)) {
            conversion.broken = true;
            conversion.breakOffset = packet.offset;
            char reason[128];
            // An empty packet has no first byte to show, so the length is tested before data[0] is
            // read.
            snprintf(reason, sizeof reason, "packet of %" PRIu32 " bytes is not a link record (kind 0x%02X)",
                     packet.length, packet.length > 0 ? packet.data[0] : 0);
            conversion.breakReason = reason;
            return conversion;
        }
        // Unsigned subtraction: it relies on ParseLinkRecord having accepted the packet first,
        // since a length below the link header's size would wrap to a huge value.
        const uint32_t length = packet.length - static_cast<uint32_t>(pcapng::LinkRecordHeaderSize);
        out.push_back(static_cast<uint8_t>(link.kind));
        out.push_back(link.ok ? 1 : 0);
        Put(out, link.connection, 2);
        Put(out, link.code, 4);
        Put(out, link.error, 4);
        // A packet stamped before the start gets time 0; the plain unsigned difference would wrap.
        // With start 1000, a packet at 1500 is written as 500 and one at 900 as 0.
        Put(out, packet.micros > start ? packet.micros - start : 0, 8);
        Put(out, length, 4);
        out.insert(out.end(), packet.data + pcapng::LinkRecordHeaderSize, packet.data + packet.length);
        ++conversion.records;
    }
    if (reader.Broken()) {
        conversion.broken = true;
        conversion.breakOffset = reader.BreakOffset();
        conversion.breakReason = reader.BreakReason();
    }
    return conversion;
}

}  // namespace orbexdecode
