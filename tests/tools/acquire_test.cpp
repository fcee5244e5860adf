// orbex-acquire run as a user runs it, on the simulated AI in a temporary run
// directory and on orbex-aisim: its exit status, its summary and JSON, a
// failing write, a failing boot, what it refuses before it starts, Ctrl-C, a
// lost link, and orbex-decode on the capture of a small fixed run (a golden
// file).

// GCC 12 with AddressSanitizer warns, wrongly, that a std::function inside
// std::regex's compiler "may be used uninitialized"; the warning points into
// the standard library's headers, so it is turned off for the whole file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "decode.h"
#include "orbex_host.h"
#include "support/process_wait.h"
#include "support/test_env.h"

using testenv::FileExists;
using testenv::ReadFile;
using testenv::SplitLines;
using testenv::TempDir;
using testenv::WriteFile;

namespace {

struct Outcome {
    int status = -1;
    std::string output;  // standard output and standard error together
};

// The user a test runs the tool as where root would ignore the permissions
// the test has taken away.
constexpr uid_t Nobody = 65534;
enum class As { Self, Unprivileged };

// In a child before exec: root becomes Nobody; anyone else stays as is.
bool DropRoot() {
    if (geteuid() != 0) return true;
    return setgroups(0, nullptr) == 0 && setgid(Nobody) == 0 && setuid(Nobody) == 0;
}

// In a child before exec: dir as the current directory, without the device
// and drive settings of the test's own environment, with env added.
void ChildSetup(const std::string& dir, const std::map<std::string, std::string>& env) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    for (const char* name : {"ORBEX_DEVICE", "ORBEX_CAPTURE", "ORBEX_DRIVE_C", "ORBEX_SIM_TRANSPUTER"}) unsetenv(name);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
}

[[noreturn]] void ExecAcquire(const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>(ORBEX_ACQUIRE)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(ORBEX_ACQUIRE, argv.data());
    _exit(127);
}

// Runs orbex-acquire in dir with the given arguments and extra environment,
// without the device and drive settings of the test's own environment.
Outcome RunAcquire(const std::string& dir, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env = {}, As as = As::Self) {
    std::string log = dir + "/acquire.out";
    pid_t child = fork();
    if (child == 0) {
        ChildSetup(dir, env);
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        if (as == As::Unprivileged && !DropRoot()) _exit(125);
        ExecAcquire(args);
    }
    Outcome outcome;
    int status = 0;
    if (!testenv::AwaitExit(child, &status, std::chrono::seconds(90))) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "orbex-acquire did not end";
    }
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.output = ReadFile(log);
    return outcome;
}

std::string Sha256Sum(const std::string& path) {
    std::string command = "sha256sum '" + path + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    char digest[65] = {0};
    if (pipe == nullptr || fscanf(pipe.get(), "%64s", digest) != 1) return "";
    return digest;
}

using Json = nlohmann::json;

// A run whose output comes through a pipe, so that the test can act when a
// line has come.
struct Watched {
    int status = -1;      // exit status, or -1 when ended by a signal
    int signal = 0;       // the signal that ended it
    std::string output;
    double msAfterSignal = -1;  // from the (first) SIGINT to the end of its output
};

// Runs orbex-acquire and sends SIGINT once its output holds `first`, and again
// once the output after that holds `second` (when not empty). Every wait is on
// the child's output; a child that says nothing for a minute is killed.
Watched RunAndInterrupt(const std::string& dir, const std::vector<std::string>& args, const std::string& first,
                        const std::string& second = "") {
    int out[2];
    Watched watched;
    if (pipe(out) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return watched;
    }
    pid_t child = fork();
    if (child == 0) {
        ChildSetup(dir, {});
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        ExecAcquire(args);
    }
    close(out[1]);
    using Clock = std::chrono::steady_clock;
    Clock::time_point signalled;
    int sent = 0;
    size_t afterFirst = 0;
    for (;;) {
        pollfd fd{out[0], POLLIN, 0};
        if (poll(&fd, 1, 60000) <= 0) {
            ADD_FAILURE() << "orbex-acquire said nothing for a minute; killed";
            kill(child, SIGKILL);
            break;
        }
        char buffer[4096];
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        watched.output.append(buffer, static_cast<size_t>(n));
        if (sent == 0 && watched.output.find(first) != std::string::npos) {
            kill(child, SIGINT);
            signalled = Clock::now();
            afterFirst = watched.output.size();
            sent = 1;
        } else if (sent == 1 && !second.empty() && watched.output.find(second, afterFirst) != std::string::npos) {
            kill(child, SIGINT);
            sent = 2;
        }
    }
    close(out[0]);
    if (sent > 0) {
        watched.msAfterSignal = std::chrono::duration<double, std::milli>(Clock::now() - signalled).count();
    }
    int status = 0;
    waitpid(child, &status, 0);
    watched.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    watched.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return watched;
}

// orbex-aisim serving one host on a Unix socket in dir, its output gathered
// on a thread of its own; ends with the test.
class DeviceServer {
public:
    explicit DeviceServer(const std::string& dir) : socket_(dir + "/ai.sock") {
        int out[2];
        if (pipe(out) != 0) return;
        pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(out[0]);
            close(out[1]);
            std::string listen = "unix:" + socket_;
            execl(ORBEX_AISIM, ORBEX_AISIM, "--listen", listen.c_str(), "--once", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        reader_ = std::thread([this, fd = out[0]] {
            char buffer[4096];
            for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
                std::lock_guard<std::mutex> lock(mutex_);
                output_.append(buffer, static_cast<size_t>(n));
                changed_.notify_all();
            }
            close(fd);
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        });
    }
    ~DeviceServer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
    }
    DeviceServer(const DeviceServer&) = delete;
    DeviceServer& operator=(const DeviceServer&) = delete;

    // Waits until the server listens (it says "... board on ADDRESS").
    bool Listening() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [this] {
            return ended_ || output_.find(" board on ") != std::string::npos;
        }) && output_.find(" board on ") != std::string::npos;
    }
    std::string device() const { return "unix:" + socket_; }
    std::string output() {
        std::lock_guard<std::mutex> lock(mutex_);
        return output_;
    }

private:
    std::string socket_;
    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    bool ended_ = false;
};

// orbex-mkboot: the T800 boot image of a firmware script.
bool MakeBootImage(const std::string& script, const std::string& image) {
    pid_t child = fork();
    if (child == 0) {
        execl(ORBEX_MKBOOT, ORBEX_MKBOOT, "--output", image.c_str(), script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string Golden(const std::string& name) { return std::string(ORBEX_TOOLS_TEST_DIR) + "/golden/" + name; }

// A progress line: files and bytes, bytes per second, on the simulated AI
// requests per second, the link errors and the rest.
const std::regex ProgressLine(R"((acquiring|closing): \d+ files? [0-9.]+ (B|KiB|MiB), [0-9.]+ (B|KiB|MiB)/s, )"
                              R"((\d+ req/s, )?link errors \d+, .*)");

}  // namespace

TEST(Acquire, SampleRunOnTheSimulatedAiListsItsDataFileWithItsDigest) {
    TempDir dir;
    Outcome run = RunAcquire(dir.path(), {"--run-dir", "run", "--json", "summary.json"});
    ASSERT_EQ(run.status, 0) << run.output;
    std::vector<std::string> lines = SplitLines(run.output);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "orbex-acquire: device sim (the simulated AI, in this process)");
    for (const char* made : {"AI.INI", "TARVO8.TP", "TARVOM.TP", "TARVO.TP"}) EXPECT_TRUE(FileExists(dir / "run/" + made)) << made;
    EXPECT_NE(ReadFile(dir / "run/AI.INI").find("; "), std::string::npos) << "AI.INI explains itself";

    Json summary = Json::parse(ReadFile(dir / "summary.json"));
    EXPECT_TRUE(summary["ok"].get<bool>());
    EXPECT_EQ(summary["version"], OrbexVersion());
    EXPECT_TRUE(summary["boot"]["ok"].get<bool>());
    ASSERT_EQ(summary["files"].size(), 1u);
    const Json& file = summary["files"][0];
    std::string path = file["path"].get<std::string>();
    ASSERT_TRUE(FileExists(path)) << path;
    EXPECT_EQ(file["size"].get<size_t>(), ReadFile(path).size());
    std::string digest = Sha256Sum(path);
    ASSERT_EQ(digest.size(), 64u);
    EXPECT_EQ(file["sha256"].get<std::string>(), digest);
    // The printed summary carries the same line.
    std::string listed = file["name"].get<std::string>() + "  " + std::to_string(ReadFile(path).size()) + " bytes  sha256 " + digest;
    EXPECT_NE(run.output.find(listed), std::string::npos) << run.output;
    ASSERT_EQ(summary["commands"].size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(summary["commands"][i]["status"].get<int>(), 0) << i;
    EXPECT_EQ(summary["commands"][2]["number"].get<int>(), 29);
    EXPECT_EQ(summary["simulator"]["mismatches"].size(), 0u);
    EXPECT_NE(run.output.find("Result: ok"), std::string::npos);
}

// A run directory whose name has a control character and a byte that is not
// UTF-8 still gives a summary that parses, the bad byte as U+FFFD.
TEST(Acquire, RunDirectoryNameOfAnyBytesGivesValidJson) {
    TempDir dir;
    const std::string name = "run\x01\xE9";
    Outcome run = RunAcquire(dir.path(), {"--run-dir", name, "--quiet", "--json", "summary.json"});
    ASSERT_EQ(run.status, 0) << run.output;
    Json summary;
    ASSERT_NO_THROW(summary = Json::parse(ReadFile(dir / "summary.json")));
    std::string runDir = summary["run_dir"].get<std::string>();
    EXPECT_EQ(runDir.substr(runDir.rfind('/') + 1), "run\x01\xEF\xBF\xBD");
    EXPECT_NE(summary["files"][0]["path"].get<std::string>().find("/run\x01\xEF\xBF\xBD/"), std::string::npos);
}

TEST(Acquire, FailedWriteShowsTheAlertAndEndsNonzero) {
    TempDir dir;
    Outcome run = RunAcquire(dir.path(), {"--run-dir", "run", "--json", "summary.json", "--firmware",
                                          std::string(ORBEX_TOOLS_TEST_DIR) + "/golden/failwrite.fw"});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("[Delvaro] An error has occurred whilst writing data to disk.This could be due to a "
                              "full or faulty disk."),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("FILER - Write failed: C:\\RO.DAT, 251"), std::string::npos) << run.output;
    Json summary = Json::parse(ReadFile(dir / "summary.json"));
    EXPECT_FALSE(summary["ok"].get<bool>());
    ASSERT_EQ(summary["alerts"].size(), 1u);
    EXPECT_EQ(summary["alerts"][0]["type"].get<int>(), 3);
}

TEST(Acquire, FailedBootEndsNonzeroWithTheBootMessage) {
    TempDir dir;
    WriteFile(dir / "AI.INI", "[Boot]\nBootFile=NOSUCH\n");
    Outcome run = RunAcquire(dir.path(), {"--run-dir", "."});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("[AI Boot] Failed to open boot file NOSUCH8.TP"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("boot: FAILED"), std::string::npos) << run.output;
}

// A mistake in AI.INI is printed, also when the user has turned ORBEX_DEBUG off.
TEST(Acquire, SettingsMistakesArePrinted) {
    TempDir dir;
    WriteFile(dir / "AI.INI", "[Options]\nTimout=5\n[Boot]\nBootFile=NOSUCH\n");
    for (const char* debug : {"1", "0"}) {
        SCOPED_TRACE(std::string("ORBEX_DEBUG=") + debug);
        Outcome run = RunAcquire(dir.path(), {"--run-dir", "."}, {{"ORBEX_DEBUG", debug}});
        EXPECT_NE(run.output.find("orbex32: "), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("AI.INI: [Options] Timout=5 is not a key of [Options]; ignored"), std::string::npos)
            << run.output;
    }
}

TEST(Acquire, UsageErrorsEndWithStatusTwo) {
    TempDir dir;
    WriteFile(dir / "bad.fw", "open 4 \"C:\\X\" mode 2\nfrobnicate 4\n");
    Outcome bad = RunAcquire(dir.path(), {"--run-dir", "run", "--firmware", "bad.fw"});
    EXPECT_EQ(bad.status, 2) << bad.output;
    EXPECT_NE(bad.output.find("bad.fw:2:"), std::string::npos) << bad.output;

    Outcome remote = RunAcquire(dir.path(), {"--device", "unix:/nonexistent/ai.sock", "--transputer", "t425"});
    EXPECT_EQ(remote.status, 2) << remote.output;

    EXPECT_EQ(RunAcquire(dir.path(), {"--no-such-option"}).status, 2);

    WriteFile(dir / "file", "");
    Outcome notDir = RunAcquire(dir.path(), {"--run-dir", "file"});
    EXPECT_EQ(notDir.status, 2) << notDir.output;
}

// A device name of the wrong form is a usage error (2) with its reason; a
// device that is not there fails the run (1) with the reason in the summary,
// its JSON and the run's error log.
TEST(Acquire, UnusableDeviceIsNamedWithItsCause) {
    struct Case {
        std::string device;
        int status;
        std::string said;
    };
    TempDir dir;
    const std::string absent = dir / "absent.sock";
    const Case cases[] = {
        {"unx:/run/ai.sock", 2, "orbex-acquire: --device: no such device type \"unx\""},
        {"foo", 2, "orbex-acquire: --device: no such device type \"foo\""},
        {"tcp:localhost", 2, "orbex-acquire: --device: tcp:localhost: no port given"},
        {"unix:" + absent, 1, "cannot connect to unix:" + absent + ": " + std::strerror(ENOENT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        Outcome run = RunAcquire(dir.path(), {"--device", c.device, "--run-dir", "run", "--json", "summary.json"});
        EXPECT_EQ(run.status, c.status) << run.output;
        EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
        if (c.status != 1) continue;
        EXPECT_NE(run.output.find("Result: FAILED (the device cannot be opened: " + c.said), std::string::npos)
            << run.output;
        Json summary = Json::parse(ReadFile(dir / "summary.json"));
        ASSERT_EQ(summary["failures"].size(), 1u);
        EXPECT_EQ(summary["failures"][0].get<std::string>(), "the device cannot be opened: " + c.said + " (is orbex-aisim running?)");
        EXPECT_EQ(summary["device_error"].get<std::string>(), c.said + " (is orbex-aisim running?)");
        EXPECT_NE(ReadFile(dir / "run/AiError.Log").find("Device: " + c.said), std::string::npos);
    }
}

TEST(Acquire, CaptureOfASmallRunDecodesToTheGoldenLines) {
    TempDir dir;
    std::string golden = std::string(ORBEX_TOOLS_TEST_DIR) + "/golden/small.decode";
    Outcome run = RunAcquire(dir.path(),
                             {"--run-dir", "run", "--quiet", "--firmware", std::string(ORBEX_TOOLS_TEST_DIR) + "/golden/small.fw"},
                             {{"ORBEX_CAPTURE", dir / "link.cap"}});
    ASSERT_EQ(run.status, 0) << run.output;
    std::string capture = ReadFile(dir / "link.cap");
    orbexdecode::Options options;
    options.times = false;
    orbexdecode::Result result =
        orbexdecode::Decode(reinterpret_cast<const uint8_t*>(capture.data()), capture.size(), options);
    ASSERT_FALSE(result.summary.broken) << result.summary.breakReason;
    // The removal's release ends the receive thread's read: the normal end,
    // not a failed call. (A receive thread that sees the removal begun before
    // it reads again makes no read for the release to end.)
    EXPECT_LE(result.summary.releaseEnds, 1u);
    EXPECT_EQ(result.summary.failedCalls, 0u);
    // Left out: the end of the receive thread (its ended read and the release
    // race each other) and the record count, which the lock calls of the timer
    // ticks make vary.
    std::string text;
    for (const std::string& line : result.lines) {
        if (line.find("read ended by the release: error 55") != std::string::npos || line == "==  release") continue;
        size_t counts = line.find(" records; ");
        if (counts != std::string::npos) {
            text += line.substr(counts + 10) + "\n";
            continue;
        }
        text += line + "\n";
    }
    if (std::getenv("ORBEX_UPDATE_GOLDEN") != nullptr) WriteFile(golden, text);
    EXPECT_EQ(text, ReadFile(golden)) << "ORBEX_UPDATE_GOLDEN=1 rewrites " << golden;

    // The real capture cut anywhere: a report at the break, never a crash.
    for (size_t cut = 0; cut < capture.size(); cut += 1 + cut / 16) {
        orbexdecode::Result part = orbexdecode::Decode(reinterpret_cast<const uint8_t*>(capture.data()), cut, options);
        EXPECT_FALSE(part.lines.empty());
    }
}

// ---- What is refused before the start ----

// A run directory, or the JSON summary's directory, that the user may not
// write: refused with the system's reason and status 2 before the link
// starts, so nothing is booted or written. As root the tool runs as an
// unprivileged user, for whom the permissions hold.
TEST(Acquire, UnwritablePlacesAreRefusedBeforeTheStart) {
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // the unprivileged user may enter it
    Outcome probe = RunAcquire(dir.path(), {"--version"}, {}, As::Unprivileged);
    if (probe.status != 0) {
        GTEST_SKIP() << "orbex-acquire cannot run as uid " << Nobody << " here (status " << probe.status
                     << "): " << probe.output;
    }
    ASSERT_EQ(mkdir((dir / "readonly").c_str(), 0555), 0);
    ASSERT_EQ(chmod((dir / "readonly").c_str(), 0555), 0);  // whatever the umask
    const std::string denied = std::strerror(EACCES);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string said;
    };
    const Case cases[] = {
        {"--run-dir", {"--run-dir", "readonly"}, {}, "orbex-acquire: cannot write in the run directory readonly: " + denied},
        {"ORBEX_DRIVE_C", {}, {{"ORBEX_DRIVE_C", dir / "readonly"}},
         "orbex-acquire: cannot write in the run directory " + (dir / "readonly") + ": " + denied},
        {"--json", {"--run-dir", "run", "--json", "readonly/summary.json"}, {},
         "orbex-acquire: cannot write the JSON summary to readonly/summary.json: " + denied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome run = RunAcquire(dir.path(), c.args, c.env, As::Unprivileged);
        EXPECT_EQ(run.status, 2) << run.output;
        EXPECT_EQ(run.output, c.said + "\n");
        EXPECT_FALSE(FileExists(dir / "run")) << "the JSON place is checked before the run directory is made";
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "readonly"), {}), 0);
    }
    chmod((dir / "readonly").c_str(), 0755);
}

// A JSON summary that could never be written is found before the run starts;
// the check leaves an existing summary as it was.
TEST(Acquire, JsonPlaceThatCannotBeWrittenIsRefusedBeforeTheStart) {
    TempDir dir;
    std::filesystem::create_directory(dir / "adir");
    struct Case {
        std::string json;
        int error;
    };
    const Case cases[] = {{"nodir/summary.json", ENOENT}, {"adir", EISDIR}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        Outcome run = RunAcquire(dir.path(), {"--run-dir", "run", "--json", c.json});
        EXPECT_EQ(run.status, 2) << run.output;
        EXPECT_EQ(run.output, "orbex-acquire: cannot write the JSON summary to " + c.json + ": " +
                                  std::strerror(c.error) + "\n");
        EXPECT_FALSE(FileExists(dir / "run"));
    }
    WriteFile(dir / "old.json", "kept");
    WriteFile(dir / "plain", "");
    Outcome refused = RunAcquire(dir.path(), {"--run-dir", "plain", "--json", "old.json"});
    EXPECT_EQ(refused.status, 2) << refused.output;
    EXPECT_EQ(ReadFile(dir / "old.json"), "kept");
}

// ---- ORBEX_DRIVE_C ----

// Without --run-dir, ORBEX_DRIVE_C (set and not empty) is the run directory,
// made when absent; with --run-dir as well, --run-dir wins and the tool says
// so at its start.
TEST(Acquire, OrbexDriveCIsTheRunDirectoryUnlessRunDirIsGiven) {
    TempDir dir;
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string drive;
        std::string used;
        std::string firstLine;
    };
    const Case cases[] = {
        {"ORBEX_DRIVE_C alone", {}, "fromenv/c", "fromenv/c", "orbex-acquire: device sim (the simulated AI, in this process)"},
        {"both", {"--run-dir", "given"}, "fromenv/c", "given",
         "orbex-acquire: ORBEX_DRIVE_C=fromenv/c is not used: drive C: is the run directory " + (dir / "given")},
        {"ORBEX_DRIVE_C empty", {}, "", "run", "orbex-acquire: device sim (the simulated AI, in this process)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir / "fromenv");
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--quiet", "--json", "summary.json"});
        Outcome run = RunAcquire(dir.path(), args, {{"ORBEX_DRIVE_C", c.drive}});
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(SplitLines(run.output)[0], c.firstLine);
        Json summary = Json::parse(ReadFile(dir / "summary.json"));
        EXPECT_EQ(summary["run_dir"].get<std::string>(), dir / c.used);
        EXPECT_TRUE(FileExists(dir / c.used + "/RUN0001.DAT"));
        if (c.used != "fromenv/c") {
            EXPECT_FALSE(FileExists(dir / "fromenv"));
        }
    }
}

// ---- Progress and throughput ----

// The data grows again within a second of the first progress line; the line
// printed just before the close shows all of it, with its rate.
TEST(Acquire, LastProgressLineComesBeforeClosing) {
    TempDir dir;
    Outcome run = RunAcquire(dir.path(), {"--run-dir", "run", "--firmware", Golden("bursts.fw")});
    ASSERT_EQ(run.status, 0) << run.output;
    std::vector<std::string> lines = SplitLines(run.output);
    size_t closing = 0;
    while (closing < lines.size() && lines[closing] != "closing the AI: the firmware has ended") ++closing;
    ASSERT_LT(closing, lines.size()) << run.output;
    ASSERT_GT(closing, 0u);
    EXPECT_EQ(lines[closing - 1].rfind("acquiring: 1 file 8.0 KiB, ", 0), 0u) << run.output;
    for (const std::string& line : lines) {
        if (line.rfind("acquiring:", 0) == 0) {
            EXPECT_TRUE(std::regex_match(line, ProgressLine)) << line;
        }
    }
}

// Over a device server the progress line shows the bytes per second of the
// data files (the board's own counters are not there to read), and the
// summary the throughput.
TEST(Acquire, ProgressAndThroughputOverADeviceServer) {
    TempDir dir;
    DeviceServer server(dir.path());
    ASSERT_TRUE(server.Listening()) << server.output();
    Outcome run = RunAcquire(dir.path(), {"--device", server.device(), "--run-dir", "run", "--json", "summary.json"});
    ASSERT_EQ(run.status, 0) << run.output << server.output();
    int progress = 0;
    for (const std::string& line : SplitLines(run.output)) {
        if (line.rfind("acquiring:", 0) != 0) continue;
        ++progress;
        EXPECT_TRUE(std::regex_match(line, ProgressLine)) << line;
        EXPECT_EQ(line.find("req/s"), std::string::npos) << line;
    }
    EXPECT_GT(progress, 0) << run.output;
    EXPECT_NE(run.output.find("  throughput: 131072 bytes in "), std::string::npos) << run.output;
    Json summary = Json::parse(ReadFile(dir / "summary.json"));
    EXPECT_EQ(summary["throughput"]["bytes"], 131072);
    EXPECT_GT(summary["throughput"]["seconds"].get<double>(), 0);
    EXPECT_GT(summary["throughput"]["mb_per_s"].get<double>(), 0);
    EXPECT_TRUE(summary["settings"]["transputer"].is_null());
}

// ---- The summary ----

// The JSON summary says when the run started, with which versions and
// settings (AI.INI's values among them, from the copy --firmware makes), and
// every box the run showed.
TEST(Acquire, SummaryCarriesTheStartVersionsSettingsAndBoxes) {
    TempDir dir;
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string firmware;
        std::string ini;
        std::string bootFile;
    };
    const Case cases[] = {
        {"sample", {"--transputer", "T800"}, "", "run/AI.INI", "TARVO"},
        {"--firmware", {"--firmware", Golden("small.fw")}, Golden("small.fw"), "run/FIRMWARE/AI.INI", "\\FIRMWARE\\FW"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--run-dir", "run", "--json", "summary.json"});
        time_t before = time(nullptr);
        Outcome run = RunAcquire(dir.path(), args);
        time_t after = time(nullptr);
        ASSERT_EQ(run.status, 0) << run.output;
        Json summary = Json::parse(ReadFile(dir / "summary.json"));
        std::string started = summary["started"].get<std::string>();
        ASSERT_TRUE(std::regex_match(started, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << started;
        struct tm utc {};
        strptime(started.c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc);
        time_t at = timegm(&utc);
        EXPECT_GE(at, before);
        EXPECT_LE(at, after);
        EXPECT_EQ(summary["versions"]["tool"], ORBEX_VERSION_STRING);
        EXPECT_EQ(summary["versions"]["library"], OrbexVersion());
        const Json& settings = summary["settings"];
        EXPECT_EQ(settings["device"], "sim");
        EXPECT_EQ(settings["run_dir"], dir / "run");
        EXPECT_EQ(settings["transputer"], "t800");
        EXPECT_EQ(settings["quiet"], false);
        EXPECT_EQ(settings["json"], dir / "summary.json");
        if (c.firmware.empty()) {
            EXPECT_TRUE(settings["firmware"].is_null());
        } else {
            EXPECT_EQ(settings["firmware"], c.firmware);
        }
        EXPECT_EQ(settings["ai_ini"]["file"], dir / c.ini);
        EXPECT_EQ(settings["ai_ini"]["values"]["Boot"]["BootFile"], c.bootFile);
        EXPECT_EQ(settings["ai_ini"]["values"]["Options"]["Timeout"], "10");
        // Every box printed as "[caption] text" is in the summary, in order.
        std::vector<std::string> printed;
        for (const std::string& line : SplitLines(run.output)) {
            if (line.rfind("[", 0) == 0) printed.push_back(line.substr(1, line.find(']') - 1));
        }
        ASSERT_EQ(summary["boxes"].size(), printed.size()) << run.output;
        for (size_t i = 0; i < printed.size(); ++i) EXPECT_EQ(summary["boxes"][i]["caption"], printed[i]);
        ASSERT_GE(printed.size(), 2u);
        EXPECT_EQ(summary["boxes"][1]["caption"], "Boot File Version");
        EXPECT_EQ(summary["boxes"][1]["text"], summary["commands"][1]["text"]);
    }
}

// A data file that was there before the run and that the run wrote again is
// named as replaced, with what it was.
TEST(Acquire, DataFileThatTheRunReplacedIsNamed) {
    TempDir dir;
    Outcome first = RunAcquire(dir.path(), {"--run-dir", "run", "--quiet", "--json", "first.json"});
    ASSERT_EQ(first.status, 0) << first.output;
    EXPECT_EQ(first.output.find("(replaced an existing file)"), std::string::npos) << first.output;
    Json made = Json::parse(ReadFile(dir / "first.json"));
    EXPECT_FALSE(made["files"][0]["replaced"].get<bool>());
    EXPECT_TRUE(made["files"][0]["before"].is_null());

    struct stat old {};
    ASSERT_EQ(stat((dir / "run/RUN0001.DAT").c_str(), &old), 0);
    Outcome second = RunAcquire(dir.path(), {"--run-dir", "run", "--quiet", "--json", "second.json"});
    ASSERT_EQ(second.status, 0) << second.output;
    Json replaced = Json::parse(ReadFile(dir / "second.json"));
    ASSERT_EQ(replaced["files"].size(), 1u);
    const Json& file = replaced["files"][0];
    EXPECT_TRUE(file["replaced"].get<bool>());
    EXPECT_EQ(file["before"]["size"], old.st_size);
    EXPECT_EQ(file["before"]["inode"], old.st_ino);
    EXPECT_NE(second.output.find("C:\\RUN0001.DAT  131072 bytes  sha256 " + file["sha256"].get<std::string>() +
                                 "  (replaced an existing file)"),
              std::string::npos)
        << second.output;
}

// ---- Ctrl-C ----

// SIGINT during a long acquisition closes the AI at once: the run ends with
// the interrupted status (1) and its summary, whether or not the AI answers
// the close. The time from the signal to the end is printed, not checked.
TEST(Acquire, InterruptClosesTheAiAtOnce) {
    TempDir dir;
    WriteFile(dir / "silent.fw", "answer 29 silent\n" + ReadFile(Golden("endless.fw")));
    struct Case {
        const char* what;
        std::string firmware;
        std::string closeResult;
    };
    const Case cases[] = {
        {"the AI answers the close", Golden("endless.fw"), "response to command 29 (close): status 0"},
        {"the AI does not answer the close", dir / "silent.fw", "no answer to close; stopping"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Watched run =
            RunAndInterrupt(dir.path(), {"--run-dir", "run", "--firmware", c.firmware, "--json", "summary.json"},
                            "acquiring: ");
        std::cout << "[ interrupt ] " << c.what << ": ended " << run.msAfterSignal << " ms after SIGINT\n";
        RecordProperty(c.firmware == Golden("endless.fw") ? "ms_answered" : "ms_silent",
                       static_cast<int>(run.msAfterSignal));
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find("closing the AI: interrupted (waiting up to 1 s for its answer)"), std::string::npos)
            << run.output;
        EXPECT_NE(run.output.find(c.closeResult), std::string::npos) << run.output;
        Json summary = Json::parse(ReadFile(dir / "summary.json"));
        EXPECT_TRUE(summary["interrupted"].get<bool>());
        std::vector<std::string> failures = summary["failures"].get<std::vector<std::string>>();
        EXPECT_NE(std::find(failures.begin(), failures.end(), "interrupted"), failures.end()) << run.output;
        EXPECT_NE(run.output.find("Result: FAILED ("), std::string::npos) << run.output;
    }
}

// A second SIGINT while the AI is being closed ends the program at once, by
// the signal.
TEST(Acquire, SecondInterruptEndsTheProgramAtOnce) {
    TempDir dir;
    WriteFile(dir / "silent.fw", "answer 29 silent\n" + ReadFile(Golden("endless.fw")));
    Watched run = RunAndInterrupt(dir.path(), {"--run-dir", "run", "--firmware", dir / "silent.fw"}, "acquiring: ",
                                  "closing the AI: interrupted");
    EXPECT_EQ(run.signal, SIGINT) << run.output;
    EXPECT_EQ(run.output.find("Summary"), std::string::npos) << run.output;
}

// ---- A lost link ----

// The link lost in the middle of a run: the run fails with the reason the
// library gave, and says what to do next, which differs between the
// simulated AI (its firmware broke the link) and a device server.
TEST(Acquire, LostLinkSaysWhatToDoNext) {
    TempDir dir;
    struct Case {
        const char* what;
        bool server;
    };
    for (const Case& c : {Case{"simulated AI", false}, Case{"device server", true}}) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir / "run");
        std::unique_ptr<DeviceServer> server;
        std::vector<std::string> args = {"--run-dir", "run", "--json", "summary.json"};
        std::string next;
        if (c.server) {
            std::filesystem::create_directory(dir / "run");
            ASSERT_TRUE(MakeBootImage(Golden("droplink.fw"), dir / "run/TARVO8.TP"));
            server = std::make_unique<DeviceServer>(dir.path());
            ASSERT_TRUE(server->Listening()) << server->output();
            args.insert(args.end(), {"--device", server->device()});
            next = "check that the device server is running (orbex-aisim --listen " + server->device() +
                   ") and run orbex-acquire again";
        } else {
            args.insert(args.end(), {"--firmware", Golden("droplink.fw")});
            next = "the simulated AI broke the link as its firmware asked (a fault statement of the script: readerror "
                   "or drop, docs/firmware.md)";
        }
        Outcome run = RunAcquire(dir.path(), args);
        EXPECT_EQ(run.status, 1) << run.output;
        // The read that fails is a header's (Normal) or an extended packet's data.
        std::smatch found;
        ASSERT_TRUE(std::regex_search(run.output, found,
                                      std::regex(R"(the link to the AI was lost: (Normal|Extended) dma error: Error code \(31\))")))
            << run.output;
        const std::string lost = found.str();
        EXPECT_NE(run.output.find(lost + "; " + next + "\n"), std::string::npos) << run.output;
        std::vector<std::string> lines = SplitLines(run.output);
        while (!lines.empty() && lines.back().empty()) lines.pop_back();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "Next: " + next);
        Json summary = Json::parse(ReadFile(dir / "summary.json"));
        std::vector<std::string> failures = summary["failures"].get<std::vector<std::string>>();
        EXPECT_NE(std::find(failures.begin(), failures.end(), lost), failures.end()) << run.output;
        EXPECT_EQ(summary["next_step"], next);
    }
}
