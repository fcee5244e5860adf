// Conversion of a link capture between its two file formats (docs/capture.md):
// ORBEXCAP, the library's own, and pcapng, which Wireshark and tshark read.
// Both carry the same records; a conversion there and back gives the same
// bytes again. Pure functions of the input's bytes, like the decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orbexdecode {

struct Conversion {
    std::vector<uint8_t> bytes;  // the capture in the other format
    size_t records = 0;
    // pcapng packets that are not of the link's type (other interfaces), left out.
    size_t skipped = 0;
    // The input breaks off (cut short, damaged) at breakOffset: the records
    // before the break are converted.
    bool broken = false;
    size_t breakOffset = 0;
    std::string breakReason;
};

// An ORBEXCAP capture as pcapng: a section and one interface of link type
// 147 (LINKTYPE_USER0) with one packet per record.
Conversion CaptureToPcapng(const uint8_t* data, size_t size);
// A pcapng capture of the link as ORBEXCAP, its times counted from the start
// its section header gives (else from its first packet).
Conversion PcapngToCapture(const uint8_t* data, size_t size);
// Whether the bytes are a pcapng file rather than an ORBEXCAP one.
bool IsPcapng(const uint8_t* data, size_t size);

}  // namespace orbexdecode
