/*
 * Checks the link's packet checksums in two ways: LorqVerifyChecksum run against a channel table,
 * and the lorq sum functions called directly. Each table case gives a normal packet its checksum
 * as an argument, or an extended one its data and checksum through the channel record's buffer.
 * The verdict, the computed byte and the record's running checksum are then compared with sums
 * worked out by hand.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "link/link.h"

namespace {

struct VerifyCase {
    const char* name;
    int channel;
    int command;
    int parameter;
    int rxChecksum;                   // normal packets
    std::vector<uint8_t> dataAndSum;  // extended packets: data, then the checksum byte
    int matches;
    int computed;
};

// Verifies one packet in a fresh table whose running checksums all hold 0x77.
class VerifyChecksum : public ::testing::TestWithParam<VerifyCase> {
protected:
    // No case receives 0x77, so a record still holding it was left alone, and one holding another
    // value was written.
    void SetUp() override {
        for (LorqChannel& record : table) record = LorqChannel{};
        for (LorqChannel& record : table) record.checksum = 0x77;
    }
    LorqChannel table[LorqChannelCount];
};

TEST_P(VerifyChecksum, MatchKeepsTheReceivedByteAsTheRunningChecksum) {
    const VerifyCase& c = GetParam();
    std::vector<uint8_t> buffer = c.dataAndSum;
    LorqChannel& record = table[c.channel];
    if (!buffer.empty()) {
        // rxLength counts the data without the checksum byte after them: 41 42 43 4F gives 3.
        record.rxLength = static_cast<int16_t>(buffer.size() - 1);
        record.rxBuffer = buffer.data();
    }
    // No byte sum is -1, so the check below also shows that computed is filled in on a mismatch.
    int16_t computed = -1;
    EXPECT_EQ(LorqVerifyChecksum(c.channel, c.command, c.parameter, c.rxChecksum, &computed, table),
              c.matches);
    EXPECT_EQ(computed, c.computed);
    // An extended packet is judged by its buffer's last byte: ExtendedWrongByte passes the right
    // 0x4F as the argument and still must fail on 0x50.
    int received = buffer.empty() ? (c.rxChecksum & 0xFF) : buffer.back();
    EXPECT_EQ(record.checksum, c.matches ? received : 0x77);
}

std::vector<uint8_t> Ones300AndSum(uint8_t sum) {
    std::vector<uint8_t> bytes(300, 1);
    bytes.push_back(sum);
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Packets, VerifyChecksum,
    ::testing::Values(
        VerifyCase{"NormalMatches", 5, 3, 16, 24, {}, 1, 24},
        VerifyCase{"NormalWrongByte", 5, 3, 16, 25, {}, 0, 24},
        // 100 + 200 + 255 = 555 = 0x22B.
        VerifyCase{"NormalSumWraps", 100, 200, 255, 0x2B, {}, 1, 0x2B},
        // Only the low byte of the received-checksum argument counts.
        VerifyCase{"NormalHighByteIgnored", 5, 3, 16, 0x1218, {}, 1, 24},
        VerifyCase{"ExtendedMatches", 1, 5, 0, 0, {0x41, 0x42, 0x43, 0x4F}, 1, 0x4F},
        VerifyCase{"ExtendedWrongByte", 1, 5, 0, 0x4F, {0x41, 0x42, 0x43, 0x50}, 0, 0x4F},
        // 0x87 + 6 + 300 low (44) + 300 high (1) + 300 ones = 486 = 0x1E6.
        VerifyCase{"ExtendedLengthHighByteCounts", 7, 6, 0, 0, Ones300AndSum(0xE6), 1, 0xE6}),
    [](const ::testing::TestParamInfo<VerifyCase>& info) { return std::string(info.param.name); });

TEST(Checksums, ExtendedTakesTheChannelWithOrWithoutBit7) {
    // 0x81 + 5 + 3 + 0x41 + 0x42 + 0x43 = 0x14F, so 0x4F either way.
    const unsigned char data[] = {0x41, 0x42, 0x43};
    EXPECT_EQ(lorq::ExtendedChecksum(1, 5, 3, data), 0x4F);
    EXPECT_EQ(lorq::ExtendedChecksum(0x81, 5, 3, data), 0x4F);
    EXPECT_EQ(lorq::NormalChecksum(2, 7, 9), 18);
}

// The data are summed in runs; every length, whole runs or not, must give the
// plain byte sum.
TEST(Checksums, ExtendedSumsEveryDataByteWhateverTheLength) {
    std::vector<uint8_t> data(65535);
    // i * 7 alone would repeat every 256 bytes; adding i >> 8 makes neighbouring blocks differ.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    // The lengths sit on and beside multiples of 64, and run from no data (0x84 + 6 = 0x8A) to the
    // largest 16-bit length.
    for (unsigned length : {0u, 1u, 63u, 64u, 65u, 127u, 128u, 200u, 32767u, 65535u}) {
        unsigned sum = 0x84 + 6 + (length & 0xFF) + (length >> 8);
        for (unsigned i = 0; i < length; ++i) sum += data[i];
        EXPECT_EQ(lorq::ExtendedChecksum(4, 6, static_cast<uint16_t>(length), data.data()), static_cast<uint8_t>(sum))
            << "length " << length;
    }
}

}  // namespace
