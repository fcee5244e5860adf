// The scripted test board: the "test" backend of the driver layer. One shared
// board state per TestBoard; every connection holds a reference to it, so a
// connection that outlives the board (a test that never uninstalls) still
// fails cleanly with 55 instead of touching freed memory.
#include "support/test_backend.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "orbex_host.h"
#include "platform/nyst.h"
#include "platform/nyst_backend.h"

namespace testbackend {

namespace {

// Adds up all the bytes and keeps the low eight bits: 0x02, 0xFF and 0x01 add up to 258, which
// gives 2.
uint8_t Sum(const Bytes& bytes) {
    unsigned sum = 0;
    for (uint8_t b : bytes) sum += b;
    return static_cast<uint8_t>(sum & 0xFF);
}

}  // namespace

// Each argument is cut to its low byte. Channel 1, command 2, parameter 3 give the bytes 01 02 03
// 06, the last being the checksum.
Bytes NormalPacket(int channel, int command, int parameter) {
    Bytes packet = {static_cast<uint8_t>(channel), static_cast<uint8_t>(command),
                    static_cast<uint8_t>(parameter)};
    // Sum runs before the append, so the checksum covers the three header bytes and not itself.
    packet.push_back(Sum(packet));
    return packet;
}

// The top bit of the first byte marks the extended form, and the data length follows the command,
// low byte first. For channel 2 with 300 bytes of data the header is 82, the command, 2C 01, and
// the whole packet has 4 + 300 + 1 = 305 bytes.
Bytes ExtendedPacket(int channel, int command, const Bytes& data) {
    Bytes packet = {static_cast<uint8_t>(channel | 0x80), static_cast<uint8_t>(command),
                    static_cast<uint8_t>(data.size() & 0xFF),
                    static_cast<uint8_t>((data.size() >> 8) & 0xFF)};
    packet.reserve(packet.size() + data.size() + 1);
    packet.insert(packet.end(), data.begin(), data.end());
    // Covers the header as well as the data.
    packet.push_back(Sum(packet));
    return packet;
}

namespace {

// One element of the incoming stream: a run of fed bytes, of which the first
// `taken` have been read, or the point where a read fails. A fed run is kept
// whole, so that reading a large packet is one copy, not one step per byte.
struct Incoming {
    Bytes bytes;
    size_t taken = 0;
    // A marker carries no bytes, so its Left() is 0 and it must be told from a run by this flag.
    bool failure = false;
    uint32_t code = 0;
    size_t Left() const { return bytes.size() - taken; }
};

struct Connection;

// The mutex guards every field here and the flags of every connection to this board. One condition
// variable announces all changes, so a waiter must test its own condition again after each wake,
// and a change that someone may wait for is followed by notify_all.
struct Board {
    std::mutex mutex;
    std::condition_variable changed;
    bool gone = false;

    std::deque<Incoming> input;
    size_t pendingBytes = 0;   // bytes in input, failure markers not counted
    // Raised under the mutex, which the reader gives up only by waiting: whoever holds the mutex
    // and sees a count above 0 knows that a read has gone to wait.
    int blockedReaders = 0;

    std::vector<Bytes> writes;
    // Above 0 it counts down with each attempt, below 0 it stays and fails each write, 0 accepts.
    int failWrites = 0;
    int failedWriteAttempts = 0;
    // Both hooks are copied under the mutex and called without it, so a hook may itself call Feed
    // or another method that locks the board.
    std::function<void(const Bytes&, bool)> onWriteAttempt;
    std::function<void(const Bytes&)> onWrite;

    uint8_t identify[2] = {0, 0};
    bool identifySucceeds = true;
    int resetResult = 1;
    int failOpens = 0;

    int opens = 0, resets = 0, resyncs = 0, releases = 0, locks = 0, unlocks = 0;
    // An operation is noted on entry, before its outcome is known, so refused ones appear too.
    std::vector<std::string> ops;

    // Not owning: Open adds the connection, and Close takes it out before deleting it.
    // ReleaseOthers needs the set to reach the other connections.
    std::set<Connection*> connections;
};

// What the driver layer holds as a handle. Its reference keeps the board, and so the mutex that
// guards these flags, alive after the TestBoard has gone.
struct Connection {
    std::shared_ptr<Board> board;
    bool closed = false;
    bool released = false;   // a release from another connection not yet delivered
    bool interrupted = false;  // by the driver layer: every blocked or later read ends with 55
    // Counts reads from entry to exit, blocked or not; Close may not delete the connection until
    // it is 0.
    int readersInside = 0;
};

// The board that new connections talk to.
std::mutex currentMutex;
std::shared_ptr<Board> current;

std::shared_ptr<Board> CurrentBoard() {
    std::lock_guard<std::mutex> lock(currentMutex);
    return current;
}

// ---- backend operations ----

void* Open(const char*, uint32_t* error) {
    // The copied reference keeps the board alive from here on, and currentMutex is already free
    // again when the board's own mutex is taken.
    std::shared_ptr<Board> board = CurrentBoard();
    if (!board) {
        *error = plat::NystErrorDevNotExist;
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(board->mutex);
    board->ops.push_back("open");
    // A refused open is listed in ops but not counted in opens: after FailNextOpens(2), the third
    // open is the first to raise the count.
    if (board->failOpens > 0) {
        --board->failOpens;
        *error = plat::NystErrorFailure;
        return nullptr;
    }
    ++board->opens;
    auto* connection = new Connection{board};
    board->connections.insert(connection);
    return connection;
}

void Close(void* handle) {
    auto* connection = static_cast<Connection*>(handle);
    Board& board = *connection->board;
    {
        std::unique_lock<std::mutex> lock(board.mutex);
        board.ops.push_back("close");
        connection->closed = true;
        board.connections.erase(connection);
        // Wakes the blocked read, which finds closed set. The wait that follows gives up the mutex
        // so that this read can run and leave.
        board.changed.notify_all();
        // A read blocked on this connection returns 55 before the memory goes.
        board.changed.wait(lock, [&] { return connection->readersInside == 0; });
    }
    // Done after the lock's scope has ended, because this may drop the last reference to the board
    // and destroy the mutex with it.
    delete connection;
}

// Why a blocked read must give up now, or 0 while it may go on waiting.
uint32_t StopReason(const Board& board, Connection& connection) {
    if (board.gone || connection.closed || connection.interrupted) return plat::NystErrorDevNotExist;
    if (connection.released) {
        // A release ends one read only: the flag is used up here, and the connection's next read
        // works again. The three conditions above are lasting and are tested first.
        connection.released = false;
        return plat::NystErrorDevNotExist;
    }
    return 0;
}

// True when the stream holds count bytes before any failure marker, or a
// marker lies within reach of this read.
bool ReadCanFinish(const Board& board, uint32_t count) {
    // Example for a read of 4: with runs of 3 and 5 bytes the sum reaches 8 and the read can
    // finish; with 3 bytes alone it waits, as no read returns short; with 3 bytes and then a
    // marker it finishes by failing. A marker behind 4 bytes is left for a later read.
    size_t bytes = 0;
    for (const Incoming& item : board.input) {
        if (item.failure || bytes >= count) return true;
        bytes += item.Left();
    }
    return bytes >= count;
}

// Takes the bytes of one read; returns the failure code it reached, or 0.
// Bytes before a failure marker are consumed by the failing read.
uint32_t TakeBytes(Board& board, uint8_t* out, uint32_t count) {
    // Call only after ReadCanFinish held under the same lock, since the loop takes the front of
    // the queue without testing that there is one.
    size_t done = 0;
    while (done < count) {
        Incoming& item = board.input.front();
        if (item.failure) {
            uint32_t code = item.code;
            // The marker goes with the read it fails, so the next read continues with what was fed
            // after it.
            board.input.pop_front();
            return code;
        }
        size_t chunk = std::min(item.Left(), size_t{count} - done);
        std::memcpy(out + done, item.bytes.data() + item.taken, chunk);
        item.taken += chunk;
        done += chunk;
        board.pendingBytes -= chunk;
        // A used-up run is removed at once, so an empty queue means that everything fed was taken;
        // both input waits of TestBoard rely on this.
        if (item.Left() == 0) board.input.pop_front();
    }
    return 0;
}

int Read(void* handle, void* buffer, uint32_t count, uint32_t* error) {
    auto* connection = static_cast<Connection*>(handle);
    Board& board = *connection->board;
    std::unique_lock<std::mutex> lock(board.mutex);
    board.ops.push_back("read");
    ++connection->readersInside;
    uint32_t code = 0;
    // The stop reason comes first: a closed, interrupted or released connection fails even when
    // enough bytes are there, and those bytes stay in the stream for another read.
    while ((code = StopReason(board, *connection)) == 0 && !ReadCanFinish(board, count)) {
        ++board.blockedReaders;
        // Tells WaitUntilReadBlocked that the count has changed.
        board.changed.notify_all();
        board.changed.wait(lock);
        --board.blockedReaders;
    }
    if (code == 0) code = TakeBytes(board, static_cast<uint8_t*>(buffer), count);
    // The connection is not touched after this, as Close may delete it once the mutex is free.
    --connection->readersInside;
    // Close waits for the readers to leave; WaitUntilInputTaken for the input to go.
    board.changed.notify_all();
    if (code != 0) {
        *error = code;
        return 0;
    }
    return 1;
}

// Works in two locked steps with the attempt hook between them. The outcome is settled in the
// first step, so the hook is told what will really happen, and a FailWrites called from the hook
// applies to the next write.
int WriteBlock(Board& board, const void* in, uint32_t inLength, uint32_t* error) {
    Bytes block(static_cast<const uint8_t*>(in), static_cast<const uint8_t*>(in) + inLength);
    std::function<void(const Bytes&, bool)> attemptHook;
    bool willFail;
    {
        std::lock_guard<std::mutex> lock(board.mutex);
        board.ops.push_back("write");
        willFail = board.gone || board.failWrites != 0;
        if (board.failWrites > 0) --board.failWrites;
        if (!board.gone) attemptHook = board.onWriteAttempt;
    }
    if (attemptHook) attemptHook(block, willFail);
    std::function<void(const Bytes&)> writeHook;
    {
        std::lock_guard<std::mutex> lock(board.mutex);
        if (willFail) {
            ++board.failedWriteAttempts;
            board.changed.notify_all();
            *error = board.gone ? plat::NystErrorDevNotExist : plat::NystErrorFailure;
            return 0;
        }
        // Recorded before the write hook runs, so WaitForWrites can return while the hook has yet
        // to answer.
        board.writes.push_back(block);
        board.changed.notify_all();
        // Fetched only now, so a hook set during the attempt hook already sees this write.
        writeHook = board.onWrite;
    }
    if (writeHook) writeHook(block);
    return 1;
}

// Completes (or marks for the next read) the reads of every other connection.
void ReleaseOthers(Board& board, Connection* self) {
    // The caller holds the board's mutex. A connection that is not reading keeps the flag for its
    // next read, and several releases before that read count as one.
    for (Connection* other : board.connections)
        if (other != self) other->released = true;
    board.changed.notify_all();
}

// A case that succeeds returns from the switch; one that breaks out of it ends in the common
// failure below.
int SimpleControl(Connection* connection, uint32_t code, void* out, uint32_t outLength,
                  uint32_t* returned, uint32_t* error) {
    Board& board = *connection->board;
    std::lock_guard<std::mutex> lock(board.mutex);
    switch (code) {
    case plat::NystCodeResync:
        board.ops.push_back("resync");
        ++board.resyncs;
        return 1;
    case plat::NystCodeIdentify:
        board.ops.push_back("identify");
        if (!board.identifySucceeds) break;
        // With no room for two bytes the call still succeeds, and the returned length stays at the
        // 0 set by Control.
        if (out != nullptr && outLength >= 2) {
            std::memcpy(out, board.identify, 2);
            *returned = 2;
        }
        return 1;
    case plat::NystCodeReset:
        board.ops.push_back("reset");
        ++board.resets;
        // 0 means failure and needs an error code; another result is handed back unchanged.
        if (board.resetResult == 0) break;
        return board.resetResult;
    case plat::NystCodeRelease:
        board.ops.push_back("release");
        ++board.releases;
        ReleaseOthers(board, connection);
        return 1;
    case plat::NystCodeLock:
        board.ops.push_back("lock");
        ++board.locks;
        return 1;
    case plat::NystCodeUnlock:
        board.ops.push_back("unlock");
        ++board.unlocks;
        return 1;
    default:
        board.ops.push_back("unknown");
        break;
    }
    *error = plat::NystErrorFailure;
    return 0;
}

int Control(void* handle, uint32_t code, const void* in, uint32_t inLength, void* out,
            uint32_t outLength, uint32_t* returned, uint32_t* error) {
    auto* connection = static_cast<Connection*>(handle);
    *returned = 0;
    // Writes branch off before SimpleControl because that holds the mutex throughout, while a
    // write must free it to call the hooks.
    if (code == plat::NystCodeWrite) return WriteBlock(*connection->board, in, inLength, error);
    return SimpleControl(connection, code, out, outLength, returned, error);
}

// Unlike a release, this is never cleared: the connection stays unusable until it is closed. It is
// not noted in ops.
void Interrupt(void* handle) {
    auto* connection = static_cast<Connection*>(handle);
    Board& board = *connection->board;
    std::lock_guard<std::mutex> lock(board.mutex);
    connection->interrupted = true;
    board.changed.notify_all();
}

const plat::NystBackendOps kOps = {Open, Close, Read, Control, Interrupt};

// The predicate runs with the board's mutex held, so it reads the fields directly and must not
// call a method that locks. False when the time ran out first.
template <typename Predicate>
bool WaitFor(Board& board, int timeoutMs, Predicate predicate) {
    std::unique_lock<std::mutex> lock(board.mutex);
    return board.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), predicate);
}

// The device name in force before the board, to put back afterwards.
std::string DefaultDevice() {
    // A variable that is set but empty counts as unset and gives "sim".
    const char* env = std::getenv("ORBEX_DEVICE");
    return env != nullptr && *env != '\0' ? env : "sim";
}

}  // namespace

struct TestBoard::State {
    std::shared_ptr<Board> board = std::make_shared<Board>();
    std::string previousDevice;
    bool previousWasDefault = true;
};

TestBoard::TestBoard() : state_(new State) {
    // Read before the switch to "test" below, which would hide the earlier name.
    state_->previousDevice = OrbexGetDevice();
    state_->previousWasDefault = state_->previousDevice == DefaultDevice();
    {
        std::lock_guard<std::mutex> lock(currentMutex);
        // Set before the backend is registered, so that an Open through it finds a board.
        current = state_->board;
    }
    plat::NystRegisterBackend("test", &kOps);
    OrbexSetDevice("test");
}

TestBoard::~TestBoard() {
    plat::NystUnregisterBackend("test");
    {
        std::lock_guard<std::mutex> lock(currentMutex);
        // Cleared only if it is still this board, so a TestBoard made later keeps its place.
        if (current == state_->board) current.reset();
    }
    {
        Board& board = *state_->board;
        std::lock_guard<std::mutex> lock(board.mutex);
        // Connections may still hold the board, so it is marked as gone rather than destroyed:
        // blocked and later reads, and writes that start from now on, fail with 55.
        board.gone = true;
        board.onWrite = nullptr;
        board.onWriteAttempt = nullptr;
        board.changed.notify_all();
    }
    // A device that was in force only as the default is put back with null, not pinned by its
    // name.
    OrbexSetDevice(state_->previousWasDefault ? nullptr : state_->previousDevice.c_str());
    delete state_;
}

void TestBoard::Feed(const Bytes& bytes) {
    Board& board = *state_->board;
    Incoming run{bytes};  // copied before the lock, so a reader is not held up
    std::lock_guard<std::mutex> lock(board.mutex);
    // An empty run would keep the queue from being empty while a reader is blocked, and
    // WaitUntilReadBlocked would then time out.
    if (!bytes.empty()) board.input.push_back(std::move(run));
    board.pendingBytes += bytes.size();
    board.changed.notify_all();
}

void TestBoard::FeedNormal(int channel, int command, int parameter) {
    Feed(NormalPacket(channel, command, parameter));
}

void TestBoard::FeedExtended(int channel, int command, const Bytes& data) {
    Feed(ExtendedPacket(channel, command, data));
}

// The code must not be 0, which TakeBytes returns for success. A marker adds nothing to
// pendingBytes, so PendingInput can be 0 while WaitUntilInputTaken still waits for the marker.
void TestBoard::FeedReadFailure(uint32_t code) {
    Board& board = *state_->board;
    std::lock_guard<std::mutex> lock(board.mutex);
    Incoming marker;
    marker.failure = true;
    marker.code = code;
    board.input.push_back(std::move(marker));
    board.changed.notify_all();
}

bool TestBoard::WaitUntilReadBlocked(int timeoutMs) {
    Board& board = *state_->board;
    // Both tests are needed. A read of 4 with 3 bytes fed is blocked but leaves them in the queue,
    // and a reader just woken by Feed still counts as blocked until it runs.
    return WaitFor(board, timeoutMs,
                   [&] { return board.input.empty() && board.blockedReaders > 0; });
}

bool TestBoard::WaitUntilInputTaken(int timeoutMs) {
    Board& board = *state_->board;
    return WaitFor(board, timeoutMs, [&] { return board.input.empty(); });
}

size_t TestBoard::PendingInput() {
    Board& board = *state_->board;
    std::lock_guard<std::mutex> lock(board.mutex);
    return board.pendingBytes;
}

std::vector<Bytes> TestBoard::Writes() {
    Board& board = *state_->board;
    std::lock_guard<std::mutex> lock(board.mutex);
    return board.writes;
}

Bytes TestBoard::WrittenBytes() {
    Bytes all;
    // Writes() returns a copy, so the blocks are joined without holding the lock.
    for (const Bytes& block : Writes()) all.insert(all.end(), block.begin(), block.end());
    return all;
}

// Counts the writes since the last ClearWrites, not those of the board's whole life.
bool TestBoard::WaitForWrites(size_t count, int timeoutMs) {
    Board& board = *state_->board;
    return WaitFor(board, timeoutMs, [&] { return board.writes.size() >= count; });
}

void TestBoard::ClearWrites() {
    Board& board = *state_->board;
    std::lock_guard<std::mutex> lock(board.mutex);
    board.writes.clear();
}

void TestBoard::FailWrites(int n) {
    Board& board = *state_->board;
    std::lock_guard<std::mutex> lock(board.mutex);
    // Replaces what is left of an earlier count instead of adding to it.
    board.failWrites = n;
}

bool TestBoard::WaitForFailedWriteAttempts(int count, int timeoutMs) {
    Board& board = *state_->board;
    // This total is never set back, not even by ClearWrites, so a later wait must ask for the
    // earlier failures plus the new ones.
    return WaitFor(board, timeoutMs, [&] { return board.failedWriteAttempts >= count; });
}

int TestBoard::FailedWriteAttempts() {
    Board& board = *state_->board;
    std::lock_guard<std::mutex> lock(board.mutex);
    return board.failedWriteAttempts;
}

void TestBoard::OnWriteAttempt(std::function<void(const Bytes&, bool willFail)> hook) {
    Board& board = *state_->board;
    std::lock_guard<std::mutex> lock(board.mutex);
    // Replaces the earlier hook; an empty function removes it. A write already past its first step
    // keeps the copy it took.
    board.onWriteAttempt = std::move(hook);
}

void TestBoard::OnWrite(std::function<void(const Bytes&)> hook) {
    Board& board = *state_->board;
    std::lock_guard<std::mutex> lock(board.mutex);
    board.onWrite = std::move(hook);
}

void TestBoard::SetIdentifyAnswer(uint8_t byte0, uint8_t byte1, bool succeed) {
    Board& board = *state_->board;
    std::lock_guard<std::mutex> lock(board.mutex);
    board.identify[0] = byte0;
    board.identify[1] = byte1;
    board.identifySucceeds = succeed;
}

void TestBoard::SetResetResult(int result) {
    Board& board = *state_->board;
    std::lock_guard<std::mutex> lock(board.mutex);
    board.resetResult = result;
}

void TestBoard::FailNextOpens(int n) {
    Board& board = *state_->board;
    std::lock_guard<std::mutex> lock(board.mutex);
    board.failOpens = n;
}

namespace {

// The member pointer picks the counter, so that each getter below reads its field under the lock.
int Counter(Board& board, int Board::*field) {
    std::lock_guard<std::mutex> lock(board.mutex);
    return board.*field;
}

}  // namespace

int TestBoard::OpenCount() { return Counter(*state_->board, &Board::opens); }
int TestBoard::ResetCount() { return Counter(*state_->board, &Board::resets); }
int TestBoard::ResyncCount() { return Counter(*state_->board, &Board::resyncs); }
int TestBoard::ReleaseCount() { return Counter(*state_->board, &Board::releases); }
int TestBoard::LockCount() { return Counter(*state_->board, &Board::locks); }
int TestBoard::UnlockCount() { return Counter(*state_->board, &Board::unlocks); }

std::vector<std::string> TestBoard::Ops() {
    Board& board = *state_->board;
    std::lock_guard<std::mutex> lock(board.mutex);
    return board.ops;
}

// The thread is the last member, so result_ and error_ have their starting values before it runs
// and writes to them. The bytes read are dropped; only the outcome is kept.
ReadOnThread::ReadOnThread(plat::NystHandle* handle)
    : thread_([this, handle] {
          uint8_t header[4];
          result_ = plat::NystRead(handle, header, 4);
          if (result_ == 0) error_ = plat::NystLastError();
      }) {}

// Waits for the read, so the test must have ended it by then with input, a release, a close or the
// board's end.
ReadOnThread::~ReadOnThread() {
    if (thread_.joinable()) thread_.join();
}

int ReadOnThread::Join() {
    // Makes a second call harmless, and makes the thread's writes to result_ and error_ visible
    // here; call error() after this.
    if (thread_.joinable()) thread_.join();
    return result_;
}

}  // namespace testbackend
