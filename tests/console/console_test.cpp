// orbex-console on the simulated AI, driven through tmux: keys go in with
// send-keys, the screen comes back with capture-pane. Each test has a tmux
// server of its own, a fresh run directory and a wrapper shell that records
// the exit status and the terminal modes before and after the console ran.
// The lost-link runs put an orbex-aisim device server under it, stopped and
// started again while the console runs. Plus the pane's text model, the key
// bar and the error log's newest line on their own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console_text.h"
#include "error_log_tail.h"
#include "key_bar.h"
#include "support/process_wait.h"
#include "support/retry.h"
#include "support/test_env.h"

#ifndef ORBEX_CONSOLE_EXE
#error "ORBEX_CONSOLE_EXE names the orbex-console program under test"
#endif
#ifndef ORBEX_AISIM
#error "ORBEX_AISIM names the orbex-aisim device server"
#endif

extern char** environ;

namespace {

using namespace std::chrono_literals;
using console::ConsoleText;

// Generous: sanitizer builds on a loaded machine are slow to boot the board.
constexpr auto Deadline = 60s;

std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// Runs a shell command, returning its standard output.
std::string Output(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    pclose(pipe);
    return out;
}

bool HaveTmux() { return std::system("tmux -V >/dev/null 2>&1") == 0; }

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

bool HasLine(const std::string& screen, const std::string& wanted) {
    for (const std::string& line : Lines(screen)) {
        if (line == wanted) return true;
    }
    return false;
}

size_t Count(const std::string& text, const std::string& piece) {
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++count;
    return count;
}

// The status line, second from the bottom.
std::string StatusRow(const std::string& screen) {
    std::vector<std::string> lines = Lines(screen);
    return lines.size() >= 2 ? lines[lines.size() - 2] : "";
}

// orbex-aisim serving one board on a Unix socket, stopped and started again
// on the same path; each run's output goes to a file of its own.
class DeviceServer {
public:
    DeviceServer(std::string directory) : directory_(std::move(directory)) {}
    ~DeviceServer() { Stop(); }
    std::string device() const { return "unix:" + directory_ + "/ai.sock"; }

    void Start() {
        output_ = directory_ + "/aisim" + std::to_string(++runs_) + ".out";
        std::vector<std::string> args = {ORBEX_AISIM, "--listen", device()};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(spawned, 0) << "cannot start " << ORBEX_AISIM;
        // "aisim: serving a T800 board on ADDRESS" once it listens.
        auto end = std::chrono::steady_clock::now() + 20s;
        while (testenv::ReadFile(output_).find(" board on ") == std::string::npos) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "orbex-aisim did not listen:\n" << testenv::ReadFile(output_);
            std::this_thread::sleep_for(10ms);
        }
    }

    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    std::string directory_;
    std::string output_;
    int runs_ = 0;
    pid_t pid_ = -1;
};

class ConsoleUnderTmux : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed (scripts/ensure-deps.sh installs it)";
        socket_ = dir_ / "tmux.sock";
    }

    void TearDown() override {
        if (started_) std::system(("tmux -S " + Quote(socket_) + " kill-server >/dev/null 2>&1").c_str());
    }

    // Starts orbex-console with args in a window of width x height (100x30
    // unless told). The wrapper keeps the pane open after the console ends,
    // so that what it left can be read.
    void Start(const std::string& args, int width = 100, int height = 30) {
        std::string script = dir_ / "run.sh";
        testenv::WriteFile(script,
                           "unset ORBEX_DEVICE ORBEX_SIM_TRANSPUTER ORBEX_DRIVE_C\n"
                           // Ctrl-C reaches the wrapper too (one process group): it
                           // must outlive it, as an interactive shell would.
                           "trap : INT\n"
                           "cd " + Quote(dir_.path()) + "\n"
                           "stty -g > before.stty\n"
                           "echo BEFORE-CONSOLE\n" +
                               Quote(ORBEX_CONSOLE_EXE) + " --run-dir run " + args +
                               "\n"
                               "echo $? > status.tmp; mv status.tmp status\n"
                               "stty -g > after.stty\n"
                               "echo AFTER-CONSOLE\n"
                               "exec sleep 600\n");
        std::string command = "tmux -S " + Quote(socket_) + " -f /dev/null new-session -d -s con -x " +
                              std::to_string(width) + " -y " + std::to_string(height) + " " +
                              Quote("sh " + Quote(script));
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        started_ = true;
    }

    std::string Tmux(const std::string& arguments) {
        return Output("tmux -S " + Quote(socket_) + " " + arguments + " 2>/dev/null");
    }
    std::string Screen() { return Tmux("capture-pane -p -t con"); }
    // The screen with the terminal's own wrapping undone (for what the shell
    // printed after the console, not for the console's screen).
    std::string JoinedScreen() { return Tmux("capture-pane -p -J -t con"); }
    void Keys(const std::string& keys) { Tmux("send-keys -t con " + keys); }
    void Type(const std::string& text) { Tmux("send-keys -t con -l " + Quote(text)); }

    // Looks at the screen until ready(screen) holds (tmux tells no one when
    // its screen changes); the last screen on failure.
    bool WaitForScreen(const std::function<bool(const std::string&)>& ready, std::string* last = nullptr) {
        std::string screen;
        if (testenv::RetryUntil([&] { return ready(screen = Screen()); }, Deadline, 100ms)) return true;
        if (last != nullptr) *last = screen;
        return false;
    }
    bool WaitForText(const std::string& text, std::string* last) {
        return WaitForScreen([&](const std::string& s) { return s.find(text) != std::string::npos; }, last);
    }

    // The console's exit status, once the wrapper has written it; -1 if never.
    int ExitStatus() {
        std::string path = dir_ / "status";
        if (!testenv::AwaitFileText(path, [&](const std::string&) { return testenv::FileExists(path); }, Deadline))
            return -1;
        return std::atoi(testenv::ReadFile(path).c_str());
    }

    // After the console: the wrapper's terminal modes are back as they were,
    // and the normal screen shows again, without the console's screen.
    void ExpectTerminalRestored() {
        std::string last;
        EXPECT_TRUE(WaitForText("AFTER-CONSOLE", &last)) << last;
        EXPECT_EQ(testenv::ReadFile(dir_ / "after.stty"), testenv::ReadFile(dir_ / "before.stty"));
        std::string screen = Screen();
        EXPECT_NE(screen.find("BEFORE-CONSOLE"), std::string::npos) << screen;
        EXPECT_EQ(screen.find("F2 Halt"), std::string::npos) << screen;
    }

    void WaitForBanner() {
        std::string last;
        ASSERT_TRUE(WaitForText("TARVOM engineering console", &last)) << last;
        ASSERT_TRUE(WaitForScreen([](const std::string& s) { return HasLine(s, "AI>"); }, &last)) << last;
    }

    testenv::TempDir dir_;
    std::string socket_;
    bool started_ = false;
};

TEST_F(ConsoleUnderTmux, ShowsTheFirmwareBannerAndTheSimulatedDevice) {
    Start("");
    WaitForBanner();
    std::string screen = Screen();
    EXPECT_NE(screen.find("device sim (the simulated AI)"), std::string::npos) << screen;
    EXPECT_NE(screen.find("installed 1"), std::string::npos) << screen;
    for (const char* key : {"F2 Halt", "F3 Boot version", "F4 Verify comms", "F5 Trace", "F8 Close", "F10 Quit"}) {
        EXPECT_NE(screen.find(key), std::string::npos) << key;
    }
    // A new run directory gets a settings file and the sample boot files.
    EXPECT_TRUE(testenv::FileExists(dir_ / "run/AI.INI"));
    EXPECT_TRUE(testenv::FileExists(dir_ / "run/TARVO8.TP"));
    Keys("F10");
    EXPECT_EQ(ExitStatus(), 0);
    ExpectTerminalRestored();
}

TEST_F(ConsoleUnderTmux, ATypedLineComesBackFromTheMonitor) {
    Start("");
    WaitForBanner();
    Type("echo hello from the host");
    std::string last;
    // The input line shows what has been typed, before Enter.
    EXPECT_TRUE(WaitForScreen([](const std::string& s) { return HasLine(s, "> echo hello from the host"); }, &last))
        << last;
    Keys("Enter");
    EXPECT_TRUE(WaitForScreen([](const std::string& s) { return HasLine(s, "hello from the host"); }, &last))
        << last;
    // A line the monitor does not know gets its answer too.
    Type("frobnicate");
    Keys("Enter");
    EXPECT_TRUE(WaitForText("unknown command 'frobnicate' (try help)", &last)) << last;
    Keys("F10");
    EXPECT_EQ(ExitStatus(), 0);
}

TEST_F(ConsoleUnderTmux, VerifySerialCommsShowsTheReportInADialog) {
    Start("");
    WaitForBanner();
    Keys("F4");
    std::string last;
    ASSERT_TRUE(WaitForText("[ OK ]", &last)) << last;
    std::string screen = Screen();
    EXPECT_NE(screen.find("Verify Serial Comms"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Comm 1 Baud Rate: "), std::string::npos) << screen;
    EXPECT_NE(screen.find("Comm 2 Baud Rate: "), std::string::npos) << screen;
    EXPECT_NE(screen.find("No inlet devices detected"), std::string::npos) << screen;
    // Keys go to the dialog while it is up: Enter closes it.
    Keys("Enter");
    EXPECT_TRUE(WaitForScreen([](const std::string& s) { return s.find("[ OK ]") == std::string::npos; }, &last))
        << last;
    EXPECT_NE(Screen().find("[Verify Serial Comms] Comm 1 Baud Rate: "), std::string::npos);
    Keys("F10");
    EXPECT_EQ(ExitStatus(), 0);
}

// The second command is sent by the event timer and answered while the first
// command's box is up: its box opens on top, as on Windows.
TEST_F(ConsoleUnderTmux, MessagesAndTimerGoOnBehindADialog) {
    Start("");
    WaitForBanner();
    Keys("F4 F3");
    std::string last;
    ASSERT_TRUE(WaitForScreen(
                    [](const std::string& s) {
                        return s.find("Verify Serial Comms") != std::string::npos &&
                               s.find("Boot File Version") != std::string::npos;
                    },
                    &last))
        << last;
    EXPECT_NE(Screen().find("TARVOM console firmware 1.4 (simulated)"), std::string::npos);
    Keys("Enter");
    Keys("Enter");
    EXPECT_TRUE(WaitForScreen([](const std::string& s) { return s.find("[ OK ]") == std::string::npos; }, &last))
        << last;
    Keys("F10");
    EXPECT_EQ(ExitStatus(), 0);
}

// Alt+letter does what the function key does, for terminals that keep those.
TEST_F(ConsoleUnderTmux, HaltByItsAltKeyShowsTheHaltedBox) {
    Start("");
    WaitForBanner();
    Keys("M-h");
    std::string last;
    ASSERT_TRUE(WaitForText("...Halted", &last)) << last;
    EXPECT_NE(Screen().find("Halt"), std::string::npos);
    Keys("Enter");
    Keys("F10");
    EXPECT_EQ(ExitStatus(), 0);
}

TEST_F(ConsoleUnderTmux, TraceKeyFlipsTheTraceStateAndItsSetting) {
    Start("");
    WaitForBanner();
    Keys("F5");
    std::string last;
    ASSERT_TRUE(WaitForText("trace on", &last)) << last;
    EXPECT_NE(testenv::ReadFile(dir_ / "run/AI.INI").find("Trace=1"), std::string::npos);
    EXPECT_TRUE(testenv::FileExists(dir_ / "run/AiTrace.Log"));
    Keys("F5");
    ASSERT_TRUE(WaitForText("trace off", &last)) << last;
    EXPECT_NE(testenv::ReadFile(dir_ / "run/AI.INI").find("Trace=0"), std::string::npos);
    Keys("F10");
    EXPECT_EQ(ExitStatus(), 0);
}

TEST_F(ConsoleUnderTmux, CloseEndsTheProgramWithStatusZero) {
    Start("");
    WaitForBanner();
    Keys("F8");
    EXPECT_EQ(ExitStatus(), 0);
    ExpectTerminalRestored();
    EXPECT_NE(Screen().find("orbex-console: stopped"), std::string::npos);
}

TEST_F(ConsoleUnderTmux, CtrlCStopsCleanly) {
    Start("");
    WaitForBanner();
    Keys("C-c");
    EXPECT_EQ(ExitStatus(), 0);
    ExpectTerminalRestored();
}

TEST_F(ConsoleUnderTmux, ABootFailureIsShownAndTheExitStatusSaysSo) {
    Start("--boot NOSUCH8");
    std::string last;
    ASSERT_TRUE(WaitForText("Failed to open boot file NOSUCH8.TP", &last)) << last;
    EXPECT_NE(Screen().find("AI Boot"), std::string::npos);
    Keys("Enter");
    EXPECT_TRUE(WaitForText("the AI could not be started", &last)) << last;
    EXPECT_NE(Screen().find("installed 0"), std::string::npos);
    Keys("F10");
    EXPECT_EQ(ExitStatus(), 1);
    ExpectTerminalRestored();
}

// A run directory that has its AI.INI is the user's: it is read, not seeded.
TEST_F(ConsoleUnderTmux, AnExistingRunDirectoryKeepsItsSettings) {
    const std::string settings = "[Boot]\r\nBootFile=MYBOOT\r\n";
    std::system(("mkdir -p " + Quote(dir_ / "run")).c_str());
    testenv::WriteFile(dir_ / "run/AI.INI", settings);
    Start("");
    std::string last;
    ASSERT_TRUE(WaitForText("Failed to open boot file MYBOOT8.TP", &last)) << last;
    Keys("Enter");
    Keys("F10");
    EXPECT_EQ(ExitStatus(), 1);
    EXPECT_EQ(testenv::ReadFile(dir_ / "run/AI.INI"), settings);
    EXPECT_FALSE(testenv::FileExists(dir_ / "run/TARVO8.TP"));
}

TEST_F(ConsoleUnderTmux, AttachStartsWithoutResetOrBoot) {
    Start("--attach");
    std::string last;
    ASSERT_TRUE(WaitForText("-- attached", &last)) << last;
    std::string screen = Screen();
    EXPECT_NE(screen.find("| attached"), std::string::npos) << screen;
    EXPECT_NE(screen.find("installed 1"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("booted from"), std::string::npos) << screen;
    Keys("F10");
    EXPECT_EQ(ExitStatus(), 0);
}

TEST_F(ConsoleUnderTmux, RedrawsAtTheNewSizeAfterAResize) {
    Start("");
    WaitForBanner();
    Tmux("resize-window -t con -x 60 -y 16");
    std::string last;
    // The key bar is cut at the new width and sits on the new last row.
    ASSERT_TRUE(WaitForScreen(
                    [](const std::string& s) {
                        std::vector<std::string> lines = Lines(s);
                        return lines.size() == 16 && lines.back().rfind(" F2 Halt", 0) == 0 &&
                               lines.back().size() <= 60;
                    },
                    &last))
        << last;
    // How to quit is still on it.
    EXPECT_NE(Lines(Screen()).back().find("F10 Quit"), std::string::npos) << Screen();
    Keys("F10");
    EXPECT_EQ(ExitStatus(), 0);
}

// ---- The link to a device server, lost and made again ----

constexpr const char* LostHint = "the link to the AI is lost: press F6 to reconnect";
// What the receive thread logs when the server's end of the connection goes.
constexpr const char* LostNote = "-- the link to the AI was lost: Normal dma error: Error code (31) (AiError.Log)";

// The server stops under a booted console: the loss is told with its reason,
// keys say how to go on, a reconnect that fails says why, and one after the
// server is back boots the board again and the session works.
TEST_F(ConsoleUnderTmux, ALostLinkIsToldAndF6BootsAgain) {
    DeviceServer server(dir_.path());
    ASSERT_NO_FATAL_FAILURE(server.Start());
    Start("--device " + server.device(), 160, 60);
    WaitForBanner();
    server.Stop();
    std::string last;
    // The library's alert comes first: the console answers it as any box.
    ASSERT_TRUE(WaitForText("has detected an error in either the", &last)) << last;
    Keys("Enter");
    ASSERT_TRUE(WaitForScreen([](const std::string& s) { return HasLine(s, LostNote); }, &last)) << last;
    EXPECT_EQ(StatusRow(Screen()).rfind(" LINK LOST: Normal dma error: Error code (31)", 0), 0u) << Screen();
    EXPECT_NE(Lines(Screen()).back().find("F6 Reconnect"), std::string::npos) << Screen();
    EXPECT_EQ(Screen().find("not started"), std::string::npos) << Screen();

    // Typed characters and the command keys go nowhere and say so.
    size_t hints = Count(Screen(), "-- " + std::string(LostHint));
    Type("x");
    ASSERT_TRUE(WaitForScreen([&](const std::string& s) { return Count(s, "-- " + std::string(LostHint)) == hints + 1; },
                              &last))
        << last;
    for (const auto& [key, name] : std::vector<std::pair<std::string, std::string>>{
             {"F2", "Halt"}, {"F3", "Boot file version"}, {"F4", "Verify serial comms"}, {"F5", "trace"}, {"F8", "Close"}}) {
        Keys(key);
        std::string wanted = "-- " + name + ": " + LostHint;
        EXPECT_TRUE(WaitForScreen([&](const std::string& s) { return HasLine(s, wanted); }, &last)) << key << "\n" << last;
    }

    // With the server still away the attempt fails, and says why.
    Keys("F6");
    ASSERT_TRUE(WaitForText("The Acquisition server is not installed.", &last)) << last;
    Keys("Enter");
    std::string refused = "-- the AI could not be started: cannot connect to " + server.device() + ": ";
    ASSERT_TRUE(WaitForText(refused, &last)) << last;
    EXPECT_EQ(StatusRow(Screen()).rfind(" LINK LOST, attempt 1 failed: cannot connect to " + server.device() + ": ", 0),
              0u)
        << Screen();

    ASSERT_NO_FATAL_FAILURE(server.Start());
    Keys("F6");
    ASSERT_TRUE(WaitForText("-- reconnected (attempt 2)", &last)) << last;
    ASSERT_TRUE(WaitForScreen([](const std::string& s) { return Count(s, "TARVOM engineering console") == 2; }, &last))
        << last;
    std::string screen = Screen();
    EXPECT_EQ(Count(screen, "-- booted from TARVO8.TP"), 2u) << screen;
    EXPECT_EQ(StatusRow(screen).rfind(" installed 1 |", 0), 0u) << screen;
    EXPECT_EQ(Lines(screen).back().find("F6 Reconnect"), std::string::npos) << screen;
    Type("echo back again");
    Keys("Enter");
    EXPECT_TRUE(WaitForScreen([](const std::string& s) { return HasLine(s, "back again"); }, &last)) << last;
    Keys("F10");
    EXPECT_EQ(ExitStatus(), 0);
}

// --attach: the reconnect attaches again, with no reset and no boot.
TEST_F(ConsoleUnderTmux, AReconnectAfterAttachAttachesAgain) {
    DeviceServer server(dir_.path());
    ASSERT_NO_FATAL_FAILURE(server.Start());
    Start("--attach --device " + server.device(), 160, 40);
    std::string last;
    ASSERT_TRUE(WaitForText("-- attached", &last)) << last;
    server.Stop();
    ASSERT_TRUE(WaitForText("has detected an error in either the", &last)) << last;
    Keys("Enter");
    ASSERT_TRUE(WaitForScreen([](const std::string& s) { return HasLine(s, LostNote); }, &last)) << last;
    ASSERT_NO_FATAL_FAILURE(server.Start());
    Keys("F6");
    ASSERT_TRUE(WaitForText("-- reconnected (attempt 1)", &last)) << last;
    std::string screen = Screen();
    EXPECT_EQ(Count(screen, "-- attached"), 2u) << screen;
    EXPECT_EQ(screen.find("resetting"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("booted from"), std::string::npos) << screen;
    EXPECT_EQ(StatusRow(screen).rfind(" installed 1 |", 0), 0u) << screen;
    Keys("F10");
    EXPECT_EQ(ExitStatus(), 0);
}

// --reconnect: attempts follow one another with no key pressed, each one's
// failure on the status line, until the server is back. They go on under the
// alert's dialog, which nobody answers here.
TEST_F(ConsoleUnderTmux, ReconnectOptionTriesByItselfUntilTheServerIsBack) {
    DeviceServer server(dir_.path());
    ASSERT_NO_FATAL_FAILURE(server.Start());
    Start("--reconnect --device " + server.device(), 160, 40);
    WaitForBanner();
    server.Stop();
    std::string last;
    const std::string failed = " failed: cannot connect to " + server.device() + ": ";
    for (int attempt : {1, 2}) {
        std::string wanted = " LINK LOST, attempt " + std::to_string(attempt) + failed;
        EXPECT_TRUE(WaitForScreen([&](const std::string& s) { return StatusRow(s).rfind(wanted, 0) == 0; }, &last))
            << last;
    }
    // The pane tells the first failure and not every repeat of it.
    EXPECT_EQ(Count(Screen(), "-- reconnect attempt "), 1u) << Screen();
    ASSERT_NO_FATAL_FAILURE(server.Start());
    ASSERT_TRUE(WaitForText("-- reconnected (attempt ", &last)) << last;
    ASSERT_TRUE(WaitForScreen([](const std::string& s) { return Count(s, "TARVOM engineering console") == 2; }, &last))
        << last;
    EXPECT_EQ(StatusRow(Screen()).rfind(" installed 1 |", 0), 0u) << Screen();
    Keys("Enter");  // the alert
    Keys("F10");
    EXPECT_EQ(ExitStatus(), 0);
}

// The quit key ends the retrying at once; the run failed, and standard error
// says why after the screen has gone.
TEST_F(ConsoleUnderTmux, QuittingWhileRetryingEndsWithStatusOneAndTheReason) {
    DeviceServer server(dir_.path());
    ASSERT_NO_FATAL_FAILURE(server.Start());
    Start("--reconnect --device " + server.device(), 160, 40);
    WaitForBanner();
    server.Stop();
    std::string last;
    ASSERT_TRUE(WaitForScreen([](const std::string& s) { return StatusRow(s).rfind(" LINK LOST, attempt ", 0) == 0; },
                              &last))
        << last;
    Keys("F10");
    EXPECT_EQ(ExitStatus(), 1);
    ExpectTerminalRestored();
    std::string screen = JoinedScreen();
    EXPECT_NE(screen.find("orbex-console: the link to the AI was lost: Normal dma error: Error code (31) (AiError.Log); "
                          "reconnect attempt "),
              std::string::npos)
        << screen;
}

// A device that cannot be reached at the start: the run failed (status 1),
// and the library's reason is both on the screen and on standard error.
TEST_F(ConsoleUnderTmux, ADeviceThatCannotBeReachedAtTheStartEndsWithStatusOne) {
    const std::string device = "unix:" + dir_ / "none.sock";
    const std::string reason = "cannot connect to " + device + ": No such file or directory (is orbex-aisim running?)";
    Start("--device " + device, 160, 30);
    std::string last;
    ASSERT_TRUE(WaitForText("The Acquisition server is not installed.", &last)) << last;
    Keys("Enter");
    ASSERT_TRUE(WaitForScreen([&](const std::string& s) { return HasLine(s, "-- the AI could not be started: " + reason); },
                              &last))
        << last;
    EXPECT_NE(Lines(Screen()).back().find("F6 Reconnect"), std::string::npos) << Screen();
    Keys("F10");
    EXPECT_EQ(ExitStatus(), 1);
    ExpectTerminalRestored();
    EXPECT_TRUE(HasLine(JoinedScreen(), "orbex-console: " + reason)) << JoinedScreen();
}

// ---- The key bar ----

// Every width shows how to quit, and the bar never runs past the edge while
// there is room for the quit key at all.
TEST(KeyBar, KeepsTheQuitKeyAtEveryWidth) {
    for (bool down : {false, true}) {
        for (int width : {200, 100, 80, 60, 40, 20, 12, 9}) {
            std::string bar = console::KeyBarText(width, down);
            EXPECT_NE(bar.find("F10 Quit"), std::string::npos) << width << " " << down << ": " << bar;
            EXPECT_LE(static_cast<int>(bar.size()), width) << bar;
        }
    }
}

TEST(KeyBar, ShortensThenDropsTheLeastNeededKeys) {
    struct Case {
        int width;
        bool down;
        std::vector<std::string> shown;
        std::vector<std::string> left;
    } cases[] = {
        {100, false, {"F2 Halt", "F3 Boot version", "F4 Verify comms", "F5 Trace", "F8 Close", "PgUp/PgDn scroll"},
         {"F6"}},
        {120, true, {"F3 Boot version", "F6 Reconnect", "PgUp/PgDn scroll"}, {}},
        {80, false, {"F3 Version", "F4 Comms", "PgUp/PgDn"}, {"Boot version"}},
        {60, true, {"F6 Reconnect", "F2 Halt", "F8 Close"}, {"PgUp", "F4 Comms"}},
        {40, true, {"F6 Reconnect", "F2 Halt"}, {"PgUp", "F3", "F4"}},
        {40, false, {"F2 Halt", "F8 Close"}, {"F6", "PgUp", "F4"}},
        {24, true, {"F6 Reconnect"}, {"F2"}},
    };
    for (const Case& c : cases) {
        std::string bar = console::KeyBarText(c.width, c.down);
        for (const std::string& key : c.shown) EXPECT_NE(bar.find(key), std::string::npos) << c.width << ": " << bar;
        for (const std::string& key : c.left) EXPECT_EQ(bar.find(key), std::string::npos) << c.width << ": " << bar;
    }
    // The keys keep their order on the bar.
    EXPECT_EQ(console::KeyBarText(60, true), " F2 Halt  F5 Trace  F6 Reconnect  F8 Close  F10 Quit");
}

// ---- The error log's newest line ----

TEST(ErrorLogTail, GivesTheNewestLineWithoutItsStamp) {
    struct Case {
        const char* log;
        const char* newest;
    } cases[] = {
        {"", ""},
        {"12/24/26 22:48:44 - Normal dma error: Error code (31)\r\n", "Normal dma error: Error code (31)"},
        {"12/24/26 22:48:41 - first\r\n12/24/26 22:48:44 - second\r\n", "second"},
        // A repeat count stands for the line before it.
        {"12/24/26 22:48:44 - again\r\n12/24/26 22:48:50 - Last message repeated 3 times\r\n", "again"},
        // The last line not ended yet, and a line without a stamp.
        {"12/24/26 22:48:44 - one\r\n12/24/26 22:48:45 - two", "two"},
        {"no stamp here\n", "no stamp here"},
        {"\r\n\r\n", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(console::NewestLogText(c.log), c.newest) << c.log;
}

TEST(ErrorLogTail, ReadsOnlyWhatCameAfterTheOffset) {
    testenv::TempDir dir;
    std::string log = dir / "AiError.Log";
    std::string before = "12/24/26 22:48:41 - The AI says ... started\r\n";
    testenv::WriteFile(log, before);
    uint64_t offset = console::LogSize(log);
    EXPECT_EQ(offset, before.size());
    EXPECT_EQ(console::NewestLogTextSince(log, offset), "");
    testenv::WriteFile(log, before + "12/24/26 22:48:44 - Normal dma error: Error code (31)\r\n");
    EXPECT_EQ(console::NewestLogTextSince(log, offset), "Normal dma error: Error code (31)");
    // Started anew (the old log kept as its .1): all of the new one counts.
    testenv::WriteFile(log, "12/24/26 22:49:00 - fresh\r\n");
    EXPECT_EQ(console::NewestLogTextSince(log, offset), "fresh");
    EXPECT_EQ(console::LogSize(dir / "none"), 0u);
    EXPECT_EQ(console::NewestLogTextSince(dir / "none", 0), "");
}

// ---- The pane's text model ----

std::vector<std::string> Texts(const ConsoleText& text) {
    std::vector<std::string> out;
    for (const auto& line : text.lines()) out.push_back(line.text);
    return out;
}

TEST(ConsoleText, TurnsTheStreamIntoLines) {
    struct Case {
        const char* stream;
        std::vector<std::string> lines;
    } cases[] = {
        {"AI> help\r\n", {"AI> help", ""}},
        {"abc\rX", {"Xbc"}},
        {"ab\b\bZ", {"Zb"}},
        {"a\tb", {"a       b"}},
        {"\x07ok\x01\xE9", {"ok??"}},
        {"one\ntwo", {"one", "two"}},
    };
    for (const Case& c : cases) {
        ConsoleText text;
        text.Feed(c.stream);
        EXPECT_EQ(Texts(text), c.lines) << c.stream;
    }
}

TEST(ConsoleText, NotesGoBeforeTheLineTheAiIsWriting) {
    ConsoleText text;
    text.Feed("AI> ec");
    text.Note("sent");
    text.Feed("ho");
    EXPECT_EQ(Texts(text), (std::vector<std::string>{"sent", "AI> echo"}));
    EXPECT_TRUE(text.lines().front().note);
    EXPECT_FALSE(text.lines().back().note);
}

TEST(ConsoleText, WrapsLongLinesAndScrollsBack) {
    ConsoleText text;
    text.Feed("0123456789\nab\ncd");
    // Width 4: "0123" "4567" "89" "ab" "cd".
    EXPECT_EQ(text.RowCount(4), 5u);
    auto bottom = text.Rows(4, 2, 0);
    ASSERT_EQ(bottom.size(), 2u);
    EXPECT_EQ(bottom[0].text, "ab");
    EXPECT_EQ(bottom[1].text, "cd");
    auto back = text.Rows(4, 2, 3);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].text, "0123");
    EXPECT_EQ(back[1].text, "4567");
    // Scrolling further than the text goes stops at its top.
    EXPECT_EQ(text.Rows(4, 2, 99)[0].text, "0123");
}

TEST(ConsoleText, KeepsTheNewestLinesOnly) {
    ConsoleText text(3);
    text.Feed("1\n2\n3\n4\n5");
    EXPECT_EQ(Texts(text), (std::vector<std::string>{"3", "4", "5"}));
    ConsoleText endless;
    endless.Feed(std::string(ConsoleText::MaxLineLength + 10, 'x'));
    ASSERT_EQ(endless.lines().size(), 2u);
    EXPECT_EQ(endless.lines().back().text.size(), 10u);
}

}  // namespace
