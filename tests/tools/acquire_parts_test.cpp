// The pieces of orbex-acquire that stand alone: SHA-256, the JSON summary and the
// AI.INI edit behind --firmware.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "report.h"
#include "run_dir.h"
#include "sha256.h"

TEST(AcquireSha256, KnownAnswers) {
    struct Case {
        std::string message;
        const char* digest;
    };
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

TEST(AcquireSha256, PiecesGiveTheSameDigestAsTheWhole) {
    std::string data;
    for (int i = 0; i < 5000; ++i) data += static_cast<char>(i * 7);
    for (size_t piece : {1u, 63u, 64u, 65u, 1000u}) {
        acquire::Sha256 hash;
        for (size_t at = 0; at < data.size(); at += piece) hash.Update(data.data() + at, std::min(piece, data.size() - at));
        auto digest = hash.Final();
        std::string hex;
        for (uint8_t b : digest) {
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
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        const char* what;
        std::string text;
        std::string readBack;
    };
    const Case cases[] = {
        {"DOS path", "C:\\DATA\\RUN01.RAW", "C:\\DATA\\RUN01.RAW"},
        {"quotes and line ends", "a\"b\nc\td\r", "a\"b\nc\td\r"},
        {"control characters", std::string("\x01\x1b[0m\x7f\0z", 8), std::string("\x01\x1b[0m\x7f\0z", 8)},
        {"UTF-8", "Temp\xC3\xA9rature \xE2\x82\xAC", "Temp\xC3\xA9rature \xE2\x82\xAC"},
        {"a Latin-1 byte", "caf\xE9 ok", "caf" + replacement + " ok"},
        {"a stray continuation byte", "\x80x", replacement + "x"},
    };
    for (const Case& c : cases) {
        acquire::Summary s;
        s.device = c.text;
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
    s.requests = -1;
    nlohmann::json j = nlohmann::json::parse(acquire::SummaryJson(s));
    EXPECT_TRUE(j["link"]["requests"].is_null());
    EXPECT_TRUE(j["simulator"].is_null());
    EXPECT_TRUE(j["ok"].get<bool>());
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
