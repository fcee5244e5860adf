// Sending a command, its response and its time-out, and the trace records.
#include "commands/command_fixture.h"

namespace cmdtest {
namespace {

// Follows single commands from the send to their end and checks the marks, posts and trace text
// left behind. A command ends by its response, by a tick that finds its deadline passed, or by a
// packet that arrives while the server is not installed. A packet that no command waits for is
// reported under command 0. The time-out cases set the test clock and tick by hand, since a
// deadline is looked at only on a tick. The trace cases need an existing log file, which they
// empty before the part they compare.
class CommandSend : public CommandChannelTest {};

TEST_F(CommandSend, SendMarksTheCommandOutstandingUntilItsResponse) {
    AiRegisterEventPostBack(window, 7, nullptr, 0);
    ASSERT_EQ(AiQueueCommand(7, 1, "\x09", nullptr), 1);
    // A single data byte travels inside the command packet, so there is one write and no separate
    // data block.
    EXPECT_EQ(board.Writes(), std::vector<Bytes>{CommandPacket(7, 9)});
    EXPECT_EQ(AiOutstandingCommand(), 1);

    Respond(3);
    EXPECT_EQ(AiOutstandingCommand(), 0);
    EXPECT_EQ(LorqCmdReady(), 1);
    EXPECT_EQ(AiLorqProcessing(), 0);
    auto got = Deliveries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].window, window);
    EXPECT_EQ(got[0].command, 7u);
    // The first value is the response's status and the second the number of data bytes, which is 0
    // for a plain response.
    EXPECT_EQ(got[0].first, 3);
    EXPECT_EQ(got[0].second, 0);
}

TEST_F(CommandSend, ExtendedResponseLandsInTheCallersBuffer) {
    AiRegisterEventPostBack(window, 9, nullptr, 0);
    // The buffer is handed over with the command but filled when the response comes in, so it has
    // to stay valid until then.
    unsigned char reply[16] = {};
    ASSERT_EQ(AiQueueCommand(9, 0, nullptr, reply), 1);
    Receive(testbackend::ExtendedPacket(CommandChannel, 0, {'a', 'b', 'c'}));
    auto got = Deliveries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, 0);
    // The post carries the length, 3, while the bytes themselves are already in the caller's
    // buffer.
    EXPECT_EQ(got[0].second, 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), 3), "abc");
}

TEST_F(CommandSend, SendWhileOutstandingWarnsAndSendsNothing) {
    testenv::RecordingPresenter boxes;
    AiRegisterEventPostBack(window, 7, nullptr, 0);
    ASSERT_EQ(AiQueueCommand(7, 0, nullptr, nullptr), 1);
    // This call goes past the queue. AiQueueCommand would have kept 8 waiting, but the direct send
    // has to refuse it and warn the user.
    EXPECT_EQ(SendCommandNow(8, 0, nullptr, nullptr, 0), 0);
    auto shown = boxes.boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].owner, nullptr);
    EXPECT_EQ(shown[0].text, "A previous command is outstanding");
    EXPECT_EQ(shown[0].caption, "AI Command");
    EXPECT_EQ(shown[0].style, static_cast<UINT>(OrbexBoxOk | OrbexBoxIconWarning));
    EXPECT_EQ(board.Writes(), std::vector<Bytes>{CommandPacket(7)});
    // Command 7 is still the one outstanding.
    Respond(0);
    auto got = Deliveries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].command, 7u);
}

TEST_F(CommandSend, OutstandingIsZeroWhileNotInstalled) {
    ASSERT_EQ(AiQueueCommand(7, 0, nullptr, nullptr), 1);
    ASSERT_EQ(AiOutstandingCommand(), 1);
    AiSetServerStatus(0, 0);
    // The status hides the outstanding command but does not end it; it shows again as soon as the
    // server is marked installed.
    EXPECT_EQ(AiOutstandingCommand(), 0);
    AiSetServerStatus(1, 0);
    EXPECT_EQ(AiOutstandingCommand(), 1);
}

TEST_F(CommandSend, SetAiCmdTimeoutSetsTheDefaultAndEveryEntry) {
    // The new value is returned. It also replaces the time-out of each table entry, so an
    // individual time-out has to be registered after this call.
    EXPECT_EQ(AiSetAiCmdTimeout(20), 20);
    EXPECT_EQ(AiCmdTimeout(), 20);
    for (int command = 0; command < PostBackEntryCount; ++command) {
        EXPECT_EQ(PostBackEntryAt(command).timeout, 20) << command;
    }
    EXPECT_EQ(AiSetTimeOutStatus(0), 0);
    EXPECT_EQ(AiGetTimeOutStatus(), 0);
}

// ---- Time-outs ----------------------------------------------------------------

struct TimeoutCase {
    const char* name;
    int defaultTimeout;           // D
    int tableTimeout;             // T of the command
    std::vector<int> checks;      // clock readings, seconds after the send
    int timesOutAt;               // index into checks, -1 for never
};

class CommandTimeout : public CommandChannelTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(CommandTimeout, FollowsTheDeadlineRule) {
    const TimeoutCase& c = GetParam();
    AiSetAiCmdTimeout(c.defaultTimeout);
    int earlier = c.tableTimeout;
    // Registered after the default is set, because setting the default would overwrite this entry.
    // The variable then receives the old value, hence the copy of the case's number.
    AiRegisterEventPostBack(window, 7, &earlier, 0);
    ASSERT_EQ(AiQueueCommand(7, 0, nullptr, nullptr), 1);
    for (size_t i = 0; i < c.checks.size(); ++i) {
        plat::UseTestClock(T0 + c.checks[i]);
        Tick();
        // From the check with index timesOutAt onwards the command must be gone; -1 means that it
        // stays outstanding through all the checks.
        bool expired = static_cast<int>(i) >= c.timesOutAt && c.timesOutAt >= 0;
        EXPECT_EQ(AiOutstandingCommand(), expired ? 0 : 1) << "check " << i << " at +" << c.checks[i];
    }
    auto got = Deliveries();
    if (c.timesOutAt < 0) {
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(AiGetTimeOutStatus(), 0);
        return;
    }
    // The ticks also count heartbeats, but entry 0 has no window here, so the time-out is the only
    // post.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].command, 7u);
    EXPECT_EQ(got[0].first, ResultTimeout);
    EXPECT_EQ(got[0].second, 0);
    EXPECT_EQ(AiGetTimeOutStatus(), 1);
    EXPECT_EQ(table[CommandChannel].ready, 0u);
    // A time-out must also free the link, or the next command could not be sent.
    EXPECT_EQ(LorqCmdReady(), 1);
}

// With T = 10 and D = 50 the deadline is +10. A reading of 10 is not past it, while 11 is. A first
// reading of 60 is 50 late and still times out. A first reading of 61 is 51 late, so the deadline
// moves to 61 + 50 = 111; 111 is not past that, and 112 is. A zero in either T or D turns the
// time-out off.
INSTANTIATE_TEST_SUITE_P(
    Readings, CommandTimeout,
    ::testing::Values(
        TimeoutCase{"NotBeforeTPlusOne", 50, 10, {0, 5, 10}, -1},
        TimeoutCase{"AtTPlusOne", 50, 10, {10, 11}, 1},
        TimeoutCase{"LateCheckWithinGrace", 50, 10, {60}, 0},
        // More than D past the deadline: the deadline moves to that second + D.
        TimeoutCase{"LateCheckMovesTheDeadline", 50, 10, {61, 111, 112}, 2},
        TimeoutCase{"DefaultZeroNeverTimesOut", 0, 10, {11, 12, 100, 5000}, -1},
        TimeoutCase{"TableZeroNeverTimesOut", 50, 0, {11, 61, 1000}, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandSend, TableTimeoutChangedWhileOutstanding) {
    int timeout = 10;
    AiRegisterEventPostBack(window, 7, &timeout, 0);
    ASSERT_EQ(AiQueueCommand(7, 0, nullptr, nullptr), 1);
    // To 0: it stops timing out.
    timeout = 0;
    AiRegisterEventPostBack(window, 7, &timeout, 0);
    // One second past the original deadline of +10; the command survives only because its entry
    // now holds 0.
    plat::UseTestClock(T0 + 11);
    Tick();
    EXPECT_EQ(AiOutstandingCommand(), 1);
    // To another value: the deadline set at the send holds.
    timeout = 40;
    AiRegisterEventPostBack(window, 7, &timeout, 0);
    plat::UseTestClock(T0 + 12);
    Tick();
    // The deadline is still +10. Had the new 40 been applied to the command under way, it would
    // still be outstanding at +12.
    EXPECT_EQ(AiOutstandingCommand(), 0);
}

TEST_F(CommandSend, DeadlinesDoNotWrapIn2038) {
    // The send happens at 2147483642, so the deadline is 2147483652, five more than a signed
    // 32-bit number can hold. Stored in 32 bits it would turn negative and the command would seem
    // long overdue.
    const time_t nearWrap = 2147483647 - 5;
    plat::UseTestClock(nearWrap);
    int timeout = 10;
    AiRegisterEventPostBack(window, 7, &timeout, 0);
    ASSERT_EQ(AiQueueCommand(7, 0, nullptr, nullptr), 1);
    plat::UseTestClock(nearWrap + 10);  // past 2^31 - 1, not yet past the deadline
    Tick();
    EXPECT_EQ(AiOutstandingCommand(), 1);
    plat::UseTestClock(nearWrap + 11);
    Tick();
    EXPECT_EQ(AiOutstandingCommand(), 0);
}

TEST_F(CommandSend, CommandsAboveFiftyUseTheDefaultAndAreNotPosted) {
    AiSetAiCmdTimeout(30);
    // Each entry gets a window, so a time-out posted under a wrong number within the table would
    // be noticed.
    for (int command = 0; command < PostBackEntryCount; ++command) {
        AiRegisterEventPostBack(window, static_cast<unsigned>(command), nullptr, 0);
    }
    ASSERT_EQ(AiQueueCommand(60, 0, nullptr, nullptr), 1);
    EXPECT_EQ(AiOutstandingCommand(), 1);
    // Command 60 has no entry and takes the default of 30, under the same rule: outstanding at
    // +30, ended at +31.
    plat::UseTestClock(T0 + 30);
    Tick();
    EXPECT_EQ(AiOutstandingCommand(), 1);
    plat::UseTestClock(T0 + 31);
    Tick();
    EXPECT_EQ(AiOutstandingCommand(), 0);
    EXPECT_EQ(AiGetTimeOutStatus(), 1);
    // Only heartbeats reached the window of entry 0; command 60 has no window.
    for (const Delivery& d : Deliveries()) EXPECT_EQ(d.command, 0u);
}

TEST_F(CommandSend, ResponseToACommandAboveFiftyIsTakenAndDropped) {
    ASSERT_EQ(AiQueueCommand(200, 0, nullptr, nullptr), 1);
    Respond(0);
    // Without a table entry there is nowhere to post, but the response must still clear the
    // outstanding mark, or the queue would stop here.
    EXPECT_EQ(AiOutstandingCommand(), 0);
    EXPECT_TRUE(Deliveries().empty());
}

// ---- A packet nobody waits for --------------------------------------------------

TEST_F(CommandSend, UnexpectedPacketIsReportedAsCommandZeroAndEnded) {
    AiRegisterEventPostBack(window, 0, nullptr, 0);
    unsigned char reply[8] = {};
    AiEnterCriticalSection();
    // No command has supplied a buffer for this packet, so one is placed in the channel's row. The
    // row is shared with the receive side and is therefore changed inside the critical section.
    table[CommandChannel].rxBuffer = reply;
    AiLeaveCriticalSection();
    Receive(testbackend::ExtendedPacket(CommandChannel, 0x42, {1, 2}));
    // The packet has to be ended although no command waited for it; left in progress, it would
    // hold up later traffic.
    EXPECT_EQ(AiLorqProcessing(), 0);
    auto got = Deliveries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].command, 0u);
    EXPECT_EQ(got[0].first, 0x42);
    EXPECT_EQ(got[0].second, 2);
    // The receive side goes on: a command's response after it is delivered.
    AiRegisterEventPostBack(window, 7, nullptr, 0);
    ASSERT_EQ(AiQueueCommand(7, 0, nullptr, nullptr), 1);
    Respond(1);
    got = Deliveries();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].command, 7u);
}

TEST_F(CommandSend, PacketWhileNotInstalledIsEndedAndNotPosted) {
    AiRegisterEventPostBack(window, 0, nullptr, 0);
    AiRegisterEventPostBack(window, 7, nullptr, 0);
    ASSERT_EQ(AiQueueCommand(7, 0, nullptr, nullptr), 1);
    AiSetServerStatus(0, 0);
    // The response arrives while the server is marked as not installed. The link and the command
    // are released, but windows 0 and 7 get no post.
    Respond(0);
    EXPECT_EQ(AiLorqProcessing(), 0);
    EXPECT_EQ(LorqCmdReady(), 1);
    EXPECT_TRUE(Deliveries().empty());
    // The command ended with its packet: nothing outstanding once reinstalled.
    AiSetServerStatus(1, 0);
    EXPECT_EQ(AiOutstandingCommand(), 0);
}

// ---- Trace records ----------------------------------------------------------------

class CommandTrace : public CommandChannelTest {
protected:
    int TraceFlag() const override { return 1; }
    void SetUp() override {
        CommandChannelTest::SetUp();
        // The trace does not create its log, so the file must exist; starting empty lets the tests
        // compare the whole content.
        testenv::WriteFile(drive / "AiTrace.Log", "");
    }
};

const unsigned char TwentyBytes[20] = {'A', 'B', 0x0A, 0xC8, 0x00, 0x20, 0x21, 0x7F, 0x05, 0x1F,
                                       'x', 'y', 'z', 0xFF, 0x10, '0',  '1',  '2',  0x0A, 0xC8};
// Sixteen bytes to a row, each as a blank-padded two-digit hex number, then eight blanks and the
// characters. Bytes below 0x20 show as a blank and the others unchanged, even 0x7F and 0xFF. The
// short second row is not padded, so its characters start further left.
const std::string TwentyByteDump =
    " 41 42  a c8  0 20 21 7f  5 1f 78 79 7a ff 10 30        AB \xC8  !\x7F  xyz\xFF 0\r\n"
    " 31 32  a c8        12 \xC8\r\n";

TEST_F(CommandTrace, SendAndResponseRecordsByteForByte) {
    ASSERT_EQ(AiQueueCommand(7, 20, TwentyBytes, nullptr), 1);
    Respond(3);
    // One record is written before the send and one after it, each with the full dump. The
    // response has no data, so its line stands alone.
    std::string expected = std::string(Prefix) + "About to Transmit: Command  7, Length  20\r\n" + TwentyByteDump +
                           Prefix + "Transmit Success : Command  7, Length  20\r\n" + TwentyByteDump + Prefix +
                           "Receive: Command  7, Length   0, Status  3\r\n";
    EXPECT_EQ(TraceLog(), expected);
    // The command went as an extended packet: header, data, checksum byte.
    auto writes = board.Writes();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[1], Bytes(TwentyBytes, TwentyBytes + 20));
}

TEST_F(CommandTrace, FailedSendTracesAndQueuesTheCommand) {
    // The link's own mark is set behind the command layer's back, so the send is refused.
    ASSERT_EQ(LorqSendCmd(CommandChannel, 9, 0, nullptr, 0, nullptr), 0);
    // Emptied again so that the comparison covers command 7 only.
    testenv::WriteFile(drive / "AiTrace.Log", "");
    // The result is 1 although the send fails: the command has moved to the queue, is not marked
    // outstanding and can leave on a later tick.
    ASSERT_EQ(AiQueueCommand(7, 2, "\x05\x1f", nullptr), 1);
    EXPECT_EQ(AiOutstandingCommand(), 0);
    EXPECT_EQ(QueueLength(), 1u);
    // Both bytes are control characters: the character column is two blanks.
    std::string dump = "  5 1f" + std::string(8, ' ') + "  \r\n";
    EXPECT_EQ(TraceLog(), std::string(Prefix) + "About to Transmit: Command  7, Length   2\r\n" + dump + Prefix +
                              "Transmit Failed : Command  7, Length   2\r\n" + dump);
}

TEST_F(CommandTrace, NoDataGivesHeaderLinesOnly) {
    ASSERT_EQ(AiQueueCommand(12, 0, nullptr, nullptr), 1);
    EXPECT_EQ(TraceLog(), std::string(Prefix) + "About to Transmit: Command 12, Length   0\r\n" + Prefix +
                              "Transmit Success : Command 12, Length   0\r\n");
}

TEST_F(CommandTrace, TimeoutAndUnexpectedPacketLines) {
    int timeout = 1;
    // A time-out can be set without a window, so the expiry is traced but posted to nobody.
    AiRegisterEventPostBack(nullptr, 4, &timeout, 0);
    ASSERT_EQ(AiQueueCommand(4, 0, nullptr, nullptr), 1);
    testenv::WriteFile(drive / "AiTrace.Log", "");
    plat::UseTestClock(T0 + 2);
    Tick();
    // The time-out has already ended command 4, so its late response counts as an unexpected
    // packet and is traced as command 0, without length or status.
    Respond(0);
    EXPECT_EQ(TraceLog(), "12/22/26 15:04:07 - Timeout: Command  4\r\n12/22/26 15:04:07 - Receive: Command  0\r\n");
}

TEST_F(CommandTrace, MissingTraceLogIsNotCreated) {
    // The log is removed after the set-up created it. The send must succeed all the same, and
    // tracing must not bring the file back.
    std::remove((drive / "AiTrace.Log").c_str());
    ASSERT_EQ(AiQueueCommand(7, 20, TwentyBytes, nullptr), 1);
    EXPECT_FALSE(testenv::FileExists(drive / "AiTrace.Log"));
}

}  // namespace
}  // namespace cmdtest
