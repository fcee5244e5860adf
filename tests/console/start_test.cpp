// What orbex-console settles before its screen opens: which directory is the
// run directory (--run-dir, ORBEX_DRIVE_C, the default) and whether new files
// can be made in it. The program runs here without a terminal: whatever it
// tells before that, on standard error, comes before the screen would open.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/run_dir_check.h"
#include "support/test_env.h"

#ifndef ORBEX_CONSOLE_EXE
#error "ORBEX_CONSOLE_EXE names the orbex-console program under test"
#endif

namespace {

namespace fs = std::filesystem;

constexpr uid_t Nobody = 65534;
constexpr int LoaderFailed = 127;
constexpr int CannotDropRoot = 126;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs orbex-console in directory with args and no terminal (standard input
// from /dev/null). driveC: the value of ORBEX_DRIVE_C, or unset. asNobody: as
// root, the child becomes uid and gid 65534 before the exec, so that
// permissions hold for it as they would for any user.
Outcome RunConsole(const std::string& directory, const std::vector<std::string>& args,
               const std::optional<std::string>& driveC, bool asNobody = false) {
    std::string out = directory + "/console.out";
    std::string err = directory + "/console.err";
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(LoaderFailed);
        if (chdir(directory.c_str()) != 0) _exit(LoaderFailed);
        unsetenv("ORBEX_DEVICE");
        if (driveC) {
            setenv("ORBEX_DRIVE_C", driveC->c_str(), 1);
        } else {
            unsetenv("ORBEX_DRIVE_C");
        }
        if (asNobody && geteuid() == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(Nobody) != 0 || setuid(Nobody) != 0) _exit(CannotDropRoot);
        }
        std::vector<char*> argv;
        std::string program = ORBEX_CONSOLE_EXE;
        argv.push_back(program.data());
        std::vector<std::string> copies = args;
        for (std::string& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        dprintf(2, "cannot run %s: %s\n", argv[0], std::strerror(errno));
        _exit(LoaderFailed);
    }
    Outcome run;
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = testenv::ReadFile(out);
    run.err = testenv::ReadFile(err);
    return run;
}

bool IsEmptyDirectory(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(path, ec) && fs::is_empty(path, ec);
}

// ---- The helpers on their own ----

TEST(RunDirCheck, TellsTheSystemsReasonWhenNoFileCanBeMade) {
    testenv::TempDir dir;
    testenv::WriteFile(dir / "plain", "x");
    struct Case {
        std::string path;
        std::string why;
    } cases[] = {
        {dir.path(), ""},
        {dir / "missing", std::strerror(ENOENT)},
        {dir / "plain", std::strerror(ENOTDIR)},
    };
    for (const Case& c : cases) EXPECT_EQ(tools::CheckWritableDirectory(c.path), c.why) << c.path;
    // The check leaves nothing behind.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"plain"});
}

TEST(RunDirCheck, ChoosesRunDirThenDriveCThenTheDefault) {
    struct Case {
        std::optional<std::string> runDir;
        std::optional<std::string> driveC;
        std::string chosen;
        std::string notice;
    } cases[] = {
        {std::nullopt, std::nullopt, "fallback", ""},
        {std::nullopt, "", "fallback", ""},
        {std::nullopt, "/srv/c", "/srv/c", ""},
        {"mine", std::nullopt, "mine", ""},
        {"mine", "", "mine", ""},
        {"/srv/mine", "/srv/c", "/srv/mine", "ORBEX_DRIVE_C=/srv/c is not used: drive C: is the run directory /srv/mine"},
    };
    for (const Case& c : cases) {
        if (c.driveC) {
            setenv("ORBEX_DRIVE_C", c.driveC->c_str(), 1);
        } else {
            unsetenv("ORBEX_DRIVE_C");
        }
        tools::RunDirChoice choice = tools::RunDirFromEnvironment(c.runDir, "fallback");
        EXPECT_EQ(choice.dir, c.chosen);
        EXPECT_EQ(choice.note, c.notice);
    }
    unsetenv("ORBEX_DRIVE_C");
}

// ---- The program ----

// Which directory becomes the run directory: the one that gets seeded, made
// when missing. The run then ends for want of a terminal (status 2).
TEST(ConsoleStart, TheRunDirectoryComesFromRunDirElseDriveCElseTheDefault) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::optional<std::string> driveC;  // relative to the test directory
        std::string seeded;
        std::vector<std::string> untouched;
        std::string notice;  // the first line of standard error, after the directory's name
    } cases[] = {
        {"default", {}, std::nullopt, "console-run", {"fromenv"}, ""},
        {"drive C", {}, "fromenv", "fromenv", {"console-run"}, ""},
        {"empty drive C", {}, "", "console-run", {"fromenv"}, ""},
        {"both", {"--run-dir", "given"}, "fromenv", "given", {"fromenv", "console-run"},
         "orbex-console: ORBEX_DRIVE_C=DIR/fromenv is not used: drive C: is the run directory DIR/given"},
    };
    for (const Case& c : cases) {
        testenv::TempDir dir;
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(a == "given" ? dir / a : a);
        std::optional<std::string> driveC;
        if (c.driveC) driveC = c.driveC->empty() ? "" : dir / *c.driveC;
        Outcome run = RunConsole(dir.path(), args, driveC);
        EXPECT_EQ(run.status, 2) << c.name << "\n" << run.err;
        EXPECT_TRUE(testenv::FileExists(dir / (c.seeded + "/AI.INI"))) << c.name;
        for (const std::string& other : c.untouched) EXPECT_FALSE(fs::exists(dir / other)) << c.name << ": " << other;
        std::string notice = c.notice;
        for (size_t at = notice.find("DIR"); at != std::string::npos; at = notice.find("DIR")) {
            notice.replace(at, 3, dir.path());
        }
        std::string first = run.err.substr(0, run.err.find('\n'));
        if (notice.empty()) {
            EXPECT_EQ(run.err.find("ORBEX_DRIVE_C"), std::string::npos) << c.name << "\n" << run.err;
        } else {
            EXPECT_EQ(first, notice) << c.name;
        }
        // The run then stops at the terminal, after the directory is ready.
        EXPECT_NE(run.err.find("orbex-console: standard input and output must be a terminal"), std::string::npos)
            << c.name << "\n" << run.err;
    }
}

// A run directory where no file can be made: told with the system's reason,
// status 2, before anything is written and before the terminal is looked at.
TEST(ConsoleStart, AnUnwritableRunDirectoryIsToldBeforeTheScreenWithStatusTwo) {
    testenv::TempDir dir;
    std::string run = dir / "run";
    ASSERT_EQ(mkdir(run.c_str(), 0555), 0);
    ASSERT_EQ(chmod(run.c_str(), 0555), 0);  // whatever the umask left
    // The user the child becomes must reach the directory.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    Outcome result = RunConsole(dir.path(), {"--run-dir", run}, std::nullopt, true);
    chmod(run.c_str(), 0755);
    if (result.status == CannotDropRoot) GTEST_SKIP() << "cannot become uid " << Nobody << " to test permissions";
    if (result.status == LoaderFailed && (result.err.find("error while loading shared libraries") != std::string::npos ||
                                          result.err.find("cannot run ") == 0)) {
        GTEST_SKIP() << "the build tree is not readable by uid " << Nobody << ": " << result.err;
    }
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_EQ(result.err, "orbex-console: cannot write in the run directory " + run + ": " + std::strerror(EACCES) + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(IsEmptyDirectory(run));
}

}  // namespace
