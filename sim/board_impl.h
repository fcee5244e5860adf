// Inside the simulated board: the state shared by the driver side
// (board.cpp, on the host's threads) and the firmware (firmware.cpp, on the
// board's own thread). One mutex guards it all, taken through Impl::Lock.
// Waiters of three kinds wait on three condition variables, so that a packet
// for the host wakes only the host's reader and an answer only the firmware:
// the host's reads (bytes to read, a broken, closed or released connection,
// an injected failure), the firmware (answers, commands, typed characters, a
// reset), and observers (state, log lines, calls ending on a connection being
// closed).
//
// A change that wakes waiters only records the wake while the mutex is held;
// the lock sends it once the mutex is released, so that the woken thread
// finds the mutex free instead of blocking on it at once. The host's reader
// and the firmware, which hand the link back and forth, spin for a few
// microseconds before they block (where more than one CPU is online): an
// event counter of each kind tells a spinner that something has changed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "image.h"
#include "link_codec.h"
#include "orbex_sim.h"
#include "script.h"

namespace orbexsim {

// Error codes a driver call can fail with (the host tells 21 and 55 apart).
constexpr uint32_t kErrorInvalidFunction = 1;
constexpr uint32_t kErrorNotReady = 21;
constexpr uint32_t kErrorFailure = 31;
constexpr uint32_t kErrorGone = 55;

// The driver's control codes: device type 0x9C40, buffered, any access.
constexpr uint32_t kCodeResync = 0x9C402000;
constexpr uint32_t kCodeIdentify = 0x9C402004;
constexpr uint32_t kCodeReset = 0x9C402008;
constexpr uint32_t kCodeWrite = 0x9C402010;
constexpr uint32_t kCodeRelease = 0x9C402018;
constexpr uint32_t kCodeLock = 0x9C40201C;
constexpr uint32_t kCodeUnlock = 0x9C402020;

struct Connection {
    bool releasePending = false;  // released by another connection: the next read fails with 55, once
    bool broken = false;          // dropped: every call fails with 31
    bool closing = false;         // being closed: a blocked read ends with 55
    int active = 0;               // calls in progress
};

// A packet on its way to the host. Packets go out whole and in order.
struct OutPacket {
    Bytes bytes;
    int channel = 0;
    bool console = false;  // a console character (the host resets its console chain on reading it)
    bool request = false;  // a kernel or filer request, counted when the host has read its header
};

// A bytes-per-second cap on one direction of the link.
struct RateGate {
    std::chrono::steady_clock::time_point nextFree{};
};

// True where more than one CPU is online: with one, the thread a spinner
// waits for cannot run while it spins.
bool SpinningPays();
// Spins while events holds seen, a pause between looks, for a few
// microseconds at most and not past deadline. True once events has moved.
bool SpinWhileUnchanged(const std::atomic<uint32_t>& events, uint32_t seen,
                        std::optional<std::chrono::steady_clock::time_point> deadline);

struct Board::Impl {
    using Clock = std::chrono::steady_clock;

    // The board's mutex; the wakes recorded while it is held go out when it is
    // released (by unlock(), by the destructor, or by a wait).
    class Lock {
    public:
        explicit Lock(const Impl& board) : b_(board), lock_(board.m) {}
        ~Lock() {
            if (lock_.owns_lock()) unlock();
        }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        void lock() { lock_.lock(); }
        void unlock();

        // Waits on the condition variable of kind until done() (true) or the
        // deadline (done() then); the wakes due go out first. With spin, a
        // waiter of the host's reads or of the firmware spins for a few
        // microseconds, the mutex released, before it blocks.
        template <typename Done>
        bool Wait(unsigned kind, std::optional<Clock::time_point> deadline, bool spin, Done done);

    private:
        const Impl& b_;
        std::unique_lock<std::mutex> lock_;
    };

    // The kinds of waiter, as bits of wakesDue.
    static constexpr unsigned kHostWaiters = 1, kFirmwareWaiters = 2, kWatchers = 4;
    // Record a wake of the waiters of a kind, sent when m is released.
    void WakeHost() const { Wake(kHostWaiters); }
    void WakeFirmware() const { Wake(kFirmwareWaiters); }
    void WakeWatchers() const { Wake(kWatchers); }
    void WakeAll() const { Wake(kHostWaiters | kFirmwareWaiters | kWatchers); }

    // The condition variables, shared with a thread that sends wakes after
    // releasing m: the last call of a host's thread may still be sending
    // them while the board is destroyed.
    struct Waiters {
        std::condition_variable host;
        std::condition_variable firmware;
        std::condition_variable watch;
    };

    mutable std::mutex m;
    std::shared_ptr<Waiters> waiters = std::make_shared<Waiters>();
    mutable unsigned wakesDue = 0;  // kinds to wake once m is released
    // Raised with every wake of the host's reads and of the firmware: what a
    // spinning waiter watches, m released.
    mutable std::atomic<uint32_t> hostEvents{0};
    mutable std::atomic<uint32_t> firmwareEvents{0};

    int waitingReads = 0;  // host reads blocked until bytes come

    // Configuration.
    Transputer kind = Transputer::T800;
    uint8_t identifyStatus = 0;
    std::chrono::milliseconds replyTimeout{30000};
    std::chrono::milliseconds corruptQuiet{300};

    std::set<Connection*> connections;

    // Bytes on their way to the host, whole packets; the front one may be part read.
    std::deque<OutPacket> toHost;
    size_t toHostOffset = 0;  // bytes of the front packet already read
    size_t toHostBytes = 0;   // bytes waiting in all

    // Boot.
    BoardState state = BoardState::AwaitingImage;
    Bytes image;
    bool headerSeen = false;
    ImageHeader header;
    uint64_t epoch = 0;  // raised by every reset; a firmware of an older epoch ends
    std::thread firmware;
    std::shared_ptr<const Program> program;

    // The host's packets.
    PacketAssembler assembler;
    int awaitChannel = -1;  // channel whose answers the firmware is waiting for
    std::deque<HostPacket> answers;
    // Write requests the firmware built ahead while it waits for the answer
    // to the one outstanding. The host's thread sends the first of them the
    // moment that answer comes in as the firmware expects it (a normal packet
    // with status 0, byte 2 zero and the checksum seeded with the request's),
    // so that the next request does not wait for the firmware's thread to
    // wake; it wakes the firmware only when it is down to its last one. The
    // firmware still checks every answer in full, and one request is
    // outstanding at a time all the same.
    struct FollowUps {
        std::deque<Bytes> built;  // in order, not sent
        size_t sent = 0;          // sent by the host's thread, not yet taken up by the firmware
    };
    FollowUps followUps;
    uint8_t outstandingSum = 0;       // the checksum of the request last sent
    bool outstandingAnswered = true;  // its first answer has come in
    // The host chains its console checksums from one character to the next and
    // starts again from 0 once it has taken a console character from the board.
    // Where the host's chain of console checksums can stand: its checksum so
    // far, and whether a console character it has read is still to start the
    // chain again. The host starts again when it handles that character, which
    // the board sees only at the host's next read, so characters typed
    // meanwhile can fall on either side of it: every reading that fits what
    // the host sent is kept (there are never more than two).
    struct ConsoleChain {
        uint8_t seed = 0;
        bool restartDue = false;
        bool operator==(const ConsoleChain&) const = default;
    };
    std::vector<ConsoleChain> consoleChains{ConsoleChain{}};
    std::string consoleIn;             // every console character the host sent
    std::string consoleOut;            // every console character the board sent
    size_t consoleTaken = 0;           // of consoleIn, consumed by the current firmware
    std::vector<HostCommand> commands;
    std::map<int, int> commandsSeen;    // this firmware's host commands by number
    std::map<int, int> commandsWaited;  // of those, consumed by "wait command"

    // Records.
    std::vector<std::string> mismatches;
    std::vector<std::string> log;
    size_t logDropped = 0;
    int resyncs = 0;
    int resets = 0;

    // Faults.
    bool corruptNext = false;
    std::deque<uint32_t> readFailures;
    int refuseWrites = 0;
    uint32_t rate = 0;
    RateGate toHostGate, fromHostGate;
    std::function<void()> dropHook;

    // Kernel and filer requests whose header the host has read.
    std::atomic<uint64_t> requestsRead{0};

    // Log output: its own lock, taken inside m; the sink must not call the board.
    std::mutex sinkMutex;
    std::function<void(const std::string&)> sink;
    std::FILE* logFile = nullptr;

    ~Impl();

    // ---- Called with m held ----
    void Wake(unsigned kinds) const;
    void Note(const std::string& line);      // a log line
    void Mismatch(const std::string& line);  // a mismatch, logged as well
    void Emit(Bytes&& packet, int channel);  // queue a packet for the host
    void HostBytes(const uint8_t* bytes, size_t count);
    // Moves the firmware thread into finished, to be joined once m is released.
    void ResetLocked(std::thread& finished);
    void DropLocked();
    // When the next bytes may cross the gate (now if there is no cap).
    std::chrono::steady_clock::time_point Pace(RateGate& gate, size_t bytes);
    bool Alive(uint64_t firmwareEpoch) const { return epoch == firmwareEpoch; }

    // ---- Firmware thread (firmware.cpp) ----
    void RunFirmware(std::shared_ptr<const Program> program, uint64_t epoch);

private:
    void BootBytes(const uint8_t* bytes, size_t count, size_t& used);
    void ImageComplete();
    void GoSilent(const std::string& why);
    void HostPacketIn(HostPacket& packet);  // an answer is moved out of packet
    void AnswerIn(HostPacket& packet);
    void HostCommandIn(const HostPacket& packet);
    void HostConsoleIn(const HostPacket& packet);
};

template <typename Done>
bool Board::Impl::Lock::Wait(unsigned kind, std::optional<Clock::time_point> deadline, bool spin, Done done) {
    if (done()) return true;
    const std::atomic<uint32_t>* events = kind == kHostWaiters       ? &b_.hostEvents
                                          : kind == kFirmwareWaiters ? &b_.firmwareEvents
                                                                     : nullptr;
    if (spin && events != nullptr && SpinningPays()) {
        uint32_t seen = events->load(std::memory_order_acquire);
        unlock();
        SpinWhileUnchanged(*events, seen, deadline);
        lock();
        if (done()) return true;
    } else if (b_.wakesDue != 0) {
        unlock();
        lock();
        if (done()) return true;
    }
    Waiters& w = *b_.waiters;
    std::condition_variable& cv = kind == kHostWaiters ? w.host : kind == kFirmwareWaiters ? w.firmware : w.watch;
    if (!deadline) {
        cv.wait(lock_, done);
        return true;
    }
    return cv.wait_until(lock_, *deadline, done);
}

// "0x4F"-style text of a byte.
std::string Hex(uint8_t value);
// A short printable form of bytes for log lines: "\"C:\\DATA\" (7 bytes)".
std::string Printable(const std::string& bytes, size_t limit = 40);

}  // namespace orbexsim
