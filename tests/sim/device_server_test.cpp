// The device server on the wire: request/reply pairs as a host sends them,
// reads held until the board has the bytes, release, and the safe defaults of
// its listening addresses.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "board_impl.h"
#include "device_server.h"

namespace {

using namespace orbexsim;
using namespace std::chrono_literals;

// Runs a DeviceServer around a Board and talks to it over real sockets. Serve binds the address on
// the test's own thread before it starts the serving thread, so a test may connect as soon as
// Serve returns. Each WireClient is one connection that sends a request and then blocks for the
// reply, so a test that keeps a read pending while it sends control codes needs two clients and a
// second thread. When no full header comes back, Reply keeps its zeros and an empty out.
struct Reply {
    uint32_t result = 0, error = 0;
    Bytes out;
};

// One wire connection, as the library's socket backend makes it.
class WireClient {
public:
    // A failed connect is only recorded in connected_, so a test has to check connected() before
    // it trusts a reply.
    explicit WireClient(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        std::snprintf(un.sun_path, sizeof un.sun_path, "%s", path.c_str());
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&un), sizeof un) == 0;
    }
    ~WireClient() { ::close(fd_); }
    bool connected() const { return connected_; }

    // A request is three little-endian words (op, input length, output length wanted) and then the
    // input bytes. The reply has the same shape: result, error, output length, output bytes.
    Reply Call(uint32_t op, const Bytes& in, uint32_t outLength) {
        Bytes request(12);
        Put(request.data(), op);
        Put(request.data() + 4, static_cast<uint32_t>(in.size()));
        Put(request.data() + 8, outLength);
        request.insert(request.end(), in.begin(), in.end());
        Reply reply;
        // MSG_NOSIGNAL turns a send on a closed connection into an error return; without it
        // SIGPIPE would end the whole test program once the board has dropped the socket.
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            return reply;
        }
        uint8_t header[12];
        if (!Receive(header, 12)) return reply;
        reply.result = Get(header);
        reply.error = Get(header + 4);
        reply.out.resize(Get(header + 8));
        Receive(reply.out.data(), reply.out.size());
        return reply;
    }

private:
    static void Put(uint8_t* at, uint32_t v) {
        for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
    }
    // The top byte is widened before the shift because as an int a value of 0x80 or more would
    // reach the sign bit. The bytes 24 20 40 9C (hex) give 0x9C402024.
    static uint32_t Get(const uint8_t* at) { return at[0] | at[1] << 8 | at[2] << 16 | uint32_t{at[3]} << 24; }
    // A stream may hand over a message in pieces, so this loops until length bytes are in; an end
    // of stream part way counts as failure.
    bool Receive(uint8_t* bytes, size_t length) {
        while (length > 0) {
            ssize_t got = ::recv(fd_, bytes, length, 0);
            if (got <= 0) return false;
            bytes += got;
            length -= static_cast<size_t>(got);
        }
        return true;
    }
    int fd_;
    bool connected_ = false;
};

class DeviceServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array.
        char pattern[] = "/tmp/orbex-server-XXXXXX";
        directory_ = ::mkdtemp(pattern);
        path_ = directory_ + "/board.sock";
    }
    // Stop has to come before join, which waits for Serve to return. Tests that only call Listen
    // have no thread and skip both.
    void TearDown() override {
        if (serving_.joinable()) {
            server_.Stop();
            serving_.join();
        }
        std::filesystem::remove_all(directory_);
    }
    void Serve() {
        std::string error;
        ASSERT_TRUE(server_.Listen("unix:" + path_, false, error)) << error;
        serving_ = std::thread([this] { server_.Serve(false); });
    }

    // Declared before server_, which is built on it, and so destroyed after it.
    Board board_{Transputer::Other};
    DeviceServer server_{board_};
    std::thread serving_;
    std::string directory_;
    std::string path_;
};

TEST_F(DeviceServerTest, AnswersControlCodesAndHoldsReadsUntilTheBoardSends) {
    Serve();
    struct stat st;
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    WireClient device(path_), reader(path_);
    ASSERT_TRUE(device.connected() && reader.connected());

    Reply identify = device.Call(kCodeIdentify, {}, 2);
    EXPECT_EQ(identify.result, 1u);
    EXPECT_EQ(identify.out, (Bytes{0x21, 0}));
    Reply unknown = device.Call(0x9C402024, {}, 0);
    EXPECT_EQ(unknown.result, 0u);
    EXPECT_EQ(unknown.error, 1u);

    Reply read;
    std::thread pending([&] { read = reader.Call(0, {}, 4); });
    EXPECT_EQ(device.Call(kCodeReset, {}, 0).result, 1u);
    EXPECT_EQ(device.Call(kCodeWrite, BuildImage(Transputer::Other, "console \"A\"\n"), 0).result, 1u);
    pending.join();
    EXPECT_EQ(read.result, 1u);
    // The packet is channel 3, the character as command, parameter 0 and the sum of those bytes: 3
    // + 65 + 0 = 68.
    EXPECT_EQ(read.out, (Bytes{3, 'A', 0, 3 + 'A'}));

    std::thread released([&] { read = reader.Call(0, {}, 4); });
    // The release must not overtake the read, or it would find nothing waiting to be ended.
    EXPECT_TRUE(board_.WaitForWaitingReads(1, 5s)) << "the read did not reach the board";
    EXPECT_EQ(device.Call(kCodeRelease, {}, 0).result, 1u);
    released.join();
    EXPECT_EQ(read.result, 0u);
    EXPECT_EQ(read.error, 55u);
}

TEST_F(DeviceServerTest, DropClosesTheSockets) {
    Serve();
    WireClient device(path_);
    ASSERT_TRUE(device.connected());
    ASSERT_EQ(device.Call(kCodeLock, {}, 0).result, 1u);
    board_.DropConnections();
    Reply after = device.Call(kCodeUnlock, {}, 0);
    EXPECT_EQ(after.result, 0u);  // no reply: the connection is gone
    EXPECT_TRUE(after.out.empty());
}

TEST_F(DeviceServerTest, LeavesAnExistingFileAloneAndRefusesASecondServer) {
    { std::ofstream(path_) << "precious"; }
    std::string error;
    EXPECT_FALSE(server_.Listen("unix:" + path_, false, error));
    EXPECT_NE(error.find("is not a socket"), std::string::npos) << error;
    EXPECT_TRUE(std::filesystem::exists(path_));
    std::filesystem::remove(path_);

    // The same server_ was refused above, so this also shows that a failed Listen leaves it usable
    // once the path is free.
    Serve();
    Board other;
    DeviceServer second(other);
    EXPECT_FALSE(second.Listen("unix:" + path_, false, error));
    EXPECT_NE(error.find("another server listens"), std::string::npos) << error;
}

TEST_F(DeviceServerTest, TcpListensOnLoopbackOnlyUnlessAllowed) {
    std::string error;
    EXPECT_FALSE(server_.Listen("tcp:0.0.0.0:0", false, error));
    EXPECT_NE(error.find("not a loopback address"), std::string::npos) << error;
    ASSERT_TRUE(server_.Listen("tcp:127.0.0.1:0", false, error)) << error;
    EXPECT_EQ(server_.address().rfind("tcp:127.0.0.1:", 0), 0u);
    // Port 0 asks the system for a free port, and address() must report the one it got.
    EXPECT_NE(server_.address(), "tcp:127.0.0.1:0");
}

}  // namespace
