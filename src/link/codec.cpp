// The link's packet framing: the sums over runs of bytes and the stream
// decoder (see codec.h; the header and encoding steps are inline there).
#include "link/codec.h"

#include <algorithm>

namespace lorq {

uint8_t Sum8(uint8_t seed, const unsigned char* bytes, size_t count) {
    constexpr size_t Run = 64;
    // The wide sum may wrap without harm: 256 divides its modulus, so the final cast still gives
    // the sum mod 256. Seed 250 and one byte 10 make 260, returned as 4.
    unsigned sum = seed;
    size_t i = 0;
    for (; i + Run <= count; i += Run) {
        unsigned run = 0;
        for (size_t j = 0; j < Run; ++j) run += bytes[i + j];
        sum += run;
    }
    for (; i < count; ++i) sum += bytes[i];
    return static_cast<uint8_t>(sum);
}

uint8_t ExtendedChecksum(int channel, int command, uint16_t length, const unsigned char* data) {
    // The two length bytes are added separately, as they lie on the wire: channel 2, command 5 and
    // length 0x0102 give 130 + 5 + 2 + 1 = 138.
    const auto header = static_cast<uint8_t>((channel | ExtendedPacketBit) + command + (length & 0xFF) + (length >> 8));
    return Sum8(header, data, length);
}

// ---- PacketDecoder ----

void PacketDecoder::Feed(const uint8_t* bytes, size_t count, uint64_t tag) {
    bytes_ = bytes;
    count_ = bytes == nullptr ? 0 : count;
    tag_ = tag;
}

bool PacketDecoder::Next(PacketEvent& event) {
    if (count_ == 0) return false;
    switch (phase_) {
        case Phase::Header:
            return TakeHeaderBytes(event);
        case Phase::Data: {
            // Never 0 here: this phase is entered only with data left, and count_ was checked
            // above. Ten data bytes fed as 4 and 6 give two events.
            const size_t take = std::min(dataLeft_, count_);
            StartEvent(event, EventKind::ExtendedData);
            event.data = bytes_;
            event.size = take;
            sum_ = Sum8(sum_, bytes_, take);
            bytes_ += take;
            count_ -= take;
            position_ += take;
            held_ += take;
            dataLeft_ -= take;
            if (dataLeft_ == 0) phase_ = Phase::Checksum;
            return true;
        }
        case Phase::Checksum: {
            StartEvent(event, EventKind::ExtendedEnd);
            // The received byte stays out of sum_, and the verdict must be taken before EndPacket
            // clears that sum.
            event.verdict = {*bytes_, sum_};
            ++bytes_;
            --count_;
            ++position_;
            EndPacket();
            return true;
        }
    }
    return false;
}

// Gathers header bytes; once the four are in, the event of the header. False
// when the piece ends first.
bool PacketDecoder::TakeHeaderBytes(PacketEvent& event) {
    // Noted before position_ moves, since the rest of the header may come in a later piece with
    // another tag.
    if (held_ == 0) {
        start_ = position_;
        origin_ = tag_;
    }
    const size_t take = std::min(PacketHeaderSize - held_, count_);
    std::copy(bytes_, bytes_ + take, headerBytes_ + held_);
    bytes_ += take;
    count_ -= take;
    position_ += take;
    held_ += take;
    if (held_ < PacketHeaderSize) return false;
    header_ = DecodeHeader(headerBytes_);
    if (!header_.extended()) {
        StartEvent(event, header_.kind == HeaderKind::Resync ? EventKind::Resync : EventKind::Normal);
        event.verdict = NormalVerdict(header_);
        EndPacket();
        return true;
    }
    StartEvent(event, EventKind::ExtendedHeader);
    sum_ = Sum8(0, headerBytes_, PacketHeaderSize);
    dataLeft_ = header_.length;
    // An extended packet of length 0 goes straight to its checksum byte, with no data event.
    phase_ = dataLeft_ > 0 ? Phase::Data : Phase::Checksum;
    return true;
}

// Overwrites the whole event, so callers set data, size or verdict only afterwards.
void PacketDecoder::StartEvent(PacketEvent& event, EventKind kind) const {
    event = PacketEvent{};
    event.kind = kind;
    event.header = header_;
    event.start = start_;
    event.origin = origin_;
}

void PacketDecoder::EndPacket() {
    phase_ = Phase::Header;
    held_ = 0;
    dataLeft_ = 0;
    sum_ = 0;
}

bool PacketDecoder::Finish(PacketEvent& event) const {
    if (held_ == 0) return false;
    event = PacketEvent{};
    event.kind = EventKind::Truncated;
    event.start = start_;
    event.origin = origin_;
    event.held = held_;
    // Until four bytes are in, header_ is still the previous packet's, so the raw bytes are handed
    // out instead. Past the header, length 10 cut after 3 data bytes gives held 7 and wanted 15.
    if (phase_ == Phase::Header) {
        std::copy(headerBytes_, headerBytes_ + held_, event.header.bytes.begin());
        event.wanted = PacketHeaderSize;
    } else {
        event.header = header_;
        event.wanted = header_.size();
    }
    return true;
}

void PacketDecoder::Reset() {
    bytes_ = nullptr;
    count_ = 0;
    EndPacket();
}

}  // namespace lorq
