// The device server: one simulated board served over a Unix or TCP stream
// socket with the wire format of docs/wire-format.md. Every accepted
// connection is one driver connection to the board, served by a thread of its
// own. A host is the set of connections open at one time; once its last
// connection closes the host has disconnected.
//
// Safe defaults: a Unix socket is created with mode 0600 and an existing file
// that is not a stale socket is never removed; TCP listens only on loopback
// addresses unless remote hosts are allowed; while a host is connected over a
// Unix socket, connections from any other process are refused.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orbex_sim.h"

namespace orbexsim {

class DeviceServer {
public:
    explicit DeviceServer(Board& board);
    ~DeviceServer();
    DeviceServer(const DeviceServer&) = delete;
    DeviceServer& operator=(const DeviceServer&) = delete;

    // Server messages (connections, refusals, disconnects); board lines go to
    // the board's own sink. Called from the server's threads.
    void SetLog(std::function<void(const std::string&)> log);
    // Called on a server thread when a host's last connection has closed.
    void OnDisconnect(std::function<void()> handler);

    // "unix:PATH" or "tcp:HOST:PORT" (port 0 picks a free one). False with
    // error set when the address cannot be served.
    bool Listen(const std::string& address, bool allowRemote, std::string& error);
    // The address being served, with the port chosen for tcp:HOST:0.
    std::string address() const { return bound_; }

    // Serves until Stop(), or with once until the first host has disconnected.
    void Serve(bool once);
    // Ends Serve from any thread (async-signal-safe: it writes a pipe).
    void Stop();

private:
    // The two transports: a Unix socket at path (a stale socket of an earlier
    // server is replaced, a live one or another file is left alone), and TCP
    // at HOST:PORT (loopback only unless allowRemote).
    bool ListenUnix(const std::string& path, std::string& error);
    bool ListenTcp(const std::string& hostAndPort, bool allowRemote, std::string& error);
    struct Client;
    void Accept();
    void ServeClient(std::shared_ptr<Client> client);
    bool ServeRequest(Client& client);
    void ClientDone(const std::shared_ptr<Client>& client);
    void DropAll();
    void Say(const std::string& line);

    Board& board_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::string bound_;
    std::string unixPath_;  // removed again at the end
    std::atomic<bool> once_{false};

    std::mutex m_;
    std::function<void(const std::string&)> log_;
    std::function<void()> onDisconnect_;
    std::set<std::shared_ptr<Client>> clients_;
    std::vector<std::pair<std::shared_ptr<Client>, std::thread>> threads_;
    long hostPid_ = 0;  // the process connected over a Unix socket, 0 when none
};

}  // namespace orbexsim
