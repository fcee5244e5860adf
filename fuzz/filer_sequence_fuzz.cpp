// Filer request sequences: structured requests handed to the filer (and the
// kernel's close-all, date and message) exactly as dispatch hands a verified
// packet over, against a temporary drive root, with file faults on demand.
// The link is installed once over the scripted device, whose receive thread
// stays idle; the requests run on this thread inside the critical section,
// and their answers are captured from the device.
//
// An input is one configuration byte (bit 0: tracing on), then a sequence of
// records:
//   selector   0xFF: a file fault, then op (mod 5: open, read, write, seek,
//                    close), countdown (1 + byte mod 4), flags (bit 0 short,
//                    bit 1 from then on)
//              0xFE: a kernel request on channel 1
//              0xF0..0xFD: filer channels 103 down to 90
//              other: filer channels 4 to 11 (selector mod 8)
//   command, parameter
//   length     0..254, or 0xFF and two bytes little-endian (at most 32767);
//              0 makes a normal packet, else an extended one
//   data       length bytes (cut short at the end of the input)
//
// Checked after every request, besides the sanitizers: the request was ended
// (End-of-Command set, processing flag clear, channel idle with checksum and
// length 0); it got the documented number of answers (three for command 11,
// one otherwise), each whole, on its own channel, of the documented kind, with
// a status byte of the protocol and the running checksum chained from the
// request's; and nothing outside the drive roots changed.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "diag/diag.h"
#include "fuzz_support.h"
#include "link/link.h"
#include "orbex32.h"
#include "orbex_host.h"
#include "platform/fault_seam.h"
#include "platform/files.h"
#include "services/services.h"

namespace {

constexpr int MaxRequests = 64;
constexpr int MaxLength = 32767;

fuzz::Sandbox* sandbox = nullptr;
HWND window = nullptr;
LorqChannel table[LorqChannelCount];

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    size_t Take(uint8_t* out, size_t count) {
        size_t n = std::min(count, size_ - std::min(at_, size_));
        std::memcpy(out, data_ + at_, n);
        at_ += n;
        return n;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

struct Request {
    int channel;
    int command;
    int parameter;
    int length;  // data bytes in the channel's receive buffer
};

int ChannelOf(uint8_t selector) {
    if (selector == 0xFE) return KernelChannel;
    if (selector >= 0xF0) return LastFilerChannel - (selector - 0xF0);
    return FirstFilerChannel + selector % 8;
}

void InjectFault(Reader& in) {
    static const plat::FaultSeam seams[] = {plat::FaultSeam::FileOpen, plat::FaultSeam::FileRead,
                                            plat::FaultSeam::FileWrite, plat::FaultSeam::FileSeek,
                                            plat::FaultSeam::FileClose};
    plat::FaultSeam seam = seams[in.Byte() % 5];
    int countdown = 1 + in.Byte() % 4;
    uint8_t flags = in.Byte();
    plat::InjectFault(seam, countdown, (flags & 2) != 0,
                      (flags & 1) ? plat::FaultKind::Short : plat::FaultKind::Fail);
}

// Puts the request into its channel's record as the receive thread and a
// verified checksum leave it; returns the checksum byte, the answers' seed.
uint8_t Stage(const Request& request, const uint8_t* data) {
    LorqChannel& record = table[request.channel];
    record.command = static_cast<int16_t>(request.command);
    record.parameter = static_cast<int16_t>(request.parameter);
    record.rxLength = static_cast<int16_t>(request.length);
    unsigned sum;
    if (request.length == 0) {
        sum = request.channel + request.command + request.parameter;
    } else {
        std::memcpy(record.rxBuffer, data, static_cast<size_t>(request.length));
        sum = (request.channel | 0x80) + request.command + (request.length & 0xFF) + (request.length >> 8);
        for (int i = 0; i < request.length; ++i) sum += data[i];
        record.rxBuffer[request.length] = static_cast<uint8_t>(sum);
    }
    record.checksum = static_cast<uint8_t>(sum);
    record.ready = 0;
    return static_cast<uint8_t>(sum);
}

void Handle(const Request& request) {
    lorq::CriticalSectionGuard guard;
    lorq::SetProcessing(1);
    if (request.channel == KernelChannel) {
        KernelDispatch(window, KernelChannel, request.command, table);
    } else {
        AiSetFilerStatus(1);
        FilerDispatch(window, request.channel, request.command, table, 1);
    }
}

bool ExtendedAnswer(const Request& request) {
    if (request.channel == KernelChannel) return request.command == 4;
    return request.command == 5 || request.command == 8;
}

void CheckEnded(const Request& request) {
    std::string what = "request " + std::to_string(request.command) + " on channel " + std::to_string(request.channel);
    plat::ManualResetEvent* event = lorq::EndOfCommandEvent();
    FUZZ_CHECK(event->IsSet(), "End-of-Command not signalled for " + what);
    event->Reset();
    FUZZ_CHECK(AiLorqProcessing() == 0, "processing flag left set by " + what);
    const LorqChannel& record = table[request.channel];
    FUZZ_CHECK(record.ready == 1 && record.checksum == 0 && record.rxLength == 0,
               "channel not left idle by " + what);
}

void CheckAnswers(const Request& request, uint8_t seed) {
    std::string what = "request " + std::to_string(request.command) + " on channel " + std::to_string(request.channel);
    std::vector<fuzz::Packet> packets;
    FUZZ_CHECK(fuzz::ParsePackets(fuzz::device::TakeWrites(), &packets), "broken answer to " + what);
    size_t expected = request.channel != KernelChannel && request.command == 11 ? 3 : 1;
    FUZZ_CHECK(packets.size() == expected,
               std::to_string(packets.size()) + " answers to " + what);
    FUZZ_CHECK(fuzz::ChecksumsChain(packets, seed), "answer checksums do not chain for " + what);
    for (size_t i = 0; i < packets.size(); ++i) {
        const fuzz::Packet& packet = packets[i];
        FUZZ_CHECK(packet.channel() == request.channel, "answer on another channel for " + what);
        FUZZ_CHECK(fuzz::IsStatusByte(packet.status()),
                   "status " + std::to_string(packet.status()) + " answered to " + what);
        bool extended = i == 0 && ExtendedAnswer(request);
        FUZZ_CHECK(packet.extended() == extended, "answer of the wrong kind to " + what);
    }
    if (request.channel != KernelChannel && request.command == 8)
        FUZZ_CHECK(packets[0].data.size() == 4, "tell answered without 4 bytes");
    if (request.channel == KernelChannel && request.command == 4)
        FUZZ_CHECK(packets[0].data.size() == 26, "date and time answered without 26 bytes");
}

void CloseEverything() {
    plat::ClearFaults();
    lorq::CriticalSectionGuard guard;
    FilerCloseAll(KernelChannel, table);
    lorq::EndOfCommandEvent()->Reset();
    fuzz::device::TakeWrites();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sandbox = new fuzz::Sandbox;
    fuzz::device::Register();
    fuzz::device::Load(nullptr, 0);  // the gate stays closed: the receive thread idles
    fuzz::InstallQuietBoxes();
    window = OrbexCreateWindow(&fuzz::QuietWindow, nullptr);
    OrbexSetMainWindow(window);
    FUZZ_CHECK(LorqInstallFiler(window, table, 0) == 1, "the link did not install");
    for (int i = 0; i < 5000 && lorq::EndOfCommandEvent() == nullptr; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    FUZZ_CHECK(lorq::EndOfCommandEvent() != nullptr, "the receive thread did not start");
    // The link goes before the receive thread's own destructor would wait for it.
    std::atexit([] {
        LorqInstallFiler(nullptr, nullptr, 0);
        delete sandbox;
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    bool trace = (in.Byte() & 1) != 0;
    sandbox->Reset(trace);
    diag::SetTraceSwitch(trace ? 1 : 0);
    static uint8_t payload[MaxLength];
    for (int n = 0; n < MaxRequests && !in.empty(); ++n) {
        uint8_t selector = in.Byte();
        if (selector == 0xFF) {
            InjectFault(in);
            continue;
        }
        Request request;
        request.channel = ChannelOf(selector);
        request.command = in.Byte();
        request.parameter = in.Byte();
        int length = in.Byte();
        if (length == 0xFF) {
            length = in.Byte();
            length |= in.Byte() << 8;
            if (length > MaxLength) length = MaxLength;
        }
        request.length = static_cast<int>(in.Take(payload, static_cast<size_t>(length)));
        uint8_t seed = Stage(request, payload);
        Handle(request);
        CheckEnded(request);
        CheckAnswers(request, seed);
    }
    CloseEverything();
    sandbox->CheckNothingEscaped();
    fuzz::DrainMessages();
    return 0;
}
