// Private-profile reads with the Windows rules, and writes that keep every
// other byte of the file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <cstring>
#include <string>

#include "platform/profile.h"
#include "support/test_env.h"

using namespace plat;

namespace {

// A CR LF file as a Windows editor leaves it: comments, blanks, quotes.
const char* const AiIni =
    "; AI settings\r\n"
    "[Options]\r\n"
    "  Trace   =   1  \r\n"
    "Timeout=0x1F\r\n"
    "AiTimeout = -12abc\r\n"
    "Plus=+7\r\n"
    "Junk=abc\r\n"
    "Empty=\r\n"
    "Blank=   \r\n"
    "Quoted=\"  spaced  \"\r\n"
    "Single='5'\r\n"
    "Mixed=\"x'\r\n"
    "Inline=10 ; not a comment\r\n"
    ";Hidden=3\r\n"
    "   ; Indented=4\r\n"
    "Wrap=4294967295\r\n"
    "NegHex=-0x10\r\n"
    "Timeout=99\r\n"
    "\r\n"
    "[ Boot ]\r\n"
    "BootFile=TARVO8\r\n"
    "\r\n"
    "[options]\r\n"
    "Second=1\r\n";

// Gives each test its own directory with a fresh AI.INI, so a test may overwrite, remove or link
// the file without touching the next one.
class Profile : public ::testing::Test {
protected:
    void SetUp() override { testenv::WriteFile(path(), AiIni); }
    std::string path() const { return dir / "AI.INI"; }
    // The fallback is a text that stands nowhere in the file, so a key that is not found can be
    // told from one with an empty value. The returned length must leave out the terminating zero,
    // and expected values have to fit in 127 characters.
    std::string Read(const char* section, const char* key, const char* fallback = "<default>") {
        char out[128];
        size_t length = GetPrivateProfileString(section, key, fallback, out, sizeof out, path().c_str());
        EXPECT_EQ(length, std::strlen(out));
        return out;
    }
    testenv::TempDir dir;
};

struct StringCase {
    const char* section;
    const char* key;
    const char* expected;
};

TEST_F(Profile, StringsFollowTheWindowsRules) {
    const StringCase cases[] = {
        {"Options", "Trace", "1"},              // blanks around name and value dropped
        {"OPTIONS", "trace", "1"},              // case-blind names
        {" Options ", " Trace ", "1"},          // blanks around the names asked for
        {"Boot", "BootFile", "TARVO8"},         // blanks inside the brackets
        {"Options", "Timeout", "0x1F"},         // the first entry of a key wins
        {"Options", "Empty", ""},
        {"Options", "Blank", ""},
        {"Options", "Quoted", "  spaced  "},    // matching quotes go, blanks inside stay
        {"Options", "Single", "5"},
        {"Options", "Mixed", "\"x'"},           // quotes that do not match stay
        {"Options", "Inline", "10 ; not a comment"},
        {"Options", "Hidden", "<default>"},     // comment lines hold no keys
        {"Options", "Indented", "<default>"},
        {"Options", "Second", "<default>"},     // only the first section of a name counts
        {"Options", "Missing", "<default>"},
        {"Nowhere", "Trace", "<default>"},
    };
    for (const StringCase& c : cases) EXPECT_EQ(Read(c.section, c.key), c.expected) << c.section << "/" << c.key;
}

struct IntCase {
    const char* key;
    int fallback;
    int expected;
};

TEST_F(Profile, IntegersAreReadAsWindowsReadsThem) {
    // 0x1F is 31 and -0x10 is -16. 4294967295 is 2^32 - 1 and wraps to -1 in 32 bits. Quotes go
    // before the number is read, so '5' gives 5, while the quoted word has a value but no digits
    // and gives 0 rather than the fallback 9.
    const IntCase cases[] = {
        {"Trace", 0, 1},         {"Timeout", 10, 31},    {"AiTimeout", 50, -12},  // trailing junk ends it
        {"Plus", 0, 7},          {"Junk", 9, 0},          // no digits: 0, not the default
        {"Empty", 9, 9},         {"Blank", 9, 9},         // empty value: the default
        {"Single", 0, 5},        {"Quoted", 9, 0},        {"Inline", 0, 10},
        {"Wrap", 0, -1},         {"NegHex", 0, -16},      {"Missing", 512, 512},
    };
    for (const IntCase& c : cases)
        EXPECT_EQ(GetPrivateProfileInt("Options", c.key, c.fallback, path().c_str()), c.expected) << c.key;
}

TEST_F(Profile, LfFilesReadTheSame) {
    // Replaces the file SetUp wrote with one that has bare LF line ends.
    testenv::WriteFile(path(), "[Options]\nTrace = 5\nBootFile= 'A B'\n");
    EXPECT_EQ(GetPrivateProfileInt("options", "TRACE", 0, path().c_str()), 5);
    EXPECT_EQ(Read("Options", "BootFile"), "A B");
}

TEST_F(Profile, MissingFileGivesTheDefaults) {
    const std::string missing = dir / "NONE.INI";
    char out[16];
    EXPECT_EQ(GetPrivateProfileInt("Options", "Timeout", 10, missing.c_str()), 10);
    EXPECT_EQ(GetPrivateProfileString("Boot", "BootFile", "TARVO", out, sizeof out, missing.c_str()), 5u);
    EXPECT_STREQ(out, "TARVO");
    // A null default counts as an empty one. The buffer still holds TARVO from the call before, so
    // the empty string below proves that the terminator was written.
    EXPECT_EQ(GetPrivateProfileString("Boot", "BootFile", nullptr, out, sizeof out, missing.c_str()), 0u);
    EXPECT_STREQ(out, "");
}

TEST_F(Profile, LongValuesAreCutToTheBuffer) {
    char out[4] = "xyz";
    // Four bytes hold three characters and the terminator. The result is the length copied, 3, and
    // not the 6 of the whole value.
    EXPECT_EQ(GetPrivateProfileString("Boot", "BootFile", "", out, sizeof out, path().c_str()), 3u);
    EXPECT_STREQ(out, "TAR");
    EXPECT_EQ(GetPrivateProfileString("Boot", "BootFile", "", out, 0, path().c_str()), 0u);
    EXPECT_STREQ(out, "TAR");  // size 0: nothing written
}

// ---- Writing ---------------------------------------------------------------

struct WriteCase {
    const char* name;
    const char* before;  // nullptr: no file
    const char* section;
    // nullptr: the whole section is removed.
    const char* key;
    // nullptr: the key's line is removed.
    const char* value;
    // nullptr: AiIni with only its first Trace line changed, built in the test as expectedFirst.
    const char* after;
};

TEST_F(Profile, WritesChangeOneLineAndKeepEveryOtherByte) {
    // A new key goes right after the last entry, ahead of comments and blank lines that lead to
    // the next section. If that entry had no line end, the new last line has none either, whereas
    // a new section always ends with one. Line ends follow the file, and a created file gets CR
    // LF.
    const WriteCase cases[] = {
        {"existing key, CR LF with comments", AiIni, "options", "TRACE", "0", nullptr},
        {"missing key goes after the section's last entry",
         "; c\r\n[Options]\r\nA=1\r\n; about Boot\r\n\r\n[Boot]\r\nB=2\r\n", "Options", "Trace", "1",
         "; c\r\n[Options]\r\nA=1\r\nTrace=1\r\n; about Boot\r\n\r\n[Boot]\r\nB=2\r\n"},
        {"empty section", "[Options]\r\n[Boot]\r\n", "Options", "Trace", "1", "[Options]\r\nTrace=1\r\n[Boot]\r\n"},
        {"LF file stays LF", "[Options]\nTrace=1\n", "Options", "Trace", "0", "[Options]\nTrace=0\n"},
        {"LF file, new key", "[Options]\nA=1\n", "Options", "Trace", "1", "[Options]\nA=1\nTrace=1\n"},
        {"last line without its end", "[Options]\r\nA=1", "Options", "Trace", "1", "[Options]\r\nA=1\r\nTrace=1"},
        {"new section at the end", "[Boot]\nB=2", "Options", "Trace", "1", "[Boot]\nB=2\n[Options]\nTrace=1\n"},
        // A last line ending in a bare CR keeps its reading: only the LF is added.
        {"last line ending in CR, new key", "[Options]\r\nA=1\r", "Options", "Trace", "1",
         "[Options]\r\nA=1\r\nTrace=1"},
        {"last line ending in CR, new section", "[Boot]\r\nBootFile=TARVO\r", "Options", "Trace", "1",
         "[Boot]\r\nBootFile=TARVO\r\n[Options]\r\nTrace=1\r\n"},
        {"file created", nullptr, "Options", "Trace", "1", "[Options]\r\nTrace=1\r\n"},
        {"quoted value replaced whole", "[O]\r\nK = \"a b\"  \r\n", "O", "K", "c", "[O]\r\nK = c\r\n"},
        {"null value removes the key", "[O]\r\nA=1\r\nK=2\r\nB=3\r\n", "O", "K", nullptr, "[O]\r\nA=1\r\nB=3\r\n"},
        {"null key removes the section", "[O]\r\nA=1\r\n\r\n[P]\r\nB=2\r\n", "O", nullptr, nullptr,
         "[P]\r\nB=2\r\n"},
        {"byte-order mark kept", "\xEF\xBB\xBF[O]\r\nK=1\r\n", "O", "K", "2", "\xEF\xBB\xBF[O]\r\nK=2\r\n"},
    };
    std::string expectedFirst = AiIni;
    // The 17 characters are the old line without its CR LF. Indentation, the blanks around the
    // equals sign and the file's own spelling of the key stay, though the call asks for TRACE.
    // Only the two blanks after the old value go with it.
    expectedFirst.replace(expectedFirst.find("  Trace   =   1  "), 17, "  Trace   =   0");
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what SetUp or the previous case left, so that a case with a null before really
        // starts without a file.
        std::filesystem::remove(path());
        if (c.before) testenv::WriteFile(path(), c.before);
        EXPECT_EQ(WritePrivateProfileString(c.section, c.key, c.value, path().c_str()), 1);
        EXPECT_EQ(testenv::ReadFile(path()), c.after ? std::string(c.after) : expectedFirst);
    }
}

TEST_F(Profile, WrittenValueReadsBack) {
    EXPECT_EQ(WritePrivateProfileString("Options", "Trace", "0", path().c_str()), 1);
    // The fallback 7 differs from both values written in this test, so getting 0 or 1 proves that
    // it came from the file.
    EXPECT_EQ(GetPrivateProfileInt("Options", "Trace", 7, path().c_str()), 0);
    // AiIni has no such section, so this write has to append one. The last check then makes sure
    // that an older section still reads as before.
    EXPECT_EQ(WritePrivateProfileString("Filer", "HoldOpen", "1", path().c_str()), 1);
    EXPECT_EQ(GetPrivateProfileInt("Filer", "HoldOpen", 7, path().c_str()), 1);
    EXPECT_EQ(Read("Boot", "BootFile"), "TARVO8");
}

TEST_F(Profile, WritesThatWouldReshapeTheFileAreRefused) {
    // Each of these would read back as something else: a line break starts new lines, an equals
    // sign in the key moves the split, a closing bracket ends the section name early, and a
    // leading semicolon turns the entry into a comment. Empty, blank or null names cannot be found
    // again.
    const struct {
        const char* section;
        const char* key;
        const char* value;
    } refused[] = {
        {"Options", "Trace", "1\r\n[Evil]\r\nX=1"}, {"Options", "Tr\nace", "1"}, {"Options", "A=B", "1"},
        {"Opt]ions", "Trace", "1"},                 {"", "Trace", "1"},          {nullptr, "Trace", "1"},
        {"Options", "  ", "1"},                     {"Options", ";Trace", "1"},
    };
    for (const auto& r : refused) EXPECT_EQ(WritePrivateProfileString(r.section, r.key, r.value, path().c_str()), 0);
    // Compared once after the whole list, so a single refused write that still touched the file
    // would fail here.
    EXPECT_EQ(testenv::ReadFile(path()), AiIni);
    EXPECT_EQ(WritePrivateProfileString("Options", "Trace", "1", nullptr), 0);
}

TEST_F(Profile, WriteKeepsPermissionsAndFollowsASymbolicLink) {
    const std::string real = dir / "real.ini";
    testenv::WriteFile(real, "[Options]\r\nTrace=0\r\n");
    // Set explicitly so that the check below compares against a known mode and not against
    // whatever the umask gives.
    ASSERT_EQ(chmod(real.c_str(), 0640), 0);
    // SetUp has put a regular file at this path, and create_symlink fails if the name is taken.
    std::filesystem::remove(path());
    std::filesystem::create_symlink(real, path());
    EXPECT_EQ(WritePrivateProfileString("Options", "Trace", "1", path().c_str()), 1);
    // Renaming a new file over path() itself would replace the link with a regular file, leaving
    // real.ini with its old text. The write has to resolve the link first.
    EXPECT_TRUE(std::filesystem::is_symlink(path()));
    EXPECT_EQ(testenv::ReadFile(real), "[Options]\r\nTrace=1\r\n");
    struct stat status;
    ASSERT_EQ(stat(real.c_str(), &status), 0);
    // The mask drops the file type bits and keeps the permissions along with the set-id and sticky
    // bits.
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    // The two entries are real.ini and the link AI.INI. A temporary file left beside them would
    // make it three.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);  // no leftovers
}

TEST_F(Profile, WriteIntoAMissingDirectoryFails) {
    // The directory "no" was never made. The write creates a missing file but not the directories
    // above it, and reports this with 0.
    EXPECT_EQ(WritePrivateProfileString("Options", "Trace", "1", (dir / "no/AI.INI").c_str()), 0);
}

}  // namespace
