/*
 * Gives the fuzz targets a disposable file tree, a simulated board and checkers for the bytes the
 * host writes. A Sandbox is built once, then Reset before an input and CheckNothingEscaped after
 * it. The device functions share one Board under one mutex: Load sets the script, OpenGate lets
 * the reading thread take bytes through Read, and Control collects what the host sends.
 * WaitUntilExhausted tells the fuzzing thread that the script is used up, and TakeWrites then
 * hands over the collected bytes, which ParsePackets cuts up for checking.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>

#include "orbex_host.h"
#include "platform/nyst.h"
#include "platform/nyst_backend.h"

namespace fs = std::filesystem;

namespace fuzz {

void Broken(const std::string& what) {
    std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
    // abort need not flush open streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

// ---- Sandbox ----------------------------------------------------------------

namespace {

constexpr const char* CanaryText = "canary";

void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    FUZZ_CHECK(out.good(), "cannot write " + path.string());
}

// A file that cannot be opened reads as an empty string, so a deleted canary fails the comparison
// just as an altered one does.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// remove_all deletes a symbolic link itself and not its target, so clearing the planted links
// leaves the outside directory alone. Errors while deleting are passed over here; the emptiness
// check is what reports leftovers.
void EmptyDirectory(const fs::path& directory) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error)) fs::remove_all(entry.path(), error);
    FUZZ_CHECK(fs::is_empty(directory), "cannot empty " + directory.string());
}

}  // namespace

Sandbox::Sandbox() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the six X characters in place, hence the
    // writable, terminated copy below.
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/orbex-fuzz-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    FUZZ_CHECK(::mkdtemp(name.data()) != nullptr, "cannot make the sandbox");
    root_ = name.data();
    fs::create_directories(root_ + "/outside/dir");
    fs::create_directories(driveC());
    fs::create_directories(driveD());
    WriteText(root_ + "/outside/canary.txt", CanaryText);

    // Only C: and D: are mapped; nothing from the environment adds a drive.
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        std::string variable = std::string("ORBEX_DRIVE_") + letter;
        ::unsetenv(variable.c_str());
        OrbexMapDrive(letter, nullptr);
    }
    // Mapping has to follow the loop, which clears C and D along with the other letters.
    FUZZ_CHECK(OrbexMapDrive('C', driveC().c_str()) == 1, "cannot map C:");
    FUZZ_CHECK(OrbexMapDrive('D', driveD().c_str()) == 1, "cannot map D:");
}

Sandbox::~Sandbox() {
    std::error_code error;
    // The error_code overload keeps a failed removal from throwing out of the destructor; the
    // directory is then left behind.
    fs::remove_all(root_, error);
}

void Sandbox::Reset(bool trace) {
    fs::path c = driveC();
    fs::path d = driveD();
    EmptyDirectory(c);
    EmptyDirectory(d);
    // Mixes a CRLF ending, a bare LF and a last line without an ending.
    WriteText(c / "EXIST.DAT", "first line\r\nsecond line\nlast");
    WriteText(d / "DATA.RAW", std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    fs::create_directory(c / "SUB");
    // Relative targets resolve from the directory that holds the link: IN leads to up/c itself,
    // while ../../outside/dir from up/c climbs to the sandbox root first.
    fs::create_directory_symlink("..", c / "SUB" / "IN");                 // stays inside
    fs::create_directory_symlink("../../outside/dir", c / "OUT");         // a directory outside
    fs::create_symlink("../../outside/canary.txt", c / "OUTF.DAT");       // a file outside
    fs::create_directory_symlink(root_ + "/outside/dir", c / "ABS");      // absolute, outside
    fs::create_directory_symlink("../c/SUB", d / "CSUB");                 // D: into C:, outside D:
    if (trace) WriteText(c / "AiTrace.Log", "");
}

void Sandbox::CheckNothingEscaped() const {
    // Everything under the sandbox except the contents of the two roots.
    std::set<std::string> found;
    fs::path base(root_);
    std::error_code error;
    fs::recursive_directory_iterator it(base, fs::directory_options::none, error);
    // increment reports through error instead of throwing, so a walk cut short is caught below and
    // not mistaken for a short listing.
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        fs::path relative = it->path().lexically_relative(base);
        // The link test comes first because is_directory follows links. If outside/dir were
        // replaced by a link it would be listed as outside/dir@ and no longer match.
        found.insert(relative.generic_string() + (it->is_symlink() ? "@" : it->is_directory() ? "/" : ""));
        // The drive root has already been listed, so its own removal or replacement still shows;
        // only its contents are left out.
        if (relative == "up/c" || relative == "up/d") it.disable_recursion_pending();
    }
    FUZZ_CHECK(!error, "cannot walk the sandbox: " + error.message());
    const std::set<std::string> expected = {"outside/", "outside/canary.txt", "outside/dir/", "up/", "up/c/",
                                            "up/d/"};
    if (found != expected) {
        std::string listing;
        for (const std::string& name : found) listing += " " + name;
        Broken("something changed outside the drive roots:" + listing);
    }
    // The listing compares names and kinds only, so altered content needs this separate
    // comparison.
    FUZZ_CHECK(ReadText(root_ + "/outside/canary.txt") == CanaryText, "the file outside was changed");
}

// ---- The scripted device ----------------------------------------------------

namespace device {

namespace {

// Fields are read and written under mutex. changed is signalled when gateOpen, released or
// exhausted turns true, and position never passes the end of script.
struct Board {
    std::mutex mutex;
    std::condition_variable changed;
    Bytes script;
    size_t position = 0;
    bool gateOpen = false;
    bool released = false;
    bool exhausted = false;
    Bytes written;
    void (*onRead)() = nullptr;
    void (*onExhausted)() = nullptr;
};

Board& TheBoard() {
    static Board* board = new Board;  // used by connections until exit
    return *board;
}

// Only the address is used, as a non-null connection handle.
int connectionToken;

void* Open(const char*, uint32_t*) { return &connectionToken; }

void Close(void*) {}

int Read(void*, void* buffer, uint32_t count, uint32_t* error) {
    Board& board = TheBoard();
    std::unique_lock<std::mutex> lock(board.mutex);
    board.changed.wait(lock, [&] { return board.gateOpen || board.released; });
    // A release wins over an open gate: the read fails even if script bytes remain.
    if (board.released) {
        *error = plat::NystErrorDevNotExist;
        return 0;
    }
    // The hook is copied under the lock but runs without it, because a hook that led back into
    // Control would block on this same mutex.
    void (*hook)() = board.onRead;
    if (hook != nullptr) {
        lock.unlock();
        hook();
        lock.lock();
    }
    size_t left = board.script.size() - board.position;
    if (left >= count) {
        std::memcpy(buffer, board.script.data() + board.position, count);
        board.position += count;
        return 1;
    }
    // The end of the script: the bytes left go, the read fails.
    if (left > 0) std::memcpy(buffer, board.script.data() + board.position, left);
    // With 10 bytes loaded, position 8 and count 4, left is 2: two bytes are copied, position
    // becomes 10 and the read fails with the failure code. The next read finds left at 0 and
    // reports the device gone.
    board.position = board.script.size();
    void (*exhaustedHook)() = board.onExhausted;
    if (exhaustedHook != nullptr && !board.exhausted) {
        lock.unlock();
        exhaustedHook();
        lock.lock();
    }
    // Set only after the hook has returned, so WaitUntilExhausted cannot let the fuzzing thread go
    // on while the hook is still working. It also keeps the hook from running again on later
    // reads.
    board.exhausted = true;
    board.changed.notify_all();
    *error = left == 0 ? plat::NystErrorDevNotExist : plat::NystErrorFailure;
    return 0;
}

int Control(void*, uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
            uint32_t* returned, uint32_t*) {
    Board& board = TheBoard();
    std::lock_guard<std::mutex> lock(board.mutex);
    switch (code) {
        case plat::NystCodeWrite: {
            const auto* bytes = static_cast<const uint8_t*>(in);
            // Successive writes are joined without marking where each began; ParsePackets finds
            // the edges from the headers.
            board.written.insert(board.written.end(), bytes, bytes + inLength);
            break;
        }
        case plat::NystCodeRelease:
            // Stays set until the next Load, and the notification wakes reads still waiting at the
            // gate.
            board.released = true;
            board.changed.notify_all();
            break;
        case plat::NystCodeIdentify:
            if (out != nullptr && outLength >= 2) {
                static_cast<uint8_t*>(out)[0] = 0x01;
                static_cast<uint8_t*>(out)[1] = 0x00;
                *returned = 2;
            }
            break;
        default:
            break;
    }
    return 1;
}

const plat::NystBackendOps ops = {Open, Close, Read, Control};

}  // namespace

void Register() {
    plat::NystRegisterBackend("fuzz", &ops);
    OrbexSetDevice("fuzz");
}

// Clearing released makes the board readable again after an earlier link was shut down. The hooks
// are kept, so they need registering only once. An empty script is valid: the first read that asks
// for bytes exhausts it.
void Load(const uint8_t* data, size_t size) {
    Board& board = TheBoard();
    std::lock_guard<std::mutex> lock(board.mutex);
    board.script.assign(data, data + size);
    board.position = 0;
    board.gateOpen = false;
    board.released = false;
    board.exhausted = false;
    board.written.clear();
}

void OpenGate() {
    Board& board = TheBoard();
    std::lock_guard<std::mutex> lock(board.mutex);
    board.gateOpen = true;
    board.changed.notify_all();
}

bool WaitUntilExhausted(int timeoutMs) {
    Board& board = TheBoard();
    std::unique_lock<std::mutex> lock(board.mutex);
    // The predicate is tested before waiting, so exhaustion that happened before this call is not
    // missed.
    return board.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return board.exhausted; });
}

void OnRead(void (*hook)()) {
    Board& board = TheBoard();
    std::lock_guard<std::mutex> lock(board.mutex);
    board.onRead = hook;
}

void OnExhausted(void (*hook)()) {
    Board& board = TheBoard();
    std::lock_guard<std::mutex> lock(board.mutex);
    board.onExhausted = hook;
}

Bytes TakeWrites() {
    Board& board = TheBoard();
    std::lock_guard<std::mutex> lock(board.mutex);
    Bytes taken;
    taken.swap(board.written);
    return taken;
}

}  // namespace device

// ---- Packets ----------------------------------------------------------------

bool ParsePackets(const Bytes& stream, std::vector<Packet>* packets) {
    size_t at = 0;
    // Packets are appended to what the vector already holds, and those cut before a broken one
    // stay there when the result is false.
    while (at + 4 <= stream.size()) {
        Packet packet;
        std::memcpy(packet.header, stream.data() + at, 4);
        at += 4;
        if (packet.extended()) {
            // The length is little-endian: header bytes 2 and 3 of 0x05 and 0x01 give 5 + 256 =
            // 261 data bytes.
            size_t length = packet.header[2] | packet.header[3] << 8;
            // The extra 1 is the trailing checksum byte, which the length does not count.
            if (at + length + 1 > stream.size()) return false;
            packet.data.assign(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + length));
            packet.checksum = stream[at + length];
            at += length + 1;
        } else {
            packet.checksum = packet.header[3];
        }
        packets->push_back(std::move(packet));
    }
    // One to three leftover bytes cannot form a header and give false; an empty stream gives true
    // and no packets.
    return at == stream.size();
}

bool IsStatusByte(int status) {
    switch (status) {
        case StatusOk:
        case StatusBadCommand:
        case StatusBadMode:
        case StatusNoData:
        case StatusNotOpen:
        case StatusAlreadyOpen:
        case StatusIoError:
            return true;
        default:
            return false;
    }
}

bool ChecksumsChain(const std::vector<Packet>& packets, uint8_t seed) {
    unsigned sum = seed;
    for (const Packet& packet : packets) {
        // Byte 3 of a normal packet is the checksum itself and is left out; in an extended packet
        // it is part of the length and is summed. From seed 0x10, header bytes 01 00 05 require
        // checksum 0x16, and the next packet starts from 0x16. Only the low 8 bits count, so 0x110
        // matches 0x10.
        for (int i = 0; i < (packet.extended() ? 4 : 3); ++i) sum += packet.header[i];
        for (uint8_t byte : packet.data) sum += byte;
        if (static_cast<uint8_t>(sum) != packet.checksum) return false;
        sum = packet.checksum;
    }
    return true;
}

// ---- Messages and boxes -------------------------------------------------------

void DrainMessages() {
    OrbexMsg msg;
    // Removing each message is what ends the loop, since one left in the queue would be found
    // again.
    while (OrbexPeekMessage(&msg, nullptr, 0, 0, OrbexPeekRemove)) {
    }
}

LRESULT QuietWindow(HWND, UINT, WPARAM, LPARAM) { return 0; }

namespace {
int AnswerOk(void*, HWND, const char*, const char*, UINT) { return OrbexIdOk; }
}  // namespace

void InstallQuietBoxes() { OrbexSetBoxPresenter(&AnswerOk, nullptr); }

}  // namespace fuzz
