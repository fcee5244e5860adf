// The board seen from a bare host: identify, boot, requests and the checks of
// the host's answers, host commands, the console chain, and the faults.
#include <gtest/gtest.h>

#include <thread>

#include "sim_host.h"

namespace {

using namespace orbexsim;
using namespace std::chrono_literals;
using simtest::Packet;
using simtest::SimHost;

// Plain substring search, case-sensitive: an empty list gives false, and an empty text matches the
// first line there is. The tests use it on the board's log, where the rest of a line may vary.
bool HasLineWith(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// Used as the message of a failed check, so that the whole log or mismatch list is seen with it.
// Each entry gets its own line end, and an empty list gives an empty text.
std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
}

// The answer is two bytes: the transputer's identify byte, then the status the test has set. The
// T800 and Other rows pin the first byte as a literal, while the T425 row takes it from
// IdentifyByte and so checks only that board and helper agree.
TEST(BoardTest, IdentifiesItsTransputerAndStatus) {
    struct Case {
        Transputer kind;
        uint8_t status;
        Bytes answer;
    };
    const Case cases[] = {
        {Transputer::T800, 0, {0x00, 0}},
        {Transputer::Other, 0, {0x21, 0}},
        {Transputer::T425, 0, {IdentifyByte(Transputer::T425), 0}},
        {Transputer::T800, 0x41, {0x00, 0x41}},
    };
    for (const Case& c : cases) {
        Board board(c.kind);
        board.SetIdentifyStatus(c.status);
        SimHost host(board);
        Bytes answer;
        EXPECT_EQ(host.Control(kCodeIdentify, {}, &answer, 2), 0u);
        EXPECT_EQ(answer, c.answer);
    }
}

// Four ways to refuse an image, each with one fault. The reason is found in the log alone: the
// write that delivers the image still succeeds, and no mismatch is recorded.
TEST(BoardTest, RefusedImagesLeaveTheBoardSilentAndSayWhy) {
    struct Case {
        const char* name;
        Bytes image;
        const char* says;
    };
    Bytes wrongHash = BuildImage(Transputer::T800, "date\n");
    // The byte is changed after BuildImage has computed the hash, so the image stays well formed
    // and only the comparison with the hash can fail.
    wrongHash.back() = 'X';
    const Case cases[] = {
        {"kind", BuildImage(Transputer::T425, "date\n"), "built for a T425 and this board carries a T800"},
        {"magic", Bytes(20, 0x55), "bad magic"},
        {"hash", wrongHash, "does not match the hash"},
        {"script", BuildImage(Transputer::T800, "date\nopen 2 \"X\" mode 0\n"), "firmware script line 2:"},
    };
    for (const Case& c : cases) {
        Board board(Transputer::T800);
        SimHost host(board);
        host.Reset();
        // Zero is success: a host cannot tell from this write that its image was refused, only
        // from the silence that follows.
        EXPECT_EQ(host.Write(c.image), 0u) << c.name;
        EXPECT_EQ(board.state(), BoardState::Silent) << c.name;
        EXPECT_TRUE(HasLineWith(board.Log(), c.says)) << c.name << "\n" << Joined(board.Log());
        Bytes nothing;
        // 0xFFFFFFFF is what ReadBytes gives when the time runs out without data. The 50 ms are
        // spent in full for each case, so they are kept short.
        EXPECT_EQ(host.ReadBytes(nothing, 4, 50ms), 0xFFFFFFFFu) << c.name;  // silent
        EXPECT_TRUE(board.Mismatches().empty()) << c.name;
    }
}

TEST(BoardTest, ImageMaySpanManyWritesAndAResetStartsAgain) {
    Board board(Transputer::T800);
    SimHost host(board);
    host.Reset();
    Bytes image = BuildImage(Transputer::T800, "log \"hello\"\n");
    // One write per byte is the extreme case: the board has to gather the image across writes and
    // may not take a write's end for the image's end.
    for (uint8_t byte : image) ASSERT_EQ(host.Write(Bytes{byte}), 0u);
    EXPECT_TRUE(board.WaitFinished(5s));
    host.Reset();
    EXPECT_EQ(board.state(), BoardState::AwaitingImage);
    // Both calls of Reset are counted, the one before the image and the one after the run; the
    // many writes in between add nothing.
    EXPECT_EQ(board.ResetCount(), 2);
}

// The answer to a kernel request is seeded with the request's checksum byte.
TEST(BoardTest, AnswerChecksumsAreSeededWithTheRequest) {
    Board board;
    SimHost host(board);
    host.Boot("message \"Hi\"\ncloseall\ncloseall\n");
    Packet message = host.ReadPacket();
    EXPECT_TRUE(message.extended);
    EXPECT_EQ(message.channel, 1);
    EXPECT_EQ(message.command, 5);
    EXPECT_EQ(message.data, (Bytes{'H', 'i'}));
    // The sum covers the header with its extended bit (0x81), the command, both length bytes and
    // the data: 129 + 5 + 2 + 0 + 72 + 105 = 313, which is 0x39 in one byte.
    EXPECT_EQ(message.checksum, static_cast<uint8_t>(0x81 + 5 + 2 + 0 + 'H' + 'i'));
    uint8_t seed = message.checksum;
    // Reply adds the answer's bytes to the seed and leaves the new checksum in the variable, so
    // the seed must be taken anew from each request that is answered.
    host.Reply(1, 0, seed);

    Packet closeAll = host.ReadPacket();
    EXPECT_EQ(closeAll.command, 1);
    // The close-all has checksum 1 + 1 + 0 = 2, so its answer should end in 2 + 1 + 0 = 3.
    // Starting from 0 gives 1, the two values named in the mismatch below.
    uint8_t unseeded = 0;  // a host that forgot the seed
    host.Reply(1, 0, unseeded);

    // The firmware carries on after a bad checksum: the second close-all is sent as if the first
    // had been answered properly.
    Packet again = host.ReadPacket();
    seed = again.checksum;
    // The seed is right here, so the status is the only thing wrong and the two kinds of mismatch
    // stay apart.
    host.Reply(1, 240, seed);  // the wrong status

    ASSERT_TRUE(board.WaitFinished(5s));
    std::vector<std::string> mismatches = board.Mismatches();
    ASSERT_EQ(mismatches.size(), 2u) << Joined(mismatches);
    EXPECT_NE(mismatches[0].find("line 2 closeall: the answer: checksum 0x01, expected 0x03 (seeded with 0x02)"), std::string::npos)
        << mismatches[0];
    EXPECT_NE(mismatches[1].find("line 3 closeall: answer status 240, expected 0"), std::string::npos)
        << mismatches[1];
}

// Command 11 is answered three times; each answer chains from the one before.
TEST(BoardTest, ChainedAnswersOfOneRequest) {
    // The request's bytes add up to 229 (0xE5). Chained answers end in 238, 247 and 0 (256
    // wrapped); with the seed set back each time all three end in 238.
    for (bool chained : {true, false}) {
        Board board;
        SimHost host(board);
        host.Boot("next 9 \"B.DAT\" mode 2\n");
        Packet next = host.ReadPacket();
        EXPECT_EQ(next.channel, 9);
        EXPECT_EQ(next.command, 11);
        EXPECT_EQ(next.data, (Bytes{2, 'B', '.', 'D', 'A', 'T'}));
        uint8_t seed = next.checksum;
        for (int i = 0; i < 3; ++i) {
            if (!chained) seed = next.checksum;  // each answer seeded afresh: wrong
            host.Reply(9, 0, seed);
        }
        ASSERT_TRUE(board.WaitFinished(5s));
        // Two mismatches and not three: the first answer is seeded with the request's checksum in
        // both runs, so it is right even in the unchained one.
        EXPECT_EQ(board.Mismatches().size(), chained ? 0u : 2u) << Joined(board.Mismatches());
    }
}

TEST(BoardTest, WritesCarryThePatternFromTheFilePosition) {
    Board board;
    SimHost host(board);
    // The two blocks fill offsets 0 to 599, then the seek takes the position back to 100. The last
    // write shows that the pattern follows the seek and not the count of bytes written.
    host.Boot("open 4 \"D.BIN\" mode 3\nwrite 4 blocks 2 size 300 pattern 5\nseek 4 100\nwrite 4 size 10 pattern 5\n");
    uint8_t seed = host.ReadPacket().checksum;
    host.Reply(4, 0, seed);
    std::vector<Bytes> blocks;
    for (int i = 0; i < 2; ++i) {
        Packet write = host.ReadPacket();
        EXPECT_EQ(write.command, 6);
        blocks.push_back(write.data);
        seed = write.checksum;
        host.Reply(4, 0, seed);
    }
    Packet seek = host.ReadPacket();
    // The offset travels as four bytes, low byte first.
    EXPECT_EQ(seek.data, (Bytes{100, 0, 0, 0}));
    seed = seek.checksum;
    host.Reply(4, 0, seed);
    Packet last = host.ReadPacket();
    seed = last.checksum;
    host.Reply(4, 0, seed);
    ASSERT_TRUE(board.WaitFinished(5s));
    EXPECT_TRUE(board.Mismatches().empty()) << Joined(board.Mismatches());
    // An assertion and not an expectation, because the lines below index up to byte 299 of this
    // block.
    ASSERT_EQ(blocks[1].size(), 300u);
    EXPECT_EQ(blocks[0][0], PatternByte(5, 0));
    EXPECT_EQ(blocks[1][0], PatternByte(5, 300));
    // The last byte of the second block: 300 + 299 = 599.
    EXPECT_EQ(blocks[1][299], PatternByte(5, 599));
    EXPECT_EQ(last.data[0], PatternByte(5, 100));
}

TEST(BoardTest, ReadAnswersAreCheckedAgainstThePattern) {
    Board board;
    SimHost host(board);
    // Five blocks are allowed but the file is said to hold 6 bytes, so the reads should end after
    // 4 + 2 bytes. The host answers two reads only; a third request would be left without an
    // answer and the run would not finish cleanly.
    host.Boot("open 4 \"D.BIN\" mode 1\nread 4 blocks 5 size 4 pattern 1 total 6\n");
    uint8_t seed = host.ReadPacket().checksum;
    host.Reply(4, 0, seed);
    Packet read = host.ReadPacket();
    EXPECT_EQ(read.data, (Bytes{4, 0}));  // the block size, low byte first
    seed = read.checksum;
    host.ReplyExtended(4, 0, {1, 2, 3, 4}, seed);
    seed = host.ReadPacket().checksum;
    // The block starts at offset 4, so its second byte is offset 5. With pattern 1 the bytes
    // expected here are offset + 1, hence 6 where the host sends 9.
    host.ReplyExtended(4, 0, {5, 9}, seed);  // short: the end of the file, and a wrong byte
    ASSERT_TRUE(board.WaitFinished(5s));
    std::vector<std::string> mismatches = board.Mismatches();
    // Only the wrong byte is reported: the short block is no mismatch, as it brings the sum to the
    // stated total of 6.
    ASSERT_EQ(mismatches.size(), 1u) << Joined(mismatches);
    EXPECT_NE(mismatches[0].find("byte at file offset 5 is 0x09, expected 0x06"), std::string::npos) << mismatches[0];
}

TEST(BoardTest, HostCommandsAreCheckedAndAnswered) {
    Board board;
    SimHost host(board);
    // Commands 7 and 40 have scripted answers; 12, 31 and 28 are not in the script and get the
    // board's default ones.
    host.Boot("answer 7 status 3 param 9\nanswer 40 silent\nwait command 7\n");
    // Sends a normal command on channel 2. Its checksum is the plain sum of the three bytes before
    // it, with no seed from earlier commands; sumDelta puts it off by that much.
    auto command = [&](int number, int parameter, int sumDelta = 0) {
        host.Write(Bytes{2, static_cast<uint8_t>(number), static_cast<uint8_t>(parameter),
                         static_cast<uint8_t>(2 + number + parameter + sumDelta)});
    };
    command(12, 0);
    Packet version = host.ReadPacket();
    EXPECT_TRUE(version.extended);
    EXPECT_EQ(version.channel, 2);
    EXPECT_EQ(version.command, 0);
    // The version text is sent with its terminating zero, which the comparison includes.
    EXPECT_EQ(std::string(version.data.begin(), version.data.end()), std::string(kDefaultVersion) + '\0');

    command(31, 0);
    EXPECT_EQ(host.ReadPacket().data.size(), 5u);
    // No packet is read for this one. That the next packet turns out to be the answer to command 7
    // shows that nothing was sent for 40.
    command(40, 0);  // silent
    // The sum should be 2 + 7 + 1 = 10 and 11 is sent. The board notes the mismatch but still
    // gives the scripted answer and lets the wait for command 7 end.
    command(7, 1, 1);  // a seeded command checksum: wrong
    Packet seven = host.ReadPacket();
    EXPECT_FALSE(seven.extended);
    EXPECT_EQ(seven.command, 3);
    EXPECT_EQ(seven.parameter, 9);
    EXPECT_EQ(seven.checksum, static_cast<uint8_t>(2 + 3 + 9));

    // An extended command: header, data and checksum in three writes, unseeded.
    host.Write(Bytes{0x82, 28, 8, 0});
    Bytes payload{3, 2, 'A', 'B', 0xF4, 1, 0, 0};
    host.Write(payload);
    // The high length byte is 0 and is left out of the sum. The total is cut to one byte, as is
    // each step of the loop.
    uint8_t sum = 0x82 + 28 + 8;
    for (uint8_t b : payload) sum = static_cast<uint8_t>(sum + b);
    host.Write(Bytes{sum});
    EXPECT_EQ(host.ReadPacket().command, 0);

    ASSERT_TRUE(board.WaitFinished(5s));
    std::vector<HostCommand> commands = board.Commands();
    // All five are recorded in the order sent, including the one answered with silence and the one
    // with the wrong checksum.
    ASSERT_EQ(commands.size(), 5u);
    EXPECT_EQ(commands[4].number, 28);
    EXPECT_TRUE(commands[4].extended);
    EXPECT_EQ(commands[4].data, std::string(payload.begin(), payload.end()));
    std::vector<std::string> mismatches = board.Mismatches();
    ASSERT_EQ(mismatches.size(), 1u) << Joined(mismatches);
    EXPECT_NE(mismatches[0].find("host command 7: checksum"), std::string::npos) << mismatches[0];
}

// The host chains its console checksums and starts from 0 again once it has
// taken a console character from the board.
TEST(BoardTest, ConsoleChainRestartsAfterTheBoardsCharacter) {
    Board board;
    SimHost host(board);
    host.Boot("wait console chars 2\nconsole \"k\"\nwait console chars 2\n");
    uint8_t seed = 0;
    // Each character's checksum becomes the seed of the next: 'a' gives 0 + 3 + 97 = 100 and 'b'
    // then gives 100 + 3 + 98 = 201. The captured seed is shared with the test, which sets it back
    // where the host would.
    auto type = [&](char c) {
        seed = static_cast<uint8_t>(seed + 3 + c);
        host.Write(Bytes{3, static_cast<uint8_t>(c), 0, seed});
    };
    type('a');
    type('b');  // chained from 'a'
    // The firmware sends 'k' only after its wait has taken two characters, so this read also
    // orders the test: 'c' and 'd' cannot be typed too early.
    Packet k = host.ReadPacket();
    EXPECT_EQ(k.channel, 3);
    EXPECT_EQ(k.command, 'k');
    EXPECT_EQ(k.checksum, 3 + 'k');
    seed = 0;   // the host has taken 'k'
    type('c');
    type('d');
    ASSERT_TRUE(board.WaitFinished(5s));
    EXPECT_TRUE(board.Mismatches().empty()) << Joined(board.Mismatches());
    EXPECT_EQ(board.ConsoleInput(), "abcd");

    // A host that keeps chaining across the board's character is caught.
    host.Boot("console \"z\"\nwait console chars 1\n");
    host.ReadPacket();
    Bytes next;
    EXPECT_EQ(host.ReadBytes(next, 4, 20ms), 0xFFFFFFFFu);  // the host's next read began
    // Stands for a chain carried on: 'e' is sent with 7 + 3 + 101 = 111, while the restarted chain
    // calls for 104.
    seed = 7;
    type('e');
    ASSERT_TRUE(board.WaitFinished(5s));
    ASSERT_EQ(board.Mismatches().size(), 1u);
    EXPECT_NE(board.Mismatches()[0].find("console character 0x65 from the host: checksum"), std::string::npos);
}

// A long run forgets what the board recorded; the characters the firmware
// has not taken yet stay for it.
TEST(BoardTest, ForgetRecordsKeepsWhatTheFirmwareHasNotTaken) {
    Board board;
    SimHost host(board);
    host.Boot("wait console chars 2\nconsole \"k\"\nwait console chars 2\n");
    uint8_t seed = 0;
    auto type = [&](char c) {
        seed = static_cast<uint8_t>(seed + 3 + c);
        host.Write(Bytes{3, static_cast<uint8_t>(c), 0, seed});
    };
    type('a');
    type('b');
    EXPECT_EQ(host.ReadPacket().command, 'k');  // 'a' and 'b' are taken
    seed = 0;
    // A command that the script does not mention, there only to leave a record that ForgetRecords
    // can drop.
    host.Write(Bytes{2, 9, 0, 11});
    EXPECT_EQ(host.ReadPacket().channel, 2);
    // One character of the two the second wait asks for, so the firmware cannot have taken it when
    // the records are forgotten.
    type('c');
    ASSERT_EQ(board.Commands().size(), 1u);

    EXPECT_EQ(board.ForgetRecords(), 2u);
    EXPECT_TRUE(board.Commands().empty());
    EXPECT_EQ(board.ConsoleInput(), "c");
    EXPECT_EQ(board.ConsoleOutput(), "");
    // 'd' is chained from 'c', which was typed before the records were dropped. The empty mismatch
    // list at the end shows that forgetting does not restart the checksum chain.
    type('d');
    ASSERT_TRUE(board.WaitFinished(5s));
    EXPECT_EQ(board.ConsoleInput(), "cd");
    EXPECT_TRUE(board.Mismatches().empty()) << Joined(board.Mismatches());
}

TEST(BoardTest, MonitorAnswersTypedLines) {
    Board board;
    SimHost host(board);
    host.Boot("answer 12 data \"FW 3.1\" 0\nmonitor prompt \"$ \"\nconsole \"done\"\n");
    uint8_t seed = 0;
    // The input covers a command with a scripted answer, a correction by backspace, a line ended
    // by CR LF and the quit that lets the script go on. One seed runs through it all, as the test
    // reads no character of the board's in between.
    for (char c : std::string("version\rechoo\b hi\r\nquit\r")) {
        seed = static_cast<uint8_t>(seed + 3 + c);
        host.Write(Bytes{3, static_cast<uint8_t>(c), 0, seed});
    }
    ASSERT_TRUE(board.WaitFinished(5s));
    // A backspace is echoed as back, space, back, which wipes the character, so the line runs as
    // "echo hi". The LF after a CR brings no second prompt. After "bye" the script's next
    // statement prints "done".
    EXPECT_EQ(board.ConsoleOutput(),
              "$ version\r\nFW 3.1\r\n$ echoo\b \b hi\r\nhi\r\n$ quit\r\nbye\r\ndone");
}

TEST(BoardTest, NoAnswerWithinTheTimeoutStopsTheFirmware) {
    Board board;
    SimHost host(board);
    // The second timeout replaces the first, and "date" is the third line, counted from 1, as the
    // mismatch below says.
    host.Boot("timeout 0\ntimeout 1\ndate\nlog \"never\"\n");
    host.ReadPacket();
    // The wait is for Stopped and not for the end of the script: an unanswered request abandons
    // the statements after it, so the log line is not reached.
    ASSERT_TRUE(board.WaitForState(BoardState::Stopped, 5s));
    ASSERT_EQ(board.Mismatches().size(), 1u);
    EXPECT_NE(board.Mismatches()[0].find("line 3 date: no answer from the host within 1"), std::string::npos)
        << board.Mismatches()[0];
    EXPECT_FALSE(HasLineWith(board.Log(), "never"));
}

TEST(BoardTest, UnexpectedPacketsAreMismatches) {
    Board board;
    SimHost host(board);
    host.Boot("wait command 9\n");
    // This packet and the extended one below carry correct checksums (0x81 + 0 + 1 + 0 + 7 =
    // 0x89), so they can be faulted only for coming without a request.
    host.Write(Bytes{5, 0, 0, 5});     // an answer nobody asked for
    host.Write(Bytes{0x81, 0, 1, 0});  // extended, one data byte to follow
    host.Write(Bytes{7, 0x89});
    // The awaited command, sent last: the script cannot finish before the board has gone through
    // both stray packets.
    host.Write(Bytes{2, 9, 0, 11});
    ASSERT_TRUE(board.WaitFinished(5s));
    std::vector<std::string> mismatches = board.Mismatches();
    ASSERT_EQ(mismatches.size(), 2u) << Joined(mismatches);
    EXPECT_NE(mismatches[0].find("normal packet on channel 5 (status 0) while no request"), std::string::npos);
    EXPECT_NE(mismatches[1].find("extended packet on channel 1"), std::string::npos);
}

// ---- Faults ----

TEST(BoardTest, CorruptRequestIsSentAgainAfterTheHostStaysQuiet) {
    Board board;
    // The quiet time is what the board waits before it sends the request again; a short one keeps
    // the test quick.
    board.SetCorruptQuiet(50ms);
    SimHost host(board);
    board.CorruptNextRequest();
    host.Boot("closeall\n");
    Packet bad = host.ReadPacket();
    // A close-all adds up to 2, so any other value shows that the checksum was spoiled on the
    // wire.
    EXPECT_NE(bad.checksum, 1 + 1 + 0);
    Packet good = host.ReadPacket();  // the host answered nothing: the request comes again
    EXPECT_EQ(good.checksum, 1 + 1 + 0);
    uint8_t seed = good.checksum;
    host.Reply(1, 0, seed);
    ASSERT_TRUE(board.WaitFinished(5s));
    EXPECT_TRUE(board.Mismatches().empty()) << Joined(board.Mismatches());
}

TEST(BoardTest, AnsweringACorruptRequestIsAMismatch) {
    Board board;
    // Long enough that the reply below arrives while the board is still waiting for quiet; with a
    // short time the request might be repeated first.
    board.SetCorruptQuiet(2s);
    SimHost host(board);
    host.Boot("fault checksum\nstatus 4\n");
    Packet bad = host.ReadPacket();
    uint8_t seed = bad.checksum;
    host.Reply(4, 0, seed);
    Packet good = host.ReadPacket();
    // The right request still follows the wrongly given answer, and needs its own reply before the
    // script can finish.
    seed = good.checksum;
    host.Reply(4, 0, seed);
    ASSERT_TRUE(board.WaitFinished(5s));
    ASSERT_EQ(board.Mismatches().size(), 1u);
    EXPECT_NE(board.Mismatches()[0].find("answered a request whose checksum was wrong"), std::string::npos);
}

TEST(BoardTest, ZeroHeaderAndResync) {
    Board board;
    SimHost host(board);
    host.Boot("fault resync\nlog \"after\"\n");
    Bytes header;
    ASSERT_EQ(host.ReadBytes(header, 4), 0u);
    EXPECT_EQ(header, (Bytes{0, 0, 0, 0}));
    uint32_t returned = 0, error = 0;
    // Called on the board directly with the host's reading connection. The request carries no data
    // either way, and 1 means success.
    EXPECT_EQ(board.Control(host.reader(), kCodeResync, nullptr, 0, nullptr, 0, &returned, &error), 1);
    EXPECT_EQ(board.ResyncCount(), 1);
}

TEST(BoardTest, ReadFailuresRefusedWritesAndDrops) {
    Board board;
    SimHost host(board);
    // Failures queue up: each read takes the next one in the order given, and with it the error
    // code.
    board.FailNextRead(21);
    board.FailNextRead(1234);
    Bytes bytes;
    EXPECT_EQ(host.ReadBytes(bytes, 4), 21u);
    EXPECT_EQ(host.ReadBytes(bytes, 4), 1234u);

    // Counts writes, not bytes: two are refused and the third goes through.
    board.RefuseWrites(2);
    EXPECT_EQ(host.Write(Bytes{1}), 21u);
    EXPECT_EQ(host.Write(Bytes{1}), 21u);
    EXPECT_EQ(host.Write(Bytes{1}), 0u);

    int hooked = 0;
    board.SetDropHook([&] { ++hooked; });
    std::thread reader([&] { EXPECT_EQ(host.ReadBytes(bytes, 4, 5s), 31u); });
    // The drop must find a read already waiting, since that is the read it has to end with 31.
    // Without this wait the reader might start only after the drop.
    EXPECT_TRUE(board.WaitForWaitingReads(1, 5s));
    board.DropConnections();
    reader.join();
    EXPECT_EQ(hooked, 1);
    EXPECT_EQ(host.Write(Bytes{1}), 31u);
    EXPECT_TRUE(board.Broken(host.device()));
}

TEST(BoardTest, ReleaseCompletesTheOtherConnectionsRead) {
    Board board;
    SimHost host(board);
    Bytes bytes;
    // The release is sent from the test's thread while this one waits in its read; the read ends
    // with 55 and no data.
    std::thread reader([&] { EXPECT_EQ(host.ReadBytes(bytes, 4, 5s), 55u); });
    EXPECT_TRUE(board.WaitForWaitingReads(1, 5s));
    EXPECT_EQ(host.Control(kCodeRelease), 0u);
    reader.join();
    // A release that came between two reads still ends the next one, once.
    EXPECT_EQ(host.Control(kCodeRelease), 0u);
    EXPECT_EQ(host.ReadBytes(bytes, 4, 10ms), 55u);
    EXPECT_EQ(host.ReadBytes(bytes, 4, 10ms), 0xFFFFFFFFu);
}

TEST(BoardTest, RateCapStillDeliversEverything) {
    Board board;
    // Only completeness and order are checked, not the time taken, so the test does not hang on
    // the machine's speed.
    board.SetRateLimit(20000);
    SimHost host(board);
    host.Boot("console \"0123456789\"\n");
    Bytes bytes;
    // Ten packets of 4 bytes taken by a single read: reads need not follow packet edges. The
    // character is byte 1 of each packet, so the last one is at 4 * 9 + 1 = 37.
    ASSERT_EQ(host.ReadBytes(bytes, 40), 0u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(bytes[4 * i + 1], '0' + i);
}

TEST(BoardTest, ResetEndsAWaitingFirmware) {
    Board board;
    SimHost host(board);
    host.Boot("date\n");
    host.ReadPacket();
    host.Reset();
    EXPECT_EQ(board.state(), BoardState::AwaitingImage);
    // The request left open by the reset is dropped without a mismatch, unlike one that runs into
    // its timeout.
    EXPECT_TRUE(board.Mismatches().empty());
}

// ---- Writes of many blocks ----

// Each block carries the pattern from where the one before ended, however far
// the board builds its requests ahead of the answers; with the position not
// known (no open) every block starts the pattern again.
TEST(BoardTest, EveryBlockOfALongWriteCarriesThePatternFromWhereTheLastEnded) {
    for (bool opened : {true, false}) {
        SCOPED_TRACE(opened ? "after an open" : "position unknown");
        Board board;
        SimHost host(board);
        host.Boot(std::string(opened ? "open 4 \"D.BIN\" mode 3\n" : "") + "write 4 blocks 12 size 100 pattern 3\n");
        uint8_t seed = 0;
        if (opened) {
            seed = host.ReadPacket().checksum;
            host.Reply(4, 0, seed);
        }
        for (int block = 0; block < 12; ++block) {
            Packet write = host.ReadPacket();
            ASSERT_EQ(write.command, 6);
            ASSERT_EQ(write.data.size(), 100u);
            // With the file open, block index 11 starts at offset 1100; otherwise each block is
            // compared from offset 0.
            uint64_t from = opened ? static_cast<uint64_t>(block) * 100 : 0;
            for (size_t i = 0; i < write.data.size(); ++i) {
                ASSERT_EQ(write.data[i], PatternByte(3, from + i)) << "block " << block + 1 << " byte " << i;
            }
            // The header's share of the sum: channel 4 with the extended bit, command 6 and length
            // 100, whose high byte is 0. The data bytes follow.
            uint8_t sum = static_cast<uint8_t>(0x84 + 6 + 100);
            for (uint8_t b : write.data) sum = static_cast<uint8_t>(sum + b);
            EXPECT_EQ(write.checksum, sum);
            seed = write.checksum;
            host.Reply(4, 0, seed);
        }
        ASSERT_TRUE(board.WaitFinished(5s));
        EXPECT_TRUE(board.Mismatches().empty()) << Joined(board.Mismatches());
        EXPECT_TRUE(HasLineWith(board.Log(), "write on channel 4: 1200 bytes in 12 blocks: 0")) << Joined(board.Log());
    }
}

// The next block goes out before the firmware has looked at an answer only
// when that answer is just what it expects; any other answer is checked
// first, and a wrong status ends the write.
TEST(BoardTest, AnAnswerNotAsExpectedHoldsTheNextBlockUntilItIsChecked) {
    // Each row describes the answer to block 2 and differs from a correct one in a single respect.
    // sumDelta spoils the checksum alone; a status or parameter is included in the sum, so it
    // raises no checksum mismatch as well.
    struct Case {
        const char* name;
        bool extended;
        uint8_t status;
        uint8_t parameter;
        uint8_t sumDelta;
        bool writeGoesOn;
        const char* says;
    };
    const Case cases[] = {
        {"a refusal", false, 5, 0, 0, false, "line 1 write on channel 4: block 2 status 5, expected 0"},
        {"a wrong checksum", false, 0, 0, 1, true, "line 1 write on channel 4: the answer: checksum"},
        {"byte 2 set", false, 0, 7, 0, true, "line 1 write on channel 4: the answer: byte 2 is 7, expected 0"},
        {"an extended answer", true, 0, 0, 0, true, "the answer is an extended packet of 0 bytes, expected a normal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        SimHost host(board);
        host.Boot("write 4 blocks 4 size 50 pattern 1\nclose 4\n");
        uint8_t seed = host.ReadPacket().checksum;
        host.Reply(4, 0, seed);
        seed = host.ReadPacket().checksum;  // block 2
        if (c.extended) {
            host.ReplyExtended(4, c.status, {}, seed);
        } else {
            // Built by hand because Reply makes only well-formed answers. For "byte 2 set" the sum
            // includes the 7, which leaves that byte as the one fault.
            seed = static_cast<uint8_t>(seed + 4 + c.status + c.parameter + c.sumDelta);
            host.Write(Bytes{4, c.status, c.parameter, seed});
        }
        // Either block 3 or, after the refusal, the close: this packet shows which way the
        // firmware went.
        Packet next = host.ReadPacket();
        if (c.writeGoesOn) {
            ASSERT_EQ(next.command, 6) << "block 3";
            ASSERT_EQ(next.data.size(), 50u);
            EXPECT_EQ(next.data[0], PatternByte(1, 0));  // no open: the pattern starts again
            // Answers block 3 and reads block 4, then answers block 4 and reads the close, so that
            // both ways meet with the close in next.
            for (int block = 3; block <= 4; ++block) {
                seed = next.checksum;
                host.Reply(4, 0, seed);
                next = host.ReadPacket();
            }
        }
        EXPECT_EQ(next.command, 3) << "the close";
        seed = next.checksum;
        host.Reply(4, 0, seed);
        ASSERT_TRUE(board.WaitFinished(5s));
        std::vector<std::string> mismatches = board.Mismatches();
        // A single entry also shows that the fault does not spread: later answers are seeded from
        // their own requests and are accepted.
        ASSERT_EQ(mismatches.size(), 1u) << Joined(mismatches);
        EXPECT_NE(mismatches[0].find(c.says), std::string::npos) << mismatches[0];
    }
}

// ---- Counting ----

TEST(BoardTest, RequestsAreCountedAsTheHostReadsTheirHeaders) {
    Board board;
    SimHost host(board);
    // The script mixes requests with packets that expect no answer, console characters and a zero
    // header, to show which of them count.
    host.Boot("closeall\nconsole \"ab\"\nfault resync\nopen 4 \"X\" mode 3\n");
    EXPECT_EQ(board.RequestsRead(), 0u);
    uint8_t seed = host.ReadPacket().checksum;  // close-all on the kernel channel
    EXPECT_EQ(board.RequestsRead(), 1u);
    host.Reply(1, 0, seed);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(host.ReadPacket().channel, 3);  // console characters
    Bytes bytes;
    ASSERT_EQ(host.ReadBytes(bytes, 4), 0u);
    EXPECT_EQ(bytes, (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(board.RequestsRead(), 1u);
    // The open is 7 bytes long: 4 of header, the mode, the one-letter name and the checksum. It is
    // read as 3 + 2 + 2, so the count can be seen to rise exactly when the fourth header byte is
    // taken.
    ASSERT_EQ(host.ReadBytes(bytes, 3), 0u);  // most of the open's header
    EXPECT_EQ(board.RequestsRead(), 1u);
    ASSERT_EQ(host.ReadBytes(bytes, 2), 0u);  // the header's last byte and the mode
    EXPECT_EQ(board.RequestsRead(), 2u);
    ASSERT_EQ(host.ReadBytes(bytes, 2), 0u);  // the name and the checksum
    EXPECT_EQ(board.RequestsRead(), 2u);
    host.Write(Bytes{2, 12, 0, 14});  // host command 12: its answer is no request
    EXPECT_EQ(host.ReadPacket().channel, 2);
    EXPECT_EQ(board.RequestsRead(), 2u);
}

}  // namespace
