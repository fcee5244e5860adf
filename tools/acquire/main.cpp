// orbex-acquire: runs one acquisition the way a data system's acquisition
// program does, on the public interface of liborbex32 alone. It starts the
// library from a run directory, boots the AI, keeps a window with its message
// loop, asks the built-in questions, follows the AI's work on a progress
// line, closes the AI and reports what was written (docs/acquire.md).
//
// Exit status: 0 the run went through; 1 the boot, a command, an alert, the
// link or the simulator's checks failed; 2 the options, the run directory or
// the JSON file's place were unusable (found before the link starts).
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/cli.h"
#include "common/run_dir_check.h"
#include "common/whole_file.h"
#include "orbex32.h"
#include "orbex_host.h"
#include "orbex_simulator.h"
#include "report.h"
#include "run_dir.h"
#include "sha256.h"
#include "signals.h"
#include "terminal.h"

namespace fs = std::filesystem;

namespace {

using acquire::NowMs;

constexpr UINT TickMs = 250;
constexpr uintptr_t TickTimer = 1;
// Runs once, when the wait for the answer to close is over.
constexpr uintptr_t CloseTimer = 2;
// Posted to the window by the signal watcher.
constexpr UINT MsgInterrupt = OrbexMsgUser + 1;
// Without the simulator to say so, the AI counts as done after this long
// without filer activity.
constexpr uint64_t IdleEndMs = 5000;
// After the AI's own end: the library gives close (29) 5 s for its answer,
// and the run gives up a little later.
constexpr UINT CloseGraceMs = 8000;
// After Ctrl-C the user is waiting: a close that an AI answers at all comes
// well within this.
constexpr UINT InterruptGraceMs = 1000;

std::atomic<bool> interruptRequested{false};
// The run's window once it exists, for the signal watcher's message.
std::atomic<HWND> interruptWindow{nullptr};

void OnInterrupt(int signal) {
    interruptRequested.store(true);
    if (HWND window = interruptWindow.load(); window != nullptr) {
        OrbexPostMessage(window, MsgInterrupt, static_cast<WPARAM>(signal), 0);
    }
}

struct Settings {
    std::string device;
    std::string runDir = "run";
    std::string runDirNote;  // why ORBEX_DRIVE_C is not used, when it is not
    std::string firmware;
    std::string transputer;
    bool quiet = false;
    std::string json;       // absolute
    std::string jsonGiven;  // as given
};

enum class Phase { Acquiring, Closing, Done };

// Everything the window procedure and the tick work on.
struct Run {
    Settings settings;
    acquire::Terminal terminal;
    acquire::Summary summary;
    HWND window = nullptr;
    bool simulated = false;
    Phase phase = Phase::Acquiring;
    bool acquiring = false;     // booted, and the loop is under way
    uint64_t startMs = 0;
    uint64_t acquireStartMs = 0;
    uint64_t lastHeartbeatMs = 0;
    uint64_t lastActivityMs = 0;
    acquire::RateMeter requestRate;
    acquire::RateMeter byteRate;
    std::string linkLost;       // why, once the link is lost
    std::string runPath;        // absolute run directory
    std::string settingsDir;    // where the library reads AI.INI
    acquire::Snapshot before;   // the run directory before the start
    uintmax_t bytesSeen = 0;
    uintmax_t errorLogStart = 0;
    ScanInfo scan{};
};

const char* CommandName(int command) {
    switch (command) {
        case CmdVerifySerialComms: return "verify serial comms";
        case CmdBootFileVersion: return "boot file version";
        case CmdClose: return "close";
        default: return "command";
    }
}

acquire::CommandOutcome* Outcome(Run& run, int command) {
    for (acquire::CommandOutcome& c : run.summary.commands) {
        if (c.number == command) return &c;
    }
    return nullptr;
}

void QueueCommand(Run& run, int command) {
    HWND previous = nullptr;
    run.summary.commands.push_back({command, CommandName(command), false, 0, ""});
    AiCommand(run.window, command, &previous);
}

// The lines the run added to the error log, without their CR.
std::vector<std::string> ErrorLogSince(const std::string& path, uintmax_t offset) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    if (!in) return lines;
    in.seekg(static_cast<std::streamoff>(offset));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// ---- Progress ----

std::vector<acquire::WrittenFile> WrittenNow(const Run& run) {
    return acquire::WrittenSince(run.before, acquire::TakeSnapshot(run.runPath));
}

void KeepScanInfo(Run& run, const std::vector<acquire::WrittenFile>& written, uintmax_t bytes) {
    run.scan.status = static_cast<int8_t>(run.phase == Phase::Acquiring ? 1 : 2);
    // A scan is a tick in which data arrived.
    if (bytes > run.bytesSeen) ++run.scan.scanNumber;
    run.bytesSeen = bytes;
    const acquire::WrittenFile* newest = nullptr;
    for (const acquire::WrittenFile& f : written) {
        if (newest == nullptr || f.modified > newest->modified) newest = &f;
    }
    if (newest != nullptr) snprintf(run.scan.fileName, sizeof run.scan.fileName, "%s", newest->dosName.c_str());
}

struct ProgressLine {
    std::string text;
    std::string key;  // what a plain line is printed again for
};

ProgressLine MakeProgress(Run& run) {
    uint64_t now = NowMs();
    std::vector<acquire::WrittenFile> written = WrittenNow(run);
    uintmax_t bytes = 0;
    for (const acquire::WrittenFile& f : written) bytes += f.size;
    KeepScanInfo(run, written, bytes);
    // The bytes the AI has written through the filer are what its files
    // hold: known on the host whatever the device.
    run.byteRate.Update(now, bytes);
    if (run.simulated) run.requestRate.Update(now, OrbexSimRequestCount());
    int anyWindow = 0, outstanding = 0, head = 0;
    unsigned queue = AiGetCmdQueueLength(&anyWindow, &outstanding, &head, 0);
    std::string rates = acquire::HumanBytes(static_cast<uintmax_t>(run.byteRate.rate())) + "/s";
    if (run.simulated) rates += ", " + std::to_string(static_cast<long>(run.requestRate.rate() + 0.5)) + " req/s";
    char heartbeat[32] = "none";
    if (run.lastHeartbeatMs != 0) {
        snprintf(heartbeat, sizeof heartbeat, "%.1f s", static_cast<double>(now - run.lastHeartbeatMs) / 1000);
    }
    std::string files = std::to_string(written.size()) + (written.size() == 1 ? " file " : " files ");
    ProgressLine line;
    line.key = files + acquire::HumanBytes(bytes) + std::to_string(AiGetErrorCount()) + std::to_string(queue);
    char text[512];
    snprintf(text, sizeof text, "%s %s%s, %s, link errors %d, queue %u%s, heartbeat %s; scan %d %s",
             run.phase == Phase::Acquiring ? "acquiring:" : "closing:", files.c_str(),
             acquire::HumanBytes(bytes).c_str(), rates.c_str(), AiGetErrorCount(), queue, outstanding ? "+1" : "",
             heartbeat, AiScanNumber(), AiFileName() != nullptr ? AiFileName() : "");
    line.text = text;
    return line;
}

void ShowProgress(Run& run) {
    ProgressLine line = MakeProgress(run);
    if (!run.settings.quiet) run.terminal.Progress(line.text, line.key);
}

// The progress line as it stands, printed to stay above what follows.
void KeepProgress(Run& run) {
    ProgressLine line = MakeProgress(run);
    if (!run.settings.quiet) run.terminal.KeepProgress(line.text, line.key);
}

// ---- The end of the acquisition ----

bool FirmwareDone(Run& run, uint64_t now) {
    if (AiGetFilerStatus() != 0) {
        AiSetFilerStatus(0);
        run.lastActivityMs = now;
    }
    if (run.simulated) {
        int state = OrbexSimState();
        return state == OrbexSimFinished || state == OrbexSimStopped || state == OrbexSimSilent;
    }
    return now - run.lastActivityMs >= IdleEndMs;
}

bool CommandsAnswered(Run& run) {
    for (const acquire::CommandOutcome& c : run.summary.commands) {
        if (!c.answered) return false;
    }
    return true;
}

void BeginClose(Run& run, const std::string& why, UINT graceMs) {
    KeepProgress(run);
    run.phase = Phase::Closing;
    if (!run.settings.quiet) run.terminal.Line("closing the AI: " + why);
    QueueCommand(run, CmdClose);
    OrbexSetTimer(run.window, CloseTimer, graceMs, nullptr);
}

void Interrupt(Run& run) {
    if (!run.acquiring || run.summary.interrupted) return;
    run.summary.interrupted = true;
    std::string grace = "waiting up to " + std::to_string(InterruptGraceMs / 1000) + " s for its answer";
    if (run.phase == Phase::Acquiring) {
        BeginClose(run, "interrupted (" + grace + ")", InterruptGraceMs);
    } else if (run.phase == Phase::Closing) {
        if (!run.settings.quiet) run.terminal.Line("closing the AI: interrupted (" + grace + " more)");
        OrbexSetTimer(run.window, CloseTimer, InterruptGraceMs, nullptr);
    }
}

// The last " dma error: " line the run added to the error log (the receive
// thread's failed read), without its time stamp.
std::string DmaErrorLine(const Run& run) {
    std::string found;
    for (const std::string& line : ErrorLogSince(run.runPath + "/AiError.Log", run.errorLogStart)) {
        size_t at = line.find(" dma error: ");
        if (at == std::string::npos) continue;
        size_t text = line.find(" - ");
        found = text != std::string::npos && text < at ? line.substr(text + 3) : line;
    }
    return found;
}

// The receive thread has ended (the device failed): nothing can answer a
// close. Says why, as far as the library has told, and what to do next.
void LoseLink(Run& run) {
    std::string why = OrbexDeviceError();
    if (why.empty()) why = DmaErrorLine(run);
    if (why.empty()) why = "no error was logged";
    run.linkLost = "the link to the AI was lost: " + why;
    if (run.simulated) {
        run.summary.nextStep = "the simulated AI broke the link as its firmware asked (a fault statement of the "
                               "script: readerror or drop, docs/firmware.md)";
    } else {
        run.summary.nextStep = "check that the device server is running (orbex-aisim --listen " +
                               std::string(OrbexGetDevice()) + ") and run orbex-acquire again";
    }
    run.terminal.Line(run.linkLost + "; " + run.summary.nextStep);
    OrbexDestroyWindow(run.window);
}

void Tick(Run& run) {
    uint64_t now = NowMs();
    ShowProgress(run);
    if (run.phase == Phase::Done) return;
    if (!AiServerIsInstalled()) {
        LoseLink(run);
        return;
    }
    if (run.phase != Phase::Acquiring) return;
    if (run.simulated && OrbexSimState() == OrbexSimSilent) {
        BeginClose(run, "the board refused its boot image", CloseGraceMs);
    } else if (FirmwareDone(run, now) && CommandsAnswered(run)) {
        BeginClose(run, run.simulated ? "the firmware has ended" : "the AI has gone quiet", CloseGraceMs);
    }
}

void CloseGraceOver(Run& run) {
    OrbexKillTimer(run.window, CloseTimer);
    run.terminal.Line("no answer to close; stopping");
    OrbexDestroyWindow(run.window);
}

// ---- The window ----

void OnResponse(Run& run, int command, const AiResponseRecord* record) {
    if (command == 0) {
        run.lastHeartbeatMs = NowMs();
        return;
    }
    acquire::CommandOutcome* outcome = Outcome(run, command);
    if (outcome == nullptr || record == nullptr) return;
    outcome->answered = true;
    outcome->status = record->status;
    if (!run.settings.quiet) {
        run.terminal.Line("response to command " + std::to_string(command) + " (" + outcome->name + "): " +
                          (record->status == ResultTimeout ? "timed out" : "status " + std::to_string(record->status)));
    }
    // As an acquisition program does: the library turns the result into its
    // box (and, for close, destroys the window).
    unsigned boxes = run.terminal.boxCount();
    AiCmdResponse(run.window, command, record->status, 0);
    if (run.terminal.boxCount() != boxes) outcome->text = run.terminal.lastBoxText();
    // Every built-in command's reply lands in the library's one buffer, which
    // AiCmdResponse has now read: only now may the next reply overwrite it.
    if (command == CmdVerifySerialComms && run.phase == Phase::Acquiring) QueueCommand(run, CmdBootFileVersion);
}

void OnAlert(Run& run, int type) {
    unsigned boxes = run.terminal.boxCount();
    AiErrorMessageBoxMsg(run.window, type);
    run.summary.alerts.push_back({type, run.terminal.boxCount() != boxes ? run.terminal.lastBoxText() : ""});
}

LRESULT WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    Run& run = *static_cast<Run*>(OrbexGetWindowUserData(window));
    switch (message) {
        case AiMsgResponse:
            if (lParam != 0) {
                AiResponseRecord record = OrbexReadResponseRecord(lParam);
                OnResponse(run, static_cast<int>(wParam), &record);
            }
            return 0;
        case AiMsgAlert: OnAlert(run, static_cast<int>(wParam)); return 0;
        case OrbexMsgTimer:
            if (wParam == CloseTimer) {
                CloseGraceOver(run);
            } else {
                Tick(run);
            }
            return 0;
        case MsgInterrupt: Interrupt(run); return 0;
        case OrbexMsgDestroy:
            run.phase = Phase::Done;
            OrbexPostQuitMessage(0);
            return 0;
        default: return 0;
    }
}

// ---- Setting up ----

bool IsSimDevice(const std::string& device) { return device == "sim" || device.rfind("sim:", 0) == 0; }

std::optional<std::string> TransputerSetting(const std::string& name) {
    std::string lower;
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "t800" || lower == "800") return "t800";
    if (lower == "t425" || lower == "425") return "t425";
    if (lower == "other") return "other";
    return std::nullopt;
}

std::string DeviceLine(const Run& run) {
    std::string device = OrbexGetDevice();
    if (run.simulated) return "orbex-acquire: device " + device + " (the simulated AI, in this process)";
    return "orbex-acquire: device " + device;
}

uintmax_t FileSize(const std::string& path) {
    std::error_code ec;
    uintmax_t size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

// Returns 2 on a usage or setup error, 0 when the run may start. Everything
// that would make the run fail for its setting up is found here, before the
// link starts.
int Prepare(Run& run) {
    Settings& s = run.settings;
    if (!s.device.empty()) {
        if (const char* problem = OrbexCheckDevice(s.device.c_str()); problem != nullptr) {
            std::fprintf(stderr, "orbex-acquire: --device: %s\n", problem);
            return 2;
        }
        OrbexSetDevice(s.device.c_str());
    }
    run.simulated = IsSimDevice(OrbexGetDevice());
    if (!run.simulated && (!s.firmware.empty() || !s.transputer.empty())) {
        std::fprintf(stderr, "orbex-acquire: --firmware and --transputer apply to the simulated AI only\n");
        return 2;
    }
    if (!s.transputer.empty()) {
        std::optional<std::string> kind = TransputerSetting(s.transputer);
        if (!kind) {
            std::fprintf(stderr, "orbex-acquire: unknown transputer '%s' (t800, t425 or other)\n", s.transputer.c_str());
            return 2;
        }
        // Read when the in-process board is first used, at the start below.
        setenv("ORBEX_SIM_TRANSPUTER", kind->c_str(), 1);
    }
    // The summary is the run's record: a place it cannot be written to is
    // found now, not after the acquisition.
    if (!s.json.empty()) {
        if (std::string why = tools::CheckWritableFile(s.json); !why.empty()) {
            std::fprintf(stderr, "orbex-acquire: cannot write the JSON summary to %s: %s\n", s.jsonGiven.c_str(),
                         why.c_str());
            return 2;
        }
    }
    if (!s.runDirNote.empty()) run.terminal.Line("orbex-acquire: " + s.runDirNote);
    std::vector<std::string> created;
    std::string error;
    if (!acquire::PrepareRunDir(s.runDir, created, error)) {
        std::fprintf(stderr, "orbex-acquire: %s\n", error.c_str());
        return 2;
    }
    run.runPath = fs::absolute(s.runDir).lexically_normal().string();
    run.terminal.Line(DeviceLine(run));
    std::string line = "run directory " + run.runPath;
    if (!created.empty()) {
        line += " (created:";
        for (size_t i = 0; i < created.size(); ++i) line += (i ? ", " : " ") + created[i];
        line += ")";
    }
    run.terminal.Line(line);
    return 0;
}

// Starts the library: AI.INI from the settings directory (the run directory
// or the firmware's copy), drive C: the run directory, then reset and boot.
bool Start(Run& run) {
    if (!OrbexMapDrive('C', run.runPath.c_str())) {
        run.summary.failures.push_back("cannot use the run directory as drive C:");
        return false;
    }
    if (chdir(run.settingsDir.c_str()) != 0) {
        run.summary.failures.push_back("cannot enter " + run.settingsDir);
        return false;
    }
    if (run.simulated) OrbexSimCountRequests();
    int started = AiInitialise(run.window, 1);
    if (chdir(run.runPath.c_str()) != 0) {
        run.summary.failures.push_back("cannot enter the run directory");
        return false;
    }
    run.summary.bootFile = AiGetBootFileName();
    run.summary.bootOk = started != 0;
    if (!started) {
        // A device that cannot be opened is the usual cause; the library says why.
        std::string why = OrbexDeviceError();
        run.summary.failures.push_back(why.empty() ? "the boot failed" : "the device cannot be opened: " + why);
    }
    else if (!run.settings.quiet) run.terminal.Line("booted " + run.summary.bootFile);
    return started != 0;
}

void StartAcquisition(Run& run) {
    AiInstallControlEventProc();
    AiRegisterEventPostBack(run.window, 0, nullptr, 0);  // the heartbeat
    run.scan.sampleNumber = 1;
    run.scan.bottleNumber = 1;
    AiSaveScanInfo(&run.scan);
    run.acquireStartMs = run.lastActivityMs = NowMs();
    run.byteRate.Start(run.acquireStartMs);
    run.requestRate.Start(run.acquireStartMs, run.simulated ? OrbexSimRequestCount() : 0);
    OrbexSetTimer(run.window, TickTimer, TickMs, nullptr);
    run.acquiring = true;
    // A signal during the boot found no loop to wake; it is seen here. The
    // questions are then not asked.
    if (interruptRequested.load()) {
        Interrupt(run);
        return;
    }
    // The second question follows the first one's result (OnResponse).
    QueueCommand(run, CmdVerifySerialComms);
}

void MessageLoop() {
    OrbexMsg message;
    while (OrbexGetMessage(&message, nullptr, 0, 0)) {
        OrbexTranslateMessage(&message);
        OrbexDispatchMessage(&message);
    }
}

// ---- The summary ----

void CollectFiles(Run& run) {
    for (const acquire::WrittenFile& f : WrittenNow(run)) {
        std::string path = run.runPath + "/" + f.path;
        acquire::FileReport report{f.dosName, path, f.size, acquire::Sha256File(path).value_or("unreadable"), {}};
        if (f.before) report.before = acquire::FileIdentity{f.before->size, f.before->modified, f.before->inode};
        run.summary.bytesWritten += f.size;
        run.summary.files.push_back(std::move(report));
    }
}

void CollectSimulator(Run& run) {
    if (!run.simulated) return;
    static const char* const names[] = {"awaiting its image", "silent", "running", "finished", "stopped"};
    int state = OrbexSimState();
    run.summary.simState = state >= 0 && state <= 4 ? names[state] : "unknown";
    for (int i = 0; i < OrbexSimMismatchCount(); ++i) {
        std::vector<char> text(OrbexSimMismatch(i, nullptr, 0) + 1);
        OrbexSimMismatch(i, text.data(), text.size());
        run.summary.mismatches.push_back(text.data());
    }
    if (!run.summary.mismatches.empty()) run.summary.failures.push_back("the simulator found mismatches");
    if (state == OrbexSimStopped) run.summary.failures.push_back("the firmware stopped");
    if (state == OrbexSimSilent) run.summary.failures.push_back("the board refused its boot image");
    if (state == OrbexSimRunning && run.summary.bootOk) run.summary.failures.push_back("the firmware did not finish");
}

std::string TransputerInForce(const Run& run) {
    if (!run.simulated) return "";
    const char* kind = std::getenv("ORBEX_SIM_TRANSPUTER");
    return kind != nullptr && *kind != '\0' ? kind : "t800";
}

void CollectSettings(Run& run) {
    acquire::RunSettings& s = run.summary.settings;
    s.device = OrbexGetDevice();
    s.runDir = run.runPath;
    s.firmware = run.settings.firmware;
    s.transputer = TransputerInForce(run);
    s.quiet = run.settings.quiet;
    s.json = run.settings.json;
    s.iniFile = (fs::path(run.settingsDir) / "AI.INI").string();
    std::string text;
    if (tools::ReadWholeFile(s.iniFile, text)) s.ini = acquire::ReadIniValues(text);
}

void Collect(Run& run, uint64_t acquireEndMs) {
    acquire::Summary& s = run.summary;
    s.toolVersion = ORBEX_VERSION_STRING;
    s.version = OrbexVersion();
    s.device = OrbexGetDevice();
    s.simulated = run.simulated;
    s.runDir = run.runPath;
    CollectSettings(run);
    s.seconds = static_cast<double>(NowMs() - run.startMs) / 1000;
    if (run.acquireStartMs != 0) s.acquisitionSeconds = static_cast<double>(acquireEndMs - run.acquireStartMs) / 1000;
    CollectFiles(run);
    s.errorLog = ErrorLogSince(run.runPath + "/AiError.Log", run.errorLogStart);
    for (const std::string& line : s.errorLog) {
        if (line.find("Checksum Error") != std::string::npos) ++s.checksumErrors;
    }
    for (const acquire::ShownBox& box : run.terminal.boxes()) s.boxes.push_back({box.caption, box.text});
    s.writeFailures = AiGetErrorCount();
    s.maxFailuresOneWrite = AiGetMaxErrorCount();
    if (run.simulated) s.requests = static_cast<long>(OrbexSimRequestCount());
    s.deviceError = OrbexDeviceError();
    for (const acquire::CommandOutcome& c : s.commands) {
        if (!c.answered) {
            s.failures.push_back("command " + std::to_string(c.number) + " got no result");
        } else if (c.status != 0) {
            s.failures.push_back("command " + std::to_string(c.number) +
                                 (c.status == ResultTimeout ? " timed out" : " answered " + std::to_string(c.status)));
        }
    }
    if (!s.alerts.empty()) s.failures.push_back("alerts were raised");
    if (!run.linkLost.empty()) s.failures.push_back(run.linkLost);
    if (s.interrupted) s.failures.push_back("interrupted");
    CollectSimulator(run);
}

bool WriteJson(const Run& run) {
    if (run.settings.json.empty()) return true;
    std::ofstream out(run.settings.json, std::ios::binary | std::ios::trunc);
    out << acquire::SummaryJson(run.summary);
    out.close();
    if (out) return true;
    std::fprintf(stderr, "orbex-acquire: cannot write the JSON summary to %s: %s\n", run.settings.jsonGiven.c_str(),
                 std::strerror(errno));
    return false;
}

std::string NowUtc() {
    using namespace std::chrono;
    auto since = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    return acquire::IsoUtc(static_cast<int64_t>(since), false);
}

int Acquire(Run& run) {
    run.settingsDir = run.runPath;
    if (!run.settings.firmware.empty()) {
        std::string error;
        if (!acquire::PrepareFirmware(run.runPath, run.settings.firmware, run.settingsDir, error)) {
            std::fprintf(stderr, "orbex-acquire: %s\n", error.c_str());
            return 2;
        }
        run.terminal.Line("firmware " + run.settings.firmware + " built into " + run.settingsDir);
    }
    // What is there before the start: a data file of the same name that the
    // run writes is named as replaced.
    run.before = acquire::TakeSnapshot(run.runPath);
    run.errorLogStart = FileSize(run.runPath + "/AiError.Log");
    run.summary.started = NowUtc();
    run.startMs = NowMs();

    run.window = OrbexCreateWindow(WindowProc, &run);
    interruptWindow.store(run.window);
    OrbexSetMainWindow(run.window);
    run.terminal.SetQuietBoxes(run.settings.quiet);
    OrbexSetBoxPresenter(&acquire::Terminal::Present, &run.terminal);
    uint64_t acquireEndMs = 0;
    if (interruptRequested.load()) {
        run.summary.interrupted = true;
        OrbexDestroyWindow(run.window);
    } else if (Start(run)) {
        StartAcquisition(run);
        MessageLoop();
        acquireEndMs = NowMs();
        AiRemoveControlEventProc();
        AiInitialise(nullptr, 0);
    } else if (OrbexIsWindow(run.window)) {
        OrbexDestroyWindow(run.window);
    }
    interruptWindow.store(nullptr);
    run.terminal.EndProgress();
    Collect(run, acquireEndMs);
    acquire::PrintSummary(run.terminal, run.summary);
    bool written = WriteJson(run);
    OrbexSetBoxPresenter(nullptr, nullptr);
    if (!run.summary.failures.empty()) return 1;
    return written ? 0 : 1;
}

// The library's errors and warnings (such as a mistake in AI.INI or a drive
// mapped to a missing directory) are always printed; its notes only while
// ORBEX_DEBUG asks for them.
void PrintDiagnostic(void*, int level, const char* text) {
    const char* debug = std::getenv("ORBEX_DEBUG");
    bool notes = debug != nullptr && *debug != '\0' && std::strcmp(debug, "0") != 0;
    if (level <= OrbexDiagWarning || notes) std::fprintf(stderr, "orbex32: %s\n", text);
}

}  // namespace

int main(int argc, char** argv) {
    Run run;
    Settings& s = run.settings;
    CLI::App app{"Runs one acquisition on the AI: boots it from a run directory, asks the built-in\n"
                 "questions, follows the AI's work and reports the files it wrote."};
    app.add_option("-d,--device", s.device, "device: sim (the simulated AI, default), unix:PATH or tcp:HOST:PORT")
        ->check(tools::DeviceName);
    CLI::Option* runDir =
        app.add_option("-r,--run-dir", s.runDir,
                       "run directory, drive C: of the run (default: ORBEX_DRIVE_C, else run; created when absent)");
    app.add_option("-f,--firmware", s.firmware, "build this firmware script and boot it on the simulated AI");
    app.add_option("-t,--transputer", s.transputer, "the simulated AI's transputer: t800, t425 or other")
        ->check(tools::TransputerKind);
    app.add_flag("-q,--quiet", s.quiet, "no progress line and no command boxes; alerts and the summary only");
    app.add_option("--json", s.json, "also write the summary as JSON to this file");
    tools::AddVersion(app, tools::VersionText("orbex-acquire", OrbexVersion()));
    if (int status = tools::ParseCommandLine(app, "orbex-acquire", argc, argv); status >= 0) return status;

    // Before the library starts a thread: every thread is to leave the two
    // signals to the watcher.
    acquire::SignalWatcher signals;
    if (!signals.Start(&OnInterrupt)) {
        std::fprintf(stderr, "orbex-acquire: cannot watch for SIGINT and SIGTERM: %s\n", std::strerror(errno));
        return 2;
    }

    tools::RunDirChoice choice =
        tools::RunDirFromEnvironment(runDir->count() > 0 ? std::optional<std::string>(s.runDir) : std::nullopt, "run");
    s.runDir = choice.dir;
    s.runDirNote = choice.note;
    // The run works in its run directory; names given relative to where the
    // program started keep meaning what the user meant.
    s.jsonGiven = s.json;
    if (!s.json.empty()) s.json = fs::absolute(s.json).string();
    if (!s.firmware.empty()) s.firmware = fs::absolute(s.firmware).string();
    // The library opens ORBEX_CAPTURE at the start, from inside the run directory.
    if (const char* capture = std::getenv("ORBEX_CAPTURE"); capture != nullptr && *capture != '\0') {
        setenv("ORBEX_CAPTURE", fs::absolute(capture).c_str(), 1);
    }
    // The library's diagnostics of every level go to standard error, unless
    // the user has set ORBEX_DEBUG otherwise; errors and warnings always do.
    setenv("ORBEX_DEBUG", "1", 0);
    OrbexSetDiagnosticHook(&PrintDiagnostic, nullptr);
    if (int status = Prepare(run); status != 0) return status;
    return Acquire(run);
}
