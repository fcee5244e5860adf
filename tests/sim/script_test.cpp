// Firmware scripts: what the parser makes of each statement, the defaults,
// and the errors it reports with their line numbers.
#include <gtest/gtest.h>

#include <string>

#include "script.h"

namespace {

using namespace orbexsim;

// Feeds script text to the parser and checks the Program that comes out: the statements in order,
// the bodies of repeats, and the answers AnswerFor looks up for host commands. Parse is the way in
// for scripts that should be valid; on an error it fails the test and returns an empty Program, so
// size checks must come before indexing. Scripts that should fail go to ParseScript directly,
// which then gives no program but an error text and a line number.
Program Parse(const std::string& text) {
    ParseResult r = ParseScript(text);
    EXPECT_TRUE(r.program.has_value()) << r.error;
    return r.program.value_or(Program{});
}

TEST(ScriptTest, StatementsAndTheirDefaultStatuses) {
    Program p = Parse(
        "# a comment line\n"
        "open 5 \"C:\\DATA\\RUN.DAT\" mode 3\n"
        "write 5 blocks 4 size 512 pattern 9\n"
        "write 5 data \"ab\" 13 10 expect 251\n"
        "read 5 blocks 2 size 100 pattern 9 total 150\n"
        "seek 5 end\n"
        "tell 5 is -1 expect 249\n"
        "next 6 \"B.DAT\" mode 2 expect 0 249 0\n"
        "kernel 9\n"
        "message \"\"\n"
        "mkdir 7 \"\"\n"
        "filer 8 12 answers 0\n"
        "wait 250ms\r\n"
        "wait console \"go\"\n");
    ASSERT_EQ(p.statements.size(), 13u);
    const Statement& open = p.statements[0];
    EXPECT_EQ(open.op, Op::Open);
    EXPECT_EQ(open.channel, 5);
    EXPECT_EQ(open.text, "C:\\DATA\\RUN.DAT");  // backslashes are taken literally
    EXPECT_EQ(open.mode, 3);
    EXPECT_EQ(open.line, 2);
    const Statement& write = p.statements[1];
    EXPECT_EQ(write.count, 4);
    EXPECT_EQ(write.size, 512);
    EXPECT_EQ(write.pattern, 9);
    EXPECT_EQ(write.expect, std::vector<int>{0});
    // Quoted text and byte numbers are joined in order, so "ab" 13 10 becomes four bytes.
    EXPECT_EQ(p.statements[2].data, "ab\r\n");
    EXPECT_EQ(p.statements[2].expect, std::vector<int>{251});
    // The given total replaces the full 2 x 100 = 200 bytes, so the last block is expected to come
    // up short.
    EXPECT_EQ(p.statements[3].want, 150);
    EXPECT_EQ(p.statements[4].value, kSeekEnd);
    EXPECT_EQ(p.statements[5].want, -1);
    // One next statement can run into several answers, so its statuses are kept as a list in the
    // order written.
    EXPECT_EQ(p.statements[6].expect, (std::vector<int>{0, 249, 0}));
    EXPECT_EQ(p.statements[7].expect, std::vector<int>{240});  // an unknown kernel command
    EXPECT_EQ(p.statements[8].expect, std::vector<int>{248});  // an empty message
    EXPECT_EQ(p.statements[9].expect, std::vector<int>{248});  // an empty directory name
    EXPECT_EQ(p.statements[10].answers, 0);
    // With no answers to wait for there is no status to expect, so the default 0 must not be
    // filled in.
    EXPECT_TRUE(p.statements[10].expect.empty());
    EXPECT_EQ(p.statements[11].op, Op::WaitTime);
    // This line ends in a carriage return, which must not become part of the duration.
    EXPECT_EQ(p.statements[11].value, 250);
    EXPECT_EQ(p.statements[12].op, Op::WaitConsole);
    EXPECT_EQ(p.statements[12].text, "go");
}

// Each end closes the innermost open repeat, so tell lands in the outer body and close at the top
// level.
TEST(ScriptTest, RepeatsNest) {
    Program p = Parse("repeat 2\n  repeat 3\n    status 4\n  end\n  tell 4\nend\nclose 4\n");
    ASSERT_EQ(p.statements.size(), 2u);
    const Statement& outer = p.statements[0];
    EXPECT_EQ(outer.count, 2);
    ASSERT_EQ(outer.body.size(), 2u);
    EXPECT_EQ(outer.body[0].count, 3);
    ASSERT_EQ(outer.body[0].body.size(), 1u);
    EXPECT_EQ(outer.body[0].body[0].op, Op::Status);
    EXPECT_EQ(outer.body[1].op, Op::Tell);
    EXPECT_EQ(p.statements[1].op, Op::Close);
}

TEST(ScriptTest, AnswersToHostCommands) {
    Program p = Parse(
        "answer 12 data \"V 2.0\" 0\n"
        "answer 31 serial 300 -32768 0x13\n"
        "answer 7 status 3 param 9\n"
        "answer 40 silent\n");
    // The explicit length keeps the final zero byte, which a plain C string constructor would
    // drop.
    EXPECT_EQ(AnswerFor(p, 12).data, std::string("V 2.0\0", 6));
    // The first two numbers are 16-bit, low byte first: 300 is 0x012C, so 2C 01, and -32768 is
    // 0x8000, so 00 80. The third is the single byte 0x13.
    EXPECT_EQ(AnswerFor(p, 31).data, std::string("\x2C\x01\x00\x80\x13", 5));
    EXPECT_EQ(AnswerFor(p, 7).status, 3);
    EXPECT_EQ(AnswerFor(p, 7).parameter, 9);
    EXPECT_FALSE(AnswerFor(p, 7).extended);
    EXPECT_TRUE(AnswerFor(p, 40).silent);

    // An empty script still answers: command 12 with the default version and a closing zero, 31
    // with five bytes, and the commands in the loop with a plain status 0.
    Program none = Parse("");
    Answer version = AnswerFor(none, 12);
    EXPECT_TRUE(version.extended);
    EXPECT_EQ(version.data, std::string(kDefaultVersion) + '\0');
    EXPECT_EQ(AnswerFor(none, 31).data.size(), 5u);
    for (int command : {5, 28, 29, 0, 99}) {
        Answer a = AnswerFor(none, command);
        EXPECT_FALSE(a.extended) << command;
        EXPECT_EQ(a.status, 0) << command;
    }
}

TEST(ScriptTest, ErrorsNameTheirLine) {
    struct Case {
        const char* text;
        int line;
        const char* says;
    };
    const Case cases[] = {
        {"frobnicate 3", 1, "unknown statement 'frobnicate'"},
        {"date\nopen 3 \"A\" mode 1", 2, "filer channel 3 is out of range 4 to 103"},
        {"open 4 \"A\" mode 1\nwrite 4 size 0", 2, "block size 0 is out of range 1 to 32767"},
        {"open 4 \"unterminated mode 1", 1, "string not closed"},
        {"repeat 2\nstatus 4", 1, "'repeat' without 'end'"},
        {"end", 1, "'end' without 'repeat'"},
        {"\n\nclose 4 extra", 3, "unexpected 'extra'"},
        {"wait soon", 1, "is not a duration"},
        {"fault melt", 1, "unknown fault"},
        {"console 256", 1, "byte value 256 is out of range"},
        {"open 4 \"A\"", 1, "missing 'mode'"},
    };
    for (const Case& c : cases) {
        ParseResult r = ParseScript(c.text);
        EXPECT_FALSE(r.program.has_value()) << c.text;
        EXPECT_EQ(r.errorLine, c.line) << c.text;
        EXPECT_NE(r.error.find(c.says), std::string::npos) << c.text << " -> " << r.error;
        EXPECT_EQ(r.error.rfind("line " + std::to_string(c.line) + ": ", 0), 0u) << r.error;
    }
}

TEST(ScriptTest, PatternIsPeriodicAndSeeded) {
    EXPECT_EQ(PatternByte(0, 0), 0);
    EXPECT_EQ(PatternByte(0, 250), 250);
    EXPECT_EQ(PatternByte(0, 251), 0);
    // The seed shifts the start of a run of 251 values: 7 + 250 = 257, and 257 - 251 = 6.
    EXPECT_EQ(PatternByte(7, 250), 6);
}

}  // namespace
