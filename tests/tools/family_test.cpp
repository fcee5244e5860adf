// The five tools as one family: each says its version (the CMake project
// version, as the headers and the library do), and each ends with 0 on
// success, 1 when the run or the file failed and 2 on a usage or setup error.
#include <gtest/gtest.h>


#include <cstdlib>
#include <string>
#include <vector>

#include "orbex32.h"
#include "orbex_host.h"
#include "support/program_run.h"
#include "support/test_env.h"


using testenv::ReadFile;
using testenv::TempDir;
using testenv::WriteFile;

namespace {

// Kept as a std::string so that EXPECT_EQ against a C string compares the text and not two
// pointers, and so that VersionLine can join it with +.
const std::string Version = ORBEX_PROJECT_VERSION;

TEST(Version, HeadersAndLibraryFollowTheProjectVersion) {
    EXPECT_EQ(ORBEX_VERSION_STRING, Version);
    EXPECT_EQ(std::to_string(ORBEX_VERSION_MAJOR) + "." + std::to_string(ORBEX_VERSION_MINOR) + "." +
                  std::to_string(ORBEX_VERSION_PATCH),
              Version);
    EXPECT_EQ(OrbexVersion(), Version);
}

struct Outcome {
    // The start value -1 is none of the statuses 0, 1 and 2 that the tests expect, so an Outcome
    // nobody filled in cannot pass for a result.
    int status = -1;
    std::string output;  // standard output and standard error together
};

// Runs a tool in dir without the device and drive settings of the test's own
// environment.
Outcome RunTool(const std::string& dir, const std::string& program, const std::vector<std::string>& args) {
    testenv::ProgramOutcome run = testenv::RunProgram({dir, program, args, {}, false});
    return {run.status, run.both()};
}

// The name is used as text, in the version line, the man page's file name and the failure
// messages; the program is what RunTool starts.
struct Tool {
    const char* name;
    const char* program;
};

// Both loops over the family read this table, so a tool added here must also have a page
// docs/man/NAME.1, and VersionLine must know whether it prints the library's version.
const Tool Tools[] = {
    {"orbex-acquire", ORBEX_ACQUIRE}, {"orbex-console", ORBEX_CONSOLE}, {"orbex-decode", ORBEX_DECODE},
    {"orbex-aisim", ORBEX_AISIM},     {"orbex-mkboot", ORBEX_MKBOOT},
};

// The library's version follows the tool's in the tools built on liborbex32.
std::string VersionLine(const std::string& tool) {
    // With Version "1.2.3", orbex-acquire gives "orbex-acquire 1.2.3 (liborbex32 1.2.3)" and
    // orbex-decode gives "orbex-decode 1.2.3".
    bool onLibrary = tool == "orbex-acquire" || tool == "orbex-console";
    return tool + " " + Version + (onLibrary ? " (liborbex32 " + Version + ")" : "");
}

TEST(ToolFamily, VersionHelpAndUsageErrors) {
    TempDir dir;
    for (const Tool& tool : Tools) {
        Outcome version = RunTool(dir.path(), tool.program, {"--version"});
        EXPECT_EQ(version.status, 0) << tool.name;
        // The whole output must match, with one newline at its end. As it holds standard error
        // too, a stray warning fails the check.
        EXPECT_EQ(version.output, VersionLine(tool.name) + "\n") << tool.name;

        Outcome help = RunTool(dir.path(), tool.program, {"--help"});
        EXPECT_EQ(help.status, 0) << tool.name;
        // The help text need only contain the version line somewhere, since the rest of it differs
        // from tool to tool.
        EXPECT_NE(help.output.find(VersionLine(tool.name)), std::string::npos) << tool.name << help.output;

        EXPECT_EQ(RunTool(dir.path(), tool.program, {"--no-such-option"}).status, 2) << tool.name;
    }
}

// The options a tool's --help lists, as the man page writes them:
// "\-d, \-\-device" for "-d,--device", "\-\-locks" for "--locks".
std::vector<std::string> OptionsInHelp(const std::string& help) {
    std::vector<std::string> options;
    size_t at = 0;
    // A match is a line indented by exactly two spaces and then a dash, so deeper indented
    // continuation lines are passed over. The leading newline means that an option on the very
    // first line would not be seen.
    while ((at = help.find("\n  -", at)) != std::string::npos) {
        // Steps over the newline and the two spaces to the dash. This also moves the search past
        // the match, so the continue below cannot find the same line again.
        at += 3;
        // The names end at the first space or newline: "  -d,--device TEXT" yields "-d,--device".
        // If neither follows, end is npos and substr takes the rest of the text.
        size_t end = help.find_first_of(" \n", at);
        std::string names = help.substr(at, end - at);
        // The help option is left out, so the pages are not required to describe it in this form.
        if (names == "-h,--help") continue;
        std::string manForm;
        for (char c : names) {
            if (c == '-') manForm += "\\-";
            else if (c == ',') manForm += ", ";
            else manForm += c;
        }
        options.push_back(manForm);
    }
    return options;
}

TEST(ToolFamily, ManPagesDescribeEveryOptionAndTheExitStatus) {
    TempDir dir;
    for (const Tool& tool : Tools) {
        const std::string page = ReadFile(std::string(ORBEX_TOOLS_TEST_DIR) + "/../../docs/man/" + tool.name + ".1");
        // An assertion, unlike the expectations below, ends the test at once: without a page the
        // searches would only repeat the same failure for each option.
        ASSERT_FALSE(page.empty()) << tool.name;
        const std::vector<std::string> options = OptionsInHelp(RunTool(dir.path(), tool.program, {"--help"}).output);
        // Guards the loop below, which would pass without checking anything if the help layout
        // changed and OptionsInHelp found no option.
        EXPECT_FALSE(options.empty()) << tool.name;
        for (const std::string& option : options) {
            EXPECT_NE(page.find(option), std::string::npos) << tool.name << ".1 does not describe " << option;
        }
        size_t exitStatus = page.find(".SH EXIT STATUS");
        ASSERT_NE(exitStatus, std::string::npos) << tool.name;
        // The section runs to the next ".SH"; the + 1 keeps the search from finding this heading
        // again. When it is the last section, the count is still larger than what remains, so
        // substr takes the page to its end.
        std::string section = page.substr(exitStatus, page.find(".SH", exitStatus + 1) - exitStatus);
        for (const char* status : {".B 0\n", ".B 1\n", ".B 2\n"}) {
            EXPECT_NE(section.find(status), std::string::npos) << tool.name << ".1 EXIT STATUS lacks " << status;
        }
    }
}

// A 24-byte capture header with no records: a whole, empty capture.
std::string EmptyCapture() {
    std::string header = "ORBEXCAP";
    // The length 4 is given because the literal holds zero bytes; without it the string would end
    // after the first byte. The sizes add up as 8 + 4 + 12 = 24.
    header += std::string("\x01\x00\x18\x00", 4);
    header += std::string(12, '\0');
    return header;
}

struct Case {
    const char* what;
    const char* program;
    std::vector<std::string> args;
    int status;
};

TEST(ToolFamily, ExitStatusOfEachOutcome) {
    const std::string golden = std::string(ORBEX_TOOLS_TEST_DIR) + "/golden/";
    // Relative names are looked up in the case's own directory, where the loop below writes
    // "plain", "empty.cap" and "bad.fw" but no "missing" file. That separates the statuses:
    // decoding "plain" reads a file that is no capture and gives 1, while "missing.cap" cannot be
    // opened and gives 2.
    const Case cases[] = {
        {"acquire: a run", ORBEX_ACQUIRE, {"--run-dir", "run", "--quiet"}, 0},
        {"acquire: a failed write", ORBEX_ACQUIRE, {"--run-dir", "run", "--quiet", "--firmware", golden + "failwrite.fw"}, 1},
        {"acquire: empty device", ORBEX_ACQUIRE, {"--device", "", "--run-dir", "run"}, 2},
        {"acquire: run directory is a file", ORBEX_ACQUIRE, {"--run-dir", "plain"}, 2},
        {"console: empty device", ORBEX_CONSOLE, {"--device", "", "--run-dir", "run"}, 2},
        {"console: run directory is a file", ORBEX_CONSOLE, {"--run-dir", "plain"}, 2},
        {"console: no terminal", ORBEX_CONSOLE, {"--run-dir", "run"}, 2},
        {"decode: a whole capture", ORBEX_DECODE, {"empty.cap"}, 0},
        {"decode: not a capture", ORBEX_DECODE, {"plain"}, 1},
        {"decode: no such file", ORBEX_DECODE, {"missing.cap"}, 2},
        {"decode: no file named", ORBEX_DECODE, {}, 2},
        {"mkboot: a script checked", ORBEX_MKBOOT, {"--check", golden + "small.fw"}, 0},
        {"mkboot: an image written", ORBEX_MKBOOT, {"-o", "TARVO8.TP", golden + "small.fw"}, 0},
        {"mkboot: a script error", ORBEX_MKBOOT, {"--check", "bad.fw"}, 1},
        {"mkboot: the image cannot be written", ORBEX_MKBOOT, {"-o", "no/such/dir/TARVO8.TP", golden + "small.fw"}, 1},
        {"mkboot: no such script", ORBEX_MKBOOT, {"--check", "missing.fw"}, 2},
        {"mkboot: neither --output nor --check", ORBEX_MKBOOT, {golden + "small.fw"}, 2},
        {"aisim: no listening address", ORBEX_AISIM, {}, 2},
        {"aisim: an address it cannot listen on", ORBEX_AISIM, {"--listen", "unix:no/such/dir/ai.sock", "--once"}, 2},
    };
    for (const Case& c : cases) {
        // A new directory for each case, so that a "run" directory or an image left by one case
        // cannot change the outcome of the next.
        TempDir dir;
        WriteFile(dir / "plain", "not a directory, not a capture\n");
        WriteFile(dir / "empty.cap", EmptyCapture());
        WriteFile(dir / "bad.fw", "frobnicate 4\n");
        Outcome run = RunTool(dir.path(), c.program, c.args);
        EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.output;
    }
}

}  // namespace
