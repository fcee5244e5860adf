// orbex-console on the simulated AI, driven through tmux: keys go in with
// send-keys, the screen comes back with capture-pane. Each test has a tmux
// server of its own, a fresh run directory and a wrapper shell that records
// the exit status and the terminal modes before and after the console ran.
// Plus the pane's text model on its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console_text.h"
#include "support/process_wait.h"
#include "support/retry.h"
#include "support/test_env.h"

#ifndef ORBEX_CONSOLE_EXE
#error "ORBEX_CONSOLE_EXE names the orbex-console program under test"
#endif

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

class ConsoleUnderTmux : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed (scripts/ensure-deps.sh installs it)";
        socket_ = dir_ / "tmux.sock";
    }

    void TearDown() override {
        if (started_) std::system(("tmux -S " + Quote(socket_) + " kill-server >/dev/null 2>&1").c_str());
    }

    // Starts orbex-console with args in a 100x30 window. The wrapper keeps the
    // pane open after the console ends, so that what it left can be read.
    void Start(const std::string& args) {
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
        std::string command = "tmux -S " + Quote(socket_) + " -f /dev/null new-session -d -s con -x 100 -y 30 " +
                              Quote("sh " + Quote(script));
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        started_ = true;
    }

    std::string Tmux(const std::string& arguments) {
        return Output("tmux -S " + Quote(socket_) + " " + arguments + " 2>/dev/null");
    }
    std::string Screen() { return Tmux("capture-pane -p -t con"); }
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
    Keys("F10");
    EXPECT_EQ(ExitStatus(), 0);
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
