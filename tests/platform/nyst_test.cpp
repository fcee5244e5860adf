// The driver layer (registry, device selection, named calls) and the scripted
// test board that the other suites drive the library with.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "orbex_host.h"
#include "platform/capture.h"
#include "platform/fault_seam.h"
#include "platform/nyst.h"
#include "platform/nyst_backend.h"
#include "support/test_backend.h"
#include "support/test_env.h"

using testbackend::Bytes;
using testbackend::TestBoard;

namespace {

// A backend that records the address and the control calls it was given.
struct Recorder {
    // The address part handed to the latest open.
    std::string address;
    std::vector<uint32_t> codes;
    Bytes lastIn;
    uint32_t lastOutLength = 0;
    int identifyReturns = 1;
    // Because of this marker, 0xFF itself cannot be used as an identify answer.
    uint8_t identifyWrites = 0xFF;  // 0xFF: write nothing
};
// The ops are plain functions without state of their own, so every connection shares this one
// record. Tests that look at it clear or replace it first, or check only what their own last call
// left there.
Recorder recorder;

// Succeeds every time and hands out the shared record as the connection.
void* RecOpen(const char* address, uint32_t*) {
    recorder.address = address;
    return &recorder;
}
void RecClose(void*) {}
int RecRead(void*, void*, uint32_t, uint32_t* error) {
    *error = 0;  // a backend that fails without a code
    return 0;
}
int RecControl(void*, uint32_t code, const void* in, uint32_t inLength, void* out,
               uint32_t outLength, uint32_t* returned, uint32_t* error) {
    recorder.codes.push_back(code);
    // A call without input leaves lastIn empty, so lastIn describes the latest call only, not the
    // latest write.
    recorder.lastIn.assign(static_cast<const uint8_t*>(in),
                           static_cast<const uint8_t*>(in) + inLength);
    recorder.lastOutLength = outLength;
    if (code == plat::NystCodeIdentify) {
        // Only the first byte is written, so what a test finds in the second was put there by the
        // caller.
        if (recorder.identifyWrites != 0xFF) static_cast<uint8_t*>(out)[0] = recorder.identifyWrites;
        if (recorder.identifyReturns == 0) *error = 1234;
        return recorder.identifyReturns;
    }
    *returned = 0;
    return 1;
}
const plat::NystBackendOps kRecorderOps = {RecOpen, RecClose, RecRead, RecControl};

void* FailingOpen(const char*, uint32_t* error) {
    *error = 77;
    return nullptr;
}
// Only the open differs from kRecorderOps. It never yields a connection, so the other three
// entries are there just to fill the table.
const plat::NystBackendOps kFailingOps = {FailingOpen, RecClose, RecRead, RecControl};

}  // namespace

// ---- device selection ----

TEST(NystDevice, DefaultIsSimAndEnvironmentOverrides) {
    // Cleared first, as the variable may be set in the shell that runs the tests. The steps show
    // the precedence: a device set by call, then the environment, then "sim".
    unsetenv("ORBEX_DEVICE");
    EXPECT_STREQ(OrbexGetDevice(), "sim");
    setenv("ORBEX_DEVICE", "unix:/tmp/board.sock", 1);
    EXPECT_STREQ(OrbexGetDevice(), "unix:/tmp/board.sock");
    OrbexSetDevice("tcp:board:7000");
    EXPECT_STREQ(OrbexGetDevice(), "tcp:board:7000");
    // Null withdraws the choice made by call, and the environment shows through again.
    OrbexSetDevice(nullptr);
    EXPECT_STREQ(OrbexGetDevice(), "unix:/tmp/board.sock");
}

struct AddressCase {
    const char* device;
    const char* address;
};

class NystAddress : public testing::TestWithParam<AddressCase> {};

TEST_P(NystAddress, PrefixBeforeFirstColonPicksBackendRestIsAddress) {
    // Registered in each test that needs it, so that each can run alone or in another order.
    plat::NystRegisterBackend("rec", &kRecorderOps);
    OrbexSetDevice(GetParam().device);
    plat::NystHandle* handle = plat::NystOpen();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(recorder.address, GetParam().address);
    plat::NystClose(handle);
}

// "rec" and "rec:" both give an empty address. In "rec:host:7000" only the first colon splits, so
// the address keeps its own.
INSTANTIATE_TEST_SUITE_P(Names, NystAddress,
                         testing::Values(AddressCase{"rec", ""}, AddressCase{"rec:", ""},
                                         AddressCase{"rec:/a/b", "/a/b"},
                                         AddressCase{"rec:host:7000", "host:7000"}));

TEST(NystDevice, NameWithoutBackendFailsTheOpen) {
    // "" and ":x" have an empty prefix, which must not match a backend either.
    for (const char* name : {"nosuch", "nosuch:x", "", ":x", "Test"}) {
        OrbexSetDevice(name);
        EXPECT_EQ(plat::NystOpen(), nullptr) << name;
        EXPECT_EQ(plat::NystLastError(), plat::NystErrorNoBackend) << name;
    }
}

TEST(NystDevice, UnregisteredBackendNoLongerOpens) {
    plat::NystRegisterBackend("rec", &kRecorderOps);
    OrbexSetDevice("rec");
    plat::NystHandle* handle = plat::NystOpen();
    ASSERT_NE(handle, nullptr);
    // Takes the name away from later opens only; the handle opened before keeps the ops it was
    // opened with.
    plat::NystUnregisterBackend("rec");
    EXPECT_EQ(plat::NystOpen(), nullptr);
    // The open handle still works through its backend.
    EXPECT_EQ(plat::NystLock(handle), 1);
    plat::NystClose(handle);
}

// FailingOpen stores 77 and returns null; the caller must see that very code, not a general one.
TEST(NystDevice, BackendOpenErrorIsTheLastError) {
    plat::NystRegisterBackend("failing", &kFailingOps);
    OrbexSetDevice("failing");
    EXPECT_EQ(plat::NystOpen(), nullptr);
    EXPECT_EQ(plat::NystLastError(), 77u);
}

TEST(NystDevice, SocketBackendsAreBuiltIn) {
    // No server there: the backend exists, so the failure is not "no backend".
    OrbexSetDevice("unix:/nonexistent/dir/board.sock");
    EXPECT_EQ(plat::NystOpen(), nullptr);
    EXPECT_NE(plat::NystLastError(), plat::NystErrorNoBackend);
    OrbexSetDevice("tcp:nohostport");
    EXPECT_EQ(plat::NystOpen(), nullptr);
    EXPECT_NE(plat::NystLastError(), plat::NystErrorNoBackend);
}

TEST(NystDevice, RegistrationReplacesAnEarlierOne) {
    // Had this first registration stayed in force, the open below would fail with 77.
    plat::NystRegisterBackend("rec", &kFailingOps);
    plat::NystRegisterBackend("rec", &kRecorderOps);
    OrbexSetDevice("rec");
    plat::NystHandle* handle = plat::NystOpen();
    ASSERT_NE(handle, nullptr);
    plat::NystClose(handle);
}

// Opens must keep working while another thread changes the registry. "rec" itself is never touched
// by that thread, so each of the 200 opens has to succeed.
TEST(NystDevice, ConcurrentRegistrationAndOpens) {
    plat::NystRegisterBackend("rec", &kRecorderOps);
    OrbexSetDevice("rec");
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        // Eight names used in turn, so the thread first adds entries and from its ninth round on
        // replaces them.
        for (int i = 0; !stop.load(); ++i)
            plat::NystRegisterBackend(("other" + std::to_string(i % 8)).c_str(), &kFailingOps);
    });
    for (int i = 0; i < 200; ++i) {
        plat::NystHandle* handle = plat::NystOpen();
        ASSERT_NE(handle, nullptr);
        plat::NystClose(handle);
        EXPECT_NE(OrbexGetDevice(), nullptr);
    }
    stop = true;
    churn.join();
}

// ---- named calls ----

TEST(NystCalls, EachNamedCallSendsItsCode) {
    plat::NystRegisterBackend("rec", &kRecorderOps);
    OrbexSetDevice("rec");
    plat::NystHandle* handle = plat::NystOpen();
    ASSERT_NE(handle, nullptr);
    // The record is shared with other tests, so codes left by them are dropped here.
    recorder.codes.clear();
    uint8_t answer[2];
    plat::NystResync(handle);
    plat::NystIdentify(handle, answer);
    plat::NystReset(handle);
    plat::NystRelease(handle);
    plat::NystLock(handle);
    plat::NystUnlock(handle);
    const uint8_t bytes[] = {2, 7, 9, 18};
    EXPECT_EQ(plat::NystWrite(handle, bytes, 4), 1);
    // Written as numbers rather than the named constants, so that a changed constant is noticed.
    // They stand in the order of the calls above, the write last.
    EXPECT_EQ(recorder.codes,
              (std::vector<uint32_t>{0x9C402000, 0x9C402004, 0x9C402008, 0x9C402018, 0x9C40201C,
                                     0x9C402020, 0x9C402010}));
    EXPECT_EQ(recorder.lastIn, (Bytes{2, 7, 9, 18}));
    plat::NystClose(handle);
}

TEST(NystCalls, IdentifyZeroesItsAnswerFirst) {
    recorder = Recorder{};  // this test changes the answers: afresh when it runs again
    plat::NystRegisterBackend("rec", &kRecorderOps);
    OrbexSetDevice("rec");
    plat::NystHandle* handle = plat::NystOpen();
    ASSERT_NE(handle, nullptr);

    // Two different fill values. RecControl writes only 0x21 into the first byte, so the 0 in the
    // second shows that NystIdentify cleared the answer before calling the backend.
    uint8_t answer[2] = {0xAA, 0xBB};
    recorder.identifyWrites = 0x21;
    EXPECT_EQ(plat::NystIdentify(handle, answer), 1);
    EXPECT_EQ(recorder.lastOutLength, 2u);
    EXPECT_EQ(answer[0], 0x21);
    EXPECT_EQ(answer[1], 0);

    // A failed identify that writes nothing reads as 0, 0.
    answer[0] = answer[1] = 0xCC;
    // Now the backend writes nothing and fails with 1234: the code must come through, and the 0xCC
    // bytes must be gone all the same.
    recorder.identifyWrites = 0xFF;
    recorder.identifyReturns = 0;
    EXPECT_EQ(plat::NystIdentify(handle, answer), 0);
    EXPECT_EQ(plat::NystLastError(), 1234u);
    EXPECT_EQ(answer[0], 0);
    EXPECT_EQ(answer[1], 0);
    plat::NystClose(handle);
}

TEST(NystCalls, FailureWithoutCodeIsNeitherNotReadyNorGone) {
    plat::NystRegisterBackend("rec", &kRecorderOps);
    OrbexSetDevice("rec");
    plat::NystHandle* handle = plat::NystOpen();
    ASSERT_NE(handle, nullptr);
    uint8_t buffer[4];
    // RecRead fails and stores 0 as its error; the driver layer has to put a real failure code in
    // its place, or the caller would see a failure with no error.
    EXPECT_EQ(plat::NystRead(handle, buffer, 4), 0);
    EXPECT_EQ(plat::NystLastError(), plat::NystErrorFailure);
    plat::NystClose(handle);
}

TEST(NystCalls, NullHandleFailsWithoutCrashing) {
    uint8_t buffer[4];
    EXPECT_EQ(plat::NystRead(nullptr, buffer, 4), 0);
    EXPECT_EQ(plat::NystWrite(nullptr, buffer, 4), 0);
    EXPECT_NE(plat::NystLastError(), 0u);
    // Closing null must be harmless: the fixtures do just that in TearDown when an open in SetUp
    // has failed.
    plat::NystClose(nullptr);
}

TEST(NystCalls, LastErrorIsPerThread) {
    OrbexSetDevice("nosuch");
    EXPECT_EQ(plat::NystOpen(), nullptr);
    // 99 is neither code in play, so the 0 below proves that the new thread stored its own,
    // untouched last error while this one holds NystErrorNoBackend.
    uint32_t other = 99;
    std::thread([&] { other = plat::NystLastError(); }).join();
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(plat::NystLastError(), plat::NystErrorNoBackend);
}

// ---- the wrappers stacked at open (nyst_backend.h) ----

struct StackCase {
    // One way to open a device: which wrappers are switched on before the open, and the chain of
    // ops expected from NystCallPath, outermost first and the backend last.
    const char* name;
    bool faults;
    bool capture;
    std::vector<const plat::NystBackendOps*> path;
};

// The cases without faults come first: once the fault seams count, every open
// stacks the fault backend.
TEST(NystStack, EachOpenStacksWhatIsAskedForCaptureOutermostAndEveryCallPassesThrough) {
    // Nothing here switches the fault seams off again, so when the test is repeated in one process
    // the first two cases could not hold.
    if (plat::FaultsWatched()) GTEST_SKIP() << "the fault seams already count in this process: no open is bare";
    testenv::TempDir dir;
    plat::NystRegisterBackend("rec", &kRecorderOps);
    OrbexSetDevice("rec");
    const plat::NystBackendOps* capturing = plat::NystCapturingBackend();
    const plat::NystBackendOps* faults = plat::NystFaultBackend();
    const StackCase cases[] = {
        {"neither: the backend itself, called directly", false, false, {&kRecorderOps}},
        {"capture", false, true, {capturing, &kRecorderOps}},
        {"faults", true, false, {faults, &kRecorderOps}},
        {"both, the capture outermost", true, true, {capturing, faults, &kRecorderOps}},
    };
    for (const StackCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Both switches come before the open, because the open decides which wrappers the handle
        // gets.
        if (c.faults) plat::WatchFaults();
        if (c.capture) {
            ASSERT_TRUE(plat::CaptureStart((dir / "stack.cap").c_str()));
        }
        plat::NystHandle* handle = plat::NystOpen();
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(plat::NystCallPath(handle), c.path);

        // Reset after the open, so the list of codes holds only the calls made below.
        recorder = Recorder{};
        recorder.identifyWrites = 0x21;
        uint8_t answer[2];
        const uint8_t bytes[] = {2, 7, 9, 18};
        EXPECT_EQ(plat::NystResync(handle), 1);
        EXPECT_EQ(plat::NystIdentify(handle, answer), 1);
        EXPECT_EQ(answer[0], 0x21);
        EXPECT_EQ(plat::NystWrite(handle, bytes, 4), 1);
        EXPECT_EQ(recorder.lastIn, (Bytes{2, 7, 9, 18}));
        EXPECT_EQ(plat::NystLock(handle), 1);
        // The exact list shows that the wrappers neither drop a call nor repeat one nor add any of
        // their own.
        EXPECT_EQ(recorder.codes, (std::vector<uint32_t>{plat::NystCodeResync, plat::NystCodeIdentify,
                                                         plat::NystCodeWrite, plat::NystCodeLock}));
        uint8_t buffer[4];
        EXPECT_EQ(plat::NystRead(handle, buffer, 4), 0);
        EXPECT_EQ(plat::NystLastError(), plat::NystErrorFailure);  // the backend's failure without a code
        plat::NystClose(handle);
        // Run in every case, also where no capture was started. Without it the capture of the
        // second case would still be on in the third and add its wrapper to that path.
        plat::CaptureStop();
    }
}

// The wrappers pass an interrupt on: it alone can end this read.
TEST(NystStack, InterruptAndReleaseReachAReadBlockedBeneathTheWrappers) {
    testenv::TempDir dir;
    plat::WatchFaults();
    ASSERT_TRUE(plat::CaptureStart((dir / "stack.cap").c_str()));
    // Constructing the board selects its backend as the device, so it has to come before the
    // opens.
    TestBoard board;
    // Each round opens new handles, since a reader that was released once fails all its later
    // reads.
    for (bool release : {false, true}) {
        SCOPED_TRACE(release ? "release" : "interrupt");
        plat::NystHandle* device = plat::NystOpen();
        plat::NystHandle* reader = plat::NystOpen();
        ASSERT_NE(device, nullptr);
        ASSERT_NE(reader, nullptr);
        // Capture, faults and the test board's backend. A shorter path would mean the read is not
        // beneath both wrappers, and the test would prove less than it says.
        ASSERT_EQ(plat::NystCallPath(reader).size(), 3u);
        testbackend::ReadOnThread read(reader);
        // The read must be waiting inside the board first; otherwise it could be ended before it
        // got through the wrappers.
        ASSERT_TRUE(board.WaitUntilReadBlocked());
        if (release) {
            plat::NystRelease(device);
        } else {
            // An interrupt goes to the handle whose read is to end, whereas a release is sent on
            // another one.
            plat::NystInterrupt(reader);
        }
        EXPECT_EQ(read.Join(), 0);
        EXPECT_EQ(read.error(), plat::NystErrorDevNotExist);
        plat::NystClose(reader);
        plat::NystClose(device);
    }
    plat::CaptureStop();
}

// ---- the test board ----

class Board : public testing::Test {
protected:
    void SetUp() override {
        device_ = plat::NystOpen();
        reader_ = plat::NystOpen();
        ASSERT_NE(device_, nullptr);
        ASSERT_NE(reader_, nullptr);
    }
    void TearDown() override {
        plat::NystClose(reader_);
        plat::NystClose(device_);
    }
    TestBoard board_;
    plat::NystHandle* device_ = nullptr;
    plat::NystHandle* reader_ = nullptr;
};

TEST(BoardPackets, BuildersGiveCorrectChecksums) {
    // The last byte is the sum of the others: 5 + 3 + 16 = 24.
    EXPECT_EQ(testbackend::NormalPacket(5, 3, 16), (Bytes{5, 3, 16, 24}));
    // 0x81 + 5 + 3 + 0 + 0x41 + 0x42 + 0x43 is 335, or 0x14F, of which the low byte 0x4F is kept.
    // The first byte is the type 1 with 0x80 set, and the next but one starts the length, 3, low
    // byte first.
    EXPECT_EQ(testbackend::ExtendedPacket(1, 5, {0x41, 0x42, 0x43}),
              (Bytes{0x81, 5, 3, 0, 0x41, 0x42, 0x43, 0x4F}));
    Bytes big(300, 1);
    Bytes packet = testbackend::ExtendedPacket(4, 1, big);
    // 300 is 0x12C, so the length bytes are 0x2C and 1. Four header bytes, 300 of data and the
    // checksum make 305.
    EXPECT_EQ(packet[2], 300 & 0xFF);
    EXPECT_EQ(packet[3], 1);
    EXPECT_EQ(packet.size(), 305u);
}

TEST(BoardDevice, SelectsAndRestoresTheDevice) {
    // A device set by call beforehand must come back when the board goes, and not be replaced by
    // the default.
    OrbexSetDevice("unix:/x");
    {
        TestBoard board;
        EXPECT_STREQ(OrbexGetDevice(), "test");
    }
    EXPECT_STREQ(OrbexGetDevice(), "unix:/x");
    OrbexSetDevice(nullptr);
    // Now nothing is chosen by call or by the environment. If the board put back a fixed name
    // instead of "no choice", the change of the variable further down would go unseen.
    unsetenv("ORBEX_DEVICE");
    { TestBoard board; }
    EXPECT_STREQ(OrbexGetDevice(), "sim");
    setenv("ORBEX_DEVICE", "tcp:a:1", 1);
    EXPECT_STREQ(OrbexGetDevice(), "tcp:a:1");  // back to following the environment
    OrbexSetDevice("test");
    EXPECT_EQ(plat::NystOpen(), nullptr);  // no board: no backend
}

TEST_F(Board, ReadsTakeFedBytesInOrderAcrossReads) {
    board_.FeedNormal(5, 3, 16);
    board_.Feed({1, 2, 3});
    // Four bytes of the packet and three loose ones; the two reads below take them all.
    EXPECT_EQ(board_.PendingInput(), 7u);
    uint8_t header[4], rest[3];
    ASSERT_EQ(plat::NystRead(reader_, header, 4), 1);
    EXPECT_EQ(Bytes(header, header + 4), (Bytes{5, 3, 16, 24}));
    ASSERT_EQ(plat::NystRead(reader_, rest, 3), 1);
    EXPECT_EQ(Bytes(rest, rest + 3), (Bytes{1, 2, 3}));
    EXPECT_EQ(board_.PendingInput(), 0u);
}

TEST_F(Board, ReadBlocksUntilEnoughBytesAreFed) {
    uint8_t buffer[6] = {};
    std::atomic<int> result{-1};
    std::thread reader([&] { result = plat::NystRead(reader_, buffer, 6); });
    ASSERT_TRUE(board_.WaitUntilReadBlocked());
    board_.Feed({1, 2, 3});
    // Three of the six bytes are there, so the read must neither return nor hand over a part.
    EXPECT_EQ(result.load(), -1);
    board_.Feed({4, 5, 6});
    reader.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(Bytes(buffer, buffer + 6), (Bytes{1, 2, 3, 4, 5, 6}));
}

TEST_F(Board, BlockedReadCompletedByReleaseWith55) {
    testbackend::ReadOnThread reader(reader_);
    ASSERT_TRUE(board_.WaitUntilReadBlocked());
    // Sent on device_ while reader_ is the one that waits; the read returns 0 with the code for a
    // device that is gone.
    EXPECT_EQ(plat::NystRelease(device_), 1);
    EXPECT_EQ(reader.Join(), 0);
    EXPECT_EQ(reader.error(), plat::NystErrorDevNotExist);
    EXPECT_EQ(board_.ReleaseCount(), 1);
}

TEST_F(Board, ReleaseDoesNotCompleteTheReleasersOwnRead) {
    // device_ sends the release and then reads on the same handle: the byte fed afterwards must
    // still arrive.
    EXPECT_EQ(plat::NystRelease(device_), 1);
    board_.Feed({9});
    uint8_t byte = 0;
    EXPECT_EQ(plat::NystRead(device_, &byte, 1), 1);
    EXPECT_EQ(byte, 9);
}

TEST_F(Board, ReleaseBeforeTheReadStillEndsIt) {
    // A reader between two reads when the release comes must not hang in the
    // next: the driver layer ends it, and every later read, without asking
    // the device, which need not remember the release.
    EXPECT_EQ(plat::NystRelease(device_), 1);
    board_.Feed({1, 2, 3, 4});
    uint8_t header[4];
    // Twice, because the released state has to last and not be used up by the first failing read.
    for (int read = 0; read < 2; ++read) {
        EXPECT_EQ(plat::NystRead(reader_, header, 4), 0);
        EXPECT_EQ(plat::NystLastError(), plat::NystErrorDevNotExist);
    }
    EXPECT_EQ(board_.PendingInput(), 4u) << "no read reached the device";
}

TEST_F(Board, CloseCompletesItsOwnBlockedRead) {
    // A handle of its own, since the test closes it and TearDown closes reader_ and device_ once
    // more.
    plat::NystHandle* third = plat::NystOpen();
    ASSERT_NE(third, nullptr);
    testbackend::ReadOnThread reader(third);
    ASSERT_TRUE(board_.WaitUntilReadBlocked());
    plat::NystClose(third);
    reader.Join();
    EXPECT_EQ(reader.error(), plat::NystErrorDevNotExist);
}

TEST(BoardLifetime, DestructionCompletesBlockedReadWith55) {
    // Held by pointer so that it can be destroyed in the middle of the test, while a read is
    // waiting in it.
    auto board = std::make_unique<TestBoard>();
    plat::NystHandle* reader = plat::NystOpen();
    ASSERT_NE(reader, nullptr);
    testbackend::ReadOnThread thread(reader);
    ASSERT_TRUE(board->WaitUntilReadBlocked());
    board.reset();
    thread.Join();
    EXPECT_EQ(thread.error(), plat::NystErrorDevNotExist);
    // The connection outlives the board and fails cleanly.
    EXPECT_EQ(plat::NystWrite(reader, "x", 1), 0);
    plat::NystClose(reader);
}

class BoardReadFailure : public testing::TestWithParam<uint32_t> {};

TEST_P(BoardReadFailure, MarkerFailsTheReadThatReachesItThenBytesFlowAgain) {
    TestBoard board;
    plat::NystHandle* reader = plat::NystOpen();
    ASSERT_NE(reader, nullptr);
    board.FeedNormal(1, 2, 3);
    // The failure is queued between the two packets like input. The first read takes exactly its
    // four bytes, the second starts at the marker and fails, and the third finds the next packet
    // whole.
    board.FeedReadFailure(GetParam());
    board.FeedNormal(4, 5, 6);
    uint8_t header[4];
    EXPECT_EQ(plat::NystRead(reader, header, 4), 1);
    EXPECT_EQ(plat::NystRead(reader, header, 4), 0);
    EXPECT_EQ(plat::NystLastError(), GetParam());
    EXPECT_EQ(plat::NystRead(reader, header, 4), 1);
    EXPECT_EQ(Bytes(header, header + 4), testbackend::NormalPacket(4, 5, 6));
    plat::NystClose(reader);
}

// With 55 too the third read must succeed: a code fed by a marker ends one read, whereas a release
// ends all later ones.
INSTANTIATE_TEST_SUITE_P(Codes, BoardReadFailure, testing::Values(21u, 55u, 31u, 1117u));

TEST_F(Board, MarkerInsideAReadEndsThatRead) {
    // These two bytes are lost with the read that fails: the next read starts behind the marker
    // and gets 3, 4, 5, 6.
    board_.Feed({1, 2});
    board_.FeedReadFailure(21);
    board_.Feed({3, 4, 5, 6});
    uint8_t header[4];
    EXPECT_EQ(plat::NystRead(reader_, header, 4), 0);
    EXPECT_EQ(plat::NystLastError(), 21u);
    ASSERT_EQ(plat::NystRead(reader_, header, 4), 1);
    EXPECT_EQ(Bytes(header, header + 4), (Bytes{3, 4, 5, 6}));
}

TEST_F(Board, MarkerFedLaterWakesABlockedRead) {
    testbackend::ReadOnThread reader(reader_);
    ASSERT_TRUE(board_.WaitUntilReadBlocked());
    // The marker needs no bytes around it; it must wake a read that is waiting for four.
    board_.FeedReadFailure(1117);
    reader.Join();
    EXPECT_EQ(reader.error(), 1117u);
}

TEST_F(Board, WritesAreCapturedAsBlocks) {
    EXPECT_EQ(plat::NystWrite(device_, "\x01\x02", 2), 1);
    EXPECT_EQ(plat::NystWrite(device_, "\x03", 1), 1);
    // One block for each write call, so the boundaries between writes can be checked; WrittenBytes
    // joins the blocks.
    EXPECT_EQ(board_.Writes(), (std::vector<Bytes>{{1, 2}, {3}}));
    EXPECT_EQ(board_.WrittenBytes(), (Bytes{1, 2, 3}));
    EXPECT_TRUE(board_.WaitForWrites(2, 0));
    board_.ClearWrites();
    EXPECT_TRUE(board_.Writes().empty());
}

TEST_F(Board, FailWritesRefusesTheNextNAttempts) {
    std::vector<bool> seen;
    // The hook hears of every attempt and is told whether it will be refused. Of the three
    // attempts only "c" becomes a write.
    board_.OnWriteAttempt([&](const Bytes&, bool willFail) { seen.push_back(willFail); });
    board_.FailWrites(2);
    EXPECT_EQ(plat::NystWrite(device_, "a", 1), 0);
    EXPECT_NE(plat::NystLastError(), plat::NystErrorNotReady);
    EXPECT_EQ(plat::NystWrite(device_, "b", 1), 0);
    EXPECT_EQ(plat::NystWrite(device_, "c", 1), 1);
    EXPECT_EQ(board_.FailedWriteAttempts(), 2);
    EXPECT_EQ(board_.Writes(), (std::vector<Bytes>{{'c'}}));
    EXPECT_EQ(seen, (std::vector<bool>{true, true, false}));
}

TEST_F(Board, FailWritesForeverUntilChanged) {
    // -1 refuses without a limit, and 0 ends that. The count stays at 5 because the last write
    // succeeds.
    board_.FailWrites(-1);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(plat::NystWrite(device_, "a", 1), 0);
    board_.FailWrites(0);
    EXPECT_EQ(plat::NystWrite(device_, "a", 1), 1);
    EXPECT_EQ(board_.FailedWriteAttempts(), 5);
}

TEST_F(Board, OnWriteHookCanAnswerByFeeding) {
    // block[1] is the 7 of the command, so the reply is 2, 0, 7 with checksum 9. The board is fed
    // from inside the write call, so this also shows that a hook may call back into the board
    // without a deadlock.
    board_.OnWrite([&](const Bytes& block) { board_.FeedNormal(2, 0, block[1]); });
    std::atomic<int> result{-1};
    uint8_t reply[4];
    std::thread reader([&] { result = plat::NystRead(reader_, reply, 4); });
    const uint8_t command[] = {2, 7, 9, 18};
    EXPECT_EQ(plat::NystWrite(device_, command, 4), 1);
    reader.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(Bytes(reply, reply + 4), testbackend::NormalPacket(2, 0, 7));
}

TEST_F(Board, ControlCodesCountedLoggedAndAnswered) {
    uint8_t answer[2];
    board_.SetIdentifyAnswer(0x21, 0x80);
    EXPECT_EQ(plat::NystIdentify(device_, answer), 1);
    EXPECT_EQ(answer[0], 0x21);
    EXPECT_EQ(answer[1], 0x80);
    // With false the identify fails, and the two bytes set here must not reach the caller.
    board_.SetIdentifyAnswer(0x21, 0x80, false);
    EXPECT_EQ(plat::NystIdentify(device_, answer), 0);
    EXPECT_EQ(answer[0], 0);
    EXPECT_EQ(answer[1], 0);

    EXPECT_EQ(plat::NystReset(device_), 1);
    board_.SetResetResult(0);
    EXPECT_EQ(plat::NystReset(device_), 0);
    EXPECT_EQ(plat::NystResync(reader_), 1);
    EXPECT_EQ(plat::NystLock(device_), 1);
    EXPECT_EQ(plat::NystUnlock(device_), 1);
    plat::NystWrite(device_, "x", 1);

    // The two opens are those of SetUp. The counts belong to the board and not to a handle: the
    // resync went out on reader_ and is counted all the same, and the refused reset counts as
    // well.
    EXPECT_EQ(board_.OpenCount(), 2);
    EXPECT_EQ(board_.ResetCount(), 2);
    EXPECT_EQ(board_.ResyncCount(), 1);
    EXPECT_EQ(board_.LockCount(), 1);
    EXPECT_EQ(board_.UnlockCount(), 1);
    EXPECT_EQ(board_.ReleaseCount(), 0);
    // Failed calls are logged like the others, hence "identify" and "reset" twice each.
    EXPECT_EQ(board_.Ops(),
              (std::vector<std::string>{"open", "open", "identify", "identify", "reset", "reset",
                                        "resync", "lock", "unlock", "write"}));
}

TEST(BoardOpens, FailNextOpens) {
    TestBoard board;
    board.FailNextOpens(1);
    EXPECT_EQ(plat::NystOpen(), nullptr);
    uint32_t error = plat::NystLastError();
    // A refused open must not look like "not ready" or "gone", codes that mean something else to a
    // caller.
    EXPECT_NE(error, plat::NystErrorNotReady);
    EXPECT_NE(error, plat::NystErrorDevNotExist);
    plat::NystHandle* handle = plat::NystOpen();
    ASSERT_NE(handle, nullptr);
    // Only the open that succeeded is counted, while the log below shows both attempts.
    EXPECT_EQ(board.OpenCount(), 1);
    plat::NystClose(handle);
    EXPECT_EQ(board.Ops(), (std::vector<std::string>{"open", "open", "close"}));
}

// Feeding, reading and writing run on three threads at once; no packet may be lost, torn or out of
// order, and no write may go missing.
TEST_F(Board, ReaderWriterAndFeederRunTogether) {
    constexpr int kPackets = 300;
    std::thread reader([&] {
        uint8_t header[4];
        for (int i = 0; i < kPackets; ++i) {
            ASSERT_EQ(plat::NystRead(reader_, header, 4), 1);
            // The value runs from 0 to 127 and starts again, so packet 128 looks like packet 0,
            // but a lost or swapped neighbour still shows.
            ASSERT_EQ(Bytes(header, header + 4), testbackend::NormalPacket(1, i & 0x7F, 0));
        }
    });
    std::thread writer([&] {
        for (int i = 0; i < kPackets; ++i) plat::NystWrite(device_, "w", 1);
    });
    for (int i = 0; i < kPackets; ++i) board_.FeedNormal(1, i & 0x7F, 0);
    reader.join();
    writer.join();
    EXPECT_TRUE(board_.WaitForWrites(kPackets));
    // 300 reads of four bytes use up exactly the 300 packets fed.
    EXPECT_EQ(board_.PendingInput(), 0u);
}
