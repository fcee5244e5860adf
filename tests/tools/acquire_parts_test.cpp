// The pieces of orbex-acquire that stand alone: SHA-256, the JSON summary,
// the AI.INI edit behind --firmware and the values read back, the progress
// line's rate, and the tools' checks before a start.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/run_dir_check.h"
#include "ini.h"
#include "report.h"
#include "sha256.h"
#include "support/test_env.h"
#include "terminal.h"

// The message goes in as a pointer and a length, so the empty string and the million-byte one take
// the same path. On failure the label is the length, because a message can be far too long to
// print.
TEST(AcquireSha256, KnownAnswers) {
    struct Case {
        std::string message;
        const char* digest;
    };
    // Padding adds one marker byte and an 8-byte length, then fills up to a multiple of 64. 55
    // bytes give 55+1+8 = 64, exactly one block; 56 give 65 and need a second; 64 fill a block by
    // themselves, so the padding takes a whole further one.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        // 55, 56 and 64 bytes: the padding's edge cases.
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(acquire::Sha256Hex(c.message.data(), c.message.size()), c.digest) << c.message.size();
    }
}

// Update may be called any number of times before Final, and where the input is cut must not show
// in the digest. The one-call Sha256Hex, held to known answers above, is the reference.
TEST(AcquireSha256, PiecesGiveTheSameDigestAsTheWhole) {
    std::string data;
    // The cast keeps the low eight bits. As 7 is odd, 256 consecutive steps pass through all byte
    // values, so bytes above 0x7F and zero bytes are hashed too.
    for (int i = 0; i < 5000; ++i) data += static_cast<char>(i * 7);
    // The sizes sit around the 64-byte block: single bytes, one short of a block, exactly one, one
    // over, and 1000, which is 15 whole blocks and 40 bytes left to buffer.
    for (size_t piece : {1u, 63u, 64u, 65u, 1000u}) {
        acquire::Sha256 hash;
        // The last piece is usually shorter: in steps of 63, 79 pieces cover 4977 bytes and 23
        // remain. Without the min, Update would read past the end of the string.
        for (size_t at = 0; at < data.size(); at += piece) hash.Update(data.data() + at, std::min(piece, data.size() - at));
        auto digest = hash.Final();
        std::string hex;
        for (uint8_t b : digest) {
            // Two hex digits and the terminating NUL. The zero padding in the format matters: byte
            // 0x0A must add "0a", not "a", or the text comes out short.
            char two[3];
            snprintf(two, sizeof two, "%02x", b);
            hex += two;
        }
        EXPECT_EQ(hex, acquire::Sha256Hex(data.data(), data.size())) << piece;
    }
}

// Text from the AI, file names and box texts are bytes, not necessarily UTF-8:
// the summary stays valid JSON, each text reads back as it was, and a byte
// that is not UTF-8 reads back as U+FFFD.
TEST(AcquireJson, AnyTextGivesJsonThatReadsBack) {
    // U+FFFD written out as its three UTF-8 bytes.
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        const char* what;
        std::string text;
        std::string readBack;
    };
    // The control-character text is built with an explicit length of 8 because it holds a NUL;
    // from a plain literal the string would end there and the "z" would never be tried.
    const Case cases[] = {
        {"DOS path", "C:\\DATA\\RUN01.RAW", "C:\\DATA\\RUN01.RAW"},
        {"quotes and line ends", "a\"b\nc\td\r", "a\"b\nc\td\r"},
        {"control characters", std::string("\x01\x1b[0m\x7f\0z", 8), std::string("\x01\x1b[0m\x7f\0z", 8)},
        {"UTF-8", "Temp\xC3\xA9rature \xE2\x82\xAC", "Temp\xC3\xA9rature \xE2\x82\xAC"},
        {"a Latin-1 byte", "caf\xE9 ok", "caf" + replacement + " ok"},
        {"a stray continuation byte", "\x80x", replacement + "x"},
    };
    // The same text goes into every field that is read back below, so a field written without
    // escaping fails here even if the others are right.
    for (const Case& c : cases) {
        acquire::Summary s;
        s.device = c.text;
        // Needed for the lookup of the mismatches below: in a summary where this is not set the
        // simulator entry is null, as the next test expects.
        s.simulated = true;
        s.runDir = c.text;
        s.bootFile = c.text;
        s.commands.push_back({29, "close", true, 0, c.text});
        s.files.push_back({c.text, c.text, 3, "abc"});
        s.errorLog.push_back(c.text);
        s.alerts.push_back({3, c.text});
        s.mismatches.push_back(c.text);
        s.failures.push_back(c.text);
        nlohmann::json j;
        // The parser throws on malformed JSON and on bytes that are not valid UTF-8, so this
        // covers both. It is an ASSERT because the lookups that follow mean nothing without a
        // parsed document.
        ASSERT_NO_THROW(j = nlohmann::json::parse(acquire::SummaryJson(s))) << c.what;
        for (const nlohmann::json& text :
             {j["device"], j["run_dir"], j["boot"]["file"], j["commands"][0]["text"], j["files"][0]["name"],
              j["files"][0]["path"], j["error_log"][0], j["alerts"][0]["text"], j["simulator"]["mismatches"][0],
              j["failures"][0]}) {
            EXPECT_EQ(text.get<std::string>(), c.readBack) << c.what;
        }
    }
}

// What is not known is null, not a made-up value.
TEST(AcquireJson, UnknownCountsAndAbsentSimulatorAreNull) {
    acquire::Summary s;
    // A negative count stands for "not known"; it must come out as null and not as -1.
    s.requests = -1;
    nlohmann::json j = nlohmann::json::parse(acquire::SummaryJson(s));
    EXPECT_TRUE(j["link"]["requests"].is_null());
    EXPECT_TRUE(j["simulator"].is_null());
    EXPECT_TRUE(j["ok"].get<bool>());
    // The same summary is changed and written again: a known count appears as a number, and one
    // entry in failures is enough to turn "ok" from true to false.
    s.requests = 12;
    s.failures.push_back("the boot failed");
    j = nlohmann::json::parse(acquire::SummaryJson(s));
    EXPECT_EQ(j["link"]["requests"], 12);
    EXPECT_FALSE(j["ok"].get<bool>());
}

TEST(AcquireIni, BootFileIsSetAndEveryOtherLineKept) {
    struct Case {
        const char* name;
        std::string ini;
        std::string want;
    };
    // A replaced line is written afresh as "BootFile=" and the value, with a plain newline even in
    // a file with CR LF ends, while the other lines keep their own. A missing key goes directly
    // below the [Boot] header, and a missing section is added at the end. A BootFile in another
    // section does not count.
    const Case cases[] = {
        {"replaced", "; top\n[Options]\nTimeout=3\n[Boot]\n; the base name\nBootFile = TARVO\nBootBufSize=256\n",
         "; top\n[Options]\nTimeout=3\n[Boot]\n; the base name\nBootFile=\\FW\nBootBufSize=256\n"},
        {"case and blanks", "[ boot ]\r\nbootfile=OLD\r\n", "[ boot ]\r\nBootFile=\\FW\n"},
        {"commented key left alone", "[Boot]\n;BootFile=OLD\nBootBufSize=1\n",
         "[Boot]\nBootFile=\\FW\n;BootFile=OLD\nBootBufSize=1\n"},
        {"same key in another section", "[Options]\nBootFile=X\n", "[Options]\nBootFile=X\n[Boot]\nBootFile=\\FW\n"},
        {"empty", "", "[Boot]\nBootFile=\\FW\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(acquire::WithBootFile(c.ini, "\\FW"), c.want) << c.name;
}

// AI.INI read back as the library reads it, for the summary's settings.
TEST(AcquireIni, ValuesAreReadAsTheLibraryReadsThem) {
    using Sections = std::vector<acquire::IniSection>;
    struct Case {
        const char* name;
        std::string ini;
        Sections want;
    };
    // Names match without regard to case and keep their first spelling. In the third case
    // "timeout=4" loses to "Timeout=3", and the second [ OPTIONS ] is dropped whole, so its Trace
    // is not merged into the first. Quotes are removed only as a pair, and a semicolon starts a
    // comment only at the head of a line.
    const Case cases[] = {
        {"comments, blanks and quotes", "; top\n[Options]\n  Timeout = 10 \r\n;Trace=1\nTrace=\"1\"\n",
         {{"Options", {{"Timeout", "10"}, {"Trace", "1"}}}}},
        {"no comment after a value, unmatched quote kept", "[Boot]\nBootFile='TARVO\nBootBufSize=256 ; blocks\n",
         {{"Boot", {{"BootFile", "'TARVO"}, {"BootBufSize", "256 ; blocks"}}}}},
        {"first key and first section count", "[Options]\nTimeout=3\ntimeout=4\n[ OPTIONS ]\nTrace=1\n[Boot]\nBootFile=X\n",
         {{"Options", {{"Timeout", "3"}}}, {"Boot", {{"BootFile", "X"}}}}},
        {"entries before a section and lines without '=' are not read", "Timeout=1\n[Filer]\nHoldOpen\nHoldOpen=0\n",
         {{"Filer", {{"HoldOpen", "0"}}}}},
        {"byte-order mark", "\xEF\xBB\xBF[Boot]\nBootFile=TARVO\n", {{"Boot", {{"BootFile", "TARVO"}}}}},
    };
    for (const Case& c : cases) {
        Sections got = acquire::ReadIniValues(c.ini);
        // The loop indexes the expected sections by the position of the read ones, so a different
        // count has to stop the test here. It also means sections must come back in file order.
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, c.want[i].name) << c.name;
            EXPECT_EQ(got[i].entries, c.want[i].entries) << c.name;
        }
    }
}

// The rate of the progress line: over the last second, over the time since
// the start while the run is younger, and no growth for a count that drops.
TEST(AcquireRate, RateIsTakenOverAboutTheLastSecond) {
    struct Step {
        uint64_t ms;
        uint64_t count;
        double rate;
    };
    // The numbers follow from a mark, a time and count the next rate is measured from. At 1000 ms
    // the mark becomes 3000, so at 2000 ms the rate is (9000-3000)/1 s = 6000. The drop at 2500 ms
    // lowers the marked count to 100 but leaves its time at 2000 ms: at 3000 ms, (600-100)/1 s =
    // 500.
    const Step steps[] = {
        {250, 1000, 4000},    // the first quarter second: 1000 in 0.25 s
        {500, 1500, 3000},    // still the first second: 1500 in 0.5 s
        {1000, 3000, 3000},   // a second has passed: taken again
        {1500, 9000, 3000},   // within the next second the rate stands
        {2000, 9000, 6000},   // 6000 more in the second since 1000
        {2500, 100, 6000},    // a file emptied: no growth
        {3000, 600, 500},     // 500 grown from the new value
        {5000, 600, 0},       // nothing for two seconds
    };
    // One meter runs through all steps, so each expected rate depends on the steps before it; they
    // can't be reordered or tried singly.
    acquire::RateMeter meter;
    meter.Start(0);
    for (const Step& s : steps) {
        EXPECT_DOUBLE_EQ(meter.Update(s.ms, s.count), s.rate) << "at " << s.ms << " ms";
    }
}

TEST(AcquireReport, ThroughputAndTimesForPeople) {
    // A megabyte is 1,000,000 bytes here: 131072/0.25 is 524288 bytes a second, shown as 0.52.
    // With 1048576 it would read 0.50.
    EXPECT_EQ(acquire::ThroughputText(131072, 0.25), "131072 bytes in 0.25 s, 0.52 MB/s");
    EXPECT_EQ(acquire::ThroughputText(3000000, 2), "3000000 bytes in 2.00 s, 1.50 MB/s");
    // With a time of zero or less there is nothing to divide by, so only the byte count is given.
    EXPECT_EQ(acquire::ThroughputText(1, -1), "1 byte");
    EXPECT_EQ(acquire::ThroughputText(0, 0), "0 bytes");
    // Times are nanoseconds since 1970. The LL suffix makes the product 64-bit; without the flag
    // the fraction is cut off.
    EXPECT_EQ(acquire::IsoUtc(1709647629LL * 1000000000 + 5, false), "2024-03-05T14:07:09Z");
    EXPECT_EQ(acquire::IsoUtc(1709647629LL * 1000000000 + 5, true), "2024-03-05T14:07:09.000000005Z");
    // Before 1970 the seconds must round down, not towards zero: -1 ns is second -1 plus 999999999
    // ns.
    EXPECT_EQ(acquire::IsoUtc(-1, true), "1969-12-31T23:59:59.999999999Z");
}

// A replaced file names the file it replaced; a run without an acquisition
// has no time to take a throughput over.
TEST(AcquireJson, ReplacedFileAndThroughputAreWritten) {
    acquire::Summary s;
    s.files.push_back({"C:\\NEW.DAT", "/r/NEW.DAT", 10, "aa", std::nullopt});
    // The identity holds size, modification time in nanoseconds and inode, in that order. Its
    // presence alone makes "replaced" true; the entry above has none, so its "before" is null.
    s.files.push_back({"C:\\OLD.DAT", "/r/OLD.DAT", 20, "bb", acquire::FileIdentity{7, 1709647629LL * 1000000000, 42}});
    nlohmann::json j = nlohmann::json::parse(acquire::SummaryJson(s));
    EXPECT_FALSE(j["files"][0]["replaced"].get<bool>());
    EXPECT_TRUE(j["files"][0]["before"].is_null());
    EXPECT_TRUE(j["files"][1]["replaced"].get<bool>());
    EXPECT_EQ(j["files"][1]["before"]["size"], 7);
    EXPECT_EQ(j["files"][1]["before"]["inode"], 42);
    EXPECT_EQ(j["files"][1]["before"]["modified"], "2024-03-05T14:07:09.000000000Z");
    EXPECT_TRUE(j["throughput"]["seconds"].is_null());
    EXPECT_TRUE(j["throughput"]["mb_per_s"].is_null());
    // 2000000 bytes over 4 s is 500000 a second, hence 0.5 MB/s.
    s.bytesWritten = 2000000;
    s.acquisitionSeconds = 4;
    j = nlohmann::json::parse(acquire::SummaryJson(s));
    EXPECT_EQ(j["throughput"]["bytes"], 2000000);
    EXPECT_DOUBLE_EQ(j["throughput"]["seconds"].get<double>(), 4);
    EXPECT_DOUBLE_EQ(j["throughput"]["mb_per_s"].get<double>(), 0.5);
}

// ---- What the tools check before they start (tools/common/run_dir_check.h) ----

TEST(RunDirCheck, DirectoryIsWritableOrTheSystemSaysWhyNot) {
    testenv::TempDir dir;
    // This file serves twice: as a path that is not a directory, and as the single entry that must
    // be left when the directory is counted at the end.
    testenv::WriteFile(dir / "file", "");
    struct Case {
        std::string dir;
        std::string why;
    };
    // An empty reason means the directory can be used; otherwise it is the system's own text for
    // the error.
    const Case cases[] = {
        {dir.path(), ""},
        {dir / "absent", std::strerror(ENOENT)},
        {dir / "file", std::strerror(ENOTDIR)},
    };
    for (const Case& c : cases) EXPECT_EQ(tools::CheckWritableDirectory(c.dir), c.why) << c.dir;
    // The check leaves nothing behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(RunDirCheck, FileIsWritableOrTheSystemSaysWhyNot) {
    testenv::TempDir dir;
    // The old content is read again after the checks: testing whether a file can be written must
    // not truncate it.
    testenv::WriteFile(dir / "kept.json", "old");
    std::filesystem::create_directory(dir / "sub");
    struct Case {
        std::string path;
        std::string why;
    };
    const Case cases[] = {
        {dir / "kept.json", ""},
        {dir / "new.json", ""},
        {dir / "sub", std::strerror(EISDIR)},
        {dir / "absent/new.json", std::strerror(ENOENT)},
    };
    for (const Case& c : cases) EXPECT_EQ(tools::CheckWritableFile(c.path), c.why) << c.path;
    EXPECT_EQ(testenv::ReadFile(dir / "kept.json"), "old");
    // A path that did not exist and passed the check must still not exist afterwards.
    EXPECT_FALSE(testenv::FileExists(dir / "new.json"));
}

// --run-dir, else ORBEX_DRIVE_C when set and not empty, else the default; a
// note when ORBEX_DRIVE_C is set but --run-dir wins.
TEST(RunDirCheck, RunDirectoryComesFromTheCommandLineThenOrbexDriveC) {
    const std::string cwd = std::filesystem::current_path().string();
    struct Case {
        std::optional<std::string> given;
        const char* drive;  // null: unset
        std::string dir;
        bool fromEnvironment;
        std::string note;
    };
    // An empty variable counts as unset, so it neither sets the directory nor causes a note. In
    // the last case the directory is returned just as given, while the note shows it absolute with
    // "here/.." folded away; the variable's value is quoted unchanged.
    const Case cases[] = {
        {std::nullopt, nullptr, "run", false, ""},
        {std::nullopt, "", "run", false, ""},
        {std::nullopt, "/var/lib/orbex", "/var/lib/orbex", true, ""},
        {"/srv/run01", nullptr, "/srv/run01", false, ""},
        {"/srv/run01", "", "/srv/run01", false, ""},
        {"/srv/run01", "/var/lib/orbex", "/srv/run01", false,
         "ORBEX_DRIVE_C=/var/lib/orbex is not used: drive C: is the run directory /srv/run01"},
        {"here/../run02", "d", "here/../run02", false,
         "ORBEX_DRIVE_C=d is not used: drive C: is the run directory " + cwd + "/run02"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.given.value_or("(none)")) + " with ORBEX_DRIVE_C=" + (c.drive ? c.drive : "(unset)"));
        // The environment belongs to the whole process, so each case sets or clears the variable
        // itself; otherwise a value from the case before, or from the calling shell, would decide
        // the result.
        if (c.drive != nullptr) {
            setenv("ORBEX_DRIVE_C", c.drive, 1);
        } else {
            unsetenv("ORBEX_DRIVE_C");
        }
        tools::RunDirChoice choice = tools::RunDirFromEnvironment(c.given, "run");
        EXPECT_EQ(choice.dir, c.dir);
        EXPECT_EQ(choice.fromEnvironment, c.fromEnvironment);
        EXPECT_EQ(choice.note, c.note);
    }
    // Cleared so that tests run later in this process do not pick up the last case's value.
    unsetenv("ORBEX_DRIVE_C");
}
