// The test device: a scripted board behind the driver interface, registered
// as the "test" backend. Every connection opened while a TestBoard lives talks
// to that one board: reads take the bytes the test fed, in order; each write is
// kept as one block; failures, identify answers and reset results are chosen by
// the test. Release completes every other connection's blocked read with 55, as
// the driver does; closing a connection completes its own blocked read with 55.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace plat {
struct NystHandle;
}

namespace testbackend {

using Bytes = std::vector<uint8_t>;

// Packet builders with correct checksums.
Bytes NormalPacket(int channel, int command, int parameter);
Bytes ExtendedPacket(int channel, int command, const Bytes& data);

class TestBoard {
public:
    // Registers the backend and selects it with OrbexSetDevice("test").
    TestBoard();
    // Completes any blocked read with 55, unregisters, and restores the device.
    ~TestBoard();
    TestBoard(const TestBoard&) = delete;
    TestBoard& operator=(const TestBoard&) = delete;

    // ---- Incoming (what the host reads) ----
    void Feed(const Bytes& bytes);
    void FeedNormal(int channel, int command, int parameter);
    void FeedExtended(int channel, int command, const Bytes& data);
    // The read that reaches this point of the stream fails with code (21, 55,
    // or another); bytes fed after it are read by later reads.
    void FeedReadFailure(uint32_t code);
    // True once every fed byte has been read and a read is blocked waiting.
    bool WaitUntilReadBlocked(int timeoutMs = 5000);
    // True once reads have taken everything fed, bytes and failures alike
    // (after a fed failure, the reader may not have come back to read).
    bool WaitUntilInputTaken(int timeoutMs = 5000);
    size_t PendingInput();

    // ---- Outgoing (what the host wrote) ----
    std::vector<Bytes> Writes();        // one entry per successful write
    Bytes WrittenBytes();               // all successful writes joined
    bool WaitForWrites(size_t count, int timeoutMs = 5000);
    void ClearWrites();
    // The next n write attempts fail (n < 0: every write until changed).
    void FailWrites(int n);
    int FailedWriteAttempts();
    bool WaitForFailedWriteAttempts(int count, int timeoutMs = 5000);
    // Called on the writing thread for every write attempt, before it is
    // accepted or refused (tests advance the test clock here).
    void OnWriteAttempt(std::function<void(const Bytes&, bool willFail)> hook);
    // Called after each accepted write (a board that answers commands).
    void OnWrite(std::function<void(const Bytes&)> hook);

    // ---- Control codes ----
    void SetIdentifyAnswer(uint8_t byte0, uint8_t byte1, bool succeed = true);
    void SetResetResult(int result);
    void FailNextOpens(int n);
    int OpenCount();
    int ResetCount();
    int ResyncCount();
    int ReleaseCount();
    int LockCount();
    int UnlockCount();
    // Every operation in order: "open", "close", "read", "write", "resync",
    // "identify", "reset", "release", "lock", "unlock".
    std::vector<std::string> Ops();

private:
    struct State;
    State* state_;
};

// A 4-byte NystRead on a thread of its own, for tests that end a blocked read
// from outside: a release, a close, the device going away.
class ReadOnThread {
public:
    explicit ReadOnThread(plat::NystHandle* handle);
    ~ReadOnThread();
    ReadOnThread(const ReadOnThread&) = delete;
    ReadOnThread& operator=(const ReadOnThread&) = delete;
    // Waits for the read to end; its result (1 or 0).
    int Join();
    // The read's error code once it has failed; 0 if it succeeded.
    uint32_t error() const { return error_; }

private:
    int result_ = -1;
    uint32_t error_ = 0;
    std::thread thread_;
};

}  // namespace testbackend
