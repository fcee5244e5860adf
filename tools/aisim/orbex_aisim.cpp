// orbex-aisim: serves one simulated AI board to one host at a time over a Unix
// or TCP socket (the wire format of docs/wire-format.md), printing what the
// firmware does and every mismatch it finds in what the host sends.
//
//   orbex-aisim --listen unix:PATH|tcp:HOST:PORT [--transputer t800|t425|other]
//               [--log FILE] [--once] [--allow-remote] [--identify-status N]
//               [--reply-timeout SECONDS]
//
// Exit status: 0 when no mismatch was recorded; 1 as soon as a host
// disconnects after a mismatch (or at the end of --once, or on SIGINT/SIGTERM,
// when one was recorded); 2 for a usage or listening error.
#include <CLI/CLI.hpp>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "common/cli.h"
#include "device_server.h"
#include "orbex_sim.h"

namespace {

// SIGINT and SIGTERM are blocked in every thread and taken by one thread of
// their own (sigwait), which stops the server: no handler can run while the
// server is being destroyed.
sigset_t StopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

}  // namespace

int main(int argc, char** argv) {
    // Blocked before any thread starts, so that every thread inherits it.
    const sigset_t stopSignals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    CLI::App app{"The simulated AI board as a device server."};
    std::string listen;
    std::string transputer = "t800";
    std::string logFile;
    bool once = false;
    bool allowRemote = false;
    int identifyStatus = 0;
    int replyTimeout = 30;
    app.add_option("-l,--listen", listen, "unix:PATH or tcp:HOST:PORT")->required();
    app.add_option("-t,--transputer", transputer, "the board's transputer: t800, t425 or other")
        ->check(tools::TransputerKind)
        ->capture_default_str();
    app.add_option("--log", logFile, "also append the board's log to FILE");
    app.add_flag("--once", once, "exit when the first host disconnects");
    app.add_flag("--allow-remote", allowRemote, "listen on a TCP address that is not a loopback address");
    app.add_option("--identify-status", identifyStatus, "byte 1 of the identify answer (any of 0x7F fails)")
        ->check(CLI::Range(0, 255));
    app.add_option("--reply-timeout", replyTimeout, "seconds the firmware waits for each answer (0: for ever)")
        ->check(CLI::Range(0, 86400))
        ->capture_default_str();
    tools::AddVersion(app, tools::VersionText("orbex-aisim"));
    if (int status = tools::ParseCommandLine(app, "orbex-aisim", argc, argv); status >= 0) return status;

    auto kind = orbexsim::TransputerFromName(transputer);
    if (!kind) {
        std::cerr << "orbex-aisim: unknown transputer '" << transputer << "' (t800, t425 or other)\n";
        return 2;
    }
    ::umask(077);  // the socket and the log are the user's alone

    std::mutex outputMutex;
    auto print = [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(outputMutex);
        std::fprintf(stdout, "%s\n", line.c_str());
        std::fflush(stdout);
    };

    orbexsim::Board board(*kind);
    board.SetIdentifyStatus(static_cast<uint8_t>(identifyStatus));
    board.SetReplyTimeout(std::chrono::seconds(replyTimeout));
    board.SetLogSink(print);
    if (!logFile.empty()) board.SetLogFile(logFile);

    orbexsim::DeviceServer server(board);
    server.SetLog([&](const std::string& line) { print("aisim: " + line); });
    std::string error;
    if (!server.Listen(listen, allowRemote, error)) {
        std::cerr << "orbex-aisim: " << error << "\n";
        return 2;
    }
    std::atomic<bool> failed{false};
    server.OnDisconnect([&] {
        size_t count = board.Mismatches().size();
        print("aisim: " + std::to_string(count) + (count == 1 ? " mismatch" : " mismatches") + " recorded");
        if (count != 0) {
            failed = true;
            server.Stop();
        }
    });

    signal(SIGPIPE, SIG_IGN);
    std::atomic<bool> served{false};
    std::thread stopper([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        if (!served.load()) server.Stop();
    });

    print("aisim: serving a " + std::string(orbexsim::TransputerName(*kind)) + " board on " + server.address());
    server.Serve(once);
    served.store(true);
    pthread_kill(stopper.native_handle(), SIGTERM);  // ends the stopper's wait
    stopper.join();
    return failed || !board.Mismatches().empty() ? 1 : 0;
}
