// What each tool says, and with which exit status, when a user meets one of
// the usual first-day failures: a device string mistyped, a device that is
// not there, a run directory that cannot be written or is not a directory,
// a drive mapped to what is not a directory, AI.INI values that are not
// numbers, out of range or unknown, and options that do not exist. Every
// message names the tool, the thing that failed and the system's reason.
// (The console's unreachable device is interactive, a box to answer: the
// console's own tests drive it through a terminal.)
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/program_run.h"
#include "support/test_env.h"

using testenv::ProgramOutcome;
using testenv::ProgramRequest;
using testenv::RunProgram;
using testenv::TempDir;
using testenv::WriteFile;

namespace {

// A TCP port on the loopback address that nothing listens on: bound, then
// given up again.
int ClosedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0 from this zeroing, which makes bind pick a free port; getsockname then
    // reads back which one it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // If socket fails, fd is -1 and bind fails as well, so this one branch covers a failure of any
    // of the three calls and falls back to port 1.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return 1;
    }
    // No listen call was made on the socket, so a later connection to this port is refused, and
    // the case of the refused TCP port expects exactly that error text.
    close(fd);
    // The port is stored in network byte order and must be turned into the host's order before it
    // is printed into a device string.
    return ntohs(address.sin_port);
}

// What the test puts into the case's directory before the tool starts. The switch in the test
// carries it out; with None the directory is left empty.
enum class Setup {
    None,
    UnwritableRunDir,  // run/ exists with mode 0555, and the tool runs as an ordinary user
    RunDirIsAFile,     // run is a plain file
    Ini,               // run/AI.INI holds the case's text
};

// One run of one tool, with what is prepared for it and what is expected of it. The table is built
// before any case's directory exists, so paths are written with "@" and filled in by Expand once
// the directory is known.
struct Case {
    const char* what;
    const char* program;
    std::vector<std::string> args;  // "@" in an argument stands for the case's directory
    // Names are passed on as written and "@" is expanded in values only; an entry without a value
    // is handed to RunProgram still without one.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    Setup setup;
    // Written to disk only under Setup::Ini; the cases with another setup leave it empty.
    std::string ini;
    int status;
    // "@" is expanded here too, as the messages quote full paths. The texts may appear in any
    // order, and an empty list means that only the exit status is checked.
    std::vector<std::string> says;  // each must appear in what the tool printed
};

std::string Expand(std::string text, const std::string& dir) {
    // The search goes on after the inserted directory, so an "@" in the directory's own name is
    // not expanded again, which would never end. With dir "/tmp/x", "unix:@/ai.sock" has its "@"
    // at 5, becomes "unix:/tmp/x/ai.sock", and the search resumes at 5 + 6 = 11.
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + dir.size())) {
        text.replace(at, 1, dir);
    }
    return text;
}

std::string IniWith(const std::string& section, const std::string& entry) {
    // Gives a file of one section with one entry and CR LF line ends: "Options" and "Timeout=0"
    // become "[Options]\r\nTimeout=0\r\n".
    return "[" + section + "]\r\n" + entry + "\r\n";
}

TEST(SayWhy, EachFailureIsToldWithItsCauseAndItsExitStatus) {
    const std::string acquire = ORBEX_ACQUIRE, console = ORBEX_CONSOLE, decode = ORBEX_DECODE;
    const std::string aisim = ORBEX_AISIM, mkboot = ORBEX_MKBOOT;
    // Worked out once and used both as the argument and in the expected message, so the two name
    // the same port.
    const std::string closed = "tcp:127.0.0.1:" + std::to_string(ClosedPort());
    // The reasons are asked of the C library and not spelled out here, since their wording depends
    // on the system. Each is copied into a string at once, because a later strerror call may
    // overwrite the buffer it returned.
    const std::string noEntry = std::strerror(ENOENT), refused = std::strerror(ECONNREFUSED);
    const std::string denied = std::strerror(EACCES), notDirectory = std::strerror(ENOTDIR);
    // Each row gives the title, program, arguments, environment, setup, AI.INI text, status and
    // expected texts, in the order of Case's fields. The expected texts are parts of the output
    // and not whole lines, so a row may stop before wording it does not care about, as "no such
    // device type \"foo\"" does before the list of known types.
    const std::vector<Case> cases = {
        // Device strings: a usage error, told before anything starts.
        {"acquire: unknown device type", ORBEX_ACQUIRE, {"-d", "unx:/run/ai.sock", "-r", "run"}, {}, Setup::None, "", 2,
         {"orbex-acquire: --device: no such device type \"unx\" (known: sim, tcp, unix)"}},
        {"acquire: a word that is no device", ORBEX_ACQUIRE, {"--device", "foo", "-r", "run"}, {}, Setup::None, "", 2,
         {"orbex-acquire: --device: no such device type \"foo\""}},
        {"acquire: tcp without a port", ORBEX_ACQUIRE, {"--device", "tcp:localhost", "-r", "run"}, {}, Setup::None, "",
         2, {"orbex-acquire: --device: tcp:localhost: no port given"}},
        {"acquire: an empty device", ORBEX_ACQUIRE, {"--device", "", "-r", "run"}, {}, Setup::None, "", 2,
         {"orbex-acquire: --device: a device name is needed"}},
        {"console: unknown device type", ORBEX_CONSOLE, {"-d", "unx:/run/ai.sock", "-r", "run"}, {}, Setup::None, "", 2,
         {"orbex-console: --device: no such device type \"unx\""}},
        {"console: tcp without a port", ORBEX_CONSOLE, {"--device", "tcp:localhost", "-r", "run"}, {}, Setup::None, "",
         2, {"orbex-console: --device: tcp:localhost: no port given"}},
        {"console: an empty device", ORBEX_CONSOLE, {"--device", "", "-r", "run"}, {}, Setup::None, "", 2,
         {"orbex-console: --device: a device name is needed"}},
        // Devices that are not there: the run failed, and the library says why.
        {"acquire: no server on the socket", ORBEX_ACQUIRE, {"-d", "unix:@/absent.sock", "-r", "run", "-q"}, {},
         Setup::None, "", 1,
         {"cannot connect to unix:@/absent.sock: " + noEntry + " (is orbex-aisim running?)"}},
        {"acquire: a refused TCP port", ORBEX_ACQUIRE, {"-d", closed, "-r", "run", "-q"}, {}, Setup::None, "", 1,
         {"cannot connect to " + closed + ": " + refused}},
        {"acquire: an unknown host", ORBEX_ACQUIRE, {"-d", "tcp:nohost.invalid:5000", "-r", "run", "-q"}, {},
         Setup::None, "", 1, {"cannot resolve host \"nohost.invalid\" (tcp:nohost.invalid:5000)"}},
        // Run directories.
        {"acquire: a run directory that cannot be written", ORBEX_ACQUIRE, {"-r", "run", "-q"}, {},
         Setup::UnwritableRunDir, "", 2, {"orbex-acquire: cannot write in the run directory", denied}},
        {"console: a run directory that cannot be written", ORBEX_CONSOLE, {"-r", "run"}, {}, Setup::UnwritableRunDir,
         "", 2, {"orbex-console: cannot write in the run directory", denied}},
        {"acquire: a run directory that is a file", ORBEX_ACQUIRE, {"-r", "run", "-q"}, {}, Setup::RunDirIsAFile, "", 2,
         {"run"}},
        {"acquire: ORBEX_DRIVE_C names a file", ORBEX_ACQUIRE, {"-q"}, {{"ORBEX_DRIVE_C", "@/run"}},
         Setup::RunDirIsAFile, "", 2, {"@/run"}},
        {"acquire: ORBEX_DRIVE_C names a missing directory, which becomes the run directory", ORBEX_ACQUIRE, {"-q"},
         {{"ORBEX_DRIVE_C", "@/elsewhere"}}, Setup::None, "", 0, {"@/elsewhere (created: the directory", "Result: ok"}},
        {"acquire: --run-dir wins over ORBEX_DRIVE_C, and says so", ORBEX_ACQUIRE, {"-r", "run", "-q"},
         {{"ORBEX_DRIVE_C", "@/elsewhere"}}, Setup::None, "", 0,
         {"orbex-acquire: ORBEX_DRIVE_C=@/elsewhere is not used: drive C: is the run directory"}},
        {"acquire: another drive mapped to a file", ORBEX_ACQUIRE, {"-r", "run", "-q"}, {{"ORBEX_DRIVE_D", "@/run/AI.INI"}},
         Setup::Ini, IniWith("Options", "Trace=0"), 0, {}},
        // AI.INI: the value the setting reads as is kept, and the setting is named.
        {"acquire: a time-out that is not a number", ORBEX_ACQUIRE, {"-r", "run", "-q"}, {}, Setup::Ini,
         IniWith("Options", "Timeout=abc"), 1,
         {"@/run/AI.INI: [Options] Timeout=abc is not a number (it reads as 0); using 0", "Failed to download block"}},
        {"acquire: a time-out out of range", ORBEX_ACQUIRE, {"-r", "run", "-q"}, {}, Setup::Ini,
         IniWith("Options", "Timeout=0"), 1, {"@/run/AI.INI: [Options] Timeout=0 is outside 1..86400; using 0"}},
        {"acquire: an unknown key", ORBEX_ACQUIRE, {"-r", "run", "-q"}, {}, Setup::Ini, IniWith("Options", "Timeot=5"),
         0, {"@/run/AI.INI: [Options] Timeot=5 is not a key of [Options]; ignored", "Result: ok"}},
        // Options.
        {"acquire: an unknown transputer", ORBEX_ACQUIRE, {"-t", "t9000"}, {}, Setup::None, "", 2,
         {"orbex-acquire: --transputer: unknown transputer 't9000' (t800, t425 or other)"}},
        {"console: an unknown transputer", ORBEX_CONSOLE, {"--transputer", "t9000"}, {}, Setup::None, "", 2,
         {"orbex-console: --transputer: unknown transputer 't9000' (t800, t425 or other)"}},
        {"aisim: an unknown transputer", ORBEX_AISIM, {"-l", "unix:@/ai.sock", "-t", "t9000"}, {}, Setup::None, "", 2,
         {"orbex-aisim: --transputer: unknown transputer 't9000' (t800, t425 or other)"}},
        {"mkboot: an unknown transputer", ORBEX_MKBOOT, {"-t", "t9000", "--check", "x.fw"}, {}, Setup::None, "", 2,
         {"orbex-mkboot: --transputer: unknown transputer 't9000' (t800, t425 or other)"}},
        {"acquire: an option that does not exist", ORBEX_ACQUIRE, {"--frobnicate"}, {}, Setup::None, "", 2,
         {"orbex-acquire: The following argument was not expected: --frobnicate", "orbex-acquire --help"}},
        {"console: an option that does not exist", ORBEX_CONSOLE, {"--frobnicate"}, {}, Setup::None, "", 2,
         {"orbex-console: The following argument was not expected: --frobnicate"}},
        {"decode: an option that does not exist", ORBEX_DECODE, {"--frobnicate", "x.cap"}, {}, Setup::None, "", 2,
         {"orbex-decode: The following argument was not expected: --frobnicate"}},
        {"decode: no such capture", ORBEX_DECODE, {"@/absent.cap"}, {}, Setup::None, "", 2, {"@/absent.cap", noEntry}},
        {"aisim: an address of no kind", ORBEX_AISIM, {"--listen", "foo"}, {}, Setup::None, "", 2,
         {"orbex-aisim: the address must be unix:PATH or tcp:HOST:PORT"}},
        {"mkboot: no such script", ORBEX_MKBOOT, {"--check", "absent.fw"}, {}, Setup::None, "", 2,
         {"orbex-mkboot: cannot read absent.fw: " + noEntry}},
        {"acquire: a JSON summary that cannot be written", ORBEX_ACQUIRE,
         {"-r", "run", "-q", "--json", "@/no/such/dir/summary.json"}, {}, Setup::None, "", 2,
         {"orbex-acquire: cannot write the JSON summary to @/no/such/dir/summary.json: " + noEntry}},
    };
    (void)notDirectory;
    (void)acquire, (void)console, (void)decode, (void)aisim, (void)mkboot;
    // Asked once, with orbex-acquire standing for the other tools, since the answer is about the
    // build tree. Only the UnwritableRunDir cases depend on it: root may write whatever the mode
    // bits say, so they mean something only when the tool runs as an ordinary user.
    const bool canDropRoot = testenv::UnprivilegedRunPossible(ORBEX_ACQUIRE);
    for (const Case& c : cases) {
        // Adds the case's title to every failure reported in this pass; all cases share the same
        // checks, so the line number alone would not tell which one failed.
        SCOPED_TRACE(c.what);
        if (c.setup == Setup::UnwritableRunDir && !canDropRoot) {
            std::printf("skipped '%s': the build tree cannot be run by uid 65534\n", c.what);
            // Passes over this one case only; GTEST_SKIP would leave the whole test and drop the
            // cases after it. The printed line keeps the gap visible in the log.
            continue;
        }
        TempDir dir;
        // Arguments and environment start empty and are filled below. The tool runs inside the
        // case's directory, so "-r run" means the run/ that the setup prepares there.
        ProgramRequest request{dir.path(), c.program, {}, {}, false};
        for (const std::string& a : c.args) request.args.push_back(Expand(a, dir.path()));
        for (const auto& [name, value] : c.environment) {
            // The conditional needs one common type, so the expanded text is wrapped in an
            // optional to match the nullopt of the other branch.
            request.environment.emplace_back(name, value ? std::optional(Expand(*value, dir.path())) : std::nullopt);
        }
        // Must come before RunProgram, as the tool is to find the file or directory already in
        // place.
        switch (c.setup) {
            case Setup::None:
                break;
            case Setup::UnwritableRunDir:
                // The other user must be able to enter the case's directory to reach run/; if it
                // were closed to others, the tool would be stopped there and not by the mode of
                // run/ itself.
                chmod(dir.path().c_str(), 0755);
                mkdir((dir / "run").c_str(), 0555);
                request.unprivileged = true;
                break;
            case Setup::RunDirIsAFile:
                // Two kinds of case use this file: those that name it with -r, and the one that
                // reaches it through ORBEX_DRIVE_C.
                WriteFile(dir / "run", "not a directory\n");
                break;
            case Setup::Ini:
                // The directory has to exist before AI.INI can be written into it. The
                // ORBEX_DRIVE_D case uses the file in a second way, as a path that exists but is
                // not a directory.
                mkdir((dir / "run").c_str(), 0755);
                WriteFile(dir / "run/AI.INI", c.ini);
                break;
        }
        ProgramOutcome run = RunProgram(request);
        // An expectation and not an assertion, so that a wrong status still lets the messages be
        // checked and the remaining cases run.
        EXPECT_EQ(run.status, c.status) << run.both();
        for (const std::string& text : c.says) {
            // Searches standard output and standard error together, so a case does not fix which
            // of them carries the message. On failure the expanded text is shown with the whole
            // output, which lets the two be compared directly.
            EXPECT_NE(run.both().find(Expand(text, dir.path())), std::string::npos)
                << "missing: " << Expand(text, dir.path()) << "\n" << run.both();
        }
    }
}

}  // namespace
