// The simulated AI board, for tests and tools. A Board resets, identifies
// itself, takes a boot image, runs its firmware script on a thread of its own
// and checks every packet the host sends; what it finds wrong goes into its
// mismatch list. Backends reach it through Open/Read/Control/Close, which
// keep the contract of plat::NystBackendOps.
//
// The in-process board behind the "sim" device is InProcessBoard(). The shared
// library registers the backend when it loads; a program or test linking the
// static parts calls RegisterSimBackend() first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "image.h"
#include "platform/nyst_backend.h"

namespace orbexsim {

enum class BoardState {
    AwaitingImage,  // after a reset: every byte written is boot image
    Silent,         // the image was refused; the board ignores the host until reset
    Running,        // the firmware script runs
    Finished,       // the script reached its end; host commands are still answered
    Stopped,        // the firmware gave up (no answer within its time-out)
};
const char* BoardStateName(BoardState state);

struct HostCommand {
    int number = 0;
    int parameter = 0;      // byte 2 of a normal packet
    bool extended = false;
    std::string data;       // the data of an extended command
};

struct Connection;

class Board {
public:
    explicit Board(Transputer kind = Transputer::T800);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // ---- Configuration ----
    void SetTransputer(Transputer kind);
    Transputer transputer() const;
    // Byte 1 of the identify answer (0 by default; any of 0x7F fails).
    void SetIdentifyStatus(uint8_t status);
    // Every log line also goes to sink (called with the board's lock held: it
    // must not call back into the board).
    void SetLogSink(std::function<void(const std::string&)> sink);
    // Appends every log line to this file (empty: none).
    void SetLogFile(const std::string& path);
    // How long the firmware waits for each answer (0: for ever); a script's
    // "timeout" overrides it. 30 s by default.
    void SetReplyTimeout(std::chrono::milliseconds timeout);
    // How long the firmware listens for an answer to a request sent with a
    // wrong checksum before it sends the request again. 300 ms by default.
    void SetCorruptQuiet(std::chrono::milliseconds quiet);

    // ---- Driver side ----
    Connection* Open();
    // Completes this connection's blocked read (55) and frees it.
    void Close(Connection* connection);
    // Ends this connection's blocked read and every later one with 55 (the
    // host's driver layer giving the connection up); it is then only closed.
    void Interrupt(Connection* connection);
    // Blocks until count bytes are in buffer: 1, or 0 with *error (55 after a
    // release or close, 31 after a drop, or an injected code).
    int Read(Connection* connection, void* buffer, uint32_t count, uint32_t* error);
    // As Read, but gives up after wait with *timedOut set (nothing consumed).
    int ReadFor(Connection* connection, void* buffer, uint32_t count, uint32_t* error,
                std::chrono::milliseconds wait, bool* timedOut);
    int Control(Connection* connection, uint32_t code, const void* in, uint32_t inLength, void* out,
                uint32_t outLength, uint32_t* returned, uint32_t* error);
    // True once the connection was dropped by the drop fault.
    bool Broken(Connection* connection) const;

    // Ends the firmware and waits for its thread, as a reset would, but
    // leaves everything else as it is (the in-process board does this when
    // the process exits).
    void StopFirmware();

    // ---- Observation ----
    BoardState state() const;
    bool WaitForState(BoardState state, std::chrono::milliseconds timeout) const;
    // True once count host reads are blocked waiting for bytes.
    bool WaitForWaitingReads(int count, std::chrono::milliseconds timeout) const;
    // True once the script has reached its end.
    bool WaitFinished(std::chrono::milliseconds timeout) const;
    std::vector<std::string> Mismatches() const;
    void ClearMismatches();
    std::vector<std::string> Log() const;
    // True once a log line containing text has been written.
    bool WaitForLog(std::string_view text, std::chrono::milliseconds timeout) const;
    std::vector<HostCommand> Commands() const;
    std::string ConsoleInput() const;   // every console character the host sent
    std::string ConsoleOutput() const;  // every console character the board sent
    // Empties Commands(), ConsoleOutput() and of ConsoleInput() what the
    // firmware has taken, so that a long run's records do not grow without
    // end; returns the number of characters ConsoleInput() lost at its start.
    size_t ForgetRecords();
    int ResyncCount() const;
    int ResetCount() const;
    // Kernel and filer requests whose header the host has read, counted as
    // the host reads them, since the board was made. Any thread; takes no lock.
    uint64_t RequestsRead() const;

    // ---- Faults on demand ----
    void CorruptNextRequest();          // the next request goes out with a wrong checksum
    void SendZeroHeader();              // four zero bytes, so that the host resyncs
    void FailNextRead(uint32_t code);   // the next host read fails with code (21, 55, ...)
    void RefuseWrites(int count);       // the next count host writes are refused
    void SetRateLimit(uint32_t bytesPerSecond);  // 0: no cap
    void DropConnections();             // every open connection breaks
    // Called after DropConnections (the device server closes its sockets).
    void SetDropHook(std::function<void()> hook);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The board behind the "sim" device. Created on first use as ORBEX_SIM_TRANSPUTER
// (t800, t425, other; T800 by default) says, logging to ORBEX_SIM_LOG when set.
Board& InProcessBoard();
// Registers the "sim" backend (again, if it was replaced); safe to call often.
void RegisterSimBackend();
const plat::NystBackendOps& SimBackendOps();

// ---- Test support (not exported) ----
// The in-process board let go (its firmware stopped), so that its next use
// makes it afresh as at load, and the request count (OrbexSimRequestCount) 0.
// A board that a connection is still open to is kept, with a line on
// standard error that says so. The registration of the "sim" backend is the
// driver layer's (plat::ResetForTests puts back the one made at load).
void ResetForTests();
// sim_c_api.cpp's piece of it.
void ResetRequestCountForTests();

}  // namespace orbexsim
