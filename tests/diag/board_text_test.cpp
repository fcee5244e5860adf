// Texts from the board as the logs show them: every control character, line
// break and byte that is not part of valid UTF-8 as \xNN, and a backslash
// doubled wherever a single one could be misread, so that a reader recovers
// the text exactly; valid UTF-8 is kept, less the C1 controls, the line and
// paragraph separators and the controls that reorder text.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "diag/log_guard.h"

namespace {

std::string Shown(const std::string& text, size_t room = 1000) { return diag::BoardText(text.c_str(), room).c_str(); }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// How a reader recovers the text: \\ is a backslash, \xNN the byte NN, and
// every other backslash stands for itself.
std::string Recovered(const std::string& shown) {
    std::string text;
    for (size_t i = 0; i < shown.size();) {
        if (shown.compare(i, 2, "\\\\") == 0) {
            text += '\\';
            i += 2;
        } else if (shown.compare(i, 2, "\\x") == 0 && i + 3 < shown.size() && HexValue(shown[i + 2]) >= 0 &&
                   HexValue(shown[i + 3]) >= 0) {
            text += static_cast<char>(HexValue(shown[i + 2]) * 16 + HexValue(shown[i + 3]));
            i += 4;
        } else {
            text += shown[i++];
        }
    }
    return text;
}

// The code points of valid UTF-8, or an empty list for anything else.
std::vector<unsigned> CodePoints(const std::string& bytes) {
    std::vector<unsigned> points;
    for (size_t i = 0; i < bytes.size();) {
        unsigned char b = static_cast<unsigned char>(bytes[i]);
        int extra = b < 0x80 ? 0 : b >= 0xC2 && b <= 0xDF ? 1 : b >= 0xE0 && b <= 0xEF ? 2 : b >= 0xF0 && b <= 0xF4 ? 3 : -1;
        if (extra < 0 || i + static_cast<size_t>(extra) >= bytes.size()) return {};
        unsigned point = extra == 0 ? b : b & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) {
            unsigned char c = static_cast<unsigned char>(bytes[i + static_cast<size_t>(k)]);
            if ((c & 0xC0) != 0x80) return {};
            point = point << 6 | (c & 0x3F);
        }
        unsigned least[] = {0, 0x80, 0x800, 0x10000};
        if (point < least[extra] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return {};
        points.push_back(point);
        i += static_cast<size_t>(extra) + 1;
    }
    return points;
}

bool Unsafe(unsigned point) {
    return point < 0x20 || (point >= 0x7F && point <= 0x9F) || point == 0x061C || point == 0x200E ||
           point == 0x200F || (point >= 0x2028 && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
}

// Nothing in the shown text can break a line, move the cursor, sound, or
// reorder what a viewer shows: it is valid UTF-8 of safe characters only.
void ExpectSafe(const std::string& shown) {
    std::vector<unsigned> points = CodePoints(shown);
    EXPECT_EQ(points.empty(), shown.empty()) << "not valid UTF-8: " << shown;
    for (unsigned point : points) EXPECT_FALSE(Unsafe(point)) << std::hex << point << " in " << shown;
}

struct ShownCase {
    const char* label;
    std::string text;
    std::string shown;
};

TEST(BoardText, EachKindOfByteIsShownAsDocumented) {
    const std::vector<ShownCase> cases = {
        {"plain text", "Run 12 started", "Run 12 started"},
        {"a DOS name", "C:\\WORK\\DATA.BIN", "C:\\WORK\\DATA.BIN"},
        {"vertical tab, form feed, file separator", "a\vb\fc\x1c", "a\\x0bb\\x0cc\\x1c"},
        {"line breaks", "one\r\ntwo\nthree", "one\\x0d\\x0atwo\\x0athree"},
        {"an escape sequence and a bell", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {"delete", "x\x7f", "x\\x7f"},
        {"next line, alone", "a\x85" "b", "a\\x85b"},
        {"C1 controls, alone", "\x80\x9b\x9f", "\\x80\\x9b\\x9f"},
        {"next line in UTF-8", "a\xc2\x85" "b", "a\\xc2\\x85b"},
        {"CSI in UTF-8", "\xc2\x9b" "2J", "\\xc2\\x9b2J"},
        {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", "\\xe2\\x80\\xa8\\xe2\\x80\\xa9"},
        {"right-to-left override and isolate", "\xe2\x80\xae" "abc\xe2\x81\xa6", "\\xe2\\x80\\xaeabc\\xe2\\x81\\xa6"},
        {"UTF-8 kept", "caf\xc3\xa9 25\xc2\xb0" "C \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 25\xc2\xb0" "C \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"Latin-1, not UTF-8", "caf\xe9", "caf\\xe9"},
        {"an overlong line feed", "\xc0\x8a", "\\xc0\\x8a"},
        {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"a sequence cut short", "\xe2\x82" "a", "\\xe2\\x82a"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"backslash before x", "C:\\xray.dat", "C:\\\\xray.dat"},
        {"backslash before an upper-case X", "C:\\XRAY.DAT", "C:\\XRAY.DAT"},
        {"two backslashes", "a\\\\b", "a\\\\\\b"},
        {"backslash at the end", "C:\\", "C:\\\\"},
        {"backslash before an escape", "C:\\\x1b", "C:\\\\\\x1b"},
        {"backslash before a kept UTF-8 letter", "C:\\\xc3\xa9t\xc3\xa9", "C:\\\xc3\xa9t\xc3\xa9"},
        {"what an escape looks like, sent as text", "\\x1b", "\\\\x1b"},
    };
    for (const ShownCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Shown(c.text), c.shown);
        EXPECT_EQ(Recovered(c.shown), c.text);
        ExpectSafe(c.shown);
    }
}

// Any text at all is shown safely and recovered exactly.
TEST(BoardText, EveryTextIsRecoveredExactly) {
    std::vector<std::string> texts;
    for (int b = 1; b < 256; ++b) texts.push_back(std::string(1, static_cast<char>(b)));
    // Every four pieces in a row: escapes sent as text, controls, parts of
    // UTF-8 sequences next to backslashes.
    const std::string pieces[] = {"\\", "x", "1", "b", "\x1b", "\x85", "\xc2", "\xe2\x80", "\xa8", "\xc3\xa9", "A"};
    for (const std::string& a : pieces)
        for (const std::string& b : pieces)
            for (const std::string& c : pieces)
                for (const std::string& d : pieces) texts.push_back(a + b + c + d);
    std::mt19937 random(20240305);
    for (int n = 0; n < 2000; ++n) {
        std::string text(1 + random() % 40, ' ');
        for (char& ch : text) ch = static_cast<char>(1 + random() % 255);
        texts.push_back(text);
    }
    for (const std::string& text : texts) {
        std::string shown = Shown(text);
        ASSERT_EQ(Recovered(shown), text) << shown;
        ExpectSafe(shown);
        ASSERT_FALSE(HasFailure()) << shown;
    }
}

// A text longer than its room is cut where a whole prefix of it ends: never
// inside an escape or a UTF-8 sequence, never after a lone backslash.
TEST(BoardText, TextLongerThanItsRoomIsCutAtTheEndOfAWholePrefix) {
    const std::vector<std::string> texts = {
        std::string(200, 'a'),           std::string(100, '\x1b'),
        "\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80",
        std::string(60, '\\') + "x",    "ab\\c\\xd\\\\e\x85\\\x07\\",
    };
    for (const std::string& text : texts) {
        std::string whole = Shown(text);
        for (size_t room = 0; room <= whole.size(); ++room) {
            SCOPED_TRACE(room);
            std::string shown = Shown(text, room);
            ASSERT_LE(shown.size(), room);
            std::string prefix = Recovered(shown);
            ASSERT_EQ(text.compare(0, prefix.size(), prefix), 0) << shown;
            EXPECT_EQ(Shown(prefix), shown);
            EXPECT_GE(shown.size() + 4, room > whole.size() ? whole.size() : room);  // no more cut than one piece
        }
        EXPECT_EQ(Shown(text, whole.size()), whole);
    }
}

TEST(BoardText, TextStopsAtItsFirstZeroByteAndNullIsEmpty) {
    EXPECT_STREQ(diag::BoardText(std::string("kept\0lost", 9).c_str()).c_str(), "kept");
    EXPECT_STREQ(diag::BoardText(nullptr).c_str(), "");
}

}  // namespace
