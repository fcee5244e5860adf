// The verification of a received packet against its checksum byte, from the
// channel's record; the sums themselves are the codec's (link/codec.h).
#include <cstddef>
#include <cstdint>

#include "link/link.h"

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
