// The socket backends: "unix:PATH" and "tcp:HOST:PORT". Every open is one
// stream connection carrying strict request/reply pairs (docs/wire-format.md):
//   request: op, inLength, outLength, then inLength bytes (op 0 = read)
//   reply:   result, error, outLength, then outLength bytes
// all uint32 little-endian. Anything the peer does outside that shape breaks
// the connection for good: every later call fails with NystErrorFailure.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/nyst.h"
#include "platform/nyst_backend.h"
#include "platform/reset.h"

namespace plat {

namespace {

constexpr uint32_t kOpRead = 0;

// How long a write or control request may wait for the server to take it and
// answer. A read waits as long as the board is silent; anything else that gets
// no answer means the server is stuck, and the connection is given up as
// broken rather than holding the link (and its lock) for ever.
constexpr int DefaultReplyTimeoutMs = 30000;
std::atomic<int> replyTimeoutMs{DefaultReplyTimeoutMs};
std::chrono::milliseconds ReplyTimeout() { return std::chrono::milliseconds(replyTimeoutMs.load()); }
// The deadlines of this file are of the real steady clock, not the library's
// clock: they bound how long the library waits for a real peer (a server in
// another process or on another machine, which runs in real time whatever
// clock a test gives the library), poll() cannot wait on a test clock, and a
// stopped test clock would leave a stuck server holding the link for ever.
using SteadyClock = std::chrono::steady_clock;
constexpr SteadyClock::time_point kNoDeadline = SteadyClock::time_point::max();

// A release is a courtesy to the server: the driver layer has already ended
// the reads it concerns. It waits this long for its turn and its answer, so
// that removing the link from a server that has stopped stays quick.
constexpr int DefaultReleaseTimeoutMs = 50;
std::atomic<int> releaseTimeoutMs{DefaultReleaseTimeoutMs};

// One request/reply pair at a time on a connection; a release gives up
// waiting for its turn at a deadline. (A timed mutex would do, but the thread
// sanitizer of this toolchain does not follow its timed lock.)
class ExchangeTurn {
public:
    void lock() {
        std::unique_lock<std::mutex> guard(mutex_);
        free_.wait(guard, [this] { return !busy_; });
        busy_ = true;
    }
    template <typename TimePoint>
    bool try_lock_until(TimePoint deadline) {
        std::unique_lock<std::mutex> guard(mutex_);
        if (!free_.wait_until(guard, deadline, [this] { return !busy_; })) return false;
        busy_ = true;
        return true;
    }
    // Notifies under the mutex: the next holder may be a close that destroys
    // the connection as soon as it has its turn.
    void unlock() {
        std::lock_guard<std::mutex> guard(mutex_);
        busy_ = false;
        free_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable free_;
    bool busy_ = false;
};

struct SocketConnection {
    int fd;
    ExchangeTurn exchange;             // one request/reply pair at a time
    std::atomic<bool> closing{false};
    bool broken = false;               // guarded by exchange
};

// ---- byte transport ----

// Waits until fd is ready for events or the deadline passes; false on the
// deadline or a poll failure.
bool WaitReady(int fd, short events, SteadyClock::time_point deadline) {
    if (deadline == kNoDeadline) return true;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd, events, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

bool SendAll(int fd, const uint8_t* bytes, size_t length, SteadyClock::time_point deadline) {
    while (length > 0) {
        if (!WaitReady(fd, POLLOUT, deadline)) return false;
        ssize_t sent = ::send(fd, bytes, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

bool ReceiveAll(int fd, uint8_t* bytes, size_t length, SteadyClock::time_point deadline) {
    while (length > 0) {
        if (!WaitReady(fd, POLLIN, deadline)) return false;
        ssize_t got = ::recv(fd, bytes, length, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;  // EOF or reset: the connection broke
        bytes += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

// Reads and drops length bytes (a failed reply's unwanted output).
bool Discard(int fd, uint32_t length, SteadyClock::time_point deadline) {
    uint8_t sink[256];
    while (length > 0) {
        uint32_t part = length < sizeof sink ? length : sizeof sink;
        if (!ReceiveAll(fd, sink, part, deadline)) return false;
        length -= part;
    }
    return true;
}

void PutWord(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetWord(const uint8_t* at) {
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

// ---- one exchange ----

struct Reply {
    uint32_t result;
    uint32_t error;
    uint32_t outLength;
};

bool SendRequest(int fd, uint32_t op, const void* in, uint32_t inLength, uint32_t outLength,
                 SteadyClock::time_point deadline) {
    uint8_t header[12];
    PutWord(header, op);
    PutWord(header + 4, inLength);
    PutWord(header + 8, outLength);
    return SendAll(fd, header, sizeof header, deadline) &&
           (inLength == 0 || SendAll(fd, static_cast<const uint8_t*>(in), inLength, deadline));
}

// Receives a reply whose output fits outLength; false when the peer broke the
// connection or the format. A failed reply's output is read and dropped.
bool ReceiveReply(int fd, void* out, uint32_t outLength, Reply* reply, SteadyClock::time_point deadline) {
    uint8_t header[12];
    if (!ReceiveAll(fd, header, sizeof header, deadline)) return false;
    *reply = {GetWord(header), GetWord(header + 4), GetWord(header + 8)};
    if (reply->outLength > outLength) return false;
    if (reply->result == 0) return Discard(fd, reply->outLength, deadline);
    return reply->outLength == 0 ||
           ReceiveAll(fd, static_cast<uint8_t*>(out), reply->outLength, deadline);
}

// A reply's failure code as the core tells codes apart: a failure without a
// code must not pass for "not ready" or "gone", so 0 becomes a general one.
uint32_t ReplyError(const Reply& reply) {
    return reply.error != 0 ? reply.error : NystErrorFailure;
}

// One request and its reply on the connection. exact: a success must carry
// exactly outLength bytes (reads). Returns 1, or 0 with *error.
SteadyClock::time_point DeadlineOf(uint32_t op) {
    if (op == kOpRead) return kNoDeadline;
    if (op == NystCodeRelease) return SteadyClock::now() + std::chrono::milliseconds(releaseTimeoutMs.load());
    return SteadyClock::now() + ReplyTimeout();
}

int Exchange(SocketConnection& connection, uint32_t op, const void* in, uint32_t inLength,
             void* out, uint32_t outLength, bool exact, uint32_t* returned, uint32_t* error) {
    *returned = 0;
    const SteadyClock::time_point deadline = DeadlineOf(op);
    std::unique_lock<ExchangeTurn> lock(connection.exchange, std::defer_lock);
    if (deadline == kNoDeadline) {
        lock.lock();
    } else if (!lock.try_lock_until(deadline)) {
        // Another request is stuck on a server that does not answer.
        *error = NystErrorFailure;
        return 0;
    }
    Reply reply{};
    bool ok = !connection.broken && SendRequest(connection.fd, op, in, inLength, outLength, deadline) &&
              ReceiveReply(connection.fd, out, outLength, &reply, deadline) &&
              !(exact && reply.result != 0 && reply.outLength != outLength);
    if (!ok) {
        connection.broken = true;
        // A read cut short by our own close reads as the device going away.
        *error = connection.closing.load(std::memory_order_relaxed) ? NystErrorDevNotExist
                                                                     : NystErrorFailure;
        return 0;
    }
    if (reply.result == 0) {
        *error = ReplyError(reply);
        return 0;
    }
    *returned = reply.outLength;
    return 1;
}

// ---- backend operations ----

void* Wrap(int fd, uint32_t* error) {
    if (fd < 0) {
        *error = NystErrorFailure;
        return nullptr;
    }
    return new SocketConnection{fd};
}

// Tells the driver layer why a connect failed, with the errno text; a server
// that is not there gets a hint at the usual cause.
void ConnectFailed(const std::string& device, int error) {
    std::string text = "cannot connect to " + device + ": " + std::strerror(error);
    if (error == ENOENT || error == ECONNREFUSED) text += " (is orbex-aisim running?)";
    NystOpenFailed(text.c_str());
}

int ConnectUnix(const char* path) {
    const std::string device = std::string("unix:") + path;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t length = std::strlen(path);
    if (length == 0 || length >= sizeof address.sun_path) {
        NystOpenFailed((device + ": the socket path is empty or longer than " +
                        std::to_string(sizeof address.sun_path - 1) + " bytes")
                           .c_str());
        return -1;
    }
    std::memcpy(address.sun_path, path, length + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ConnectFailed(device, errno);
        return -1;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ConnectFailed(device, errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// Splits "HOST:PORT" at the last ':'; "[v6addr]:PORT" keeps the brackets out.
bool SplitHostPort(const std::string& address, std::string* host, std::string* port) {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return false;
    *host = address.substr(0, colon);
    *port = address.substr(colon + 1);
    if (host->size() >= 2 && host->front() == '[' && host->back() == ']')
        *host = host->substr(1, host->size() - 2);
    return !host->empty();
}

void TuneTcp(int fd) {
    int on = 1;
    // Packets are a few bytes each and every request waits for its reply.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A board server that vanishes without a word eventually breaks the link.
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
}

int ConnectTcp(const char* hostPort) {
    const std::string device = std::string("tcp:") + hostPort;
    std::string host, port;
    if (!SplitHostPort(hostPort, &host, &port)) {
        NystOpenFailed((device + ": not HOST:PORT").c_str());
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int failure = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); failure != 0) {
        const char* reason = failure == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(failure);
        NystOpenFailed(("cannot resolve host \"" + host + "\" (" + device + "): " + reason).c_str());
        return -1;
    }
    int fd = -1;
    int lastError = 0;
    for (addrinfo* at = found; at != nullptr && fd < 0; at = at->ai_next) {
        fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        if (::connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
            lastError = errno;
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd >= 0) {
        TuneTcp(fd);
    } else {
        ConnectFailed(device, lastError != 0 ? lastError : ECONNREFUSED);
    }
    return fd;
}

void* OpenUnix(const char* address, uint32_t* error) { return Wrap(ConnectUnix(address), error); }

void* OpenTcp(const char* address, uint32_t* error) { return Wrap(ConnectTcp(address), error); }

void Close(void* handle) {
    auto* connection = static_cast<SocketConnection*>(handle);
    connection->closing.store(true, std::memory_order_relaxed);
    // Wakes a read blocked in recv; the descriptor stays ours until the
    // exchange lock shows that nobody is using it any more.
    ::shutdown(connection->fd, SHUT_RDWR);
    {
        std::lock_guard<ExchangeTurn> lock(connection->exchange);
        ::close(connection->fd);
    }
    delete connection;
}

// Shutting the socket down wakes a recv, send or poll blocked on it at once;
// every later exchange fails. The descriptor stays open until close.
void Interrupt(void* handle) {
    auto* connection = static_cast<SocketConnection*>(handle);
    connection->closing.store(true, std::memory_order_relaxed);
    ::shutdown(connection->fd, SHUT_RDWR);
}

int Read(void* handle, void* buffer, uint32_t count, uint32_t* error) {
    uint32_t returned = 0;
    return Exchange(*static_cast<SocketConnection*>(handle), kOpRead, nullptr, 0, buffer, count,
                    true, &returned, error);
}

int Control(void* handle, uint32_t code, const void* in, uint32_t inLength, void* out,
            uint32_t outLength, uint32_t* returned, uint32_t* error) {
    if (code == kOpRead) {  // 0 is the read on the wire, never a control code
        *returned = 0;
        *error = NystErrorFailure;
        return 0;
    }
    return Exchange(*static_cast<SocketConnection*>(handle), code, in, inLength, out, outLength,
                    false, returned, error);
}

const NystBackendOps kUnixOps = {OpenUnix, Close, Read, Control, Interrupt};
const NystBackendOps kTcpOps = {OpenTcp, Close, Read, Control, Interrupt};

}  // namespace

const NystBackendOps* NystUnixBackend() { return &kUnixOps; }

void SetSocketReplyTimeout(int milliseconds) { replyTimeoutMs.store(milliseconds > 0 ? milliseconds : 1); }
void SetSocketReleaseTimeout(int milliseconds) { releaseTimeoutMs.store(milliseconds > 0 ? milliseconds : 1); }

const NystBackendOps* NystTcpBackend() { return &kTcpOps; }

void ResetSocketBackendsForTests() {
    replyTimeoutMs.store(DefaultReplyTimeoutMs);
    releaseTimeoutMs.store(DefaultReleaseTimeoutMs);
}

}  // namespace plat
