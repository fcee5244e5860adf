// The whole link on the device byte stream: whatever the board sends goes
// through the real receive thread (framing, resync, oversize packets),
// dispatch and every handler (filer on a temporary drive root, kernel,
// console, command results), with the replies captured. Each input installs
// the link; the framing alone, far faster, is device_stream_fuzz.cpp's.
//
// An input is one configuration byte, then the bytes the board sends:
//   bit 0     tracing on (trace lines and command trace records are written)
//   bit 1     the server counts as installed
//   bit 2     a host command is outstanding when the stream starts (with bit 1)
//   bit 3     its reply goes to an application's buffer (32 KB) instead of the
//             built-in commands' 100-byte buffer
//   bits 4-7  the outstanding command's number
//
// Checked for every input, besides the sanitizers:
//   - every packet the thread dispatched was ended (End-of-Command): the
//     processing flag is clear whenever the thread reads again, and the thread
//     comes back to read until the stream is used up;
//   - what the host wrote is a sequence of whole packets, and every answer to
//     the AI carries one of the status bytes;
//   - nothing outside the two drive roots was created, changed or removed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "diag/diag.h"
#include "fuzz_support.h"
#include "link/link.h"
#include "orbex32.h"
#include "orbex_host.h"
#include "services/services.h"

namespace {

// Far longer than any input takes: a thread that has not used the stream up
// by then waits for an End-of-Command that never comes.
constexpr int StallMs = 20000;

fuzz::Sandbox* sandbox = nullptr;
HWND window = nullptr;
LorqChannel table[LorqChannelCount];
unsigned char applicationBuffer[LorqCommBufferSize];
// A reply buffer of the built-in commands' size.
unsigned char builtinBuffer[BuiltinResponseBufferSize];

std::string LastCallback() {
    uint16_t channel = 0;
    uint16_t command = 0;
    AiGetLorqCallBack(&channel, &command);
    return "channel " + std::to_string(channel) + ", command " + std::to_string(command);
}

// On the receive thread, before each read: the packet before was ended.
void CheckEnded() {
    FUZZ_CHECK(AiLorqProcessing() == 0, "End-of-Command missing for the packet on " + LastCallback());
}

// On the receive thread, when the stream is used up: leave no file open and
// no command outstanding for the next input.
void Tidy() {
    lorq::CriticalSectionGuard guard;
    FilerCloseAll(KernelChannel, table);
    AiSetServerStatus(0, 0);
    int command = 0;
    int length = 0;
    int status = 0;
    CheckCommandResponse(&command, &length, &status);
}

void StartOutstandingCommand(uint8_t config) {
    static const unsigned char parameter[1] = {0x2A};
    int command = config >> 4;
    const bool application = (config & 8) != 0;
    unsigned char* buffer = application ? applicationBuffer : builtinBuffer;
    SendCommandNow(command, 1, parameter, buffer, application ? sizeof applicationBuffer : BuiltinResponseBufferSize);
}

void CheckWritten(const fuzz::Bytes& written) {
    std::vector<fuzz::Packet> packets;
    FUZZ_CHECK(fuzz::ParsePackets(written, &packets), "the host wrote a broken packet");
    for (const fuzz::Packet& packet : packets) {
        int channel = packet.channel();
        FUZZ_CHECK(channel >= KernelChannel && channel <= LastFilerChannel,
                   "the host wrote on channel " + std::to_string(channel));
        if (channel == KernelChannel || channel >= FirstFilerChannel)
            FUZZ_CHECK(fuzz::IsStatusByte(packet.status()),
                       "answer with status " + std::to_string(packet.status()) + " on channel " +
                           std::to_string(channel));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sandbox = new fuzz::Sandbox;
    fuzz::device::Register();
    fuzz::device::OnRead(&CheckEnded);
    fuzz::device::OnExhausted(&Tidy);
    fuzz::InstallQuietBoxes();
    window = OrbexCreateWindow(&fuzz::QuietWindow, nullptr);
    OrbexSetMainWindow(window);
    // Every command's results are posted, so that posting runs too.
    for (int command = 0; command < PostBackEntryCount; ++command) SetPostBackWindow(command, window);
    std::atexit([] { delete sandbox; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint8_t config = data[0];
    bool trace = (config & 1) != 0;
    bool installed = (config & 2) != 0;

    sandbox->Reset(trace);
    diag::SetTraceSwitch(trace ? 1 : 0);
    fuzz::device::Load(data + 1, size - 1);
    std::memset(table, 0, sizeof table);
    FUZZ_CHECK(LorqInstallFiler(window, table, 0) == 1, "the link did not install");
    AiSetServerStatus(installed ? 1 : 0, trace ? 1 : 0);
    if (installed && (config & 4) != 0) StartOutstandingCommand(config);
    fuzz::device::OpenGate();

    if (!fuzz::device::WaitUntilExhausted(StallMs))
        fuzz::Broken("the receive thread stopped reading (End-of-Command never came?) after " + LastCallback());
    LorqInstallFiler(nullptr, nullptr, 0);

    CheckWritten(fuzz::device::TakeWrites());
    sandbox->CheckNothingEscaped();
    fuzz::DrainMessages();
    return 0;
}
