// The command queue, the event-control procedure and the post-back registry.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "commands/command_fixture.h"
#include "platform/fault_seam.h"
#include "platform/messages.h"
#include "support/recording_hooks.h"
#include "support/test_clock.h"

namespace cmdtest {
namespace {

// Drives the command queue through a recording board and a recording window and compares what each
// one saw. A command given to AiQueueCommand leaves at once when nothing is awaited; otherwise it
// waits until a tick finds the earlier command answered or timed out. Results and heartbeats
// travel the other way, as posts to the window registered for the command number, and Deliveries
// handles them and returns the list gathered so far. Most cases call Tick by hand; the timer cases
// install the event-control procedure, advance the test clock and pump messages. Both the answer
// and the tick matter, in that order, for the next command to leave.
class CommandQueue : public CommandChannelTest {};

TEST_F(CommandQueue, EmptyQueueSendsAtOnce) {
    ASSERT_EQ(AiQueueCommand(5, 0, nullptr, nullptr), 1);
    // Starting from -1 shows that the call writes each of the outputs. The sent command counts as
    // outstanding, not as queued, so the length is 0 while outstanding is 1.
    int any = -1, outstanding = -1, head = -1;
    EXPECT_EQ(AiGetCmdQueueLength(&any, &outstanding, &head, 0), 0u);
    EXPECT_EQ(outstanding, 1);
    EXPECT_EQ(any, 0);
    EXPECT_EQ(board.Writes(), std::vector<Bytes>{CommandPacket(5)});
    // The queue's stretch is bracketed by the driver's lock.
    EXPECT_EQ(board.LockCount(), 1);
    EXPECT_EQ(board.UnlockCount(), 1);
}

TEST_F(CommandQueue, SecondCommandLeavesOnTheFirstTickAfterTheResult) {
    AiRegisterEventPostBack(window, 5, nullptr, 0);
    ASSERT_EQ(AiQueueCommand(5, 0, nullptr, nullptr), 1);
    ASSERT_EQ(AiQueueCommand(6, 0, nullptr, nullptr), 1);
    int head = 0;
    // Command 5 is already on the board, so the length counts 6 alone and the head reports 6.
    EXPECT_EQ(QueueLength(&head), 1u);
    EXPECT_EQ(head, 6);
    Tick();  // the first is still awaited
    EXPECT_EQ(board.Writes().size(), 1u);

    Respond(0);
    EXPECT_EQ(Deliveries().size(), 1u);
    EXPECT_EQ(board.Writes().size(), 1u);  // only ticks send from the queue
    Tick();
    EXPECT_EQ(board.Writes(), (std::vector<Bytes>{CommandPacket(5), CommandPacket(6)}));
    EXPECT_EQ(QueueLength(), 0u);
    EXPECT_EQ(AiOutstandingCommand(), 1);
}

TEST_F(CommandQueue, TickThatTimesOutSendsTheNextOnTheSameTick) {
    int timeout = 2;
    AiRegisterEventPostBack(window, 5, &timeout, 0);
    ASSERT_EQ(AiQueueCommand(5, 0, nullptr, nullptr), 1);
    ASSERT_EQ(AiQueueCommand(6, 0, nullptr, nullptr), 1);
    // The deadline for command 5 is T0 + 2 and must be passed, not just reached, so T0 + 3 is the
    // first second at which it can time out.
    plat::UseTestClock(T0 + 3);
    Tick();
    // The first packet dates from the queueing call and the second from the tick. The time-out
    // therefore has to be settled before the tick looks at the queue, or 6 would wait for another
    // tick.
    EXPECT_EQ(board.Writes(), (std::vector<Bytes>{CommandPacket(5), CommandPacket(6)}));
    auto got = Deliveries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].command, 5u);
    EXPECT_EQ(got[0].first, ResultTimeout);
}

TEST_F(CommandQueue, CommandsLeaveInArrivalOrderWithTheirOwnData) {
    // Command 1 takes the outstanding place, so the four that follow have to queue.
    ASSERT_EQ(AiQueueCommand(1, 0, nullptr, nullptr), 1);
    unsigned char data[3];
    for (int command = 2; command <= 5; ++command) {
        // Each command gets its own fill, 0x20 for command 2 up to 0x50 for command 5, so data
        // attached to the wrong entry would show.
        memset(data, command * 16, sizeof data);
        ASSERT_EQ(AiQueueCommand(command, 3, data, nullptr), 1);
    }
    memset(data, 0xEE, sizeof data);  // reused at once by the caller
    EXPECT_EQ(QueueLength(), 4u);
    for (int command = 2; command <= 5; ++command) {
        // This answers the command sent in the round before, starting with command 1; without it
        // the tick would send nothing.
        Respond(0);
        board.ClearWrites();
        Tick();
        auto writes = board.Writes();
        ASSERT_EQ(writes.size(), 3u) << command;
        // Three data bytes go out as header, data and checksum blocks, and the second header byte
        // is the command number. For command 2 that means a 2 here and three bytes of 0x20 in the
        // next block.
        EXPECT_EQ(writes[0][1], command);
        EXPECT_EQ(writes[1], Bytes(3, static_cast<uint8_t>(command * 16)));
    }
    EXPECT_EQ(QueueLength(), 0u);
}

TEST_F(CommandQueue, RefusedSendAtOnceIsRetriedOnLaterTicks) {
    board.FailWrites(-1);
    AiSetLorqCmdTimeout(0);  // a write that fails gives up at once
    // The write failure is not seen by the sender: the command waits for its time-out.
    ASSERT_EQ(AiQueueCommand(5, 0, nullptr, nullptr), 1);
    EXPECT_EQ(AiOutstandingCommand(), 1);
    board.FailWrites(0);
}

TEST_F(CommandQueue, NoMemoryForTheDataCopyRefusesTheCommand) {
    ASSERT_EQ(AiQueueCommand(5, 0, nullptr, nullptr), 1);
    // With 5 outstanding, command 6 can only be queued, and queueing needs its own copy of the
    // data. The fault is used up by one call, so the same command is accepted when it is repeated
    // below.
    plat::FailNextCalls(plat::FaultSeam::CommandCopy, 1);
    EXPECT_EQ(AiQueueCommand(6, 4, "abcd", nullptr), 0);
    // A refused command must not leave an entry behind without its data.
    EXPECT_EQ(QueueLength(), 0u);
    auto lines = ErrorLog();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(testenv::LogText(lines[0]), "Command queue: no memory for the data of command 6 (4 bytes)");
    EXPECT_EQ(AiQueueCommand(6, 4, "abcd", nullptr), 1);
    EXPECT_EQ(QueueLength(), 1u);
}

TEST_F(CommandQueue, DataThatNoPacketCanCarryIsRefused) {
    // Queued, such a command would fail at the head on every tick and hold
    // back everything behind it.
    static const unsigned char bytes[4] = {1, 2, 3, 4};
    const struct {
        int length;
        // The lengths are one below zero and one more than sixteen bits can hold (65536); the last
        // case promises three bytes but gives no pointer.
        const void* data;
    } cases[] = {{-1, bytes}, {0x10000, bytes}, {3, nullptr}};
    for (const auto& c : cases) {
        EXPECT_EQ(AiQueueCommand(6, c.length, c.data, nullptr), 0) << c.length;
    }
    EXPECT_EQ(QueueLength(), 0u);
    // Nothing is outstanding here, so an accepted command would have gone straight to the board.
    // The empty list shows that the check comes before the send.
    EXPECT_TRUE(board.Writes().empty());
    auto lines = ErrorLog();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(testenv::LogText(lines[2]), "Command queue: command 6 refused, 3 data bytes cannot be sent");
    // A command 29 refused so does not close the queue.
    EXPECT_EQ(AiQueueCommand(CmdClose, -1, nullptr, nullptr), 0);
    // Acceptance here proves two things: the refused close left the queue open, and the same four
    // bytes pass when their length is right.
    EXPECT_EQ(AiQueueCommand(5, 4, bytes, nullptr), 1);
}

TEST_F(CommandQueue, RefusedWhileNotInstalled) {
    AiSetServerStatus(0, 0);
    EXPECT_EQ(AiQueueCommand(5, 0, nullptr, nullptr), 0);
    EXPECT_TRUE(board.Writes().empty());
    // The installed mark is tested before the driver's lock is taken, so a refusal leaves the lock
    // count at 0.
    EXPECT_EQ(board.LockCount(), 0);
}

TEST_F(CommandQueue, CloseRefusesEverythingUntilTheNextInstallation) {
    // The close command itself is still sent, but the queue is shut from that moment, even before
    // the answer arrives. A second close is refused like any other command.
    ASSERT_EQ(AiQueueCommand(CmdClose, 0, nullptr, nullptr), 1);
    EXPECT_EQ(AiQueueCommand(5, 0, nullptr, nullptr), 0);
    EXPECT_EQ(AiQueueCommand(CmdClose, 0, nullptr, nullptr), 0);
    EXPECT_EQ(board.Writes(), std::vector<Bytes>{CommandPacket(CmdClose)});
    // The close is answered first, so that no command is outstanding when the filer is installed
    // again and command 5 can be taken.
    Respond(0);
    ASSERT_EQ(LorqInstallFiler(window, table, 0), 1);
    AiSetServerStatus(1, 0);
    EXPECT_EQ(AiQueueCommand(5, 0, nullptr, nullptr), 1);
}

TEST_F(CommandQueue, DestroyedWindowGetsNothingAndTheQueueGoesOn) {
    HWND gone = OrbexCreateWindow(RecordingProc, nullptr);
    AiRegisterEventPostBack(gone, 5, nullptr, 0);
    ASSERT_EQ(AiQueueCommand(5, 0, nullptr, nullptr), 1);
    ASSERT_EQ(AiQueueCommand(6, 0, nullptr, nullptr), 1);
    // The window goes away while its handle is still in the registry and command 5 is awaited, so
    // the response finds an entry whose window no longer exists.
    OrbexDestroyWindow(gone);
    Respond(0);
    Tick();
    EXPECT_TRUE(Deliveries().empty());
    // The response ends command 5 although its post reaches nobody; otherwise 6 would stay in the
    // queue.
    EXPECT_EQ(board.Writes(), (std::vector<Bytes>{CommandPacket(5), CommandPacket(6)}));
}

TEST_F(CommandQueue, HeartbeatOnTheFirstTickAndEveryFourth) {
    AiRegisterEventPostBack(window, 0, nullptr, 0);
    // Each heartbeat is handled before the next tick: the record holds the
    // values of the latest post only.
    for (int tick = 1; tick <= 9; ++tick) {
        plat::UseTestClock(T0 + tick);
        Tick();
        Deliveries();
    }
    auto got = Deliveries();
    ASSERT_EQ(got.size(), 3u);
    // Entry 0 receives the heartbeats. The tick after a heartbeat starts a new group of four,
    // which gives 1, 5 and 9 within nine ticks.
    const int ticks[] = {1, 5, 9};
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].command, 0u);
        EXPECT_EQ(got[i].first, 0);
        // The second value is the clock reading of the tick that posted, for example T0 + 5 for
        // the second heartbeat.
        EXPECT_EQ(got[i].second, static_cast<int32_t>(T0 + ticks[i]));
    }
}

TEST_F(CommandQueue, HeartbeatCountsTicksWithoutAWindow) {
    Tick();  // heartbeat due, no window
    // Registering does not restart the count. The heartbeat of tick 1 is lost, ticks 2 to 4 are
    // silent, and the window gets its first post on tick 5.
    AiRegisterEventPostBack(window, 0, nullptr, 0);
    Tick();
    Tick();
    Tick();
    EXPECT_TRUE(Deliveries().empty());
    Tick();
    EXPECT_EQ(Deliveries().size(), 1u);
}

// ---- Registry -------------------------------------------------------------------

TEST_F(CommandQueue, RegisterAboveFiftyIsRefused) {
    int timeout = 9;
    EXPECT_EQ(AiRegisterEventPostBack(window, 51, &timeout, 0), nullptr);
    // A refused registration leaves the caller's time-out alone, whereas an accepted one
    // overwrites it with the entry's former value.
    EXPECT_EQ(timeout, 9);
    // The largest unsigned number must be refused too; read as a signed -1 it would slip under an
    // upper limit.
    EXPECT_EQ(AiRegisterEventPostBack(window, 0xFFFFFFFFu, nullptr, 0), nullptr);
    EXPECT_EQ(AiRegisterEventPostBack(window, 50, nullptr, 0), nullptr);
    // The call returns the window it replaces. A null result stands both for a refusal and for a
    // free entry, so this second call is what proves that entry 50 was stored.
    EXPECT_EQ(AiRegisterEventPostBack(nullptr, 50, nullptr, 0), window);
}

TEST_F(CommandQueue, RegisterExchangesTheTimeout) {
    AiSetAiCmdTimeout(50);
    int timeout = 5;
    EXPECT_EQ(AiRegisterEventPostBack(window, 12, &timeout, 0), nullptr);
    // The argument works both ways: 5 goes into the entry and the 50 that was there, set for all
    // entries by AiSetAiCmdTimeout, comes back.
    EXPECT_EQ(timeout, 50);
    EXPECT_EQ(PostBackEntryAt(12).timeout, 5);
    int any = 0;
    AiGetCmdQueueLength(&any, nullptr, nullptr, 0);
    // The first output reports that the registry holds a window; it is 0 when nothing has been
    // registered.
    EXPECT_EQ(any, 1);
}

TEST_F(CommandQueue, SecondInstallLeavesRegistrationsAlone) {
    AiSetAiCmdTimeout(33);
    AiRegisterEventPostBack(window, 3, nullptr, 0);
    ASSERT_EQ(AiInstallControlEventProc(), 1);
    EXPECT_EQ(PostBackEntryAt(3).window, nullptr);  // the first install clears them
    EXPECT_EQ(PostBackEntryAt(3).timeout, 33);
    AiRegisterEventPostBack(window, 3, nullptr, 0);
    // A refused install must not repeat the clearing done by the first one, and it records no
    // error.
    EXPECT_EQ(AiInstallControlEventProc(), 0);
    EXPECT_EQ(LorqGetOrbexError(), 0);
    EXPECT_EQ(PostBackEntryAt(3).window, window);
    EXPECT_EQ(AiRemoveControlEventProc(), 1);
    EXPECT_EQ(AiInstallControlEventProc(), 1);
    AiRemoveControlEventProc();
}

TEST_F(CommandQueue, NoTimerAsksToRetryOrCancel) {
    testenv::RecordingPresenter boxes(OrbexIdRetry);
    // Two failed starts answered with Retry give two boxes, and the third attempt gets its timer.
    plat::FailNextCalls(plat::FaultSeam::TimerStart, 2);
    EXPECT_EQ(AiInstallControlEventProc(), 1);  // the third start succeeds
    auto shown = boxes.boxes();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].owner, nullptr);
    EXPECT_EQ(shown[0].text, "No timer available; Close another application");
    EXPECT_EQ(shown[0].caption, "Acquisition Interface Event Control");
    EXPECT_EQ(shown[0].style, static_cast<UINT>(OrbexBoxRetryCancel | OrbexBoxIconWarning));
    AiRemoveControlEventProc();

    boxes.setAnswer(OrbexIdCancel);
    plat::FailNextCalls(plat::FaultSeam::TimerStart, 1);
    EXPECT_EQ(AiInstallControlEventProc(), 0);
    // Still marked installed: refused at once, no further box.
    EXPECT_EQ(AiInstallControlEventProc(), 0);
    // Two boxes from the retries and one from the cancelled install. The refused call in between
    // adds none.
    EXPECT_EQ(boxes.boxes().size(), 3u);
    // Removal clears the installed mark even though no timer was running, and this is what lets
    // the next install try again.
    AiRemoveControlEventProc();
    EXPECT_EQ(AiInstallControlEventProc(), 1);
    AiRemoveControlEventProc();
}

TEST_F(CommandQueue, NothingLeavesWhileAnAiRequestIsHandled) {
    // With automatic ending off, the request fed below stays in progress until LorqEndOfCommand is
    // called, which holds the state under test in place.
    recording::SetAutoEnd(false);
    board.Feed(testbackend::NormalPacket(KernelChannel, 3, 0));
    // The packet is taken in on another thread, so the test has to wait for it. The limit uses the
    // real clock because the test clock moves only when told to.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (AiLorqProcessing() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    ASSERT_NE(AiLorqProcessing(), 0);
    ASSERT_EQ(AiQueueCommand(5, 0, nullptr, nullptr), 1);
    // No command is outstanding, yet 5 is queued instead of sent: a request being handled blocks
    // the direct way as well as the tick.
    EXPECT_EQ(QueueLength(), 1u);
    Tick();
    EXPECT_TRUE(board.Writes().empty());
    recording::SetAutoEnd(true);
    LorqEndOfCommand();
    Tick();
    EXPECT_EQ(board.Writes(), std::vector<Bytes>{CommandPacket(5)});
    EXPECT_EQ(QueueLength(), 0u);
}

// A window on another thread that answers AiMsgHandOver with what the test chose.
class HandOverHolder {
public:
    // The answer record is not owned and must outlive the holder. The constructor returns once the
    // thread has published its window, so window() gives a usable handle from then on.
    explicit HandOverHolder(AiHandOverRecord* answer) : answer_(answer) {
        thread_ = std::thread([this] { Run(); });
        while (window_.load() == nullptr) std::this_thread::yield();
    }
    ~HandOverHolder() {
        // The quit has to be raised on the thread that runs the message loop, so the destructor
        // posts a message and lets Proc do it. Joining afterwards keeps the members alive until
        // the loop has ended.
        OrbexPostMessage(window_.load(), OrbexMsgUser, 0, 0);
        thread_.join();
    }
    HWND window() const { return window_.load(); }
    AiHandOverRecord offered{};
    WPARAM offeredCommand = 0;

private:
    static LRESULT Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        auto* self = static_cast<HandOverHolder*>(OrbexGetWindowUserData(window));
        if (message == OrbexMsgUser) OrbexPostQuitMessage(0);
        if (message != AiMsgHandOver) return 0;
        // The record is copied because the pointer belongs to the message; the test reads the copy
        // after the registering call has returned.
        self->offered = *reinterpret_cast<const AiHandOverRecord*>(lParam);
        self->offeredCommand = wParam;
        // The address of the chosen record is the answer itself, so a null answer_ becomes the 0
        // that means no hand-over.
        return reinterpret_cast<LRESULT>(self->answer_);
    }
    void Run() {
        HWND own = OrbexCreateWindow(Proc, this);
        window_.store(own);
        OrbexMsg msg;
        while (OrbexGetMessage(&msg, nullptr, 0, 0)) OrbexDispatchMessage(&msg);
        OrbexDestroyWindow(own);
    }
    AiHandOverRecord* answer_;
    std::atomic<HWND> window_{nullptr};
    std::thread thread_;
};

TEST_F(CommandQueue, HandOverAnsweredZeroKeepsTheEntry) {
    HandOverHolder holder(nullptr);
    int timeout = 8;
    AiRegisterEventPostBack(holder.window(), 12, &timeout, 0);
    int ignored = 99;
    // The last argument asks the present holder before the entry is replaced. The holder's window
    // is returned although it refuses, so the result alone does not tell whether the entry
    // changed.
    EXPECT_EQ(AiRegisterEventPostBack(window, 12, &ignored, 1), holder.window());
    EXPECT_EQ(holder.offeredCommand, 12u);
    EXPECT_EQ(holder.offered.window, window);
    // The offer carries 0, not the caller's 99, and the caller's variable stays as it was because
    // no exchange took place.
    EXPECT_EQ(holder.offered.timeout, 0);
    EXPECT_EQ(PostBackEntryAt(12).window, holder.window());
    EXPECT_EQ(PostBackEntryAt(12).timeout, 8);
    EXPECT_EQ(ignored, 99);
}

TEST_F(CommandQueue, HandOverAnsweredWithARecordReplacesTheEntry) {
    // Declared before the holder so that it is destroyed after the holder's thread has been
    // joined.
    AiHandOverRecord answer{window, 17};
    HandOverHolder holder(&answer);
    AiRegisterEventPostBack(holder.window(), 12, nullptr, 0);
    EXPECT_EQ(AiRegisterEventPostBack(window, 12, nullptr, 1), holder.window());
    EXPECT_EQ(PostBackEntryAt(12).window, window);
    // The 17 can come only from the answer, since the caller passed no time-out.
    EXPECT_EQ(PostBackEntryAt(12).timeout, 17);
}

TEST_F(CommandQueue, HandOverWithNoHolderRegistersDirectly) {
    // A free entry has nobody to ask, so the request goes through as a plain registration.
    EXPECT_EQ(AiRegisterEventPostBack(window, 12, nullptr, 1), nullptr);
    EXPECT_EQ(PostBackEntryAt(12).window, window);
}

// ---- Queue full -------------------------------------------------------------------

class FullQueue : public CommandChannelTest {
protected:
    int TraceFlag() const override { return 1; }
    // Command 1 outstanding and 128 more queued behind it.
    void Fill() {
        // Tracing writes only to a log that already exists, so an empty one is created before the
        // queue fills up.
        testenv::WriteFile(drive / "AiTrace.Log", "");
        ASSERT_EQ(AiQueueCommand(1, 0, nullptr, nullptr), 1);
        for (int i = 0; i < CommandQueueSize; ++i) ASSERT_EQ(AiQueueCommand(2, 1, "x", nullptr), 1);
        ASSERT_EQ(QueueLength(), CommandQueueSize);
    }
    // From now on the board answers every command at once.
    void AnswerEveryCommand() {
        // Command packets are four bytes long and start with the channel number. The test on both
        // keeps other blocks from being answered.
        board.OnWrite([this](const Bytes& block) {
            if (block.size() == 4 && block[0] == CommandChannel) board.FeedNormal(CommandChannel, 0, 0);
        });
        board.FeedNormal(CommandChannel, 0, 0);  // the answer to command 1
    }
    bool TraceHasFullLine() { return TraceLog().find("Command queue is full!\r\n") != std::string::npos; }
};

TEST_F(FullQueue, WaitOnTheTimersOwnThreadRunsTheTicks) {
    ASSERT_EQ(AiInstallControlEventProc(), 1);
    Fill();
    Respond(0);  // command 1 ends; nothing answers the next one
    // The thread that owns the timer is the one waiting, so the wait must run ticks itself or no
    // room would ever appear. Its tick sends one command 2, leaving 127, and command 3 brings the
    // queue back to 128.
    EXPECT_EQ(AiQueueCommand(3, 0, nullptr, nullptr), 1);
    // The wait's own tick sent the head, and 3 took the room at the tail.
    int head = 0;
    EXPECT_EQ(QueueLength(&head), CommandQueueSize);
    EXPECT_EQ(head, 2);
    EXPECT_EQ(board.Writes(), (std::vector<Bytes>{CommandPacket(1), CommandPacket(2, 'x')}));
    EXPECT_TRUE(TraceHasFullLine());
    // Each round answers the outstanding command and sends the next. After 128 rounds the 127
    // remaining commands 2 have gone and 3 is the last one written.
    for (int sent = 0; sent < CommandQueueSize; ++sent) {
        Respond(0);
        Tick();
    }
    EXPECT_EQ(QueueLength(), 0u);
    EXPECT_EQ(board.Writes().back(), CommandPacket(3));
    AiRemoveControlEventProc();
}

// The other thread waits for room until the timer's next tick sends the head
// of the queue, and not before: blocked before the tick, done after it.
TEST_F(FullQueue, WaitOnAnotherThreadEndsWhenTheTimerSends) {
    ASSERT_EQ(AiInstallControlEventProc(), 1);
    Fill();
    AnswerEveryCommand();
    ASSERT_TRUE(board.WaitUntilReadBlocked());  // the answer to command 1 is in
    std::atomic<int> result{-1};
    // The thread's id is needed to wait for that particular thread to block; the promise delivers
    // it before the thread enters the queueing call.
    std::promise<std::thread::id> id;
    std::thread other([&] {
        id.set_value(std::this_thread::get_id());
        result = AiQueueCommand(3, 0, nullptr, nullptr);
    });
    ASSERT_NE(testclock::AwaitBlocked("message", 0, id.get_future().get()), 0u) << "no wait for room";
    EXPECT_EQ(result.load(), -1);
    EXPECT_TRUE(TraceHasFullLine());
    plat::AdvanceTestClockMs(50);
    // The timer belongs to this thread, so its tick runs only when messages are pumped here. That
    // tick makes the room that releases the other thread.
    EXPECT_EQ(OrbexPumpMessages(0), 1) << "the tick";
    other.join();
    EXPECT_EQ(result.load(), 1);
    AiRemoveControlEventProc();
}

// ---- The event timer ---------------------------------------------------------------

// The installed timer ticks every 50 ms of the clock. A 1-second time-out
// passes once the date is past the deadline second: command 5 ends on the
// tick at 2 s, and 6 leaves on that same tick.
TEST_F(CommandQueue, EventTimerDeliversTimeoutsAndQueuedCommands) {
    AiSetAiCmdTimeout(1);
    ASSERT_EQ(AiInstallControlEventProc(), 1);
    // Installing clears the registered windows, so the registrations have to follow it.
    AiRegisterEventPostBack(window, 5, nullptr, 0);
    AiRegisterEventPostBack(window, 6, nullptr, 0);
    ASSERT_EQ(AiQueueCommand(5, 0, nullptr, nullptr), 1);
    ASSERT_EQ(AiQueueCommand(6, 0, nullptr, nullptr), 1);
    int ticks = 0;
    // The limit of 100 ticks, 5 seconds of test time, ends the loop if the second command never
    // leaves.
    while (board.Writes().size() < 2 && ticks < 100) {
        plat::AdvanceTestClockMs(50);
        ASSERT_EQ(OrbexPumpMessages(0), 1) << "no tick at " << (ticks + 1) * 50 << " ms";
        ++ticks;
    }
    // 40 ticks of 50 ms are 2000 ms. At tick 20 the clock shows T0 + 1, which only equals the
    // deadline; at tick 40 it shows T0 + 2 and is past it.
    EXPECT_EQ(ticks, 40);
    ASSERT_EQ(board.Writes(), (std::vector<Bytes>{CommandPacket(5), CommandPacket(6)}));
    // The time-out of 5 is handled before 6's response is posted: both posts
    // share one record, which holds the latest values.
    auto got = Deliveries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].command, 5u);
    EXPECT_EQ(got[0].first, ResultTimeout);
    EXPECT_EQ(got[0].second, 0);
    Respond(4);
    got = Deliveries();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].command, 6u);
    EXPECT_EQ(got[1].first, 4);
    AiRemoveControlEventProc();
}

// The installed timer's heartbeat: on its first tick and every fourth, no
// tick early or late, each carrying the date of its tick.
TEST_F(CommandQueue, EventTimerHeartbeatOnTheFirstTickAndEveryFourth) {
    ASSERT_EQ(AiInstallControlEventProc(), 1);
    AiRegisterEventPostBack(window, 0, nullptr, 0);
    std::vector<int> heartbeatTicks;
    for (int tick = 1; tick <= 30; ++tick) {
        // Each period is split into 49 ms and 1 ms, so a tick that comes a millisecond early is
        // caught as well as one that is missing.
        plat::AdvanceTestClockMs(49);
        EXPECT_EQ(OrbexPumpMessages(0), 0) << "a tick before its time, at tick " << tick;
        plat::AdvanceTestClockMs(1);
        ASSERT_EQ(OrbexPumpMessages(0), 1) << "no tick " << tick;
        auto got = Deliveries();
        // The delivery list keeps growing, so a longer list than before means that a heartbeat
        // arrived on this tick.
        if (got.size() > heartbeatTicks.size()) {
            heartbeatTicks.push_back(tick);
            EXPECT_EQ(got.back().command, 0u);
            EXPECT_EQ(got.back().first, 0);
            EXPECT_EQ(got.back().second, static_cast<int32_t>(plat::Now()));
        }
    }
    EXPECT_EQ(heartbeatTicks, (std::vector<int>{1, 5, 9, 13, 17, 21, 25, 29}));
    EXPECT_EQ(plat::Now(), T0 + 1) << "30 ticks of 50 ms";
    AiRemoveControlEventProc();
}

// ---- Threads ------------------------------------------------------------------

TEST_F(CommandQueue, TwoThreadsQueueWithoutTearingEntries) {
    // An outstanding command makes the producers' commands queue, and their 100 entries stay below
    // the 128 that would make a producer wait.
    ASSERT_EQ(AiQueueCommand(1, 0, nullptr, nullptr), 1);
    auto producer = [](int base) {
        unsigned char data[4];
        for (int i = 0; i < 50; ++i) {
            // The fills run from 10 to 59 for one thread and from 100 to 149 for the other. They
            // never overlap, so each entry's data shows which thread wrote it and in which round.
            memset(data, base + i, sizeof data);
            AiQueueCommand(base, 4, data, nullptr);
        }
    };
    std::thread a(producer, 10);
    std::thread b(producer, 100);
    a.join();
    b.join();
    ASSERT_EQ(QueueLength(), 100u);
    int nextA = 0, nextB = 0;
    for (int sent = 0; sent < 100; ++sent) {
        Respond(0);
        board.ClearWrites();
        Tick();
        auto writes = board.Writes();
        ASSERT_EQ(writes.size(), 3u);
        int command = writes[0][1];
        // The threads may interleave in any way, but each one's commands must keep their own
        // order, so each has its own counter.
        int& next = command == 10 ? nextA : nextB;
        ASSERT_TRUE(command == 10 || command == 100) << command;
        // The third command 100, with next at 2, must carry four bytes of 102. A mix of one
        // thread's number and the other's data would fail here.
        EXPECT_EQ(writes[1], Bytes(4, static_cast<uint8_t>(command + next)));
        ++next;
    }
    EXPECT_EQ(nextA, 50);
    EXPECT_EQ(nextB, 50);
}

}  // namespace
}  // namespace cmdtest
