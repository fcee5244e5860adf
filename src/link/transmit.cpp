// Message transmission: host commands on channel 2, replies to the AI's
// requests, and the raw write to the driver with its retry loop and time-out.
//
// Every primitive runs inside the library's critical section (recursive), so a
// packet that one of them sends is whole on the wire whichever thread sends it.
// An extended reply is two calls (LorqWriteExtended, then LorqWriteRecord);
// its callers hold the critical section around the pair.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "link/link.h"
#include "orbex32.h"
#include "platform/clock.h"
#include "platform/messages.h"
#include "platform/nyst.h"

namespace {

using Flag = std::atomic<int>;
constexpr auto relaxed = std::memory_order_relaxed;

// The command the link has sent on a channel and not yet seen finished
// (LorqSendCmd to LorqFinished); 0: the link can send one.
std::atomic<int> linkCommandInFlight{0};
constexpr int WriteTimeoutAtLoad = 10;  // seconds
std::atomic<int> writeTimeout{WriteTimeoutAtLoad};
std::atomic<int> writesInProgress{0};
std::atomic<int> errorCount{0};
std::atomic<unsigned> maxErrorCount{0};

Flag writeResultBusy{0};
Flag writeKernelResultBusy{0};
Flag writeExtendedBusy{0};
Flag writeRecordBusy{0};
Flag rawWriteBusy{0};

// A primitive is not re-entered on its own thread: a second caller handles its
// thread's messages (so the timer procedure keeps running) until the first is
// done. Every primitive takes the critical section before its flag, so no
// other thread can hold a flag meanwhile, and nothing inside a primitive
// handles messages: the flags are never found set, and the wait below is
// the form the original guard takes, kept for an application that calls a
// primitive from a handler while one is running on the same thread.
void AcquireBusy(Flag& busy) {
    while (busy.exchange(1, relaxed) != 0) {
        if (!plat::PumpOneMessage()) plat::WaitForMessage(-1);
    }
}

void ReleaseBusy(Flag& busy) { busy.store(0, relaxed); }

// Holds a busy flag for a scope.
struct BusyScope {
    explicit BusyScope(Flag& flag) : busy(flag) { AcquireBusy(busy); }
    ~BusyScope() { ReleaseBusy(busy); }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;
    Flag& busy;
};

uint8_t Low(int value) { return static_cast<uint8_t>(value); }

// The record's running checksum: the seed of the next packet sent on it.
uint8_t Seed(const LorqChannel* record) { return Low(record->checksum); }

// Adds each byte, unsigned, to the record's running checksum and returns the new byte.
uint8_t AddToChecksum(LorqChannel* record, const unsigned char* bytes, size_t count) {
    const uint8_t sum = lorq::Sum8(Seed(record), bytes, count);
    record->checksum = sum;
    return sum;
}

// Lengths the record and the wire can carry, with the data to go with them.
bool SendableCommand(int length, const unsigned char* data) {
    if (length < 0 || length > 0xFFFF) return false;
    return length == 0 || data != nullptr;
}

LorqChannel* ChannelRecord(int channel) {
    LorqChannel* table = lorq::ChannelTable();
    if (table == nullptr || channel < 0 || channel >= LorqChannelCount) return nullptr;
    return &table[channel];
}

// The outcome of one pass of the retry loop: the write went through, the
// deadline has passed, or another attempt is due.
enum class Attempt { Written, TimedOut, Retry };

// The write time-out in whole seconds of the library clock, and the same span
// on the monotonic clock: a wall clock set back, or a test clock whose date
// stands still while its timers run on, cannot keep the retry going for ever.
struct WriteDeadline {
    time_t clock;
    uint64_t monotonicMs;
};

WriteDeadline DeadlineAfter(int seconds) {
    int span = seconds > 0 ? seconds : 0;
    return {plat::Now() + span, plat::MonotonicMs() + static_cast<uint64_t>(span) * 1000u};
}

bool Passed(const WriteDeadline& deadline) {
    return plat::Now() >= deadline.clock || plat::MonotonicMs() >= deadline.monotonicMs;
}

Attempt TryWrite(plat::NystHandle* device, const unsigned char* bytes, uint16_t count,
                 const WriteDeadline& deadline, unsigned* failures) {
    bool written = plat::NystWrite(device, bytes, count) != 0;
    if (!written) {
        ++*failures;
        errorCount.fetch_add(1, relaxed);
    }
    if (Passed(deadline)) return Attempt::TimedOut;
    // Removal gives up a write that keeps failing: the device is going away.
    if (!written && lorq::Removing()) return Attempt::TimedOut;
    return written ? Attempt::Written : Attempt::Retry;
}

void RecordMaxErrors(unsigned failures) {
    unsigned seen = maxErrorCount.load(relaxed);
    while (failures > seen && !maxErrorCount.compare_exchange_weak(seen, failures, relaxed)) {
    }
}

// Sends the 4 bytes of a normal host command built from the record.
int TransmitNormal(int channel, LorqChannel* record) {
    // Unseeded: the field was cleared for the command.
    const lorq::HeaderBytes packet = lorq::EncodeNormal(channel, record->command, record->parameter);
    record->checksum = packet[3];
    if (AiLorqProcessing()) {
        record->ready = 0;
        AiErrorMessage(1, "Lorq Command 1 - A Kernel/Filer request is outstanding");
        return 0;
    }
    LorqRawWrite(packet.data(), packet.size());
    return 1;
}

// Sends an extended host command: header, data and checksum byte.
int TransmitExtended(int channel, LorqChannel* record) {
    if (AiLorqProcessing()) {
        record->ready = 0;
        AiErrorMessage(1, "Lorq Command 2 - A Kernel/Filer request is outstanding");
        return 0;
    }
    uint16_t length = static_cast<uint16_t>(record->txLength);
    LorqWriteExtended(record, channel, record->command, length);
    LorqWriteRecord(record, length, record->txData, 1);
    return 1;
}

}  // namespace

// 1 when the host command on channel was attempted, whatever the driver made of
// it; 0 when it was refused because an AI request is being handled.
int LorqTransmit(int channel) {
    lorq::CriticalSectionGuard guard;
    LorqChannel* record = ChannelRecord(channel);
    if (record == nullptr) return 0;
    if (record->ready != 0 && AiLorqProcessing()) return 0;
    record->ready = 1;
    record->rxLength = 0;
    record->checksum = 0;
    if (record->txLength == 0) return TransmitNormal(channel, record);
    return TransmitExtended(channel, record);
}

// Hands one block to the driver, retrying without pause until it is taken or
// the write time-out has passed (whole seconds of the library clock), or the
// link is being removed. With no link installed there is nothing to write
// to: 0 at once, nothing counted.
int LorqRawWrite(const unsigned char* bytes, uint16_t count) {
    lorq::CriticalSectionGuard guard;
    lorq::DeviceUse device;
    if (!device) return 0;
    BusyScope busy(rawWriteBusy);
    writesInProgress.fetch_add(1, relaxed);
    unsigned failures = 0;
    const WriteDeadline deadline = DeadlineAfter(writeTimeout.load(relaxed));
    Attempt outcome;
    do {
        outcome = TryWrite(device.get(), bytes, count, deadline, &failures);
    } while (outcome == Attempt::Retry);
    if (outcome == Attempt::Written) RecordMaxErrors(failures);
    writesInProgress.fetch_sub(1, relaxed);
    return outcome == Attempt::Written ? 1 : 0;
}

void lorq::ResetTransmitForTests() {
    linkCommandInFlight.store(0, relaxed);
    writeTimeout.store(WriteTimeoutAtLoad, relaxed);
    writesInProgress.store(0, relaxed);
    errorCount.store(0, relaxed);
    maxErrorCount.store(0, relaxed);
    for (Flag* busy : {&writeResultBusy, &writeKernelResultBusy, &writeExtendedBusy, &writeRecordBusy, &rawWriteBusy})
        busy->store(0, relaxed);
}

void lorq::ForgetOutstandingCommand() {
    lorq::CriticalSectionGuard guard;
    linkCommandInFlight.store(0, relaxed);
    if (LorqChannel* record = ChannelRecord(CommandChannel)) {
        record->rxBuffer = nullptr;
        record->ready = 0;
    }
}

extern "C" ORBEX_API int ORBEX_CALL LorqCmdReady(void) {
    return linkCommandInFlight.load(relaxed) == 0 ? 1 : 0;
}

extern "C" ORBEX_API int ORBEX_CALL LorqSendCmd(int channel, int command, int length, const unsigned char* data,
                                                int /*unused*/, unsigned char* responseBuffer) {
    lorq::CriticalSectionGuard guard;
    if (linkCommandInFlight.load(relaxed) != 0) return ResultBusy;
    LorqChannel* record = ChannelRecord(channel);
    if (record == nullptr || !SendableCommand(length, data)) return ResultSendFailed;
    linkCommandInFlight.store(command, relaxed);
    record->command = static_cast<int16_t>(command);
    if (length == 1) {
        record->parameter = data[0];
        record->txLength = 0;
    } else {
        // The record holds 16 bits; the wire length is read back unsigned.
        record->txLength = static_cast<int16_t>(static_cast<uint16_t>(length));
    }
    record->txData = const_cast<unsigned char*>(data);
    record->rxBuffer = responseBuffer;
    if (!LorqTransmit(channel)) {
        linkCommandInFlight.store(0, relaxed);
        return ResultSendFailed;
    }
    return 0;
}

extern "C" ORBEX_API int ORBEX_CALL LorqFinished(int channel, int* status, int* length, int force) {
    lorq::CriticalSectionGuard guard;
    LorqChannel* record = ChannelRecord(channel);
    if (record == nullptr) return 0;
    if (force != 0) {
        record->ready = 0;
    } else if (record->ready != 0) {
        return 0;
    }
    linkCommandInFlight.store(0, relaxed);
    if (status != nullptr) *status = record->command;
    if (length != nullptr) *length = record->rxLength;
    // The command is over: its buffer is the application's again, and a
    // reply that comes late must not be written into it.
    if (channel == CommandChannel) record->rxBuffer = nullptr;
    LorqEndOfCommand();
    return 1;
}

extern "C" ORBEX_API int ORBEX_CALL LorqWriteResult(LorqChannel* record, int channel, int result) {
    if (record == nullptr) return 0;
    lorq::CriticalSectionGuard guard;
    BusyScope busy(writeResultBusy);
    const lorq::HeaderBytes packet = lorq::EncodeNormal(channel, result, 0, Seed(record));
    record->checksum = packet[3];
    return LorqRawWrite(packet.data(), packet.size());
}

extern "C" ORBEX_API int ORBEX_CALL LorqWriteKernelResult(LorqChannel* record, int result) {
    if (record == nullptr) return 0;
    lorq::CriticalSectionGuard guard;
    BusyScope busy(writeKernelResultBusy);
    // Byte 1 (the request's command) is left out of the sum.
    const lorq::HeaderBytes packet = lorq::EncodeKernelResult(record->command, result, Seed(record));
    record->checksum = packet[3];
    return LorqRawWrite(packet.data(), packet.size());
}

extern "C" ORBEX_API int ORBEX_CALL LorqWriteExtended(LorqChannel* record, int channel, int command, int length) {
    if (record == nullptr) return 0;
    lorq::CriticalSectionGuard guard;
    BusyScope busy(writeExtendedBusy);
    const lorq::HeaderBytes header = lorq::EncodeExtendedHeader(channel, command, length);
    AddToChecksum(record, header.data(), header.size());
    return LorqRawWrite(header.data(), header.size());
}

// With checksum 0 the record is not used and may be null (the boot download).
// A block of no bytes needs no driver write.
extern "C" ORBEX_API int ORBEX_CALL LorqWriteRecord(LorqChannel* record, uint16_t length, const unsigned char* data,
                                                    int withChecksum) {
    if ((withChecksum != 0 && record == nullptr) || (length != 0 && data == nullptr)) return 0;
    lorq::CriticalSectionGuard guard;
    BusyScope busy(writeRecordBusy);
    if (length != 0 && !LorqRawWrite(data, length)) return 0;
    if (withChecksum == 0) return 1;
    const unsigned char sum = AddToChecksum(record, data, length);
    return LorqRawWrite(&sum, 1);
}

extern "C" ORBEX_API int ORBEX_CALL AiSetLorqCmdTimeout(int seconds) {
    writeTimeout.store(seconds, relaxed);
    return seconds;
}

extern "C" ORBEX_API int ORBEX_CALL AiGetLorqWriteBytes(void) { return writesInProgress.load(relaxed); }

extern "C" ORBEX_API void ORBEX_CALL AiSetLorqWriteBytes(int up) {
    if (up != 0) {
        writesInProgress.fetch_add(1, relaxed);
    } else {
        writesInProgress.fetch_sub(1, relaxed);
    }
}

extern "C" ORBEX_API int ORBEX_CALL AiGetErrorCount(void) { return errorCount.load(relaxed); }

extern "C" ORBEX_API int ORBEX_CALL AiSetErrorCount(void) { return errorCount.fetch_add(1, relaxed) + 1; }

extern "C" ORBEX_API unsigned int ORBEX_CALL AiGetMaxErrorCount(void) { return maxErrorCount.load(relaxed); }
