// End-to-end runs: the real library, started through AiInitialise with an
// AI.INI in a temporary directory, against the simulated AI, either in this
// process ("sim") or in an orbex-aisim process over a Unix socket.
//
// A run directory is the current directory (AI.INI) and drive C: (the logs and
// the files the firmware writes); drive D: is the build's boot directory.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "image.h"
#include "orbex32.h"
#include "orbex_host.h"
#include "orbex_sim.h"
#include "script.h"
#include "support/process_wait.h"
#include "support/test_env.h"

extern char** environ;

namespace e2e {

using namespace std::chrono_literals;

// Where the simulator's side of a run lives.
class Device {
public:
    virtual ~Device() = default;
    virtual std::string name() const = 0;
    // The board's log so far (the server's output for orbex-aisim).
    virtual std::vector<std::string> Log() = 0;
    virtual std::vector<std::string> Mismatches() = 0;
    // Called after the host has let go of the device: the server's exit
    // status, 0 when no mismatch was recorded and 1 otherwise.
    virtual int Finish() { return Mismatches().empty() ? 0 : 1; }
};

class InProcessDevice : public Device {
public:
    explicit InProcessDevice(orbexsim::Transputer kind) : board_(orbexsim::InProcessBoard()) {
        orbexsim::RegisterSimBackend();
        board_.SetTransputer(kind);
        board_.SetReplyTimeout(20s);
        board_.ClearMismatches();
    }
    std::string name() const override { return "sim"; }
    std::vector<std::string> Log() override { return board_.Log(); }
    std::vector<std::string> Mismatches() override { return board_.Mismatches(); }
    orbexsim::Board& board() { return board_; }

private:
    orbexsim::Board& board_;
};

// orbex-aisim in a child process, serving one host on a Unix socket in
// directory, or with tcp on a loopback port of its choosing.
class ServerDevice : public Device {
public:
    ServerDevice(orbexsim::Transputer kind, const std::string& directory, bool tcp = false) {
        output_ = directory + "/aisim.out";
        std::string listen = tcp ? "tcp:127.0.0.1:0" : "unix:" + directory + "/board.sock";
        std::string transputer = kind == orbexsim::Transputer::T800   ? "t800"
                                 : kind == orbexsim::Transputer::T425 ? "t425"
                                                                      : "other";
        std::vector<std::string> args = {ORBEX_AISIM, "--listen", listen, "--transputer", transputer, "--once"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << ORBEX_AISIM;
            pid_ = -1;
            return;
        }
        // "aisim: serving a T800 board on ADDRESS" once it listens.
        testenv::AwaitFileText(output_, [this](const std::string& text) {
            size_t at = text.find(" board on ");
            size_t end = text.find('\n', at);
            if (at != std::string::npos && end != std::string::npos) address_ = text.substr(at + 10, end - at - 10);
            return !address_.empty();
        });
        if (address_.empty()) ADD_FAILURE() << "orbex-aisim did not listen:\n" << Output();
    }
    ~ServerDevice() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::string name() const override { return address_; }
    std::string Output() const { return testenv::ReadFile(output_); }
    std::vector<std::string> Log() override { return testenv::SplitLines(Output()); }
    std::vector<std::string> Mismatches() override {
        std::vector<std::string> found;
        for (const std::string& line : Log()) {
            if (line.find("MISMATCH: ") != std::string::npos) found.push_back(line);
        }
        return found;
    }
    int Finish() override {
        if (pid_ <= 0) return -1;
        int status = 0;
        if (testenv::AwaitExit(pid_, &status, 10s)) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        ADD_FAILURE() << "orbex-aisim did not exit after the host disconnected:\n" << Output();
        return -1;
    }

private:
    std::string address_;
    std::string output_;
    pid_t pid_ = -1;
};

enum class Where { InProcess, UnixSocket, Tcp };

inline std::string WhereName(const ::testing::TestParamInfo<Where>& info) {
    switch (info.param) {
        case Where::InProcess: return "InProcess";
        case Where::UnixSocket: return "UnixSocket";
        case Where::Tcp: return "Tcp";
    }
    return "?";
}

struct Message {
    UINT message;
    WPARAM wParam;
    AiResponseRecord record;
};

// One run: the directory, the device, a window that records the library's
// messages, and a presenter that records its boxes.
class HostRun {
public:
    HostRun(Where where, orbexsim::Transputer kind) {
        if (chdir(drive_.root().c_str()) != 0) ADD_FAILURE() << "cannot enter " << drive_.root();
        if (!OrbexMapDrive('D', ORBEX_SIM_BOOT_DIR)) ADD_FAILURE() << "cannot map D: to " << ORBEX_SIM_BOOT_DIR;
        if (where == Where::InProcess) {
            device_ = std::make_unique<InProcessDevice>(kind);
        } else {
            device_ = std::make_unique<ServerDevice>(kind, drive_.root(), where == Where::Tcp);
        }
        OrbexSetDevice(device_->name().c_str());
        window_ = OrbexCreateWindow(&HostRun::Proc, this);
        OrbexSetMainWindow(window_);
    }
    ~HostRun() {
        AiRemoveControlEventProc();
        AiInitialise(window_, 0);
        AiEngConInitialise(window_, 0, nullptr);
        OrbexSetDevice(nullptr);
    }

    void WriteIni(const std::string& text) { testenv::WriteFile(drive_ / "AI.INI", text); }
    std::string Path(const std::string& name) const { return drive_ / name; }
    Device& device() { return *device_; }
    orbexsim::Board* board() {
        auto* inProcess = dynamic_cast<InProcessDevice*>(device_.get());
        return inProcess != nullptr ? &inProcess->board() : nullptr;
    }
    HWND window() const { return window_; }
    testenv::RecordingPresenter& presenter() { return presenter_; }

    // Pumps the application's messages until done() or the limit.
    bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            OrbexPumpMessages(10);
        }
        return true;
    }
    bool WaitForBoardLog(const std::string& text, std::chrono::milliseconds limit = 30s) {
        return PumpUntil([&] { return HasLine(device_->Log(), text); }, limit);
    }
    bool WaitFinished(std::chrono::milliseconds limit = 30s) {
        return WaitForBoardLog("the firmware has finished", limit);
    }

    std::vector<Message> Messages() const { return messages_; }
    std::vector<WPARAM> Alerts() const {
        std::vector<WPARAM> alerts;
        for (const Message& m : messages_) {
            if (m.message == AiMsgAlert) alerts.push_back(m.wParam);
        }
        return alerts;
    }
    // The response to command, once it has come.
    bool WaitResponse(int command, AiResponseRecord& record, std::chrono::milliseconds limit = 20s) {
        size_t seen = 0;
        return PumpUntil(
            [&] {
                for (; seen < messages_.size(); ++seen) {
                    const Message& m = messages_[seen];
                    if (m.message == AiMsgResponse && m.wParam == static_cast<WPARAM>(command)) {
                        record = m.record;
                        return true;
                    }
                }
                return false;
            },
            limit);
    }

    std::vector<std::string> ErrorLog() const { return Texts(testenv::LogLines(drive_ / "AiError.Log")); }
    std::vector<std::string> TraceLog() const { return Texts(testenv::LogLines(drive_ / "AiTrace.Log")); }

    static bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
        for (const std::string& line : lines) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    static std::string Joined(const std::vector<std::string>& lines) {
        std::string all;
        for (const std::string& line : lines) all += line + "\n";
        return all;
    }

private:
    static std::vector<std::string> Texts(const std::vector<std::string>& lines) {
        std::vector<std::string> texts;
        for (const std::string& line : lines) texts.push_back(testenv::LogText(line));
        return texts;
    }
    static LRESULT Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        auto* run = static_cast<HostRun*>(OrbexGetWindowUserData(window));
        if (run == nullptr || (message != AiMsgAlert && message != AiMsgResponse)) return 0;
        Message m{message, wParam, {0, 0}};
        if (message == AiMsgResponse && lParam != 0) m.record = OrbexReadResponseRecord(lParam);
        run->messages_.push_back(m);
        return 0;
    }

    testenv::DriveC drive_;
    testenv::RecordingPresenter presenter_;
    std::unique_ptr<Device> device_;
    HWND window_ = nullptr;
    std::vector<Message> messages_;
};

// The reproducible data of a firmware write: byte i is PatternByte(seed, from + i).
inline std::string Pattern(int seed, size_t size, uint64_t from = 0) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(orbexsim::PatternByte(seed, from + i));
    return data;
}

}  // namespace e2e
