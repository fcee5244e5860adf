// The receive thread and link installation over the test board: what one
// header makes the thread read and dispatch, resync, read errors, oversize
// extended packets, and installation and removal with their failures.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "diag/diag.h"
#include "link/link.h"
#include "orbex32.h"
#include "orbex_host.h"
#include "platform/clock.h"
#include "platform/fault_seam.h"
#include "platform/nyst.h"
#include "platform/nyst_backend.h"
#include "platform/sync.h"
#include "support/recording_hooks.h"
#include "support/retry.h"
#include "support/test_backend.h"
#include "support/test_clock.h"
#include "support/test_env.h"

namespace {

using testbackend::Bytes;

// The window exists to own message boxes and to receive posted alerts, which the tests take from
// its queue themselves.
LRESULT IgnoreMessages(HWND, UINT, WPARAM, LPARAM) { return 0; }

// Handler calls other than installation's and removal's own.
std::vector<recording::Call> PacketCallsOf(const std::vector<recording::Call>& all) {
    // Installation records three calls of its own. If they were counted, a wait for the first
    // packet would be over before any packet came.
    std::vector<recording::Call> calls;
    for (const recording::Call& call : all)
        if (call.handler != "resetRing" && call.handler != "clearClosing" && call.handler != "closeFiles" &&
            call.handler != "linkLost")
            calls.push_back(call);
    return calls;
}

std::vector<recording::Call> PacketCalls() { return PacketCallsOf(recording::Calls()); }

bool WaitForPacketCalls(size_t n) {
    // The count covers all packet calls recorded so far, not those since the last wait, so waiting
    // for a second packet means passing 2.
    return recording::AwaitCalls([n](const auto& all) { return PacketCallsOf(all).size() >= n; }, testclock::kPatience);
}

// The receive thread tells the command channel that the link is lost once its
// loop has ended (and the server status is cleared).
bool WaitForLinkLost() {
    return recording::AwaitCalls(
        [](const auto& all) {
            return std::any_of(all.begin(), all.end(), [](const auto& call) { return call.handler == "linkLost"; });
        },
        testclock::kPatience);
}

int Count(const std::vector<std::string>& ops, const char* op) {
    return static_cast<int>(std::count(ops.begin(), ops.end(), op));
}

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Alerts are posted to the main window, so it has to be set before a test can provoke one.
        window = OrbexCreateWindow(IgnoreMessages, nullptr);
        OrbexSetMainWindow(window);
    }
    void TearDown() override {
        // A test may have switched automatic ending off, and that setting lives outside the
        // fixture, so it is put back here. Null window and null table then remove the link, which
        // must happen while the window, the board and the table still exist, because the receive
        // thread works with them.
        recording::SetAutoEnd(true);
        LorqInstallFiler(nullptr, nullptr, 0);
        OrbexDestroyWindow(window);
    }

    // Returns once the receive thread is blocked in its header read, so that whatever a test feeds
    // next meets a thread in a known state. A failed ASSERT here leaves this helper, not the
    // calling test.
    void Install() {
        ASSERT_EQ(1, LorqInstallFiler(window, table, 0));
        ASSERT_TRUE(board.WaitUntilReadBlocked());
    }

    std::vector<std::string> errorLines() {
        std::vector<std::string> texts;
        for (const std::string& line : testenv::LogLines(drive / "AiError.Log"))
            texts.push_back(testenv::LogText(line));
        return texts;
    }

    // The alert types posted to the main window so far.
    std::vector<int> alerts() {
        std::vector<int> types;
        OrbexMsg msg;
        // Each message found is removed from the queue, so a second call returns just the alerts
        // posted since the first.
        while (OrbexPeekMessage(&msg, window, AiMsgAlert, AiMsgAlert, OrbexPeekRemove))
            types.push_back(static_cast<int>(msg.wParam));
        return types;
    }

    // The order matters: the thread clears the server status before it reports the lost link, so
    // the status is settled once the wait succeeds. If the wait runs out, the result is false.
    bool threadEnded() { return WaitForLinkLost() && AiServerIsInstalled() == 0; }

    testenv::DriveC drive;
    testenv::RecordingPresenter presenter;
    testbackend::TestBoard board;
    // The link keeps a pointer to this array, not a copy, so it must outlive the installation.
    LorqChannel table[LorqChannelCount] = {};
    HWND window = nullptr;
};

// ---- What a header makes the thread read ----

TEST_F(LinkTest, ExtendedHeaderReadsDataAndChecksumIntoChannel) {
    Install();
    // Keeps the first request open, which holds the second packet back and leaves channel 5's
    // record as the handler saw it.
    recording::SetAutoEnd(false);
    Bytes data;
    for (int i = 0; i < 16; ++i) data.push_back(static_cast<uint8_t>(0x30 + i));
    Bytes packet = testbackend::ExtendedPacket(5, 6, data);
    // The header is the channel with its high bit set (0x80 + 5), the command, and the length with
    // its low byte first: 16, 0.
    ASSERT_EQ((Bytes{0x85, 6, 16, 0}), Bytes(packet.begin(), packet.begin() + 4));
    // A marker value, to show that the field is not written by an extended packet.
    table[5].parameter = 0x55;
    board.Feed(packet);
    board.FeedNormal(4, 2, 0);

    ASSERT_TRUE(WaitForPacketCalls(1));
    {
        // The inner scope gives the critical section back before LorqEndOfCommand lets the thread
        // go on.
        lorq::CriticalSectionGuard guard;
        EXPECT_EQ(16, table[5].rxLength);
        EXPECT_EQ(6, table[5].command);
        EXPECT_EQ(0x55, table[5].parameter);  // an extended packet leaves it
        EXPECT_TRUE(std::equal(data.begin(), data.end(), table[5].rxBuffer));
        // The checksum is stored right behind the data, at index 16, so the read after the header
        // takes 16 + 1 = 17 bytes.
        EXPECT_EQ(packet.back(), table[5].rxBuffer[16]);
    }
    std::vector<recording::Call> calls = PacketCalls();
    EXPECT_EQ("filer", calls[0].handler);
    EXPECT_EQ(5, calls[0].channel);
    EXPECT_EQ(packet.back(), calls[0].checksumAtEntry);  // it verified
    EXPECT_EQ(4u, board.PendingInput());  // 17 bytes taken, the next header waits
    EXPECT_EQ(1u, calls.size());         // and is not read before End-of-Command

    // Ends the first request; only now does the thread read the four bytes left over, the packet
    // for channel 4.
    LorqEndOfCommand();
    ASSERT_TRUE(WaitForPacketCalls(2));
    EXPECT_EQ(4, PacketCalls()[1].channel);
    EXPECT_EQ(0, table[4].parameter);
    LorqEndOfCommand();
    EXPECT_TRUE(errorLines().empty());
}

TEST_F(LinkTest, ZeroChannelByteResyncsWithoutWaiting) {
    Install();
    recording::SetAutoEnd(false);
    unsigned long beeps = OrbexBeepCount();
    // The sum is right (0 + 9 + 9 = 18), so it is the zero channel byte, not a checksum failure,
    // that brings about the resync.
    board.Feed({0, 9, 9, 18});
    board.FeedNormal(4, 2, 0);
    // Nobody signals End-of-Command, yet the packet after the resync arrives.
    ASSERT_TRUE(WaitForPacketCalls(1));
    EXPECT_EQ(4, PacketCalls()[0].channel);
    EXPECT_EQ(1, board.ResyncCount());
    EXPECT_EQ(std::vector<std::string>{"Going to resynch comms..."}, errorLines());
    EXPECT_EQ(beeps + 1, OrbexBeepCount());
    LorqEndOfCommand();
}

TEST_F(LinkTest, Header0x80IsExtendedForChannelZero) {
    Install();
    // The first byte sent is 0x80, not 0, so the thread must treat it as a packet and not as a
    // reason to resync.
    board.FeedExtended(0, 9, {1, 2});
    board.FeedNormal(4, 2, 0);
    ASSERT_TRUE(WaitForPacketCalls(1));
    EXPECT_EQ(4, PacketCalls()[0].channel);  // channel 0 had no handler, framing kept
    EXPECT_EQ(0, board.ResyncCount());
    lorq::CriticalSectionGuard guard;
    EXPECT_EQ(2, table[0].rxLength);
    // Channel 4 shares this buffer, but its normal packet carries no data, so the earlier two
    // bytes are still there.
    EXPECT_EQ(1, table[0].rxBuffer[0]);
    EXPECT_EQ(2, table[0].rxBuffer[1]);
}

TEST_F(LinkTest, ChannelAbove103IsDrainedAndDiscarded) {
    Install();
    // Three data bytes and the checksum have to be read off even though no record exists for
    // channel 110; left in place, they would be taken for the next header.
    board.FeedExtended(110, 3, {1, 2, 3});
    board.FeedNormal(4, 2, 0);
    ASSERT_TRUE(WaitForPacketCalls(1));
    EXPECT_EQ(4, PacketCalls()[0].channel);
    EXPECT_EQ(1u, errorLines().size());
}

// ---- Oversize extended packets ----

struct OversizeCase {
    const char* name;
    int channel;
    size_t bufferSize;   // channel 2: the response buffer given to LorqSendCmd (0: none)
    // The header has two bytes for the length, so 65535 is the limit; 40000 travels as 0x40, 0x9C.
    uint16_t length;
    unsigned room;       // the capacity the log line reports
};

// The first case is the boundary: 100 bytes of data are too long for a room of 100, since the
// checksum needs a place behind them. The 32768 of the last case is the room of the buffer shared
// by the channels other than 2.
const OversizeCase kOversize[] = {
    {"CommandBufferOfBuiltins", 2, 100, 100, 100},
    {"SmallCommandBuffer", 2, 8, 20, 8},
    {"NoCommandBuffer", 2, 0, 3, 0},
    {"CommunicationsBuffer", 5, 0, 40000, 32768},
};

class Oversize : public LinkTest, public ::testing::WithParamInterface<OversizeCase> {};

TEST_P(Oversize, ExcessIsDrainedLoggedAndTreatedAsChecksumFailure) {
    const OversizeCase& c = GetParam();
    Install();
    std::unique_ptr<unsigned char[]> response;  // exactly sized: ASan sees any overrun
    // Channel 2 has no buffer until a command brings one. The capacity is set before LorqSendCmd,
    // so that it applies to the buffer handed over there.
    if (c.channel == CommandChannel) {
        if (c.bufferSize > 0) response.reset(new unsigned char[c.bufferSize]);
        lorq::SetCommandReceiveCapacity(c.bufferSize);
        ASSERT_EQ(0, LorqSendCmd(2, 12, 0, nullptr, 0, response.get()));
    }
    Bytes data(c.length);
    // A rising pattern, so that bytes stored at a wrong place would show in the comparison below.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    board.FeedExtended(c.channel, 12, data);
    // This packet reaches its handler only if every excess byte of the long one was read off.
    board.FeedNormal(4, 2, 0);

    ASSERT_TRUE(WaitForPacketCalls(1));
    EXPECT_EQ(4, PacketCalls()[0].channel);  // framing kept, no handler for the long one
    std::string expected = "Extended packet too long - Chan: " + std::to_string(c.channel) +
                           ", Cmd: 12, Len: " + std::to_string(c.length) + ", Room: " + std::to_string(c.room);
    EXPECT_EQ(std::vector<std::string>{expected}, errorLines());
    lorq::CriticalSectionGuard guard;
    EXPECT_EQ(0, table[c.channel].rxLength);
    EXPECT_EQ(0, table[c.channel].checksum);
    EXPECT_EQ(c.channel == CommandChannel ? 0u : 1u, table[c.channel].ready);
    if (response) {
        // The room is filled before the rest is drained: of 20 bytes for a buffer of 8, bytes 0 to
        // 7 are kept and the other 12 are dropped.
        EXPECT_TRUE(std::equal(response.get(), response.get() + c.bufferSize, data.begin()));
    }
    if (c.channel == CommandChannel) {
        int status = -1, length = -1;
        // The command counts as finished although its reply was discarded, so a caller that polls
        // does not wait forever; length 0 tells it that there is no data to use.
        EXPECT_EQ(1, LorqFinished(2, &status, &length, 0));
        EXPECT_EQ(12, status);
        EXPECT_EQ(0, length);
    }
}

INSTANTIATE_TEST_SUITE_P(Link, Oversize, ::testing::ValuesIn(kOversize),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkTest, ResponseThatFitsCommandBufferIsDispatched) {
    Install();
    unsigned char response[100];
    lorq::SetCommandReceiveCapacity(sizeof response);
    ASSERT_EQ(0, LorqSendCmd(2, 12, 0, nullptr, 0, response));
    // The largest reply that fits: 99 bytes and the checksum make exactly the 100 of the buffer.
    // One byte more is the first oversize case above.
    Bytes data(99, 0x41);
    board.FeedExtended(2, 0, data);
    ASSERT_TRUE(WaitForPacketCalls(1));
    EXPECT_EQ("command", PacketCalls()[0].handler);
    EXPECT_TRUE(errorLines().empty());
    lorq::CriticalSectionGuard guard;
    EXPECT_EQ(99, table[2].rxLength);
}

// ---- Read errors ----

struct ReadErrorCase {
    const char* name;
    bool inData;         // the failure hits the data read of an extended packet
    uint32_t code;
    const char* logLine; // null: no line
    // If false, the thread ends and clears the server status instead of reading again.
    bool threadGoesOn;
};

// Code 21 is waited out, 55 ends the thread without a word, and the other codes tried are logged
// and posted as an alert. The first word of the log line tells which read failed: Normal for the
// header, Extended for the data.
const ReadErrorCase kReadErrors[] = {
    {"NotReadyRetriedAfterSleep", false, 21, nullptr, true},
    {"DeviceGoneEndsQuietly", false, 55, nullptr, false},
    {"OtherHeaderErrorLoggedAndAlerted", false, 31, "Normal dma error: Error code (31)", false},
    {"OtherDataErrorLoggedAndAlerted", true, 1117, "Extended dma error: Error code (1117)", false},
};

class ReadErrors : public LinkTest, public ::testing::WithParamInterface<ReadErrorCase> {};

TEST_P(ReadErrors, ThreadRetriesOrStops) {
    const ReadErrorCase& c = GetParam();
    // Must come before the installation, so that the thread's pause is measured on the test clock
    // from the start.
    plat::UseTestClock(1000000);
    Install();
    // Set to 1 so that a 0 read later can only come from the thread's end.
    AiSetServerStatus(1, 0);
    // A header that promises 16 bytes moves the thread on to its data read, where the failure then
    // strikes.
    if (c.inData) board.Feed({0x85, 6, 16, 0});
    board.FeedReadFailure(c.code);
    // Waits behind the failure: it is dispatched if the thread goes on, and stays unread if the
    // thread has ended.
    board.FeedNormal(4, 2, 0);

    if (c.threadGoesOn) {
        // The thread reads again once the clock has passed the 5 s pause,
        // and not a millisecond before.
        uint64_t paused = testclock::AwaitBlocked("pause");
        ASSERT_NE(paused, 0u) << "the thread did not pause";
        plat::AdvanceTestClockMs(4999);
        // Passing the earlier mark asks for a new block: the thread has looked at the clock, found
        // 1 ms still missing and gone back to its pause.
        ASSERT_NE(testclock::AwaitBlocked("pause", paused), 0u) << "the pause ended early";
        EXPECT_TRUE(PacketCalls().empty()) << "read again during the pause";
        plat::AdvanceTestClockMs(1);
        ASSERT_TRUE(WaitForPacketCalls(1));
        EXPECT_EQ(4, PacketCalls()[0].channel);
        // The clock counts seconds here: 4999 ms + 1 ms on top of 1000000 gives 1000005.
        EXPECT_EQ(plat::Now(), 1000005);
        EXPECT_EQ(1, AiServerIsInstalled());
    } else {
        ASSERT_TRUE(threadEnded());
        EXPECT_TRUE(PacketCalls().empty());
    }
    if (c.logLine != nullptr) {
        EXPECT_EQ(std::vector<std::string>{c.logLine}, errorLines());
        // The log line and the alert go together; a case without the one expects none of the
        // other.
        EXPECT_EQ(std::vector<int>{AlertHardware}, alerts());
    } else {
        EXPECT_TRUE(errorLines().empty());
        EXPECT_TRUE(alerts().empty());
    }
    EXPECT_TRUE(presenter.boxes().empty());
}

INSTANTIATE_TEST_SUITE_P(Link, ReadErrors, ::testing::ValuesIn(kReadErrors),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Installation and removal ----

TEST_F(LinkTest, InstallationPreparesEveryChannel) {
    unsigned char sentinel[4];
    for (LorqChannel& record : table) {
        // Fills the records with leftovers, so that each value expected below is known to come
        // from the installation. The 7 lands in the reserved field, which has to survive.
        record = {7, 9, 1, 2, 3, 4, nullptr, 5, nullptr};
    }
    // Channel 2's buffers belong to whoever sends a command, so the installation must leave both
    // pointers alone.
    table[2].rxBuffer = sentinel;
    table[2].txData = sentinel;
    // A request left open by an earlier link; the installation has to clear it.
    lorq::SetProcessing(1);
    Install();
    EXPECT_EQ(0, AiLorqProcessing());
    EXPECT_EQ(table, lorq::ChannelTable());
    unsigned char* shared = table[0].rxBuffer;
    ASSERT_NE(nullptr, shared);
    lorq::CriticalSectionGuard guard;
    for (int channel = 0; channel < LorqChannelCount; ++channel) {
        const LorqChannel& record = table[channel];
        SCOPED_TRACE(channel);
        EXPECT_EQ(7, record.reserved);
        EXPECT_EQ(0, record.checksum);
        EXPECT_EQ(0, record.rxLength);
        EXPECT_EQ(0, record.txLength);
        EXPECT_EQ(channel == CommandChannel ? 0u : 1u, record.ready);
        // Channel 2 keeps the pointer it had, while the others all receive and send through the
        // one communications buffer.
        unsigned char* expected = channel == CommandChannel ? sentinel : shared;
        EXPECT_EQ(expected, record.rxBuffer);
        EXPECT_EQ(expected, record.txData);
    }
    std::vector<std::string> upcalls;
    for (const recording::Call& call : recording::Calls()) upcalls.push_back(call.handler);
    // The order is part of what is checked, not just the three names.
    EXPECT_EQ((std::vector<std::string>{"clearClosing", "closeFiles", "resetRing"}), upcalls);
}

TEST_F(LinkTest, RemovalWhileBlockedInReadEndsThread) {
    Install();
    // Both values are set, so that the zeros after removal are known to be its doing.
    AiSetServerStatus(1, 1);
    // Null for both window and table asks for removal; 1 reports success.
    EXPECT_EQ(1, LorqInstallFiler(nullptr, nullptr, 0));
    EXPECT_EQ(0, AiServerIsInstalled());  // the thread ended before removal returned
    EXPECT_EQ(0, diag::CommandTraceFlag());
    EXPECT_EQ(nullptr, lorq::ChannelTable());
    EXPECT_EQ(nullptr, lorq::Device());
    std::vector<std::string> ops = board.Ops();
    EXPECT_EQ(1, board.ReleaseCount());
    // One installation opens the device twice, so removal has to account for two closes.
    EXPECT_EQ(2, Count(ops, "open"));
    EXPECT_EQ(2, Count(ops, "close"));
    EXPECT_TRUE(errorLines().empty());
}

TEST_F(LinkTest, RemovalDoesNotWaitForAHandlerThatNeverEnds) {
    Install();
    // The handler leaves its request open, so the thread is waiting for End-of-Command when
    // removal begins, and removal has to get it out of that wait.
    recording::SetAutoEnd(false);
    board.FeedNormal(4, 2, 0);
    ASSERT_TRUE(WaitForPacketCalls(1));
    EXPECT_EQ(1, LorqInstallFiler(nullptr, nullptr, 0));
    EXPECT_EQ(nullptr, lorq::Device());
}

TEST_F(LinkTest, SecondInstallationReplacesFirst) {
    Install();
    ASSERT_EQ(1, LorqInstallFiler(window, table, 0));
    ASSERT_TRUE(board.WaitUntilReadBlocked());
    // The first link is released as part of the second installation, with no removal call in
    // between; four opens are two for each installation.
    EXPECT_EQ(1, board.ReleaseCount());
    EXPECT_EQ(4, board.OpenCount());
    board.FeedNormal(4, 2, 0);
    EXPECT_TRUE(WaitForPacketCalls(1));
}

TEST_F(LinkTest, NullTableFailsAndReleasesEverything) {
    AiSetServerStatus(1, 0);
    // A window with a null table is a failed installation, not a removal, hence 0. No box appears,
    // although the last argument asks for messages.
    EXPECT_EQ(0, LorqInstallFiler(window, nullptr, 1));
    EXPECT_EQ(nullptr, lorq::Device());
    EXPECT_EQ(nullptr, lorq::ChannelTable());
    EXPECT_EQ(0, AiServerIsInstalled());
    EXPECT_EQ(1, board.ReleaseCount());
    // Compared with each other, not with a number: whatever was opened before the failure must
    // have been closed.
    EXPECT_EQ(Count(board.Ops(), "open"), Count(board.Ops(), "close"));
    EXPECT_TRUE(presenter.boxes().empty());
}

struct OpenFailureCase {
    const char* name;
    int showMessage;
    int isVorl;
    // The edition decides the caption, while the text of the box is the same for both.
    const char* caption;  // null: no box
};

const OpenFailureCase kOpenFailures[] = {
    {"SorrithBox", 1, 0, "Sorrith Boot"},
    {"DelvaroBox", 1, 1, "Delvaro Boot"},
    {"NoBoxWithoutShowMessage", 0, 1, nullptr},
};

class OpenFailures : public LinkTest, public ::testing::WithParamInterface<OpenFailureCase> {};

TEST_P(OpenFailures, DeviceThatCannotBeOpened) {
    const OpenFailureCase& c = GetParam();
    OrbexSetEdition(c.isVorl);
    // One failing open is enough, because the installation gives up at the first.
    board.FailNextOpens(1);
    EXPECT_EQ(0, LorqInstallFiler(window, table, c.showMessage));
    EXPECT_EQ(nullptr, lorq::Device());
    std::vector<testenv::RecordedBox> boxes = presenter.boxes();
    if (c.caption == nullptr) {
        EXPECT_TRUE(boxes.empty());
        return;
    }
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ("The Acquisition server is not installed.", boxes[0].text);
    EXPECT_EQ(c.caption, boxes[0].caption);
    EXPECT_EQ(window, boxes[0].owner);
    // The braces turn the constant into the type of the recorded style, so that the comparison is
    // between equal types.
    EXPECT_EQ(UINT{OrbexBoxIconError}, boxes[0].style);
}

INSTANTIATE_TEST_SUITE_P(Link, OpenFailures, ::testing::ValuesIn(kOpenFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkTest, ThreadThatCannotStart) {
    OrbexSetEdition(0);
    // Only the next thread start fails, which is why the installation at the end of this test can
    // succeed.
    plat::FailNextCalls(plat::FaultSeam::ThreadStart, 1);
    EXPECT_EQ(0, LorqInstallFiler(window, table, 1));
    std::vector<testenv::RecordedBox> boxes = presenter.boxes();
    ASSERT_EQ(2u, boxes.size());
    // The failed start shows a box of its own, without owner or caption, before the general one
    // that follows when messages are wanted.
    EXPECT_EQ("Could not create dma thread", boxes[0].text);
    EXPECT_EQ("", boxes[0].caption);
    EXPECT_EQ(nullptr, boxes[0].owner);
    EXPECT_EQ(UINT{OrbexBoxIconError}, boxes[0].style);
    EXPECT_EQ("The Acquisition server is not installed.", boxes[1].text);
    EXPECT_EQ(nullptr, lorq::Device());
    // One open instead of two: the first comes before the thread is started, and the second is
    // never reached.
    EXPECT_EQ((std::vector<std::string>{"open", "close"}), board.Ops());
    // The link installs normally afterwards.
    Install();
}

// Takes the right to lock memory away from this (the installing) thread for
// the lifetime of the object, and gives it back at the end, so that the tests
// after this one in the program still lock their buffers: the soft limit 0,
// and CAP_IPC_LOCK out of the thread's effective set (it stays permitted).
class MemoryLockingRefused {
public:
    // Each step returns at the first failure, and the flags record how far it got, so that the
    // destructor undoes just what was done. The limit applies to the whole process, the capability
    // to the calling thread.
    MemoryLockingRefused() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        return;  // the sanitizers turn mlock into a no-op that succeeds
#endif
        if (getrlimit(RLIMIT_MEMLOCK, &savedLimit_) != 0) return;
        // The hard limit stays as it was; raising the soft limit again up to it needs no
        // privilege.
        struct rlimit none = {0, savedLimit_.rlim_max};
        if (setrlimit(RLIMIT_MEMLOCK, &none) != 0) return;
        limitLowered_ = true;
        if (syscall(SYS_capget, &header_, savedCaps_) != 0) return;
        __user_cap_data_struct caps[2] = {savedCaps_[0], savedCaps_[1]};
        // The capabilities lie in two words of 32 bits. CAP_IPC_LOCK is 14, so this clears bit 14
        // of word 0.
        caps[CAP_IPC_LOCK / 32].effective &= ~(1u << (CAP_IPC_LOCK % 32));
        capsChanged_ = syscall(SYS_capset, &header_, caps) == 0;
    }
    // The two parts are restored separately, because the limit may have been lowered although the
    // capability change failed.
    ~MemoryLockingRefused() {
        if (capsChanged_) syscall(SYS_capset, &header_, savedCaps_);
        if (limitLowered_) setrlimit(RLIMIT_MEMLOCK, &savedLimit_);
    }
    // A copy would restore the saved state a second time, possibly while the first object is still
    // meant to refuse.
    MemoryLockingRefused(const MemoryLockingRefused&) = delete;
    MemoryLockingRefused& operator=(const MemoryLockingRefused&) = delete;
    // True only if both steps worked, since the capability is not touched until the limit has been
    // lowered.
    bool refused() const { return capsChanged_; }

private:
    struct rlimit savedLimit_ = {};
    bool limitLowered_ = false;
    // Process number 0 means the calling thread.
    __user_cap_header_struct header_ = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct savedCaps_[2] = {};
    bool capsChanged_ = false;
};

TEST_F(LinkTest, BufferThatCannotBeLockedShowsBoxWhateverShowMessage) {
    // Must stay alive across the installation; it gives the rights back at the end of the test
    // body, before TearDown.
    MemoryLockingRefused refusal;
    if (!refusal.refused()) GTEST_SKIP() << "cannot refuse memory locking here";
    // The last argument is 0, yet the box below appears: this failure is reported even when
    // messages were not asked for.
    EXPECT_EQ(0, LorqInstallFiler(window, table, 0));
    std::vector<testenv::RecordedBox> boxes = presenter.boxes();
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ("Failed to allocate communications memory for the Acquisition server.", boxes[0].text);
    EXPECT_EQ("AI Boot", boxes[0].caption);
    EXPECT_EQ(window, boxes[0].owner);
    EXPECT_EQ(nullptr, lorq::Device());
    EXPECT_EQ(1, board.ReleaseCount());  // the started thread was taken down again
    EXPECT_EQ(nullptr, lorq::ChannelTable());
}

TEST_F(LinkTest, CriticalSectionExportsAreTheLibrarysLock) {
    AiEnterCriticalSection();
    bool taken = true;
    // The attempt has to come from a second thread, since the point is whether others are kept
    // out. The join before the release makes sure that it falls within the time the lock is held.
    std::thread other([&] { taken = lorq::CriticalSection().TryEnter(); });
    other.join();
    AiLeaveCriticalSection();
    EXPECT_FALSE(taken);
}

// ---- A reply that comes as removal begins ----

// A device whose one packet is read in two pieces, its header at once and the
// rest only once removal has taken the channel table: the reply to the
// outstanding command arrives just as the link is being removed.
class LateReplyDevice {
public:
    explicit LateReplyDevice(Bytes packet) : packet_(std::move(packet)) {
        // The callbacks are static and reach the object through this pointer, so it is set before
        // the backend can be called. One device of this kind can exist at a time.
        instance_ = this;
        plat::NystRegisterBackend("late", &kOps);
        OrbexSetDevice("late");
    }
    ~LateReplyDevice() {
        // Undone in reverse: the backend is deselected and unregistered before the pointer that
        // its callbacks use goes away.
        OrbexSetDevice(nullptr);
        plat::NystUnregisterBackend("late");
        instance_ = nullptr;
    }
    void Send() {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_ = true;
        changed_.notify_all();
    }
    // Counts reads begun, not completed. Two means that the header has been handed over and the
    // thread has come back for the rest.
    bool WaitForReads(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, testclock::kPatience, [&] { return reads_ >= n; });
    }

private:
    struct Connection {
        bool ended = false;
    };
    // The connection belongs to the library until it calls Close, which deletes it.
    static void* Open(const char*, uint32_t*) { return new Connection; }
    static void Close(void* connection) {
        // Comes before the lock is taken, because End takes the same mutex, which must not be
        // locked twice by one thread.
        End(connection);
        std::lock_guard<std::mutex> lock(instance_->mutex_);
        delete static_cast<Connection*>(connection);
    }
    static void End(void* connection) {
        std::lock_guard<std::mutex> lock(instance_->mutex_);
        static_cast<Connection*>(connection)->ended = true;
        // Wakes every waiting read; each then looks at its own connection's flag, so ending one
        // connection does not end another's read.
        instance_->changed_.notify_all();
    }
    static int Read(void* handle, void* buffer, uint32_t count, uint32_t* error) {
        LateReplyDevice& d = *instance_;
        auto* connection = static_cast<Connection*>(handle);
        std::unique_lock<std::mutex> lock(d.mutex_);
        int read = ++d.reads_;
        d.changed_.notify_all();
        if (read == 1) {
            // Holds the header back until the test has a command outstanding, or until the
            // connection is ended without one.
            d.changed_.wait(lock, [&] { return d.sent_ || connection->ended; });
            // Returning 0 means failure, with the code in *error; 55 is the one that makes the
            // receive thread end quietly.
            if (!d.sent_) return *error = 55, 0;
            std::memcpy(buffer, d.packet_.data(), std::min<size_t>(count, 4));
            return 1;
        }
        // For the packet of this test the rest is 25 - 4 = 21 bytes: 20 of data and the checksum.
        // A read of another size falls through to the wait below.
        if (read == 2 && count == d.packet_.size() - 4) {
            // The bytes are there; they are handed over once removal has begun.
            lock.unlock();
            // Nothing announces that point of removal: the table's own value is watched.
            if (!testenv::RetryUntil([] { return lorq::ChannelTable() == nullptr; })) return *error = 31, 0;
            // Needs no lock, as the packet is not changed after construction.
            std::memcpy(buffer, d.packet_.data() + 4, count);
            return 1;
        }
        // Further reads find no more data and block, as on an idle line, until the connection is
        // ended.
        d.changed_.wait(lock, [&] { return connection->ended; });
        *error = 55;
        return 0;
    }
    // Accepts every request. A write reports its full input length as written, so that sending the
    // command succeeds; output buffers are filled with zeros.
    static int Control(void* connection, uint32_t code, const void*, uint32_t inLength, void* out, uint32_t outLength,
                       uint32_t* returned, uint32_t*) {
        if (out != nullptr) std::memset(out, 0, outLength);
        (void)connection;
        *returned = code == plat::NystCodeWrite ? inLength : 0;
        return 1;
    }
    static constexpr plat::NystBackendOps kOps = {Open, Close, Read, Control, End};
    static inline LateReplyDevice* instance_ = nullptr;

    Bytes packet_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool sent_ = false;
    int reads_ = 0;
};

// The command's buffer is no longer its own once removal has begun: the reply
// is dropped with a line that says why, and the command is left to the link's
// end (which ends it with ResultTimeout).
TEST(ReplyAtRemoval, IsDroppedAsTheLinksAndItsBufferStaysUntouched) {
    // The LinkTest fixture is not used, because it brings its own board as the device; window,
    // table and drive are therefore set up here.
    testenv::DriveC drive;
    HWND window = OrbexCreateWindow(IgnoreMessages, nullptr);
    LorqChannel table[LorqChannelCount] = {};
    LateReplyDevice device(testbackend::ExtendedPacket(CommandChannel, 0, Bytes(20, 0x41)));
    recording::Clear();
    ASSERT_EQ(1, LorqInstallFiler(window, table, 0));
    unsigned char response[64];
    // The fill differs from the reply's 0x41, so a single stored byte would show.
    std::memset(response, 0xA5, sizeof response);
    // 64 bytes hold the 20 of data and the checksum easily, so the reply cannot be dropped for its
    // size.
    lorq::SetCommandReceiveCapacity(sizeof response);
    ASSERT_EQ(0, LorqSendCmd(CommandChannel, 12, 0, nullptr, 0, response));
    device.Send();
    // Removal must not start earlier: the thread has to be inside the data read, past the header,
    // for the reply to arrive in the middle of it.
    ASSERT_TRUE(device.WaitForReads(2)) << "the receive thread did not read the packet's data";
    // Removal clears the channel table, which is what the second read is waiting for, and then the
    // reply's data comes through.
    EXPECT_EQ(1, LorqInstallFiler(nullptr, nullptr, 0));

    std::vector<std::string> lines;
    for (const std::string& line : testenv::LogLines(drive / "AiError.Log")) lines.push_back(testenv::LogText(line));
    EXPECT_EQ(lines, (std::vector<std::string>{"Command reply dropped, the link is being removed - Status: 0, Len: 20"}));
    EXPECT_TRUE(std::all_of(response, response + sizeof response, [](unsigned char b) { return b == 0xA5; }));
    std::vector<std::string> handlers;
    for (const recording::Call& call : recording::Calls()) handlers.push_back(call.handler);
    EXPECT_EQ(std::count(handlers.begin(), handlers.end(), "command"), 0) << "the reply was dispatched";
    EXPECT_GE(std::count(handlers.begin(), handlers.end(), "linkLost"), 1);
    OrbexDestroyWindow(window);
}

}  // namespace
