// The driver side of the simulated board: connections, the byte stream to the
// host, the control codes, the boot image, and the checks of every packet the
// host sends that is not an answer to a firmware request (commands, console).
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "board_impl.h"

namespace orbexsim {

namespace {

constexpr size_t kLogLimit = 20000;  // lines kept for Log(); the sink and the file get them all

// How long a waiter of the hand-off spins before it blocks: well below what
// a wake-up through the kernel costs, so that a spin that finds nothing adds
// little, and long enough to catch the other side's next packet when it is
// already on its way.
constexpr auto kHandOffSpin = std::chrono::microseconds(4);

using Clock = std::chrono::steady_clock;

// Tells the processor that this is a spin loop.
inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield");
#endif
}

}  // namespace

// The processor count is read once, on the first call, and kept for the process. With a single
// processor a spinning waiter would hold back the very thread it waits for, so the answer is then
// false.
bool SpinningPays() {
    static const bool pays = sysconf(_SC_NPROCESSORS_ONLN) > 1;
    return pays;
}

// Returns true as soon as the counter differs from seen, false when the spin time or the earlier
// deadline runs out. The test is for inequality, so a counter that wraps past its maximum still
// counts as changed. The acquire load pairs with the release increments in Wake.
bool SpinWhileUnchanged(const std::atomic<uint32_t>& events, uint32_t seen, std::optional<Clock::time_point> deadline) {
    Clock::time_point end = Clock::now() + kHandOffSpin;
    if (deadline && *deadline < end) end = *deadline;
    for (unsigned looks = 1;; ++looks) {
        if (events.load(std::memory_order_acquire) != seen) return true;
        CpuPause();
        // Reading the clock costs more than a look at the counter, so it is read on every eighth
        // look; the spin may overrun its end by a few looks.
        if (looks % 8 == 0 && Clock::now() >= end) return false;
    }
}

const char* BoardStateName(BoardState state) {
    switch (state) {
        case BoardState::AwaitingImage: return "awaiting image";
        case BoardState::Silent: return "silent";
        case BoardState::Running: return "running";
        case BoardState::Finished: return "finished";
        case BoardState::Stopped: return "stopped";
    }
    return "unknown";
}

std::string Hex(uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

// The limit counts bytes of the input, not characters of the result: one unprintable byte becomes
// four characters, so a newline gives \x0A. The dots after the closing quote tell that bytes were
// left out; an input of exactly limit bytes has none.
std::string Printable(const std::string& bytes, size_t limit) {
    std::string out = "\"";
    for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 32 && c < 127) {
            out += static_cast<char>(c);
        } else {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02X", c);
            out += code;
        }
    }
    out += bytes.size() > limit ? "\"..." : "\"";
    return out;
}

// ---- Impl: the lock and its wakes ----

void Board::Impl::Wake(unsigned kinds) const {
    // Call with the lock held: this only notes who is to be woken, and Lock::unlock does the
    // notifying. The event counters rise at once, so a waiter that is still spinning notices
    // before the lock is free.
    wakesDue |= kinds;
    if ((kinds & kHostWaiters) != 0) hostEvents.fetch_add(1, std::memory_order_release);
    if ((kinds & kFirmwareWaiters) != 0) firmwareEvents.fetch_add(1, std::memory_order_release);
}

// Notifies after the mutex is released, so that a woken thread does not run straight into a lock
// that is still held. Several Wake calls under one lock merge into one notification for each kind
// of waiter.
void Board::Impl::Lock::unlock() {
    unsigned due = b_.wakesDue;
    if (due == 0) {
        lock_.unlock();
        return;
    }
    b_.wakesDue = 0;
    // This copy keeps the condition variables alive for the notifications below. Once the mutex is
    // released another thread may destroy the board, so b_ must not be touched after that point.
    std::shared_ptr<Waiters> waiters = b_.waiters;
    lock_.unlock();
    if ((due & kHostWaiters) != 0) waiters->host.notify_all();
    if ((due & kFirmwareWaiters) != 0) waiters->firmware.notify_all();
    if ((due & kWatchers) != 0) waiters->watch.notify_all();
}

// ---- Impl: records and output ----

Board::Impl::~Impl() {
    if (logFile != nullptr) std::fclose(logFile);
}

void Board::Impl::Note(const std::string& line) {
    // Past the limit the oldest lines stay and new ones are merely counted, so positions in log
    // remain valid; WaitForLog relies on that.
    if (log.size() < kLogLimit) {
        log.push_back(line);
    } else {
        ++logDropped;
    }
    WakeWatchers();
    // The sink runs with this mutex held, and under the board's lock as well where the caller
    // holds it. A sink must therefore not call back into the board.
    std::lock_guard<std::mutex> lock(sinkMutex);
    if (logFile != nullptr) {
        std::fprintf(logFile, "%s\n", line.c_str());
        // Flushing each line means that the file is complete up to the last event even if the
        // process dies.
        std::fflush(logFile);
    }
    if (sink) sink(line);
}

void Board::Impl::Mismatch(const std::string& line) {
    // Unlike log, this list has no limit, so a mismatch is still listed here after the log has
    // filled up.
    mismatches.push_back(line);
    Note("MISMATCH: " + line);
}

void Board::Impl::Emit(Bytes&& packet, int channel) {
    toHostBytes += packet.size();
    // The flags are worked out before the packet is moved into the queue. In a four-byte console
    // packet byte 1 is the character.
    bool console = channel == kConsoleChannel && packet.size() == 4;
    if (console) consoleOut.push_back(static_cast<char>(packet[1]));
    bool request = channel == kKernelChannel || (channel >= kFirstFilerChannel && channel <= kLastChannel);
    if (request && !packet.empty()) {
        // The last byte of a request is its checksum, and it seeds the checksum of the host's
        // answer, as AnswerIn checks it. Clearing the answered flag makes the next answer count as
        // the first one to this request.
        outstandingSum = packet.back();
        outstandingAnswered = false;
    }
    toHost.push_back(OutPacket{std::move(packet), channel, console, request});
    WakeHost();
}

Clock::time_point Board::Impl::Pace(RateGate& gate, size_t bytes) {
    Clock::time_point now = Clock::now();
    if (rate == 0) return now;
    // Each transfer is booked behind the one before it, and idle time earns no credit. At 1000
    // bytes a second, 500 bytes booked now end in 0.5 s, and another 500 booked right after end at
    // 1.0 s. The caller does the sleeping.
    Clock::time_point start = std::max(now, gate.nextFree);
    gate.nextFree = start + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(static_cast<double>(bytes) / rate));
    return gate.nextFree;
}

// ---- Impl: reset and boot ----

void Board::Impl::ResetLocked(std::thread& finished) {
    // RunFirmware was given the epoch of its boot, so raising the number marks that run as out of
    // date. Mismatches, the log, the command list and faults still pending are left alone and
    // carry over the reset.
    ++epoch;
    ++resets;
    // The old thread is handed to the caller, which must join it after releasing the lock. Moving
    // it out also leaves firmware empty for the next boot.
    finished = std::move(firmware);
    state = BoardState::AwaitingImage;
    image.clear();
    headerSeen = false;
    program.reset();
    toHost.clear();
    toHostOffset = 0;
    toHostBytes = 0;
    assembler.Reset();
    // No channel has the number -1, so every answer that arrives before the next request is
    // reported as unexpected.
    awaitChannel = -1;
    answers.clear();
    followUps = {};
    consoleChains = {ConsoleChain{}};
    // Characters from before the reset stay in the record but count as taken, so new firmware does
    // not read them.
    consoleTaken = consoleIn.size();
    commandsSeen.clear();
    commandsWaited.clear();
    Note(std::string("reset: the ") + TransputerName(kind) + " waits for its boot image");
    WakeAll();
}

void Board::Impl::GoSilent(const std::string& why) {
    state = BoardState::Silent;
    Note("boot image refused, the board stays silent: " + why);
}

// Collects first the header and then the script in the same buffer, however the host cuts its
// writes. On return used tells how many bytes were consumed. If a write holds the header, a
// 100-byte script and 30 more bytes, the loop runs twice and leaves those 30 for the packet
// assembler.
void Board::Impl::BootBytes(const uint8_t* bytes, size_t count, size_t& used) {
    while (used < count && state == BoardState::AwaitingImage) {
        size_t want = headerSeen ? header.length : kImageHeaderSize;
        size_t take = std::min(want - image.size(), count - used);
        image.insert(image.end(), bytes + used, bytes + used + take);
        used += take;
        // The piece is not complete yet; what has arrived stays in image until the next write.
        if (image.size() < want) return;
        if (!headerSeen) {
            if (auto error = ParseImageHeader(image.data(), header)) return GoSilent(*error);
            if (header.kind != kind) {
                return GoSilent(std::string("the image is built for a ") + TransputerName(header.kind) +
                                " and this board carries a " + TransputerName(kind));
            }
            headerSeen = true;
            image.clear();
            image.reserve(header.length);
            // A script of length zero must complete here: the write may end with the header, and
            // then the loop would not run again to finish the image.
            if (header.length != 0) continue;
        }
        ImageComplete();
    }
}

void Board::Impl::ImageComplete() {
    // The view points into image, so image must stay untouched until the hash and the parse are
    // done; its size is also used in the note.
    std::string_view script(reinterpret_cast<const char*>(image.data()), image.size());
    if (ScriptHash(script) != header.hash) return GoSilent("the script does not match the hash in the image header");
    ParseResult parsed = ParseScript(script);
    if (!parsed.program) return GoSilent("firmware script " + parsed.error);
    program = std::make_shared<const Program>(std::move(*parsed.program));
    state = BoardState::Running;
    Note("booted a " + std::to_string(kImageHeaderSize + image.size()) + "-byte " + TransputerName(kind) +
         " image; the firmware runs");
    image.clear();
    image.shrink_to_fit();
    // Assigning to a std::thread that is still joinable ends the process. That cannot happen here,
    // because ResetLocked moves the old thread out before the board accepts another image.
    firmware = std::thread(&Impl::RunFirmware, this, program, epoch);
}

// ---- Impl: the host's packets ----

void Board::Impl::HostBytes(const uint8_t* bytes, size_t count) {
    // One write may hold the end of the image and the first packets; used marks where the packets
    // begin. A finished or stopped board still takes packets, while one without a booted image
    // does not.
    size_t used = 0;
    if (state == BoardState::AwaitingImage) BootBytes(bytes, count, used);
    if (state == BoardState::AwaitingImage || state == BoardState::Silent) return;
    std::vector<HostPacket> packets;
    assembler.Feed(bytes + used, count - used, packets);
    for (HostPacket& packet : packets) HostPacketIn(packet);
}

void Board::Impl::HostPacketIn(HostPacket& packet) {
    int channel = packet.channel();
    // Commands and console characters may come at any time, so they are sorted out first. On other
    // channels a packet is accepted only while the firmware waits for an answer on that channel;
    // otherwise it is reported and dropped.
    if (channel == kCommandChannel) return HostCommandIn(packet);
    if (channel == kConsoleChannel) return HostConsoleIn(packet);
    if (channel == awaitChannel) return AnswerIn(packet);
    std::string form = packet.extended ? "extended" : "normal";
    if (channel == 0 || channel > kLastChannel) {
        Mismatch("the host sent a " + form + " packet on channel " + std::to_string(channel) +
                 ", which has no role (status/command " + std::to_string(packet.command()) + ")");
        return;
    }
    Mismatch("the host sent a " + form + " packet on channel " + std::to_string(channel) + " (status " +
             std::to_string(packet.command()) + ") while no request of that channel waits for an answer");
}

void Board::Impl::AnswerIn(HostPacket& packet) {
    // A follow-up goes out only on the first answer to the request, and only
    // when the firmware will find nothing wrong with it.
    bool first = !outstandingAnswered;
    outstandingAnswered = true;
    // The checksum has to be compared now, because Emit below replaces outstandingSum with that of
    // the next request.
    bool followOn = first && !followUps.built.empty() && !corruptNext && !packet.extended && packet.command() == 0 &&
                    packet.parameter() == 0 && packet.checksum == PacketSum(packet, outstandingSum);
    int channel = packet.channel();
    answers.push_back(std::move(packet));
    if (followOn) {
        // The next request goes out from the host's own call, without a switch to the firmware
        // thread. Emit marks it as unanswered, so its first answer can in turn release another
        // one.
        Bytes next = std::move(followUps.built.front());
        followUps.built.pop_front();
        ++followUps.sent;
        Emit(std::move(next), channel);
        // With four requests built, the first answer leaves three and the second leaves two, and
        // the firmware is not woken. The third leaves one, which wakes it while one is still in
        // hand.
        if (followUps.built.size() > 1) return;  // the firmware sleeps on: it has more in hand
    }
    WakeFirmware();
}

void Board::Impl::HostCommandIn(const HostPacket& packet) {
    int number = packet.command();
    uint8_t want = PacketSum(packet, 0);
    // A wrong checksum is reported, but the command is still recorded and answered, so the
    // exchange goes on after the mismatch.
    if (packet.checksum != want) {
        Mismatch("host command " + std::to_string(number) + ": checksum " + Hex(packet.checksum) + ", expected " +
                 Hex(want) + " (host commands carry an unseeded sum)");
    }
    HostCommand command;
    command.number = number;
    command.parameter = packet.extended ? 0 : packet.parameter();
    command.extended = packet.extended;
    command.data.assign(packet.data.begin(), packet.data.end());
    commands.push_back(command);
    ++commandsSeen[number];
    std::string what = "host command " + std::to_string(number) +
                       (packet.extended ? " with " + std::to_string(packet.data.size()) + " data bytes"
                                        : " parameter " + std::to_string(packet.parameter()));
    // The reply is sent from here and not by the firmware thread, so commands are answered after
    // the script has ended too. The program exists, since HostBytes passes packets on only after a
    // boot.
    Answer answer = AnswerFor(*program, number);
    if (answer.silent) {
        Note(what + ": left unanswered");
    } else if (answer.extended) {
        Emit(ExtendedPacket(kCommandChannel, answer.status, answer.data), kCommandChannel);
        Note(what + ": answered status " + std::to_string(answer.status) + " with " +
             std::to_string(answer.data.size()) + " data bytes");
    } else {
        Emit(NormalPacket(kCommandChannel, answer.status, answer.parameter), kCommandChannel);
        Note(what + ": answered status " + std::to_string(answer.status));
    }
    WakeFirmware();
}

void Board::Impl::HostConsoleIn(const HostPacket& packet) {
    if (packet.extended) {
        Mismatch("the host sent an extended packet on the console channel (" + std::to_string(packet.data.size()) +
                 " data bytes); console characters go one to a normal packet");
        return;
    }
    uint8_t character = static_cast<uint8_t>(packet.command());
    if (packet.parameter() != 0) {
        Mismatch("console character " + Hex(character) + " from the host: byte 2 is " +
                 std::to_string(packet.parameter()) + ", expected 0");
    }
    // The host seeds each console checksum with its previous one and starts again from 0 once it
    // has handled a character from the board. The board cannot tell which came first, so it
    // follows every chain that fits. All survivors have this packet's checksum as their seed and
    // differ at most in restartDue, so there are at most two.
    std::vector<ConsoleChain> fitting;
    auto keep = [&](ConsoleChain chain) {
        if (std::find(fitting.begin(), fitting.end(), chain) == fitting.end()) fitting.push_back(chain);
    };
    std::string expected;
    bool due = false;
    for (const ConsoleChain& chain : consoleChains) {
        uint8_t chained = PacketSum(packet, chain.seed);
        // The host had not yet handled the board's character, if there was one, so a restart that
        // was due stays due.
        if (packet.checksum == chained) keep({packet.checksum, chain.restartDue});
        expected += (expected.empty() ? "" : " or ") + Hex(chained);
        if (chain.restartDue) {
            // The host handled the board's character before this one.
            uint8_t fromZero = PacketSum(packet, 0);
            if (packet.checksum == fromZero) keep({packet.checksum, false});
            expected += " or " + Hex(fromZero);
            due = true;
        }
    }
    if (fitting.empty()) {
        Mismatch("console character " + Hex(character) + " from the host: checksum " + Hex(packet.checksum) +
                 ", expected " + expected +
                 " (chained from the host's previous console character until the board sends one)");
        // Going on from the checksum actually sent keeps one bad character from making all later
        // ones look wrong too.
        fitting.push_back({packet.checksum, due});  // the chain goes on from what the host sent
    }
    consoleChains = fitting;
    consoleIn.push_back(static_cast<char>(character));
    WakeFirmware();
}

void Board::Impl::DropLocked() {
    // Connections are only marked here. Their memory stays valid until the owner calls Close, and
    // blocked reads wake to find the mark.
    for (Connection* connection : connections) connection->broken = true;
    Note("fault: every connection to the board is dropped");
    WakeAll();
}

// ---- Board: configuration ----

Board::Board(Transputer kind) : impl_(std::make_unique<Impl>()) { impl_->kind = kind; }

Board::~Board() { StopFirmware(); }

// Does nothing when no firmware thread exists, so it may be called repeatedly. Raising the epoch
// marks the run as over, and emptying followUps stops AnswerIn from sending requests already
// built.
void Board::StopFirmware() {
    std::thread finished;
    {
        Impl::Lock lock(*impl_);
        if (!impl_->firmware.joinable()) return;
        ++impl_->epoch;
        impl_->followUps = {};
        finished = std::move(impl_->firmware);
        impl_->WakeAll();
    }
    // Joined without the lock, which the firmware thread may need in order to notice that it is to
    // end.
    finished.join();
}

void Board::SetTransputer(Transputer kind) {
    Impl::Lock lock(*impl_);
    // The kind is compared when an image header arrives, so firmware already running is not
    // disturbed; an identify request answers with the new kind at once.
    impl_->kind = kind;
}

Transputer Board::transputer() const {
    Impl::Lock lock(*impl_);
    return impl_->kind;
}

void Board::SetIdentifyStatus(uint8_t status) {
    Impl::Lock lock(*impl_);
    impl_->identifyStatus = status;
}

void Board::SetLogSink(std::function<void(const std::string&)> sink) {
    Impl::Lock lock(*impl_);
    // The order is the board's lock first, then sinkMutex, the same as when Note runs under the
    // lock. Taking them the other way round could deadlock.
    std::lock_guard<std::mutex> sinkLock(impl_->sinkMutex);
    impl_->sink = std::move(sink);
}

void Board::SetLogFile(const std::string& path) {
    Impl::Lock lock(*impl_);
    std::lock_guard<std::mutex> sinkLock(impl_->sinkMutex);
    if (impl_->logFile != nullptr) std::fclose(impl_->logFile);
    // An empty path turns the file off. A file that cannot be opened leaves a null pointer, and
    // Note then skips it.
    impl_->logFile = path.empty() ? nullptr : std::fopen(path.c_str(), "a");
}

void Board::SetReplyTimeout(std::chrono::milliseconds timeout) {
    Impl::Lock lock(*impl_);
    impl_->replyTimeout = timeout;
}

void Board::SetCorruptQuiet(std::chrono::milliseconds quiet) {
    Impl::Lock lock(*impl_);
    impl_->corruptQuiet = quiet;
}

// ---- Board: driver side ----

Connection* Board::Open() {
    Impl::Lock lock(*impl_);
    // The board owns the connection; the caller gives it back through Close, which deletes it.
    auto* connection = new Connection;
    impl_->connections.insert(connection);
    // A new installation of the host's link starts its console chain from 0.
    impl_->consoleChains = {Impl::ConsoleChain{}};
    return connection;
}

void Board::Close(Connection* connection) {
    Impl::Lock lock(*impl_);
    // A pointer that is not in the set is compared but not followed, so closing a second time does
    // nothing.
    if (impl_->connections.count(connection) == 0) return;
    connection->closing = true;
    impl_->WakeHost();
    // A blocked Read or a sleeping Control still uses the connection, so it may be deleted only
    // when the last one has left. Calling this from inside such a call would wait for itself.
    lock.Wait(Impl::kWatchers, std::nullopt, false, [&] { return connection->active == 0; });
    impl_->connections.erase(connection);
    delete connection;
}

void Board::Interrupt(Connection* connection) {
    Impl::Lock lock(*impl_);
    if (impl_->connections.count(connection) == 0) return;
    // The flag is not cleared again: the blocked read and all later reads on this connection end
    // with kErrorGone. The connection must still be closed.
    connection->closing = true;
    impl_->WakeHost();
}

bool Board::Broken(Connection* connection) const {
    Impl::Lock lock(*impl_);
    return connection->broken;
}

int Board::Read(Connection* connection, void* buffer, uint32_t count, uint32_t* error) {
    bool timedOut = false;
    // A negative wait has no deadline, so timedOut cannot become true and is ignored.
    return ReadFor(connection, buffer, count, error, std::chrono::milliseconds(-1), &timedOut);
}

// wait < 0: no limit.
int Board::ReadFor(Connection* connection, void* buffer, uint32_t count, uint32_t* error,
                   std::chrono::milliseconds wait, bool* timedOut) {
    // A read is all or nothing: it waits until count bytes are there, or ends with a result of 0
    // and takes none. Bytes do not have to match packet borders.
    Impl& b = *impl_;
    Impl::Lock lock(b);
    *timedOut = false;
    ++connection->active;
    // The host reads one packet at a time and handles it before the next read:
    // a console character read before this call has been taken, and the
    // host's console chain has started again from 0 by now.
    for (Impl::ConsoleChain& chain : b.consoleChains) {
        if (chain.restartDue) chain = {0, false};
    }
    // After the restart two chains may have become identical; one is dropped to keep the limit of
    // two distinct chains.
    if (b.consoleChains.size() == 2 && b.consoleChains[0] == b.consoleChains[1]) b.consoleChains.pop_back();
    // Every way out after active was raised must go through here with the lock held, or Close
    // would wait forever for the count to reach zero.
    auto finish = [&](int result, uint32_t code) {
        *error = code;
        --connection->active;
        if (connection->closing) b.WakeWatchers();
        return result;
    };
    auto ended = [&] {
        return connection->broken || connection->closing || connection->releasePending || !b.readFailures.empty() ||
               b.toHostBytes >= count;
    };
    std::optional<Clock::time_point> deadline;
    if (wait.count() >= 0) deadline = Clock::now() + wait;
    // A read that has to wait is counted while it waits, for tests that
    // wait until the host's read is really blocked.
    const bool waits = !ended();
    if (waits) {
        ++b.waitingReads;
        b.WakeWatchers();
    }
    const bool arrived = lock.Wait(Impl::kHostWaiters, deadline, true, ended);
    if (waits) --b.waitingReads;
    // Nothing was consumed. The error code is 0, so timedOut is what tells this from a failure.
    if (!arrived) {
        *timedOut = true;
        return finish(0, 0);
    }
    if (connection->broken) return finish(0, kErrorFailure);
    if (connection->closing) return finish(0, kErrorGone);
    // Unlike closing, a release ends a single read: the flag is cleared and the next read works
    // normally.
    if (connection->releasePending) {
        connection->releasePending = false;
        return finish(0, kErrorGone);
    }
    // Each queued code fails one read, even if data is ready; the data stays for the read after
    // it.
    if (!b.readFailures.empty()) {
        uint32_t code = b.readFailures.front();
        b.readFailures.pop_front();
        b.Note("fault: a host read fails with code " + std::to_string(code));
        return finish(0, code);
    }
    auto* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    // The queue cannot run empty here, because toHostBytes is the sum of its unread bytes and is
    // at least count. Reading 6 bytes from two 4-byte packets takes 4 and then 2, leaving
    // toHostOffset at 2.
    while (done < count) {
        OutPacket& front = b.toHost.front();
        size_t take = std::min<size_t>(count - done, front.bytes.size() - b.toHostOffset);
        std::memcpy(out + done, front.bytes.data() + b.toHostOffset, take);
        done += take;
        // Counts a request once, in the read that takes its fourth byte. Two reads of 2 bytes
        // count at the second, where the offset goes from 2 to 4; later reads of a longer packet
        // start at 4 or beyond.
        if (front.request && b.toHostOffset < 4 && b.toHostOffset + take >= 4) {
            b.requestsRead.fetch_add(1, std::memory_order_relaxed);
        }
        b.toHostOffset += take;
        if (b.toHostOffset == front.bytes.size()) {
            if (front.console) {
                for (Impl::ConsoleChain& chain : b.consoleChains) chain.restartDue = true;
                if (b.consoleChains.size() == 2 && b.consoleChains[0] == b.consoleChains[1]) b.consoleChains.pop_back();
            }
            b.toHost.pop_front();
            b.toHostOffset = 0;
        }
    }
    b.toHostBytes -= count;
    // The bytes are already out of the queue, so other threads may work while this one sleeps off
    // the transfer time. The active count still protects the connection from Close.
    Clock::time_point until = b.Pace(b.toHostGate, count);
    if (until > Clock::now()) {
        lock.unlock();
        std::this_thread::sleep_until(until);
        lock.lock();
    }
    return finish(1, 0);
}

int Board::Control(Connection* connection, uint32_t code, const void* in, uint32_t inLength, void* out,
                   uint32_t outLength, uint32_t* returned, uint32_t* error) {
    Impl& b = *impl_;
    Impl::Lock lock(b);
    *returned = 0;
    *error = 0;
    // Tested before active is raised, so this exit needs no finish.
    if (connection->broken) {
        *error = kErrorFailure;
        return 0;
    }
    ++connection->active;
    auto finish = [&](int result, uint32_t failure) {
        *error = failure;
        --connection->active;
        if (connection->closing) b.WakeWatchers();
        return result;
    };
    switch (code) {
        case kCodeWrite: {
            if (b.refuseWrites > 0) {
                // The host retries at once: one line for the last refusal, not one for each.
                if (--b.refuseWrites == 0) b.Note("fault: the last refused host write");
                return finish(0, kErrorNotReady);
            }
            Clock::time_point until = b.Pace(b.fromHostGate, inLength);
            // The bytes reach the board after their transfer time, not before. The connection may
            // be dropped while the lock is free, hence the second look at broken.
            if (until > Clock::now()) {
                lock.unlock();
                std::this_thread::sleep_until(until);
                lock.lock();
                if (connection->broken) return finish(0, kErrorFailure);
            }
            b.HostBytes(static_cast<const uint8_t*>(in), inLength);
            return finish(1, 0);
        }
        case kCodeIdentify: {
            uint8_t answer[2] = {IdentifyByte(b.kind), b.identifyStatus};
            // A shorter output buffer gets just the first byte, or nothing, and returned tells how
            // many were written.
            uint32_t size = std::min<uint32_t>(outLength, 2);
            if (out != nullptr) std::memcpy(out, answer, size);
            *returned = size;
            return finish(1, 0);
        }
        case kCodeReset: {
            std::thread finished;
            b.ResetLocked(finished);
            lock.unlock();
            // The old firmware thread is joined without the lock, since it may need it to see the
            // new epoch. The host gets its result once that thread has ended.
            if (finished.joinable()) finished.join();
            lock.lock();
            return finish(1, 0);
        }
        case kCodeResync:
            ++b.resyncs;
            b.Note("the host resynchronised the link");
            return finish(1, 0);
        case kCodeRelease:
            for (Connection* other : b.connections) {
                // The flag waits for the other connection's next read if none is blocked now. The
                // caller's own connection is left out.
                if (other != connection) other->releasePending = true;
            }
            b.WakeHost();
            return finish(1, 0);
        case kCodeLock:
        // Both codes succeed without changing anything on the board.
        case kCodeUnlock:
            return finish(1, 0);
        default:
            return finish(0, kErrorInvalidFunction);
    }
}

// ---- Board: observation ----

BoardState Board::state() const {
    Impl::Lock lock(*impl_);
    return impl_->state;
}

bool Board::WaitForWaitingReads(int count, std::chrono::milliseconds timeout) const {
    Impl::Lock lock(*impl_);
    return lock.Wait(Impl::kWatchers, Clock::now() + timeout, false, [&] { return impl_->waitingReads >= count; });
}

bool Board::WaitForState(BoardState state, std::chrono::milliseconds timeout) const {
    Impl::Lock lock(*impl_);
    // A state that was entered and left between two checks can be missed. Reset, refusal and boot
    // each write a note after the change, and the note wakes this wait.
    return lock.Wait(Impl::kWatchers, Clock::now() + timeout, false, [&] { return impl_->state == state; });
}

bool Board::WaitFinished(std::chrono::milliseconds timeout) const {
    return WaitForState(BoardState::Finished, timeout);
}

std::vector<std::string> Board::Mismatches() const {
    Impl::Lock lock(*impl_);
    return impl_->mismatches;
}

void Board::ClearMismatches() {
    Impl::Lock lock(*impl_);
    impl_->mismatches.clear();
}

std::vector<std::string> Board::Log() const {
    Impl::Lock lock(*impl_);
    return impl_->log;
}

bool Board::WaitForLog(std::string_view text, std::chrono::milliseconds timeout) const {
    Impl::Lock lock(*impl_);
    // Remembers how far the log has been searched, so each wake looks at new lines only. Lines
    // logged before the call count as well; those past kLogLimit are not stored and cannot be
    // found.
    size_t checked = 0;
    return lock.Wait(Impl::kWatchers, Clock::now() + timeout, false, [&] {
        for (; checked < impl_->log.size(); ++checked) {
            if (impl_->log[checked].find(text) != std::string::npos) return true;
        }
        return false;
    });
}

std::vector<HostCommand> Board::Commands() const {
    Impl::Lock lock(*impl_);
    return impl_->commands;
}

std::string Board::ConsoleInput() const {
    Impl::Lock lock(*impl_);
    return impl_->consoleIn;
}

std::string Board::ConsoleOutput() const {
    Impl::Lock lock(*impl_);
    return impl_->consoleOut;
}

size_t Board::ForgetRecords() {
    Impl::Lock lock(*impl_);
    // Swapping with an empty vector also frees the memory, which clear would keep. The counts in
    // commandsSeen are not touched.
    std::vector<HostCommand>().swap(impl_->commands);
    // The firmware reads on from consoleTaken: only what it has taken goes.
    size_t taken = std::min(impl_->consoleTaken, impl_->consoleIn.size());
    // With "abcdef" received and 4 taken, "ef" stays, consoleTaken becomes 0 and the result is 4.
    // A caller can add up the results to keep its positions in the whole input.
    impl_->consoleIn.erase(0, taken);
    impl_->consoleIn.shrink_to_fit();
    impl_->consoleTaken = 0;
    std::string().swap(impl_->consoleOut);
    return taken;
}

int Board::ResyncCount() const {
    Impl::Lock lock(*impl_);
    return impl_->resyncs;
}

int Board::ResetCount() const {
    Impl::Lock lock(*impl_);
    return impl_->resets;
}

// Needs no lock; the relaxed load gives a count but says nothing about the order of other changes.
uint64_t Board::RequestsRead() const { return impl_->requestsRead.load(std::memory_order_relaxed); }

// ---- Board: faults ----

void Board::CorruptNextRequest() {
    Impl::Lock lock(*impl_);
    impl_->corruptNext = true;
}

void Board::SendZeroHeader() {
    Impl::Lock lock(*impl_);
    impl_->Note("fault: a zero header goes to the host");
    impl_->Emit(Bytes{0, 0, 0, 0}, 0);
}

void Board::FailNextRead(uint32_t code) {
    Impl::Lock lock(*impl_);
    // Codes queue up, one for each read, and a read that is already blocked wakes and takes the
    // first.
    impl_->readFailures.push_back(code);
    impl_->WakeHost();
}

void Board::RefuseWrites(int count) {
    Impl::Lock lock(*impl_);
    // A new count replaces what is left of the old one; zero or a negative number ends the
    // refusals.
    impl_->refuseWrites = std::max(count, 0);
    impl_->Note("fault: the next " + std::to_string(impl_->refuseWrites) + " host writes are refused");
}

void Board::SetRateLimit(uint32_t bytesPerSecond) {
    Impl::Lock lock(*impl_);
    impl_->rate = bytesPerSecond;
    // Without clearing the gates, transfers booked at the old rate would still delay those at the
    // new one.
    impl_->toHostGate = {};
    impl_->fromHostGate = {};
}

void Board::DropConnections() {
    std::function<void()> hook;
    {
        Impl::Lock lock(*impl_);
        impl_->DropLocked();
        hook = impl_->dropHook;
    }
    // The hook is copied under the lock and called after its release, so it may use the board
    // itself or install another hook.
    if (hook) hook();
}

void Board::SetDropHook(std::function<void()> hook) {
    Impl::Lock lock(*impl_);
    impl_->dropHook = std::move(hook);
}

}  // namespace orbexsim
