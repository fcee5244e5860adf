// The built-in commands: AiCommand's registration and queuing, the boxes of
// AiCmdResponse for replies that come from the board, and the payload of
// AiSetParaValue.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "commands/command_fixture.h"
#include "support/recording_hooks.h"
#include "support/test_clock.h"

namespace cmdtest {
namespace {

// Drives the built-in commands end to end against a recorded board: a command is issued, its
// packet is compared, a reply is fed in or the test clock is moved on, and the result that reaches
// the window is handed to AiCmdResponse, whose message box is then checked. Recorded writes,
// deliveries and boxes carry the evidence, so a reply must come after its command has been
// written, and a queued command needs a Tick after the one before it has ended. The later tests
// compare the bytes AiSetParaValue puts on the link, both when it sends at once and when it waits
// in the queue.
class Builtin : public CommandChannelTest {
protected:
    // Issues a built-in command, lets the board answer it with reply and
    // returns what reached the window.
    Delivery IssueAndAnswer(int command, const Bytes& reply) {
        HWND previous = nullptr;
        EXPECT_EQ(AiCommand(window, command, &previous), command);
        // The command must be on the link before its reply is fed in, or the reply would have no
        // command to end.
        EXPECT_EQ(board.Writes().back(), CommandPacket(command));
        Receive(reply);
        auto got = Deliveries();
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(got.size(), 1u);
        // The failed expectation above does not stop the test, and back() on an empty vector is
        // undefined, so an empty Delivery is returned instead.
        return got.empty() ? Delivery{} : got.back();
    }

    // GoogleTest builds a new fixture object for each test, so the recorded boxes start empty
    // every time.
    testenv::RecordingPresenter boxes;
};

// ---- AiCommand ------------------------------------------------------------------

TEST_F(Builtin, UnknownCommandShowsSorryAndQueuesNothing) {
    HWND other = OrbexCreateWindow(RecordingProc, nullptr);
    AiRegisterEventPostBack(other, 7, nullptr, 0);
    // A marker that is never used as a window; it shows whether a refused call writes to previous.
    HWND previous = reinterpret_cast<HWND>(0x1234);
    EXPECT_EQ(AiCommand(window, 7, &previous), 0);
    EXPECT_EQ(previous, reinterpret_cast<HWND>(0x1234));
    // The entry still holds the earlier window, so the number is rejected before anything is
    // registered under it.
    EXPECT_EQ(PostBackEntryAt(7).window, other);
    EXPECT_TRUE(board.Writes().empty());
    auto shown = boxes.boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].owner, window);
    EXPECT_EQ(shown[0].text, "Command not implemented");
    EXPECT_EQ(shown[0].caption, "Sorry...");
    EXPECT_EQ(shown[0].style, static_cast<UINT>(OrbexBoxOk));
    // The guard was released: the next call goes ahead.
    EXPECT_EQ(AiCommand(window, CmdHalt, nullptr), CmdHalt);
    OrbexDestroyWindow(other);
}

TEST_F(Builtin, RegistersTheWindowAndHandsBackThePreviousOne) {
    HWND other = OrbexCreateWindow(RecordingProc, nullptr);
    AiRegisterEventPostBack(other, CmdHalt, nullptr, 0);
    HWND previous = nullptr;
    EXPECT_EQ(AiCommand(window, CmdHalt, &previous), CmdHalt);
    EXPECT_EQ(previous, other);
    EXPECT_EQ(PostBackEntryAt(CmdHalt).window, window);
    // An ordinary built-in command is registered with 50, the same number as the default of
    // aiTimeout in Settings; Close gets 5 instead.
    EXPECT_EQ(PostBackEntryAt(CmdHalt).timeout, 50);
    EXPECT_EQ(board.Writes(), std::vector<Bytes>{CommandPacket(CmdHalt)});
    EXPECT_TRUE(boxes.boxes().empty());
    OrbexDestroyWindow(other);
}

TEST_F(Builtin, RefusedQueuingStillRegistersAndReturnsTheNumber) {
    // With the server status at 0 the queue takes no command, yet AiCommand still registers the
    // window and returns the number. A caller therefore cannot tell from the return value whether
    // anything was sent.
    AiSetServerStatus(0, 0);
    EXPECT_EQ(AiCommand(window, CmdVerifySerialComms, nullptr), CmdVerifySerialComms);
    EXPECT_EQ(PostBackEntryAt(CmdVerifySerialComms).window, window);
    EXPECT_TRUE(board.Writes().empty());
}

TEST_F(Builtin, NestedCallOnTheSameThreadIsRefused) {
    // The box of an unknown command is shown while the first call holds the
    // guard; a call from inside it could never see the guard cleared.
    struct Nested {
        HWND window;
        // AiCommand returns 0 for a refusal, so -1 tells a callback that never ran from one that
        // was refused.
        int result = -1;
    } nested{window};
    // The callback runs while the box is up, that is, inside the outer AiCommand. The lambda
    // captures nothing, so its state travels through the context pointer.
    boxes.onShow(
        [](void* context) {
            auto* n = static_cast<Nested*>(context);
            n->result = AiCommand(n->window, CmdHalt, nullptr);
        },
        &nested);
    EXPECT_EQ(AiCommand(window, 7, nullptr), 0);
    EXPECT_EQ(nested.result, 0);
    EXPECT_TRUE(board.Writes().empty());
    // The refusal comes before the registration: the nested call leaves no window under CmdHalt.
    EXPECT_EQ(PostBackEntryAt(CmdHalt).window, nullptr);
    auto lines = ErrorLog();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(testenv::LogText(lines[0]),
              "AiCommand: Cmd 5 refused, a command is already being issued on this thread");
}

TEST_F(Builtin, CallOnAnotherThreadWaitsForTheFirstToFinish) {
    // The first call's box stays up until the test lets it go.
    struct Shared {
        std::promise<void> boxUp;
        std::promise<void> release;
        // Members are initialised in the order they are declared, so release must stand before
        // released. get_future may be called once on a promise; the callback therefore waits on
        // this shared copy.
        std::shared_future<void> released{release.get_future().share()};
    } shared;
    boxes.onShow(
        [](void* context) {
            auto* s = static_cast<Shared*>(context);
            // A promise can be set once. That holds here because command 7 shows a box and the
            // second thread's CmdHalt does not.
            s->boxUp.set_value();
            s->released.wait();
        },
        &shared);
    std::thread first([&] { AiCommand(nullptr, 7, nullptr); });
    // Waiting for the box proves that the first thread holds the guard before the second one
    // starts; otherwise either could get it first.
    shared.boxUp.get_future().wait();
    // Atomic because this thread reads it while the other may be storing its result; -1 means that
    // the call has not returned.
    std::atomic<int> second{-1};
    std::promise<std::thread::id> otherId;
    std::thread other([&] {
        otherId.set_value(std::this_thread::get_id());
        second = AiCommand(nullptr, CmdHalt, nullptr);
    });
    ASSERT_NE(testclock::AwaitBlocked("message", 0, otherId.get_future().get()), 0u) << "no wait for the guard";
    EXPECT_EQ(second.load(), -1);  // still waiting for the guard
    EXPECT_TRUE(board.Writes().empty());
    // This must come before the joins: the first thread waits for it inside the box, and the
    // second waits for the guard that the first holds.
    shared.release.set_value();
    first.join();
    other.join();
    EXPECT_EQ(second.load(), CmdHalt);
    EXPECT_EQ(board.Writes(), std::vector<Bytes>{CommandPacket(CmdHalt)});
}

// ---- Close ----------------------------------------------------------------------

TEST_F(Builtin, CloseTimesOutAfterFiveSecondsAndDestroysTheWindow) {
    HWND closing = OrbexCreateWindow(RecordingProc, nullptr);
    EXPECT_EQ(AiCommand(closing, CmdClose, nullptr), CmdClose);
    EXPECT_EQ(PostBackEntryAt(CmdClose).timeout, 5);
    // Once a Close has been accepted the queue refuses further commands, so the Close packet stays
    // the single write checked below.
    EXPECT_EQ(AiQueueCommand(CmdHalt, 0, nullptr, nullptr), 0);
    EXPECT_EQ(AiCommand(window, CmdHalt, nullptr), CmdHalt);  // registered, not queued
    EXPECT_EQ(board.Writes(), std::vector<Bytes>{CommandPacket(CmdClose)});

    // The limit must be exceeded, not just reached: with a time-out of 5, a tick at T0 + 5
    // delivers nothing and the one at T0 + 6 ends the command.
    plat::UseTestClock(T0 + 5);
    Tick();
    EXPECT_TRUE(Deliveries().empty());
    plat::UseTestClock(T0 + 6);
    Tick();
    auto got = Deliveries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].window, closing);
    EXPECT_EQ(got[0].command, static_cast<WPARAM>(CmdClose));
    EXPECT_EQ(got[0].first, ResultTimeout);

    // The time-out result passed in here is the -7 in the box text. A failed Close still destroys
    // its window once the box has been shown.
    EXPECT_EQ(AiCmdResponse(closing, CmdClose, got[0].first, 0), 1);
    EXPECT_FALSE(OrbexIsWindow(closing));
    auto shown = boxes.boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].owner, closing);
    EXPECT_EQ(shown[0].text, "LORQ response -7");
    EXPECT_EQ(shown[0].caption, "AI Close");
}

TEST_F(Builtin, CloseAnsweredZeroShowsNoBoxAndDestroysTheWindow) {
    HWND closing = OrbexCreateWindow(RecordingProc, nullptr);
    EXPECT_EQ(AiCmdResponse(closing, CmdClose, 0, 0), 1);
    EXPECT_FALSE(OrbexIsWindow(closing));
    EXPECT_TRUE(boxes.boxes().empty());
}

// ---- Responses --------------------------------------------------------------------

struct ResponseCase {
    // Becomes the last part of the generated test name, so it must be unique in the list and hold
    // no spaces or punctuation.
    const char* name;
    int command;
    Bytes reply;  // the board's packet
    const char* text;
    const char* caption;
};

class BuiltinResponse : public Builtin, public ::testing::WithParamInterface<ResponseCase> {};

// One exchange per case: the command and first result of the delivery are passed back to
// AiCmdResponse as an application would do. Unlike Close, these responses leave the window alive.
TEST_P(BuiltinResponse, ShowsTheBoxOwnedByTheWindow) {
    const ResponseCase& c = GetParam();
    Delivery d = IssueAndAnswer(c.command, c.reply);
    EXPECT_EQ(d.command, static_cast<WPARAM>(c.command));
    AiCmdResponse(window, static_cast<int>(d.command), d.first, 0);
    auto shown = boxes.boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].owner, window);
    EXPECT_EQ(shown[0].text, c.text);
    EXPECT_EQ(shown[0].caption, c.caption);
    EXPECT_EQ(shown[0].style, static_cast<UINT>(OrbexBoxOk));
    EXPECT_TRUE(OrbexIsWindow(window));
}

Bytes Reply(int status, const Bytes& data) { return testbackend::ExtendedPacket(CommandChannel, status, data); }
Bytes Status(int status) { return testbackend::NormalPacket(CommandChannel, status, 0); }

// A serial report is two signed 16-bit baud rates, low byte first, and a byte of device bits.
// 0x80, 0x25 is 0x2580, or 9600, and 0x00, 0x80 reads as -32768. Device byte 0x13 has bits 0x01,
// 0x02 and 0x10 set and gives three lines. A version text ends at its first zero, so the 'x' after
// it is not shown.
INSTANTIATE_TEST_SUITE_P(
    Replies, BuiltinResponse,
    ::testing::Values(
        ResponseCase{"Halted", CmdHalt, Status(0), "...Halted", "Halt"},
        ResponseCase{"HaltFailed", CmdHalt, Status(3), "LORQ response 3", "Halt"},
        ResponseCase{"BootFileVersion", CmdBootFileVersion, Reply(0, {'V', '2', '.', '1', 0, 'x'}), "V2.1",
                     "Boot File Version"},
        ResponseCase{"BootFileVersionFailed", CmdBootFileVersion, Status(255), "LORQ response 255",
                     "Boot File Version"},
        ResponseCase{"SerialNoDevices", CmdVerifySerialComms, Reply(0, {0x2C, 0x01, 0x2C, 0x01, 0x00}),
                     "Comm 1 Baud Rate: 300\nComm 2 Baud Rate: 300\n\nNo inlet devices detected",
                     "Verify Serial Comms"},
        ResponseCase{"SerialSomeDevices", CmdVerifySerialComms, Reply(0, {0x80, 0x25, 0x00, 0x4B, 0x13}),
                     "Comm 1 Baud Rate: 9600\nComm 2 Baud Rate: 19200\n\nKV4100 or RANZ GC detected"
                     "\nTL2740 with Brix controller detected\nQ310R autosampler detected",
                     "Verify Serial Comms"},
        // Unused bits 0x08, 0x40, 0x80 alone list nothing.
        ResponseCase{"SerialUnusedBits", CmdVerifySerialComms, Reply(0, {0x00, 0x80, 0xFF, 0xFF, 0xC8}),
                     "Comm 1 Baud Rate: -32768\nComm 2 Baud Rate: -1\n\nNo inlet devices detected",
                     "Verify Serial Comms"},
        ResponseCase{"SerialFailed", CmdVerifySerialComms, Status(9), "LORQ response 9", "Verify Serial Comms"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Builtin, SerialReportWithEveryDeviceIsShownWhole) {
    Delivery d = IssueAndAnswer(CmdVerifySerialComms, Reply(0, {0x00, 0x80, 0x00, 0x80, 0xFF}));
    AiCmdResponse(window, static_cast<int>(d.command), d.first, 0);
    const std::string expected =
        "Comm 1 Baud Rate: -32768\nComm 2 Baud Rate: -32768\n"
        "\nKV4100 or RANZ GC detected\nTL2740 with Brix controller detected\nTL2740 with RS232 detected"
        "\nQ310R autosampler detected\nOstrel robot controller  detected";
    // This is the longest report possible: both rates take the six characters of -32768 and all
    // five device lines appear. A text buffer for it needs 203 bytes with the terminator.
    ASSERT_EQ(expected.size(), 202u);
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].text, expected);
}

// The serial-comms report and the version asked back to back: the version's
// reply arrives before the application turns the report into its box, and
// must not overwrite it.
TEST_F(Builtin, EachBuiltinKeepsItsOwnReplyWhileAnotherIsAnswered) {
    EXPECT_EQ(AiCommand(window, CmdVerifySerialComms, nullptr), CmdVerifySerialComms);
    // The first command is still unanswered, so this one waits in the queue until the Tick after
    // the first reply sends it.
    EXPECT_EQ(AiCommand(window, CmdBootFileVersion, nullptr), CmdBootFileVersion);
    Receive(Reply(0, {0x80, 0x25, 0x80, 0x25, 0x00}));
    Tick();
    ASSERT_EQ(board.Writes().back(), CommandPacket(CmdBootFileVersion));
    Receive(Reply(0, {'V', '2', '.', '1', 0}));
    Tick();
    ASSERT_EQ(Deliveries().size(), 2u);
    // Both replies are in before either box is made, so a buffer shared between the commands would
    // show the version's bytes as baud rates here.
    AiCmdResponse(window, CmdVerifySerialComms, 0, 0);
    AiCmdResponse(window, CmdBootFileVersion, 0, 0);
    auto shown = boxes.boxes();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].text, "Comm 1 Baud Rate: 9600\nComm 2 Baud Rate: 9600\n\nNo inlet devices detected");
    EXPECT_EQ(shown[1].text, "V2.1");
}

TEST_F(Builtin, TimedOutResponseShowsTheNumber) {
    EXPECT_EQ(AiCommand(window, CmdBootFileVersion, nullptr), CmdBootFileVersion);
    // One second past the limit of 50, since a command times out when its limit has been exceeded.
    plat::UseTestClock(T0 + 51);
    Tick();
    auto got = Deliveries();
    ASSERT_EQ(got.size(), 1u);
    AiCmdResponse(window, static_cast<int>(got[0].command), got[0].first, 0);
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].text, "LORQ response -7");
    EXPECT_EQ(boxes.boxes()[0].caption, "Boot File Version");
}

TEST_F(Builtin, OversizeBootFileVersionIsCutToTheBuffer) {
    // 150 bytes without a zero: the link keeps what fits in the 100-byte
    // buffer and drops the packet as corrupt, which ends the command; the
    // next tick delivers it.
    EXPECT_EQ(AiCommand(window, CmdBootFileVersion, nullptr), CmdBootFileVersion);
    Receive(Reply(0, Bytes(150, 'v')));
    Tick();
    auto got = Deliveries();
    ASSERT_EQ(got.size(), 1u);
    // The status stays 0 although the packet was dropped, so the cut text is shown as a version
    // and not as a failure.
    EXPECT_EQ(got[0].first, 0);
    AiCmdResponse(window, CmdBootFileVersion, got[0].first, 0);
    ASSERT_EQ(boxes.boxes().size(), 1u);
    // 99 characters and the terminator fill the 100-byte buffer.
    EXPECT_EQ(boxes.boxes()[0].text, std::string(99, 'v'));
}

TEST_F(Builtin, UnknownResponseIsNotRecognised) {
    EXPECT_EQ(AiCmdResponse(window, 28, 0, 0), OrbexIdOk);
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].text, "Command not recognised");
    EXPECT_EQ(boxes.boxes()[0].caption, "Sorry...");
    EXPECT_EQ(boxes.boxes()[0].owner, window);
}

// ---- AiSetParaValue -----------------------------------------------------------------

struct ParaCase {
    const char* name;
    int firstCode;
    int secondCode;
    const char* text;
    int32_t value;
    Bytes payload;
};

class ParaValue : public CommandChannelTest, public ::testing::WithParamInterface<ParaCase> {};

TEST_P(ParaValue, SendsCommand28WithTheEightBytePayload) {
    const ParaCase& c = GetParam();
    EXPECT_EQ(AiSetParaValue(c.firstCode, c.secondCode, c.text, c.value), 1);
    // Compares the written bytes as one run, so the test does not depend on how the packet is
    // divided into writes.
    EXPECT_EQ(board.WrittenBytes(), testbackend::ExtendedPacket(CommandChannel, CmdSetParaValue, c.payload));
}

// Bytes 0 and 1 hold the codes, 2 and 3 the first two characters with zero for a missing one, and
// 4 to 7 the value, low byte first: 500 is 0x1F4, sent as F4 01 00 00. For 0x1FF the low byte FF
// goes to byte 0, and its high byte 01 joins the second code 02 to make 03.
INSTANTIATE_TEST_SUITE_P(
    Payloads, ParaValue,
    ::testing::Values(
        ParaCase{"TwoLetters", 3, 2, "AB", 500, {0x03, 0x02, 0x41, 0x42, 0xF4, 0x01, 0x00, 0x00}},
        ParaCase{"OneLetter", 3, 2, "A", 500, {0x03, 0x02, 0x41, 0x00, 0xF4, 0x01, 0x00, 0x00}},
        ParaCase{"EmptyText", 3, 2, "", 500, {0x03, 0x02, 0x00, 0x00, 0xF4, 0x01, 0x00, 0x00}},
        ParaCase{"LongText", 3, 2, "ABCDEF", 500, {0x03, 0x02, 0x41, 0x42, 0xF4, 0x01, 0x00, 0x00}},
        // The first code's bits 8..14 merge with the second code in byte 1.
        ParaCase{"WideFirstCode", 0x1FF, 2, "AB", 500, {0xFF, 0x03, 0x41, 0x42, 0xF4, 0x01, 0x00, 0x00}},
        // Only the low 16 bits of each code's slot count.
        ParaCase{"HighSlotBitsIgnored", 0x70003, 0x50002, "AB", 1, {0x03, 0x02, 0x41, 0x42, 1, 0, 0, 0}},
        ParaCase{"NegativeValue", 1, 0, "AB", -2, {0x01, 0x00, 0x41, 0x42, 0xFE, 0xFF, 0xFF, 0xFF}}),
    [](const auto& info) { return std::string(info.param.name); });

class ParaValueRules : public CommandChannelTest {};

// The sign is taken from the low 16 bits, so 0x8000 counts as negative. A negative first code
// returns 1 and a negative second code returns 0; neither sends or queues anything, so 1 does not
// prove that a packet went out.
TEST_F(ParaValueRules, NegativeCodeSendsNothing) {
    EXPECT_EQ(AiSetParaValue(-1, 2, "AB", 5), 1);
    EXPECT_EQ(AiSetParaValue(0x8000, 2, "AB", 5), 1);  // bit 15 of the low half
    EXPECT_EQ(AiSetParaValue(3, -2, "AB", 5), 0);
    EXPECT_TRUE(board.Writes().empty());
    EXPECT_EQ(QueueLength(), 0u);
}

TEST_F(ParaValueRules, QueuedBehindACommandKeepsItsPayload) {
    ASSERT_EQ(AiQueueCommand(CmdHalt, 0, nullptr, nullptr), 1);
    {
        // The text lives in this block and is overwritten before it ends, while the command is
        // still queued. The payload must have been built from it during the call, not when the
        // packet is sent.
        char text[3] = "AB";
        ASSERT_EQ(AiSetParaValue(3, 2, text, 500), 1);
        text[0] = text[1] = 'Z';
    }
    // The length counts waiting commands; the unanswered CmdHalt is not among them.
    EXPECT_EQ(QueueLength(), 1u);
    Respond(0);
    // Drops the CmdHalt packet from the record, so the three writes counted below belong to the
    // queued command alone.
    board.ClearWrites();
    Tick();
    auto writes = board.Writes();
    ASSERT_EQ(writes.size(), 3u);
    // The second byte of the header carries the command number; the payload follows as a write of
    // its own.
    EXPECT_EQ(writes[0][1], CmdSetParaValue);
    EXPECT_EQ(writes[1], (Bytes{0x03, 0x02, 0x41, 0x42, 0xF4, 0x01, 0x00, 0x00}));
}

}  // namespace
}  // namespace cmdtest
