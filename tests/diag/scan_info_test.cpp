/*
 * Checks the scan record that a host registers with the library, and the library-wide settings
 * that decide what its accessors answer. AiSaveScanInfo registers a record, and the accessors then
 * read it live, but only while the server status says installed. The sequence sample start acts at
 * registration instead, changing the sample number inside the caller's record. Several tests count
 * on the starting values, so those need library state that no earlier test has altered.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "diag/diag.h"
#include "orbex32.h"

namespace {

TEST(ScanInfoLayout, FieldsSitAtTheirByteOffsets) {
    EXPECT_EQ(offsetof(ScanInfo, status), 0u);
    EXPECT_EQ(offsetof(ScanInfo, scanNumber), 4u);
    EXPECT_EQ(offsetof(ScanInfo, sampleNumber), 36u);
    EXPECT_EQ(offsetof(ScanInfo, bottleNumber), 38u);
    EXPECT_EQ(offsetof(ScanInfo, fileName), 48u);
}

// Only the first argument comes back as the result; the second shows through CommandTraceFlag.
// Passing (1, 0) and then (0, 1) would expose swapped flags.
TEST(ServerStatus, StoresBothFlagsAndReturnsTheInstalledValue) {
    EXPECT_EQ(AiServerIsInstalled(), 0);
    EXPECT_EQ(diag::CommandTraceFlag(), 0);
    EXPECT_EQ(AiSetServerStatus(1, 0), 1);
    EXPECT_EQ(AiServerIsInstalled(), 1);
    EXPECT_EQ(diag::CommandTraceFlag(), 0);
    EXPECT_EQ(AiSetServerStatus(0, 1), 0);
    EXPECT_EQ(AiServerIsInstalled(), 0);
    EXPECT_EQ(diag::CommandTraceFlag(), 1);
}

class ScanInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(&record, 0, sizeof record);
        record.status = -1;  // 0xFF
        // 0x8000 becomes -32768 as int16_t, so an accessor that widened it without its sign would
        // answer 32768.
        record.scanNumber = static_cast<int16_t>(0x8000);
        record.sampleNumber = 3;
        record.bottleNumber = 12;
        std::strcpy(record.fileName, "C:\\DATA\\RUN1.RAW");
    }

    void ExpectAllZero() {
        EXPECT_EQ(AiScanStatus(), 0);
        EXPECT_EQ(AiScanNumber(), 0);
        EXPECT_EQ(AiSampleNumber(), 0);
        EXPECT_EQ(AiBottleNumber(), 0);
        EXPECT_EQ(AiFileName(), nullptr);
    }

    ScanInfo record;
};

TEST_F(ScanInfoTest, AccessorsAnswerZeroBeforeRegistration) {
    AiSetServerStatus(1, 0);
    ExpectAllZero();
}

TEST_F(ScanInfoTest, RegisteredRecordReadsBackWithSign) {
    AiSetServerStatus(1, 0);
    AiSaveScanInfo(&record);
    EXPECT_EQ(AiScanStatus(), -1);
    EXPECT_EQ(AiScanNumber(), -32768);
    EXPECT_EQ(AiSampleNumber(), 3);
    EXPECT_EQ(AiBottleNumber(), 12);
    // Compares addresses, not text: the name must come from the record's own buffer.
    EXPECT_EQ(AiFileName(), record.fileName);
}

TEST_F(ScanInfoTest, LaterChangesToTheRecordAreSeen) {
    AiSetServerStatus(1, 0);
    AiSaveScanInfo(&record);
    record.scanNumber = 77;
    record.bottleNumber = -4;
    EXPECT_EQ(AiScanNumber(), 77);
    EXPECT_EQ(AiBottleNumber(), -4);
}

TEST_F(ScanInfoTest, ServerNotInstalledAnswersZero) {
    // Registration holds even while the server is not installed, so installing it later brings
    // back bottle 12 without a second save.
    AiSaveScanInfo(&record);
    ExpectAllZero();
    AiSetServerStatus(1, 0);
    EXPECT_EQ(AiBottleNumber(), 12);
    AiSetServerStatus(0, 0);
    ExpectAllZero();
}

TEST_F(ScanInfoTest, DisableStopsTheAnswersAndSaveResumesThem) {
    AiSetServerStatus(1, 0);
    AiSaveScanInfo(&record);
    AiDisableScanInfo();
    ExpectAllZero();
    AiSaveScanInfo(&record);
    EXPECT_EQ(AiBottleNumber(), 12);
}

TEST_F(ScanInfoTest, NullRecordDisablesAndIsNeverRead) {
    AiSetServerStatus(1, 0);
    AiSaveScanInfo(&record);
    AiSaveScanInfo(nullptr);
    ExpectAllZero();
}

TEST(SequenceSampleStart, IsNeverBelowOne) {
    EXPECT_EQ(AiGetSequenceSampleStart(), 1);
    struct Case {
        int given;
        int stored;
    };
    for (Case c : {Case{0, 1}, Case{-3, 1}, Case{7, 7}, Case{1, 1}}) {
        EXPECT_EQ(AiSetSequenceSampleStart(c.given), c.stored) << c.given;
        EXPECT_EQ(AiGetSequenceSampleStart(), c.stored) << c.given;
    }
}

TEST(SequenceSampleStart, AdjustsPositiveSampleNumbersOnEveryRegistration) {
    struct Case {
        int start;
        int16_t sample;
        int16_t after;
    };
    // A positive sample becomes sample + start - 1, so start 10 and sample 3 give 12, while 0 and
    // -2 stay. The result is kept in 16 bits: 32767 + 2 - 1 wraps to -32768.
    const Case cases[] = {{1, 3, 3},   {10, 3, 12},  {10, 0, 0},        {10, -2, -2},
                          {5, 1, 5},   {2, 32767, -32768}};
    for (const Case& c : cases) {
        ScanInfo record{};
        record.sampleNumber = c.sample;
        AiSetSequenceSampleStart(c.start);
        AiSaveScanInfo(&record);
        EXPECT_EQ(record.sampleNumber, c.after) << c.start << " " << c.sample;
    }
    // Each save adds start - 1 to the same record again: 1 becomes 5, then 9.
    ScanInfo twice{};
    twice.sampleNumber = 1;
    AiSetSequenceSampleStart(5);
    AiSaveScanInfo(&twice);
    AiSaveScanInfo(&twice);
    EXPECT_EQ(twice.sampleNumber, 9);
}

}  // namespace
