// Starting and stopping the library: the settings of AI.INI, the channel
// tables of the two initialisers, the trace toggle, and the library's load and
// unload hooks (the load installs the link's table of calls into the parts
// above it).
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/commands.h"
#include "diag/diag.h"
#include "link/link.h"
#include "link/upper.h"
#include "orbex32.h"
#include "orbex_host.h"
#include "platform/alloc.h"
#include "platform/appinfo.h"
#include "platform/diagnostic.h"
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

// ---- Checking AI.INI ---------------------------------------------------------
// The reads above keep the values as they always were; this tells, through the
// diagnostic channel, what in the file is likely a mistake and what is used.

enum class SettingKind { Boolean, Integer, Text };

struct KnownSetting {
    const char* section;
    const char* key;
    SettingKind kind;
    int defaultValue;
    int lowest;   // the sensible range of an Integer
    int highest;
    int (*used)(int read);  // what the library goes on with, given the value read
};

int AsRead(int read) { return read; }
int UsedLogSizeLimit(int read) { return read < 1 ? static_cast<int>(diag::DefaultLogSizeLimit / 1024) : read; }
int UsedBootBufSize(int read) {
    unsigned size = static_cast<unsigned>(read);
    return size == 0 || size > 32767 ? 512 : read;
}

constexpr int OneDay = 24 * 60 * 60;  // seconds; a longer time-out is taken for a typing mistake

constexpr KnownSetting KnownSettings[] = {
    {"Options", "IconStart", SettingKind::Boolean, 1, 0, 0, AsRead},
    {"Options", "HideIcon", SettingKind::Boolean, 0, 0, 0, AsRead},
    {"Options", "HideMenu", SettingKind::Boolean, 0, 0, 0, AsRead},
    {"Options", "PauseBoot", SettingKind::Boolean, 0, 0, 0, AsRead},
    {"Options", "Timeout", SettingKind::Integer, 10, 1, OneDay, AsRead},
    {"Options", "AiTimeout", SettingKind::Integer, 50, 1, OneDay, AsRead},
    {"Options", "ShowTraceCmd", SettingKind::Boolean, 1, 0, 0, AsRead},
    {"Options", "Trace", SettingKind::Boolean, 0, 0, 0, AsRead},
    {"Options", "LogSizeLimit", SettingKind::Integer, 65536, 1, INT_MAX, UsedLogSizeLimit},
    {"Filer", "HoldOpen", SettingKind::Boolean, 1, 0, 0, AsRead},
    {"Filer", "SyncOnClose", SettingKind::Boolean, 1, 0, 0, AsRead},
    {"Boot", "BootFile", SettingKind::Text, 0, 0, 0, AsRead},
    {"Boot", "BootBufSize", SettingKind::Integer, 512, 1, 32767, UsedBootBufSize},
};

bool SameName(const std::string& a, const char* b) {
    return a.size() == std::strlen(b) &&
           std::equal(a.begin(), a.end(), b, [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// A name or value as it may be shown on one line: control and non-ASCII bytes
// as \xNN, cut after 64 characters.
std::string Shown(const std::string& text) {
    std::string shown;
    for (size_t i = 0; i < text.size() && i < 64; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            shown += static_cast<char>(c);
        } else {
            char escape[5];
            snprintf(escape, sizeof escape, "\\x%02X", c);
            shown += escape;
        }
    }
    if (text.size() > 64) shown += "...";
    return shown;
}

void Warn(const std::string& text) { plat::Diagnose(OrbexDiagWarning, text.c_str()); }

void CheckEntry(const std::string& where, const KnownSetting& known, const std::string& value) {
    if (known.kind == SettingKind::Text) {
        if (value.size() >= BootFileSettingSize)
            Warn(where + " is " + std::to_string(value.size()) + " characters long; the first " +
                 std::to_string(BootFileSettingSize - 1) + " are used");
        return;
    }
    if (value.empty()) return;  // the default, as documented
    bool number = plat::IsProfileInteger(value);
    int read = plat::GetPrivateProfileInt(known.section, known.key, known.defaultValue, settingsPath.c_str());
    int used = known.used(read);
    std::string usedText = known.kind == SettingKind::Boolean ? std::string(read != 0 ? "on" : "off")
                                                              : std::to_string(used);
    if (!number) {
        Warn(where + " is not a number (it reads as " + std::to_string(read) + "); using " + usedText);
    } else if (known.kind == SettingKind::Integer && (read < known.lowest || read > known.highest)) {
        std::string range = known.highest == INT_MAX ? "below " + std::to_string(known.lowest)
                                                     : "outside " + std::to_string(known.lowest) + ".." +
                                                           std::to_string(known.highest);
        Warn(where + " is " + range + "; using " + usedText);
    }
}

// One warning for each doubtful thing in the AI.INI just read.
void CheckSettingsFile() {
    plat::ProfileContents contents;
    if (!plat::ReadProfileContents(settingsPath.c_str(), contents)) return;
    const std::string file = settingsPath;
    if (!contents.unreadableLines.empty()) {
        size_t count = contents.unreadableLines.size();
        Warn(file + ": " + std::to_string(count) + (count == 1 ? " line is" : " lines are") +
             " neither a [section], a key=value entry nor a ; comment (first: line " +
             std::to_string(contents.unreadableLines.front()) + "); ignored");
    }
    for (const plat::ProfileSection& section : contents.sections) {
        const char* sectionName = nullptr;
        for (const KnownSetting& known : KnownSettings)
            if (SameName(section.name, known.section)) sectionName = known.section;
        if (sectionName == nullptr) continue;  // sections of other programs are theirs
        std::vector<std::string> seen;
        for (const plat::ProfileEntry& entry : section.entries) {
            std::string where = file + ": [" + sectionName + "] " + Shown(entry.key) + "=" + Shown(entry.value);
            const KnownSetting* match = nullptr;
            for (const KnownSetting& known : KnownSettings)
                if (SameName(known.section, sectionName) && SameName(entry.key, known.key)) match = &known;
            if (match == nullptr) {
                Warn(where + " is not a key of [" + sectionName + "]; ignored");
                continue;
            }
            bool repeated = std::find(seen.begin(), seen.end(), std::string(match->key)) != seen.end();
            if (repeated) {
                Warn(where + " repeats the key; only its first entry is used");
                continue;
            }
            seen.emplace_back(match->key);
            CheckEntry(where, *match, entry.value);
        }
    }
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
    CheckSettingsFile();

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

void startup::ResetForTests() {
    StopAnyInstalledLink();
    settings = Settings{};
    std::memset(bootFileName, 0, sizeof bootFileName);
    settingsPath.clear();
}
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

namespace {

// What the link calls above itself: the services and the command channel.
constexpr lorq::UpperHooks LibraryHooks = {
    .kernelRequest = KernelDispatch,
    .filerRequest = FilerDispatch,
    .setFilerStatus = [](int status) { AiSetFilerStatus(status); },
    .commandResponse = PostCommandResult,
    .consoleChar = EngConAppendChar,
    .resetConsoleRing = EngConResetRing,
    .clearCommandClosing = CommandQueueClearClosing,
    .commandLinkLost = CommandChannelLinkLost,
    .closeFilerFiles = FilerCloseAllForNewLink,
};

}  // namespace

// Load and unload of the library: the link's calls upward are in place before
// anything can install a link, no AI request is being handled at load, and
// the event timer must not outlive the code of its procedure. A program built
// from the static parts gets this object with start-up (src/CMakeLists.txt).
__attribute__((constructor)) static void OrbexLibraryLoaded() {
    lorq::InstallUpperHooks(&LibraryHooks);
    lorq::SetProcessing(0);
}
__attribute__((destructor)) static void OrbexLibraryUnloading() { AiRemoveControlEventProc(); }
