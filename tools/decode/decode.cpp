// Capture records → the two byte streams of the link → packets → lines. The
// decoder keeps the host's running checksum of every channel as the library
// keeps it (the seed of each reply is the checksum byte of the request it
// answers; several packets of one reply chain; host commands start from 0;
// console characters chain until one arrives from the board), so each
// outgoing checksum is checked against what the board expects.
//
// Each output record is an Entry: its text and its JSON fields are made at the
// same place from the same values, and the entries are put out at the end in
// the order of their times. A console line or a boot image, whose end comes
// later than its start, takes its place when it starts and is filled in when
// it ends.
#include "decode.h"

#include <nlohmann/json.hpp>

#include "link/codec.h"
#include "orbex32.h"
#include "platform/capture.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

namespace orbexdecode {
namespace {

// The capture's format is platform/capture.h's; the control codes in its
// records are the driver's (platform/nyst.h).
using plat::CaptureFileField;
using plat::CaptureRecordField;
constexpr uint32_t CodeResync = plat::NystCodeResync;
constexpr uint32_t CodeIdentify = plat::NystCodeIdentify;
constexpr uint32_t CodeReset = plat::NystCodeReset;
constexpr uint32_t CodeRelease = plat::NystCodeRelease;
constexpr uint32_t CodeLock = plat::NystCodeLock;
constexpr uint32_t CodeUnlock = plat::NystCodeUnlock;
// The record kinds as plain char, the type in which Record holds its kind, so that they can be
// compared and used as case labels directly.
constexpr char ReadRecord = static_cast<char>(plat::CaptureKind::Read);
constexpr char WriteRecord = static_cast<char>(plat::CaptureKind::Write);
constexpr char ControlRecord = static_cast<char>(plat::CaptureKind::Control);

// The smallest header accepted. The file states its own header size, and a larger one is skipped
// over as a whole.
constexpr size_t FileHeaderMinimum = plat::CaptureFileHeaderSize;
constexpr size_t RecordHeaderSize = plat::CaptureRecordHeaderSize;
// No driver call moves more than a 16-bit count; anything far beyond is damage.
constexpr uint32_t MaxRecordLength = 1u << 20;
// Also the size of the decoder's channel table. A packet's channel is seven bits wide, so 104 to
// 127 can arrive and must be turned away before the table is indexed.
constexpr int ChannelCount = 104;
// Counts the characters of the line's text; line ends are not part of it.
constexpr size_t ConsoleLineLimit = 160;
// Boot bytes kept to check an image's hash; longer images are only counted.
constexpr size_t BootKeepLimit = 4u << 20;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// The top byte is widened to unsigned before the shift; as an int, a value of 0x80 or more would
// be shifted into the sign bit. The caller must have made sure that four bytes are there.
uint32_t Le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Le64(const uint8_t* p) { return (uint64_t{Le32(p + 4)} << 32) | Le32(p); }

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats twice: the first pass only measures, the second writes into a string of that size. A
// va_list cannot be used again after vsnprintf has walked it, hence the copy. The size + 1 lets
// the terminating zero fall on the string's own terminator, and a measuring error gives an empty
// string.
std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(nullptr, 0, format, again);
    va_end(again);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    return text;
}

// Printable text in quotes; other bytes as \xNN, so nothing from the capture
// can upset a terminal.
std::string Quote(const uint8_t* bytes, size_t count) {
    std::string out = "\"";
    for (size_t i = 0; i < count; ++i) {
        uint8_t c = bytes[i];
        if (c == '"') {
            out += "\\\"";
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += Format("\\x%02X", c);
        }
    }
    return out + "\"";
}

std::string Quote(const std::string& text) {
    return Quote(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Text up to the first zero byte.
std::string Text(const uint8_t* bytes, size_t count) {
    // Stops at count when there is no zero byte, so fields from the capture need not be
    // terminated.
    size_t end = 0;
    while (end < count && bytes[end] != 0) ++end;
    return std::string(reinterpret_cast<const char*>(bytes), end);
}

// Returns null for a number without a name, and StatusText then prints the number alone: 251 gives
// "status 251 (I/O error)", 3 gives "status 3".
const char* StatusName(int status) {
    switch (status) {
        case 0: return "ok";
        case 240: return "bad command";
        case 247: return "bad mode";
        case 248: return "no data";
        case 249: return "not open";
        case 250: return "already open";
        case 251: return "I/O error";
        default: return nullptr;
    }
}

std::string StatusText(int status) {
    const char* name = StatusName(status);
    return name != nullptr ? Format("status %d (%s)", status, name) : Format("status %d", status);
}

const char* HostCommandName(int command) {
    switch (command) {
        case 5: return "halt";
        case 12: return "boot file version";
        case 28: return "set parameter value";
        case 29: return "close";
        case 31: return "verify serial comms";
        default: return nullptr;
    }
}

std::string HostCommandText(int command) {
    const char* name = HostCommandName(command);
    return name != nullptr ? Format("command %d (%s)", command, name) : Format("command %d", command);
}

// Unlike the other name tables this one has a text for unlisted numbers too, so callers pass the
// result straight to %s without a null test.
const char* ErrorName(uint32_t error) {
    switch (error) {
        case 21: return "not ready";
        case 55: return "device gone";
        default: return "failure";
    }
}

// Null for an unlisted code; HandleControl tests for it first and shows such a call by its number
// in hex.
const char* ControlName(uint32_t code) {
    switch (code) {
        case CodeResync: return "resync";
        case CodeIdentify: return "identify";
        case CodeReset: return "reset";
        case CodeRelease: return "release";
        case CodeLock: return "lock";
        case CodeUnlock: return "unlock";
        default: return nullptr;
    }
}

// Shows at most limit bytes and marks the rest with dots: 01 02 03 with limit 2 gives "01 02 ...".
std::string HexBytes(const uint8_t* bytes, size_t count, size_t limit) {
    std::string out;
    for (size_t i = 0; i < count && i < limit; ++i) out += Format(i == 0 ? "%02X" : " %02X", bytes[i]);
    if (count > limit) out += " ...";
    return out;
}

// Contiguous lower-case hex, the form of JSON's "data".
std::string HexString(const uint8_t* bytes, size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * count);
    for (size_t i = 0; i < count; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

// One row of a dump as hexdump -C shows it: offset, 16 bytes in two groups
// of 8, then the bytes as ASCII between bars, '.' for what is not printable.
std::string DumpRow(const uint8_t* bytes, size_t count, size_t offset) {
    // Takes at most 16 bytes. A short last row is padded with three blanks for each missing byte,
    // so that its bars start in the same column as those of the full rows above.
    std::string out = Format("            %04zX: ", offset);
    for (size_t i = 0; i < 16; ++i) {
        if (i == 8) out += ' ';
        out += i < count ? Format("%02X ", bytes[i]) : "   ";
    }
    out += " |";
    for (size_t i = 0; i < count; ++i) out += bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.';
    return out + "|";
}

// The 32-bit FNV-1a hash: XOR first, then multiply, wrapping modulo 2^32. ImageText compares it
// with the hash in the boot image's header, so the order of the two steps and both constants must
// stay as they are.
uint32_t Fnv1a(const uint8_t* bytes, size_t count) {
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < count; ++i) {
        hash ^= bytes[i];
        hash *= 16777619u;
    }
    return hash;
}

// One packet cut out of a direction's stream. Where it spans several driver calls, its offset
// names the record it began in and its time the record that completed it.
struct Packet {
    bool fromAi = false;
    int channel = 0;  // byte 0 without bit 7
    bool extended = false;
    uint8_t header[4] = {0, 0, 0, 0};
    std::vector<uint8_t> data;
    uint8_t checksum = 0;
    lorq::ChecksumVerdict verdict;  // the checksum byte against the plain sum of the bytes it covers
    size_t offset = 0;     // file offset of the record holding its first byte
    uint64_t micros = 0;   // time of the record that completed it
    uint8_t code() const { return header[1]; }
    // The length field of an extended header, not the number of data bytes held; a normal packet
    // has no such field and gives 0.
    uint16_t length() const { return extended ? Le16(header + 2) : 0; }
};

// Cuts one direction's byte stream into packets with the link's codec; each
// record's bytes are fed as they come, tagged with the record's offset.
class Assembler {
public:
    explicit Assembler(bool fromAi) : fromAi_(fromAi) {}
    template <typename Sink>
    void Feed(const uint8_t* bytes, size_t count, size_t offset, uint64_t micros, Sink&& sink) {
        // One record may complete no packet, one or several, as driver calls need not end where
        // packets do. What is left over stays in decoder_ and packet_ until the next Feed, so the
        // records of one direction must be fed in file order.
        decoder_.Feed(bytes, count, offset);
        lorq::PacketEvent event;
        while (decoder_.Next(event)) {
            switch (event.kind) {
                case lorq::EventKind::Normal:
                // These two arrive whole in a single event, so the packet is begun and ended at
                // once; an extended packet is built up over a header, data and end events.
                case lorq::EventKind::Resync:
                    Begin(event);
                    End(event, micros, sink);
                    break;
                case lorq::EventKind::ExtendedHeader:
                    Begin(event);
                    break;
                case lorq::EventKind::ExtendedData:
                    // Appended rather than assigned, because the data of one packet can come in
                    // pieces when it is spread over several records.
                    packet_.data.insert(packet_.data.end(), event.data, event.data + event.size);
                    break;
                case lorq::EventKind::ExtendedEnd:
                    End(event, micros, sink);
                    break;
                case lorq::EventKind::Truncated:
                    break;
            }
        }
    }
    bool Pending() const { return decoder_.InPacket(); }
    // This and the next two getters describe the unfinished packet, so callers ask Pending first.
    size_t PendingBytes() const { return Cut().held; }
    size_t PendingOffset() const { return static_cast<size_t>(Cut().origin); }
    size_t Wanted() const { return Cut().wanted; }
    // Drops the decoder's half-read bytes and the half-built packet together; clearing just one
    // would join the rest of an old packet to a new one.
    void Clear() {
        decoder_.Reset();
        packet_ = Packet{};
    }

private:
    void Begin(const lorq::PacketEvent& event) {
        // Starts from a blank packet so that no data or verdict of the previous one can carry
        // over.
        packet_ = Packet{};
        packet_.fromAi = fromAi_;
        std::copy(event.header.bytes.begin(), event.header.bytes.end(), packet_.header);
        packet_.channel = event.header.channel;
        packet_.extended = event.header.extended();
        packet_.data.reserve(event.header.length);
        packet_.offset = static_cast<size_t>(event.origin);
    }
    template <typename Sink>
    void End(const lorq::PacketEvent& event, uint64_t micros, Sink& sink) {
        // The verdict is known once the last byte has arrived, so it is taken from the closing
        // event and not in Begin.
        packet_.verdict = event.verdict;
        packet_.checksum = event.verdict.received;
        packet_.micros = micros;
        sink(std::move(packet_));
        // The sink was given the packet by move; this puts the member back into a known, empty
        // state.
        packet_ = Packet{};
    }
    // The packet the stream ended in.
    lorq::PacketEvent Cut() const {
        // Asks the decoder afresh on each call and, being const, leaves its state alone, so the
        // getters can be called in any order.
        lorq::PacketEvent event;
        decoder_.Finish(event);
        return event;
    }
    bool fromAi_;
    lorq::PacketDecoder decoder_;
    Packet packet_;
};

// What the host knows about one channel.
struct ChannelState {
    uint8_t seed = 0;          // the host's running checksum
    // -1 stands for no request, or one the host dropped; the reply is then described as a reply
    // without a request.
    int request = -1;          // command of the AI request being answered
    // Set to 0 by each accepted request. FilerReply needs it for command 11, which is answered
    // three times.
    int replies = 0;           // replies sent to it so far
    // Compared with the bytes a read returns, to tell a short last block from a full one.
    int blockSize = 0;         // read: the size asked for
    std::string fileName;      // filer: the name of the last open
    std::string nextName;      // command 11: the name of the file opened next
};

// A console line being gathered from one-character packets, one object for each direction. For
// "ab" CR LF the text is "ab" while chars is 4 and bytes holds all four characters.
struct ConsoleLine {
    std::string text;
    std::vector<uint8_t> bytes;  // every character, line ends included
    size_t chars = 0;
    size_t bad = 0;            // characters whose checksum did not verify
    uint64_t micros = 0;
    size_t entry = 0;          // its place among the entries
    bool carriageReturn = false;  // ended by CR; a LF next is part of the same end
    // Goes by the characters received and not by the text, so a bare line end, whose text is
    // empty, still counts as a line and is put out.
    bool Empty() const { return chars == 0; }
};

using Json = nlohmann::ordered_json;

constexpr const char* FromAiArrow = "<-";
constexpr const char* ToAiArrow = "->";
constexpr const char* DriverArrow = "==";

// The string_view makes these comparisons go by content; two const char pointers would compare
// addresses.
const char* DirectionName(std::string_view arrow) {
    return arrow == FromAiArrow ? "from_ai" : arrow == ToAiArrow ? "to_ai" : "driver";
}

// These names appear in the JSON and are also what the kinds option is matched against in
// Selected, so a change here changes both.
const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::Packet: return "packet";
        case Kind::Console: return "console";
        case Kind::Boot: return "boot";
        case Kind::Driver: return "driver";
        case Kind::Lock: return "lock";
    }
    return "driver";
}

// One output record (see the top of the file).
struct Entry {
    Kind kind = Kind::Driver;
    uint64_t micros = 0;
    const char* arrow = DriverArrow;
    int channel = -1;          // -1: not on a channel
    bool error = false;
    // False for a place that is reserved but not yet filled; EmitEntries leaves such an entry out.
    bool filled = true;
    std::string text;          // the line after the time and the arrow
    std::vector<uint8_t> data;  // shown with --hex, and as "data" in JSON
    Json fields;
};

// A checksum byte and what the decoder makes of it.
struct Check {
    uint8_t sent = 0;
    uint8_t seed = 0;
    uint8_t expected = 0;
    bool known = true;         // false: a channel without a chain, only the byte is shown
    bool kernelResult = false;  // the kernel's own result form verified it
    // A checksum that cannot be judged counts as ok, so that a packet on an unknown channel is not
    // marked as an error.
    bool Ok() const { return !known || sent == expected; }

    // For example, a byte 0x5A sent with seed 0x10 where 0x5B was due gives "cs 0x5A seed 0x10
    // BAD, want 0x5B".
    std::string Text() const {
        if (!known) return Format("cs 0x%02X", sent);
        if (sent == expected) return Format("cs 0x%02X seed 0x%02X ok%s", sent, seed, kernelResult ? " (kernel result)" : "");
        return Format("cs 0x%02X seed 0x%02X BAD, want 0x%02X", sent, seed, expected);
    }

    void AddTo(Json& fields) const {
        // The byte itself is always given; the seed and the result are left out when there is
        // nothing to check against, so that a reader of the JSON does not take a missing check for
        // a passed one.
        fields["checksum"] = sent;
        if (!known) return;
        fields["seed"] = seed;
        fields["checksum_ok"] = sent == expected;
        if (sent != expected) fields["checksum_wanted"] = expected;
        if (kernelResult) fields["checksum_form"] = "kernel result";
    }
};

bool IsLockCall(const Record& record) {
    return record.kind == ControlRecord && (record.code == CodeLock || record.code == CodeUnlock);
}

bool IsGoneRead(const Record& record) {
    return record.kind == ReadRecord && !record.ok && record.error == plat::NystErrorDevNotExist;
}

// The reads that a release ended. Removing the link marks the receive
// thread's handle released and then releases the device; the thread's pending
// read comes back with 55 (device gone), recorded just before the release
// returns or just after it, with at most lock calls of other threads between.
// Offsets of those reads, in file order.
std::vector<size_t> ReadsEndedByRelease(const uint8_t* data, size_t size) {
    // A pass of its own over the whole capture, since whether a gone read is an ordinary failure
    // can depend on a record that follows it. It uses its own reader and leaves the decoder's
    // untouched.
    CaptureReader reader(data, size);
    std::vector<size_t> ended;
    std::vector<size_t> waiting;  // gone reads since the last other record
    bool afterRelease = false;
    Record record;
    while (reader.Next(record)) {
        if (IsGoneRead(record)) {
            (afterRelease ? ended : waiting).push_back(record.offset);
            continue;
        }
        // Lock calls neither end a run of gone reads nor clear afterRelease. In the order gone
        // read, lock, release, unlock, gone read, both reads are therefore taken as ended by the
        // release.
        if (IsLockCall(record)) continue;
        // Every other record decides anew whether the reads after it follow a release. Gone reads
        // that had a write between them and the release are forgotten by the clear below and
        // remain ordinary failures.
        afterRelease = record.kind == ControlRecord && record.code == CodeRelease;
        if (afterRelease) ended.insert(ended.end(), waiting.begin(), waiting.end());
        waiting.clear();
    }
    // Run walks this list with a single iterator alongside the records, which works only in
    // ascending order.
    std::sort(ended.begin(), ended.end());
    return ended;
}

class Decoder {
public:
    explicit Decoder(const Options& options) : options_(options) {}

    // Decodes the whole capture in one go: the two heading lines are put out at once, the entries
    // are gathered while the records are read, and Finish writes them out. The result is moved out
    // at the end, so a Decoder serves for one run.
    Result Run(const uint8_t* data, size_t size) {
        CaptureReader reader(data, size);
        if (reader.HeaderOk() && !options_.json) {
            Emit(Format("link capture, version 1; orbex-decode %s%s", ORBEX_VERSION_STRING, StartText(reader.StartWallMicros()).c_str()));
            Emit("<- from the AI   -> to the AI   == driver call");
        }
        const std::vector<size_t> releaseEnds = ReadsEndedByRelease(data, size);
        auto nextEnd = releaseEnds.begin();
        Record record;
        while (reader.Next(record)) {
            ++result_.summary.records;
            // Both lists run in file order, so comparing with the next offset alone is enough and
            // no search is needed.
            bool endedByRelease = nextEnd != releaseEnds.end() && *nextEnd == record.offset;
            if (endedByRelease) ++nextEnd;
            Handle(record, endedByRelease);
        }
        Finish(reader);
        return std::move(result_);
    }

private:
    // ---- Output ----

    void Emit(std::string line) { result_.lines.push_back(std::move(line)); }

    // A record in its place now; the reference lasts until the next Add or Reserve.
    Entry& Add(Kind kind, uint64_t micros, const char* arrow, int channel = -1) {
        Entry& entry = entries_.emplace_back();
        entry.kind = kind;
        entry.micros = micros;
        entry.arrow = arrow;
        entry.channel = channel;
        return entry;
    }

    // A place for a record that is filled in later; left out if it never is.
    size_t Reserve(Kind kind, uint64_t micros, const char* arrow, int channel = -1) {
        // Hands back an index and not a reference, because entries added before this one is filled
        // in may make the vector move its elements.
        Add(kind, micros, arrow, channel).filled = false;
        return entries_.size() - 1;
    }

    // A driver call, or a read or write that failed.
    void Call(Kind kind, uint64_t micros, const char* arrow, std::string text, Json fields, bool error) {
        Entry& entry = Add(kind, micros, arrow);
        entry.text = std::move(text);
        entry.fields = std::move(fields);
        entry.error = error;
    }

    static Json CallFields(const char* call, bool ok) { return Json{{"call", call}, {"ok", ok}}; }

    // ErrorName has a text for every number, so both fields are present for every failed call.
    static Json FailedCallFields(const char* call, uint32_t error) {
        Json fields = CallFields(call, false);
        fields["error_code"] = error;
        fields["error_name"] = ErrorName(error);
        return fields;
    }

    // An entry must pass both filters. Driver calls carry channel -1, so naming channels normally
    // hides them. Within the kinds one match is enough, and "error" matches an entry of any kind
    // that is marked as an error.
    bool Selected(const Entry& entry) const {
        const std::vector<int>& channels = options_.channels;
        if (!channels.empty() && std::find(channels.begin(), channels.end(), entry.channel) == channels.end()) return false;
        if (options_.kinds.empty()) return true;
        for (const std::string& kind : options_.kinds) {
            if (kind == KindName(entry.kind) || (kind == "error" && entry.error)) return true;
        }
        return false;
    }

    // Naming the kind "lock" turns the lock calls on by itself; otherwise that filter would find
    // nothing, as HandleControl makes no entries for them.
    bool ShowLocks() const {
        const std::vector<std::string>& kinds = options_.kinds;
        return options_.locks || std::find(kinds.begin(), kinds.end(), "lock") != kinds.end();
    }

    static std::string Dump(const Json& object) {
        // Bytes of the capture that are not UTF-8 become U+FFFD; "data" keeps them exactly.
        return object.dump(-1, ' ', false, Json::error_handler_t::replace);
    }

    // Goes through the entries in the order their places were taken, not the order they were
    // completed, so a console line appears where its first character arrived.
    void EmitEntries() {
        for (const Entry& entry : entries_) {
            if (!entry.filled || !Selected(entry)) continue;
            if (options_.json) {
                Json object{{"kind", KindName(entry.kind)}};
                if (options_.times) object["time_us"] = entry.micros;
                object["direction"] = DirectionName(entry.arrow);
                if (entry.channel >= 0) object["channel"] = entry.channel;
                // update takes nothing but an object, and a default Json is null. Whoever fills in
                // an entry must therefore set at least one field.
                object.update(entry.fields);
                object["error"] = entry.error;
                if (!entry.data.empty()) object["data"] = HexString(entry.data.data(), entry.data.size());
                Emit(Dump(object));
                continue;
            }
            std::string line = Time(entry.micros) + entry.arrow + "  " + entry.text;
            while (!line.empty() && line.back() == ' ') line.pop_back();
            Emit(std::move(line));
            if (options_.hex) {
                for (size_t at = 0; at < entry.data.size(); at += 16) {
                    Emit(DumpRow(entry.data.data() + at, std::min<size_t>(16, entry.data.size() - at), at));
                }
            }
        }
    }

    // Seconds and microseconds since the capture's start: 12345678 becomes 12.345678, the seconds
    // padded to six places so that the arrows line up.
    std::string Time(uint64_t micros) const {
        if (!options_.times) return "";
        return Format("%6" PRIu64 ".%06" PRIu64 "  ", micros / 1000000, micros % 1000000);
    }

    // Empty when times are switched off, when the start is 0 or when it cannot be converted.
    // EmitJsonSummary goes by this too and cuts its own value out of the text after "started ", so
    // the wording is shared by both.
    std::string StartText(uint64_t wallMicros) const {
        if (!options_.times || wallMicros == 0) return "";
        time_t seconds = static_cast<time_t>(wallMicros / 1000000);
        struct tm utc;
        if (gmtime_r(&seconds, &utc) == nullptr) return "";
        char text[64];
        strftime(text, sizeof text, ", started %Y-%m-%d %H:%M:%S UTC", &utc);
        return text;
    }

    void EmitPacket(const Packet& packet, const Check& check, const std::string& meaning) {
        Entry& entry = Add(Kind::Packet, packet.micros, packet.fromAi ? FromAiArrow : ToAiArrow, packet.channel);
        Json& fields = entry.fields;
        fields["form"] = packet.extended ? "extended" : "normal";
        std::string code;
        // Requests carry a command in byte 1 and answers a status. The AI asks on all channels but
        // the command channel, where the host asks. So channel 1 from the AI shows a command and
        // channel 1 to the AI a status, while on channel 2 it is the other way round.
        bool statusByte = !packet.fromAi ? packet.channel != CommandChannelNumber : packet.channel == CommandChannelNumber;
        // No handler gives byte 1 a meaning on these channels, so it is shown as a bare byte.
        if (packet.channel == 0 || packet.channel >= ChannelCount) {
            code = Format("byte 0x%02X", packet.code());
            fields["byte"] = packet.code();
        } else {
            code = Format(statusByte ? "status %u" : "cmd %u", packet.code());
            fields[statusByte ? "status" : "command"] = packet.code();
        }
        fields["length"] = packet.length();
        check.AddTo(fields);
        fields["meaning"] = meaning;
        entry.text = Format("ch %-3d %-6s %-10s len %-5u %-28s ", packet.channel, packet.extended ? "ext" : "normal",
                            code.c_str(), packet.length(), check.Text().c_str()) +
                     meaning;
        entry.error = !check.Ok();
        // Copied only where it will be shown; the text form without the dump spares the memory.
        if (options_.hex || options_.json) entry.data = packet.data;
    }

    // The checksum sent against the one the decoder expects; a mismatch counts.
    Check Verify(uint8_t sent, uint8_t seed, uint8_t expected) {
        // The one place where packet checksums are added to the failure count. Checks that are not
        // to count, those of an unknown channel or a kernel result, are built without it.
        Check check{sent, seed, expected};
        if (sent != expected) ++result_.summary.checksumFailures;
        return check;
    }

    // ---- Records ----

    void Handle(const Record& record, bool endedByRelease) {
        // Refused writes are gathered into one entry. Any other record closes the group before it
        // makes an entry of its own, which keeps the entries in the order of their times.
        if (!(record.kind == WriteRecord && !record.ok)) FlushRefusals();
        if (endedByRelease) {
            // A read ended by a release is part of a normal shutdown, so it is counted apart from
            // the failed calls. Every refused write counts here by itself, though a run of them
            // shares one entry.
            ++result_.summary.releaseEnds;
        } else if (!record.ok) {
            ++result_.summary.failedCalls;
        }
        switch (record.kind) {
            case ReadRecord: HandleRead(record, endedByRelease); break;
            case WriteRecord: HandleWrite(record); break;
            default: HandleControl(record); break;
        }
    }

    void HandleRead(const Record& record, bool endedByRelease) {
        if (!record.ok) {
            Json fields = FailedCallFields("read", record.error);
            if (endedByRelease) fields["ended_by_release"] = true;
            // The line is shown either way, but a read that the release ended is not marked as an
            // error and so does not show up under the kind "error".
            Call(Kind::Driver, record.micros, FromAiArrow,
                 Format("read %s: error %u (%s)", endedByRelease ? "ended by the release" : "failed", record.error,
                        ErrorName(record.error)),
                 std::move(fields), !endedByRelease);
            return;
        }
        // A successful read closes the image if it is still open. This matters for images without
        // a known length, which BootBytes cannot end by itself.
        if (boot_) EndBoot(record.micros);
        fromAi_.Feed(record.data, record.length, record.offset, record.micros,
                     [this](Packet packet) { FromAi(packet); });
    }

    void HandleWrite(const Record& record) {
        if (!record.ok) {
            // A write of another length starts a new group. Three refused writes of 1024 bytes and
            // one of 8 give two entries, the first reading "write of 1024 bytes refused 3 times".
            if (refusals_ > 0 && refusedLength_ != record.length) FlushRefusals();
            // The group is shown at the time of its first refusal, although its entry is made only
            // when it closes.
            if (refusals_ == 0) refusedMicros_ = record.micros;
            ++refusals_;
            refusedLength_ = record.length;
            refusedError_ = record.error;
            return;
        }
        // After a reset the board takes boot bytes first. The image may end within a write, and
        // what is left over is already link traffic, so only that part is fed to the assembler.
        size_t used = 0;
        if (boot_) used = BootBytes(record);
        if (used < record.length) {
            toAi_.Feed(record.data + used, record.length - used, record.offset, record.micros,
                       [this](Packet packet) { ToAi(packet); });
        }
    }

    void FlushRefusals() {
        if (refusals_ == 0) return;
        Json fields = FailedCallFields("write", refusedError_);
        fields["length"] = refusedLength_;
        fields["times"] = refusals_;
        Call(Kind::Driver, refusedMicros_, ToAiArrow,
             Format("write of %u bytes refused %zu time%s: error %u (%s)", refusedLength_, refusals_,
                    refusals_ == 1 ? "" : "s", refusedError_, ErrorName(refusedError_)),
             std::move(fields), true);
        // A count of 0 is what marks the group as closed; the other refusal fields are overwritten
        // when the next one begins.
        refusals_ = 0;
    }

    void HandleControl(const Record& record) {
        const char* name = ControlName(record.code);
        if (name == nullptr) {
            Json fields = CallFields("control", record.ok);
            fields["code"] = record.code;
            Call(Kind::Driver, record.micros, DriverArrow,
                 Format("control 0x%08X%s", record.code, record.ok ? "" : " failed"), std::move(fields), !record.ok);
            return;
        }
        const bool lock = IsLockCall(record);
        // Returns without an entry, but Handle has already counted the record and, where it
        // failed, the failure.
        if (lock && !ShowLocks()) return;
        const Kind kind = lock ? Kind::Lock : Kind::Driver;
        if (!record.ok) {
            Call(kind, record.micros, DriverArrow,
                 Format("%s failed: error %u (%s)", name, record.error, ErrorName(record.error)),
                 FailedCallFields(name, record.error), true);
            return;
        }
        if (record.code == CodeIdentify) {
            // A missing answer byte is read as 0, so short answers do not lead to reads past the
            // record.
            uint8_t byte0 = record.length > 0 ? record.data[0] : 0;
            uint8_t byte1 = record.length > 1 ? record.data[1] : 0;
            const char* transputer = byte0 == 0 ? "T800" : byte0 == 0x21 ? "other" : "T425";
            // Bit 7 is left out of the judgement: 0x00 and 0x80 are both ok, 0x01 and 0x81 are
            // bad.
            const bool statusOk = (byte1 & ~0x80u) == 0;
            Json fields = CallFields(name, true);
            fields["answer"] = {byte0, byte1};
            fields["transputer"] = transputer;
            fields["answer_status_ok"] = statusOk;
            Call(kind, record.micros, DriverArrow,
                 Format("identify: answer 0x%02X 0x%02X (%s, %s)", byte0, byte1, transputer,
                        statusOk ? "status ok" : "status bad"),
                 std::move(fields), false);
            return;
        }
        if (record.code == CodeReset) {
            // A reset in the middle of a download ends the earlier image first; StartBoot wipes
            // the bytes and counts its entry is made from.
            if (boot_) EndBoot(record.micros);
            StartBoot();
        }
        Call(kind, record.micros, DriverArrow, name, CallFields(name, true), false);
    }

    // ---- Boot download ----

    void StartBoot() {
        // From here until EndBoot, successful writes go to BootBytes instead of the packet
        // assembler.
        boot_ = true;
        bootBytes_.clear();
        bootCount_ = 0;
        bootBlocks_ = 0;
        bootExpected_.reset();
        // The reset board knows nothing of a half-sent packet, of running checksums, open files or
        // an unanswered command. Keeping any of these would give false checksum failures and wrong
        // descriptions for the first packets after the boot.
        toAi_.Clear();
        for (ChannelState& channel : channels_) channel = ChannelState{};
        hostCommand_ = -1;
    }

    // Takes the boot image's share of a write; returns the bytes used.
    size_t BootBytes(const Record& record) {
        // The entry's place and time are taken at the first block, so that the image is listed
        // where its download began, though its text is known only at the end.
        if (bootCount_ == 0) {
            bootMicros_ = record.micros;
            bootEntry_ = Reserve(Kind::Boot, record.micros, ToAiArrow);
        }
        size_t take = record.length;
        // Once the length is known, a write gives the image no more than it still lacks. EndBoot
        // runs as soon as the count reaches the length, so the difference cannot go below zero
        // here.
        if (bootExpected_) take = std::min<size_t>(take, *bootExpected_ - bootCount_);
        // Beyond BootKeepLimit the bytes are counted but not stored; the inner min keeps the
        // remaining room from going negative.
        size_t keep = std::min(take, BootKeepLimit - std::min(BootKeepLimit, bootBytes_.size()));
        bootBytes_.insert(bootBytes_.end(), record.data, record.data + keep);
        bootCount_ += take;
        ++bootBlocks_;
        // The length can be read once the 16 header bytes are in, which may take several small
        // writes. With a script of 1000 bytes, 1016 are expected: of two writes of 512 bytes the
        // second gives 504 to the image and 8 to the link.
        if (!bootExpected_ && bootBytes_.size() >= 16 && std::equal(bootBytes_.begin(), bootBytes_.begin() + 4, "ORBF")) {
            bootExpected_ = 16 + size_t{Le32(&bootBytes_[8])};
            if (bootCount_ > *bootExpected_) {
                // The first block already held more than the image: the rest is link traffic.
                size_t over = bootCount_ - *bootExpected_;
                // The excess lies wholly in this write: fewer than 16 bytes had come before it,
                // and the expected length is at least 16.
                take -= over;
                bootCount_ = *bootExpected_;
            }
        }
        // An image without the ORBF mark has no expected length and stays open until a successful
        // read, the next reset or the end of the capture.
        if (bootExpected_ && bootCount_ >= *bootExpected_) EndBoot(record.micros);
        return take;
    }

    // The time passed in is not used, as the entry keeps that of its first block; Finish can
    // therefore pass 0.
    void EndBoot(uint64_t) {
        boot_ = false;
        // A reset that no download followed has reserved no entry, so bootEntry_ must not be used.
        if (bootBlocks_ == 0) return;
        result_.summary.bootBytes += bootCount_;
        Entry& entry = entries_[bootEntry_];
        entry.filled = true;
        entry.micros = bootMicros_;
        entry.fields["bytes"] = bootCount_;
        entry.fields["blocks"] = bootBlocks_;
        entry.text = Format("boot image: %zu bytes in %zu block%s", bootCount_, bootBlocks_,
                            bootBlocks_ == 1 ? "" : "s") +
                     ImageText(entry);
        bootBlocks_ = 0;
    }

    // What the image's header says; also its JSON fields, and a wrong hash as the entry's error.
    std::string ImageText(Entry& entry) const {
        Json& fields = entry.fields;
        // Without a full header and the ORBF mark nothing in the bytes can be interpreted, so just
        // the first eight are shown, or nothing when none were kept.
        if (bootBytes_.size() < 16 || !std::equal(bootBytes_.begin(), bootBytes_.begin() + 4, "ORBF")) {
            if (bootBytes_.empty()) return "";
            fields["first_bytes"] = HexString(bootBytes_.data(), std::min<size_t>(8, bootBytes_.size()));
            return "; first bytes " + HexBytes(bootBytes_.data(), bootBytes_.size(), 8);
        }
        // The header as read here: the mark in bytes 0 to 3, the version in 4, the kind in 5, the
        // script's length in 8 to 11 and its hash in 12 to 15. The script starts at 16.
        const uint8_t* header = bootBytes_.data();
        uint8_t kind = header[5];
        const char* kindName = kind == 1 ? "T800" : kind == 2 ? "other" : kind == 3 ? "T425" : "unknown kind";
        uint32_t length = Le32(header + 8);
        fields["image"] = "ORBF";
        fields["image_version"] = header[4];
        fields["transputer"] = kindName;
        fields["script_bytes"] = length;
        std::string text = Format("; ORBF image version %u for %s, script %u bytes", header[4], kindName, length);
        // The hash is checked only when the whole script was kept. The size is known to be 16 or
        // more here, so the subtraction cannot wrap. An image that arrived in full but went beyond
        // BootKeepLimit meets neither this condition nor the next and gets no verdict.
        if (bootBytes_.size() - 16 >= length) {
            const bool hashOk = Fnv1a(header + 16, length) == Le32(header + 12);
            fields["hash_ok"] = hashOk;
            entry.error = !hashOk;
            text += hashOk ? ", hash ok" : ", hash WRONG";
        } else if (bootCount_ < 16 + size_t{length}) {
            fields["cut_short"] = true;
            fields["image_bytes_wanted"] = 16 + size_t{length};
            text += Format(", cut short (%zu of %zu bytes)", bootCount_, 16 + size_t{length});
        }
        return text;
    }

    // ---- Packets from the AI ----

    void FromAi(const Packet& packet) {
        ++result_.summary.packetsFromAi;
        int channel = packet.channel;
        // Requests from the AI are summed from 0, so the plain sum is what their checksum byte
        // must equal; the chain begins with the reply.
        const uint8_t sum = packet.verdict.plain;
        if (channel == EngConChannelNumber) {
            // The host does not check console characters; their sum is shown all the same.
            channels_[channel].seed = 0;
            AddConsole(consoleIn_, FromAiArrow, packet, sum == packet.checksum);
            return;
        }
        if (channel == 0 || channel >= ChannelCount) {
            // A normal packet whose four bytes are all zero but for bit 7 of the first is what the
            // host takes as a sign that it has lost its place in the stream.
            std::string meaning = channel == 0 && !packet.extended && packet.header[1] == 0 &&
                                          packet.header[2] == 0 && packet.header[3] == 0
                                      ? "zero header: framing lost, the host resyncs"
                                      : channel == 0 ? "channel 0: no handler"
                                                     : "no such channel: the host drops it";
            EmitPacket(packet, Verify(packet.checksum, 0, sum), meaning);
            return;
        }
        ChannelState& state = channels_[channel];
        // Kept because FilerRequest changes the file names and block size while it describes the
        // packet, before it is decided whether the host accepts it.
        ChannelState before = state;
        Check checksum = Verify(packet.checksum, 0, sum);
        std::string meaning = channel == KernelChannelNumber ? KernelRequest(packet)
                              : channel == CommandChannelNumber ? CommandResponse(packet)
                                                                 : FilerRequest(packet, state);
        if (packet.checksum != sum) {
            // The host drops the packet: nothing it said takes effect.
            state = before;
            // With no request on record and a seed of 0, a reply that follows anyway is reported
            // as a reply without a request.
            state.seed = 0;
            state.request = -1;
            meaning += "; dropped by the host";
            if (channel == CommandChannelNumber) hostCommand_ = -1;
        } else {
            // The request's checksum byte becomes the seed of the first reply, and ToAi carries
            // the chain on from there.
            state.seed = packet.checksum;
            state.request = packet.code();
            state.replies = 0;
        }
        EmitPacket(packet, checksum, meaning);
    }

    std::string KernelRequest(const Packet& packet) {
        switch (packet.code()) {
            case 1: return "close all files";
            case 4: return "date/time request";
            case 5:
                return packet.data.empty() ? "message, empty"
                                           : "message " + Quote(packet.data.data(), packet.data.size());
            default: return Format("unknown kernel request %u", packet.code());
        }
    }

    std::string CommandResponse(const Packet& packet) {
        // Host commands are taken one at a time: HostCommand notes the number and this answer uses
        // it up, so a second answer is shown as having no command outstanding.
        std::string text = hostCommand_ < 0 ? std::string("response with no command outstanding")
                                            : "response to " + HostCommandText(hostCommand_);
        text += ": " + StatusText(packet.code());
        if (packet.extended && !packet.data.empty()) {
            if (hostCommand_ == 31) {
                text += "; " + SerialCommsReport(packet.data.data(), packet.data.size());
            } else if (hostCommand_ == 12) {
                text += ", version " + Quote(Text(packet.data.data(), packet.data.size()));
            } else {
                text += ", data " + HexBytes(packet.data.data(), packet.data.size(), 16);
            }
        }
        hostCommand_ = -1;
        return text;
    }

    std::string NameFromOpen(const Packet& packet) const {
        // The first data byte is the mode, and the name runs from the second to a zero byte or the
        // end of the data.
        if (packet.data.size() < 1) return "";
        return Text(packet.data.data() + 1, packet.data.size() - 1);
    }

    std::string FilerRequest(const Packet& packet, ChannelState& state) {
        // Besides describing the request this records what later packets are explained by: the
        // name for the following requests on the channel and the block size for the read's reply.
        // FromAi undoes these changes when the checksum is wrong.
        const std::vector<uint8_t>& data = packet.data;
        size_t n = data.size();
        switch (packet.code()) {
            case 1: {
                if (n == 0) return "open without a name";
                state.fileName = NameFromOpen(packet);
                return "open " + Quote(state.fileName) + Format(" mode %d", static_cast<int8_t>(data[0]));
            }
            case 2:
                state.fileName.clear();
                return Format("open a temporary file, mode %u", packet.header[2]);
            case 3: return "close" + OnFile(state);
            case 4: return "close and delete" + OnFile(state);
            case 5:
                // Read as a signed 16-bit number, so the bytes FF FF give -1 and not 65535.
                state.blockSize = n >= 2 ? static_cast<int16_t>(Le16(data.data())) : 0;
                return n >= 2 ? Format("read a block of %d bytes", state.blockSize) + OnFile(state)
                              : "read without a block size";
            case 6: return Format("write %zu bytes", n) + ToFile(state);
            case 7: {
                if (n != 4) return Format("seek with %zu data bytes (4 wanted)", n);
                int32_t offset = static_cast<int32_t>(Le32(data.data()));
                // -1 and -2 are not offsets but orders of their own, so they are told apart before
                // a position is printed.
                if (offset == -1) return "seek to the end" + OnFile(state);
                if (offset == -2) return "seek: stay where it is" + OnFile(state);
                return Format("seek to %d", offset) + OnFile(state);
            }
            case 8: return "tell the position" + OnFile(state);
            case 9: return "report the status" + OnFile(state);
            case 10: return "create directory " + Quote(Text(data.data(), n));
            case 11: {
                // The old name is still needed for the write and the close, so the new one waits
                // in nextName until the third reply.
                state.nextName = NameFromOpen(packet);
                std::string text = Format("write %zu bytes", n) + ToFile(state) + ", close, then open " +
                                   Quote(state.nextName);
                if (n > 0) text += Format(" mode %d", static_cast<int8_t>(data[0]));
                return text;
            }
            default: return Format("unknown filer request %u", packet.code());
        }
    }

    static std::string OnFile(const ChannelState& state) {
        return state.fileName.empty() ? "" : " on " + state.fileName;
    }
    static std::string ToFile(const ChannelState& state) {
        return state.fileName.empty() ? "" : " to " + state.fileName;
    }

    // ---- Packets to the AI ----

    void ToAi(const Packet& packet) {
        ++result_.summary.packetsToAi;
        int channel = packet.channel;
        if (channel >= ChannelCount) {
            Check checksum;
            checksum.sent = packet.checksum;
            // There is no state for such a channel and so no seed to check against. Leaving here
            // also keeps the channel number from indexing the table.
            checksum.known = false;
            EmitPacket(packet, checksum, "no such channel");
            return;
        }
        ChannelState& state = channels_[channel];
        // Host commands start their sum from 0; everything else chains.
        uint8_t seed = channel == CommandChannelNumber ? 0 : state.seed;
        // The sum of the covered bytes was taken while the packet was assembled; the seed is added
        // only here, as it depends on the channel's history and not on the packet.
        const uint8_t expected = packet.verdict.Seeded(seed);
        Check checksum;
        // A normal reply on the kernel channel that misses the usual sum gets a second try: the
        // same result is encoded in the kernel's own form, and its last byte is compared with the
        // one sent.
        if (!packet.extended && channel == KernelChannelNumber && packet.checksum != expected &&
            packet.checksum == lorq::EncodeKernelResult(packet.code(), packet.header[2], seed)[3]) {
            // Sent and expected are made equal so that the check passes and nothing is added to
            // the failure count; the flag keeps the difference visible in the output.
            checksum = Check{packet.checksum, seed, packet.checksum};
            checksum.kernelResult = true;
        } else {
            checksum = Verify(packet.checksum, seed, expected);
        }
        // Whatever the decoder expected, the host's field now holds what it sent.
        state.seed = packet.checksum;
        // Comes after the seed was updated, so that the next console character is checked against
        // this one's checksum byte.
        if (channel == EngConChannelNumber) {
            AddConsole(consoleOut_, ToAiArrow, packet, packet.checksum == expected);
            return;
        }
        std::string meaning;
        if (channel == CommandChannelNumber) {
            meaning = HostCommand(packet);
        } else if (channel == KernelChannelNumber) {
            meaning = KernelReply(packet, state);
        } else if (channel == 0) {
            meaning = "channel 0";
        } else {
            meaning = FilerReply(packet, state);
        }
        // Raised only after the reply was described, so FilerReply sees 0 for the first answer to
        // a request.
        ++state.replies;
        EmitPacket(packet, checksum, meaning);
    }

    std::string HostCommand(const Packet& packet) {
        // Kept until the board's response arrives, for CommandResponse to name the command it
        // answers.
        hostCommand_ = packet.code();
        std::string text = HostCommandText(packet.code());
        if (!packet.extended) {
            if (packet.header[2] != 0) text += Format(", parameter %u", packet.header[2]);
            return text;
        }
        const std::vector<uint8_t>& data = packet.data;
        // Eight data bytes are taken as a 16-bit word, two letters and a signed 32-bit value; any
        // other size is shown as plain hex.
        if (packet.code() == 28 && data.size() == 8) {
            char letters[2] = {static_cast<char>(data[2]), static_cast<char>(data[3])};
            // The text ends at the first zero letter: 'A','B' gives 2, 'A',0 gives 1, and a zero
            // first letter gives 0 whatever the second is.
            size_t textLength = letters[0] == 0 ? 0 : letters[1] == 0 ? 1 : 2;
            return text + Format(": word 0x%04X, text ", Le16(data.data())) +
                   Quote(reinterpret_cast<const uint8_t*>(letters), textLength) +
                   Format(", value %d", static_cast<int32_t>(Le32(data.data() + 4)));
        }
        return text + Format(", %zu data bytes", data.size()) +
               (data.empty() ? "" : ": " + HexBytes(data.data(), data.size(), 16));
    }

    std::string KernelReply(const Packet& packet, const ChannelState& state) {
        std::string status = StatusText(packet.code());
        // A reply does not say what it answers, so its meaning comes from the request that FromAi
        // noted for the channel.
        switch (state.request) {
            case 4:
                if (packet.extended) {
                    std::string text = Text(packet.data.data(), packet.data.size());
                    while (!text.empty() && text.back() == '\n') text.pop_back();
                    return "date/time " + Quote(text) + (packet.data.size() != 26 ? Format(" (%zu bytes, 26 wanted)", packet.data.size()) : "");
                }
                return "date/time: " + status;
            case 1: return "close all files: " + status;
            case 5: return "message: " + status;
            case -1: return "reply without a request: " + status;
            default: return "kernel request " + std::to_string(state.request) + ": " + status;
        }
    }

    std::string FilerReply(const Packet& packet, ChannelState& state) {
        int status = packet.code();
        std::string statusText = StatusText(status);
        int request = state.request;
        if (request == 11) {
            // Three answers: the write, the close, the open of the next file.
            if (state.replies == 0) return "write: " + statusText;
            if (state.replies == 1) return "close: " + statusText;
            if (state.replies == 2) {
                // From here on the channel's requests concern the new file.
                state.fileName = state.nextName;
                return "open " + Quote(state.nextName) + ": " + statusText;
            }
        }
        switch (request) {
            case 1:
            case 2: return (request == 1 ? "open: " : "temporary open: ") + statusText;
            case 3:
            case 4: return (request == 3 ? "close: " : "close and delete: ") + statusText;
            case 5: {
                if (!packet.extended) return "read: " + statusText;
                std::string text = Format("read: %s, %zu bytes", statusText.c_str(), packet.data.size());
                // A good read that returned less than was asked for means the file ended: 100
                // bytes for a block of 512 gets the note, 512 bytes do not.
                if (status == 0 && static_cast<int>(packet.data.size()) < state.blockSize) text += " (end of file)";
                return text;
            }
            case 6: return "write: " + statusText;
            case 7: return "seek: " + statusText;
            case 8:
                if (packet.extended && packet.data.size() == 4) {
                    return Format("tell: %s, position %d", statusText.c_str(),
                                  static_cast<int32_t>(Le32(packet.data.data())));
                }
                return "tell: " + statusText;
            case 9: return "status: last " + statusText;
            case 10: return "create directory: " + statusText;
            case -1: return "reply without a request: " + statusText;
            default: return "reply: " + statusText;
        }
    }

    // ---- Console ----

    // A line ends at LF, at CR, or at CR LF (one end); a line that reaches
    // ConsoleLineLimit characters is put out without an end.
    void AddConsole(ConsoleLine& line, const char* arrow, const Packet& packet, bool verified) {
        char c = static_cast<char>(packet.code());
        // The line ended in CR but was held back to see what comes next. For "a" CR LF "b" the LF
        // joins the first line, and "b" starts a new one; for "a" CR "b" the first line is flushed
        // before "b" is added.
        if (line.carriageReturn) {
            if (c == '\n') {
                AddConsoleChar(line, packet, verified);
                FlushConsole(line, true);
                return;
            }
            FlushConsole(line, true);
        }
        // Also true right after the flush above, so the character that follows a CR gets a line, a
        // time and a place of its own.
        if (line.Empty()) {
            line.micros = packet.micros;
            line.entry = Reserve(Kind::Console, packet.micros, arrow, EngConChannelNumber);
        }
        AddConsoleChar(line, packet, verified);
        if (c == '\n') {
            FlushConsole(line, true);
        } else if (c == '\r') {
            line.carriageReturn = true;
        } else {
            line.text += c;
            // A board that never sends a line end would otherwise gather one endless line. The
            // 160th character closes the piece, and the next one starts a fresh entry.
            if (line.text.size() >= ConsoleLineLimit) FlushConsole(line, false);
        }
    }

    static void AddConsoleChar(ConsoleLine& line, const Packet& packet, bool verified) {
        ++line.chars;
        if (!verified) ++line.bad;
        line.bytes.push_back(packet.code());
    }

    void FlushConsole(ConsoleLine& line, bool ended) {
        if (line.Empty()) return;
        // At the end of the capture a line may still be waiting for the LF after its CR; the CR
        // alone has ended it.
        ended = ended || line.carriageReturn;
        Entry& entry = entries_[line.entry];
        entry.filled = true;
        entry.text = Format("console %zu char%s ", line.chars, line.chars == 1 ? "" : "s") + Quote(line.text);
        if (!ended) entry.text += " (no line end)";
        entry.text +=
            line.bad == 0 ? ", checksums ok" : Format(", %zu checksum%s BAD", line.bad, line.bad == 1 ? "" : "s");
        entry.fields["chars"] = line.chars;
        entry.fields["text"] = line.text;
        entry.fields["line_end"] = ended;
        entry.fields["bad_checksums"] = line.bad;
        entry.error = line.bad > 0;
        // Moves the bytes out, so it must come after the text and the fields are made and before
        // the line is reset.
        entry.data = std::move(line.bytes);
        // Makes the line empty again and clears the CR mark, which would otherwise flush once more
        // at the next character.
        line = ConsoleLine{};
    }

    // ---- End ----

    void Finish(const CaptureReader& reader) {
        // Whatever is still open is closed before EmitEntries, since entries not filled in by then
        // are left out. A download, a console line or a group of refused writes cut off by the end
        // of the capture thus still appears.
        FlushRefusals();
        if (boot_) EndBoot(0);
        FlushConsole(consoleIn_, false);
        FlushConsole(consoleOut_, false);
        EmitEntries();
        Summary& summary = result_.summary;
        // A break found in these bytes comes before one that the options report for the source
        // they were made from.
        if (reader.Broken()) {
            summary.broken = true;
            summary.breakOffset = reader.BreakOffset();
            summary.breakReason = reader.BreakReason();
        } else if (!options_.sourceBreakReason.empty()) {
            summary.broken = true;
            summary.breakOffset = options_.sourceBreakOffset;
            summary.breakReason = options_.sourceBreakReason;
        }
        if (options_.json) {
            EmitJsonSummary(reader);
            return;
        }
        ReportPending(fromAi_, "from the AI");
        ReportPending(toAi_, "to the AI");
        Emit(Format("%zu records; %zu packets from the AI, %zu to the AI; %zu checksum failure%s; %zu failed driver call%s",
                    summary.records, summary.packetsFromAi, summary.packetsToAi, summary.checksumFailures,
                    summary.checksumFailures == 1 ? "" : "s", summary.failedCalls, summary.failedCalls == 1 ? "" : "s"));
        if (summary.broken) {
            Emit(Format("capture breaks at offset %zu: %s", summary.breakOffset, summary.breakReason.c_str()));
        } else {
            Emit("capture complete");
        }
    }

    void ReportPending(const Assembler& assembler, const char* direction) {
        // A packet whose end was never captured makes no entry. It is mentioned here with what did
        // arrive, so that the missing bytes do not pass unnoticed.
        if (!assembler.Pending()) return;
        Emit(Format("incomplete packet %s at the end: %zu of %zu bytes (record at offset %zu)", direction,
                    assembler.PendingBytes(), assembler.Wanted(), assembler.PendingOffset()));
    }

    static void AddPending(Json& list, const Assembler& assembler, const char* direction) {
        if (!assembler.Pending()) return;
        list.push_back(Json{{"direction", direction},
                            {"bytes", assembler.PendingBytes()},
                            {"wanted", assembler.Wanted()},
                            {"offset", assembler.PendingOffset()}});
    }

    // The header's and the end's lines of the text form, as one object.
    void EmitJsonSummary(const CaptureReader& reader) {
        const Summary& summary = result_.summary;
        Json object{{"kind", "summary"}, {"decoder_version", ORBEX_VERSION_STRING}};
        if (reader.HeaderOk()) {
            object["capture_version"] = 1;
            std::string start = StartText(reader.StartWallMicros());
            if (!start.empty()) {
                object["started_us"] = reader.StartWallMicros();
                // Skips the eight characters of "started ", leaving the date and time alone.
                object["started"] = start.substr(start.find("started ") + 8);
            }
        }
        object["records"] = summary.records;
        object["packets_from_ai"] = summary.packetsFromAi;
        object["packets_to_ai"] = summary.packetsToAi;
        object["checksum_failures"] = summary.checksumFailures;
        object["failed_calls"] = summary.failedCalls;
        object["release_ends"] = summary.releaseEnds;
        object["boot_bytes"] = summary.bootBytes;
        Json incomplete = Json::array();
        AddPending(incomplete, fromAi_, "from_ai");
        AddPending(incomplete, toAi_, "to_ai");
        object["incomplete_packets"] = std::move(incomplete);
        object["complete"] = !summary.broken;
        if (summary.broken) {
            object["break_offset"] = summary.breakOffset;
            object["break_reason"] = summary.breakReason;
        }
        Emit(Dump(object));
    }

    static constexpr int KernelChannelNumber = 1;
    static constexpr int CommandChannelNumber = 2;
    static constexpr int EngConChannelNumber = 3;

    Options options_;
    Result result_;
    // One assembler for each direction, as the two streams interleave in the capture and either
    // may be in the middle of a packet when a record of the other arrives.
    Assembler fromAi_{true};
    Assembler toAi_{false};
    std::array<ChannelState, ChannelCount> channels_{};
    int hostCommand_ = -1;
    ConsoleLine consoleIn_;
    ConsoleLine consoleOut_;
    std::vector<Entry> entries_;

    bool boot_ = false;
    std::vector<uint8_t> bootBytes_;
    size_t bootCount_ = 0;
    size_t bootBlocks_ = 0;
    // Empty until an ORBF header has been read in full; an image of another form leaves it empty.
    std::optional<size_t> bootExpected_;
    uint64_t bootMicros_ = 0;
    size_t bootEntry_ = 0;

    size_t refusals_ = 0;
    uint32_t refusedLength_ = 0;
    uint32_t refusedError_ = 0;
    uint64_t refusedMicros_ = 0;
};

}  // namespace

CaptureReader::CaptureReader(const uint8_t* data, size_t size) : data_(data), size_(size) {
    // Comes before the fields are read, since the offsets below are valid only in a file of at
    // least this size.
    if (size < FileHeaderMinimum) {
        Fail(0, Format("file of %zu bytes is too short for a capture header (%zu bytes)", size, FileHeaderMinimum));
        return;
    }
    const uint8_t* magic = data + CaptureFileField::Magic;
    if (!std::equal(magic, magic + sizeof plat::CaptureMagic, plat::CaptureMagic)) {
        Fail(CaptureFileField::Magic, "not a link capture (no ORBEXCAP magic)");
        return;
    }
    uint16_t version = Le16(data + CaptureFileField::Version);
    uint16_t headerSize = Le16(data + CaptureFileField::HeaderSize);
    // The version is judged before the header size, so a capture of another version is reported as
    // such even if its header is laid out differently.
    if (version != plat::CaptureVersion) {
        Fail(CaptureFileField::Version,
             Format("capture version %u; this decoder reads version %u", version, plat::CaptureVersion));
        return;
    }
    if (headerSize < FileHeaderMinimum || headerSize > size) {
        Fail(CaptureFileField::HeaderSize, Format("header size %u is impossible", headerSize));
        return;
    }
    wallMicros_ = Le64(data + CaptureFileField::StartMicros);
    // Uses the size the file states, so any bytes a longer header has after the known fields are
    // passed over.
    at_ = headerSize;
    headerOk_ = true;
}

// Moving at_ to the end makes every later Next return false, so reading stops at the first break.
// The false it returns lets Next report a break and leave in one statement.
bool CaptureReader::Fail(size_t offset, std::string reason) {
    breakOffset_ = offset;
    reason_ = std::move(reason);
    at_ = size_;
    return false;
}

bool CaptureReader::Next(Record& record) {
    // Ending exactly after a record is the normal end and sets no reason; from one stray byte on,
    // the check below reports a cut header.
    if (!headerOk_ || at_ >= size_) return false;
    size_t left = size_ - at_;
    if (left < RecordHeaderSize) {
        return Fail(at_, Format("record header cut short (%zu of %zu bytes)", left, RecordHeaderSize));
    }
    const uint8_t* p = data_ + at_;
    const uint8_t kindByte = p[CaptureRecordField::Kind];
    const uint8_t result = p[CaptureRecordField::Result];
    char kind = static_cast<char>(kindByte);
    if (kind != ReadRecord && kind != WriteRecord && kind != ControlRecord) {
        return Fail(at_ + CaptureRecordField::Kind, Format("unknown record kind 0x%02X", kindByte));
    }
    if (result > 1) return Fail(at_ + CaptureRecordField::Result, Format("record result %u is neither 0 nor 1", result));
    uint32_t length = Le32(p + CaptureRecordField::Length);
    // Tested before the remaining size, so that a damaged length field is reported as impossible
    // and not as a file cut short.
    if (length > MaxRecordLength) {
        return Fail(at_ + CaptureRecordField::Length, Format("record length %u is impossible", length));
    }
    // left is at least the header's size here, so the subtraction cannot wrap; adding to the
    // length instead would leave more to reason about.
    if (length > left - RecordHeaderSize) {
        return Fail(at_, Format("record data cut short (%zu of %u bytes)", left - RecordHeaderSize, length));
    }
    // The record is filled in only after all checks have passed, so a failed Next leaves the
    // caller's record as it was.
    record.offset = at_;
    record.kind = kind;
    record.ok = result == 1;
    record.connection = Le16(p + CaptureRecordField::Connection);
    record.code = Le32(p + CaptureRecordField::Code);
    record.error = Le32(p + CaptureRecordField::Error);
    record.micros = Le64(p + CaptureRecordField::Micros);
    // Points into the capture itself without a copy, so a Record is good only while the caller
    // keeps those bytes.
    record.data = p + RecordHeaderSize;
    record.length = length;
    at_ += RecordHeaderSize + length;
    return true;
}

std::string SerialCommsReport(const uint8_t* report, size_t length) {
    // Shorter reports are described by their size alone, because the fifth byte with the flags
    // would lie past the end.
    if (length < 5) return Format("serial comms report of %zu bytes (5 wanted)", length);
    int port1 = static_cast<int16_t>(Le16(report));
    int port2 = static_cast<int16_t>(Le16(report + 2));
    uint8_t flags = report[4];
    std::string text = Format("port 1 %d baud, port 2 %d baud, inlet flags 0x%02X", port1, port2, flags);
    static const std::pair<uint8_t, const char*> devices[] = {
        {0x01, "KV4100 or RANZ GC"}, {0x02, "TL2740 with Brix controller"}, {0x04, "TL2740 with RS232"},
        {0x10, "Q310R autosampler"}, {0x20, "Ostrel robot controller"}};
    std::string found;
    // Every set bit adds its name, so flags 0x03 list the first two, joined by a comma. Bits
    // without a name show up only in the hex value printed before.
    for (const auto& [bit, name] : devices) {
        if ((flags & bit) != 0) found += std::string(found.empty() ? "" : ", ") + name;
    }
    return text + (found.empty() ? ": no inlet devices" : ": " + found);
}

const std::vector<std::string>& KindNames() {
    // Must be kept in step with KindName; "error" is the exception, a filter that Selected handles
    // and not a kind an entry can have.
    static const std::vector<std::string> names = {"packet", "console", "boot", "driver", "lock", "error"};
    return names;
}

Result Decode(const uint8_t* data, size_t size, const Options& options) {
    // A fresh Decoder for each call, so that no seeds, names or open lines pass from one capture
    // to the next.
    Decoder decoder(options);
    return decoder.Run(data, size);
}

}  // namespace orbexdecode
