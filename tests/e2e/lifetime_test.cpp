// The link's life cycle against devices that misbehave: a start that fails
// at once, a device server that is stopped or never answers, a process that
// exits with the link installed, and reads issued after their device was
// released. Each call that once could hang runs under a HangGuard; the
// latencies printed are for the record, not checked.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "e2e_support.h"
#include "link/link.h"
#include "platform/nyst.h"
#include "platform/nyst_backend.h"
#include "support/hang_guard.h"
#include "support/process_wait.h"
#include "support/test_backend.h"

namespace {

using namespace e2e;
using testenv::HangGuard;

LRESULT QuietProc(HWND, UINT, WPARAM, LPARAM) { return 0; }

// orbex-aisim serving one board on a Unix socket in directory, with options,
// until the test ends it. Unlike e2e's ServerDevice it serves host after host.
class Aisim {
public:
    Aisim(const std::string& directory, std::vector<std::string> options) {
        socket_ = directory + "/board.sock";
        output_ = directory + "/aisim.out";
        std::vector<std::string> args = {ORBEX_AISIM, "--listen", "unix:" + socket_};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The server dies with the thread that started it, so that a test
        // process ended by a sanitizer's report leaves no server behind.
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent ||
                ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
                ::_exit(127);
            }
            ::execve(argv[0], argv.data(), environ);
            ::_exit(127);
        }
        if (pid_ <= 0) {
            ADD_FAILURE() << "cannot start " << ORBEX_AISIM;
            return;
        }
        HangGuard::KillOnHang(pid_);
        listening_ = testenv::AwaitFileText(output_, [](const std::string& text) {
            return text.find(" board on ") != std::string::npos;
        });
        if (!listening_) ADD_FAILURE() << "orbex-aisim did not listen:\n" << Output();
    }
    ~Aisim() {
        if (pid_ <= 0) return;
        HangGuard::ForgetOnHang(pid_);
        if (!exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Aisim(const Aisim&) = delete;
    Aisim& operator=(const Aisim&) = delete;

    bool listening() const { return listening_; }
    std::string device() const { return "unix:" + socket_; }
    std::string Output() const { return testenv::ReadFile(output_); }

    // True while the process has not ended (a stopped one still counts).
    bool Running() {
        if (exited_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
        exited_ = true;
        status_ = status;
        return false;
    }
    // Stops the process and waits until it is stopped.
    bool Stop() {
        if (::kill(pid_, SIGSTOP) != 0) return false;
        int status = 0;
        return ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
    }
    void Continue() { ::kill(pid_, SIGCONT); }
    // Asks the server to end (SIGTERM) and waits for it: its exit status.
    int Terminate() {
        if (Running()) {
            ::kill(pid_, SIGTERM);
            HangGuard guard("orbex-aisim ending on SIGTERM");
            ::waitpid(pid_, &status_, 0);
            exited_ = true;
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }

private:
    std::string socket_;
    std::string output_;
    pid_t pid_ = -1;
    bool listening_ = false;
    bool exited_ = false;
    int status_ = 0;
};

// A device server that takes connections and requests and never answers
// one: a board server that has hung. It records each request's op.
class SilentServer {
public:
    // Listens at once; takes connections only from Start (so that a test
    // can fork before any thread exists, with the socket already there).
    explicit SilentServer(const std::string& path) : path_(path) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 8) != 0) {
            ADD_FAILURE() << "cannot listen on " << path << ": " << std::strerror(errno);
        }
    }
    ~SilentServer() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            for (const Peer& peer : peers_) ::shutdown(peer.fd, SHUT_RDWR);
        }
        ::shutdown(listener_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        for (std::thread& t : readers_) t.join();
        for (const Peer& peer : peers_) ::close(peer.fd);
        ::close(listener_);
        ::unlink(path_.c_str());
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    std::string device() const { return "unix:" + path_; }

    void Start() {
        acceptor_ = std::thread([this] {
            for (;;) {
                int fd = ::accept(listener_, nullptr, nullptr);
                if (fd < 0) return;
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_) {
                    ::close(fd);
                    return;
                }
                peers_.push_back({fd, {}, false});
                size_t index = peers_.size() - 1;
                readers_.emplace_back([this, fd, index] { Serve(fd, index); });
                changed_.notify_all();
            }
        });
    }

    // True once some connection has asked for a read (the receive thread
    // is then blocked in it).
    bool WaitForRead() {
        return WaitFor([&] { return CountLocked(0) > 0; });
    }
    // True once count connections have been taken and the host has closed
    // every one of them.
    bool WaitAllClosed(size_t count) {
        return WaitFor([&] {
            return peers_.size() >= count &&
                   std::all_of(peers_.begin(), peers_.end(), [](const Peer& p) { return p.closed; });
        });
    }
    int Connections() {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(peers_.size());
    }
    // Read requests received on all connections so far.
    int Reads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return CountLocked(0);
    }

private:
    struct Peer {
        int fd;
        std::vector<uint32_t> ops;
        bool closed;
    };

    int CountLocked(uint32_t op) const {
        int count = 0;
        for (const Peer& peer : peers_) count += static_cast<int>(std::count(peer.ops.begin(), peer.ops.end(), op));
        return count;
    }

    template <typename Predicate>
    bool WaitFor(Predicate predicate) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, testenv::kHangBound, predicate);
    }

    static bool Receive(int fd, uint8_t* bytes, size_t length) {
        while (length > 0) {
            ssize_t got = ::recv(fd, bytes, length, 0);
            if (got <= 0) return false;
            bytes += got;
            length -= static_cast<size_t>(got);
        }
        return true;
    }

    // Takes each request whole and answers nothing.
    void Serve(int fd, size_t index) {
        uint8_t header[12];
        std::vector<uint8_t> input;
        while (Receive(fd, header, sizeof header)) {
            uint32_t op = header[0] | header[1] << 8 | header[2] << 16 | uint32_t{header[3]} << 24;
            uint32_t inLength = header[4] | header[5] << 8 | header[6] << 16 | uint32_t{header[7]} << 24;
            input.resize(inLength);
            if (inLength > 0 && !Receive(fd, input.data(), inLength)) break;
            std::lock_guard<std::mutex> lock(mutex_);
            peers_[index].ops.push_back(op);
            changed_.notify_all();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        peers_[index].closed = true;
        changed_.notify_all();
    }

    std::string path_;
    int listener_ = -1;
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<Peer> peers_;
    std::vector<std::thread> readers_;
};

// A firmware that boots and then waits, saying nothing, for a command.
void WriteQuietImage(const std::string& path) {
    std::vector<uint8_t> image = orbexsim::BuildImage(orbexsim::Transputer::T800, "wait command 40\n");
    testenv::WriteFile(path, std::string(image.begin(), image.end()));
}

// A run directory (current directory and drive C:, drive D: the sample boot
// files), a window and a box presenter; the link is removed at the end.
class Lifetime : public ::testing::Test {
protected:
    Lifetime() {
        if (chdir(drive_.root().c_str()) != 0) ADD_FAILURE() << "cannot enter " << drive_.root();
        if (!OrbexMapDrive('D', ORBEX_SIM_BOOT_DIR)) ADD_FAILURE() << "cannot map D:";
        window_ = OrbexCreateWindow(&QuietProc, nullptr);
        OrbexSetMainWindow(window_);
    }
    ~Lifetime() override {
        AiInitialise(window_, 0);
        LorqInstallFiler(nullptr, nullptr, 0);
        OrbexSetDevice(nullptr);
        OrbexDestroyWindow(window_);
    }

    void WriteIni(const std::string& text) { testenv::WriteFile(drive_ / "AI.INI", text); }
    std::vector<std::string> BoxTexts() const {
        std::vector<std::string> texts;
        for (const auto& box : presenter_.boxes()) texts.push_back(box.caption + ": " + box.text);
        return texts;
    }

    testenv::DriveC drive_;
    testenv::RecordingPresenter presenter_;
    HWND window_ = nullptr;
    LorqChannel table_[LorqChannelCount] = {};
};

// ---- A start that fails at once ----

// The start installs the link and, a moment later, finds it cannot boot and
// removes it again, while the receive thread may still be connecting: a
// removal in that window once waited for ever on a read the server never
// heard released. Many starts, so that some fall in it.
struct FailedStartCase {
    const char* name;
    std::vector<std::string> aisimOptions;
    const char* bootFile;
    const char* box;
};

const FailedStartCase kFailedStarts[] = {
    {"IdentifyStatusFails", {"--identify-status", "1"}, "D:\\TARVO", "AI Boot: Failed to identify target transputer"},
    {"BootFileForAnotherTransputer", {"--transputer", "t800"}, "D:\\TARVOM",
     "AI Boot: Boot file D:\\TARVOM is incorrect for T425 transputer"},
};

class FailedStart : public Lifetime, public ::testing::WithParamInterface<FailedStartCase> {};

TEST_P(FailedStart, ReturnsPromptlyWithItsBoxAndLeavesTheServerRunning) {
    const FailedStartCase& c = GetParam();
    Aisim server(drive_.root(), c.aisimOptions);
    ASSERT_TRUE(server.listening());
    OrbexSetDevice(server.device().c_str());
    WriteIni(std::string("[Boot]\r\nBootFile=") + c.bootFile + "\r\n");
    constexpr int kStarts = 500;
    std::vector<double> latencies;
    for (int i = 0; i < kStarts; ++i) {
        HangGuard guard("failed start " + std::to_string(i + 1));
        ASSERT_EQ(AiInitialise(window_, 1), 0) << i;
        latencies.push_back(guard.Done());
        std::vector<std::string> boxes = BoxTexts();
        ASSERT_EQ(boxes.size(), static_cast<size_t>(i + 1));
        EXPECT_EQ(boxes.back(), c.box);
        EXPECT_EQ(AiServerIsInstalled(), 0);
        ASSERT_TRUE(server.Running()) << server.Output();
    }
    std::sort(latencies.begin(), latencies.end());
    testenv::RecordLatency("failed start, median", latencies[kStarts / 2]);
    testenv::RecordLatency("failed start, slowest", latencies.back());
    EXPECT_EQ(server.Terminate(), 0) << server.Output();
}

INSTANTIATE_TEST_SUITE_P(Lifetime, FailedStart, ::testing::ValuesIn(kFailedStarts),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A device server that is stopped or never answers ----

TEST_F(Lifetime, RemovalFromAStoppedServerReturnsAndTheServerServesAgain) {
    WriteQuietImage(drive_ / "QUIET8.TP");
    WriteIni("[Boot]\r\nBootFile=QUIET\r\n");
    Aisim server(drive_.root(), {"--reply-timeout", "0"});
    ASSERT_TRUE(server.listening());
    OrbexSetDevice(server.device().c_str());
    ASSERT_EQ(AiInitialise(window_, 1), 1) << ::testing::PrintToString(BoxTexts());
    ASSERT_EQ(AiServerIsInstalled(), 1);

    ASSERT_TRUE(server.Stop());
    {
        HangGuard guard("removal from a stopped server");
        EXPECT_EQ(AiInitialise(window_, 0), 1);
        testenv::RecordLatency("removal, server stopped", guard.Done());
    }
    EXPECT_EQ(AiServerIsInstalled(), 0);
    server.Continue();

    // The server took the broken-off host as gone and serves the next one.
    {
        HangGuard guard("start after the server went on");
        ASSERT_EQ(AiInitialise(window_, 1), 1) << ::testing::PrintToString(BoxTexts()) << server.Output();
    }
    EXPECT_EQ(AiServerIsInstalled(), 1);
    {
        HangGuard guard("removal from the server going on");
        EXPECT_EQ(AiInitialise(window_, 0), 1);
        testenv::RecordLatency("removal, server answering", guard.Done());
    }
    EXPECT_EQ(server.Terminate(), 0) << server.Output();
}

// The start's reset waits for the reply time-out (shortened here), which
// breaks the connection; the identify then reads as a T800 and the boot's
// first block is refused until the write time-out (Timeout=1). The removal that
// ends the failed start must not then wait on the server as well.
TEST_F(Lifetime, StartAgainstAServerThatNeverAnswersReturns) {
    SilentServer server(drive_ / "silent.sock");
    server.Start();
    OrbexSetDevice(server.device().c_str());
    plat::SetSocketReplyTimeout(200);
    WriteIni("[Options]\r\nTimeout=1\r\n[Boot]\r\nBootFile=D:\\TARVO\r\n");
    {
        HangGuard guard("start against a silent server");
        EXPECT_EQ(AiInitialise(window_, 1), 0);
        testenv::RecordLatency("failed start, silent server (reply time-out 200 ms, Timeout=1)",
                               guard.Done());
    }
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{"AI Boot: Failed to download block"});
    EXPECT_EQ(AiServerIsInstalled(), 0);
    EXPECT_TRUE(server.WaitAllClosed(2));
    EXPECT_EQ(server.Connections(), 2);
}

TEST_F(Lifetime, RemovalFromAServerThatNeverAnswersReturns) {
    SilentServer server(drive_ / "silent.sock");
    server.Start();
    OrbexSetDevice(server.device().c_str());
    {
        HangGuard guard("installation on a silent server");
        ASSERT_EQ(LorqInstallFiler(window_, table_, 0), 1);
    }
    ASSERT_TRUE(server.WaitForRead());  // the receive thread is blocked in its first read
    {
        HangGuard guard("removal from a silent server");
        EXPECT_EQ(LorqInstallFiler(nullptr, nullptr, 0), 1);
        testenv::RecordLatency("removal, silent server", guard.Done());
    }
    EXPECT_EQ(lorq::Device(), nullptr);
    EXPECT_TRUE(server.WaitAllClosed(2));
    EXPECT_EQ(server.Connections(), 2);
}

// ---- Exit with the link installed ----

// The child process installs the link and exits without removing it; the
// exit must end the receive thread, whatever it is blocked in.
enum class Installed { StartedOnSim, OnSilentServer, ReadBlockedOnTestBoard };

std::string InstalledName(const ::testing::TestParamInfo<Installed>& info) {
    switch (info.param) {
        case Installed::StartedOnSim: return "StartedOnSim";
        case Installed::OnSilentServer: return "OnSilentServer";
        case Installed::ReadBlockedOnTestBoard: return "ReadBlockedOnTestBoard";
    }
    return "?";
}

class ExitWithLinkInstalled : public ::testing::TestWithParam<Installed> {};

// Exit codes of a child that could not get as far as the exit under test.
constexpr int kChildSetupFailed = 90;
constexpr int kChildInstallFailed = 91;

// The child: installs as told, says so on ready, waits for go, then exits
// with the link installed. Never returns.
[[noreturn]] void InstallAndExit(Installed how, const std::string& directory, const std::string& silentDevice,
                                 int ready, int go) {
    if (chdir(directory.c_str()) != 0 || !OrbexMapDrive('D', ORBEX_SIM_BOOT_DIR)) _exit(kChildSetupFailed);
    static testenv::RecordingPresenter* presenter = new testenv::RecordingPresenter;
    (void)presenter;
    HWND window = OrbexCreateWindow(&QuietProc, nullptr);
    OrbexSetMainWindow(window);
    static LorqChannel table[LorqChannelCount] = {};
    switch (how) {
        case Installed::StartedOnSim:
            orbexsim::RegisterSimBackend();
            OrbexSetDevice("sim");
            testenv::WriteFile(directory + "/AI.INI", "[Boot]\r\nBootFile=D:\\TARVO\r\n");
            if (AiInitialise(window, 1) != 1) _exit(kChildInstallFailed);
            break;
        case Installed::OnSilentServer:
            OrbexSetDevice(silentDevice.c_str());
            if (LorqInstallFiler(window, table, 0) != 1) _exit(kChildInstallFailed);
            break;
        case Installed::ReadBlockedOnTestBoard: {
            static testbackend::TestBoard* board = new testbackend::TestBoard;
            if (LorqInstallFiler(window, table, 0) != 1 || !board->WaitUntilReadBlocked())
                _exit(kChildInstallFailed);
            break;
        }
    }
    char byte = 'r';
    if (write(ready, &byte, 1) != 1 || read(go, &byte, 1) != 1) _exit(kChildSetupFailed);
    exit(0);
}

// The forked child, killed and reaped if the test leaves it early.
struct ChildProcess {
    pid_t pid = -1;
    ~ChildProcess() {
        if (pid <= 0) return;
        HangGuard::ForgetOnHang(pid);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

TEST_P(ExitWithLinkInstalled, ExitEndsTheReceiveThreadAndTheProcess) {
    // Forked first, before any thread exists in this process; nothing made
    // before the fork starts one.
    testenv::TempDir directory;
    SilentServer silent(directory / "silent.sock");
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    ChildProcess child;
    child.pid = fork();
    ASSERT_GE(child.pid, 0);
    if (child.pid == 0) {
        close(ready[0]);
        close(go[1]);
        InstallAndExit(GetParam(), directory.path(), silent.device(), ready[1], go[0]);
    }
    close(ready[1]);
    close(go[0]);
    HangGuard::KillOnHang(child.pid);
    silent.Start();
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0));
    ASSERT_GE(pidfd, 0) << std::strerror(errno);

    char byte = 0;
    {
        HangGuard guard("the child's installation");
        ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the child ended before it installed the link";
    }
    if (GetParam() == Installed::OnSilentServer) {
        ASSERT_TRUE(silent.WaitForRead());  // its receive thread is blocked in a read
    }
    auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(write(go[1], &byte, 1), 1);
    pollfd ended{pidfd, POLLIN, 0};
    int polled = poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(testenv::kHangBound).count()));
    double exitMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
    close(pidfd);
    close(ready[0]);
    close(go[1]);
    ASSERT_EQ(polled, 1) << "the process did not end within " << testenv::kHangBound.count() << " s of exit(0)";
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    HangGuard::ForgetOnHang(child.pid);
    child.pid = -1;
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    testenv::RecordLatency("exit with the link installed", exitMs);
}

INSTANTIATE_TEST_SUITE_P(Lifetime, ExitWithLinkInstalled,
                         ::testing::Values(Installed::StartedOnSim, Installed::OnSilentServer,
                                           Installed::ReadBlockedOnTestBoard),
                         InstalledName);

// ---- A read after its device's release ----

// One connection releases the device; a read issued afterwards on another
// fails with 55 at once, and so does every later one, without the device
// seeing any of them, whether or not the device itself remembers the
// release (the sim board does, once; a silent server never hears it).
enum class Released { Sim, UnixSocket };

std::string ReleasedName(const ::testing::TestParamInfo<Released>& info) {
    return info.param == Released::Sim ? "Sim" : "UnixSocket";
}

class ReadAfterRelease : public ::testing::TestWithParam<Released> {
protected:
    ~ReadAfterRelease() override { OrbexSetDevice(nullptr); }
    testenv::TempDir directory_;
};

TEST_P(ReadAfterRelease, FailsWith55AtOnceWithoutTheDevice) {
    std::unique_ptr<SilentServer> silent;
    constexpr uint32_t kMarker = 1117;
    if (GetParam() == Released::Sim) {
        orbexsim::RegisterSimBackend();
        OrbexSetDevice("sim");
        // The board's next read fails with this code: a read that reaches the
        // board takes it.
        orbexsim::InProcessBoard().FailNextRead(kMarker);
    } else {
        silent = std::make_unique<SilentServer>(directory_ / "silent.sock");
        silent->Start();
        OrbexSetDevice(silent->device().c_str());
        plat::SetSocketReplyTimeout(200);  // the release gets no answer
    }
    plat::NystHandle* releaser = plat::NystOpen();
    plat::NystHandle* reader = plat::NystOpen();
    ASSERT_NE(releaser, nullptr);
    ASSERT_NE(reader, nullptr);
    {
        HangGuard guard("the release");
        plat::NystRelease(releaser);
    }
    for (int read = 1; read <= 2; ++read) {
        HangGuard guard("read " + std::to_string(read) + " after the release");
        uint8_t header[4];
        EXPECT_EQ(plat::NystRead(reader, header, sizeof header), 0) << read;
        EXPECT_EQ(plat::NystLastError(), plat::NystErrorDevNotExist) << read;
        testenv::RecordLatency("read " + std::to_string(read) + " after the release", guard.Done());
    }

    if (GetParam() == Released::Sim) {
        // The failure is still waiting for the first read to reach the board.
        plat::NystHandle* later = plat::NystOpen();
        ASSERT_NE(later, nullptr);
        uint8_t header[4];
        {
            HangGuard guard("a read on a connection opened after the release");
            EXPECT_EQ(plat::NystRead(later, header, sizeof header), 0);
        }
        EXPECT_EQ(plat::NystLastError(), kMarker);
        plat::NystClose(later);
    }
    plat::NystClose(reader);
    plat::NystClose(releaser);
    if (silent) {
        ASSERT_TRUE(silent->WaitAllClosed(2));
        EXPECT_EQ(silent->Reads(), 0);
        EXPECT_EQ(silent->Connections(), 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Lifetime, ReadAfterRelease, ::testing::Values(Released::Sim, Released::UnixSocket),
                         ReleasedName);

}  // namespace
