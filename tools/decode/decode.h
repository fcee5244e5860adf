// Decoding of link captures (docs/capture.md) into packet lines, or into JSON
// Lines: the library behind orbex-decode, its tests and its fuzz target. Pure
// functions of the capture's bytes; any input, however broken, gives lines and
// a summary, never a crash, and every JSON line parses whatever the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orbexdecode {

// What each output record is. A record is also selected by the kind name
// "error" when something in it went wrong: a failed driver call, a checksum
// that does not verify, a boot image whose hash is wrong.
enum class Kind { Packet, Console, Boot, Driver, Lock };

// "packet", "console", "boot", "driver", "lock", and "error"; the names
// --kind takes.
const std::vector<std::string>& KindNames();

struct Options {
    bool times = true;       // a time column (seconds since the capture began)
    bool locks = false;      // also the driver's lock and unlock calls
    bool hex = false;        // a hex dump of each packet's and console line's data after its line
    bool json = false;       // one JSON object per line (JSON Lines) instead of text
    // Only records on these channels (console lines are channel 3; boot and
    // driver records have none); empty: all.
    std::vector<int> channels;
    // Only records of these kinds (KindNames()); empty: all. "lock" shows the
    // lock and unlock calls also without locks.
    std::vector<std::string> kinds;
    // The capture was converted from a file that broke off at this offset
    // (a pcapng file cut short): reported as the capture's break when the
    // converted records themselves are whole. Empty: no such break.
    std::string sourceBreakReason;
    size_t sourceBreakOffset = 0;
};

struct Summary {
    size_t records = 0;
    size_t packetsFromAi = 0;
    size_t packetsToAi = 0;
    size_t checksumFailures = 0;   // in either direction
    size_t failedCalls = 0;        // driver calls that returned failure
    size_t releaseEnds = 0;        // reads ended by a release: the normal end, not failures
    size_t bootBytes = 0;
    bool broken = false;           // the capture stops short of a whole record
    size_t breakOffset = 0;        // file offset where it broke
    std::string breakReason;
};

struct Result {
    std::vector<std::string> lines;  // text lines, or JSON lines with Options::json
    Summary summary;
};

Result Decode(const uint8_t* data, size_t size, const Options& options = {});

// ---- Pieces, exposed for the tests ----

// One record of a capture.
struct Record {
    size_t offset = 0;     // of its header in the file
    char kind = 0;         // 'R', 'W', 'C' (plat::CaptureKind)
    bool ok = false;
    uint16_t connection = 0;  // the driver connection of the call; 0: not known
    uint32_t code = 0;
    uint32_t error = 0;
    uint64_t micros = 0;
    const uint8_t* data = nullptr;
    uint32_t length = 0;
};

// Walks the records of a capture. Fails, with the offset and the reason, at
// the first thing that is not a whole, well-formed record.
class CaptureReader {
public:
    CaptureReader(const uint8_t* data, size_t size);
    bool HeaderOk() const { return headerOk_; }
    uint64_t StartWallMicros() const { return wallMicros_; }
    // false at the end of the capture or where it breaks (see Broken()).
    bool Next(Record& record);
    bool Broken() const { return !reason_.empty(); }
    size_t BreakOffset() const { return breakOffset_; }
    const std::string& BreakReason() const { return reason_; }

private:
    bool Fail(size_t offset, std::string reason);
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
    bool headerOk_ = false;
    uint64_t wallMicros_ = 0;
    size_t breakOffset_ = 0;
    std::string reason_;
};

// Text of the serial-comms report of command 31 (5 bytes).
std::string SerialCommsReport(const uint8_t* report, size_t length);

}  // namespace orbexdecode
