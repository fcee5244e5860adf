// The link capture: what the driver layer records, in which form (ORBEXCAP or
// pcapng), and that records from the receive thread and the application's
// thread never mix.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "orbex_host.h"
#include "platform/capture.h"
#include "platform/fault_seam.h"
#include "platform/nyst.h"
#include "platform/pcapng.h"
#include "support/test_backend.h"
#include "support/test_env.h"

using testbackend::Bytes;
using testbackend::TestBoard;
using testenv::ReadFile;
using testenv::TempDir;

namespace {

struct Record {
    char kind;
    int ok;
    uint32_t code;
    uint32_t error;
    uint64_t micros;
    Bytes data;
    uint16_t connection = 0;
};

uint32_t Get32(const std::string& s, size_t at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(s[at + i]);
    return value;
}

uint64_t Get64(const std::string& s, size_t at) {
    return (uint64_t{Get32(s, at + 4)} << 32) | Get32(s, at);
}

// Reads a capture file written by the library, failing the test on any
// deviation from the documented layout.
std::vector<Record> ReadCapture(const std::string& path) {
    std::string file = ReadFile(path);
    std::vector<Record> records;
    EXPECT_GE(file.size(), plat::CaptureFileHeaderSize);
    if (file.size() < plat::CaptureFileHeaderSize) return records;
    EXPECT_EQ(file.substr(0, 8), "ORBEXCAP");
    EXPECT_EQ(static_cast<uint8_t>(file[8]) | (static_cast<uint8_t>(file[9]) << 8), 1);
    EXPECT_EQ(static_cast<uint8_t>(file[10]), plat::CaptureFileHeaderSize);
    size_t at = plat::CaptureFileHeaderSize;
    while (at < file.size()) {
        EXPECT_LE(at + plat::CaptureRecordHeaderSize, file.size()) << "record cut at " << at;
        if (at + plat::CaptureRecordHeaderSize > file.size()) break;
        Record record{file[at], static_cast<uint8_t>(file[at + 1]), Get32(file, at + 4),
                      Get32(file, at + 8), Get64(file, at + 12), {},
                      static_cast<uint16_t>(static_cast<uint8_t>(file[at + 2]) | (static_cast<uint8_t>(file[at + 3]) << 8))};
        uint32_t length = Get32(file, at + 20);
        at += plat::CaptureRecordHeaderSize;
        EXPECT_LE(at + length, file.size()) << "data cut at " << at;
        if (at + length > file.size()) break;
        record.data.assign(file.begin() + static_cast<std::ptrdiff_t>(at),
                           file.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
        records.push_back(record);
    }
    return records;
}

// Reads a pcapng capture written by the library: one interface of the link's
// type, a start in the section comment, and the record header in front of
// every packet's bytes; times are made relative to the start, as ORBEXCAP has them.
std::vector<Record> ReadPcapngCapture(const std::string& path) {
    std::string file = ReadFile(path);
    std::vector<Record> records;
    const auto* data = reinterpret_cast<const uint8_t*>(file.data());
    plat::pcapng::Reader reader(data, file.size());
    EXPECT_EQ(reader.Application(), std::string("liborbex32 ") + OrbexVersion());
    uint64_t start = 0;
    EXPECT_TRUE(plat::pcapng::ParseLinkStart(reader.SectionComment(), start)) << reader.SectionComment();
    plat::pcapng::Packet packet;
    while (reader.Next(packet)) {
        EXPECT_EQ(packet.linkType, plat::pcapng::LinkType);
        plat::pcapng::LinkRecord link;
        EXPECT_TRUE(plat::pcapng::ParseLinkRecord(packet.data, packet.length, link)) << "at " << packet.offset;
        if (packet.length < plat::pcapng::LinkRecordHeaderSize) break;
        EXPECT_EQ(packet.comment, plat::pcapng::LinkComment(link));
        EXPECT_EQ(packet.direction, link.kind == 'R'   ? plat::pcapng::Direction::Inbound
                                    : link.kind == 'W' ? plat::pcapng::Direction::Outbound
                                                       : plat::pcapng::Direction::Unknown);
        EXPECT_GE(packet.micros, start);
        records.push_back(Record{link.kind, link.ok ? 1 : 0, link.code, link.error, packet.micros - start,
                                 Bytes(packet.data + plat::pcapng::LinkRecordHeaderSize, packet.data + packet.length),
                                 link.connection});
    }
    EXPECT_FALSE(reader.Broken()) << reader.BreakReason() << " at " << reader.BreakOffset();
    return records;
}

// What must be the same in both formats: everything but the times, and the
// connections counted from the first record's (the numbers go on counting).
void ExpectSameRecords(const std::vector<Record>& a, const std::vector<Record>& b) {
    ASSERT_EQ(a.size(), b.size());
    ASSERT_FALSE(a.empty());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].kind, b[i].kind) << i;
        EXPECT_EQ(a[i].ok, b[i].ok) << i;
        EXPECT_EQ(a[i].code, b[i].code) << i;
        EXPECT_EQ(a[i].error, b[i].error) << i;
        EXPECT_EQ(a[i].data, b[i].data) << i;
        EXPECT_EQ(a[i].connection - a[0].connection, b[i].connection - b[0].connection) << i;
    }
}

std::vector<Record> OfKind(const std::vector<Record>& records, char kind) {
    std::vector<Record> out;
    for (const Record& r : records)
        if (r.kind == kind) out.push_back(r);
    return out;
}

}  // namespace

// A test board and a capture file link.cap in a temporary directory.
class Capture : public testing::Test {
protected:
    // Starts the capture into link.cap and opens a connection (null on failure).
    plat::NystHandle* StartAndOpen() {
        EXPECT_TRUE(plat::CaptureStart(path_.c_str()));
        return plat::NystOpen();
    }
    // Ends the capture and reads the file back.
    std::vector<Record> StopAndRead() {
        plat::CaptureStop();
        return ReadCapture(path_);
    }

    TempDir dir_;
    TestBoard board_;
    std::string path_ = dir_ / "link.cap";
};

TEST_F(Capture, RecordsReadsWritesAndControlsInCallOrder) {
    board_.SetIdentifyAnswer(0x21, 0x05);
    plat::NystHandle* handle = StartAndOpen();
    ASSERT_NE(handle, nullptr);
    plat::NystReset(handle);
    uint8_t answer[2];
    plat::NystIdentify(handle, answer);
    const uint8_t reply[] = {7, 0, 0, 0x29};
    ASSERT_EQ(plat::NystWrite(handle, reply, sizeof reply), 1);
    board_.FeedNormal(7, 6, 0);
    uint8_t header[4];
    ASSERT_EQ(plat::NystRead(handle, header, 4), 1);
    plat::NystClose(handle);

    std::vector<Record> records = StopAndRead();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].kind, 'C');
    EXPECT_EQ(records[0].code, plat::NystCodeReset);
    EXPECT_TRUE(records[0].data.empty());
    EXPECT_EQ(records[1].kind, 'C');
    EXPECT_EQ(records[1].code, plat::NystCodeIdentify);
    EXPECT_EQ(records[1].data, (Bytes{0x21, 0x05}));
    EXPECT_EQ(records[2].kind, 'W');
    EXPECT_EQ(records[2].code, plat::NystCodeWrite);
    EXPECT_EQ(records[2].data, (Bytes{7, 0, 0, 0x29}));
    EXPECT_EQ(records[3].kind, 'R');
    EXPECT_EQ(records[3].data, (Bytes{7, 6, 0, 13}));
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].ok, 1);
        EXPECT_EQ(records[i].error, 0u);
        if (i > 0) {
            EXPECT_GE(records[i].micros, records[i - 1].micros);
        }
    }
}

// The board may answer before the write that asked has returned: the answer's
// read is then recorded by the receive thread while the write is still under
// way, and must still follow the write in the file.
TEST_F(Capture, AnAnswerDuringTheWriteFollowsIt) {
    plat::NystHandle* handle = StartAndOpen();
    ASSERT_NE(handle, nullptr);
    const uint8_t answer[] = {2, 0, 0, 2};
    board_.OnWrite([&](const Bytes&) {
        std::thread receiver([&] { plat::CaptureRead(answer, sizeof answer, true, 0); });
        receiver.join();
    });
    const uint8_t command[] = {2, 29, 0, 31};
    ASSERT_EQ(plat::NystWrite(handle, command, sizeof command), 1);
    board_.OnWrite(nullptr);
    board_.FailWrites(1);
    EXPECT_EQ(plat::NystWrite(handle, command, sizeof command), 0);
    plat::NystClose(handle);

    std::vector<Record> records = StopAndRead();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].kind, 'W');
    EXPECT_EQ(records[0].ok, 1);
    EXPECT_EQ(records[0].data, (Bytes{2, 29, 0, 31}));
    EXPECT_EQ(records[1].kind, 'R');
    EXPECT_EQ(records[1].data, (Bytes{2, 0, 0, 2}));
    EXPECT_EQ(records[2].kind, 'W');
    EXPECT_EQ(records[2].ok, 0);
    EXPECT_NE(records[2].error, 0u);
}

TEST_F(Capture, FailedCallsCarryTheirErrorCode) {
    plat::NystHandle* handle = StartAndOpen();
    ASSERT_NE(handle, nullptr);
    board_.FailWrites(1);
    const uint8_t bytes[] = {3, 'x', 0, 0x7B};
    EXPECT_EQ(plat::NystWrite(handle, bytes, 4), 0);
    board_.FeedReadFailure(21);
    uint8_t header[4];
    EXPECT_EQ(plat::NystRead(handle, header, 4), 0);
    plat::NystClose(handle);

    std::vector<Record> records = StopAndRead();
    ASSERT_EQ(records.size(), 2u);
    // A refused write keeps the bytes it offered, so a decoder can say what was refused.
    EXPECT_EQ(records[0].kind, 'W');
    EXPECT_EQ(records[0].ok, 0);
    EXPECT_NE(records[0].error, 0u);
    EXPECT_EQ(records[0].data, (Bytes{3, 'x', 0, 0x7B}));
    EXPECT_EQ(records[1].kind, 'R');
    EXPECT_EQ(records[1].ok, 0);
    EXPECT_EQ(records[1].error, 21u);
    EXPECT_TRUE(records[1].data.empty());
}

// A read or write that the fault seams fail never reaches the board; the
// capture, stacked outside the faults, shows it as the host saw it: the same
// record as the board's own failure of that call, with the seam's error.
TEST_F(Capture, InjectedFailuresAreRecordedAsTheDevicesOwnFailuresAre) {
    plat::WatchFaults();
    plat::NystHandle* handle = StartAndOpen();
    ASSERT_NE(handle, nullptr);
    const uint8_t bytes[] = {3, 'x', 0, 0x7B};
    uint8_t header[4];
    board_.FailWrites(1);
    EXPECT_EQ(plat::NystWrite(handle, bytes, 4), 0);
    const uint32_t refused = plat::NystLastError();
    plat::FailNextCalls(plat::FaultSeam::DriverWrite, 1, refused);
    EXPECT_EQ(plat::NystWrite(handle, bytes, 4), 0);
    EXPECT_EQ(plat::NystLastError(), refused);
    board_.FeedReadFailure(21);
    EXPECT_EQ(plat::NystRead(handle, header, 4), 0);
    plat::FailNextCalls(plat::FaultSeam::DriverRead, 1, 21);
    EXPECT_EQ(plat::NystRead(handle, header, 4), 0);
    EXPECT_EQ(plat::NystLastError(), 21u);
    plat::InjectFault(plat::FaultSeam::DriverWrite, 1, false);  // no error given: 31
    EXPECT_EQ(plat::NystWrite(handle, bytes, 4), 0);
    EXPECT_EQ(plat::NystLastError(), plat::NystErrorFailure);
    ASSERT_EQ(plat::NystWrite(handle, bytes, 4), 1);
    plat::NystClose(handle);

    EXPECT_EQ(board_.FailedWriteAttempts(), 1) << "an injected write reached the board";
    EXPECT_EQ(board_.Writes().size(), 1u);
    std::vector<Record> records = StopAndRead();
    ASSERT_EQ(records.size(), 6u);
    auto same = [](const Record& a, const Record& b) {
        return a.kind == b.kind && a.ok == b.ok && a.code == b.code && a.error == b.error && a.data == b.data;
    };
    EXPECT_TRUE(same(records[0], records[1])) << "the injected write's record differs from the refused one's";
    EXPECT_EQ(records[1].kind, 'W');
    EXPECT_EQ(records[1].ok, 0);
    EXPECT_EQ(records[1].code, plat::NystCodeWrite);
    EXPECT_EQ(records[1].data, (Bytes{3, 'x', 0, 0x7B}));
    EXPECT_TRUE(same(records[2], records[3])) << "the injected read's record differs from the failed one's";
    EXPECT_EQ(records[3].kind, 'R');
    EXPECT_EQ(records[3].error, 21u);
    EXPECT_EQ(records[4].kind, 'W');
    EXPECT_EQ(records[4].ok, 0);
    EXPECT_EQ(records[4].error, plat::NystErrorFailure);
    EXPECT_EQ(records[5].kind, 'W');
    EXPECT_EQ(records[5].ok, 1);
}

// A read on a released connection is failed by the driver layer and reaches
// no backend, the capturing one included: it is still recorded, as the host
// saw it.
TEST_F(Capture, AReadEndedByAReleaseIsRecorded) {
    plat::NystHandle* device = StartAndOpen();
    plat::NystHandle* reader = plat::NystOpen();
    ASSERT_NE(device, nullptr);
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(plat::NystRelease(device), 1);
    uint8_t header[4];
    EXPECT_EQ(plat::NystRead(reader, header, 4), 0);
    plat::NystClose(reader);
    plat::NystClose(device);

    std::vector<Record> records = StopAndRead();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].kind, 'C');
    EXPECT_EQ(records[0].code, plat::NystCodeRelease);
    EXPECT_EQ(records[1].kind, 'R');
    EXPECT_EQ(records[1].ok, 0);
    EXPECT_EQ(records[1].error, plat::NystErrorDevNotExist);
}

TEST_F(Capture, FileIsCompleteOnceTheLastConnectionCloses) {
    plat::NystHandle* device = StartAndOpen();
    plat::NystHandle* reader = plat::NystOpen();
    ASSERT_NE(device, nullptr);
    ASSERT_NE(reader, nullptr);
    const uint8_t bytes[] = {2, 7, 9, 18};
    plat::NystWrite(device, bytes, 4);
    plat::NystClose(device);
    // One connection still open: the records may wait in the buffer.
    plat::NystClose(reader);
    EXPECT_EQ(ReadCapture(path_).size(), 1u);
    plat::CaptureStop();
}

TEST_F(Capture, ConcurrentReaderAndWriterKeepEveryBlockWhole) {
    plat::NystHandle* device = StartAndOpen();
    plat::NystHandle* reader = plat::NystOpen();
    ASSERT_NE(device, nullptr);
    ASSERT_NE(reader, nullptr);

    constexpr int Blocks = 2000;
    for (int i = 0; i < Blocks; ++i) board_.FeedNormal(4 + i % 100, i % 256, 0);
    std::thread receive([&] {
        uint8_t header[4];
        for (int i = 0; i < Blocks; ++i) ASSERT_EQ(plat::NystRead(reader, header, 4), 1);
    });
    // Blocks of varying size, each filled with its own index, so a torn or
    // mixed record shows.
    for (int i = 0; i < Blocks; ++i) {
        Bytes block(1 + i % 700, static_cast<uint8_t>(i));
        ASSERT_EQ(plat::NystWrite(device, block.data(), static_cast<uint16_t>(block.size())), 1);
    }
    receive.join();
    plat::NystClose(reader);
    plat::NystClose(device);

    std::vector<Record> records = StopAndRead();
    std::vector<Record> writes = OfKind(records, 'W');
    std::vector<Record> reads = OfKind(records, 'R');
    ASSERT_EQ(writes.size(), static_cast<size_t>(Blocks));
    ASSERT_EQ(reads.size(), static_cast<size_t>(Blocks));
    for (int i = 0; i < Blocks; ++i) {
        EXPECT_EQ(writes[i].data, Bytes(1 + i % 700, static_cast<uint8_t>(i))) << i;
        int channel = 4 + i % 100, command = i % 256;
        EXPECT_EQ(reads[i].data, (Bytes{static_cast<uint8_t>(channel), static_cast<uint8_t>(command), 0,
                                        static_cast<uint8_t>(channel + command)}))
            << i;
    }
    for (size_t i = 1; i < records.size(); ++i) EXPECT_GE(records[i].micros, records[i - 1].micros);
}

TEST_F(Capture, EnvironmentStartsTheCaptureAtTheFirstOpen) {
    std::string path = dir_ / "env.cap";
    setenv("ORBEX_CAPTURE", path.c_str(), 1);
    EXPECT_FALSE(plat::CaptureActive());
    plat::NystHandle* handle = plat::NystOpen();
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(plat::CaptureActive());
    plat::NystLock(handle);
    plat::NystClose(handle);
    plat::CaptureStop();
    unsetenv("ORBEX_CAPTURE");
    std::vector<Record> records = ReadCapture(path);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].code, plat::NystCodeLock);
}

TEST_F(Capture, UnwritablePathIsRefusedAndNothingIsRecorded) {
    EXPECT_FALSE(plat::CaptureStart("/nonexistent-dir/link.cap"));
    EXPECT_FALSE(plat::CaptureActive());
    plat::NystHandle* handle = plat::NystOpen();
    ASSERT_NE(handle, nullptr);
    plat::NystLock(handle);
    plat::NystClose(handle);
}

// The same calls give the same records in both formats, the connection each
// was made on included: the receive thread's handle and the device handle
// are two connections, numbered in the order they were opened. A write's
// result, known only when the call returns, is filled in in either form.
TEST_F(Capture, BothFormatsRecordTheSameCallsOnTheirConnections) {
    std::vector<Record> captured[2];
    const std::string paths[2] = {dir_ / "link.cap", dir_ / "link.pcapng"};
    for (int format = 0; format < 2; ++format) {
        SCOPED_TRACE(paths[format]);
        ASSERT_TRUE(plat::CaptureStart(paths[format].c_str()));
        plat::NystHandle* device = plat::NystOpen();
        plat::NystHandle* reader = plat::NystOpen();
        ASSERT_NE(device, nullptr);
        ASSERT_NE(reader, nullptr);
        board_.SetIdentifyAnswer(0x21, 0x05);
        plat::NystReset(device);
        uint8_t answer[2];
        plat::NystIdentify(device, answer);
        const uint8_t command[] = {2, 29, 0, 31};
        ASSERT_EQ(plat::NystWrite(device, command, sizeof command), 1);
        board_.FailWrites(1);
        EXPECT_EQ(plat::NystWrite(device, command, sizeof command), 0);
        board_.FeedExtended(7, 6, Bytes(300, 0x41));
        uint8_t packet[4 + 300 + 1];
        ASSERT_EQ(plat::NystRead(reader, packet, 4), 1);
        ASSERT_EQ(plat::NystRead(reader, packet + 4, 301), 1);
        board_.FeedReadFailure(21);
        EXPECT_EQ(plat::NystRead(reader, packet, 4), 0);
        plat::NystClose(reader);
        plat::NystClose(device);
        plat::CaptureStop();
        captured[format] = format == 0 ? ReadCapture(paths[format]) : ReadPcapngCapture(paths[format]);
    }
    ExpectSameRecords(captured[0], captured[1]);
    const std::vector<Record>& records = captured[1];
    ASSERT_EQ(records.size(), 7u);
    EXPECT_EQ(records[3].kind, 'W');
    EXPECT_EQ(records[3].ok, 0);
    EXPECT_NE(records[3].error, 0u);
    EXPECT_EQ(records[5].data.size(), 301u);
    EXPECT_EQ(records[6].error, 21u);
    const uint16_t device = records[0].connection;
    EXPECT_NE(device, 0);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(records[i].connection, device) << i;
    for (size_t i = 4; i < 7; ++i) EXPECT_EQ(records[i].connection, static_cast<uint16_t>(device + 1)) << i;
    for (size_t i = 1; i < records.size(); ++i) EXPECT_GE(records[i].micros, records[i - 1].micros);
    // The second capture's connections came after the first's.
    EXPECT_EQ(captured[1][0].connection, static_cast<uint16_t>(captured[0][0].connection + 2));
}

// An answer recorded by another thread while a write is under way follows
// the write in pcapng as well, and the write's later failure lands in its
// own record, not in the answer's.
TEST_F(Capture, PcapngKeepsTheAnswerDuringAWriteAfterIt) {
    path_ = dir_ / "link.pcapng";
    plat::NystHandle* handle = StartAndOpen();
    ASSERT_NE(handle, nullptr);
    const uint8_t answer[] = {2, 0, 0, 2};
    board_.FailWrites(1);
    board_.OnWriteAttempt([&](const Bytes&, bool) {
        std::thread receiver([&] { plat::CaptureRead(answer, sizeof answer, true, 0, 9); });
        receiver.join();
    });
    const uint8_t command[] = {2, 29, 0, 31};
    EXPECT_EQ(plat::NystWrite(handle, command, sizeof command), 0);
    board_.OnWriteAttempt(nullptr);
    plat::NystClose(handle);
    plat::CaptureStop();
    std::vector<Record> records = ReadPcapngCapture(path_);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].kind, 'W');
    EXPECT_EQ(records[0].ok, 0);
    EXPECT_NE(records[0].error, 0u);
    EXPECT_EQ(records[1].kind, 'R');
    EXPECT_EQ(records[1].ok, 1);
    EXPECT_EQ(records[1].error, 0u);
    EXPECT_EQ(records[1].connection, 9);
    EXPECT_EQ(records[1].data, (Bytes{2, 0, 0, 2}));
}

// Which format a capture file gets: by its name, unless the start or
// ORBEX_CAPTURE_FORMAT names one; a format name that is neither is told and
// the name decides.
struct FormatCase {
    const char* file;
    plat::CaptureFormat format;
    const char* environment;  // ORBEX_CAPTURE_FORMAT, or null: CaptureStart itself
    bool pcapng;
    const char* told;         // on standard error
};

TEST_F(Capture, FormatGoesByTheNameUnlessOneIsNamed) {
    const FormatCase cases[] = {
        {"a.pcapng", plat::CaptureFormat::ByName, nullptr, true, ""},
        {"a.cap", plat::CaptureFormat::ByName, nullptr, false, ""},
        {"a.pcapng.old", plat::CaptureFormat::ByName, nullptr, false, ""},
        {"a.cap", plat::CaptureFormat::Pcapng, nullptr, true, ""},
        {"a.pcapng", plat::CaptureFormat::Orbex, nullptr, false, ""},
        {"a.cap", plat::CaptureFormat::ByName, "pcapng", true, ""},
        {"a.pcapng", plat::CaptureFormat::ByName, "cap", false, ""},
        {"a.pcapng", plat::CaptureFormat::ByName, "", true, ""},
        {"a.cap", plat::CaptureFormat::ByName, "wireshark", false,
         "orbex32: ORBEX_CAPTURE_FORMAT=wireshark is neither cap nor pcapng: the format of "},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + (c.environment != nullptr ? c.environment : "(start)"));
        const std::string path = dir_ / c.file;
        testing::internal::CaptureStderr();
        if (c.environment == nullptr) {
            ASSERT_TRUE(plat::CaptureStart(path.c_str(), c.format));
        } else {
            // The environment is read once per process: a child for each case.
            pid_t child = fork();
            if (child == 0) {
                setenv("ORBEX_CAPTURE", path.c_str(), 1);
                setenv("ORBEX_CAPTURE_FORMAT", c.environment, 1);
                plat::CaptureStartFromEnvironment();
                plat::CaptureStop();
                _exit(plat::CaptureActive() ? 1 : 0);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
        }
        plat::CaptureStop();
        std::string told = testing::internal::GetCapturedStderr();
        if (*c.told == '\0') {
            EXPECT_EQ(told, "");
        } else {
            EXPECT_EQ(told.rfind(c.told, 0), 0u) << told;
        }
        std::string file = ReadFile(path);
        const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
        EXPECT_EQ(plat::pcapng::LooksLikePcapng(bytes, file.size()), c.pcapng);
        EXPECT_EQ(file.rfind("ORBEXCAP", 0) == 0, !c.pcapng);
        remove(path.c_str());
    }
}
