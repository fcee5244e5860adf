// The unix and tcp backends against a small device server that runs in the
// test over a real socket and speaks the wire format of docs/wire-format.md.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orbex_host.h"
#include "platform/nyst.h"
#include "platform/nyst_backend.h"
#include "support/test_backend.h"
#include "support/test_env.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What the server does with the next request it receives.
enum class Fault {
    // The normal answer, and what Serve puts back once it has taken a fault, so a fault that is
    // set spoils one request only.
    None,
    Drop,            // closes the connection without a reply
    ShortReply,      // half a reply header, then closes
    OversizedReply,  // a success carrying more bytes than were asked for
    ShortRead,       // a read success carrying fewer bytes than were asked for
    Silent,          // takes the request and never answers
};

// Appends the value low byte first, whatever the host's byte order: 300 goes out as 2C 01 00 00.
void PutWord(Bytes& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The inverse of PutWord. Each byte is widened to uint32_t before its shift, so a top byte of 0x80
// or more does not run into the sign bit of an int.
uint32_t GetWord(const uint8_t* at) {
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

// Loops because recv on a stream may hand over fewer bytes than asked for. False means the peer
// closed or the socket failed, and part of the buffer may be filled by then.
bool ReceiveAll(int fd, uint8_t* bytes, size_t length) {
    while (length > 0) {
        ssize_t got = ::recv(fd, bytes, length, 0);
        if (got <= 0) return false;
        bytes += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

// MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE, which
// would end the whole test process. A failed send is dropped here; the connection's next receive
// ends its loop.
void SendAll(int fd, const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) return;
        done += static_cast<size_t>(sent);
    }
}

// One request as received: a header of three words (op, input length, output length), then the
// input bytes.
struct Request {
    uint32_t op;
    Bytes in;
    uint32_t outLength;
};

// A device server: one thread per connection, a shared board behind them.
class DeviceServer {
public:
    // Takes over the listening descriptor, which the destructor closes. The thread is started in
    // the body, when every member, including those declared after acceptor_, has been initialised.
    explicit DeviceServer(int listener) : listener_(listener) {
        acceptor_ = std::thread([this] { AcceptLoop(); });
    }

    ~DeviceServer() {
        {
            // Setting the flag and shutting the connections down under one lock leaves no gap:
            // AcceptLoop has either added its descriptor to fds_ already, or sees stopping_ and
            // closes it itself.
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            // Shut down rather than closed: this wakes a worker blocked in recv, while the
            // descriptor number stays taken until the worker has ended.
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
            changed_.notify_all();
        }
        ::shutdown(listener_, SHUT_RDWR);
        // The acceptor goes first because it alone appends to workers_. Once it has ended, the
        // vector no longer changes and can be walked without the lock.
        acceptor_.join();
        for (std::thread& t : workers_) t.join();
        // Closed only after every worker has been joined, so no thread can be left using a number
        // the system has handed out again.
        for (int fd : fds_) ::close(fd);
        ::close(listener_);
    }

    // All connections draw on this one queue; bytes go to whichever waiting read can be satisfied
    // first.
    void Feed(const Bytes& bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        input_.insert(input_.end(), bytes.begin(), bytes.end());
        changed_.notify_all();
    }
    // Hits the next request on any connection, so a test sets it just before the call it is meant
    // for.
    void SetFault(Fault fault) {
        std::lock_guard<std::mutex> lock(mutex_);
        fault_ = fault;
    }
    // Stays in force until changed, unlike a fault; 0 lets writes through again.
    void FailWritesWith(uint32_t error) {
        std::lock_guard<std::mutex> lock(mutex_);
        writeError_ = error;
    }
    // Returns a copy made under the lock, since a worker may append while the test is looking.
    std::vector<Bytes> Writes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return writes_;
    }
    std::vector<uint32_t> Ops() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ops_;
    }
    // ServeRead raises and lowers the count under the mutex and gives the mutex up only while it
    // waits, so a count seen here stands for reads that really are waiting for input. The time
    // limit turns a lost request into a failed test instead of a hang.
    bool WaitForBlockedReads(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return blockedReads_ >= count; });
    }
    bool WaitForConnections(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return static_cast<int>(fds_.size()) >= count; });
    }

private:
    void AcceptLoop() {
        for (;;) {
            int fd = ::accept(listener_, nullptr, nullptr);
            // The destructor's shutdown of the listener makes accept fail, which is how this
            // thread ends.
            if (fd < 0) return;
            std::lock_guard<std::mutex> lock(mutex_);
            // A connection accepted while the server stops was not in fds_ when the destructor
            // shut the others down, so nothing would wake a worker started for it.
            if (stopping_) {
                ::close(fd);
                return;
            }
            fds_.push_back(fd);
            // The entry exists before the worker runs, so a release from another connection also
            // marks one that has not sent a request yet.
            released_[fd] = false;
            workers_.emplace_back([this, fd] { Serve(fd); });
            changed_.notify_all();
        }
    }

    // Reads one whole request. A header of op, 4, 0 is followed by exactly four input bytes; false
    // means the stream ended or failed on the way.
    static bool ReceiveRequest(int fd, Request* request) {
        uint8_t header[12];
        if (!ReceiveAll(fd, header, 12)) return false;
        request->op = GetWord(header);
        request->in.resize(GetWord(header + 4));
        request->outLength = GetWord(header + 8);
        return request->in.empty() || ReceiveAll(fd, request->in.data(), request->in.size());
    }

    // Lays out result, error and output length as three words, then the output. Reply(0, 55, {})
    // is twelve bytes, with 0x37 as the fifth.
    static Bytes Reply(uint32_t result, uint32_t error, const Bytes& out) {
        Bytes reply;
        PutWord(reply, result);
        PutWord(reply, error);
        PutWord(reply, static_cast<uint32_t>(out.size()));
        reply.insert(reply.end(), out.begin(), out.end());
        return reply;
    }

    void Serve(int fd) {
        Request request;
        while (ReceiveRequest(fd, &request)) {
            Fault fault;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ops_.push_back(request.op);
                // Taken and cleared under the same lock, so with several connections busy exactly
                // one request gets the fault.
                fault = fault_;
                fault_ = Fault::None;
            }
            // Called without the lock: ServeRead and Control take it themselves, and a std::mutex
            // must not be locked twice by one thread.
            if (!Answer(fd, request, fault)) break;
        }
        ::shutdown(fd, SHUT_RDWR);
    }

    // Sends the reply, or misbehaves as told; false when the connection is done.
    bool Answer(int fd, const Request& request, Fault fault) {
        switch (fault) {
        case Fault::Drop:
            return false;
        case Fault::ShortReply:
            // Six of the twelve header bytes: the whole result word, which says success, and half
            // of the error word.
            SendAll(fd, Bytes{1, 0, 0, 0, 0, 0});
            return false;
        case Fault::OversizedReply:
            // The header is truthful about the excess: a request for 4 bytes gets a length of 5
            // and 5 bytes, and one for none gets a single byte.
            SendAll(fd, Reply(1, 0, Bytes(request.outLength + 1, 0xEE)));
            return true;
        case Fault::ShortRead:
            // A request for 4 gets 3. The test for 0 keeps the subtraction from wrapping round to
            // 4294967295.
            SendAll(fd, Reply(1, 0, Bytes(request.outLength > 0 ? request.outLength - 1 : 0, 0)));
            return true;
        case Fault::Silent:
            // The connection stays open, so the client sees no end of stream and has only its own
            // timeout to go by.
            return true;
        case Fault::None:
            break;
        }
        // Op 0 is a read; every other op is a control code.
        SendAll(fd, request.op == 0 ? ServeRead(fd, request.outLength) : Control(fd, request));
        return true;
    }

    // Waits for the full count before it answers. The wait gives up the mutex, so feeds, writes
    // and releases on other connections go on meanwhile.
    Bytes ServeRead(int fd, uint32_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        ++blockedReads_;
        changed_.notify_all();
        changed_.wait(lock,
                      [&] { return stopping_ || released_[fd] || input_.size() >= count; });
        --blockedReads_;
        // A stop or a release wins over input that is already there, and the input stays queued.
        // Clearing the flag makes one release end one read; set while no read was pending, it ends
        // the connection's next one.
        if (stopping_ || released_[fd]) {
            released_[fd] = false;
            return Reply(0, 55, {});
        }
        // The whole count is taken in one step under the lock, so two readers never get
        // interleaved parts of the input.
        Bytes out(input_.begin(), input_.begin() + count);
        input_.erase(input_.begin(), input_.begin() + count);
        return Reply(1, 0, out);
    }

    Bytes Control(int fd, const Request& request) {
        std::lock_guard<std::mutex> lock(mutex_);
        switch (request.op) {
        case plat::NystCodeWrite:
            // A refused write is not recorded, so Writes() shows accepted ones only.
            if (writeError_ != 0) return Reply(0, writeError_, {});
            writes_.push_back(request.in);
            return Reply(1, 0, {});
        case plat::NystCodeIdentify:
            // Sends the two bytes only when the caller left room for them, which keeps the reply
            // within the length asked for.
            return Reply(1, 0, request.outLength >= 2 ? Bytes{0x21, 0x80} : Bytes{});
        case plat::NystCodeRelease:
            // Marks every connection but the one that asked, whether or not it has a read waiting.
            for (auto& [other, released] : released_)
                if (other != fd) released = true;
            changed_.notify_all();
            return Reply(1, 0, {});
        case plat::NystCodeReset:
        case plat::NystCodeResync:
        case plat::NystCodeLock:
        case plat::NystCodeUnlock:
            return Reply(1, 0, {});
        default:
            return Reply(0, 1, {});  // ERROR_INVALID_FUNCTION
        }
    }

    int listener_;
    std::thread acceptor_;
    std::mutex mutex_;
    // Shared by waiters with different conditions (input, release, stop, counts), hence notify_all
    // at each change.
    std::condition_variable changed_;
    bool stopping_ = false;
    // Descriptors stay open until the destructor, even after their worker has ended, so a number
    // identifies one connection for good and can be the key of released_.
    std::vector<int> fds_;
    std::vector<std::thread> workers_;
    std::map<int, bool> released_;
    std::deque<uint8_t> input_;
    std::vector<Bytes> writes_;
    std::vector<uint32_t> ops_;
    Fault fault_ = Fault::None;
    uint32_t writeError_ = 0;
    int blockedReads_ = 0;
};

// Returns the listening descriptor, or -1. A failed socket call needs no check of its own, as bind
// then fails on the bad descriptor.
int ListenUnix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy stops one byte short of the array, so the zeroed last byte ends the name.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int ListenTcpLoopback(int* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;  // ephemeral
    // Goes in as the size of the buffer and is overwritten by getsockname, which also replaces
    // port 0 by the port the kernel picked.
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

// The listener exists before the open, since the client connects to it there. dir_ is declared
// first and so destroyed last, after the server using a socket in it.
class UnixDevice : public testing::Test {
protected:
    void SetUp() override {
        std::string path = dir_ / "board.sock";
        int listener = ListenUnix(path);
        ASSERT_GE(listener, 0);
        server_ = std::make_unique<DeviceServer>(listener);
        OrbexSetDevice(("unix:" + path).c_str());
        device_ = plat::NystOpen();
        ASSERT_NE(device_, nullptr) << plat::NystLastError();
    }
    void TearDown() override {
        plat::NystClose(device_);
        server_.reset();
    }
    testenv::TempDir dir_;
    std::unique_ptr<DeviceServer> server_;
    plat::NystHandle* device_ = nullptr;
};

// A failure with a code that cannot be taken for "not ready" or for the end of a read by release
// or close.
bool IsPlainFailure(uint32_t code) {
    return code != 0 && code != plat::NystErrorNotReady && code != plat::NystErrorDevNotExist;
}

TEST_F(UnixDevice, ReadGetsExactlyTheBytesAskedFor) {
    server_->Feed({0x81, 5, 3, 0, 0x41, 0x42, 0x43, 0x4F});
    uint8_t header[4], rest[4];
    ASSERT_EQ(plat::NystRead(device_, header, 4), 1);
    ASSERT_EQ(plat::NystRead(device_, rest, 4), 1);
    EXPECT_EQ(Bytes(header, header + 4), (Bytes{0x81, 5, 3, 0}));
    EXPECT_EQ(Bytes(rest, rest + 4), (Bytes{0x41, 0x42, 0x43, 0x4F}));
}

TEST_F(UnixDevice, ReadWaitsForTheDevice) {
    // -1 is neither of the results checked for, so it marks a read that has not returned.
    std::atomic<int> result{-1};
    uint8_t header[4];
    std::thread reader([&] { result = plat::NystRead(device_, header, 4); });
    // Feeding only after the request is waiting makes sure the read really had to block.
    ASSERT_TRUE(server_->WaitForBlockedReads(1));
    server_->Feed({2, 0, 7, 9});
    reader.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(Bytes(header, header + 4), (Bytes{2, 0, 7, 9}));
}

TEST_F(UnixDevice, WritesAreOneRequestEach) {
    const uint8_t packet[] = {2, 7, 9, 18};
    EXPECT_EQ(plat::NystWrite(device_, packet, 4), 1);
    // 32773 bytes: still within the uint16_t length, but past what a signed 16-bit one could hold.
    Bytes big(32768 + 5, 0x5A);
    EXPECT_EQ(plat::NystWrite(device_, big.data(), static_cast<uint16_t>(big.size())), 1);
    std::vector<Bytes> writes = server_->Writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0], (Bytes{2, 7, 9, 18}));
    EXPECT_EQ(writes[1], big);
}

TEST_F(UnixDevice, RefusedWriteCarriesTheDevicesCode) {
    server_->FailWritesWith(21);
    EXPECT_EQ(plat::NystWrite(device_, "x", 1), 0);
    EXPECT_EQ(plat::NystLastError(), 21u);
    // The connection is still in step afterwards.
    server_->FailWritesWith(0);
    EXPECT_EQ(plat::NystWrite(device_, "y", 1), 1);
}

TEST_F(UnixDevice, IdentifyResetAndOtherCodesGoOutAsTheirOp) {
    // Filled with 0xFF so that both bytes must come from the reply.
    uint8_t answer[2] = {0xFF, 0xFF};
    EXPECT_EQ(plat::NystIdentify(device_, answer), 1);
    EXPECT_EQ(answer[0], 0x21);
    EXPECT_EQ(answer[1], 0x80);
    EXPECT_EQ(plat::NystReset(device_), 1);
    EXPECT_EQ(plat::NystResync(device_), 1);
    EXPECT_EQ(plat::NystLock(device_), 1);
    EXPECT_EQ(plat::NystUnlock(device_), 1);
    // The list starts with the identify, so the open in SetUp sent no request of its own.
    EXPECT_EQ(server_->Ops(),
              (std::vector<uint32_t>{plat::NystCodeIdentify, plat::NystCodeReset,
                                     plat::NystCodeResync, plat::NystCodeLock,
                                     plat::NystCodeUnlock}));
}

TEST_F(UnixDevice, UnknownCodeFailsWithTheDevicesCode) {
    // Starts at 7 so that the 0 expected below must have been stored by the failing call.
    uint32_t returned = 7;
    EXPECT_EQ(plat::NystControl(device_, 0x9C402FFC, nullptr, 0, nullptr, 0, &returned), 0);
    EXPECT_EQ(plat::NystLastError(), 1u);
    EXPECT_EQ(returned, 0u);
}

TEST_F(UnixDevice, ReleaseCompletesAnotherConnectionsPendingReadWith55) {
    // A second connection is needed because the server does not release the one that asks.
    plat::NystHandle* reader = plat::NystOpen();
    ASSERT_NE(reader, nullptr);
    testbackend::ReadOnThread thread(reader);
    ASSERT_TRUE(server_->WaitForBlockedReads(1));
    EXPECT_EQ(plat::NystRelease(device_), 1);
    EXPECT_EQ(thread.Join(), 0);
    EXPECT_EQ(thread.error(), plat::NystErrorDevNotExist);
    plat::NystClose(reader);
}

TEST_F(UnixDevice, CloseDoesNotLeaveABlockedReadHanging) {
    plat::NystHandle* reader = plat::NystOpen();
    ASSERT_NE(reader, nullptr);
    testbackend::ReadOnThread thread(reader);
    ASSERT_TRUE(server_->WaitForBlockedReads(1));
    // Nothing was fed and nobody released, so the close alone has to bring the read back.
    plat::NystClose(reader);
    thread.Join();
    EXPECT_EQ(thread.error(), plat::NystErrorDevNotExist);
}

TEST(UnixDeviceOpen, ConnectionThatCannotBeMadeFailsTheOpen) {
    testenv::TempDir dir;
    std::string tooLong(200, 'x');
    // A path without a listener, an empty path, and one longer than a unix socket address can
    // hold.
    for (std::string name : {"unix:" + (dir / "nobody-listens.sock"), std::string("unix:"), "unix:" + tooLong}) {
        OrbexSetDevice(name.c_str());
        EXPECT_EQ(plat::NystOpen(), nullptr) << name;
        EXPECT_TRUE(IsPlainFailure(plat::NystLastError())) << name << plat::NystLastError();
    }
}

struct BrokenCase {
    const char* name;
    Fault fault;
    bool onRead;
};

// UnixDevice is already a testing::Test, so only the parameter interface is added.
class UnixDeviceBroken : public UnixDevice, public testing::WithParamInterface<BrokenCase> {};

TEST_P(UnixDeviceBroken, FailsWithAPlainFailureAndStaysBroken) {
    // Enough input for every read below, so a later read would succeed if it were still sent on a
    // stream the server keeps open, as it does after an oversized or short reply.
    server_->Feed(Bytes(16, 1));
    server_->SetFault(GetParam().fault);
    uint8_t buffer[4];
    int result = GetParam().onRead ? plat::NystRead(device_, buffer, 4)
                                   : plat::NystWrite(device_, "abcd", 4);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(IsPlainFailure(plat::NystLastError())) << plat::NystLastError();
    // The stream is out of step: nothing later may pass for a good answer.
    EXPECT_EQ(plat::NystRead(device_, buffer, 4), 0);
    EXPECT_TRUE(IsPlainFailure(plat::NystLastError()));
    EXPECT_EQ(plat::NystWrite(device_, "abcd", 4), 0);
    EXPECT_TRUE(IsPlainFailure(plat::NystLastError()));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UnixDeviceBroken,
    testing::Values(BrokenCase{"DropOnRead", Fault::Drop, true},
                    BrokenCase{"DropOnWrite", Fault::Drop, false},
                    BrokenCase{"ShortReplyOnRead", Fault::ShortReply, true},
                    BrokenCase{"ShortReplyOnWrite", Fault::ShortReply, false},
                    BrokenCase{"OversizedRead", Fault::OversizedReply, true},
                    BrokenCase{"OversizedWrite", Fault::OversizedReply, false},
                    BrokenCase{"ShortRead", Fault::ShortRead, true}),
    [](const testing::TestParamInfo<BrokenCase>& info) { return std::string(info.param.name); });

// A server that takes a write and never answers must not hold the link (and
// its lock) for ever: the request is given up as a broken connection.
TEST_F(UnixDevice, UnansweredWriteIsGivenUpAfterTheReplyTimeout) {
    // The call takes no handle, so it reaches the connection opened in SetUp, and the value has to
    // be put back at the end for the tests that follow.
    plat::SetSocketReplyTimeout(200);
    // Used up by the first write; the server would answer the second, so that one fails on the
    // client's side.
    server_->SetFault(Fault::Silent);
    EXPECT_EQ(plat::NystWrite(device_, "abcd", 4), 0);
    EXPECT_TRUE(IsPlainFailure(plat::NystLastError())) << plat::NystLastError();
    EXPECT_EQ(plat::NystWrite(device_, "abcd", 4), 0);  // and it stays broken
    plat::SetSocketReplyTimeout(30000);
}

TEST_F(UnixDevice, ServerGoingAwayBreaksABlockedRead) {
    plat::NystHandle* reader = plat::NystOpen();
    ASSERT_NE(reader, nullptr);
    testbackend::ReadOnThread thread(reader);
    ASSERT_TRUE(server_->WaitForBlockedReads(1));
    // ServeRead wakes to a socket already shut down, so its 55 cannot be sent and the client meets
    // a broken stream.
    server_.reset();  // the server shuts every connection down before it answers
    thread.Join();
    EXPECT_TRUE(IsPlainFailure(thread.error())) << thread.error();
    plat::NystClose(reader);
}

TEST(TcpDevice, LoopbackWithEphemeralPort) {
    int port = 0;
    int listener = ListenTcpLoopback(&port);
    ASSERT_GE(listener, 0);
    DeviceServer server(listener);
    OrbexSetDevice(("tcp:127.0.0.1:" + std::to_string(port)).c_str());
    plat::NystHandle* device = plat::NystOpen();
    plat::NystHandle* reader = plat::NystOpen();
    ASSERT_NE(device, nullptr) << plat::NystLastError();
    ASSERT_NE(reader, nullptr) << plat::NystLastError();

    server.Feed({5, 3, 16, 24});
    uint8_t header[4];
    ASSERT_EQ(plat::NystRead(reader, header, 4), 1);
    EXPECT_EQ(Bytes(header, header + 4), (Bytes{5, 3, 16, 24}));
    // The length is passed separately because the block contains zero bytes.
    EXPECT_EQ(plat::NystWrite(device, "\x01\x00\x00\x50", 4), 1);
    EXPECT_EQ(server.Writes(), (std::vector<Bytes>{{1, 0, 0, 0x50}}));

    testbackend::ReadOnThread thread(reader);
    ASSERT_TRUE(server.WaitForBlockedReads(1));
    EXPECT_EQ(plat::NystRelease(device), 1);
    thread.Join();
    EXPECT_EQ(thread.error(), plat::NystErrorDevNotExist);
    plat::NystClose(reader);
    plat::NystClose(device);
}

TEST(TcpDeviceOpen, BadAddressesFailTheOpen) {
    int port = 0;
    // Binding first yields a port that was free a moment ago; after the close, a connection to it
    // is refused.
    int listener = ListenTcpLoopback(&port);
    ASSERT_GE(listener, 0);
    ::close(listener);  // nobody listens on that port now
    // The others lack the port, the host, or the digits after the last colon.
    for (std::string name : {"tcp:127.0.0.1:" + std::to_string(port), std::string("tcp:127.0.0.1"),
                             std::string("tcp::7000"), std::string("tcp:127.0.0.1:")}) {
        OrbexSetDevice(name.c_str());
        EXPECT_EQ(plat::NystOpen(), nullptr) << name;
        EXPECT_TRUE(IsPlainFailure(plat::NystLastError())) << name;
    }
}

}  // namespace
