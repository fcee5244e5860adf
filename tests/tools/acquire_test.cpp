// orbex-acquire run as a user runs it, on the simulated AI in a temporary run
// directory: its exit status, its summary and JSON, a failing write, a failing
// boot, and orbex-decode on the capture of a small fixed run (a golden file).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "decode.h"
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
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ADD_FAILURE() << "orbex-acquire did not end";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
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

// ---- A small JSON reader, enough to check the summary ----

struct Json;
using JsonObject = std::map<std::string, Json>;
using JsonArray = std::vector<Json>;
struct Json {
    std::variant<std::nullptr_t, bool, double, std::string, JsonArray, JsonObject> value;
    const Json& operator[](const std::string& key) const { return std::get<JsonObject>(value).at(key); }
    const Json& operator[](size_t i) const { return std::get<JsonArray>(value).at(i); }
    size_t size() const { return std::get<JsonArray>(value).size(); }
    const std::string& str() const { return std::get<std::string>(value); }
    double num() const { return std::get<double>(value); }
    bool boolean() const { return std::get<bool>(value); }
};

class JsonReader {
public:
    explicit JsonReader(const std::string& text) : s_(text) {}
    // Throws std::runtime_error on anything that is not one whole JSON value.
    Json ReadAll() {
        Json value = Value();
        Blanks();
        if (at_ != s_.size()) Fail("trailing text");
        return value;
    }

private:
    [[noreturn]] void Fail(const char* what) { throw std::runtime_error(std::string(what) + " at " + std::to_string(at_)); }
    void Blanks() {
        while (at_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[at_]))) ++at_;
    }
    bool Take(char c) {
        Blanks();
        if (at_ < s_.size() && s_[at_] == c) return ++at_, true;
        return false;
    }
    void Need(char c) {
        if (!Take(c)) Fail("unexpected character");
    }
    Json Value() {
        Blanks();
        if (at_ >= s_.size()) Fail("end of text");
        char c = s_[at_];
        if (c == '{') return Object();
        if (c == '[') return Array();
        if (c == '"') return Json{String()};
        for (auto [word, value] : {std::pair<const char*, Json>{"true", Json{true}}, {"false", Json{false}}, {"null", Json{nullptr}}}) {
            if (s_.compare(at_, std::strlen(word), word) == 0) {
                at_ += std::strlen(word);
                return value;
            }
        }
        size_t used = 0;
        double number = std::stod(s_.substr(at_), &used);
        at_ += used;
        return Json{number};
    }
    Json Object() {
        Need('{');
        JsonObject object;
        if (Take('}')) return Json{object};
        do {
            Blanks();
            std::string key = String();
            Need(':');
            object[key] = Value();
        } while (Take(','));
        Need('}');
        return Json{object};
    }
    Json Array() {
        Need('[');
        JsonArray array;
        if (Take(']')) return Json{array};
        do array.push_back(Value());
        while (Take(','));
        Need(']');
        return Json{array};
    }
    std::string String() {
        if (at_ >= s_.size() || s_[at_] != '"') Fail("string expected");
        ++at_;
        std::string out;
        while (at_ < s_.size() && s_[at_] != '"') {
            char c = s_[at_++];
            if (static_cast<unsigned char>(c) < 0x20) Fail("control character in string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= s_.size()) Fail("cut escape");
            char e = s_[at_++];
            switch (e) {
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                case 'u':
                    if (at_ + 4 > s_.size()) Fail("cut escape");
                    out += static_cast<char>(std::stoi(s_.substr(at_, 4), nullptr, 16));
                    at_ += 4;
                    break;
                default: out += e;
            }
        }
        Need('"');
        return out;
    }
    const std::string& s_;
    size_t at_ = 0;
};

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

    Json summary = JsonReader(ReadFile(dir / "summary.json")).ReadAll();
    EXPECT_TRUE(summary["ok"].boolean());
    EXPECT_TRUE(summary["boot"]["ok"].boolean());
    ASSERT_EQ(summary["files"].size(), 1u);
    const Json& file = summary["files"][0];
    std::string path = file["path"].str();
    ASSERT_TRUE(FileExists(path)) << path;
    EXPECT_EQ(static_cast<size_t>(file["size"].num()), ReadFile(path).size());
    std::string digest = Sha256Sum(path);
    ASSERT_EQ(digest.size(), 64u);
    EXPECT_EQ(file["sha256"].str(), digest);
    // The printed summary carries the same line.
    std::string listed = file["name"].str() + "  " + std::to_string(ReadFile(path).size()) + " bytes  sha256 " + digest;
    EXPECT_NE(run.output.find(listed), std::string::npos) << run.output;
    ASSERT_EQ(summary["commands"].size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(summary["commands"][i]["status"].num(), 0) << i;
    EXPECT_EQ(summary["commands"][2]["number"].num(), 29);
    EXPECT_EQ(summary["simulator"]["mismatches"].size(), 0u);
    EXPECT_NE(run.output.find("Result: ok"), std::string::npos);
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
    Json summary = JsonReader(ReadFile(dir / "summary.json")).ReadAll();
    EXPECT_FALSE(summary["ok"].boolean());
    ASSERT_EQ(summary["alerts"].size(), 1u);
    EXPECT_EQ(summary["alerts"][0]["type"].num(), 3);
}

TEST(Acquire, FailedBootEndsNonzeroWithTheBootMessage) {
    TempDir dir;
    WriteFile(dir / "AI.INI", "[Boot]\nBootFile=NOSUCH\n");
    Outcome run = RunAcquire(dir.path(), {"--run-dir", "."});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("[AI Boot] Failed to open boot file NOSUCH8.TP"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("boot: FAILED"), std::string::npos) << run.output;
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
        Json summary = JsonReader(ReadFile(dir / "summary.json")).ReadAll();
        ASSERT_EQ(summary["failures"].size(), 1u);
        EXPECT_EQ(summary["failures"][0].str(), "the device cannot be opened: " + c.said + " (is orbex-aisim running?)");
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
