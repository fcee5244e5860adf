// Identifying the transputer on the board and downloading the boot image made
// for it.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/link.h"
#include "orbex32.h"
#include "orbex_host.h"
#include "platform/alloc.h"
#include "platform/cursor.h"
#include "platform/files.h"
#include "platform/nyst.h"
#include "startup/startup.h"

namespace {

// Byte 0 of the identify answer: 0 for a T800, 0x21 for a transputer that is
// neither a T800 nor a T425; anything else is taken as a T425.
constexpr uint8_t IdentifiedT800 = 0x00;
constexpr uint8_t IdentifiedOther = 0x21;

constexpr const char* DefaultBootFile = "TARVO";
constexpr const char* BootCaption = "AI Boot";
constexpr unsigned FallbackBlockSize = 512;
// A block's byte count travels as a signed 16-bit value.
constexpr unsigned LargestBlockSize = 32767;

void ShowBootError(HWND window, const char* text) {
    OrbexMessageBox(window, text, BootCaption, OrbexBoxIconError);
}

void ShowBootErrorWithName(HWND window, const char* format, const char* name) {
    char text[512];
    snprintf(text, sizeof text, format, name);
    ShowBootError(window, text);
}

// Cuts the extension: the last '.' of the whole name, path separators included.
void CutExtension(char* name) {
    char* dot = strrchr(name, '.');
    if (dot == nullptr) return;
    if (dot == name) {
        snprintf(name, BootFileNameSize, "%s", DefaultBootFile);
    } else if (dot[1] != '\\') {
        *dot = '\0';
    }
}

const char* SuffixForType(uint16_t type) {
    switch (type) {
        case TransputerT425: return "M.TP";
        case TransputerT800: return "8.TP";
        default: return ".TP";
    }
}

void Append(char* name, const char* suffix) {
    size_t used = strlen(name);
    snprintf(name + used, BootFileNameSize - used, "%s", suffix);
}

// Checks the name's last character against the board's transputer and
// completes it; false (after the box) when the name is for the other kind.
bool CompleteName(HWND window, char* name, uint16_t type) {
    size_t length = strlen(name);
    char last = name[length - 1];
    if (last == '8') {
        if (type != TransputerT800) {
            ShowBootErrorWithName(window, "Boot file %s is incorrect for T800 transputer", name);
            return false;
        }
        Append(name, ".TP");
    } else if (toupper(static_cast<unsigned char>(last)) == 'M') {
        if (type != TransputerT425) {
            ShowBootErrorWithName(window, "Boot file %s is incorrect for T425 transputer", name);
            return false;
        }
        Append(name, ".TP");
    } else {
        Append(name, SuffixForType(type));
    }
    return true;
}

unsigned BlockSize() {
    unsigned size = CurrentSettings().bootBufSize;
    if (size == 0 || size > LargestBlockSize) {
        AiErrorMessage(1, "BootBufSize %u is outside 1..32767; using %u", size, FallbackBlockSize);
        return FallbackBlockSize;
    }
    return size;
}

enum class DownloadOutcome { Done, ReadFailed, WriteFailed };

// Sends the file's blocks, blocksToSend of them.
DownloadOutcome SendBlocks(plat::HFILE file, unsigned char* block, unsigned blockSize, int blocksToSend) {
    for (int blocksSent = 0; blocksSent < blocksToSend; ++blocksSent) {
        int16_t count = static_cast<int16_t>(plat::Lread(file, block, blockSize));
        // No bytes before the last block means the file shrank: a read failure
        // too, rather than reading again without end.
        if (count <= 0) return DownloadOutcome::ReadFailed;
        if (!LorqWriteRecord(nullptr, static_cast<uint16_t>(count), block, 0)) return DownloadOutcome::WriteFailed;
    }
    return DownloadOutcome::Done;
}

}  // namespace

int DownloadBootFile(HWND window) {
    const char* name = BootFileName();
    plat::HFILE file = plat::Lopen(name, plat::OF_READ);
    if (file == plat::HFILE_ERROR) {
        ShowBootErrorWithName(window, "Failed to open boot file %s", name);
        return 0;
    }
    int64_t size = plat::Llseek(file, 0, plat::SeekEnd);
    if (size < 0) {
        ShowBootErrorWithName(window, "Error in boot file %s", name);
        plat::Lclose(file);
        return 0;
    }
    unsigned blockSize = BlockSize();
    const int blocksToSend = static_cast<int>((static_cast<uint64_t>(size) + blockSize - 1) / blockSize);
    plat::Llseek(file, 0, plat::SeekSet);

    auto* block = static_cast<unsigned char*>(plat::Allocate(blockSize));
    if (block == nullptr) {
        plat::Lclose(file);
        ShowBootError(window, "Failed to reserve enough memory for operation");
        return 0;
    }
    plat::ShowBusyCursor();
    DownloadOutcome outcome = SendBlocks(file, block, blockSize, blocksToSend);
    plat::Lclose(file);
    plat::Free(block);
    plat::ShowArrowCursor();

    if (outcome == DownloadOutcome::ReadFailed) {
        ShowBootError(window, "Failed to read boot file");
        return 0;
    }
    if (outcome == DownloadOutcome::WriteFailed) {
        ShowBootError(window, "Failed to download block");
        return 0;
    }
    return 1;
}

int BootTransputer(HWND window) {
    char* name = BootFileName();
    if (name[0] == '\0') snprintf(name, BootFileNameSize, "%s", DefaultBootFile);
    CutExtension(name);

    uint16_t type = TransputerT800;
    uint16_t status = LorqIdentifyTp(&type);
    if ((status & ~0x80u) != 0) {
        ShowBootError(window, "Failed to identify target transputer");
        return 0;
    }
    if (!CompleteName(window, name, type)) return 0;
    if (!DownloadBootFile(window)) return 0;
    if (CurrentSettings().pauseBoot) OrbexMessageBox(window, "Continue Boot ?", "Pause Boot", OrbexBoxOk);
    AiSetTimeOutStatus(0);
    return 1;
}

extern "C" ORBEX_API int ORBEX_CALL LorqRebootTp(void) {
    lorq::DeviceUse device;
    return device ? plat::NystReset(device.get()) : 0;
}

extern "C" ORBEX_API uint16_t ORBEX_CALL LorqIdentifyTp(uint16_t* transputerType) {
    uint8_t answer[2] = {0, 0};
    lorq::DeviceUse device;
    if (device) plat::NystIdentify(device.get(), answer);
    uint16_t type = answer[0] == IdentifiedT800 ? TransputerT800
                    : answer[0] == IdentifiedOther ? TransputerOther
                                                   : TransputerT425;
    if (transputerType != nullptr) *transputerType = type;
    return answer[1];
}
