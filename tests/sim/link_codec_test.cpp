// The simulator's packets: the extended packets the board sends and the sums
// it checks the host's answers with, over lengths on either side of the runs
// the sum is taken in.
#include <gtest/gtest.h>

#include <string>

#include "link_codec.h"

namespace {

using namespace orbexsim;

// The sum as the wire defines it: every byte added, modulo 256.
uint8_t SumOneByOne(uint8_t start, const Bytes& bytes) {
    unsigned sum = start;
    for (uint8_t b : bytes) sum += b;
    return static_cast<uint8_t>(sum);
}

struct Content {
    const char* name;
    uint8_t (*byte)(size_t i);
};

const Content kContents[] = {
    {"all 0xFF", [](size_t) -> uint8_t { return 0xFF; }},
    {"a ramp", [](size_t i) { return static_cast<uint8_t>(i * 7 + 3); }},
};

// Lengths around the runs of 64 and the largest block.
const size_t kLengths[] = {0, 1, 3, 63, 64, 65, 127, 128, 129, 1000, 32767};

std::string Data(const Content& content, size_t length) {
    std::string data(length, '\0');
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<char>(content.byte(i));
    return data;
}

TEST(LinkCodecTest, ExtendedPacketCarriesHeaderDataAndTheSumOfBoth) {
    for (const Content& content : kContents) {
        for (size_t length : kLengths) {
            SCOPED_TRACE(std::string(content.name) + ", " + std::to_string(length) + " bytes");
            std::string data = Data(content, length);
            Bytes packet = ExtendedPacket(9, 6, data);
            ASSERT_EQ(packet.size(), 4 + length + 1);
            EXPECT_EQ(packet[0], 9 | 0x80);
            EXPECT_EQ(packet[1], 6);
            EXPECT_EQ(packet[2] | (packet[3] << 8), static_cast<int>(length));
            EXPECT_EQ(std::string(packet.begin() + 4, packet.end() - 1), data);
            Bytes summed(packet.begin(), packet.end() - 1);
            EXPECT_EQ(packet.back(), SumOneByOne(0, summed));
        }
    }
}

TEST(LinkCodecTest, AnswerSumsStartFromTheSeed) {
    for (const Content& content : kContents) {
        for (size_t length : kLengths) {
            SCOPED_TRACE(std::string(content.name) + ", " + std::to_string(length) + " bytes");
            std::string data = Data(content, length);
            HostPacket answer;
            answer.extended = true;
            answer.header[0] = 5 | 0x80;
            answer.header[1] = 0;
            answer.header[2] = static_cast<uint8_t>(length & 0xFF);
            answer.header[3] = static_cast<uint8_t>(length >> 8);
            answer.data.assign(data.begin(), data.end());
            Bytes all(answer.header, answer.header + 4);
            all.insert(all.end(), answer.data.begin(), answer.data.end());
            for (uint8_t seed : {0, 0x5A, 0xFF}) EXPECT_EQ(PacketSum(answer, seed), SumOneByOne(seed, all));
        }
    }
}

TEST(LinkCodecTest, ByteSumOfAnyStretchMatchesTheBytesOneByOne) {
    Bytes bytes(300);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(255 - i);
    // Stretches that start off the runs' boundaries and end inside a run.
    for (size_t from : {0, 1, 63, 100}) {
        for (size_t count : {0, 64, 65, 199}) {
            Bytes stretch(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(from + count));
            EXPECT_EQ(ByteSum(0x11, bytes.data() + from, count), SumOneByOne(0x11, stretch))
                << "from " << from << ", " << count << " bytes";
        }
    }
}

}  // namespace
