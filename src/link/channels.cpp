// Packet checksums: 8-bit additive sums, and the verification of a received
// packet against its checksum byte.
#include <cstddef>
#include <cstdint>

#include "link/link.h"

namespace lorq {

uint8_t NormalChecksum(int channel, int command, int parameter) {
    return static_cast<uint8_t>(channel + command + parameter);
}

// channel may be given with or without bit 7; byte 0 of the header has it set.
// The data are summed in runs of a fixed length, which the compiler turns
// into vector code: a 32767-byte filer block is verified several times faster
// than byte by byte.
uint8_t ExtendedChecksum(int channel, int command, uint16_t length, const unsigned char* data) {
    constexpr size_t Run = 64;
    unsigned sum = static_cast<unsigned>((channel | ExtendedPacketBit) + command + (length & 0xFF) + (length >> 8));
    size_t i = 0;
    for (; i + Run <= length; i += Run) {
        unsigned run = 0;
        for (size_t j = 0; j < Run; ++j) run += data[i + j];
        sum += run;
    }
    for (; i < length; ++i) sum += data[i];
    return static_cast<uint8_t>(sum);
}

}  // namespace lorq

// An rxLength of 0 marks a normal packet; otherwise the packet's data and then
// its checksum byte are in rxBuffer.
int LorqVerifyChecksum(int channel, int command, int parameter, int rxChecksum, int16_t* computed,
                       LorqChannel* table) {
    LorqChannel& record = table[channel];
    uint8_t expected;
    uint8_t received;
    if (record.rxLength == 0) {
        expected = lorq::NormalChecksum(channel, command, parameter);
        received = static_cast<uint8_t>(rxChecksum);
    } else {
        // A negative length or a missing buffer cannot have been received.
        if (record.rxLength < 0 || record.rxBuffer == nullptr) {
            *computed = 0;
            return 0;
        }
        uint16_t length = static_cast<uint16_t>(record.rxLength);
        expected = lorq::ExtendedChecksum(channel, command, length, record.rxBuffer);
        received = record.rxBuffer[length];
    }
    *computed = expected;
    if (expected != received) return 0;
    record.checksum = received;
    return 1;
}
