// orbex-decode's library on captures built here byte by byte: the checksum
// chain, the meaning of each channel's packets, the boot summary, broken or
// random input, time order, console line ends, the release at the end of a
// run, the filters, the hex dump and the JSON Lines form, the conversion to
// pcapng and back; and orbex-decode itself on its exit statuses, an output
// it cannot write and its conversions.

// GCC 12 with AddressSanitizer warns, wrongly, that a std::function inside
// std::regex's compiler "may be used uninitialized"; the warning points into
// the standard library's headers, so it is turned off for the whole file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "convert.h"
#include "decode.h"
#include "platform/pcapng.h"
#include "support/test_env.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The value each record carries in its code field: Write() and WriteRefused() pass CodeWrite, the
// two read helpers pass 0, and Control() passes whatever code the test names. Tests that need a
// control code outside this list pass the number itself, such as 0x9C402000 for the call shown as
// "resync".
constexpr uint32_t CodeWrite = 0x9C402010;
constexpr uint32_t CodeIdentify = 0x9C402004;
constexpr uint32_t CodeReset = 0x9C402008;
constexpr uint32_t CodeLock = 0x9C40201C;
constexpr uint32_t CodeUnlock = 0x9C402020;
constexpr uint32_t CodeRelease = 0x9C402018;

// Appends the value low byte first, so Put(out, 24, 2) adds 18 00. At most 8 bytes may be asked
// for: the eighth is reached by a shift of 56, and a shift by 64 would be undefined for a 64-bit
// value.
void Put(Bytes& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A capture file as the library writes it (docs/capture.md).
class CaptureBuilder {
public:
    // Lays out the 24-byte file header: the magic at offset 0, the version at 8, and the start
    // time at 16, left zero until Started() sets it. The first record therefore begins at offset
    // 24, a number several tests below use directly.
    CaptureBuilder() {
        for (char c : std::string("ORBEXCAP")) bytes_.push_back(static_cast<uint8_t>(c));
        Put(bytes_, 1, 2);
        Put(bytes_, 24, 2);
        Put(bytes_, 0, 4);
        Put(bytes_, 0, 8);
    }
    CaptureBuilder& Read(const Bytes& data) { return Record('R', 1, 0, 0, data); }
    // A failed read carries no data, just the error number; the tests use 55 (device gone) and 21
    // (not ready).
    CaptureBuilder& ReadFailed(uint32_t error) { return Record('R', 0, 0, error, {}); }
    CaptureBuilder& Write(const Bytes& data) { return Record('W', 1, CodeWrite, 0, data); }
    // A refused write still holds the bytes that were offered, with ok 0 and error 31, so the
    // decoder can tell how long the write was without taking them for a packet that went out.
    CaptureBuilder& WriteRefused(const Bytes& data) { return Record('W', 0, CodeWrite, 31, data); }
    CaptureBuilder& Control(uint32_t code, const Bytes& out = {}) { return Record('C', 1, code, 0, out); }
    // Appends a 24-byte record header and then the data. Counted from the record's start, the kind
    // is at 0, the result at 1, the connection at 2, the code at 4, the error at 8, the time at 12
    // and the data length at 20. The kind and result are not checked here, so a test can also
    // write records that the named helpers would not produce.
    CaptureBuilder& Record(char kind, int ok, uint32_t code, uint32_t error, const Bytes& data) {
        // Must come before the first byte of the record is appended, since the size at this moment
        // is the offset where the record starts.
        recordOffsets_.push_back(bytes_.size());
        bytes_.push_back(static_cast<uint8_t>(kind));
        bytes_.push_back(static_cast<uint8_t>(ok));
        Put(bytes_, connection_, 2);
        Put(bytes_, code, 4);
        Put(bytes_, error, 4);
        Put(bytes_, micros_, 8);
        // Records stand 100 microseconds apart, counting from 0, so the time of a record follows
        // from its place: the fifth one is at 400.
        micros_ += 100;
        Put(bytes_, data.size(), 4);
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        return *this;
    }
    // A reference to the builder's own buffer. Appending another record can move the bytes, so a
    // data() pointer taken earlier must not be used after that.
    const Bytes& bytes() const { return bytes_; }
    const std::vector<size_t>& recordOffsets() const { return recordOffsets_; }
    // The driver connection of the records that follow.
    CaptureBuilder& Connection(uint16_t number) {
        // Takes effect for records appended from here on; the ones already written keep their
        // number, and a builder that is not told otherwise uses 0.
        connection_ = number;
        return *this;
    }
    // The start time in the file header.
    CaptureBuilder& Started(uint64_t wallMicros) {
        // Overwrites the eight zero bytes at offset 16 in place, low byte first. The length does
        // not change, so the recorded offsets stay right even when this is called after records
        // were added.
        for (int i = 0; i < 8; ++i) bytes_[16 + i] = static_cast<uint8_t>(wallMicros >> (8 * i));
        return *this;
    }

private:
    Bytes bytes_;
    // Where each record starts in bytes_, in order. The cut test uses it to know at which lengths
    // a shortened capture is still whole.
    std::vector<size_t> recordOffsets_;
    // Time of the next record, not of the last one written.
    uint64_t micros_ = 0;
    uint16_t connection_ = 0;
};

// Adds modulo 256, starting from the seed. Since it is plain addition, the result of one call can
// seed the next, and the two together equal the sum over the joined bytes.
uint8_t Sum(uint8_t seed, const Bytes& bytes) {
    for (uint8_t b : bytes) seed = static_cast<uint8_t>(seed + b);
    return seed;
}

// Builds the four-byte packet from the AI, whose sum starts from 0: channel 5, command 3,
// parameter 16 ends with 24.
Bytes FromAiNormal(int channel, int command, int parameter) {
    Bytes p = {static_cast<uint8_t>(channel), static_cast<uint8_t>(command), static_cast<uint8_t>(parameter)};
    p.push_back(Sum(0, p));
    return p;
}

// Builds the extended packet: the channel with its top bit set, the command, a two-byte length
// with the low byte first, the data, and an unseeded sum over what precedes it. It is five bytes
// longer than its data, so 40 bytes of data make a packet of 45. The length field holds 16 bits;
// data longer than 65535 bytes would not fit it.
Bytes FromAiExtended(int channel, int command, const Bytes& data) {
    Bytes p = {static_cast<uint8_t>(channel | 0x80), static_cast<uint8_t>(command),
               static_cast<uint8_t>(data.size()), static_cast<uint8_t>(data.size() >> 8)};
    p.insert(p.end(), data.begin(), data.end());
    p.push_back(Sum(0, p));
    return p;
}

// A reply the host sends, its checksum seeded as the library seeds it.
Bytes HostNormal(int channel, int status, uint8_t seed) {
    // The third byte is fixed at 0. Callers pass the checksum of the packet being answered as the
    // seed, and take back() of the result to seed the next answer in a chain.
    Bytes p = {static_cast<uint8_t>(channel), static_cast<uint8_t>(status), 0};
    p.push_back(Sum(seed, p));
    return p;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Decodes and keeps just the text lines. Times are off unless asked for, so tests that look for
// pieces of a line do not depend on the clock; tests that use RecordBodies() must ask for them.
std::vector<std::string> Lines(const CaptureBuilder& capture, bool times = false) {
    orbexdecode::Options options;
    options.times = times;
    return orbexdecode::Decode(capture.bytes().data(), capture.bytes().size(), options).lines;
}

// The one line containing every given piece; fails the test when there is
// not exactly one.
std::string LineWith(const std::vector<std::string>& lines, std::initializer_list<std::string> pieces) {
    // Collects the matches instead of stopping at the first, so that a line written twice fails
    // the test as surely as a missing one.
    std::vector<std::string> found;
    for (const std::string& line : lines) {
        bool all = true;
        // The pieces may stand anywhere in the line and in any order, and they may overlap; a
        // short piece such as "ok" therefore proves little by itself.
        for (const std::string& piece : pieces) all = all && line.find(piece) != std::string::npos;
        if (all) found.push_back(line);
    }
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    // A non-fatal check, since the ASSERT macros cannot be used in a function that returns a
    // value. The test goes on with the first match, or with an empty string in which a later
    // find() fails too. At least one piece is needed, because the message reads the first.
    EXPECT_EQ(found.size(), 1u) << "looking for " << *pieces.begin() << " in:\n" << all;
    return found.empty() ? "" : found[0];
}

}  // namespace

TEST(DecodeChecksum, ReplySeedIsTheRequestsChecksum) {
    // The kernel message "ABC" arrives with checksum 0x4F; the reply 1, 0, 0
    // is seeded with it and goes out as 0x50.
    CaptureBuilder capture;
    // The request's sum is 0x81 + 5 + 3 + 0 + 0x41 + 0x42 + 0x43 = 0x14F, cut to 0x4F. The reply
    // bytes are written out by hand rather than through HostNormal(), so the seeding rule is
    // checked against fixed numbers.
    capture.Read(FromAiExtended(1, 5, Text("ABC"))).Write({1, 0, 0, 0x50});
    auto lines = Lines(capture);
    EXPECT_NE(LineWith(lines, {"<-  ch 1", "ext", "cmd 5", "len 3", "cs 0x4F seed 0x00 ok"})
                  .find("message \"ABC\""),
              std::string::npos);
    EXPECT_NE(LineWith(lines, {"->  ch 1", "normal", "status 0", "cs 0x50 seed 0x4F ok"})
                  .find("message: status 0 (ok)"),
              std::string::npos);
}

TEST(DecodeChecksum, WrongSeedIsReportedWithTheExpectedValue) {
    CaptureBuilder capture;
    // 0x01 is the sum the reply would have without a seed, 1 + 0 + 0. The decoder has to count
    // this as one failure and name the seeded value, 0x4F + 1 = 0x50.
    capture.Read(FromAiExtended(1, 5, Text("ABC"))).Write({1, 0, 0, 0x01});
    orbexdecode::Result result = orbexdecode::Decode(capture.bytes().data(), capture.bytes().size());
    LineWith(result.lines, {"cs 0x01 seed 0x4F BAD, want 0x50"});
    EXPECT_EQ(result.summary.checksumFailures, 1u);
}

TEST(DecodeChecksum, BadRequestIsDroppedAndTheChannelStartsAgainFromZero) {
    CaptureBuilder capture;
    // The sum of this packet is changed by one, from 24 to 25, so nothing but the checksum tells
    // it from the good packet that follows.
    Bytes bad = FromAiNormal(5, 3, 16);
    bad[3] = 25;  // 5 + 3 + 16 is 24
    // The AI repeats the request; its reply is seeded with the good one's sum.
    capture.Read(bad).Read(FromAiNormal(5, 3, 16)).Write(HostNormal(5, 0, 24));
    auto lines = Lines(capture);
    EXPECT_NE(LineWith(lines, {"cs 0x19 seed 0x00 BAD, want 0x18"}).find("dropped by the host"),
              std::string::npos);
    // The seed is the good packet's 24, giving 24 + 5 = 29, or 0x1D. Had the dropped packet's 25
    // been kept as the seed, 30 would have been wanted and this line would read BAD.
    LineWith(lines, {"->  ch 5", "cs 0x1D seed 0x18 ok", "close: status 0 (ok)"});
}

TEST(DecodeChecksum, HostCommandsAreUnseededWhateverCameBefore) {
    CaptureBuilder capture;
    // The packet received just before has the sum 9. A command from the host does not answer it,
    // so 2 + 7 + 9 = 18 stands alone; chained, it would have to be 27.
    capture.Read(FromAiNormal(2, 0, 7)).Write({2, 7, 9, 18});
    LineWith(Lines(capture), {"->  ch 2", "cmd 7", "cs 0x12 seed 0x00 ok", "command 7, parameter 9"});
}

TEST(DecodeChecksum, SeveralPacketsOfOneReplyChain) {
    // Command 11: write the block, close, open the file named in the same
    // data; three answers, each seeded with the one before.
    Bytes data = {2};
    for (char c : std::string("C:\\DATA\\RUN02.RAW")) data.push_back(static_cast<uint8_t>(c));
    Bytes request = FromAiExtended(9, 11, data);
    // Each answer adds 9 + 0 + 0 to the seed it is given, so the three sums are the request's plus
    // 9, plus 18 and plus 27, modulo 256. A decoder that seeded each answer with the request would
    // accept the first and report the other two.
    uint8_t seed = request.back();
    Bytes write = HostNormal(9, 0, seed);
    Bytes close = HostNormal(9, 0, write.back());
    Bytes open = HostNormal(9, 0, close.back());
    CaptureBuilder capture;
    capture.Read(request).Write(write).Write(close).Write(open);
    auto lines = Lines(capture);
    LineWith(lines, {"<-  ch 9", "write 18 bytes, close, then open \"C:\\DATA\\RUN02.RAW\" mode 2"});
    LineWith(lines, {"write: status 0 (ok)", "ok"});
    LineWith(lines, {"close: status 0 (ok)"});
    std::string last = LineWith(lines, {"open \"C:\\DATA\\RUN02.RAW\": status 0 (ok)"});
    // The seed to look for depends on the characters of the file name, so it is formatted from the
    // close answer's checksum instead of being written as a constant.
    EXPECT_NE(last.find("seed 0x" + [&] {
        char hex[3];
        snprintf(hex, sizeof hex, "%02X", close.back());
        return std::string(hex);
    }() + " ok"),
              std::string::npos)
        << last;
}

TEST(DecodeChannels, FilerOpenWriteAndClose) {
    // Mode byte first, then the 17 characters of the name: the "len 18" expected below.
    Bytes open = {2};
    for (char c : std::string("C:\\DATA\\RUN01.RAW")) open.push_back(static_cast<uint8_t>(c));
    Bytes request = FromAiExtended(4, 1, open);
    // A block of 512 bytes needs the high byte of the length field (00 02), which the short
    // packets in this file leave at zero.
    Bytes block(512, 0x5A);
    Bytes write = FromAiExtended(4, 6, block);
    CaptureBuilder capture;
    capture.Read(request)
        .Write(HostNormal(4, 0, request.back()))
        .Read(write)
        .Write(HostNormal(4, 251, write.back()))
        .Read(FromAiNormal(4, 3, 0))
        .Write(HostNormal(4, 0, 7));
    auto lines = Lines(capture);
    LineWith(lines, {"<-  ch 4", "ext", "cmd 1", "len 18", "ok", "open \"C:\\DATA\\RUN01.RAW\" mode 2"});
    LineWith(lines, {"->  ch 4", "status 0", "ok", "open: status 0 (ok)"});
    LineWith(lines, {"<-  ch 4", "cmd 6", "len 512", "write 512 bytes to C:\\DATA\\RUN01.RAW"});
    LineWith(lines, {"->  ch 4", "status 251", "write: status 251 (I/O error)"});
    // The close request carries no name. The decoder has to remember the one from the open on this
    // channel and keep it through a write that the host answered with an error. The answer to the
    // close uses seed 7, from 4 + 3 + 0.
    LineWith(lines, {"close on C:\\DATA\\RUN01.RAW"});
}

TEST(DecodeChannels, FilerReadTellAndSeekAnswers) {
    Bytes read = FromAiExtended(6, 5, {0x00, 0x02});  // 512 bytes wanted
    // Built by hand because FromAiExtended() starts its sum from 0, while an answer from the host
    // starts from the request's checksum. 0x86 is channel 6 with the extended bit, and the length
    // is 100.
    Bytes answer = {0x86, 0, 100, 0};
    answer.insert(answer.end(), 100, 0x11);
    // Appended last, as the sum has to cover the header and the 100 data bytes. The answer is
    // shorter than the 512 bytes wanted, which is what the expected "(end of file)" rests on.
    answer.push_back(Sum(read.back(), answer));
    Bytes tell = FromAiNormal(6, 8, 0);
    Bytes told = {0x86, 0, 4, 0, 0x00, 0x04, 0x00, 0x00};  // position 1024
    told.push_back(Sum(tell.back(), told));
    // Four 0xFF bytes in the position field stand for the end of the file and not for a position,
    // so the line must not show them as a number.
    Bytes seek = FromAiExtended(6, 7, {0xFF, 0xFF, 0xFF, 0xFF});
    CaptureBuilder capture;
    capture.Read(read).Write(answer).Read(tell).Write(told).Read(seek);
    auto lines = Lines(capture);
    LineWith(lines, {"read a block of 512 bytes"});
    LineWith(lines, {"->  ch 6", "ext", "len 100", "ok", "read: status 0 (ok), 100 bytes (end of file)"});
    LineWith(lines, {"->  ch 6", "ok", "tell: status 0 (ok), position 1024"});
    LineWith(lines, {"seek to the end"});
}

TEST(DecodeChannels, KernelDateTimeAnswer) {
    Bytes request = FromAiNormal(1, 4, 0);
    // 25 characters, with the line feed last, and a zero byte make the length of 26 in the header.
    // Neither of the two belongs in the quoted text that is expected.
    std::string when = "Mon May  6 10:00:00 2024\n";
    Bytes text(when.begin(), when.end());
    text.push_back(0);
    Bytes header = {0x81, 0, 26, 0};
    // Header and text are summed in two calls, the first result seeding the second; this equals
    // one pass over both. The request's own sum, 1 + 4 + 0 = 5, starts the chain.
    uint8_t sum = Sum(Sum(request.back(), header), text);
    CaptureBuilder capture;
    // The answer goes out in three writes: header, text and checksum. The decoder must join them,
    // so one line is expected and not three, and the final write of a single byte must not be
    // taken for a new packet.
    capture.Read(request).Write(header).Write(text).Write({sum});
    auto lines = Lines(capture);
    LineWith(lines, {"<-  ch 1", "date/time request"});
    LineWith(lines, {"->  ch 1", "ext", "len 26", "seed 0x05 ok", "date/time \"Mon May  6 10:00:00 2024\""});
}

TEST(DecodeChannels, SerialCommsAndVersionResponses) {
    CaptureBuilder capture;
    // A response on this channel has a status where a request has its command, so it does not say
    // what it answers. The decoder has to pair it with the host's last command: the first response
    // belongs to 31 and the second to 12. The report's numbers have the low byte first, 2C 01
    // being 300 and 80 25 being 9600. The version text stops at its zero byte, and "junk" must not
    // appear.
    capture.Write({2, 31, 0, 33})
        .Read(FromAiExtended(2, 0, {0x2C, 0x01, 0x80, 0x25, 0x13}))
        .Write({2, 12, 0, 14})
        .Read(FromAiExtended(2, 0, Text(std::string("FW 1.0") + '\0' + "junk")));
    auto lines = Lines(capture);
    LineWith(lines, {"->  ch 2", "cmd 31", "command 31 (verify serial comms)"});
    LineWith(lines, {"<-  ch 2", "status 0", "response to command 31 (verify serial comms): status 0 (ok); "
                                            "port 1 300 baud, port 2 9600 baud, inlet flags 0x13: "
                                            "KV4100 or RANZ GC, TL2740 with Brix controller, Q310R autosampler"});
    LineWith(lines, {"response to command 12 (boot file version): status 0 (ok), version \"FW 1.0\""});
}

TEST(DecodeChannels, SerialCommsReportWithoutDevices) {
    // Two bytes for each port's speed and one for the flags. The flag byte is not zero, yet it
    // names no device, so the text has to show the raw value and still say there are none.
    const uint8_t report[] = {0x2C, 0x01, 0x2C, 0x01, 0x08};
    EXPECT_EQ(orbexdecode::SerialCommsReport(report, sizeof report),
              "port 1 300 baud, port 2 300 baud, inlet flags 0x08: no inlet devices");
}

TEST(DecodeChannels, ConsoleCharactersAreGatheredIntoLines) {
    CaptureBuilder capture;
    // A packet from the AI has the character in its command byte and an unseeded sum. The first
    // line counts 13 characters, the 11 shown and the CR LF that ends it; "second" has no end and
    // is written out when the capture is over.
    for (char c : std::string("Hello, host\r\nsecond"))
        capture.Read(FromAiNormal(3, static_cast<uint8_t>(c), 0));
    // The host's characters chain their checksums from 0 after the last one received.
    uint8_t seed = 0;
    // The host's character is in the status byte, and each sum seeds the next: 'o' gives 3 + 111 =
    // 114, 'k' gives 114 + 3 + 107 = 224, and the line feed 224 + 3 + 10 = 237.
    for (char c : std::string("ok\n")) {
        Bytes p = HostNormal(3, static_cast<uint8_t>(c), seed);
        seed = p.back();
        capture.Write(p);
    }
    auto lines = Lines(capture);
    LineWith(lines, {"<-  console 13 chars \"Hello, host\", checksums ok"});
    LineWith(lines, {"<-  console 6 chars \"second\" (no line end), checksums ok"});
    LineWith(lines, {"->  console 3 chars \"ok\", checksums ok"});
}

TEST(DecodeChannels, ZeroHeaderAndUnknownChannel) {
    CaptureBuilder capture;
    // Four zero bytes would pass as a packet with a right sum of 0 on channel 0, so the decoder
    // has to treat them as lost framing. The control call after them is the host's resync, and the
    // extended packet that follows must be read from its first byte again.
    capture.Read({0, 0, 0, 0}).Control(0x9C402000).Read(FromAiExtended(110, 1, {1, 2}));
    auto lines = Lines(capture);
    LineWith(lines, {"zero header: framing lost, the host resyncs"});
    LineWith(lines, {"==  resync"});
    LineWith(lines, {"ch 110", "no such channel"});
}

TEST(DecodeBoot, ImageAfterResetIsOneSummaryLine) {
    std::string script = "open 4 \"C:\\\\X\" mode 2\nclose 4\n";
    // The image begins with a 16-byte header: "ORBF", four single bytes, the script's length at 8
    // and its hash at 12. The script starts at 16.
    Bytes image = {'O', 'R', 'B', 'F', 1, 1, 0, 0};
    Put(image, script.size(), 4);
    // FNV-1a in 32 bits: exclusive-or with the byte, then multiply, and let the product wrap. The
    // characters are read as unsigned; a negative char would flip the high bits as well.
    uint32_t hash = 2166136261u;
    for (unsigned char c : script) hash = (hash ^ c) * 16777619u;
    Put(image, hash, 4);
    image.insert(image.end(), script.begin(), script.end());
    // The script text is 30 bytes; 1000 blanks make it 1030 and the image 1046, so it goes out in
    // blocks of 512, 512 and 22 bytes.
    image.resize(image.size() + 1000, ' ');  // several blocks
    // The length and hash written above were for the script without its padding. Both are
    // replaced: 1030 is 0x0406, so 06 goes to offset 8 and 04 to offset 9, while the two upper
    // bytes stay zero.
    image[8] = static_cast<uint8_t>(script.size() + 1000);
    image[9] = static_cast<uint8_t>((script.size() + 1000) >> 8);
    hash = 2166136261u;
    // Starts at 16 because the hash covers the script with its padding but not the header, where
    // the hash itself is stored.
    for (size_t i = 16; i < image.size(); ++i) hash = (hash ^ image[i]) * 16777619u;
    for (int i = 0; i < 4; ++i) image[12 + i] = static_cast<uint8_t>(hash >> (8 * i));

    CaptureBuilder capture;
    capture.Control(CodeReset).Control(CodeIdentify, {0x00, 0x00});
    for (size_t at = 0; at < image.size(); at += 512)
        capture.Write(Bytes(image.begin() + at, image.begin() + std::min(image.size(), at + 512)));
    // Follows the last block with no word from the board in between. The length in the image's
    // header has to tell the decoder that the image is over, so that these four bytes become a
    // command, the one packet counted below.
    capture.Write({2, 31, 0, 33});
    orbexdecode::Result result = orbexdecode::Decode(capture.bytes().data(), capture.bytes().size());
    LineWith(result.lines, {"==  reset"});
    LineWith(result.lines, {"identify: answer 0x00 0x00 (T800, status ok)"});
    LineWith(result.lines, {"boot image: 1046 bytes in 3 blocks; ORBF image version 1 for T800, script 1030 bytes, hash ok"});
    LineWith(result.lines, {"command 31 (verify serial comms)"});
    EXPECT_EQ(result.summary.bootBytes, 1046u);
    EXPECT_EQ(result.summary.packetsToAi, 1u);
}

TEST(DecodeBoot, ForeignImageEndsWhenTheBoardFirstSpeaks) {
    CaptureBuilder capture;
    // These blocks have no header that gives a length, so the end of the image cannot be known
    // from its bytes. The first packet read from the board ends it, and that packet has to be
    // decoded as well.
    capture.Control(CodeReset).Write(Bytes(512, 0xE1)).Write(Bytes(100, 0xE2)).Read(FromAiNormal(1, 4, 0));
    auto lines = Lines(capture);
    LineWith(lines, {"boot image: 612 bytes in 2 blocks; first bytes E1 E1 E1 E1 E1 E1 E1 E1 ..."});
    LineWith(lines, {"date/time request"});
}

TEST(DecodeDriver, FailuresRefusalsAndLocks) {
    CaptureBuilder capture;
    // Two equal refusals in a row are gathered into one line with a count, but the summary still
    // counts calls: two refusals and one failed read make 3. The same bytes are then written with
    // success, which must not add to the count.
    capture.Control(CodeLock).WriteRefused({2, 7, 9, 18}).WriteRefused({2, 7, 9, 18}).Write({2, 7, 9, 18})
        .ReadFailed(55);
    orbexdecode::Result result = orbexdecode::Decode(capture.bytes().data(), capture.bytes().size());
    LineWith(result.lines, {"write of 4 bytes refused 2 times: error 31 (failure)"});
    LineWith(result.lines, {"read failed: error 55 (device gone)"});
    for (const std::string& line : result.lines) EXPECT_EQ(line.find("lock"), std::string::npos) << line;
    EXPECT_EQ(result.summary.failedCalls, 3u);

    orbexdecode::Options options;
    // The same capture decoded again with the lock calls shown. Without this option they are left
    // out of the text, as the loop above checks.
    options.locks = true;
    LineWith(orbexdecode::Decode(capture.bytes().data(), capture.bytes().size(), options).lines, {"==  lock"});
}

TEST(DecodeBroken, EveryCutIsReportedAtTheRecordWhereItBreaks) {
    CaptureBuilder capture;
    // The records begin at 24, 93 and 121, and the capture ends at 145: the first takes 24 + 45
    // bytes, the second 24 + 4 and the third has no data.
    capture.Read(FromAiExtended(4, 6, Bytes(40, 1))).Write(HostNormal(4, 0, 0)).Control(CodeLock);
    const Bytes& whole = capture.bytes();
    const std::vector<size_t>& starts = capture.recordOffsets();
    // Starts at 24, the bare file header, which is a whole capture without records. Cutting where
    // a record begins leaves no trace of a break; a cut at another length must be reported at the
    // start of the record it falls in.
    for (size_t cut = 24; cut < whole.size(); ++cut) {
        orbexdecode::Summary summary = orbexdecode::Decode(whole.data(), cut).summary;
        bool atBoundary = std::find(starts.begin(), starts.end(), cut) != starts.end();
        EXPECT_EQ(summary.broken, !atBoundary) << cut;
        if (!atBoundary) {
            // Finds the last start that is not beyond the cut. For a cut at 100 the first start
            // above it is 121, and the one before that is 93. The step back stays inside the
            // vector because the cut is never below the first start, 24.
            size_t record = *(std::upper_bound(starts.begin(), starts.end(), cut) - 1);
            EXPECT_EQ(summary.breakOffset, record) << cut;
        }
    }
    orbexdecode::Result result = orbexdecode::Decode(whole.data(), starts[1] + 10);
    EXPECT_EQ(result.lines.back(),
              "capture breaks at offset " + std::to_string(starts[1]) + ": record header cut short (10 of 24 bytes)");
}

TEST(DecodeBroken, HeaderAndRecordFaults) {
    // One byte to change in an otherwise good capture of a single record, with what the decoder
    // should say. The break is placed at the faulty field, not at the start of the record.
    struct Case {
        const char* name;
        size_t offset;   // byte to change
        uint8_t value;
        const char* reason;
        size_t breakOffset;
    };
    CaptureBuilder capture;
    capture.Read(FromAiNormal(4, 3, 0));
    // The record starts at 24, so its kind is at 24, its result at 25 and its length at 44 to 47.
    // Setting the top byte, 47, to 0x40 turns the length 4 into 0x40000004, far beyond the data
    // there is; the break is reported at 44, where the field begins.
    const Case cases[] = {
        {"magic", 0, 'X', "not a link capture", 0},
        {"version", 8, 2, "capture version 2", 8},
        {"kind", 24, 'Q', "unknown record kind 0x51", 24},
        {"result", 25, 7, "record result 7", 25},
        {"length", 47, 0x40, "record length", 44},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so that one changed byte does not carry over into the next.
        Bytes bytes = capture.bytes();
        bytes[c.offset] = c.value;
        orbexdecode::Summary summary = orbexdecode::Decode(bytes.data(), bytes.size()).summary;
        EXPECT_TRUE(summary.broken) << c.name;
        EXPECT_NE(summary.breakReason.find(c.reason), std::string::npos) << c.name << ": " << summary.breakReason;
        EXPECT_EQ(summary.breakOffset, c.breakOffset) << c.name;
    }
    // An empty input is no capture and must be reported as broken, without its null pointer being
    // read.
    EXPECT_TRUE(orbexdecode::Decode(nullptr, 0).summary.broken);
}

TEST(DecodeBroken, PacketCutAtTheEndOfTheCaptureIsNamed) {
    CaptureBuilder capture;
    Bytes packet = FromAiExtended(4, 6, Bytes(40, 1));
    // The packet comes in two reads: its four header bytes, then 16 of the 41 that remain. The
    // header alone tells the decoder that 45 bytes are wanted, and the offset it names is that of
    // the record where the packet began, not the one where it stopped.
    capture.Read(Bytes(packet.begin(), packet.begin() + 4)).Read(Bytes(packet.begin() + 4, packet.begin() + 20));
    auto lines = Lines(capture);
    LineWith(lines, {"incomplete packet from the AI at the end: 20 of 45 bytes (record at offset 24)"});
}

TEST(DecodeBroken, RandomRecordsNeverCrash) {
    // A constant seed, so that a round that fails can be run again with the same build.
    std::mt19937 random(12345);
    for (int round = 0; round < 3000; ++round) {
        CaptureBuilder capture;
        int records = static_cast<int>(random() % 12);
        for (int i = 0; i < records; ++i) {
            Bytes data(random() % 40);
            // About a quarter of the bytes are 0x80 to 0x87, which look like the start of an
            // extended packet on channels 0 to 7. Purely random bytes would reach that path less
            // often on the channels with a meaning of their own.
            for (uint8_t& b : data) b = static_cast<uint8_t>(random() % 4 == 0 ? 0x80 | (random() % 8) : random());
            static const char kinds[] = {'R', 'W', 'C'};
            capture.Record(kinds[random() % 3], static_cast<int>(random() % 2),
                           random() % 2 ? CodeReset : CodeWrite, 0, data);
        }
        Bytes bytes = capture.bytes();
        // Takes off up to 29 bytes, which can end inside a record or, with no records, inside the
        // 24-byte file header. The remainder is taken of at most the size itself, so at least one
        // byte is left to decode.
        size_t cut = bytes.size() - random() % std::min<size_t>(bytes.size(), 30);
        orbexdecode::Result result = orbexdecode::Decode(bytes.data(), cut);
        ASSERT_FALSE(result.lines.empty());
    }
}

namespace {

using Json = nlohmann::json;

std::string SmallCapturePath() { return std::string(ORBEX_TOOLS_TEST_DIR) + "/golden/small.cap"; }

// Goes through a std::string and turns its characters into unsigned bytes, which the decoder and
// the comparisons below work on.
Bytes SmallCapture() {
    std::string bytes = testenv::ReadFile(SmallCapturePath());
    return Bytes(bytes.begin(), bytes.end());
}

orbexdecode::Result DecodeBytes(const Bytes& bytes, orbexdecode::Options options) {
    return orbexdecode::Decode(bytes.data(), bytes.size(), options);
}

// Matches a record line written with times. The groups are the seconds, exactly six digits of
// microseconds, the arrow, and the rest. Header, end and hex lines have no such time and arrow,
// which is how the helpers below tell them apart. Without times no line matches.
const std::regex TimedLine(R"re(^ *(\d+)\.(\d{6})  (<-|->|==)  (.*)$)re");

// The lines of the text form that stand for records, without their times.
std::vector<std::string> RecordBodies(const std::vector<std::string>& lines) {
    std::vector<std::string> bodies;
    std::smatch m;
    for (const std::string& line : lines) {
        // Arrow and text are joined again with the same two spaces as in the line itself, so the
        // result equals a line of the form without times.
        if (std::regex_match(line, m, TimedLine)) bodies.push_back(m[3].str() + "  " + m[4].str());
    }
    return bodies;
}

// compare() takes at most as many characters as there are, so a text shorter than the start is
// unequal and does not throw. An empty start matches every text.
bool StartsWith(const std::string& text, const std::string& start) { return text.compare(0, start.size(), start) == 0; }

}  // namespace

// A console line stands at its first character and the boot image at its
// first block, however much comes before they end.
TEST(DecodeOrder, RecordsStandInTheOrderOfTheirTimes) {
    Bytes request = FromAiExtended(4, 10, Text("C:\\D"));
    CaptureBuilder capture;  // each record 100 us after the one before
    // Two things overlap here: the failed read at 200 falls between the two boot blocks, and the
    // two console lines are interleaved with each other and with a request on channel 4. The
    // host's characters can all use seed 0, since each comes after a newly received console
    // character, which starts that chain again.
    capture.Control(CodeReset)                     // 0
        .Write(Bytes(512, 0xE1))                   // 100: the boot image begins
        .ReadFailed(21)                            // 200
        .Write(Bytes(100, 0xE2))                   // 300
        .Read(FromAiNormal(3, 'h', 0))             // 400: the board speaks; a console line begins
        .Read(request)                             // 500
        .Write(HostNormal(4, 0, request.back()))   // 600
        .Write(HostNormal(3, 'o', 0))              // 700: the host's line begins
        .Read(FromAiNormal(3, 'i', 0))
        .Write(HostNormal(3, 'k', 0))
        .Read(FromAiNormal(3, '\n', 0))
        .Write(HostNormal(3, '\n', 0));
    std::vector<std::string> lines = Lines(capture, true);
    // The board's line is complete at 1000, yet it has to stand at 400, before the request at 500
    // and its answer at 600. Just the beginnings are compared, so the meaning column can change
    // without touching this test.
    const std::vector<std::string> expected = {
        "==  reset",
        "->  boot image: 612 bytes in 2 blocks; first bytes E1 E1 E1 E1 E1 E1 E1 E1 ...",
        "<-  read failed: error 21 (not ready)",
        "<-  console 3 chars \"hi\", checksums ok",
        "<-  ch 4   ext    cmd 10",
        "->  ch 4   normal status 0",
        "->  console 3 chars \"ok\", checksums ok",
    };
    std::vector<std::string> bodies = RecordBodies(lines);
    // Stops the test when the counts differ, as the loop below indexes both lists.
    ASSERT_EQ(bodies.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(StartsWith(bodies[i], expected[i])) << i << ": " << bodies[i];

    long long last = -1;
    std::smatch m;
    for (const std::string& line : lines) {
        if (!std::regex_match(line, m, TimedLine)) continue;
        // Both parts make one number, so "0.000400" is 400. Equal times are allowed, and -1 as the
        // start lets the first record stand at 0.
        long long micros = std::stoll(m[1]) * 1000000 + std::stoll(m[2]);
        EXPECT_GE(micros, last) << line;
        last = micros;
    }
}

// LF, a lone CR and CR LF each end one line, in either direction.
TEST(DecodeConsole, CarriageReturnEndsALineAndCrLfIsOneEnd) {
    // Text typed on the console and the lines it should give, written without the arrow so that
    // the same case serves both directions.
    struct Case {
        const char* name;
        std::string typed;
        std::vector<std::string> lines;
    };
    // The counts include the characters that end a line, though the quoted text leaves them out:
    // "one" with CR LF is 5. After a CR the next character decides: an LF still belongs to that
    // end, anything else begins a new line. An LF is final, so a CR behind it is an empty line of
    // one character. In "a", CR, CR LF the first CR ends "a" and the other two form one empty
    // line.
    const Case cases[] = {
        {"LF", "one\ntwo\n", {"console 4 chars \"one\", checksums ok", "console 4 chars \"two\", checksums ok"}},
        {"lone CR", "one\rtwo\r", {"console 4 chars \"one\", checksums ok", "console 4 chars \"two\", checksums ok"}},
        {"CR LF", "one\r\ntwo\r\n", {"console 5 chars \"one\", checksums ok", "console 5 chars \"two\", checksums ok"}},
        {"LF then CR: two ends", "one\n\rtwo",
         {"console 4 chars \"one\", checksums ok", "console 1 char \"\", checksums ok",
          "console 3 chars \"two\" (no line end), checksums ok"}},
        {"CR, then CR LF", "a\r\r\n", {"console 2 chars \"a\", checksums ok", "console 2 chars \"\", checksums ok"}},
        {"CR then text", "a\rb\n", {"console 2 chars \"a\", checksums ok", "console 2 chars \"b\", checksums ok"}},
    };
    for (const Case& c : cases) {
        for (bool fromAi : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (fromAi ? ", from the AI" : ", to the AI"));
            CaptureBuilder capture;
            uint8_t seed = 0;
            for (char ch : c.typed) {
                if (fromAi) {
                    capture.Read(FromAiNormal(3, static_cast<uint8_t>(ch), 0));
                } else {
                    // The chain runs on through line ends: the line feed's sum seeds the first
                    // character of the next line. Had it started again at each line, the second
                    // line would show bad checksums.
                    Bytes packet = HostNormal(3, static_cast<uint8_t>(ch), seed);
                    seed = packet.back();
                    capture.Write(packet);
                }
            }
            std::vector<std::string> expected;
            // Comparing the whole list, not single pieces, also catches an empty line too many.
            for (const std::string& line : c.lines) expected.push_back((fromAi ? "<-  " : "->  ") + line);
            EXPECT_EQ(RecordBodies(Lines(capture, true)), expected);
        }
    }
}

// Removing the link releases the device, which ends the receive thread's
// read with 55 (device gone) just before or after the release's record: the
// normal end of a run, not a failed call. A read that fails otherwise counts.
TEST(DecodeDriver, ReadEndedByTheReleaseIsNotAFailure) {
    struct Case {
        const char* name;
        // Adds the records of the case to a capture that already holds one normal packet.
        std::function<void(CaptureBuilder&)> build;
        size_t failed;
        size_t endedByRelease;
    };
    // Used by a lambda below that captures by reference, so it has to outlive the table of cases.
    const Bytes command = {2, 7, 9, 18};
    // The two numbers are the failed calls and the reads ended by a release. Error 55 counts as
    // the end of a run when a release stands next to it with nothing but lock calls between; a
    // write between them, or a reset after the release, breaks the link. A release that fails
    // still ends the read but counts as a failed call itself. Error 21 is a failure even right
    // before a release.
    const Case cases[] = {
        {"the read ends, then the release returns",
         [](CaptureBuilder& c) { c.ReadFailed(55).Control(CodeRelease); }, 0, 1},
        {"the release returns, then the read ends",
         [](CaptureBuilder& c) { c.Control(CodeRelease).ReadFailed(55); }, 0, 1},
        {"lock calls of another thread between",
         [](CaptureBuilder& c) { c.ReadFailed(55).Control(CodeLock).Control(CodeUnlock).Control(CodeRelease); }, 0, 1},
        {"a release that fails ends the read all the same",
         [](CaptureBuilder& c) { c.ReadFailed(55).Record('C', 0, CodeRelease, 31, {}); }, 1, 1},
        {"device gone while the link still writes",
         [&](CaptureBuilder& c) { c.ReadFailed(55).Write(command).Control(CodeRelease); }, 1, 0},
        {"device gone and never released", [](CaptureBuilder& c) { c.ReadFailed(55); }, 1, 0},
        {"not ready is no end", [](CaptureBuilder& c) { c.ReadFailed(21).Control(CodeRelease); }, 1, 0},
        {"after the next installation's reset",
         [](CaptureBuilder& c) { c.Control(CodeRelease).Control(CodeReset).ReadFailed(55); }, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureBuilder capture;
        capture.Read(FromAiNormal(4, 3, 0));
        c.build(capture);
        orbexdecode::Result result = orbexdecode::Decode(capture.bytes().data(), capture.bytes().size());
        EXPECT_EQ(result.summary.failedCalls, c.failed);
        EXPECT_EQ(result.summary.releaseEnds, c.endedByRelease);
        EXPECT_FALSE(result.summary.broken);
        std::string all;
        for (const std::string& line : result.lines) all += line + "\n";
        // Compares two truth values: the line has to be there exactly when the case expects such
        // an end, so it is also checked for being absent in the others.
        EXPECT_EQ(all.find("<-  read ended by the release: error 55 (device gone)") != std::string::npos,
                  c.endedByRelease > 0)
            << all;
        // The line break is part of the search so that the singular is really the singular: "1
        // failed driver call" alone would be found in "1 failed driver calls" too.
        EXPECT_NE(all.find(std::to_string(c.failed) + " failed driver call" + (c.failed == 1 ? "\n" : "s\n")),
                  std::string::npos)
            << all;
    }
}

namespace {

// A capture with something of every kind on several channels.
CaptureBuilder MixedCapture() {
    // The sum of this request is 0xAF, so its answer should end with 0xAF + 4 = 0xB3. The answer
    // below is seeded with 0x01 and ends with 5, which gives the filters one bad packet to find on
    // channel 4. The answer on channel 5 uses the right seed, 5 + 3 + 0 = 8.
    Bytes directory = FromAiExtended(4, 10, Text("C:\\D"));
    CaptureBuilder capture;
    capture.Control(CodeReset)
        .Control(CodeIdentify, {0x00, 0x00})
        .Write(Bytes(64, 0xE1))
        .Read(FromAiNormal(1, 4, 0))
        .Read(FromAiNormal(3, 'x', 0))
        .Read(FromAiNormal(3, '\n', 0))
        .Read(directory)
        .Write(HostNormal(4, 0, 0x01))  // seeded wrongly: BAD
        .Read(FromAiNormal(5, 3, 0))
        .Write(HostNormal(5, 0, 8))
        .Control(CodeLock)
        .Control(CodeUnlock)
        .ReadFailed(21)
        .WriteRefused({2, 7, 9, 18})
        .Write({2, 7, 9, 18})
        .Control(CodeRelease);
    return capture;
}

}  // namespace

// --channel and --kind keep exactly the records they name, in the text and
// the JSON form alike; the header and the end lines stay.
TEST(DecodeFilter, ChannelAndKindSelectTheirRecords) {
    using Pick = std::function<bool(const std::string&)>;
    // The options of one filter and, told independently of the decoder's own filter, which lines
    // it should keep.
    struct Case {
        const char* name;
        std::vector<int> channels;
        std::vector<std::string> kinds;
        Pick pick;  // on a record line of the unfiltered text form
    };
    auto has = [](const std::string& line, const char* piece) { return line.find(piece) != std::string::npos; };
    // Values within one list add up: channels 1 and 4 keep both. The two lists restrict each
    // other: errors on channel 4 leaves out the failed read, which has no channel. Kinds may
    // overlap, as a bad packet is both "packet" and "error". Channel 3 is picked by the word
    // "console", because its lines do not show a channel number.
    const Case cases[] = {
        {"everything", {}, {}, [](const std::string&) { return true; }},
        {"channel 4", {4}, {}, [&](const std::string& l) { return has(l, "  ch 4 "); }},
        {"channels 1 and 4", {1, 4}, {}, [&](const std::string& l) { return has(l, "  ch 1 ") || has(l, "  ch 4 "); }},
        {"channel 3 is the console", {3}, {}, [&](const std::string& l) { return has(l, "  console "); }},
        {"packets", {}, {"packet"}, [&](const std::string& l) { return has(l, "  ch "); }},
        {"console", {}, {"console"}, [&](const std::string& l) { return has(l, "  console "); }},
        {"boot", {}, {"boot"}, [&](const std::string& l) { return has(l, "boot image"); }},
        {"driver calls", {}, {"driver"},
         [&](const std::string& l) {
             return has(l, "==  reset") || has(l, "==  identify") || has(l, "==  release") || has(l, "read failed") ||
                    has(l, "refused");
         }},
        {"locks", {}, {"lock"}, [&](const std::string& l) { return has(l, "==  lock") || has(l, "==  unlock"); }},
        {"errors", {}, {"error"},
         [&](const std::string& l) { return has(l, "BAD") || has(l, "read failed") || has(l, "refused"); }},
        {"errors on channel 4", {4}, {"error"}, [&](const std::string& l) { return has(l, "  ch 4 ") && has(l, "BAD"); }},
        {"boot and console", {}, {"boot", "console"},
         [&](const std::string& l) { return has(l, "boot image") || has(l, "  console "); }},
    };
    CaptureBuilder capture = MixedCapture();
    orbexdecode::Options all;
    // The reference shows the lock calls, as the case for them needs lines to pick from. The
    // options of each case start from this copy and so have it set too.
    all.locks = true;
    std::vector<std::string> reference = orbexdecode::Decode(capture.bytes().data(), capture.bytes().size(), all).lines;
    const std::vector<std::string> referenceBodies = RecordBodies(reference);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orbexdecode::Options options = all;
        options.channels = c.channels;
        options.kinds = c.kinds;
        std::vector<std::string> lines = orbexdecode::Decode(capture.bytes().data(), capture.bytes().size(), options).lines;
        std::vector<std::string> expected;
        for (const std::string& body : referenceBodies) {
            if (c.pick(body)) expected.push_back(body);
        }
        // If the wording of a line changed and a pick matched nothing, an empty result would equal
        // an empty expectation; this keeps such a case from passing.
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(RecordBodies(lines), expected);
        // Two header lines and two end lines, without which the iterators below would leave the
        // vector.
        ASSERT_GE(lines.size(), 4u);
        // Header and end lines are compared with the unfiltered ones, so the counts in the summary
        // have to be those of the whole capture, whatever the filter hides.
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2),
                  std::vector<std::string>(reference.begin(), reference.begin() + 2));
        EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
                  std::vector<std::string>(reference.end() - 2, reference.end()));

        options.json = true;
        std::vector<std::string> json = orbexdecode::Decode(capture.bytes().data(), capture.bytes().size(), options).lines;
        // One object for each record line, and the summary as the last. The loop stops before that
        // one, as it describes no single record.
        ASSERT_EQ(json.size(), expected.size() + 1);
        for (size_t i = 0; i + 1 < json.size(); ++i) {
            Json record = Json::parse(json[i]);
            if (!c.channels.empty()) {
                // A record without a channel gives -1 here, which is in no list, so a driver call
                // that slipped through a channel filter fails the check.
                EXPECT_NE(std::find(c.channels.begin(), c.channels.end(), record.value("channel", -1)), c.channels.end())
                    << json[i];
            }
        }
        EXPECT_EQ(Json::parse(json.back())["kind"], "summary");
    }
    // --kind lock shows the lock calls also without --locks.
    orbexdecode::Options lockKind;
    // The locks option stays off here, and the two lines must appear all the same: naming the kind
    // is enough.
    lockKind.kinds = {"lock"};
    EXPECT_EQ(RecordBodies(orbexdecode::Decode(capture.bytes().data(), capture.bytes().size(), lockKind).lines),
              (std::vector<std::string>{"==  lock", "==  unlock"}));
}

TEST(DecodeHex, RowsShowTheBytesAndTheirAsciiAsHexdumpDoes) {
    Bytes data = Text("Hello, world!");
    // 13 characters and these five bytes make 18, so one row is full and two bytes begin a second.
    // 0x00, 0x7F and 0x80 have to appear as dots; 0x7F and 0x80 are the first values above the
    // printable range.
    data.insert(data.end(), {0x00, 0x7F, 0x80, 'A', 'B'});
    CaptureBuilder capture;
    capture.Read(FromAiExtended(4, 6, data));
    // The text of a console line leaves out its CR LF, but the hex row has to show them. The row
    // holds the characters, not the four-byte packets that brought them.
    for (char c : std::string("hi\r\n")) capture.Read(FromAiNormal(3, static_cast<uint8_t>(c), 0));
    orbexdecode::Options options;
    options.times = false;
    options.hex = true;
    std::vector<std::string> lines = orbexdecode::Decode(capture.bytes().data(), capture.bytes().size(), options).lines;
    const std::vector<std::string> expected = {
        "<-  ch 4   ext    cmd 6      len 18    cs 0xA7 seed 0x00 ok         write 18 bytes",
        "            0000: 48 65 6C 6C 6F 2C 20 77  6F 72 6C 64 21 00 7F 80  |Hello, world!...|",
        "            0010: 41 42                                             |AB|",
        "<-  console 4 chars \"hi\", checksums ok",
        "            0000: 68 69 0D 0A                                       |hi..|",
    };
    // Makes sure the lines compared below exist. The two skipped at the front are the header, and
    // the end lines after the rows are not looked at.
    ASSERT_GE(lines.size(), 2 + expected.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.begin() + 2 + static_cast<long>(expected.size())), expected);
}

namespace {

// The text form's quoting undone: \" \n \r \t and \xNN.
std::string Unquote(const std::string& quoted) {
    std::string out;
    for (size_t i = 0; i < quoted.size(); ++i) {
        // A plain character, or a backslash with nothing after it, is taken as it is.
        if (quoted[i] != '\\' || i + 1 == quoted.size()) {
            out += quoted[i];
            continue;
        }
        char c = quoted[++i];
        if (c == 'x' && i + 2 < quoted.size() + 1) {
            out += static_cast<char>(std::stoi(quoted.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
        }
    }
    return out;
}

// Lower case without spaces, the form of the JSON "data" field; the text form's hex rows are in
// upper case with spaces.
std::string Hex(const Bytes& bytes) {
    std::string out;
    char pair[3];
    for (uint8_t b : bytes) {
        snprintf(pair, sizeof pair, "%02x", b);
        out += pair;
    }
    return out;
}

// One record of the text form, read back from its lines.
struct TextRecord {
    std::string line;
    // Time since the start of the capture, with seconds and microseconds joined as in "time_us".
    long long micros = 0;
    std::string arrow;
    std::string body;
    Bytes data;  // from the --hex rows under it
};

struct TextForm {
    // When there are no records, the end lines land here too and end stays empty, so
    // ExpectSameSummary() needs a capture with at least one record.
    std::vector<std::string> head;  // before the first record
    std::vector<TextRecord> records;
    std::vector<std::string> end;   // after the last
};

// Reads the text form made with times and --hex. A hex row's ASCII column is
// checked against its bytes on the way.
TextForm ReadTextForm(const std::vector<std::string>& lines) {
    TextForm form;
    std::smatch m;
    for (const std::string& line : lines) {
        // Tried first, since a record line may begin with spaces as well, in front of its seconds.
        if (std::regex_match(line, m, TimedLine)) {
            form.records.push_back({line, std::stoll(m[1]) * 1000000 + std::stoll(m[2]), m[3], m[4], {}});
        } else if (StartsWith(line, std::string(12, ' ')) && !form.records.empty() && form.end.empty()) {
            // "            OOOO: " then 16 columns of "XX " with a space after the 8th, then " |ASCII|".
            Bytes row;
            // Twelve spaces and "OOOO: " take 18 columns. Sixteen columns of three and the extra
            // space after the eighth take 49 more, so the ASCII part begins at 67, in short rows
            // too because they are padded.
            std::string hex = line.substr(18, 49);
            for (size_t at = 0; at + 2 <= hex.size(); ++at) {
                if (hex[at] == ' ') continue;
                row.push_back(static_cast<uint8_t>(std::stoi(hex.substr(at, 2), nullptr, 16)));
                // Together with the loop's own step this moves past both digits of the byte just
                // read.
                ++at;
            }
            std::string ascii;
            for (uint8_t b : row) ascii += b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.';
            EXPECT_EQ(line.substr(67), " |" + ascii + "|") << line;
            Bytes& data = form.records.back().data;
            // The offset printed in the row has to equal the number of bytes gathered so far for
            // this record, so a missing, repeated or misplaced row fails here.
            EXPECT_EQ(std::stoul(line.substr(12, 4), nullptr, 16), data.size()) << line;
            data.insert(data.end(), row.begin(), row.end());
        } else {
            (form.records.empty() ? form.head : form.end).push_back(line);
        }
    }
    return form;
}

uint8_t HexByte(const std::string& text) { return static_cast<uint8_t>(std::stoi(text, nullptr, 16)); }

// One JSON record against the text line it stands for: every value the text
// shows is in the JSON with the same value, and the JSON has nothing else.
void ExpectSameRecord(const TextRecord& text, const Json& json) {
    SCOPED_TRACE(text.line + "\n" + json.dump());
    // These four are in each record. field() adds the key of every lookup, and the last check
    // compares this set with the keys of the object. A branch must therefore look up each key it
    // expects, and no others, or the comparison fails.
    std::set<std::string> keys = {"kind", "time_us", "direction", "error"};
    auto field = [&](const std::string& key) -> const Json& {
        keys.insert(key);
        // Returned for a key that is not there. It is a null value, so the comparison fails with a
        // readable message, where operator[] on a constant object requires that the key exists.
        static const Json missing;
        return json.contains(key) ? json.at(key) : missing;
    };
    auto number = [](const std::ssub_match& match) { return std::stoll(match.str()); };
    EXPECT_EQ(json["time_us"], text.micros);
    EXPECT_EQ(json["direction"], text.arrow == "<-" ? "from_ai" : text.arrow == "->" ? "to_ai" : "driver");
    bool error = false;
    std::smatch m;
    const std::string& body = text.body;
    // Groups: 1 channel, 2 form, 3 and 4 the name and value of the second byte, 5 length, 6
    // checksum, 7 seed, 8 the kernel result's mark, 9 the wanted checksum, 10 the meaning.
    // Everything from the seed on to the verdict is optional as one piece, so group 7 tells
    // whether the packet was checked at all.
    static const std::regex packet(
        R"re(^ch (\d+) +(normal|ext) +(cmd|status|byte) (0x[0-9A-F]{2}|\d+) +len (\d+) +cs 0x([0-9A-F]{2})(?: seed 0x([0-9A-F]{2}) (?:ok( \(kernel result\))?|BAD, want 0x([0-9A-F]{2})))? +(.*)$)re");
    static const std::regex console(R"re(^console (\d+) chars? "(.*)"( \(no line end\))?, (?:checksums ok|(\d+) checksums? BAD)$)re");
    // Either an ORBF header was recognised, which fills groups 3 to 7, or the first bytes are
    // shown in group 8. A hash verdict and "cut short" exclude each other, as a hash cannot be
    // judged before the whole script is there.
    static const std::regex boot(
        R"re(^boot image: (\d+) bytes in (\d+) blocks?(?:; ORBF image version (\d+) for (T800|T425|other|unknown kind), script (\d+) bytes(?:, hash (ok|WRONG)|, cut short \(\d+ of (\d+) bytes\))?|; first bytes ((?:[0-9A-F]{2} ?)+)(?: \.\.\.)?)?$)re");
    static const std::regex read(R"re(^read (failed|ended by the release): error (\d+) \((.+)\)$)re");
    static const std::regex refused(R"re(^write of (\d+) bytes refused (\d+) times?: error (\d+) \((.+)\)$)re");
    static const std::regex identify(R"re(^identify: answer 0x([0-9A-F]{2}) 0x([0-9A-F]{2}) \((T800|T425|other), status (ok|bad)\)$)re");
    // "read failed: error ..." fits this pattern as well, so the branch for reads has to be tried
    // before the one for other failed calls.
    static const std::regex failed(R"re(^(\w+) failed: error (\d+) \((.+)\)$)re");
    static const std::regex control(R"re(^control 0x([0-9A-F]{8})( failed)?$)re");
    static const std::regex call(R"re(^(reset|resync|release|lock|unlock)$)re");
    if (std::regex_match(body, m, packet)) {
        EXPECT_EQ(json["kind"], "packet");
        EXPECT_EQ(field("channel"), number(m[1]));
        EXPECT_EQ(field("form"), m[2] == "ext" ? "extended" : "normal");
        // The text shortens "cmd", while "status" and "byte" are JSON keys as they stand. A byte
        // is printed as 0x and two digits, so its prefix is cut off before it is read as
        // hexadecimal.
        const std::string key = m[3] == "cmd" ? "command" : m[3].str();
        EXPECT_EQ(field(key), m[3] == "byte" ? HexByte(m[4].str().substr(2)) : number(m[4]));
        EXPECT_EQ(field("length"), number(m[5]));
        EXPECT_EQ(field("checksum"), HexByte(m[6]));
        if (m[7].matched) {
            EXPECT_EQ(field("seed"), HexByte(m[7]));
            // The wanted value is printed just for a bad sum, so its absence means the sum was
            // right. The JSON follows the same rule: "checksum_wanted" must not be there when the
            // sum is good.
            EXPECT_EQ(field("checksum_ok"), !m[9].matched);
            if (m[9].matched) {
                EXPECT_EQ(field("checksum_wanted"), HexByte(m[9]));
            }
            if (m[8].matched) {
                EXPECT_EQ(field("checksum_form"), "kernel result");
            }
            // A kernel result has an unusual sum but is accepted, so it is not an error.
            error = m[9].matched;
        }
        EXPECT_EQ(field("meaning"), m[10].str());
    } else if (std::regex_match(body, m, console)) {
        EXPECT_EQ(json["kind"], "console");
        // The text says "console" and no number; the JSON has to name channel 3 so that its
        // records can be selected like the rest.
        EXPECT_EQ(field("channel"), 3);
        EXPECT_EQ(field("chars"), number(m[1]));
        // The text form quotes what the console said. Undoing that has to give the plain string of
        // the JSON, which has its own escaping, already removed by the parser.
        EXPECT_EQ(field("text"), Unquote(m[2]));
        EXPECT_EQ(field("line_end"), !m[3].matched);
        long long bad = m[4].matched ? number(m[4]) : 0;
        EXPECT_EQ(field("bad_checksums"), bad);
        error = bad > 0;
    } else if (std::regex_match(body, m, boot)) {
        EXPECT_EQ(json["kind"], "boot");
        EXPECT_EQ(field("bytes"), number(m[1]));
        EXPECT_EQ(field("blocks"), number(m[2]));
        if (m[3].matched) {
            EXPECT_EQ(field("image"), "ORBF");
            EXPECT_EQ(field("image_version"), number(m[3]));
            EXPECT_EQ(field("transputer"), m[4].str());
            EXPECT_EQ(field("script_bytes"), number(m[5]));
            if (m[6].matched) {
                EXPECT_EQ(field("hash_ok"), m[6] == "ok");
            }
            if (m[7].matched) {
                EXPECT_EQ(field("cut_short"), true);
                EXPECT_EQ(field("image_bytes_wanted"), number(m[7]));
            }
            // Only a wrong hash marks a boot image as an error; one that is cut short does not,
            // though the JSON says so in "cut_short".
            error = m[6] == "WRONG";
        }
        if (m[8].matched) {
            std::string first = m[8];
            // "E1 E1 E1" becomes "e1e1e1", the way the JSON writes bytes.
            first.erase(std::remove(first.begin(), first.end(), ' '), first.end());
            std::transform(first.begin(), first.end(), first.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
            EXPECT_EQ(field("first_bytes"), first);
        }
    } else if (std::regex_match(body, m, read)) {
        EXPECT_EQ(json["kind"], "driver");
        EXPECT_EQ(field("call"), "read");
        EXPECT_EQ(field("ok"), false);
        EXPECT_EQ(field("error_code"), number(m[2]));
        EXPECT_EQ(field("error_name"), m[3].str());
        // The key is present just when the release ended the read, never with the value false;
        // looking it up in the other case would break the comparison of keys.
        if (m[1] != "failed") {
            EXPECT_EQ(field("ended_by_release"), true);
        }
        error = m[1] == "failed";
    } else if (std::regex_match(body, m, refused)) {
        EXPECT_EQ(json["kind"], "driver");
        EXPECT_EQ(field("call"), "write");
        EXPECT_EQ(field("ok"), false);
        EXPECT_EQ(field("length"), number(m[1]));
        EXPECT_EQ(field("times"), number(m[2]));
        EXPECT_EQ(field("error_code"), number(m[3]));
        EXPECT_EQ(field("error_name"), m[4].str());
        error = true;
    } else if (std::regex_match(body, m, identify)) {
        EXPECT_EQ(json["kind"], "driver");
        EXPECT_EQ(field("call"), "identify");
        EXPECT_EQ(field("ok"), true);
        // The two answer bytes are numbers in the JSON, so an answer of 0x21 0x80 is [33, 128].
        EXPECT_EQ(field("answer"), Json::array({HexByte(m[1]), HexByte(m[2])}));
        EXPECT_EQ(field("transputer"), m[3].str());
        EXPECT_EQ(field("answer_status_ok"), m[4] == "ok");
    } else if (std::regex_match(body, m, failed)) {
        // Lock calls have a kind of their own, whether they succeed or fail, so that the kind
        // filter treats both alike.
        bool lock = m[1] == "lock" || m[1] == "unlock";
        EXPECT_EQ(json["kind"], lock ? "lock" : "driver");
        EXPECT_EQ(field("call"), m[1].str());
        EXPECT_EQ(field("ok"), false);
        EXPECT_EQ(field("error_code"), number(m[2]));
        EXPECT_EQ(field("error_name"), m[3].str());
        error = true;
    } else if (std::regex_match(body, m, control)) {
        EXPECT_EQ(json["kind"], "driver");
        EXPECT_EQ(field("call"), "control");
        // Parsed into 64 bits, as codes such as 0x9C402024 are above the largest signed 32-bit
        // value.
        EXPECT_EQ(field("code"), std::stoll(m[1], nullptr, 16));
        EXPECT_EQ(field("ok"), !m[2].matched);
        error = m[2].matched;
    } else if (std::regex_match(body, m, call)) {
        EXPECT_EQ(json["kind"], m[1] == "lock" || m[1] == "unlock" ? "lock" : "driver");
        EXPECT_EQ(field("call"), m[1].str());
        EXPECT_EQ(field("ok"), true);
    } else {
        ADD_FAILURE() << "a record line of no known form";
    }
    EXPECT_EQ(json["error"], error);
    // A record without hex rows must have no "data" either: the key is then not in the set, and
    // finding it in the JSON fails the last check.
    if (!text.data.empty()) {
        EXPECT_EQ(field("data"), Hex(text.data));
    }
    std::set<std::string> present;
    for (const auto& item : json.items()) present.insert(item.key());
    // Compared as whole sets, so a key the text does not account for fails just as a missing one
    // does.
    EXPECT_EQ(present, keys);
}

// The summary object against the header and end lines of the text form.
void ExpectSameSummary(const TextForm& text, const Json& json, const orbexdecode::Summary& summary) {
    SCOPED_TRACE(json.dump());
    EXPECT_EQ(json["kind"], "summary");
    std::smatch m;
    static const std::regex header(R"re(^link capture, version (\d+); orbex-decode ([^ ,]+)(?:, started (.+))?$)re");
    ASSERT_EQ(text.head.size(), 2u);
    ASSERT_TRUE(std::regex_match(text.head[0], m, header)) << text.head[0];
    EXPECT_EQ(json["capture_version"], std::stoi(m[1]));
    EXPECT_EQ(json["decoder_version"], m[2].str());
    // The start time may be missing from the header line; then neither the readable form nor the
    // number may be in the JSON.
    EXPECT_EQ(json.contains("started"), m[3].matched);
    EXPECT_EQ(json.contains("started_us"), m[3].matched);
    if (m[3].matched) {
        EXPECT_EQ(json["started"], m[3].str());
    }
    ASSERT_GE(text.end.size(), 2u);
    static const std::regex incomplete(R"re(^incomplete packet (from|to) the AI at the end: (\d+) of (\d+) bytes \(record at offset (\d+)\)$)re");
    Json pending = Json::array();
    // The last two end lines are the counts and the verdict. What stands before them can only be
    // incomplete packets, one line for each, and the JSON lists them in the same order.
    for (size_t i = 0; i + 2 < text.end.size(); ++i) {
        ASSERT_TRUE(std::regex_match(text.end[i], m, incomplete)) << text.end[i];
        pending.push_back({{"direction", m[1] == "from" ? "from_ai" : "to_ai"}, {"bytes", std::stoll(m[2])},
                           {"wanted", std::stoll(m[3])}, {"offset", std::stoll(m[4])}});
    }
    EXPECT_EQ(json["incomplete_packets"], pending);
    static const std::regex counts(
        R"re(^(\d+) records; (\d+) packets from the AI, (\d+) to the AI; (\d+) checksum failures?; (\d+) failed driver calls?$)re");
    ASSERT_TRUE(std::regex_match(text.end[text.end.size() - 2], m, counts)) << text.end[text.end.size() - 2];
    EXPECT_EQ(json["records"], std::stoll(m[1]));
    EXPECT_EQ(json["packets_from_ai"], std::stoll(m[2]));
    EXPECT_EQ(json["packets_to_ai"], std::stoll(m[3]));
    EXPECT_EQ(json["checksum_failures"], std::stoll(m[4]));
    EXPECT_EQ(json["failed_calls"], std::stoll(m[5]));
    // The text form has no line for these two numbers, so they are compared with the summary the
    // library returned.
    EXPECT_EQ(json["release_ends"], summary.releaseEnds);
    EXPECT_EQ(json["boot_bytes"], summary.bootBytes);
    static const std::regex breaks(R"re(^capture breaks at offset (\d+): (.+)$)re");
    const std::string& last = text.end.back();
    if (last == "capture complete") {
        EXPECT_EQ(json["complete"], true);
        EXPECT_FALSE(json.contains("break_offset"));
    } else {
        ASSERT_TRUE(std::regex_match(last, m, breaks)) << last;
        EXPECT_EQ(json["complete"], false);
        EXPECT_EQ(json["break_offset"], std::stoll(m[1]));
        EXPECT_EQ(json["break_reason"], m[2].str());
    }
}

// Decodes the capture to text (times, locks, hex) and to JSON Lines and
// checks the two record by record, in order, and their summaries.
void ExpectJsonMatchesText(const Bytes& capture) {
    // The times stay at their default, which has to be on, as ReadTextForm() knows a record by its
    // time. Lock calls and hex rows are switched on so that the text shows everything the JSON
    // holds.
    orbexdecode::Options options;
    options.locks = true;
    options.hex = true;
    orbexdecode::Result text = DecodeBytes(capture, options);
    options.json = true;
    orbexdecode::Result json = DecodeBytes(capture, options);
    TextForm form = ReadTextForm(text.lines);
    // The lists are walked side by side, so their lengths have to agree first; the extra line is
    // the summary.
    ASSERT_EQ(json.lines.size(), form.records.size() + 1);
    for (size_t i = 0; i < form.records.size(); ++i) {
        Json record;
        ASSERT_NO_THROW(record = Json::parse(json.lines[i])) << json.lines[i];
        ExpectSameRecord(form.records[i], record);
    }
    ExpectSameSummary(form, Json::parse(json.lines.back()), json.summary);
}

// A capture with every kind of record line the decoder writes.
Bytes EveryKindOfRecord() {
    // Builds an ORBF image whose header need not be true: the length and hash are whatever the
    // caller says, and sent is the size that really goes out. It must be at least 16, or the
    // resize would cut the header itself.
    auto image = [](uint32_t scriptLength, uint32_t hash, size_t sent) {
        Bytes bytes = {'O', 'R', 'B', 'F', 1, 3, 0, 0};
        Put(bytes, scriptLength, 4);
        Put(bytes, hash, 4);
        bytes.resize(sent, 'x');
        return bytes;
    };
    // Quotes and a control character, so that the quoting of the text form and the escaping of the
    // JSON are both put to work.
    Bytes message = FromAiExtended(1, 5, Text("say \"hi\"\x01"));
    Bytes request = FromAiNormal(1, 4, 0);
    Bytes bad = FromAiNormal(5, 3, 16);
    bad[3] = 25;
    // An extended answer with data on channel 4, seeded by hand with the checksum of the write it
    // answers.
    Bytes reply = {0x84, 0, 3, 0, 'a', 'b', 'c'};
    Bytes write = FromAiExtended(4, 6, Bytes(20, 0x41));
    reply.push_back(Sum(write.back(), reply));
    // A packet of 35 bytes, of which ten are sent near the end, to leave one incomplete packet for
    // the summary.
    Bytes cut = FromAiExtended(6, 6, Bytes(30, 7));
    CaptureBuilder capture;
    // The resets split this into three runs with a different image each: foreign bytes, a complete
    // one of 16 + 8 bytes with a wrong hash, and one that announces 4000 bytes of script and sends
    // 84. The answer marked as the kernel result's form ends with 6; with the request's sum of 5
    // as seed its bytes would add up to 11. The final failed read has error 55 and a release right
    // after it, so it is the end of a run.
    capture.Control(CodeReset)
        .Control(CodeIdentify, {0x21, 0x80})
        .Write(Bytes(40, 0xE1))  // an image of another kind
        .Read(message)
        .Write(HostNormal(1, 0, message.back()))
        .Read(request)
        .Write({1, 5, 0, static_cast<uint8_t>(request.back() + 1)})  // the kernel result's form
        .Read(bad)
        .Read(write)
        .Write(reply)
        .Write(HostNormal(4, 0, 0x33))  // BAD
        .Read({0, 0, 0, 0})
        .Control(0x9C402000)
        .Read(FromAiExtended(110, 1, {1, 2}))
        .Write({110, 0, 0, 7})
        .Control(CodeReset)
        .Write(image(8, 0x12345678, 24))  // hash wrong
        .Read(FromAiNormal(3, 'o', 0))
        .Read(FromAiNormal(3, 'k', 0))
        .Read(FromAiNormal(3, '\r', 0))
        .Read({3, 'z', 0, 0})  // console character with a bad sum
        .Write(HostNormal(3, 'y', 0))
        .Control(CodeLock)
        .Record('C', 0, CodeUnlock, 55, {})
        .Record('C', 0, CodeReset, 21, {})
        .Record('C', 1, 0x9C402024, 0, {})
        .Record('C', 0, 0x9C402028, 31, {})
        .ReadFailed(21)
        .WriteRefused({2, 7, 9, 18})
        .WriteRefused({2, 7, 9, 18})
        .Control(CodeReset)
        .Write(image(4000, 0, 100))  // cut short
        .Read(Bytes(cut.begin(), cut.begin() + 10))
        .ReadFailed(55)
        .Control(CodeRelease);
    return capture.bytes();
}

}  // namespace

TEST(DecodeJson, EachRecordCarriesTheFieldsOfItsTextLine) {
    Bytes capture = EveryKindOfRecord();
    orbexdecode::Options options;
    options.locks = true;
    std::vector<std::string> bodies = RecordBodies(DecodeBytes(capture, options).lines);
    // Every kind of line is there to compare.
    for (const char* piece : {"  ch ", "kernel result", "BAD", "no such channel", "zero header", "  console ",
                              "no line end", "boot image", "first bytes", "hash WRONG", "cut short", "identify: ",
                              "read failed", "read ended", "refused 2 times", "reset failed", "unlock failed",
                              "control 0x9C402024", "control 0x9C402028 failed", "==  resync", "==  lock", "==  release"}) {
        // Without this check a kind of line that vanished from the output would also vanish from
        // the comparison, and the test would pass with less to compare.
        EXPECT_TRUE(std::any_of(bodies.begin(), bodies.end(),
                                [&](const std::string& body) { return body.find(piece) != std::string::npos; }))
            << piece;
    }
    ExpectJsonMatchesText(capture);
}

TEST(DecodeJson, RealCaptureRoundTrips) {
    Bytes capture = SmallCapture();
    // Ends the test here if the golden file gave nothing, before iterators into it are computed.
    ASSERT_FALSE(capture.empty());
    ExpectJsonMatchesText(capture);
    // Cut short: the break and the incomplete packet are in the summary.
    ExpectJsonMatchesText(Bytes(capture.begin(), capture.begin() + static_cast<long>(capture.size() * 2 / 3)));
}

// Console text, file names and messages of any bytes: every line parses, text
// that is UTF-8 stays as it is, other bytes become U+FFFD, and "data" has the
// bytes exactly.
TEST(DecodeJson, AnyBytesFromTheAiGiveValidJson) {
    Bytes every;
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int b = 0; b < 256; ++b) every.push_back(static_cast<uint8_t>(b));
    Bytes open = {2};
    // The zero byte is left out, so the name starts with 0x01, as the last checks of this test
    // expect.
    open.insert(open.end(), every.begin() + 1, every.end());
    CaptureBuilder capture;
    for (uint8_t b : every) capture.Read(FromAiNormal(3, b, 0));
    for (uint8_t b : Bytes{'\n', 'c', 'a', 'f', 0xC3, 0xA9, '\n'}) capture.Read(FromAiNormal(3, b, 0));
    // The file's name stands as it is in the meaning of a write to it.
    capture.Read(FromAiExtended(4, 1, open)).Read(FromAiExtended(4, 6, {1, 2, 3})).Read(FromAiExtended(1, 5, every));

    orbexdecode::Options options;
    options.json = true;
    std::vector<std::string> lines = DecodeBytes(capture.bytes(), options).lines;
    Bytes consoleBytes;
    std::vector<std::string> texts;
    const std::string replacement = "\xEF\xBF\xBD";
    for (const std::string& line : lines) {
        Json record;
        ASSERT_NO_THROW(record = Json::parse(line)) << line;
        if (record["kind"] != "console") continue;
        std::string data = record["data"].get<std::string>();
        // Two hex digits make one byte. The bytes of the console records are joined across lines,
        // so the comparison below shows that splitting into lines neither drops nor repeats one,
        // line ends included.
        for (size_t at = 0; at < data.size(); at += 2) consoleBytes.push_back(HexByte(data.substr(at, 2)));
        texts.push_back(record["text"].get<std::string>());
    }
    Bytes sent = every;
    sent.insert(sent.end(), {'\n', 'c', 'a', 'f', 0xC3, 0xA9, '\n'});
    EXPECT_EQ(consoleBytes, sent);
    // 0-9 | LF ends; 11, 12 | CR ends; 14 to 173 (the 160-character limit); 174 to 255 | LF ends; "café".
    ASSERT_EQ(texts.size(), 5u);
    // The length is given because the text begins with a zero byte, which would end a plain
    // literal at once. Ten characters, 0 to 9, stand before the line feed.
    EXPECT_EQ(texts[0], std::string("\0\1\2\3\4\5\6\7\x08\t", 10));
    EXPECT_EQ(texts[1], "\x0B\x0C");
    // The third line holds 14 to 173. Its first 114 characters, up to 127, are ASCII and stay as
    // they are; 128 to 173 are no valid UTF-8 by themselves and must turn into U+FFFD.
    std::string ascii(every.begin() + 14, every.begin() + 128);
    ASSERT_TRUE(StartsWith(texts[2], ascii));
    std::string rest = texts[2].substr(ascii.size());
    EXPECT_FALSE(rest.empty());
    // Steps by the three bytes of the replacement character, so the rest may hold nothing else.
    // How many there are is left open.
    for (size_t at = 0; at < rest.size(); at += replacement.size()) EXPECT_EQ(rest.substr(at, replacement.size()), replacement);
    EXPECT_NE(texts[3].find(replacement), std::string::npos);
    EXPECT_EQ(texts[4], "caf\xC3\xA9");
    // The last three lines are the write, the kernel message and the summary, so the write is
    // third from the end.
    Json write = Json::parse(lines[lines.size() - 3]);
    std::string meaning = write["meaning"].get<std::string>();
    // The length of 20 is 17 characters of text and the three control characters that begin the
    // file name.
    EXPECT_TRUE(StartsWith(meaning, std::string("write 3 bytes to \x01\x02\x03", 20))) << meaning;
    EXPECT_NE(meaning.find(replacement), std::string::npos) << meaning;
}

// Random records: one parsable JSON object per record line of the text form,
// then the summary.
TEST(DecodeJson, RandomCapturesGiveOneObjectPerRecord) {
    std::mt19937 random(4321);
    for (int round = 0; round < 1000; ++round) {
        CaptureBuilder capture;
        int records = static_cast<int>(random() % 16);
        for (int i = 0; i < records; ++i) {
            Bytes data(random() % 12);
            // About a third of the bytes are 3 or 0x83, the console channel in its normal and its
            // extended form, so that gathering characters into lines is reached often.
            for (uint8_t& b : data) b = static_cast<uint8_t>(random() % 3 == 0 ? (random() % 2 ? 3 : 0x83) : random());
            static const char kinds[] = {'R', 'W', 'C'};
            static const uint32_t codes[] = {CodeWrite, CodeReset, CodeRelease, CodeLock, CodeIdentify};
            capture.Record(kinds[random() % 3], static_cast<int>(random() % 2), codes[random() % 5],
                           random() % 2 ? 55 : 21, data);
        }
        Bytes bytes = capture.bytes();
        // Takes off up to nine bytes. Even the bare 24-byte header keeps at least 15, so the size
        // stays positive but may fall short of a whole header.
        bytes.resize(bytes.size() - random() % std::min<size_t>(bytes.size(), 10));
        orbexdecode::Options options;
        options.locks = true;
        // The text form, made with the same options, tells how many objects to expect, as random
        // records leave no number that could be written down here.
        size_t textRecords = RecordBodies(DecodeBytes(bytes, options).lines).size();
        options.json = true;
        std::vector<std::string> lines = DecodeBytes(bytes, options).lines;
        ASSERT_EQ(lines.size(), textRecords + 1) << round;
        for (const std::string& line : lines) {
            Json parsed;
            ASSERT_NO_THROW(parsed = Json::parse(line)) << round << ": " << line;
        }
        ASSERT_EQ(Json::parse(lines.back())["kind"], "summary") << round;
    }
}

namespace {

struct ToolRun {
    // The exit status, or -1 when the tool did not exit by itself, for instance when a signal
    // ended it.
    int status = -1;
    std::string out;
    std::string err;
};

// Runs orbex-decode with standard output to `output` (a file of its own when empty).
ToolRun RunDecode(const testenv::TempDir& dir, const std::vector<std::string>& args, std::string output = "") {
    if (output.empty()) output = dir / "decode.out";
    const std::string errors = dir / "decode.err";
    pid_t child = fork();
    if (child == 0) {
        int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // In the child. 126 and 127 are used for a failed setup and a failed start, apart from the
        // 0, 1 and 2 expected of the tool, so such a failure shows in the status.
        if (out < 0 || err < 0) _exit(126);
        dup2(out, 1);
        dup2(err, 2);
        // execv() takes pointers to non-const characters but does not write to them. The program's
        // name comes first and a null pointer must end the list.
        std::vector<char*> argv{const_cast<char*>(ORBEX_DECODE)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(ORBEX_DECODE, argv.data());
        // Reached only if execv() failed. _exit() leaves without running the exit handlers or
        // flushing the buffers copied from the test program, which would otherwise be written
        // twice.
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ToolRun run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Another output is not read back: /dev/full, which one test passes, delivers zero bytes
    // without end.
    run.out = output == dir / "decode.out" ? testenv::ReadFile(output) : "";
    run.err = testenv::ReadFile(errors);
    return run;
}

void WriteCapture(const std::string& path, const Bytes& bytes) { testenv::WriteFile(path, std::string(bytes.begin(), bytes.end())); }

}  // namespace

// An output that cannot be written (a full disk) ends with 1 and says why, in
// every form.
TEST(DecodeTool, OutputThatCannotBeWrittenEndsWithOne) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full here: " << std::strerror(errno);
    testenv::TempDir dir;
    // The first element spells out its type because the braced lists after it give the loop none
    // to deduce. args is a copy, so the path can be appended, and after that args[0] exists in the
    // case without options as well.
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"--json"}, {"--hex", "--locks"}}) {
        args.push_back(SmallCapturePath());
        ToolRun run = RunDecode(dir, args, "/dev/full");
        EXPECT_EQ(run.status, 1) << args[0];
        EXPECT_EQ(run.err, std::string("orbex-decode: cannot write the output: ") + std::strerror(ENOSPC) + "\n");
    }
}

TEST(DecodeTool, ExitStatusAndMessages) {
    testenv::TempDir dir;
    CaptureBuilder gone;
    // The failed read is followed by another write and no release, so it counts as a failure of
    // the driver. The capture itself is whole, and the tool is expected to end with 0.
    gone.Read(FromAiNormal(4, 3, 0)).ReadFailed(55).Write({2, 7, 9, 18});
    WriteCapture(dir / "gone.cap", gone.bytes());
    Bytes small = SmallCapture();
    // Three bytes less cut the last record, which makes the capture broken: the tool still prints
    // what it decoded and ends with 1.
    WriteCapture(dir / "cut.cap", Bytes(small.begin(), small.end() - 3));
    const std::string capture = SmallCapturePath();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string said;  // on standard error
    };
    // 0 stands for a whole capture, 1 for a broken one, and 2 for arguments or a file the tool
    // cannot work with. One bad entry spoils a list even when the others are good. The filter case
    // gives both options twice, in short and long form, so repeated options have to add up.
    const Case cases[] = {
        {"a whole run, ended by its release", {capture}, 0, ""},
        {"a read that failed: what the capture shows", {dir / "gone.cap"}, 0, ""},
        {"filters and JSON", {"-c", "2,4", "--channel", "1", "-k", "packet,error", "--kind", "console", "--json", capture}, 0, ""},
        {"a capture cut short", {dir / "cut.cap"}, 1, ""},
        {"a channel out of range", {"-c", "128", capture}, 2, "orbex-decode: --channel: "},
        {"a channel that is no number", {"--channel", "x", capture}, 2, "orbex-decode: --channel: "},
        {"a bad channel in a list", {"-c", "4,-1", capture}, 2, "orbex-decode: --channel: "},
        {"an unknown kind", {"-k", "packets", capture}, 2, "orbex-decode: --kind: "},
        {"a bad kind in a list", {"--kind", "console,errors", capture}, 2, "orbex-decode: --kind: "},
        {"no such file", {dir / "missing.cap"}, 2, "orbex-decode: " + (dir / "missing.cap") + ": " + std::strerror(ENOENT)},
        {"a directory", {dir.path()}, 2, "orbex-decode: " + dir.path() + ": " + std::strerror(EISDIR)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ToolRun run = RunDecode(dir, c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.said.empty()) {
            EXPECT_EQ(run.err, "");
            EXPECT_FALSE(run.out.empty());
        } else {
            EXPECT_TRUE(StartsWith(run.err, c.said)) << run.err;
        }
        // With status 2 nothing may have been printed, so the arguments and the file have to be
        // checked before the first line goes out.
        if (c.status == 2) {
            EXPECT_EQ(run.out, "");
        }
    }
}

// The tool's JSON is the library's, line for line.
TEST(DecodeTool, JsonOnStandardOutput) {
    testenv::TempDir dir;
    ToolRun run = RunDecode(dir, {"--json", "--locks", SmallCapturePath()});
    ASSERT_EQ(run.status, 0) << run.err;
    orbexdecode::Options options;
    options.json = true;
    options.locks = true;
    std::string expected;
    for (const std::string& line : DecodeBytes(SmallCapture(), options).lines) expected += line + "\n";
    EXPECT_EQ(run.out, expected);
}

// ---- Conversion to pcapng and back ----

namespace {

Bytes ToPcapng(const Bytes& capture) {
    orbexdecode::Conversion conversion = orbexdecode::CaptureToPcapng(capture.data(), capture.size());
    EXPECT_FALSE(conversion.broken) << conversion.breakReason;
    return conversion.bytes;
}

Bytes FromPcapng(const Bytes& pcapng) {
    orbexdecode::Conversion conversion = orbexdecode::PcapngToCapture(pcapng.data(), pcapng.size());
    EXPECT_FALSE(conversion.broken) << conversion.breakReason;
    return conversion.bytes;
}

// Every kind of record, failed ones too, on two connections, after a start.
CaptureBuilder EveryKindOfCall() {
    CaptureBuilder capture;
    // The start time is 2024-12-24 23:54:01.123456 UTC in microseconds since 1970, the moment the
    // section comment is checked against below. The microseconds are not round, so a conversion
    // that kept whole seconds would show.
    capture.Started(1735084441123456).Connection(1);
    capture.Control(CodeReset).Control(CodeIdentify, {0x21, 0x80}).Write(Bytes(300, 0xE1));
    // The reads are on connection 2 and the other calls on 1, so a conversion that lost or mixed
    // up the number would not give the same bytes back. Together there are 12 records.
    capture.Connection(2).Read(FromAiNormal(4, 3, 0)).ReadFailed(21);
    capture.Connection(1).WriteRefused(HostNormal(4, 0, 7)).Write(HostNormal(4, 0, 7));
    capture.Control(CodeLock).Control(CodeUnlock).Record('C', 0, 0x9C402024, 31, {});
    capture.Connection(2).ReadFailed(55).Connection(1).Control(CodeRelease);
    return capture;
}

}  // namespace

// ORBEXCAP to pcapng and back gives the same bytes, whatever the records: a
// run's own capture and one of every kind of record.
TEST(Convert, ThereAndBackGivesTheSameCapture) {
    const Bytes captures[] = {SmallCapture(), EveryKindOfCall().bytes()};
    for (const Bytes& capture : captures) {
        Bytes pcapng = ToPcapng(capture);
        EXPECT_TRUE(orbexdecode::IsPcapng(pcapng.data(), pcapng.size()));
        // The check has to refuse the original too, since the tool uses the format of its input to
        // tell what it was given.
        EXPECT_FALSE(orbexdecode::IsPcapng(capture.data(), capture.size()));
        EXPECT_EQ(FromPcapng(pcapng), capture);
    }
}

// The pcapng form carries each record as the library's own pcapng capture
// does: one packet each, at the start plus the record's time, with its
// record header, direction and comment.
TEST(Convert, EachRecordIsOnePacketAtItsTime) {
    CaptureBuilder capture = EveryKindOfCall();
    Bytes pcapng = ToPcapng(capture.bytes());
    plat::pcapng::Reader reader(pcapng.data(), pcapng.size());
    EXPECT_EQ(reader.SectionComment(), "ORBEX32 link capture, started 2024-12-24 23:54:01.123456 UTC");
    EXPECT_EQ(reader.Application(), std::string("orbex-decode ") + ORBEX_VERSION_STRING);
    orbexdecode::CaptureReader records(capture.bytes().data(), capture.bytes().size());
    orbexdecode::Record record;
    size_t count = 0;
    while (records.Next(record)) {
        plat::pcapng::Packet packet;
        ASSERT_TRUE(reader.Next(packet)) << count;
        // A record's time counts from the start and a packet's from 1970. The first two packets
        // are at ...123456 and ...123556, one record step of 100 apart.
        EXPECT_EQ(packet.micros, 1735084441123456 + record.micros) << count;
        EXPECT_EQ(packet.linkType, plat::pcapng::LinkType);
        plat::pcapng::LinkRecord link;
        ASSERT_TRUE(plat::pcapng::ParseLinkRecord(packet.data, packet.length, link));
        EXPECT_EQ(link.kind, record.kind);
        EXPECT_EQ(link.ok, record.ok);
        EXPECT_EQ(link.connection, record.connection);
        EXPECT_EQ(link.code, record.code);
        EXPECT_EQ(link.error, record.error);
        // The packet begins with 12 bytes for the kind, result, connection, code and error. The
        // record's time and length are not among them, as a pcapng block has its own fields for
        // both.
        EXPECT_EQ(Bytes(packet.data + 12, packet.data + packet.length), Bytes(record.data, record.data + record.length));
        EXPECT_EQ(packet.comment, plat::pcapng::LinkComment(link));
        ++count;
    }
    plat::pcapng::Packet extra;
    EXPECT_FALSE(reader.Next(extra));
    // Shows that the loop really went through the records; a reader that stopped at once would
    // have passed every check inside it.
    EXPECT_EQ(count, 12u);
}

// The decoder reads either format to the same lines.
TEST(Convert, DecodingThePcapngFormGivesTheSameLines) {
    Bytes capture = SmallCapture();
    Bytes pcapng = ToPcapng(capture);
    for (bool json : {false, true}) {
        orbexdecode::Options options;
        options.json = json;
        // The library's way of reading pcapng: first convert to an ORBEXCAP capture in memory,
        // then decode that.
        orbexdecode::Conversion records = orbexdecode::PcapngToCapture(pcapng.data(), pcapng.size());
        EXPECT_EQ(DecodeBytes(records.bytes, options).lines, DecodeBytes(capture, options).lines);
    }
}

// A pcapng file made elsewhere: its packets of other link types are left out
// and counted, and without the link's start comment the times count from the
// first packet.
TEST(Convert, ForeignPcapngKeepsOnlyTheLinksPackets) {
    // Interfaces are numbered in the order they are added, so the Ethernet one is 0 and the link's
    // is 1.
    Bytes pcapng;
    plat::pcapng::AppendSectionHeader(pcapng, "some other tool", "");
    plat::pcapng::AppendInterface(pcapng, 1, "eth0", "");
    plat::pcapng::AppendInterface(pcapng, plat::pcapng::LinkType, "orbex-link", "");
    const uint8_t ethernet[14] = {};
    // A record header of 12 bytes for a successful read on connection 2, followed by the four-byte
    // packet 4, 3, 0, 7.
    Bytes read = {'R', 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 3, 0, 7};
    // Packets on interface 1 (the link's) need an interface id of 1: written by hand below.
    plat::pcapng::AppendEnhancedPacket(pcapng, 1000, ethernet, sizeof ethernet, nullptr, 0,
                                       plat::pcapng::Direction::Unknown, "");
    // Remembers where the next block begins. An enhanced packet block has its type and total
    // length in the first eight bytes and the interface id behind them, so the byte at 8 is the
    // one to change.
    size_t at = pcapng.size();
    plat::pcapng::AppendEnhancedPacket(pcapng, 5000, read.data(), read.size(), nullptr, 0,
                                       plat::pcapng::Direction::Inbound, "");
    pcapng[at + 8] = 1;
    at = pcapng.size();
    plat::pcapng::AppendEnhancedPacket(pcapng, 5250, read.data(), read.size(), nullptr, 0,
                                       plat::pcapng::Direction::Inbound, "");
    pcapng[at + 8] = 1;
    orbexdecode::Conversion conversion = orbexdecode::PcapngToCapture(pcapng.data(), pcapng.size());
    EXPECT_FALSE(conversion.broken) << conversion.breakReason;
    EXPECT_EQ(conversion.records, 2u);
    EXPECT_EQ(conversion.skipped, 1u);
    orbexdecode::CaptureReader reader(conversion.bytes.data(), conversion.bytes.size());
    // The start is the time of the first packet in the file, the Ethernet one at 1000, even though
    // it is left out of the result. The link's packets at 5000 and 5250 therefore come to stand at
    // 4000 and 4250.
    EXPECT_EQ(reader.StartWallMicros(), 1000u);
    orbexdecode::Record record;
    ASSERT_TRUE(reader.Next(record));
    EXPECT_EQ(record.micros, 4000u);
    EXPECT_EQ(record.connection, 2);
    EXPECT_EQ(Bytes(record.data, record.data + record.length), (Bytes{4, 3, 0, 7}));
    ASSERT_TRUE(reader.Next(record));
    EXPECT_EQ(record.micros, 4250u);
}

// A capture cut short or damaged converts as far as it goes and says where
// it broke, in the other format's offsets; decoding a cut pcapng file says
// so as a cut ORBEXCAP file does.
TEST(Convert, BrokenInputConvertsUpToTheBreak) {
    Bytes capture = SmallCapture();
    // Three bytes off the end damage just the last record, so the conversion should hold one
    // record less than the whole capture.
    Bytes cutCapture(capture.begin(), capture.end() - 3);
    orbexdecode::Conversion toPcapng = orbexdecode::CaptureToPcapng(cutCapture.data(), cutCapture.size());
    EXPECT_TRUE(toPcapng.broken);
    EXPECT_NE(toPcapng.breakReason.find("cut short"), std::string::npos) << toPcapng.breakReason;
    // Counts the records of the whole file, so the test does not depend on a number that changes
    // with the golden capture.
    orbexdecode::CaptureReader all(capture.data(), capture.size());
    orbexdecode::Record record;
    size_t records = 0;
    while (all.Next(record)) ++records;
    EXPECT_EQ(toPcapng.records, records - 1);

    Bytes pcapng = ToPcapng(capture);
    Bytes cutPcapng(pcapng.begin(), pcapng.end() - 3);
    orbexdecode::Conversion back = orbexdecode::PcapngToCapture(cutPcapng.data(), cutPcapng.size());
    EXPECT_TRUE(back.broken);
    EXPECT_EQ(back.records, records - 1);
    // The offset refers to the pcapng file that was read, not to the capture made from it, which
    // is whole as far as it goes.
    EXPECT_LT(back.breakOffset, cutPcapng.size());
    EXPECT_NE(back.breakReason.find("block cut short"), std::string::npos) << back.breakReason;

    orbexdecode::Options options;
    // The converted bytes end cleanly at a record, so the decoder could not know about the break
    // by itself. It is handed the place and the reason found by the conversion and has to report
    // them as its own.
    options.sourceBreakOffset = back.breakOffset;
    options.sourceBreakReason = back.breakReason;
    orbexdecode::Result result = DecodeBytes(back.bytes, options);
    EXPECT_TRUE(result.summary.broken);
    EXPECT_EQ(result.lines.back(), "capture breaks at offset " + std::to_string(back.breakOffset) + ": " + back.breakReason);

    // A link packet too short for its record header.
    Bytes shortPacket;
    plat::pcapng::AppendLinkHeader(shortPacket, "t", 0);
    // Four bytes where a record header takes 12. The kind is a good one, 'R' or 0x52, so the
    // length alone makes this packet unusable.
    const uint8_t half[] = {'R', 1, 0, 0};
    plat::pcapng::AppendEnhancedPacket(shortPacket, 1, half, sizeof half, nullptr, 0, plat::pcapng::Direction::Inbound, "");
    orbexdecode::Conversion bad = orbexdecode::PcapngToCapture(shortPacket.data(), shortPacket.size());
    EXPECT_TRUE(bad.broken);
    EXPECT_EQ(bad.breakReason, "packet of 4 bytes is not a link record (kind 0x52)");
}

// orbex-decode --pcapng and --cap: the file in the other format, what a
// broken input or a pointless conversion says, and decoding either format.
TEST(DecodeTool, ConvertsBetweenTheFormats) {
    testenv::TempDir dir;
    const std::string capture = SmallCapturePath();
    ToolRun there = RunDecode(dir, {"--pcapng", dir / "small.pcapng", capture});
    ASSERT_EQ(there.status, 0) << there.err;
    EXPECT_EQ(there.out, "");
    EXPECT_EQ(there.err, "");
    Bytes pcapng = Bytes();
    {
        std::string bytes = testenv::ReadFile(dir / "small.pcapng");
        pcapng.assign(bytes.begin(), bytes.end());
    }
    EXPECT_EQ(pcapng, ToPcapng(SmallCapture()));
    // The name "-" sends the converted capture to standard output, where it is compared byte for
    // byte with the golden file.
    ToolRun back = RunDecode(dir, {"--cap", "-", dir / "small.pcapng"});
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.out, testenv::ReadFile(capture));
    ToolRun text = RunDecode(dir, {dir / "small.pcapng"});
    EXPECT_EQ(text.status, 0) << text.err;
    // The input's format is found from its content, with no option naming it, and the text must be
    // the same for both, offsets and counts included.
    EXPECT_EQ(text.out, RunDecode(dir, {capture}).out);

    Bytes cut(pcapng.begin(), pcapng.end() - 3);
    WriteCapture(dir / "cut.pcapng", cut);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string said;  // the start of standard error
    };
    // Status 1 means that the input broke or the output could not be made; 2 means that the
    // request made no sense, such as converting to the format the file already has. The decoded
    // cut file has no text to look for here because its break is reported on standard output.
    const Case cases[] = {
        {"a cut pcapng file converted", {"--cap", dir / "out.cap", dir / "cut.pcapng"}, 1,
         "orbex-decode: " + (dir / "cut.pcapng") + " breaks at offset "},
        {"a cut pcapng file decoded", {dir / "cut.pcapng"}, 1, ""},
        {"pcapng asked of a pcapng file", {"--pcapng", dir / "out.pcapng", dir / "small.pcapng"}, 2,
         "orbex-decode: " + (dir / "small.pcapng") + " is a pcapng capture already: nothing to convert"},
        {"ORBEXCAP asked of an ORBEXCAP file", {"--cap", dir / "out.cap", capture}, 2,
         "orbex-decode: " + capture + " is an ORBEXCAP capture already"},
        {"both conversions", {"--cap", dir / "a", "--pcapng", dir / "b", capture}, 2, "orbex-decode: --"},
        {"a conversion with a decoding option", {"--json", "--pcapng", dir / "b", capture}, 2, "orbex-decode: --"},
        {"no output named", {"--pcapng", "", capture}, 2, "orbex-decode: --pcapng: an output file is needed"},
        {"an output that cannot be made", {"--pcapng", dir / "no/such/dir/x.pcapng", capture}, 1,
         "orbex-decode: cannot write " + (dir / "no/such/dir/x.pcapng") + ": "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ToolRun run = RunDecode(dir, c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        // An empty expectation matches whatever was said, so that case checks the status alone;
        // the lines after the loop look at what it printed.
        EXPECT_TRUE(StartsWith(run.err, c.said)) << run.err;
    }
    ToolRun decodedCut = RunDecode(dir, {dir / "cut.pcapng"});
    EXPECT_NE(decodedCut.out.find("capture breaks at offset "), std::string::npos) << decodedCut.out;
}
