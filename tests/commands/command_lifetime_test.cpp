// The commands of a link end with it: a stop or a dead link ends the
// outstanding command and every queued one with a posted time-out, releases
// a thread waiting on a full queue, and carries nothing over to the next link;
// a reply is written only into the buffer of the command still waiting for
// it, and only as far as that buffer reaches.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "commands/command_fixture.h"
#include "platform/nyst.h"
#include "support/test_clock.h"
#include "support/watchdog.h"

namespace cmdtest {
namespace {

using namespace std::chrono_literals;

constexpr auto Bound = 20s;

bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines)
        if (testenv::LogText(line) == text) return true;
    return false;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
}

Bytes Pattern(size_t size) {
    Bytes data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i % 251);
    return data;
}

// A buffer the application has taken back: under ASan any write to it is
// reported where it happens; in every build its bytes are checked afterwards.
class TakenBackBuffer {
public:
    explicit TakenBackBuffer(size_t size) : bytes_(static_cast<unsigned char*>(std::malloc(size))), size_(size) {}
    ~TakenBackBuffer() {
        GiveBack();
        std::free(bytes_);
    }
    unsigned char* get() const { return bytes_; }
    // The command has ended: the application fills it with its own bytes.
    void TakeBack() {
        std::memset(bytes_, Fill, size_);
#if defined(__SANITIZE_ADDRESS__)
        ASAN_POISON_MEMORY_REGION(bytes_, size_);
#endif
    }
    bool Untouched() {
        GiveBack();
        for (size_t i = 0; i < size_; ++i)
            if (bytes_[i] != Fill) return false;
        return true;
    }

private:
    void GiveBack() {
#if defined(__SANITIZE_ADDRESS__)
        ASAN_UNPOISON_MEMORY_REGION(bytes_, size_);
#endif
    }
    static constexpr unsigned char Fill = 0xA5;
    unsigned char* bytes_;
    size_t size_;
};

class CommandLifetime : public CommandChannelTest {
protected:
    void SetUp() override {
        CommandChannelTest::SetUp();
        // The receive thread is reading: its End-of-Command event exists.
        ASSERT_TRUE(board.WaitUntilReadBlocked());
    }
    // Handles the test thread's messages until done(), which only a message to
    // this thread can make true (the test clock stands still: a pump never
    // times out). A hang ends the process, named.
    void PumpUntil(const std::function<bool()>& done, const char* what) {
        testenv::Watchdog watchdog(what, Bound);
        while (!done()) OrbexPumpMessages(-1);
    }
    // Waits for a state that no message to this thread announces.
    static bool WaitUntil(const std::function<bool()>& done) {
        auto giveUp = std::chrono::steady_clock::now() + Bound;
        while (!done()) {
            if (std::chrono::steady_clock::now() > giveUp) return false;
            std::this_thread::yield();
        }
        return true;
    }
    void DeliveriesReach(size_t count) {
        PumpUntil(
            [&] {
                std::lock_guard<std::mutex> lock(DeliveryLock());
                return DeliveryList().size() >= count;
            },
            "the posted results");
    }
    static std::string LinkRemovedLine(int outstanding, int queued) {
        return "Link removed - commands ended without a response: " + std::to_string(outstanding) +
               " outstanding, " + std::to_string(queued) + " queued";
    }
    void ExpectEndedWithoutResponse(const std::vector<int>& commands) {
        auto got = Deliveries();
        ASSERT_EQ(got.size(), commands.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].command, static_cast<WPARAM>(commands[i])) << i;
            EXPECT_EQ(got[i].first, ResultTimeout) << i;
            EXPECT_EQ(got[i].second, 0) << i;
        }
    }
};

// ---- The link goes ----------------------------------------------------------------

// A thread queueing faster than a silent board answers ends up waiting for
// room; the stop ends that wait with 0 and every accepted command with -7.
TEST_F(CommandLifetime, StopReleasesAThreadWaitingOnAFullQueue) {
    testenv::WriteFile(drive / "AiTrace.Log", "");
    AiSetServerStatus(1, 1);  // the wait writes its trace line
    AiRegisterEventPostBack(window, 7, nullptr, 0);
    std::atomic<int> accepted{0};
    std::atomic<int> last{-1};
    std::promise<std::thread::id> id;
    std::thread queuer([&] {
        id.set_value(std::this_thread::get_id());
        int result = 1;
        for (int i = 0; i < 200 && result == 1; ++i) {
            result = AiQueueCommand(7, 0, nullptr, nullptr);
            if (result == 1) accepted.fetch_add(1);
        }
        last.store(result);
    });
    testenv::Watchdog watchdog("the queueing thread after the stop", Bound);
    ASSERT_NE(testclock::AwaitBlocked("message", 0, id.get_future().get()), 0u) << "no wait for room";
    EXPECT_NE(TraceLog().find("Command queue is full!"), std::string::npos);
    EXPECT_EQ(accepted.load(), 1 + CommandQueueSize);
    EXPECT_EQ(last.load(), -1) << "the wait for room ended before the stop";

    LorqInstallFiler(nullptr, table, 0);
    queuer.join();
    EXPECT_EQ(last.load(), 0);
    EXPECT_EQ(QueueLength(), 0u);
    EXPECT_EQ(AiOutstandingCommand(), 0);
    ExpectEndedWithoutResponse(std::vector<int>(1 + CommandQueueSize, 7));
    EXPECT_TRUE(HasLine(ErrorLog(), LinkRemovedLine(1, CommandQueueSize)));
}

struct LinkDeath {
    const char* name;
    uint32_t code;          // the read failure
    bool midPacket;         // after the header of a reply, while its data is awaited
    const char* errorLine;  // the receive thread's own line, or null
};

class DeadLink : public CommandLifetime, public ::testing::WithParamInterface<LinkDeath> {};

// The receive thread ends on a read failure with command 7 outstanding and 8
// and 9 queued. Nothing ever times out here (the test clock stands still), so
// each result comes from the link's end.
TEST_P(DeadLink, EndsTheOutstandingAndQueuedCommands) {
    const LinkDeath& c = GetParam();
    for (unsigned command : {7u, 8u, 9u}) AiRegisterEventPostBack(window, command, nullptr, 0);
    std::vector<unsigned char> reply(LorqCommBufferSize);
    for (int command : {7, 8, 9}) ASSERT_EQ(AiQueueCommand(command, 0, nullptr, reply.data()), 1);
    ASSERT_EQ(QueueLength(), 2u);
    if (c.midPacket) Receive({0x80 | CommandChannel, 0, 100, 0});
    board.FeedReadFailure(c.code);

    DeliveriesReach(3);
    ExpectEndedWithoutResponse({7, 8, 9});
    EXPECT_EQ(AiServerIsInstalled(), 0);
    EXPECT_EQ(AiOutstandingCommand(), 0);
    EXPECT_EQ(QueueLength(), 0u);
    // The receive thread writes the line after its posts: removal, which
    // joins the thread, has it written (and has nothing left to end itself).
    LorqInstallFiler(nullptr, table, 0);
    EXPECT_TRUE(HasLine(ErrorLog(), LinkRemovedLine(1, 2))) << Joined(ErrorLog());
    if (c.errorLine != nullptr) {
        EXPECT_TRUE(HasLine(ErrorLog(), c.errorLine)) << Joined(ErrorLog());
    }
}

INSTANTIATE_TEST_SUITE_P(
    ReadFailures, DeadLink,
    ::testing::Values(LinkDeath{"BrokenBetweenPackets", 31, false, "Normal dma error: Error code (31)"},
                      LinkDeath{"BrokenInsideAReply", 31, true, "Extended dma error: Error code (31)"},
                      LinkDeath{"DeviceGone", plat::NystErrorDevNotExist, false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Five commands to a board that never answers, then a stop: each ends with
// -7 and its buffer goes back to the application, which frees it. The board
// of the next link answers whatever it gets, the earlier link's command
// included; nothing of the five is sent or written on that link.
TEST_F(CommandLifetime, NoCommandOutlivesItsLink) {
    AiRegisterEventPostBack(window, 7, nullptr, 0);
    AiRegisterEventPostBack(window, 8, nullptr, 0);
    std::vector<unsigned char*> buffers;
    for (int i = 0; i < 5; ++i) {
        buffers.push_back(static_cast<unsigned char*>(std::malloc(300)));
        const unsigned char parameter = static_cast<unsigned char>(i);
        ASSERT_EQ(AiQueueCommand(7, 1, &parameter, buffers.back()), 1);
    }
    ASSERT_EQ(board.Writes(), std::vector<Bytes>{CommandPacket(7, 0)});

    LorqInstallFiler(nullptr, table, 0);
    ExpectEndedWithoutResponse({7, 7, 7, 7, 7});
    EXPECT_TRUE(HasLine(ErrorLog(), LinkRemovedLine(1, 4)));
    for (unsigned char* buffer : buffers) std::free(buffer);
    ClearDeliveries();

    board.ClearWrites();
    const Bytes answer(200, 0xEE);
    board.OnWrite([&](const Bytes& block) {
        if (block.size() == 4 && block[0] == CommandChannel) board.FeedExtended(CommandChannel, 0, answer);
    });
    ASSERT_EQ(LorqInstallFiler(window, table, 0), 1);
    AiSetServerStatus(1, 0);
    Receive(testbackend::ExtendedPacket(CommandChannel, 0, answer));  // the first command's reply, late
    for (int tick = 0; tick < 8; ++tick) Tick();
    EXPECT_TRUE(board.Writes().empty());

    std::vector<unsigned char> reply(LorqCommBufferSize);
    ASSERT_EQ(AiQueueCommand(8, 0, nullptr, reply.data()), 1);
    ASSERT_TRUE(board.WaitUntilReadBlocked());
    EXPECT_EQ(board.Writes(), std::vector<Bytes>{CommandPacket(8)});
    auto got = Deliveries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].command, 8u);
    EXPECT_EQ(got[0].first, 0);
    EXPECT_EQ(got[0].second, 200);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 200), answer);
    EXPECT_TRUE(HasLine(ErrorLog(), "Command reply with no command outstanding, dropped - Status: 0, Len: 200"));
    board.OnWrite(nullptr);
}

// ---- Late replies -----------------------------------------------------------------

class LateReply : public CommandLifetime {
protected:
    // Command 7 with a 1-second time-out, sent with buffer and timed out.
    void TimeOutCommand7(unsigned char* buffer) {
        int timeout = 1;
        AiRegisterEventPostBack(window, 7, &timeout, 0);
        ASSERT_EQ(AiQueueCommand(7, 0, nullptr, buffer), 1);
        plat::UseTestClock(T0 + 2);
        Tick();
        auto got = Deliveries();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].first, ResultTimeout);
    }
};

TEST_F(LateReply, AfterTheTimeOutIsReadAndDropped) {
    TakenBackBuffer buffer(300);
    ASSERT_NO_FATAL_FAILURE(TimeOutCommand7(buffer.get()));
    buffer.TakeBack();
    Receive(testbackend::ExtendedPacket(CommandChannel, 0, Pattern(100)));
    EXPECT_TRUE(buffer.Untouched());
    EXPECT_EQ(Deliveries().size(), 1u);
    EXPECT_TRUE(HasLine(ErrorLog(), "Command reply after the time-out of command 7, dropped - Status: 0, Len: 100"));
    EXPECT_EQ(AiLorqProcessing(), 0);
}

// The late reply comes once the next command is out: it is taken as that
// command's (nothing on the wire tells them apart), and said so; the next
// command's own reply then has no command to go to.
TEST_F(LateReply, TakenForTheNextCommandIsLogged) {
    TakenBackBuffer buffer(300);
    ASSERT_NO_FATAL_FAILURE(TimeOutCommand7(buffer.get()));
    buffer.TakeBack();
    AiRegisterEventPostBack(window, 8, nullptr, 0);
    std::vector<unsigned char> reply(300);
    ASSERT_EQ(OrbexQueueCommandSized(8, 0, nullptr, reply.data(), reply.size()), 1);

    Receive(testbackend::ExtendedPacket(CommandChannel, 0, {'l', 'a', 't', 'e'}));
    Receive(testbackend::ExtendedPacket(CommandChannel, 0, {'e', 'i', 'g', 'h', 't'}));
    EXPECT_TRUE(buffer.Untouched());
    auto got = Deliveries();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].command, 8u);
    EXPECT_EQ(got[1].second, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reply.data()), 4), "late");
    auto lines = ErrorLog();
    ASSERT_EQ(lines.size(), 2u) << Joined(lines);
    EXPECT_EQ(testenv::LogText(lines[0]),
              "Command 8: reply taken, but it may be the late reply of command 7, which timed out");
    EXPECT_EQ(testenv::LogText(lines[1]), "Command reply with no command outstanding, dropped - Status: 0, Len: 5");
}

// ---- Reply sizes ------------------------------------------------------------------

struct ReplySize {
    const char* name;
    bool sized;     // OrbexQueueCommandSized; else AiQueueCommand, whose buffer holds 32768
    size_t buffer;  // bytes of the heap buffer, exactly
    size_t reply;   // data bytes of the reply
};

class ReplyRoom : public CommandLifetime, public ::testing::WithParamInterface<ReplySize> {};

// The reply goes into a heap buffer of exactly its stated size. One that
// fits with its checksum byte is taken whole; a longer one fills the buffer,
// is logged and dropped, and its command ends with no data.
TEST_P(ReplyRoom, ReplyStaysInsideTheBuffer) {
    const ReplySize& c = GetParam();
    auto* buffer = static_cast<unsigned char*>(std::malloc(c.buffer));
    ASSERT_NE(buffer, nullptr);
    AiRegisterEventPostBack(window, 9, nullptr, 0);
    int queued = c.sized ? OrbexQueueCommandSized(9, 0, nullptr, buffer, c.buffer)
                         : AiQueueCommand(9, 0, nullptr, buffer);
    ASSERT_EQ(queued, 1);
    const Bytes data = Pattern(c.reply);
    const Bytes packet = testbackend::ExtendedPacket(CommandChannel, 3, data);
    Receive(packet);
    Tick();

    const bool fits = c.reply + 1 <= c.buffer;
    EXPECT_EQ(AiOutstandingCommand(), 0);
    auto got = Deliveries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].command, 9u);
    EXPECT_EQ(got[0].first, 3);
    EXPECT_EQ(got[0].second, fits ? static_cast<int32_t>(c.reply) : 0);
    const std::string tooLong = "Extended packet too long - Chan: 2, Cmd: 3, Len: " + std::to_string(c.reply) +
                                ", Room: " + std::to_string(c.buffer);
    EXPECT_EQ(HasLine(ErrorLog(), tooLong), !fits);
    const size_t kept = std::min(c.buffer, c.reply);
    EXPECT_EQ(Bytes(buffer, buffer + kept), Bytes(data.begin(), data.begin() + kept));
    if (fits) {
        EXPECT_EQ(buffer[c.reply], packet.back());  // the checksum byte follows the data
    }
    std::free(buffer);
}

INSTANTIATE_TEST_SUITE_P(
    Buffers, ReplyRoom,
    ::testing::Values(ReplySize{"MuchLongerThanTheBuffer", true, 300, 1000},
                      ReplySize{"ChecksumByteDoesNotFit", true, 300, 300},
                      ReplySize{"ReplyAndChecksumFillTheBuffer", true, 300, 299},
                      ReplySize{"LongestReplyIntoAFullSizeBuffer", false, LorqCommBufferSize, LorqCommBufferSize - 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Records read on another thread -------------------------------------------------

// A window on a thread of its own reads each result record while the receive
// thread is already posting the next (they share one record).
TEST_F(CommandLifetime, ResultRecordsReadWhileTheNextIsPosted) {
    constexpr int Commands = 500;
    struct Reader {
        std::atomic<HWND> window{nullptr};
        std::atomic<int> handled{0};
        std::atomic<int> odd{0};  // records that no post wrote
    } reader;
    std::thread ui([&reader] {
        HWND own = OrbexCreateWindow(
            [](HWND window, UINT message, WPARAM, LPARAM lParam) -> LRESULT {
                auto* self = static_cast<Reader*>(OrbexGetWindowUserData(window));
                if (message == OrbexMsgUser) OrbexPostQuitMessage(0);
                if (message != AiMsgResponse) return 0;
                AiResponseRecord record = OrbexReadResponseRecord(lParam);
                if (record.status < 0 || record.status > 0x7F || record.length != 0) self->odd.fetch_add(1);
                self->handled.fetch_add(1);
                return 0;
            },
            &reader);
        reader.window.store(own);
        OrbexMsg msg;
        while (OrbexGetMessage(&msg, nullptr, 0, 0) > 0) OrbexDispatchMessage(&msg);
        OrbexDestroyWindow(own);
    });
    EXPECT_TRUE(WaitUntil([&] { return reader.window.load() != nullptr; }));
    AiRegisterEventPostBack(reader.window.load(), 5, nullptr, 0);
    std::atomic<int> answered{0};
    board.OnWrite([&](const Bytes& block) {
        if (block.size() == 4 && block[0] == CommandChannel)
            board.FeedNormal(CommandChannel, answered.fetch_add(1) & 0x7F, 0);
    });
    int sent = 0;
    while (sent < Commands && WaitUntil([] { return AiOutstandingCommand() == 0; }) &&
           AiQueueCommand(5, 0, nullptr, nullptr) == 1)
        ++sent;
    EXPECT_EQ(sent, Commands);
    EXPECT_TRUE(WaitUntil([&] { return reader.handled.load() == sent; }));
    OrbexPostMessage(reader.window.load(), OrbexMsgUser, 0, 0);
    ui.join();
    board.OnWrite(nullptr);
    EXPECT_EQ(reader.odd.load(), 0);
}

}  // namespace
}  // namespace cmdtest
