// Start-up's own contract: the settings read from AI.INI, the boot file name,
// and the boot of the transputer.
#pragma once

#include "orbex32.h"

constexpr int BootFileNameSize = 129 + 4;  // 128 characters, suffix, terminator

struct Settings {
    int iconStart = 1;
    int hideIcon = 0;
    int hideMenu = 0;
    int pauseBoot = 0;
    int timeout = 10;
    int aiTimeout = 50;
    int showTraceCmd = 1;
    int trace = 0;
    int holdOpen = 1;
    int syncOnClose = 1;
    unsigned bootBufSize = 512;
    int logSizeLimit = 65536;  // KB, each log
};

// The settings of the last start.
const Settings& CurrentSettings();
// The library-wide boot file name buffer (AiGetBootFileName returns it).
char* BootFileName();

int BootTransputer(HWND window);
int DownloadBootFile(HWND window);

namespace startup {
// ---- Test support (not exported) ----
// Removes the link a start installed and frees its channel table, then puts
// start-up's state back as at load: the settings at their defaults, no boot
// file name, no AI.INI read yet. Call from a thread that holds no lock of the
// library.
void ResetForTests();
}  // namespace startup
