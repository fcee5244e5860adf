// Block transfer, positioning, status and directories through the installed
// link: the answers' bytes with their seeded checksums, the files on disk, the
// log lines and the alerts, with the file layer's fault seam for failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "link/link.h"
#include "link_harness.h"
#include "platform/fault_seam.h"
#include "platform/files.h"
#include "services/services.h"

namespace {

using harness::Bytes;
using harness::ExtendedAnswer;
using harness::LinkFixture;
using harness::NormalAnswer;
using harness::OpenRequest;
using harness::ReadRequest;
using harness::RequestChecksum;
using harness::SeekRequest;
using harness::ToBytes;
using harness::WriteRequest;
using testbackend::ExtendedPacket;
using testbackend::NormalPacket;
using ::testing::Contains;
using ::testing::IsEmpty;

// The tests send packets over the installed link with Exchange, or with StatusOf when only the
// status matters, and compare the answer with one built here from the same request. The raw
// packets name commands by number: 3 closes, 5 reads, 6 writes, 7 seeks, 8 tells, 9 asks the
// status and 10 creates a directory. Slots count from channel 4, so channel 4 is FilerSlot(0) and
// channel 7 is FilerSlot(3).
class FilerTransfer : public LinkFixture {
protected:
    // Faults go first, so one that a test armed but never reached cannot hit a file call made
    // while the link is taken down.
    void TearDown() override {
        plat::ClearFaults();
        LinkFixture::TearDown();
    }

    // The content is put on the host disk before the open, so the modes that need an existing file
    // find it. A failed ASSERT here returns from this helper only; the calling test goes on.
    void OpenFile(int channel, int mode, const std::string& name, const std::string& content) {
        testenv::WriteFile(drive / name, content);
        ASSERT_EQ(StatusOf(OpenRequest(channel, mode, name)), StatusOk);
    }
    // The extended answer expected for request.
    static Bytes ExpectedExtended(const Bytes& request, int channel, int status, const Bytes& data) {
        // The answer's checksum is seeded with the request's, so this must be given the very
        // packet that was sent; another one with the same status and data would not match.
        int seed = RequestChecksum(request);
        return ExtendedAnswer(&seed, channel, status, data);
    }
    // Answers without data take this form: write, seek, status and create directory.
    static Bytes ExpectedNormal(const Bytes& request, int channel, int status) {
        int seed = RequestChecksum(request);
        return NormalAnswer(&seed, channel, status);
    }
    static Bytes Value32(int32_t value) {
        // Low byte first, as the link carries it: 1005 (0x3ED) becomes ED 03 00 00, and -1 becomes
        // four FF bytes. Going through the unsigned type keeps the shifts free of the sign.
        uint32_t bits = static_cast<uint32_t>(value);
        return Bytes{static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits >> 16),
                     static_cast<uint8_t>(bits >> 24)};
    }
    // The answer to a tell on channel.
    Bytes Tell(int channel) { return Exchange(NormalPacket(channel, 8, 0)); }
    // Builds the same packet that Tell sends, because the seed comes from it.
    Bytes ExpectedTell(int channel, int status, int32_t value) {
        return ExpectedExtended(NormalPacket(channel, 8, 0), channel, status, Value32(value));
    }
    // Hands a write of block to the filer on this thread, inside the critical
    // section, as dispatch does on the receive thread; the answer written.
    Bytes WriteOnThisThread(int channel, const Bytes& block) {
        // Earlier answers are dropped so that the bytes returned at the end are this write's
        // answer alone.
        board.ClearWrites();
        {
            lorq::CriticalSectionGuard guard;
            LorqChannel& record = table[channel];
            // The block is copied with no size check, so it must fit rxBuffer, and its length must
            // fit the 16-bit rxLength. The tests pass 32767 bytes, the largest value that type
            // holds.
            std::memcpy(record.rxBuffer, block.data(), block.size());
            record.rxLength = static_cast<int16_t>(block.size());
            // No request bytes were summed on this path, which is why callers build the expected
            // answer with a seed of 0.
            record.checksum = 0;
            record.ready = 0;
            FilerDispatch(window, channel, 6, table, 1);
        }
        lorq::EndOfCommandEvent()->Reset();  // the receive thread never waited on it
        return board.WrittenBytes();
    }
};

// ---- Reading ----

struct ReadStep {
    // Bytes asked for; the data delivered may be shorter.
    int size;
    std::string data;  // delivered
};

struct ReadCase {
    const char* label;
    // In the cases below, modes 1 and 5 read plain blocks, while 0 and 4 read up to a newline.
    int mode;
    std::string content;
    // The steps run on one open file, so each starts where the one before it stopped.
    std::vector<ReadStep> steps;
};

class FilerReads : public FilerTransfer, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(FilerReads, DeliverWhatTheModeReads) {
    const ReadCase& c = GetParam();
    OpenFile(4, c.mode, "READ.TXT", c.content);
    for (const ReadStep& step : c.steps) {
        Bytes request = ReadRequest(4, step.size);
        // The end of the file is no error: the answer is StatusOk with empty data.
        EXPECT_EQ(Exchange(request), ExpectedExtended(request, 4, StatusOk, ToBytes(step.data)))
            << "size " << step.size << " expecting \"" << step.data << "\"";
    }
}

// In LineLongerThanBlock, the first read takes "abcd" and drops "e", so the second gives "fgh" and
// the third "z". SizeOne shows the same loss: "a" is delivered, "b" dropped, then "c". EmptyLine
// shows that an empty line and the end of the file give the same answer, so a reader cannot tell
// them apart.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilerReads,
    ::testing::Values(
        ReadCase{"BinaryToTheEnd", 1, "0123456789", {{4, "0123"}, {4, "4567"}, {4, "89"}, {4, ""}}},
        ReadCase{"BinaryKeepsNewlines", 5, "ab\ncd\n", {{100, "ab\ncd\n"}, {1, ""}}},
        // A line exactly the block size is delivered whole and its newline consumed.
        ReadCase{"LineOfBlockSize", 0, "abcd\nef\n", {{4, "abcd"}, {4, "ef"}, {4, ""}}},
        // A longer line gives block-size bytes and loses the byte after them.
        ReadCase{"LineLongerThanBlock", 0, "abcdefgh\nz\n", {{4, "abcd"}, {4, "fgh"}, {4, "z"}}},
        ReadCase{"LineShorterThanBlock", 4, "ab\n", {{4, "ab"}, {4, ""}}},
        ReadCase{"EmptyLine", 0, "\n\nx", {{8, ""}, {8, ""}, {8, "x"}, {8, ""}}},
        ReadCase{"CarriageReturnIsData", 0, "ab\r\ncd", {{8, "ab\r"}, {8, "cd"}}},
        ReadCase{"SizeOne", 0, "abc\n", {{1, "a"}, {1, "c"}, {1, ""}}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(FilerTransfer, ReadOfTheLargestBlockComesBackWhole) {
    Bytes block(32767);
    // The values run 3, 10, 17 and so on, and repeat only after 256 bytes, so a shifted or swapped
    // stretch shows up in the comparison.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + 3);
    OpenFile(4, 7, "BIG.BIN", "");
    EXPECT_EQ(StatusOf(WriteRequest(4, block)), StatusOk);
    // The write left the position at the end; without this seek the read would deliver nothing.
    EXPECT_EQ(StatusOf(SeekRequest(4, 0)), StatusOk);
    Bytes request = ReadRequest(4, 32767);
    EXPECT_EQ(Exchange(request), ExpectedExtended(request, 4, StatusOk, block));
    EXPECT_EQ(Tell(4), ExpectedTell(4, StatusOk, 32767));
}

TEST_F(FilerTransfer, ReadOnAClosedSlotAnswersNotOpenWithNoData) {
    Bytes request = ReadRequest(9, 16);
    EXPECT_EQ(Exchange(request), ExpectedExtended(request, 9, StatusNotOpen, {}));
    EXPECT_THAT(ErrorLog(), Contains("FILER - Read failed: , 249"));
}

class FilerNullRead : public FilerTransfer, public ::testing::WithParamInterface<Bytes> {};

TEST_P(FilerNullRead, AnswersNoDataAndLeavesTheSlot) {
    OpenFile(4, 1, "R.BIN", "abcdef");
    // The size is a signed 16-bit value, low byte first: 00 80 is -32768 and FF FF is -1.
    const Bytes& request = GetParam();
    EXPECT_EQ(Exchange(request), ExpectedExtended(request, 4, StatusNoData, {}));
    EXPECT_THAT(TraceLog(), Contains("FILER - Null read block size"));
    EXPECT_THAT(ErrorLog(), Contains("FILER - Null read block size"));
    // A request refused for its size does not count as the slot's last operation, so a later
    // status request still reports the open's result.
    EXPECT_EQ(FilerSlot(0)->lastStatus, StatusOk);
    EXPECT_EQ(FilerSlot(0)->savedPosition, 0);
}

// Size 0, negative sizes, and requests too short to carry a size.
INSTANTIATE_TEST_SUITE_P(Sizes, FilerNullRead,
                         ::testing::Values(ExtendedPacket(4, 5, Bytes{0, 0}), ExtendedPacket(4, 5, Bytes{0x00, 0x80}),
                                           ExtendedPacket(4, 5, Bytes{0xFF, 0xFF}), ExtendedPacket(4, 5, Bytes{5}),
                                           NormalPacket(4, 5, 16)));

TEST_F(FilerTransfer, BinaryReadFailureAnswersIoErrorWithTwoBytesAndNoAlert) {
    OpenFile(4, 1, "R.BIN", "abcdef");
    // The 1 picks the next read call, and false makes the fault strike once rather than on every
    // call from there on.
    plat::InjectFault(plat::FaultSeam::FileRead, 1, false);
    // 0x0203 has two different bytes, so the answer also shows their order: 03 before 02.
    Bytes request = ReadRequest(4, 0x0203);
    // The two bytes are the buffer's first two as they stand: the size.
    EXPECT_EQ(Exchange(request), ExpectedExtended(request, 4, StatusIoError, Bytes{0x03, 0x02}));
    EXPECT_THAT(TraceLog(), Contains("FILER - Read failed: R.BIN, 251"));
    EXPECT_THAT(ErrorLog(), Contains("FILER - Read failed: R.BIN, 251"));
    EXPECT_THAT(TakeAlerts(), IsEmpty());
    // Unlike a refused size, a read that failed on the file is kept as the slot's last status.
    EXPECT_EQ(StatusOf(NormalPacket(4, 9, 0)), StatusIoError);
}

TEST_F(FilerTransfer, LineReadFailureEndsTheLineWithStatusOk) {
    OpenFile(4, 0, "R.TXT", "abcdef\n");
    // The third read call fails after two have delivered "a" and "b", so this also pins down that
    // line mode fetches one byte per call.
    plat::InjectFault(plat::FaultSeam::FileRead, 3, false);
    Bytes request = ReadRequest(4, 10);
    // The caller gets the short line as if it had ended there; nothing in the answer shows the
    // failure.
    EXPECT_EQ(Exchange(request), ExpectedExtended(request, 4, StatusOk, ToBytes("ab")));
}

// ---- Positioning ----

struct SeekStep {
    // Zero and up count from the start of the file, -1 and -2 have the meanings noted in the
    // table, and other negative values are refused.
    int32_t offset;
    int seekStatus;
    // What tell reports afterwards. It is the position the slot saved, not a fresh look at the
    // file, so it can be -1 while the file itself stands at 20.
    int32_t told;
};

TEST_F(FilerTransfer, SeekThenTellReportsTheSavedPosition) {
    OpenFile(5, 5, "POS.BIN", "0123456789");
    // The order matters, since each row starts from the state the one before it left. The last row
    // gives 20 only because of the seek to 20 two rows earlier. That seek also shows that a
    // position past the end of this 10-byte file is accepted.
    const SeekStep steps[] = {
        {3, StatusOk, 3},        {-2, StatusOk, 3},          // -2 stays where it is
        {-1, StatusOk, 10},      {0, StatusOk, 0},           // -1 goes to the end
        {20, StatusOk, 20},      {-5, StatusIoError, -1},    // refused: -1 saved
        {-2, StatusOk, 20},                                  // the file did not move
    };
    for (const SeekStep& step : steps) {
        Bytes request = SeekRequest(5, step.offset);
        EXPECT_EQ(Exchange(request), ExpectedNormal(request, 5, step.seekStatus)) << step.offset;
        EXPECT_EQ(Tell(5), ExpectedTell(5, StatusOk, step.told)) << step.offset;
    }
    EXPECT_THAT(ErrorLog(), Contains("FILER - Seek failed: POS.BIN, 251"));
    EXPECT_THAT(TraceLog(), Contains("FILER 5  - Seek -5 bytes"));
    EXPECT_THAT(TraceLog(), Contains("FILER 5  - Tell -1 bytes"));
}

TEST_F(FilerTransfer, TellOnAClosedSlotCarriesMinusOne) {
    // The answer keeps its four data bytes even on failure, filled with -1.
    EXPECT_EQ(Tell(7), ExpectedTell(7, StatusNotOpen, -1));
    EXPECT_THAT(TraceLog(), Contains("FILER 7  - Tell Failed -1 bytes , 249"));
    EXPECT_THAT(ErrorLog(), Contains("FILER 7  - Tell Failed -1 bytes , 249"));
    // The status is recorded in the slot although no file is open in it.
    EXPECT_EQ(FilerSlot(3)->lastStatus, StatusNotOpen);
}

class FilerSeekLength : public FilerTransfer, public ::testing::WithParamInterface<Bytes> {};

TEST_P(FilerSeekLength, WrongLengthAnswersNoDataAndLeavesThePosition) {
    OpenFile(4, 5, "POS.BIN", "0123456789");
    // Moving to 4 first makes a wrongly accepted request visible: three bytes 1, 0, 0 taken as an
    // offset would leave the position at 1.
    ASSERT_EQ(StatusOf(SeekRequest(4, 4)), StatusOk);
    const Bytes& request = GetParam();
    EXPECT_EQ(Exchange(request), ExpectedNormal(request, 4, StatusNoData));
    EXPECT_THAT(TraceLog(), Contains("FILER - Seek parameter error"));
    EXPECT_THAT(ErrorLog(), Contains("FILER - Seek parameter error"));
    EXPECT_EQ(Tell(4), ExpectedTell(4, StatusOk, 4));
}

INSTANTIATE_TEST_SUITE_P(Lengths, FilerSeekLength,
                         ::testing::Values(NormalPacket(4, 7, 0), ExtendedPacket(4, 7, Bytes{1, 0, 0}),
                                           ExtendedPacket(4, 7, Bytes{1, 0, 0, 0, 0})));

TEST_F(FilerTransfer, SeekOnAClosedSlotAnswersNotOpen) {
    Bytes request = SeekRequest(6, 0);
    EXPECT_EQ(Exchange(request), ExpectedNormal(request, 6, StatusNotOpen));
    // A closed slot raises an alert for a write, but not for a seek.
    EXPECT_THAT(TakeAlerts(), IsEmpty());
}

// ---- Writing ----

TEST_F(FilerTransfer, WriteAppendsAtThePositionAndAnswersOk) {
    OpenFile(4, 6, "W.BIN", "");
    Bytes request = WriteRequest(4, ToBytes("hello "));
    EXPECT_EQ(Exchange(request), ExpectedNormal(request, 4, StatusOk));
    EXPECT_EQ(StatusOf(WriteRequest(4, ToBytes("world"))), StatusOk);
    EXPECT_EQ(testenv::ReadFile(drive / "W.BIN"), "hello world");
    // 6 bytes of "hello " and 5 of "world" make 11; the second write began where the first ended.
    EXPECT_EQ(Tell(4), ExpectedTell(4, StatusOk, 11));
    EXPECT_THAT(TraceLog(), Contains("FILER 4  - Write Block 6 bytes"));
    EXPECT_THAT(TakeAlerts(), IsEmpty());
}

TEST_F(FilerTransfer, ShortWriteIsRetriedAndLeavesTheBlockOnceInPlace) {
    OpenFile(4, 6, "W.BIN", "");
    // These five bytes make the block start at 5 instead of 0, so a retry that restarted at the
    // head of the file would overwrite them.
    ASSERT_EQ(StatusOf(WriteRequest(4, ToBytes("head:"))), StatusOk);
    Bytes block(1000);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>('a' + i % 26);
    diag::SetTraceSwitch(0);  // the next write is the filer's own
    // The fault puts in only part of the block, and strikes once, so the retry goes through. Had
    // the partial data stayed in front of the retried block, the file would be longer than 1005
    // bytes.
    plat::InjectFault(plat::FaultSeam::FileWrite, 1, false, plat::FaultKind::Short);
    Bytes request = WriteRequest(4, block);
    EXPECT_EQ(Exchange(request), ExpectedNormal(request, 4, StatusOk));
    EXPECT_EQ(testenv::ReadFile(drive / "W.BIN"), "head:" + std::string(block.begin(), block.end()));
    EXPECT_EQ(Tell(4), ExpectedTell(4, StatusOk, 1005));
    EXPECT_THAT(TakeAlerts(), IsEmpty());
}

TEST_F(FilerTransfer, FailingRetryAnswersIoErrorAndRaisesTheDiskAlert) {
    OpenFile(4, 2, "W.BIN", "");
    diag::SetTraceSwitch(0);  // the next write and open are the filer's own
    plat::InjectFault(plat::FaultSeam::FileWrite, 1, false, plat::FaultKind::Short);
    // The retry opens the file anew before writing; failing that open makes the one-time short
    // write final.
    plat::InjectFault(plat::FaultSeam::FileOpen, 1, false);
    Bytes request = WriteRequest(4, Bytes(64, 'x'));
    EXPECT_EQ(Exchange(request), ExpectedNormal(request, 4, StatusIoError));
    EXPECT_EQ(TakeAlerts(), std::vector<int>{AlertDiskWrite});
    EXPECT_THAT(ErrorLog(), Contains("FILER - Re-Open failed: W.BIN"));
    EXPECT_THAT(ErrorLog(), Contains("FILER - Write failed: W.BIN, 251"));
    EXPECT_EQ(StatusOf(NormalPacket(4, 9, 0)), StatusIoError);
    // The slot's handle is gone; closing it is not tried again.
    EXPECT_EQ(StatusOf(NormalPacket(4, 3, 0)), StatusOk);
}

TEST_F(FilerTransfer, WriteOnAClosedSlotWritesNothingAndAlertsCorruptComms) {
    OpenFile(4, 2, "W.BIN", "");
    ASSERT_EQ(StatusOf(WriteRequest(4, ToBytes("kept"))), StatusOk);
    ASSERT_EQ(StatusOf(NormalPacket(4, 3, 0)), StatusOk);
    Bytes request = WriteRequest(4, ToBytes("lost"));
    EXPECT_EQ(Exchange(request), ExpectedNormal(request, 4, StatusNotOpen));
    EXPECT_EQ(testenv::ReadFile(drive / "W.BIN"), "kept");
    // The alert tells the causes apart: data sent to a slot with no file counts as bad
    // communication, not as a disk failure.
    EXPECT_EQ(TakeAlerts(), std::vector<int>{AlertCorruptComms});
    // The closed slot still holds the name of its last file, unlike one that never had a file,
    // which logs an empty name.
    EXPECT_THAT(TraceLog(), Contains("FILER - Write failed: W.BIN, 249"));
    EXPECT_THAT(ErrorLog(), Contains("FILER - Write failed: W.BIN, 249"));
}

TEST_F(FilerTransfer, WriteWithoutDataAnswersNoDataAndNoAlert) {
    OpenFile(4, 2, "W.BIN", "");
    Bytes request = NormalPacket(4, 6, 0);
    EXPECT_EQ(Exchange(request), ExpectedNormal(request, 4, StatusNoData));
    EXPECT_THAT(ErrorLog(), Contains("FILER - Null write block size"));
    EXPECT_THAT(TakeAlerts(), IsEmpty());
    // The refusal went to the board only; the slot keeps the status of its open.
    EXPECT_EQ(StatusOf(NormalPacket(4, 9, 0)), StatusOk);
}

TEST_F(FilerTransfer, WriteIntoAReadOnlyFileFailsAfterTheRetry) {
    // Mode 1 opens for reading only, so the first attempt and the retry both fail with no fault
    // injected, and one alert is raised for the two.
    OpenFile(4, 1, "RO.BIN", "abc");
    EXPECT_EQ(StatusOf(WriteRequest(4, ToBytes("xyz"))), StatusIoError);
    EXPECT_EQ(testenv::ReadFile(drive / "RO.BIN"), "abc");
    EXPECT_EQ(TakeAlerts(), std::vector<int>{AlertDiskWrite});
}

// A write across the process's file-size limit, on a thread that blocks the
// file-size signal as the receive thread does, fails as any failed write does.
TEST_F(FilerTransfer, WriteAcrossTheFileSizeLimitAnswersIoErrorAndTheProcessGoesOn) {
    OpenFile(4, 6, "LIMIT.BIN", "");
    // The signal's default action ends the process; once blocked, a write over the limit returns
    // an error instead. The mask belongs to a thread, which is why these writes run on this one.
    plat::BlockFileSizeSignal();
    constexpr unsigned long long limit = 64 * 1024;
    // Two blocks take 65534 of the 65536 bytes allowed, so just 2 bytes of the third fit and have
    // to be cut off again.
    testenv::LoweredFileSizeLimit lowered(limit);
    ASSERT_TRUE(lowered.set());
    const Bytes block(32767, 'b');
    const int statuses[] = {StatusOk, StatusOk, StatusIoError};  // the third crosses the limit
    for (int status : statuses) {
        // The helper clears the record's checksum before each write, so each answer starts from 0
        // again.
        int seed = 0;
        EXPECT_EQ(WriteOnThisThread(4, block), NormalAnswer(&seed, 4, status));
    }
    // What the failed block put in below the limit is cut off again.
    EXPECT_EQ(std::filesystem::file_size(drive / "LIMIT.BIN"), static_cast<uintmax_t>(2 * block.size()));
    EXPECT_THAT(ErrorLog(), Contains("FILER - Write failed: LIMIT.BIN, 251"));
    EXPECT_EQ(TakeAlerts(), std::vector<int>{AlertDiskWrite});
    EXPECT_EQ(StatusOf(NormalPacket(4, 9, 0)), StatusIoError);
}

// ---- A write that fails for good ----

// What makes the third of three blocks fail, its retry included.
enum class Cause { FileSizeLimit, FullFileSystem, ShortWrites, ShortWriteAndNoReOpen };

struct FailedWriteCase {
    const char* label;
    Cause cause;
};

// D:\FAILED.BIN takes two blocks, then a third fails after part of it went
// in. Once the cause is gone, the board writes the third block again.
class FilerFailedWrite : public FilerTransfer, public ::testing::WithParamInterface<FailedWriteCase> {
protected:
    // The largest block a request can carry.
    static constexpr size_t Block = 32767;
    static constexpr unsigned long long Page = 4096;
    // A file system of 24 pages that a filler of 2 pages and two blocks
    // (16 pages) leave 6 pages short of the third block.
    static constexpr unsigned long long SmallSize = 24 * Page;

    void SetUp() override {
        // Namespaces are entered before the link starts its thread.
        if (GetParam().cause == Cause::FullFileSystem) {
            small_ = std::make_unique<testenv::SmallFileSystem>(SmallSize);
            if (!small_->mounted()) GTEST_SKIP() << "a file system of its own cannot be mounted here";
            root_ = small_->path();
            testenv::WriteFile(root_ + "/FILLER", std::string(2 * Page, 'f'));
        } else {
            plain_ = std::make_unique<testenv::TempDir>();
            root_ = plain_->path();
        }
        ASSERT_EQ(OrbexMapDrive('D', root_.c_str()), 1);
        plat::BlockFileSizeSignal();  // this thread writes, as the receive thread does
        FilerTransfer::SetUp();
    }
    void TearDown() override {
        // The limit is lifted first so that the base teardown runs without it. D: is unmapped last
        // but still before the members are destroyed, so the mapping never points at a directory
        // that is gone.
        limit_.reset();
        FilerTransfer::TearDown();
        OrbexMapDrive('D', nullptr);
    }

    void MakeTheNextWriteFail() {
        diag::SetTraceSwitch(0);  // the next file calls are the filer's own
        switch (GetParam().cause) {
        case Cause::FileSizeLimit:
            // 66534 bytes: the first 1000 bytes of the third block fit below the limit and the
            // rest do not.
            limit_ = std::make_unique<testenv::LoweredFileSizeLimit>(2 * Block + 1000);
            ASSERT_TRUE(limit_->set());
            break;
        case Cause::FullFileSystem: break;  // it is full
        // With true the fault stays armed, so the retry comes up short as well.
        case Cause::ShortWrites: plat::InjectFault(plat::FaultSeam::FileWrite, 1, true, plat::FaultKind::Short); break;
        case Cause::ShortWriteAndNoReOpen:
            plat::InjectFault(plat::FaultSeam::FileWrite, 1, false, plat::FaultKind::Short);
            plat::InjectFault(plat::FaultSeam::FileOpen, 1, false);
            break;
        }
    }
    void RemoveTheCause() {
        // Undoing what was not set up does no harm: the pointer may be null and there may be no
        // fault armed. The filler exists only on the small file system, hence the check.
        limit_.reset();
        plat::ClearFaults();
        if (small_) std::filesystem::remove(root_ + "/FILLER");
    }

    // Compared by size first: a whole mismatch would print 100 KB.
    void ExpectHolds(const std::string& content) {
        std::string file = testenv::ReadFile(root_ + "/FAILED.BIN");
        EXPECT_EQ(file.size(), content.size());
        EXPECT_TRUE(file == content);
    }

    // Set only for FullFileSystem; the other causes use plain_ instead.
    std::unique_ptr<testenv::SmallFileSystem> small_;
    std::unique_ptr<testenv::TempDir> plain_;
    std::unique_ptr<testenv::LoweredFileSizeLimit> limit_;
    // The host directory behind D:, through which the tests look at the file without going through
    // the filer.
    std::string root_;
};

TEST_P(FilerFailedWrite, LeavesTheAcknowledgedBlocksAndThePositionBeforeIt) {
    ASSERT_EQ(StatusOf(OpenRequest(4, 7, "D:\\FAILED.BIN")), StatusOk);
    const Bytes blocks[] = {Bytes(Block, 'a'), Bytes(Block, 'b'), Bytes(Block, 'c')};
    // Collects what was answered with StatusOk, which is exactly what the file must hold at each
    // check.
    std::string acknowledged;
    for (int b = 0; b < 2; ++b) {
        int seed = 0;
        ASSERT_EQ(WriteOnThisThread(4, blocks[b]), NormalAnswer(&seed, 4, StatusOk));
        acknowledged.append(blocks[b].begin(), blocks[b].end());
    }

    MakeTheNextWriteFail();
    int seed = 0;
    EXPECT_EQ(WriteOnThisThread(4, blocks[2]), NormalAnswer(&seed, 4, StatusIoError));
    EXPECT_EQ(TakeAlerts(), std::vector<int>{AlertDiskWrite});
    // The cause goes before the checks, so that they and the retry run under normal conditions.
    RemoveTheCause();
    ExpectHolds(acknowledged);  // nothing of the failed block
    // 65534, the place where the failed block began. Where the re-open failed the slot has lost
    // its handle, yet tell must still give this position and the next write must succeed.
    EXPECT_EQ(Tell(4), ExpectedTell(4, StatusOk, static_cast<int32_t>(2 * Block)));

    // The board's retry lands where the failed block was to go.
    seed = 0;
    EXPECT_EQ(WriteOnThisThread(4, blocks[2]), NormalAnswer(&seed, 4, StatusOk));
    acknowledged.append(blocks[2].begin(), blocks[2].end());
    ExpectHolds(acknowledged);
    EXPECT_EQ(Tell(4), ExpectedTell(4, StatusOk, static_cast<int32_t>(3 * Block)));
}

INSTANTIATE_TEST_SUITE_P(Causes, FilerFailedWrite,
                         ::testing::Values(FailedWriteCase{"FileSizeLimit", Cause::FileSizeLimit},
                                           FailedWriteCase{"FullFileSystem", Cause::FullFileSystem},
                                           FailedWriteCase{"ShortWrites", Cause::ShortWrites},
                                           FailedWriteCase{"ShortWriteAndNoReOpen", Cause::ShortWriteAndNoReOpen}),
                         [](const auto& info) { return std::string(info.param.label); });

// A failed write into a file that was already there: only what lies past the
// file's old end is cut off again; the bytes before the write are kept.
struct FailedOverwriteCase {
    const char* label;
    // -1 stands for the end of the file, as in any seek.
    int32_t seek;        // where the write begins
    size_t length;       // of the block, of which half goes in
    std::string after;   // the file afterwards
};

class FilerFailedOverwrite : public FilerTransfer, public ::testing::WithParamInterface<FailedOverwriteCase> {};

TEST_P(FilerFailedOverwrite, CutsOnlyPastTheOldEndAndKeepsThePosition) {
    const FailedOverwriteCase& c = GetParam();
    OpenFile(4, 5, "OLD.BIN", "0123456789");
    ASSERT_EQ(StatusOf(SeekRequest(4, c.seek)), StatusOk);
    diag::SetTraceSwitch(0);
    // It stays armed so that the retry fails too; it is cleared before the file is read back.
    plat::InjectFault(plat::FaultSeam::FileWrite, 1, true, plat::FaultKind::Short);
    EXPECT_EQ(StatusOf(WriteRequest(4, Bytes(c.length, 'x'))), StatusIoError);
    plat::ClearFaults();
    EXPECT_EQ(testenv::ReadFile(drive / "OLD.BIN"), c.after);
    // The position returns to where the write began, also when that lies past the end: 20 in a
    // file of 10 bytes. A seek of -1 is told as the 10 it resolved to.
    EXPECT_EQ(Tell(4), ExpectedTell(4, StatusOk, c.seek == -1 ? 10 : c.seek));
}

// WithinTheFile puts 2 of its 4 bytes at 2, and they stay because they lie inside the old size.
// AcrossTheOldEnd puts 10 of 20 bytes at 4, reaching 14, and is cut back to 10, which leaves six
// of them. The other two cases write only past the old end, so nothing of them remains.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilerFailedOverwrite,
    ::testing::Values(FailedOverwriteCase{"WithinTheFile", 2, 4, "01xx456789"},
                      FailedOverwriteCase{"AcrossTheOldEnd", 4, 20, "0123xxxxxx"},
                      FailedOverwriteCase{"AtTheOldEnd", -1, 6, "0123456789"},
                      // The seek past the end made no bytes: the file keeps its old size.
                      FailedOverwriteCase{"PastTheOldEnd", 20, 6, "0123456789"}),
    [](const auto& info) { return std::string(info.param.label); });

// Host positions are 64-bit: a retried write past 4 GiB lands where the
// first attempt began, though tell carries only the low 32 bits.
TEST_F(FilerTransfer, RetriedWritePastFourGibibytesLandsInPlace) {
    // The low 32 bits of this size are 100, so a position cut to 32 bits would put the retried
    // block near the start of the file.
    const int64_t size = (int64_t{1} << 32) + 100;
    testenv::WriteFile(drive / "HUGE.BIN", "");
    // Growing the file this way makes a hole that reads as zeros, so no 4 GiB of data have to be
    // written.
    ASSERT_EQ(::truncate((drive / "HUGE.BIN").c_str(), size), 0);
    ASSERT_EQ(StatusOf(OpenRequest(4, 4, "HUGE.BIN")), StatusOk);
    ASSERT_EQ(StatusOf(SeekRequest(4, -1)), StatusOk);
    EXPECT_EQ(Tell(4), ExpectedTell(4, StatusOk, 100));
    diag::SetTraceSwitch(0);
    plat::InjectFault(plat::FaultSeam::FileWrite, 1, false, plat::FaultKind::Short);
    EXPECT_EQ(StatusOf(WriteRequest(4, ToBytes("TAIL-BLOCK"))), StatusOk);
    // The slot keeps the full 64-bit position: the old size plus the 10 bytes of the block.
    EXPECT_EQ(FilerSlot(0)->savedPosition, size + 10);
    std::ifstream in(drive / "HUGE.BIN", std::ios::binary);
    // Reading starts 2 bytes before the old end; two zeros followed by the block prove that it
    // begins exactly there.
    in.seekg(size - 2);
    std::string tail(12, '?');
    in.read(tail.data(), 12);
    // The length is given because the text starts with zero bytes, at which a plain C string would
    // end.
    EXPECT_EQ(tail, std::string("\0\0TAIL-BLOCK", 12));
    EXPECT_EQ(std::filesystem::file_size(drive / "HUGE.BIN"), static_cast<uintmax_t>(size + 10));
}

// ---- Status ----

TEST_F(FilerTransfer, StatusReportsTheLastStatusOfAnOpenSlot) {
    EXPECT_EQ(StatusOf(NormalPacket(4, 9, 0)), StatusNotOpen);
    OpenFile(4, 1, "S.BIN", "abc");
    Bytes request = NormalPacket(4, 9, 0);
    EXPECT_EQ(Exchange(request), ExpectedNormal(request, 4, StatusOk));
    // Any offset below -2 is refused, which gives the slot a failed status to report.
    EXPECT_EQ(StatusOf(SeekRequest(4, -7)), StatusIoError);
    EXPECT_EQ(StatusOf(NormalPacket(4, 9, 0)), StatusIoError);
    EXPECT_EQ(StatusOf(NormalPacket(4, 9, 0)), StatusIoError);  // not changed by asking
    EXPECT_THAT(TraceLog(), Contains("FILER 4  - Status"));
}

// ---- Directories ----

TEST_F(FilerTransfer, CreateDirectoryOnceThenExistingAnswersIoErrorAndAlerts) {
    Bytes request = ExtendedPacket(20, 10, ToBytes("NEWDIR"));
    EXPECT_EQ(Exchange(request), ExpectedNormal(request, 20, StatusOk));
    EXPECT_TRUE(std::filesystem::is_directory(drive / "NEWDIR"));
    EXPECT_THAT(TakeAlerts(), IsEmpty());
    // The same request again: an existing directory is reported as a failure, not accepted as
    // already done.
    EXPECT_EQ(StatusOf(request), StatusIoError);
    EXPECT_EQ(TakeAlerts(), std::vector<int>{AlertDiskWrite});
    EXPECT_THAT(ErrorLog(), Contains("FILER - Failed to create directory: NEWDIR, 251"));
    EXPECT_THAT(TraceLog(), Contains("FILER 20 - Create Directory NEWDIR"));
}

TEST_F(FilerTransfer, CreateDirectoryMakesOneLevelOnly) {
    // The parent A does not exist, so the host refuses the call, and A must not be made on the
    // way.
    EXPECT_EQ(StatusOf(ExtendedPacket(4, 10, ToBytes("A\\B"))), StatusIoError);
    EXPECT_FALSE(testenv::FileExists(drive / "A"));
}

TEST_F(FilerTransfer, CreateDirectoryWithoutNameAnswersNoDataAndNoAlert) {
    Bytes request = NormalPacket(4, 10, 0);
    EXPECT_EQ(Exchange(request), ExpectedNormal(request, 4, StatusNoData));
    EXPECT_THAT(ErrorLog(), Contains("FILER - Null directory name length"));
    EXPECT_THAT(TakeAlerts(), IsEmpty());
}

TEST_F(FilerTransfer, DirectoryNameTooLongIsRefusedNotCutShort) {
    std::string name(300, 'D');
    EXPECT_EQ(StatusOf(ExtendedPacket(4, 10, ToBytes(name))), StatusIoError);
    EXPECT_EQ(TakeAlerts(), std::vector<int>{AlertDiskWrite});
    // 255 is the longest name common Linux file systems take, so a name cut to that length would
    // have produced this directory.
    EXPECT_FALSE(testenv::FileExists(drive / name.substr(0, 255)));
    // Only the log text is shortened, to the first 259 characters.
    EXPECT_THAT(ErrorLog(), Contains("FILER - Failed to create directory: " + name.substr(0, 259) + ", 251"));
}

// ---- Every request ends the same way ----

TEST_F(FilerTransfer, EveryRequestEndsWithTheChannelReady) {
    OpenFile(50, 7, "E.BIN", "abc");
    // One request for each command from 5 to 10, all on the same open channel.
    const Bytes requests[] = {ReadRequest(50, 2), WriteRequest(50, ToBytes("x")), SeekRequest(50, 1),
                              NormalPacket(50, 8, 0), NormalPacket(50, 9, 0), ExtendedPacket(50, 10, ToBytes("D"))};
    for (const Bytes& request : requests) {
        // The answer is ignored here; what counts is the state of the channel record afterwards,
        // which must be ready for the next packet with no checksum or length carried over.
        Exchange(request);
        EXPECT_EQ(table[50].ready, 1u);
        EXPECT_EQ(table[50].checksum, 0);
        EXPECT_EQ(table[50].rxLength, 0);
        EXPECT_EQ(AiLorqProcessing(), 0);
    }
    // The status reads 1 after the requests and stays so until it is set back by hand.
    EXPECT_EQ(AiGetFilerStatus(), 1);
    EXPECT_EQ(AiSetFilerStatus(0), 0);
    EXPECT_EQ(AiGetFilerStatus(), 0);
}

}  // namespace
