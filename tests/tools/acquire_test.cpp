// orbex-acquire run as a user runs it, on the simulated AI in a temporary run
// directory: its exit status, its summary and JSON, a failing write, a failing
// boot, and orbex-decode on the capture of a small fixed run (a golden file).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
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

// Runs orbex-acquire in dir with the given arguments and extra environment,
// without the device and drive settings of the test's own environment.
Outcome RunAcquire(const std::string& dir, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env = {}) {
    std::string log = dir + "/acquire.out";
    pid_t child = fork();
    if (child == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        for (const char* name : {"ORBEX_DEVICE", "ORBEX_CAPTURE", "ORBEX_DRIVE_C", "ORBEX_SIM_TRANSPUTER"}) unsetenv(name);
        for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char*> argv{const_cast<char*>(ORBEX_ACQUIRE)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(ORBEX_ACQUIRE, argv.data());
        _exit(127);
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
    // Left out: the end of the receive thread (its failed read and the release
    // race each other) and the record count, which the lock calls of the timer
    // ticks make vary.
    std::string text;
    for (const std::string& line : result.lines) {
        if (line.find("read failed: error 55") != std::string::npos || line == "==  release") continue;
        size_t counts = line.find(" records; ");
        if (counts != std::string::npos) {
            std::string rest = line.substr(counts + 10);
            text += rest.substr(0, rest.rfind("; ")) + "\n";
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
