// orbex-console: the engineering console of the AI on a terminal. It starts
// the library as the console does (AiEngConInitialise), shows the AI's
// console stream and sends what is typed, one character at a time, offers the
// built-in commands on function keys, and shows the library's message boxes
// as dialogs while its messages and timers keep running behind them. When the
// link is lost it says why and offers to start again, or with --reconnect
// tries again by itself every second.
#include <CLI/CLI.hpp>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <clocale>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <curses.h>

#include "common/cli.h"
#include "common/run_dir_check.h"
#include "console_text.h"
#include "error_log_tail.h"
#include "orbex32.h"
#include "orbex_host.h"
#include "run_dir.h"
#include "screen.h"

namespace console {
namespace {

constexpr int StepMs = 20;       // longest wait for messages before keys are read
constexpr UINT TickMs = 50;      // console collection and status refresh
constexpr int FilerShowMs = 1000;  // how long filer activity stays shown
constexpr int RetryMs = 1000;      // between the attempts of --reconnect
const char* const DefaultRunDir = "console-run";
const char* const ErrorLogName = "AiError.Log";  // C:\AiError.Log: the run directory is drive C:
const char* const LostHint = "the link to the AI is lost: press F6 to reconnect";

struct Options {
    bool attach = false;
    std::string boot;
    bool bootGiven = false;
    std::string device;
    std::string runDir = DefaultRunDir;
    std::string runDirNotice;  // --run-dir given while ORBEX_DRIVE_C is set too
    bool reconnect = false;
    std::string transputer;  // of the in-process board; empty: as the environment says
};

// ---- Signals: Ctrl-C, termination and hang-up ask for a clean stop ----

volatile std::sig_atomic_t stopSignal = 0;
volatile std::sig_atomic_t stopSignalSeconds = 0;

long NowSeconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec);
}

// A stop signal asks once; another one more than two seconds later, while
// the clean stop is still going on, puts the terminal back and leaves.
void OnStopSignal(int sig) {
    if (stopSignal != 0 && NowSeconds() - stopSignalSeconds > 2) {
        EmergencyRestoreTerminal();
        _exit(128 + sig);
    }
    if (stopSignal == 0) {
        stopSignal = sig;
        stopSignalSeconds = static_cast<std::sig_atomic_t>(NowSeconds());
    }
}

struct sigaction previousFatal[NSIG];

// A crash still gives the terminal back, then goes on as it would have:
// the previous handler (a sanitizer's, or the default) sees the same signal.
void OnFatalSignal(int sig) {
    EmergencyRestoreTerminal();
    sigaction(sig, &previousFatal[sig], nullptr);
    if (sig == SIGABRT) raise(sig);
}

void InstallSignalHandlers() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_handler = OnStopSignal;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
    action.sa_handler = OnFatalSignal;
    action.sa_flags = SA_RESETHAND;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &action, &previousFatal[sig]);
}

// ---- The application ----

enum class Quit { No, Key, Signal, Message };

// Down: not started yet, or the start failed. Up: started, the receive
// thread runs. Lost: started, then the receive thread ended.
enum class Link { Down, Up, Lost };

class App {
public:
    explicit App(Options options) : options_(std::move(options)), uiThread_(std::this_thread::get_id()) {}

    int Run();
    LRESULT WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    int Present(const char* text, const char* caption, UINT style);
    void Tick();

private:
    bool Start(bool quiet);
    void Stop();
    void WatchLink();
    void OnLinkLost();
    void Reconnect(bool automatic);
    std::string StartFailure();
    std::string LinkStatus() const;
    void Step(int timeoutMs);
    void ReadKeys();
    void OnKey(int key);
    void OnDialogKey(Dialog& dialog, int key);
    void OnCommandKey(int key);
    void SendBuiltin(int command, const char* name);
    void TypeCharacter(int key);
    void TakeNotices();
    void AnswerAll();
    void Remove(const Dialog* dialog);
    void NoteBox(const Dialog& dialog);
    void Note(const std::string& text);
    void Draw();
    std::string Title() const;
    void PrintLeftovers();

    Options options_;
    std::thread::id uiThread_;
    Screen screen_;
    ConsoleText text_;
    std::string input_;
    int scroll_ = 0;
    HWND window_ = nullptr;
    Link link_ = Link::Down;
    bool linked_ = false;        // this initialiser's link is installed: Stop removes it
    bool starting_ = false;      // inside AiEngConInitialise
    std::string startBox_;       // the latest error box of the start going on
    std::string downReason_;     // why the first start failed, for standard error at the end
    std::string lostReason_;     // why the link was lost
    std::string attemptFailure_; // why the latest reconnect attempt failed
    int attempts_ = 0;           // reconnect attempts since the link was lost
    long nextAttemptMs_ = 0;
    // The error log's size at the last two looks while the link was up: the
    // older one is surely before whatever the receive thread wrote as it ended.
    uint64_t logOffsets_[2] = {0, 0};
    bool closeSent_ = false;
    int closeStatus_ = 0;
    int exitCode_ = 0;
    Quit quit_ = Quit::No;
    uintptr_t tickTimer_ = 0;
    long filerSeenMs_ = -FilerShowMs;
    std::string bootName_;
    std::vector<std::shared_ptr<Dialog>> dialogs_;  // bottom to top
    bool escapePending_ = false;
    bool unsentNoted_ = false;

    // Boxes from other threads wait here for the application's thread.
    std::mutex noticeMutex_;
    std::vector<std::shared_ptr<Dialog>> notices_;
    // During an automatic reconnect attempt nobody is there to answer: boxes
    // are answered at once as Esc would, and only the failure is told.
    std::atomic<bool> quietBoxes_{false};
    std::string quietBox_;  // the latest error box answered so; under noticeMutex_
};

App* theApp = nullptr;

long NowMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

LRESULT ConsoleWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* app = static_cast<App*>(OrbexGetWindowUserData(window));
    return app != nullptr ? app->WindowProc(window, message, wParam, lParam) : 0;
}

void TickProc(HWND, UINT, uintptr_t, uint32_t) {
    if (theApp != nullptr) theApp->Tick();
}

int PresentBox(void* context, HWND, const char* text, const char* caption, UINT style) {
    return static_cast<App*>(context)->Present(text, caption, style);
}

const char* CommandName(int command) {
    switch (command) {
        case CmdHalt: return "Halt";
        case CmdBootFileVersion: return "Boot file version";
        case CmdClose: return "Close";
        case CmdVerifySerialComms: return "Verify serial comms";
        default: return "Command";
    }
}

void App::Note(const std::string& text) { text_.Note("-- " + text); }

std::string App::Title() const {
    std::string device = OrbexGetDevice();
    if (device == "sim") device += " (the simulated AI)";
    std::string title = " ZI VarOde - orbex-console | device " + device;
    title += options_.attach ? " | attached" : " | reset and boot";
    if (!bootName_.empty()) title += " | boot " + bootName_;
    return title;
}

void App::Draw() {
    View view;
    view.title = Title();
    view.text = &text_;
    view.scroll = scroll_;
    view.input = input_;
    view.status.link = LinkStatus();
    view.linkDown = link_ != Link::Up;
    view.status.installed = AiServerIsInstalled();
    view.status.outstanding = AiOutstandingCommand();
    view.status.queue = AiGetCmdQueueLength(nullptr, nullptr, nullptr, 0);
    view.status.filerActive = NowMs() - filerSeenMs_ < FilerShowMs;
    view.status.errors = AiGetErrorCount();
    view.status.maxErrors = AiGetMaxErrorCount();
    view.status.trace = AiGetTraceState();
    for (const auto& dialog : dialogs_) view.dialogs.push_back(dialog.get());
    screen_.Draw(view);
}

// The console stream is collected on every tick, also while a dialog is up.
void App::Tick() {
    char buffer[4096];
    int count = AiGetEngConCharBuffer(buffer);
    if (count > 0) {
        // A view scrolled back stays on the same text while more arrives.
        size_t before = scroll_ > 0 ? text_.RowCount(COLS) : 0;
        text_.Feed(std::string_view(buffer, static_cast<size_t>(count)));
        if (scroll_ > 0) scroll_ += static_cast<int>(text_.RowCount(COLS) - before);
    }
    if (AiGetFilerStatus() != 0) {
        filerSeenMs_ = NowMs();
        AiSetFilerStatus(0);
    }
}

LRESULT App::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case AiMsgResponse: {
            int command = static_cast<int>(wParam);
            if (lParam == 0) return 0;
            int status = OrbexReadResponseRecord(lParam).status;
            Note(std::string(CommandName(command)) + " (command " + std::to_string(command) + ") answered, status " +
                 std::to_string(status));
            if (command == CmdClose) closeStatus_ = status;
            AiCmdResponse(window, command, status, 0);
            return 0;
        }
        case AiMsgAlert:
            Note("alert " + std::to_string(static_cast<int>(wParam)));
            AiErrorMessageBoxMsg(window, static_cast<int>(wParam));
            return 0;
        case OrbexMsgDestroy:
            // AiCmdResponse destroys the window once the AI has answered close.
            window_ = nullptr;
            OrbexPostQuitMessage(closeStatus_ == 0 ? 0 : 1);
            return 0;
        default: return 0;
    }
}

// Boxes of the application's thread are modal: this loop keeps the thread's
// messages and ticks flowing until the user answers. Boxes of other threads
// (the receive thread's start-up failures) must not wait for the screen: they
// are shown as soon as the application's thread draws again and answered OK.
int App::Present(const char* text, const char* caption, UINT style) {
    bool errorBox = (style & 0xF0u) == OrbexBoxIconError;
    auto dialog = std::make_shared<Dialog>(caption, text, style, std::this_thread::get_id() != uiThread_);
    if (quietBoxes_.load()) {
        std::lock_guard<std::mutex> lock(noticeMutex_);
        if (errorBox) quietBox_ = text;
        return dialog->DefaultAnswer();
    }
    if (!dialog->notice && starting_ && errorBox) startBox_ = text;
    if (dialog->notice || !screen_.open()) {
        std::lock_guard<std::mutex> lock(noticeMutex_);
        notices_.push_back(dialog);
        return dialog->DefaultAnswer();
    }
    dialogs_.push_back(dialog);
    while (!dialog->done) Step(StepMs);
    Remove(dialog.get());
    NoteBox(*dialog);
    return dialog->answer;
}

// Every box also stays in the pane, so that it can be read again.
void App::NoteBox(const Dialog& dialog) {
    Note("[" + dialog.caption + "] " + dialog.text);
}

void App::Remove(const Dialog* dialog) {
    for (auto it = dialogs_.begin(); it != dialogs_.end(); ++it) {
        if (it->get() == dialog) {
            dialogs_.erase(it);
            return;
        }
    }
}

void App::TakeNotices() {
    std::lock_guard<std::mutex> lock(noticeMutex_);
    for (auto& notice : notices_) dialogs_.push_back(notice);
    notices_.clear();
}

void App::AnswerAll() {
    for (auto& dialog : dialogs_) {
        if (!dialog->done) {
            dialog->done = true;
            dialog->answer = dialog->DefaultAnswer();
        }
    }
    // Nobody waits for the notices: the ones not read yet go to standard
    // error at the end. The modal ones leave with their loops.
    std::vector<std::shared_ptr<Dialog>> kept;
    for (auto& dialog : dialogs_) {
        if (!dialog->notice) {
            kept.push_back(dialog);
        } else {
            std::lock_guard<std::mutex> lock(noticeMutex_);
            notices_.push_back(dialog);
        }
    }
    dialogs_.swap(kept);
}

void App::Step(int timeoutMs) {
    if (OrbexPumpMessages(timeoutMs) < 0 && quit_ == Quit::No) quit_ = Quit::Message;
    if (stopSignal != 0 && quit_ == Quit::No) quit_ = Quit::Signal;
    if (quit_ == Quit::No) TakeNotices();
    ReadKeys();
    WatchLink();
    if (quit_ != Quit::No) AnswerAll();
    // Also under a dialog (the alert of the lost link is one): the attempt
    // answers its own boxes, so it never waits for the user.
    if (link_ == Link::Lost && options_.reconnect && !starting_ && quit_ == Quit::No && NowMs() >= nextAttemptMs_) {
        Reconnect(true);
    }
    Draw();
}

void App::ReadKeys() {
    for (int key = screen_.ReadKey(); key >= 0; key = screen_.ReadKey()) {
        OnKey(key);
        if (quit_ != Quit::No) return;
        // An answered box must close before the next key: that key is for
        // whatever is under it.
        if (!dialogs_.empty() && dialogs_.back()->done) return;
    }
    // A lone Esc: nothing followed it within the escape delay.
    if (escapePending_) {
        escapePending_ = false;
        if (!dialogs_.empty()) OnDialogKey(*dialogs_.back(), 27);
    }
}

void App::OnKey(int key) {
    if (key == KEY_RESIZE) return;  // the next draw uses the new size
    // Alt+letter arrives as Esc, then the letter.
    if (escapePending_) {
        escapePending_ = false;
        switch (key) {
            case 'h': key = KEY_F(2); break;
            case 'v': key = KEY_F(3); break;
            case 's': key = KEY_F(4); break;
            case 't': key = KEY_F(5); break;
            case 'r': key = KEY_F(6); break;
            case 'c': key = KEY_F(8); break;
            case 'q': key = KEY_F(10); break;
            default: break;
        }
    } else if (key == 27) {
        escapePending_ = true;
        return;
    }
    if (key == KEY_F(10)) {
        quit_ = Quit::Key;
        return;
    }
    if (!dialogs_.empty()) {
        OnDialogKey(*dialogs_.back(), key);
        return;
    }
    OnCommandKey(key);
}

void App::OnDialogKey(Dialog& dialog, int key) {
    size_t count = dialog.buttons.size();
    auto choose = [&](int id) {
        dialog.done = true;
        dialog.answer = id;
        if (dialog.notice) {
            NoteBox(dialog);
            Remove(&dialog);
        }
    };
    switch (key) {
        case KEY_LEFT:
        case KEY_BTAB: dialog.selected = (dialog.selected + count - 1) % count; return;
        case KEY_RIGHT:
        case '\t': dialog.selected = (dialog.selected + 1) % count; return;
        case '\r':
        case '\n':
        case ' ':
        case KEY_ENTER: choose(dialog.buttons[dialog.selected]); return;
        case 27: choose(dialog.DefaultAnswer()); return;
        default: break;
    }
    for (int id : dialog.buttons) {
        int letter = id == OrbexIdOk ? 'o' : id == OrbexIdCancel ? 'c' : 'r';
        if (key == letter || key == letter - 'a' + 'A') {
            choose(id);
            return;
        }
    }
}

void App::OnCommandKey(int key) {
    // A key right after the receive thread ended is told about the loss.
    WatchLink();
    int pane = std::max(screen_.PaneHeight(), 1);
    int rows = static_cast<int>(text_.RowCount(COLS));
    int most = std::max(rows - pane, 0);
    switch (key) {
        case KEY_F(2): SendBuiltin(CmdHalt, "Halt"); return;
        case KEY_F(3): SendBuiltin(CmdBootFileVersion, "Boot file version"); return;
        case KEY_F(4): SendBuiltin(CmdVerifySerialComms, "Verify serial comms"); return;
        case KEY_F(8): SendBuiltin(CmdClose, "Close"); return;
        case KEY_F(6):
            if (link_ == Link::Up) {
                Note("reconnect: the link to the AI is up, nothing to do");
                return;
            }
            Reconnect(false);
            return;
        case KEY_F(5):
            // AiTrace also records the server as installed: only while it is.
            if (link_ == Link::Lost) {
                Note(std::string("trace: ") + LostHint);
                return;
            }
            if (!AiServerIsInstalled()) {
                Note("trace: the AI is not started");
                return;
            }
            AiTrace();
            Note(std::string("trace ") + (AiGetTraceState() ? "on (C:\\AiTrace.Log)" : "off"));
            return;
        case KEY_PPAGE: scroll_ = std::min(scroll_ + pane - 1, most); return;
        case KEY_NPAGE: scroll_ = std::max(scroll_ - (pane - 1), 0); return;
        case KEY_HOME: scroll_ = most; return;
        case KEY_END: scroll_ = 0; return;
        default: break;
    }
    if (key == KEY_BACKSPACE || key == 127 || key == 8) key = 8;
    if (key == KEY_ENTER || key == '\n') key = '\r';
    if (key >= 0 && key < 256) TypeCharacter(key);
}

void App::SendBuiltin(int command, const char* name) {
    if (link_ == Link::Lost) {
        Note(std::string(name) + ": " + LostHint);
        return;
    }
    if (!AiServerIsInstalled() || window_ == nullptr) {
        Note(std::string(name) + ": the AI is not started, nothing sent");
        return;
    }
    if (closeSent_) {
        Note(std::string(name) + ": close has been sent, the library takes no more commands");
        return;
    }
    HWND previous = nullptr;
    AiCommand(window_, command, &previous);
    if (command == CmdClose) closeSent_ = true;
    Note(std::string(name) + " (command " + std::to_string(command) + ") sent");
}

// Each typed character goes to the AI at once; the input line shows the line
// typed so far, as the AI's own echo may lag behind.
void App::TypeCharacter(int key) {
    auto character = static_cast<unsigned char>(key);
    // One note for a run of characters that could not go, not one each.
    if (link_ == Link::Lost) {
        if (!unsentNoted_) Note(LostHint);
        unsentNoted_ = true;
        return;
    }
    if (!AiServerIsInstalled()) {
        if (!unsentNoted_) Note("the AI is not started: typed characters are not sent");
        unsentNoted_ = true;
        return;
    }
    if (AiWriteEngConChar(character) == 0) {
        if (!unsentNoted_) Note("typed characters could not be sent (the link write timed out)");
        unsentNoted_ = true;
        return;
    }
    unsentNoted_ = false;
    scroll_ = 0;
    if (character == '\r') {
        input_.clear();
    } else if (character == 8) {
        if (!input_.empty()) input_.pop_back();
    } else {
        input_ += static_cast<char>(character);
    }
}

// One start of the library as the options say: reset and boot, or attach.
// Quiet (an automatic reconnect attempt): no notes of its own, and its boxes
// are answered at once; the failure is in attemptFailure_ either way.
bool App::Start(bool quiet) {
    const char* boot = options_.bootGiven ? options_.boot.c_str() : nullptr;
    int mode = options_.attach ? 2 : 1;
    if (!quiet) {
        Note(options_.attach ? "attaching to the running AI (no reset, no boot)"
                             : std::string("resetting and booting the AI with ") +
                                   (boot != nullptr ? options_.boot : std::string("the BootFile of AI.INI")));
    }
    Draw();
    startBox_.clear();
    {
        std::lock_guard<std::mutex> lock(noticeMutex_);
        quietBox_.clear();
    }
    quietBoxes_.store(quiet);
    starting_ = true;
    int started = AiEngConInitialise(window_, mode, boot);
    starting_ = false;
    quietBoxes_.store(false);
    if (started == 0) {
        attemptFailure_ = StartFailure();
        if (!quiet) Note("the AI could not be started: " + attemptFailure_);
        // What standard error says at the end if nothing better comes: the
        // device's reason as the library words it.
        std::string device = OrbexDeviceError();
        downReason_ = !device.empty() ? device : "the AI could not be started: " + attemptFailure_;
        return false;
    }
    linked_ = true;
    link_ = Link::Up;
    logOffsets_[0] = logOffsets_[1] = LogSize(ErrorLogName);
    bootName_ = AiGetBootFileName();
    Note(options_.attach ? "attached" : "booted from " + bootName_);
    if (AiInstallControlEventProc() == 0) Note("the event timer could not be started: commands get no results");
    return true;
}

// Why the start just made failed: the device's reason, else the error box it
// showed, else where to look.
std::string App::StartFailure() {
    if (std::string why = OrbexDeviceError(); !why.empty()) return why;
    std::string box;
    {
        std::lock_guard<std::mutex> lock(noticeMutex_);
        box = quietBox_;
    }
    if (box.empty()) box = startBox_;
    for (char& c : box) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return !box.empty() ? box : "AiError.Log in the run directory may say why";
}

void App::Stop() {
    AiRemoveControlEventProc();
    AiEngConInitialise(window_, 0, nullptr);
    linked_ = false;
}

// The receive thread clears the installed flag as it ends; the link is then
// lost, unless the program is on its way out or the AI has been closed.
void App::WatchLink() {
    if (link_ != Link::Up || starting_) return;
    uint64_t size = LogSize(ErrorLogName);
    if (AiServerIsInstalled() != 0) {
        logOffsets_[0] = logOffsets_[1];
        logOffsets_[1] = size;
        return;
    }
    if (closeSent_ || quit_ != Quit::No) return;
    OnLinkLost();
}

void App::OnLinkLost() {
    link_ = Link::Lost;
    attempts_ = 0;
    attemptFailure_.clear();
    unsentNoted_ = false;
    lostReason_ = OrbexDeviceError();
    if (lostReason_.empty()) {
        // The receive thread logs a failed read as it ends (a read that
        // ends because the device is no longer there is not logged).
        std::string logged = NewestLogTextSince(ErrorLogName, logOffsets_[0]);
        lostReason_ = logged.empty() ? "the receive thread ended" : logged + " (AiError.Log)";
    }
    Note("the link to the AI was lost: " + lostReason_);
    Note(options_.reconnect ? "reconnecting every second (--reconnect); F6 tries at once" : LostHint);
    nextAttemptMs_ = NowMs() + RetryMs;
}

// Removes the old link, then starts as at the beginning: attaches again with
// --attach, else resets and boots again.
void App::Reconnect(bool automatic) {
    ++attempts_;
    if (!automatic) Note(link_ == Link::Lost ? "reconnecting" : "starting again");
    // What the old link left in the ring, then the line it was writing ends:
    // the new session starts on a line of its own.
    Tick();
    if (!text_.lines().empty() && !text_.lines().back().note && !text_.lines().back().text.empty()) text_.Feed("\n");
    if (linked_) Stop();
    std::string previousFailure = attemptFailure_;
    bool wasLost = link_ == Link::Lost;
    if (Start(automatic)) {
        Note(wasLost ? "reconnected (attempt " + std::to_string(attempts_) + ")" : "started");
        attempts_ = 0;
        attemptFailure_.clear();
        lostReason_.clear();
        downReason_.clear();
        input_.clear();
        unsentNoted_ = false;
        return;
    }
    // The pane tells a failure when it differs from the one before; the
    // status line tells every attempt.
    if (automatic && attemptFailure_ != previousFailure) {
        Note("reconnect attempt " + std::to_string(attempts_) + " failed: " + attemptFailure_);
    }
    nextAttemptMs_ = NowMs() + RetryMs;
}

std::string App::LinkStatus() const {
    if (link_ != Link::Lost) return "";
    if (attempts_ == 0) return "LINK LOST: " + lostReason_;
    if (starting_) return "LINK LOST, reconnecting (attempt " + std::to_string(attempts_) + ")";
    return "LINK LOST, attempt " + std::to_string(attempts_) + " failed: " + attemptFailure_;
}

void App::PrintLeftovers() {
    std::lock_guard<std::mutex> lock(noticeMutex_);
    for (const auto& notice : notices_) fprintf(stderr, "%s: %s\n", notice->caption.c_str(), notice->text.c_str());
    notices_.clear();
}

int App::Run() {
    // Every failure of the setup is told here, on standard error, before the
    // screen opens.
    if (!options_.runDirNotice.empty()) fprintf(stderr, "%s\n", options_.runDirNotice.c_str());
    RunDirSetup setup = PrepareRunDir(options_.runDir);
    if (!setup.error.empty()) {
        fprintf(stderr, "orbex-console: %s\n", setup.error.c_str());
        return 2;
    }
    if (chdir(setup.path.c_str()) != 0) {
        fprintf(stderr, "orbex-console: cannot use %s as the run directory: %s\n", setup.path.c_str(), strerror(errno));
        return 2;
    }
    if (!OrbexMapDrive('C', setup.path.c_str())) {
        fprintf(stderr, "orbex-console: cannot map drive C: to the run directory %s\n", setup.path.c_str());
        return 2;
    }
    if (!options_.device.empty()) OrbexSetDevice(options_.device.c_str());
    // The in-process board takes its kind from the environment when the
    // library first opens it.
    if (!options_.transputer.empty()) setenv("ORBEX_SIM_TRANSPUTER", options_.transputer.c_str(), 1);

    setlocale(LC_ALL, "");
    SaveTerminal();
    InstallSignalHandlers();
    std::string why;
    if (!screen_.Open(&why)) {
        fprintf(stderr, "orbex-console: %s\n", why.c_str());
        return 2;
    }
    theApp = this;
    OrbexSetBoxPresenter(PresentBox, this);
    window_ = OrbexCreateWindow(ConsoleWindowProc, this);
    OrbexSetMainWindow(window_);
    tickTimer_ = OrbexSetTimer(nullptr, 0, TickMs, TickProc);

    if (!options_.runDirNotice.empty()) Note(options_.runDirNotice);
    Note("run directory " + setup.path + " (AI.INI, boot files, AiError.Log, AiTrace.Log)");
    for (const std::string& name : setup.written) Note("wrote the boot file " + name + " of the sample console session");
    if (setup.wroteSettings) Note("wrote a new AI.INI there");

    if (!Start(false)) Note("F6 tries again");
    while (quit_ == Quit::No) Step(StepMs);

    // The run failed when the AI is not reachable at the end: never started,
    // or lost and not reconnected.
    exitCode_ = link_ == Link::Up ? 0 : 1;
    if (quit_ == Quit::Message && closeStatus_ != 0) exitCode_ = 1;
    if (quit_ == Quit::Signal && stopSignal != SIGINT) exitCode_ = 128 + stopSignal;
    Note("stopping");
    Draw();
    if (linked_) Stop();
    OrbexKillTimer(nullptr, tickTimer_);
    if (window_ != nullptr) {
        HWND window = window_;
        window_ = nullptr;
        OrbexDestroyWindow(window);
    }
    OrbexSetMainWindow(nullptr);
    OrbexSetBoxPresenter(nullptr, nullptr);
    screen_.Close();
    theApp = nullptr;
    PrintLeftovers();
    // The notes went with the screen: why the AI is not reachable stays.
    if (link_ == Link::Down && !downReason_.empty()) fprintf(stderr, "orbex-console: %s\n", downReason_.c_str());
    if (link_ == Link::Lost) {
        std::string last = attempts_ > 0 ? "; reconnect attempt " + std::to_string(attempts_) + " failed: " + attemptFailure_ : "";
        fprintf(stderr, "orbex-console: the link to the AI was lost: %s%s\n", lostReason_.c_str(), last.c_str());
    }
    printf("orbex-console: stopped; run directory %s\n", setup.path.c_str());
    return exitCode_;
}

}  // namespace
}  // namespace console

int main(int argc, char** argv) {
    console::Options options;
    CLI::App cli{"orbex-console: the engineering console of the AI, on a terminal"};
    cli.add_flag("-a,--attach", options.attach, "attach to a running AI: no reset, no boot");
    cli.add_option("-b,--boot", options.boot, "boot file base name in place of BootFile of AI.INI");
    cli.add_option("-d,--device", options.device,
                   "device: sim (the simulated AI), unix:PATH or tcp:HOST:PORT (default: ORBEX_DEVICE, else sim)")
        ->check(tools::DeviceName);
    std::optional<std::string> runDir;
    cli.add_option("-r,--run-dir", runDir,
                   std::string("run directory: current directory and drive C: (AI.INI, boot files, logs); "
                               "default: ORBEX_DRIVE_C, else ") +
                       console::DefaultRunDir);
    cli.add_flag("--reconnect", options.reconnect,
                 "after the link is lost, try to start again every second until it works (F10 quits)");
    cli.add_option("-t,--transputer", options.transputer,
                   "kind of the in-process simulated board: t800, t425 or other (default: ORBEX_SIM_TRANSPUTER, "
                   "else t800)")
        ->check(tools::TransputerKind);
    tools::AddVersion(cli, tools::VersionText("orbex-console", OrbexVersion()));
    if (int status = tools::ParseCommandLine(cli, "orbex-console", argc, argv); status >= 0) return status;
    options.bootGiven = cli.count("--boot") > 0;
    tools::RunDirChoice choice = tools::RunDirFromEnvironment(runDir, console::DefaultRunDir);
    options.runDir = choice.dir;
    if (!choice.note.empty()) options.runDirNotice = "orbex-console: " + choice.note;
    if (!options.device.empty()) {
        if (const char* problem = OrbexCheckDevice(options.device.c_str()); problem != nullptr) {
            fprintf(stderr, "orbex-console: --device: %s\n", problem);
            return 2;
        }
    }

    std::set_terminate([] {
        console::EmergencyRestoreTerminal();
        std::abort();
    });
    try {
        console::App app(std::move(options));
        return app.Run();
    } catch (const std::exception& error) {
        console::EmergencyRestoreTerminal();
        fprintf(stderr, "orbex-console: %s\n", error.what());
        return 1;
    }
}
