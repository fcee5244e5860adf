// What the fuzz targets share: a sandbox of drive roots with ways out planted
// in them, a scripted device behind the driver interface, and the checks that
// every input must pass. A failed check prints what went wrong and aborts, so
// libFuzzer keeps the input as a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "orbex32.h"

namespace fuzz {

using Bytes = std::vector<uint8_t>;

// Prints "invariant broken: <what>" and aborts.
[[noreturn]] void Broken(const std::string& what);
#define FUZZ_CHECK(condition, what) \
    do {                            \
        if (!(condition)) ::fuzz::Broken(what); \
    } while (0)

// A temporary directory holding drive C: and drive D: and, beside them, a
// directory the AI must never reach:
//
//   <sandbox>/outside/canary.txt      a file with known content
//   <sandbox>/outside/dir/            an empty directory
//   <sandbox>/up/c/                   drive C: (logs, C:\TEMP)
//   <sandbox>/up/d/                   drive D:
//
// Before each input the roots are emptied and refilled with a few files and
// with symbolic links that lead out (OUT, OUTF.DAT, ABS) and one that stays
// inside (SUB\IN). Every other drive letter is unmapped.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // Empties and refills both roots; with trace, creates C:\AiTrace.Log so
    // that trace lines are written.
    void Reset(bool trace);
    // Aborts unless everything outside the two roots is as it was made.
    void CheckNothingEscaped() const;

    const std::string& root() const { return root_; }
    std::string driveC() const { return root_ + "/up/c"; }
    std::string driveD() const { return root_ + "/up/d"; }

private:
    std::string root_;
};

// The "fuzz" device: a board whose reads take bytes from a script. Every
// connection talks to the one board. Writes are kept; control codes succeed.
//
// Reads wait until the gate is opened (so that a target can set things up
// after installing the link and before the receive thread takes the first
// byte). A read that finds the script empty fails with 55 (device gone), the
// receive thread's signal to stop; one that finds fewer bytes than it asks for
// takes them and fails with 31 (a broken connection). In idle mode the gate
// never opens and reads wait until a release.
namespace device {

// Registers the backend and selects it as the device.
void Register();
// A new script; closes the gate and forgets earlier writes.
void Load(const uint8_t* data, size_t size);
void OpenGate();
// Waits until a read has found the script exhausted; false after timeoutMs.
bool WaitUntilExhausted(int timeoutMs);
// Called on the reading thread before every read (the receive thread has
// finished with the packet before), and once when the script is exhausted,
// before that read fails.
void OnRead(void (*hook)());
void OnExhausted(void (*hook)());
// Everything written since the last Load or TakeWrites, joined.
Bytes TakeWrites();

}  // namespace device

// One packet cut from a written stream.
struct Packet {
    uint8_t header[4];
    Bytes data;        // extended packets only
    uint8_t checksum;  // byte 3 of a normal packet, the trailing byte of an extended one
    bool extended() const { return (header[0] & 0x80) != 0; }
    int channel() const { return header[0] & 0x7F; }
    int status() const { return header[1]; }
};

// Cuts the stream into whole packets; false when it does not end on a packet edge.
bool ParsePackets(const Bytes& stream, std::vector<Packet>* packets);
// True for the status bytes the host sends the AI.
bool IsStatusByte(int status);
// Checks that each answer's checksum continues the running sum from seed
// (the checksum byte of the request), as the transmit primitives chain it.
bool ChecksumsChain(const std::vector<Packet>& packets, uint8_t seed);

// Takes every message waiting in the calling thread's queue (alerts posted to
// the main window), so that nothing piles up from one input to the next.
void DrainMessages();
// A window procedure that ignores everything, and a box presenter that answers
// OK at once without printing.
LRESULT QuietWindow(HWND, UINT, WPARAM, LPARAM);
void InstallQuietBoxes();

}  // namespace fuzz
