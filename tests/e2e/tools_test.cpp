// orbex-mkboot and orbex-aisim as programs: exit statuses, messages, the
// image written, and the library run over TCP against orbex-aisim.
#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>

#include "e2e_support.h"

namespace {

using namespace e2e;

struct Outcome {
    int status = -1;
    std::string output;
};

// Runs the command through the shell and waits for it to end. `2>&1` folds its error text into
// output, so both streams can be checked as one string. status stays -1 when the pipe cannot be
// opened.
Outcome RunCommand(const std::string& command) {
    Outcome outcome;
    std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return outcome;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) outcome.output.append(buffer, got);
    int status = ::pclose(pipe);
    // An exit code exists only after a normal exit; a program ended by a signal gives -1, which no
    // expected status equals.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

TEST(MkbootTest, WritesTheImageOfAScript) {
    testenv::TempDir dir;
    std::string script = "date\nmessage \"hello\"\n";
    testenv::WriteFile(dir / "a.fw", script);
    Outcome made = RunCommand(std::string(ORBEX_MKBOOT) + " --transputer t425 -o " + (dir / "AM.TP") + " " +
                              (dir / "a.fw"));
    ASSERT_EQ(made.status, 0) << made.output;
    // The same script built in-process is the reference, so the tool's file must match it byte for
    // byte.
    std::vector<uint8_t> expected = orbexsim::BuildImage(orbexsim::Transputer::T425, script);
    EXPECT_EQ(testenv::ReadFile(dir / "AM.TP"), std::string(expected.begin(), expected.end()));
    EXPECT_EQ(RunCommand(std::string(ORBEX_MKBOOT) + " --check " + (dir / "a.fw")).status, 0);
}

TEST(MkbootTest, ReportsErrorsAndWritesNothing) {
    testenv::TempDir dir;
    testenv::WriteFile(dir / "bad.fw", "date\n\nseek 5 sideways\n");
    Outcome bad = RunCommand(std::string(ORBEX_MKBOOT) + " -o " + (dir / "B8.TP") + " " + (dir / "bad.fw"));
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.output, dir / "bad.fw" + ":3: 'sideways' is not a number (offset)\n");
    EXPECT_FALSE(testenv::FileExists(dir / "B8.TP"));
    EXPECT_FALSE(testenv::FileExists(dir / "B8.TP.part"));

    // Status 1 above came from an error inside a script; an unknown transputer and a missing input
    // file give 2.
    Outcome kind = RunCommand(std::string(ORBEX_MKBOOT) + " --transputer t9000 -o x " + (dir / "bad.fw"));
    EXPECT_EQ(kind.status, 2);
    EXPECT_NE(kind.output.find("unknown transputer 't9000'"), std::string::npos);
    EXPECT_EQ(RunCommand(std::string(ORBEX_MKBOOT) + " " + (dir / "missing.fw") + " -o x").status, 2);
}

// RunCommand returns only when the program has ended, so each address or option here has to be one
// it refuses.
TEST(AisimTest, RefusesAddressesItShouldNotServe) {
    testenv::TempDir dir;
    Outcome remote = RunCommand(std::string(ORBEX_AISIM) + " --listen tcp:0.0.0.0:0");
    EXPECT_EQ(remote.status, 2);
    EXPECT_NE(remote.output.find("not a loopback address"), std::string::npos) << remote.output;
    // The path is already taken by an ordinary file, whose contents must survive the refusal.
    testenv::WriteFile(dir / "file", "keep");
    Outcome file = RunCommand(std::string(ORBEX_AISIM) + " --listen unix:" + (dir / "file"));
    EXPECT_EQ(file.status, 2);
    EXPECT_EQ(testenv::ReadFile(dir / "file"), "keep");
    EXPECT_EQ(RunCommand(std::string(ORBEX_AISIM) + " --listen unix:x --transputer t9").status, 2);
}

}  // namespace
