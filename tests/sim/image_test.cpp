// Boot images: the header the board checks before it runs a script.
#include <gtest/gtest.h>

#include "image.h"

namespace {

using namespace orbexsim;

// Builds images with BuildImage and reads them back with ParseImageHeader, whose result is an
// error text, so an empty optional means success. Damaged headers and the mapping from names and
// kinds to identify bytes are checked the same way, without a board.
TEST(ImageTest, HeaderCarriesKindLengthAndHash) {
    std::vector<uint8_t> image = BuildImage(Transputer::T425, "date\n");
    ASSERT_EQ(image.size(), kImageHeaderSize + 5);
    EXPECT_EQ(std::string(image.begin(), image.begin() + 4), "ORBF");
    ImageHeader header;
    EXPECT_FALSE(ParseImageHeader(image.data(), header).has_value());
    EXPECT_EQ(header.kind, Transputer::T425);
    EXPECT_EQ(header.length, 5u);
    EXPECT_EQ(header.hash, ScriptHash("date\n"));
    EXPECT_EQ(std::string(image.begin() + kImageHeaderSize, image.end()), "date\n");
}

TEST(ImageTest, BadHeadersAreRefusedWithAReason) {
    struct Case {
        size_t offset;
        uint8_t value;
        const char* says;
    };
    const Case cases[] = {
        {0, 'X', "bad magic"},
        {4, 2, "format version"},
        {5, 0, "transputer kind 0"},
        {5, 4, "transputer kind 4"},
        {11, 0x10, "exceeds"},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh image with one byte changed, so the reported reason can
        // only come from that byte.
        std::vector<uint8_t> image = BuildImage(Transputer::T800, "");
        image[c.offset] = c.value;
        ImageHeader header;
        auto error = ParseImageHeader(image.data(), header);
        ASSERT_TRUE(error.has_value()) << c.says;
        EXPECT_NE(error->find(c.says), std::string::npos) << *error;
    }
}

TEST(ImageTest, TransputerNamesAndIdentifyBytes) {
    // Names match whatever their case, and an unknown name gives an empty optional.
    EXPECT_EQ(TransputerFromName("T800"), Transputer::T800);
    EXPECT_EQ(TransputerFromName("t425"), Transputer::T425);
    EXPECT_EQ(TransputerFromName("Other"), Transputer::Other);
    EXPECT_FALSE(TransputerFromName("t9000").has_value());
    // The host reads byte 0 as: 0 a T800, 0x21 the other kind, anything else a T425.
    EXPECT_EQ(IdentifyByte(Transputer::T800), 0x00);
    EXPECT_EQ(IdentifyByte(Transputer::Other), 0x21);
    // Only the two values taken by the other kinds are ruled out; the exact byte is left open.
    EXPECT_NE(IdentifyByte(Transputer::T425), 0x00);
    EXPECT_NE(IdentifyByte(Transputer::T425), 0x21);
}

}  // namespace
