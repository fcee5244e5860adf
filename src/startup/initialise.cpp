// Starting and stopping the library: the settings of AI.INI, the channel
// tables of the two initialisers, the trace toggle, and the library's load and
// unload hooks.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "diag/diag.h"
#include "link/link.h"
#include "orbex32.h"
#include "orbex_host.h"
#include "platform/alloc.h"
#include "platform/appinfo.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "services/services.h"
#include "startup/startup.h"

namespace {

constexpr const char* DefaultBootFile = "TARVO";
constexpr size_t BootFileSettingSize = 129;  // 128 characters and the terminator

Settings settings;
char bootFileName[BootFileNameSize];
// AI.INI of the directory that was current at the last start; empty before.
std::string settingsPath;

// The channel table of each initialiser, null while it has nothing installed.
LorqChannel* acquisitionTable = nullptr;
LorqChannel* consoleTable = nullptr;

std::string SettingsPathInCurrentDirectory() {
    char directory[4096];
    if (getcwd(directory, sizeof directory) == nullptr) return "AI.INI";
    return std::string(directory) + "/AI.INI";
}

int ReadBoolean(const char* section, const char* key, int defaultValue) {
    return plat::GetPrivateProfileInt(section, key, defaultValue, settingsPath.c_str()) != 0 ? 1 : 0;
}

void EmptyTraceLog() {
    plat::HFILE log = plat::Lcreat(diag::TraceLogName, 0);
    if (log != plat::HFILE_ERROR) plat::Lclose(log);
}

// The logs' size limit in KB; a value below 1 is not taken.
void ReadLogSizeLimit() {
    constexpr int DefaultKb = static_cast<int>(diag::DefaultLogSizeLimit / 1024);
    int limit = plat::GetPrivateProfileInt("Options", "LogSizeLimit", DefaultKb, settingsPath.c_str());
    if (limit < 1) {
        AiErrorMessage(0, "LogSizeLimit %i is below 1 KB; using %i", limit, DefaultKb);
        limit = DefaultKb;
    }
    settings.logSizeLimit = limit;
    diag::SetLogSizeLimit(static_cast<uint64_t>(limit) * 1024);
}

// Reads the twelve settings in their order, handing the two time-outs on as
// soon as each is read. bootOverride, when given, replaces the BootFile key.
void ReadSettings(const char* bootOverride) {
    const char* path = settingsPath.c_str();
    settings.iconStart = ReadBoolean("Options", "IconStart", 1);
    settings.hideIcon = ReadBoolean("Options", "HideIcon", 0);
    settings.hideMenu = ReadBoolean("Options", "HideMenu", 0);
    settings.pauseBoot = ReadBoolean("Options", "PauseBoot", 0);
    settings.timeout = plat::GetPrivateProfileInt("Options", "Timeout", 10, path);
    AiSetLorqCmdTimeout(settings.timeout);
    settings.aiTimeout = plat::GetPrivateProfileInt("Options", "AiTimeout", 50, path);
    AiSetAiCmdTimeout(settings.aiTimeout);
    settings.showTraceCmd = ReadBoolean("Options", "ShowTraceCmd", 1);
    settings.trace = ReadBoolean("Options", "Trace", 0);
    diag::SetTraceSwitch(settings.trace);
    if (settings.trace) EmptyTraceLog();
    settings.holdOpen = ReadBoolean("Filer", "HoldOpen", 1);
    settings.syncOnClose = ReadBoolean("Filer", "SyncOnClose", 1);
    FilerSetSyncOnClose(settings.syncOnClose);
    if (bootOverride != nullptr) {
        // A longer override is cut to what the setting itself may hold.
        snprintf(bootFileName, BootFileSettingSize, "%s", bootOverride);
    } else {
        plat::GetPrivateProfileString("Boot", "BootFile", DefaultBootFile, bootFileName, BootFileSettingSize,
                                      path);
    }
    settings.bootBufSize = static_cast<unsigned>(plat::GetPrivateProfileInt("Boot", "BootBufSize", 512, path));
    ReadLogSizeLimit();
}

LorqChannel* AllocateTable() {
    return static_cast<LorqChannel*>(plat::Allocate(LorqChannelCount * sizeof(LorqChannel)));
}

void RemoveLink(LorqChannel*& table) {
    if (table == nullptr) return;
    LorqInstallFiler(nullptr, nullptr, 0);
    plat::Free(table);
    table = nullptr;
}

// Both initialisers drive the one link: a start tears down whatever either of
// them has installed before it begins.
void StopAnyInstalledLink() {
    RemoveLink(acquisitionTable);
    RemoveLink(consoleTable);
}

void ShowTraceNotice(HWND window, const char* caption) {
    OrbexMessageBox(window, "Acquisition trace is enabled. Use only for diagnostics.", caption,
                    OrbexBoxIconInformation);
}

// Marks a start's reset and boot download (lorq::SetBooting) until End or the
// end of the scope.
class BootDownload {
public:
    explicit BootDownload(bool on) : on_(on) {
        if (on_) lorq::SetBooting(true);
    }
    ~BootDownload() { End(); }
    BootDownload(const BootDownload&) = delete;
    BootDownload& operator=(const BootDownload&) = delete;
    void End() {
        if (on_) lorq::SetBooting(false);
        on_ = false;
    }

private:
    bool on_;
};

struct StartOptions {
    int showMessage;
    bool resetAndBoot;
    const char* bootOverride;
    bool consoleCaption;
};

int Start(HWND window, LorqChannel*& table, const StartOptions& options) {
    StopAnyInstalledLink();
    settingsPath = SettingsPathInCurrentDirectory();
    ReadSettings(options.bootOverride);

    BootDownload download(options.resetAndBoot);
    LorqChannel* allocated = AllocateTable();
    if (allocated == nullptr) return 0;
    if (!LorqInstallFiler(window, allocated, options.showMessage)) {
        plat::Free(allocated);
        return 0;
    }
    table = allocated;

    if (options.resetAndBoot) {
        LorqRebootTp();
        if (!BootTransputer(window)) {
            RemoveLink(table);
            AiSetServerStatus(0, diag::TraceSwitch());
            return 0;
        }
        download.End();
    } else {
        AiSetTimeOutStatus(0);
    }

    if (diag::TraceSwitch()) {
        const char* caption = options.consoleCaption ? "ZI VarOde" : (plat::IsVorl() ? "Delvaro" : "Sorrith");
        ShowTraceNotice(window, caption);
    }
    AiSetServerStatus(1, diag::TraceSwitch());
    // The receive thread may already have ended (a read failed during the
    // boot or the pause box): the server is then not installed, whatever the
    // start went on to do.
    if (!lorq::ReceiveThreadRunning()) AiSetServerStatus(0, diag::TraceSwitch());
    return 1;
}

}  // namespace

const Settings& CurrentSettings() { return settings; }
Settings& MutableSettings() { return settings; }
char* BootFileName() { return bootFileName; }

extern "C" ORBEX_API int ORBEX_CALL AiInitialise(HWND window, int start) {
    if (!start) {
        RemoveLink(acquisitionTable);
        return 1;
    }
    return Start(window, acquisitionTable, {0, true, nullptr, false});
}

extern "C" ORBEX_API int ORBEX_CALL AiEngConInitialise(HWND window, int mode, const char* bootFile) {
    if (mode == 0) {
        RemoveLink(consoleTable);
        return 1;
    }
    return Start(window, consoleTable, {1, mode == 1, bootFile, true});
}

extern "C" ORBEX_API char* ORBEX_CALL AiGetBootFileName(void) { return bootFileName; }

extern "C" ORBEX_API int ORBEX_CALL AiTrace(void) {
    int on = diag::TraceSwitch() ? 0 : 1;
    diag::SetTraceSwitch(on);
    // Before any start there is no settings path yet: AI.INI of the current directory.
    if (settingsPath.empty()) settingsPath = SettingsPathInCurrentDirectory();
    plat::WritePrivateProfileString("Options", "Trace", on ? "1" : "0", settingsPath.c_str());
    if (on) EmptyTraceLog();
    AiSetServerStatus(1, on);
    return 1;
}

extern "C" ORBEX_API int ORBEX_CALL AiGetTraceState(void) { return diag::TraceSwitch() ? 1 : 0; }

// Load and unload of the library: no AI request is being handled at load, and
// the event timer must not outlive the code of its procedure.
__attribute__((constructor)) static void OrbexLibraryLoaded() { lorq::SetProcessing(0); }
__attribute__((destructor)) static void OrbexLibraryUnloading() { AiRemoveControlEventProc(); }
