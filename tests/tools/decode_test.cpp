// orbex-decode's library on captures built here byte by byte: the checksum
// chain, the meaning of each channel's packets, the boot summary, and broken
// or random input.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "decode.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t CodeWrite = 0x9C402010;
constexpr uint32_t CodeIdentify = 0x9C402004;
constexpr uint32_t CodeReset = 0x9C402008;
constexpr uint32_t CodeLock = 0x9C40201C;

void Put(Bytes& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A capture file as the library writes it (docs/capture.md).
class CaptureBuilder {
public:
    CaptureBuilder() {
        for (char c : std::string("ORBEXCAP")) bytes_.push_back(static_cast<uint8_t>(c));
        Put(bytes_, 1, 2);
        Put(bytes_, 24, 2);
        Put(bytes_, 0, 4);
        Put(bytes_, 0, 8);
    }
    CaptureBuilder& Read(const Bytes& data) { return Record('R', 1, 0, 0, data); }
    CaptureBuilder& ReadFailed(uint32_t error) { return Record('R', 0, 0, error, {}); }
    CaptureBuilder& Write(const Bytes& data) { return Record('W', 1, CodeWrite, 0, data); }
    CaptureBuilder& WriteRefused(const Bytes& data) { return Record('W', 0, CodeWrite, 31, data); }
    CaptureBuilder& Control(uint32_t code, const Bytes& out = {}) { return Record('C', 1, code, 0, out); }
    CaptureBuilder& Record(char kind, int ok, uint32_t code, uint32_t error, const Bytes& data) {
        recordOffsets_.push_back(bytes_.size());
        bytes_.push_back(static_cast<uint8_t>(kind));
        bytes_.push_back(static_cast<uint8_t>(ok));
        Put(bytes_, 0, 2);
        Put(bytes_, code, 4);
        Put(bytes_, error, 4);
        Put(bytes_, micros_, 8);
        micros_ += 100;
        Put(bytes_, data.size(), 4);
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        return *this;
    }
    const Bytes& bytes() const { return bytes_; }
    const std::vector<size_t>& recordOffsets() const { return recordOffsets_; }

private:
    Bytes bytes_;
    std::vector<size_t> recordOffsets_;
    uint64_t micros_ = 0;
};

uint8_t Sum(uint8_t seed, const Bytes& bytes) {
    for (uint8_t b : bytes) seed = static_cast<uint8_t>(seed + b);
    return seed;
}

Bytes FromAiNormal(int channel, int command, int parameter) {
    Bytes p = {static_cast<uint8_t>(channel), static_cast<uint8_t>(command), static_cast<uint8_t>(parameter)};
    p.push_back(Sum(0, p));
    return p;
}

Bytes FromAiExtended(int channel, int command, const Bytes& data) {
    Bytes p = {static_cast<uint8_t>(channel | 0x80), static_cast<uint8_t>(command),
               static_cast<uint8_t>(data.size()), static_cast<uint8_t>(data.size() >> 8)};
    p.insert(p.end(), data.begin(), data.end());
    p.push_back(Sum(0, p));
    return p;
}

// A reply the host sends, its checksum seeded as the library seeds it.
Bytes HostNormal(int channel, int status, uint8_t seed) {
    Bytes p = {static_cast<uint8_t>(channel), static_cast<uint8_t>(status), 0};
    p.push_back(Sum(seed, p));
    return p;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::vector<std::string> Lines(const CaptureBuilder& capture, bool times = false) {
    orbexdecode::Options options;
    options.times = times;
    return orbexdecode::Decode(capture.bytes().data(), capture.bytes().size(), options).lines;
}

// The one line containing every given piece; fails the test when there is
// not exactly one.
std::string LineWith(const std::vector<std::string>& lines, std::initializer_list<std::string> pieces) {
    std::vector<std::string> found;
    for (const std::string& line : lines) {
        bool all = true;
        for (const std::string& piece : pieces) all = all && line.find(piece) != std::string::npos;
        if (all) found.push_back(line);
    }
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    EXPECT_EQ(found.size(), 1u) << "looking for " << *pieces.begin() << " in:\n" << all;
    return found.empty() ? "" : found[0];
}

}  // namespace

TEST(DecodeChecksum, ReplySeedIsTheRequestsChecksum) {
    // The kernel message "ABC" arrives with checksum 0x4F; the reply 1, 0, 0
    // is seeded with it and goes out as 0x50.
    CaptureBuilder capture;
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
    capture.Read(FromAiExtended(1, 5, Text("ABC"))).Write({1, 0, 0, 0x01});
    orbexdecode::Result result = orbexdecode::Decode(capture.bytes().data(), capture.bytes().size());
    LineWith(result.lines, {"cs 0x01 seed 0x4F BAD, want 0x50"});
    EXPECT_EQ(result.summary.checksumFailures, 1u);
}

TEST(DecodeChecksum, BadRequestIsDroppedAndTheChannelStartsAgainFromZero) {
    CaptureBuilder capture;
    Bytes bad = FromAiNormal(5, 3, 16);
    bad[3] = 25;  // 5 + 3 + 16 is 24
    // The AI repeats the request; its reply is seeded with the good one's sum.
    capture.Read(bad).Read(FromAiNormal(5, 3, 16)).Write(HostNormal(5, 0, 24));
    auto lines = Lines(capture);
    EXPECT_NE(LineWith(lines, {"cs 0x19 seed 0x00 BAD, want 0x18"}).find("dropped by the host"),
              std::string::npos);
    LineWith(lines, {"->  ch 5", "cs 0x1D seed 0x18 ok", "close: status 0 (ok)"});
}

TEST(DecodeChecksum, HostCommandsAreUnseededWhateverCameBefore) {
    CaptureBuilder capture;
    capture.Read(FromAiNormal(2, 0, 7)).Write({2, 7, 9, 18});
    LineWith(Lines(capture), {"->  ch 2", "cmd 7", "cs 0x12 seed 0x00 ok", "command 7, parameter 9"});
}

TEST(DecodeChecksum, SeveralPacketsOfOneReplyChain) {
    // Command 11: write the block, close, open the file named in the same
    // data; three answers, each seeded with the one before.
    Bytes data = {2};
    for (char c : std::string("C:\\DATA\\RUN02.RAW")) data.push_back(static_cast<uint8_t>(c));
    Bytes request = FromAiExtended(9, 11, data);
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
    EXPECT_NE(last.find("seed 0x" + [&] {
        char hex[3];
        snprintf(hex, sizeof hex, "%02X", close.back());
        return std::string(hex);
    }() + " ok"),
              std::string::npos)
        << last;
}

TEST(DecodeChannels, FilerOpenWriteAndClose) {
    Bytes open = {2};
    for (char c : std::string("C:\\DATA\\RUN01.RAW")) open.push_back(static_cast<uint8_t>(c));
    Bytes request = FromAiExtended(4, 1, open);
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
    LineWith(lines, {"close on C:\\DATA\\RUN01.RAW"});
}

TEST(DecodeChannels, FilerReadTellAndSeekAnswers) {
    Bytes read = FromAiExtended(6, 5, {0x00, 0x02});  // 512 bytes wanted
    Bytes answer = {0x86, 0, 100, 0};
    answer.insert(answer.end(), 100, 0x11);
    answer.push_back(Sum(read.back(), answer));
    Bytes tell = FromAiNormal(6, 8, 0);
    Bytes told = {0x86, 0, 4, 0, 0x00, 0x04, 0x00, 0x00};  // position 1024
    told.push_back(Sum(tell.back(), told));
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
    std::string when = "Mon May  6 10:00:00 2024\n";
    Bytes text(when.begin(), when.end());
    text.push_back(0);
    Bytes header = {0x81, 0, 26, 0};
    uint8_t sum = Sum(Sum(request.back(), header), text);
    CaptureBuilder capture;
    capture.Read(request).Write(header).Write(text).Write({sum});
    auto lines = Lines(capture);
    LineWith(lines, {"<-  ch 1", "date/time request"});
    LineWith(lines, {"->  ch 1", "ext", "len 26", "seed 0x05 ok", "date/time \"Mon May  6 10:00:00 2024\""});
}

TEST(DecodeChannels, SerialCommsAndVersionResponses) {
    CaptureBuilder capture;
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
    const uint8_t report[] = {0x2C, 0x01, 0x2C, 0x01, 0x08};
    EXPECT_EQ(orbexdecode::SerialCommsReport(report, sizeof report),
              "port 1 300 baud, port 2 300 baud, inlet flags 0x08: no inlet devices");
}

TEST(DecodeChannels, ConsoleCharactersAreGatheredIntoLines) {
    CaptureBuilder capture;
    for (char c : std::string("Hello, host\r\nsecond"))
        capture.Read(FromAiNormal(3, static_cast<uint8_t>(c), 0));
    // The host's characters chain their checksums from 0 after the last one received.
    uint8_t seed = 0;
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
    capture.Read({0, 0, 0, 0}).Control(0x9C402000).Read(FromAiExtended(110, 1, {1, 2}));
    auto lines = Lines(capture);
    LineWith(lines, {"zero header: framing lost, the host resyncs"});
    LineWith(lines, {"==  resync"});
    LineWith(lines, {"ch 110", "no such channel"});
}

TEST(DecodeBoot, ImageAfterResetIsOneSummaryLine) {
    std::string script = "open 4 \"C:\\\\X\" mode 2\nclose 4\n";
    Bytes image = {'O', 'R', 'B', 'F', 1, 1, 0, 0};
    Put(image, script.size(), 4);
    uint32_t hash = 2166136261u;
    for (unsigned char c : script) hash = (hash ^ c) * 16777619u;
    Put(image, hash, 4);
    image.insert(image.end(), script.begin(), script.end());
    image.resize(image.size() + 1000, ' ');  // several blocks
    image[8] = static_cast<uint8_t>(script.size() + 1000);
    image[9] = static_cast<uint8_t>((script.size() + 1000) >> 8);
    hash = 2166136261u;
    for (size_t i = 16; i < image.size(); ++i) hash = (hash ^ image[i]) * 16777619u;
    for (int i = 0; i < 4; ++i) image[12 + i] = static_cast<uint8_t>(hash >> (8 * i));

    CaptureBuilder capture;
    capture.Control(CodeReset).Control(CodeIdentify, {0x00, 0x00});
    for (size_t at = 0; at < image.size(); at += 512)
        capture.Write(Bytes(image.begin() + at, image.begin() + std::min(image.size(), at + 512)));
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
    capture.Control(CodeReset).Write(Bytes(512, 0xE1)).Write(Bytes(100, 0xE2)).Read(FromAiNormal(1, 4, 0));
    auto lines = Lines(capture);
    LineWith(lines, {"boot image: 612 bytes in 2 blocks; first bytes E1 E1 E1 E1 E1 E1 E1 E1 ..."});
    LineWith(lines, {"date/time request"});
}

TEST(DecodeDriver, FailuresRefusalsAndLocks) {
    CaptureBuilder capture;
    capture.Control(CodeLock).WriteRefused({2, 7, 9, 18}).WriteRefused({2, 7, 9, 18}).Write({2, 7, 9, 18})
        .ReadFailed(55);
    orbexdecode::Result result = orbexdecode::Decode(capture.bytes().data(), capture.bytes().size());
    LineWith(result.lines, {"write of 4 bytes refused 2 times: error 31 (failure)"});
    LineWith(result.lines, {"read failed: error 55 (device gone)"});
    for (const std::string& line : result.lines) EXPECT_EQ(line.find("lock"), std::string::npos) << line;
    EXPECT_EQ(result.summary.failedCalls, 3u);

    orbexdecode::Options options;
    options.locks = true;
    LineWith(orbexdecode::Decode(capture.bytes().data(), capture.bytes().size(), options).lines, {"==  lock"});
}

TEST(DecodeBroken, EveryCutIsReportedAtTheRecordWhereItBreaks) {
    CaptureBuilder capture;
    capture.Read(FromAiExtended(4, 6, Bytes(40, 1))).Write(HostNormal(4, 0, 0)).Control(CodeLock);
    const Bytes& whole = capture.bytes();
    const std::vector<size_t>& starts = capture.recordOffsets();
    for (size_t cut = 24; cut < whole.size(); ++cut) {
        orbexdecode::Summary summary = orbexdecode::Decode(whole.data(), cut).summary;
        bool atBoundary = std::find(starts.begin(), starts.end(), cut) != starts.end();
        EXPECT_EQ(summary.broken, !atBoundary) << cut;
        if (!atBoundary) {
            size_t record = *(std::upper_bound(starts.begin(), starts.end(), cut) - 1);
            EXPECT_EQ(summary.breakOffset, record) << cut;
        }
    }
    orbexdecode::Result result = orbexdecode::Decode(whole.data(), starts[1] + 10);
    EXPECT_EQ(result.lines.back(),
              "capture breaks at offset " + std::to_string(starts[1]) + ": record header cut short (10 of 24 bytes)");
}

TEST(DecodeBroken, HeaderAndRecordFaults) {
    struct Case {
        const char* name;
        size_t offset;   // byte to change
        uint8_t value;
        const char* reason;
        size_t breakOffset;
    };
    CaptureBuilder capture;
    capture.Read(FromAiNormal(4, 3, 0));
    const Case cases[] = {
        {"magic", 0, 'X', "not a link capture", 0},
        {"version", 8, 2, "capture version 2", 8},
        {"kind", 24, 'Q', "unknown record kind 0x51", 24},
        {"result", 25, 7, "record result 7", 25},
        {"length", 47, 0x40, "record length", 44},
    };
    for (const Case& c : cases) {
        Bytes bytes = capture.bytes();
        bytes[c.offset] = c.value;
        orbexdecode::Summary summary = orbexdecode::Decode(bytes.data(), bytes.size()).summary;
        EXPECT_TRUE(summary.broken) << c.name;
        EXPECT_NE(summary.breakReason.find(c.reason), std::string::npos) << c.name << ": " << summary.breakReason;
        EXPECT_EQ(summary.breakOffset, c.breakOffset) << c.name;
    }
    EXPECT_TRUE(orbexdecode::Decode(nullptr, 0).summary.broken);
}

TEST(DecodeBroken, PacketCutAtTheEndOfTheCaptureIsNamed) {
    CaptureBuilder capture;
    Bytes packet = FromAiExtended(4, 6, Bytes(40, 1));
    capture.Read(Bytes(packet.begin(), packet.begin() + 4)).Read(Bytes(packet.begin() + 4, packet.begin() + 20));
    auto lines = Lines(capture);
    LineWith(lines, {"incomplete packet from the AI at the end: 20 of 45 bytes (record at offset 24)"});
}

TEST(DecodeBroken, RandomRecordsNeverCrash) {
    std::mt19937 random(12345);
    for (int round = 0; round < 3000; ++round) {
        CaptureBuilder capture;
        int records = static_cast<int>(random() % 12);
        for (int i = 0; i < records; ++i) {
            Bytes data(random() % 40);
            for (uint8_t& b : data) b = static_cast<uint8_t>(random() % 4 == 0 ? 0x80 | (random() % 8) : random());
            static const char kinds[] = {'R', 'W', 'C'};
            capture.Record(kinds[random() % 3], static_cast<int>(random() % 2),
                           random() % 2 ? CodeReset : CodeWrite, 0, data);
        }
        Bytes bytes = capture.bytes();
        size_t cut = bytes.size() - random() % std::min<size_t>(bytes.size(), 30);
        orbexdecode::Result result = orbexdecode::Decode(bytes.data(), cut);
        ASSERT_FALSE(result.lines.empty());
    }
}
