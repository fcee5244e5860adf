// The sample console session (TARVOM.TP on a T425), started as the engineering
// console starts it: typed lines go out one character at a time, and the
// monitor's answers come back through the console ring, every checksum of the
// console chain checked by the board.
#include <gtest/gtest.h>

#include "e2e_support.h"

namespace {

using namespace e2e;

class ConsoleTest : public ::testing::TestWithParam<Where> {};

// Everything the board has sent to the console since the last collection.
std::string Collect() {
    std::string all;
    char buffer[4096];
    int count = AiGetEngConCharBuffer(buffer);
    all.append(buffer, static_cast<size_t>(count));
    return all;
}

TEST_P(ConsoleTest, MonitorAnswersTypedLines) {
    HostRun run(GetParam(), orbexsim::Transputer::T425);
    ASSERT_EQ(AiEngConInitialise(run.window(), 1, "D:\\TARVO"), 1);
    EXPECT_STREQ(AiGetBootFileName(), "D:\\TARVOM.TP");

    std::string screen;
    auto waitFor = [&](const std::string& text) {
        return run.PumpUntil([&] {
            screen += Collect();
            return screen.find(text) != std::string::npos;
        });
    };
    ASSERT_TRUE(waitFor("AI> ")) << screen;
    EXPECT_EQ(screen, "TARVOM engineering console\r\ntype help for the commands\r\nAI> ");

    struct Exchange {
        const char* typed;
        const char* shown;
    };
    const Exchange exchanges[] = {
        {"help\r",
         "help\r\ncommands:\r\n  help       this list\r\n  version    the firmware version\r\n"
         "  echo TEXT  repeats TEXT\r\n  quit       leaves the monitor\r\nAI> "},
        {"version\r", "version\r\nTARVOM console firmware 1.4 (simulated)\r\nAI> "},
        {"echo \xE9t\xE9 \x01\r", "echo \xE9t\xE9 \x01\r\n\xE9t\xE9 \x01\r\nAI> "},  // top-bit and control bytes pass
        {"stat\x7Fus\r", "stat\b \bus\r\nunknown command 'staus' (try help)\r\nAI> "},
        {"quit\r", "quit\r\nbye\r\nmonitor closed\r\n"},
    };
    for (const Exchange& e : exchanges) {
        screen.clear();
        for (const char* c = e.typed; *c != '\0'; ++c) {
            ASSERT_EQ(AiWriteEngConChar(static_cast<unsigned char>(*c)), 1);
        }
        const std::string shown = e.shown;
        ASSERT_TRUE(waitFor(shown.substr(shown.size() - 4))) << screen;
        EXPECT_EQ(screen, shown);
    }
    ASSERT_TRUE(run.WaitFinished()) << HostRun::Joined(run.device().Log());
    std::vector<std::string> errors = run.ErrorLog();
    EXPECT_TRUE(HostRun::HasLine(errors, "The AI says ... TARVOM console firmware 1.4 started")) << HostRun::Joined(errors);
    EXPECT_TRUE(HostRun::HasLine(errors, "The AI says ... Console session ended"));
    EXPECT_TRUE(run.Alerts().empty());
    EXPECT_TRUE(run.device().Mismatches().empty()) << HostRun::Joined(run.device().Mismatches());
    AiEngConInitialise(run.window(), 0, nullptr);
    EXPECT_EQ(run.device().Finish(), 0) << HostRun::Joined(run.device().Log());
}

INSTANTIATE_TEST_SUITE_P(Devices, ConsoleTest, ::testing::Values(Where::InProcess, Where::UnixSocket), WhereName);

}  // namespace
