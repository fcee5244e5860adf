// The device server: sockets, the request/reply loop of each connection, and
// the bookkeeping of the connected host.
#include "device_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orbexsim {

namespace {

constexpr uint32_t kOpRead = 0;
constexpr uint32_t kLargestInput = 65535;      // a write carries at most a 16-bit count
constexpr uint32_t kLargestRead = 65536;       // a 16-bit length and the checksum byte
// Bounds how long the thread of a vanished host stays in a pending read: ServeRequest looks at the
// socket after each such interval.
constexpr auto kHangupCheck = std::chrono::milliseconds(100);

// Words travel low byte first whatever the machine's own order: the bytes 10 27 00 00 read as
// 0x2710, which is 10000.
uint32_t GetWord(const uint8_t* at) {
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

void PutWord(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

bool ReceiveAll(int fd, uint8_t* bytes, size_t length) {
    while (length > 0) {
        ssize_t got = ::recv(fd, bytes, length, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

bool SendAll(int fd, const uint8_t* bytes, size_t length) {
    while (length > 0) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which by default ends the whole process.
        ssize_t sent = ::send(fd, bytes, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

// True when the peer has closed its end (or sent something while a read is
// pending, which the strict request/reply protocol does not allow).
bool PeerGone(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Covers every IPv4 address whose first byte is 127, the IPv6 loopback address, and IPv4 loopback
// in its mapped IPv6 form, where the IPv4 address starts at byte 12.
bool IsLoopback(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
        return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

// One accepted connection, shared by clients_, threads_ and its own thread. The serving thread
// alone uses in and out, which keep their storage from one request to the next.
struct DeviceServer::Client {
    int fd = -1;
    Connection* connection = nullptr;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
    std::atomic<bool> done{false};  // its thread has finished with it
};

DeviceServer::DeviceServer(Board& board) : board_(board) {
    // Non-blocking, so that Stop cannot hang on a full pipe. Where no pipe can be made both ends
    // are -1, which poll skips.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    board_.SetDropHook([this] { DropAll(); });
}

DeviceServer::~DeviceServer() {
    // The hook captures this, so it is taken out first. Stop and DropAll then make the loops
    // return before the threads are joined, and the joins happen without m_, which each thread
    // still needs in ClientDone.
    board_.SetDropHook(nullptr);
    Stop();
    DropAll();
    std::vector<std::pair<std::shared_ptr<Client>, std::thread>> threads;
    {
        std::lock_guard<std::mutex> lock(m_);
        threads.swap(threads_);
    }
    for (auto& t : threads) t.second.join();
    if (listener_ >= 0) ::close(listener_);
    if (!unixPath_.empty()) ::unlink(unixPath_.c_str());
    for (int fd : wake_) {
        if (fd >= 0) ::close(fd);
    }
}

void DeviceServer::SetLog(std::function<void(const std::string&)> log) {
    std::lock_guard<std::mutex> lock(m_);
    log_ = std::move(log);
}

void DeviceServer::OnDisconnect(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(m_);
    onDisconnect_ = std::move(handler);
}

void DeviceServer::Say(const std::string& line) {
    // The callback is copied under the lock and called outside it, so it may call SetLog itself.
    // The mutex is not recursive: callers must have released it.
    std::function<void(const std::string&)> log;
    {
        std::lock_guard<std::mutex> lock(m_);
        log = log_;
    }
    if (log) log(line);
}

bool DeviceServer::Listen(const std::string& address, bool allowRemote, std::string& error) {
    if (address.rfind("unix:", 0) == 0) return ListenUnix(address.substr(5), error);
    if (address.rfind("tcp:", 0) == 0) return ListenTcp(address.substr(4), allowRemote, error);
    error = "the address must be unix:PATH or tcp:HOST:PORT";
    return false;
}

bool DeviceServer::ListenUnix(const std::string& path, std::string& error) {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof un.sun_path) {
        error = "the socket path must be 1 to " + std::to_string(sizeof un.sun_path - 1) + " bytes long";
        return false;
    }
    std::memcpy(un.sun_path, path.c_str(), path.size() + 1);
    struct stat st;
    // lstat does not follow symbolic links, so a link at the path counts as something other than a
    // socket and is refused.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = path + " exists and is not a socket; it is left alone";
            return false;
        }
        // A socket file outlives its process, but connect succeeds only while someone listens on
        // it. That tells a live server from a leftover.
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&un), sizeof un) == 0;
        if (probe >= 0) ::close(probe);
        if (live) {
            error = "another server listens on " + path;
            return false;
        }
        ::unlink(path.c_str());  // a stale socket of an earlier server
    }
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) {
        error = Errno("cannot bind " + path);
        return false;
    }
    // Set as soon as bind has made the file, so the destructor removes it even when listen fails.
    // The mode is set before listen because no client can connect until then.
    unixPath_ = path;
    ::chmod(path.c_str(), 0600);
    if (::listen(listener_, 8) != 0) {
        error = Errno("cannot listen on " + path);
        return false;
    }
    bound_ = "unix:" + path;
    return true;
}

bool DeviceServer::ListenTcp(const std::string& rest, bool allowRemote, std::string& error) {
    size_t colon = rest.rfind(':');
    if (colon == std::string::npos) {
        error = "a TCP address is tcp:HOST:PORT";
        return false;
    }
    std::string host = rest.substr(0, colon);
    std::string port = rest.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    // With AI_PASSIVE an empty host resolves to the wildcard address. That is not loopback, so it
    // is served only with allowRemote.
    int resolved = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
    if (resolved != 0) {
        error = "cannot resolve " + rest + ": " + ::gai_strerror(resolved);
        return false;
    }
    // Later failures overwrite this, so error names the last one. It stays set when an address
    // works; the return value decides.
    error = "no address to listen on";
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (!allowRemote && !IsLoopback(a->ai_addr)) {
            error = "refusing to listen on " + host +
                    ", which is not a loopback address (allow remote hosts to serve it)";
            continue;
        }
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 8) == 0) {
            listener_ = fd;
            break;
        }
        error = Errno("cannot listen on " + rest);
        ::close(fd);
    }
    ::freeaddrinfo(found);
    if (listener_ < 0) return false;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &length);
    int chosen = local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                                             : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    bound_ = "tcp:" + rest.substr(0, colon) + ":" + std::to_string(chosen);
    return true;
}

void DeviceServer::Stop() {
    if (wake_[1] >= 0) {
        char byte = 1;
        [[maybe_unused]] ssize_t ignored = ::write(wake_[1], &byte, 1);
    }
}

void DeviceServer::Serve(bool once) {
    once_ = once;
    while (true) {
        pollfd waits[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int ready = ::poll(waits, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        // The pipe is checked before the listener, so a stop wins over a waiting connection. Its
        // byte is not read out: a Stop that comes before Serve still ends it.
        if (ready < 0 || (waits[1].revents & POLLIN) != 0) break;
        if ((waits[0].revents & POLLIN) != 0) Accept();
    }
}

void DeviceServer::Accept() {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    long pid = 0;
    if (!unixPath_.empty()) {
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0) pid = peer.pid;
    } else {
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    auto client = std::make_shared<Client>();
    client->fd = fd;
    // Held until the client is registered, so that the process check, the opening on the board and
    // the entry in clients_ are one step as ClientDone sees it.
    std::unique_lock<std::mutex> lock(m_);
    // Threads of clients that have gone are joined here, never from themselves.
    for (auto t = threads_.begin(); t != threads_.end();) {
        if (t->first->done) {
            t->second.join();
            t = threads_.erase(t);
        } else {
            ++t;
        }
    }
    // Over TCP pid stays 0 and the test does not apply. Further connections from the same process
    // pass, since a host may hold several.
    if (pid != 0 && hostPid_ != 0 && pid != hostPid_) {
        long connected = hostPid_;
        lock.unlock();
        ::close(fd);
        Say("refused a connection from process " + std::to_string(pid) + ": process " + std::to_string(connected) +
            " is connected");
        return;
    }
    bool first = clients_.empty();
    if (first) hostPid_ = pid;
    client->connection = board_.Open();
    clients_.insert(client);
    threads_.emplace_back(client, std::thread(&DeviceServer::ServeClient, this, client));
    lock.unlock();
    if (first) Say(pid != 0 ? "a host connected (process " + std::to_string(pid) + ")" : "a host connected");
}

void DeviceServer::ServeClient(std::shared_ptr<Client> client) {
    while (ServeRequest(*client)) {
    }
    ClientDone(client);
}

// One request and its reply; false when the connection ends.
bool DeviceServer::ServeRequest(Client& client) {
    uint8_t header[12];
    if (!ReceiveAll(client.fd, header, sizeof header)) return false;
    uint32_t op = GetWord(header), inLength = GetWord(header + 4), outLength = GetWord(header + 8);
    // The peer's lengths are checked before anything is allocated. After a bad header the start of
    // the next request is unknown, so the connection has to end.
    if (inLength > kLargestInput || (op == kOpRead && (inLength != 0 || outLength == 0 || outLength > kLargestRead)) ||
        (op != kOpRead && outLength > kLargestInput)) {
        Say("a request the wire format does not allow (op " + std::to_string(op) + ", in " +
            std::to_string(inLength) + ", out " + std::to_string(outLength) + "): the connection is closed");
        return false;
    }
    client.in.resize(inLength);
    if (inLength != 0 && !ReceiveAll(client.fd, client.in.data(), inLength)) return false;
    // Header and data share one buffer: 12 bytes for result, error and returned, then the data.
    // Zeroing it keeps bytes of the previous reply out.
    client.out.assign(12 + outLength, 0);
    uint32_t result = 0, error = 0, returned = 0;
    if (op == kOpRead) {
        // A read may stay pending while the board has no data. This thread is not in recv
        // meanwhile, so it has to look for a hangup itself.
        while (true) {
            bool timedOut = false;
            result = static_cast<uint32_t>(board_.ReadFor(client.connection, client.out.data() + 12, outLength, &error,
                                                          kHangupCheck, &timedOut));
            if (!timedOut) break;
            if (PeerGone(client.fd)) return false;
        }
        if (result != 0) returned = outLength;
    } else {
        result = static_cast<uint32_t>(board_.Control(client.connection, op, client.in.data(), inLength,
                                                      client.out.data() + 12, outLength, &returned, &error));
        if (result == 0) returned = 0;
    }
    PutWord(client.out.data(), result);
    PutWord(client.out.data() + 4, result != 0 ? 0 : error);
    PutWord(client.out.data() + 8, returned);
    return SendAll(client.fd, client.out.data(), 12 + returned);
}

void DeviceServer::ClientDone(const std::shared_ptr<Client>& client) {
    board_.Close(client->connection);
    bool last = false;
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> lock(m_);
        ::close(client->fd);
        // Closed under m_ because DropAll shuts descriptors down under the same lock; it must not
        // hit a number that another socket has reused.
        client->fd = -1;
        clients_.erase(client);
        last = clients_.empty();
        if (last) {
            hostPid_ = 0;
            handler = onDisconnect_;
        }
    }
    if (last) {
        Say("the host disconnected");
        if (handler) handler();
        if (once_) Stop();
    }
    // Set last: Accept joins a finished thread with m_ held, so nothing after this may take that
    // lock. Say, the handler and Stop are done by now.
    client->done = true;
}

void DeviceServer::DropAll() {
    std::lock_guard<std::mutex> lock(m_);
    for (const std::shared_ptr<Client>& client : clients_) {
        // shutdown instead of close: it wakes a thread blocked in recv or send, and that thread
        // then cleans up in ClientDone while the descriptor is still its own.
        if (client->fd >= 0) ::shutdown(client->fd, SHUT_RDWR);
    }
}

}  // namespace orbexsim
