// A device that cannot be opened says why: OrbexDeviceError, the error-log
// line of the failed installation and the warning to the diagnostic hook all
// carry the same text, for malformed names and for devices not there.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "e2e_support.h"

namespace {

using namespace e2e;

struct Told {
    int level;
    std::string text;
};

void Record(void* context, int level, const char* text) {
    static_cast<std::vector<Told>*>(context)->push_back({level, text});
}

// A Unix socket file with nobody listening on it (connect: refused).
std::string DeadUnixSocket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "bind " << path;
    ::close(fd);
    return path;
}

// A loopback TCP port bound but not listening, so a connect to it is refused;
// the socket is kept so that nobody else takes the port meanwhile.
class RefusingPort {
public:
    RefusingPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot bind a loopback port";
        }
        port_ = ntohs(address.sin_port);
    }
    ~RefusingPort() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

struct DeviceCase {
    std::string device;
    std::vector<std::string> said;  // parts the text must hold, in order
};

TEST(DeviceError, EachUnusableDeviceIsToldWithItsCause) {
    HostRun run(Where::InProcess, orbexsim::Transputer::T800);
    run.WriteIni("[Boot]\r\nBootFile=TARVO\r\n");
    RefusingPort refusing;
    const std::string absent = run.Path("absent.sock");
    const std::string dead = DeadUnixSocket(run.Path("dead.sock"));
    const std::string refused = "tcp:127.0.0.1:" + std::to_string(refusing.port());
    const std::vector<DeviceCase> cases = {
        {"", {"no device given"}},
        {"unx:/run/ai.sock", {"no such device type \"unx\" (known: ", "sim", "tcp", "unix)"}},
        {"foo", {"no such device type \"foo\""}},
        {"unix:", {"unix: no socket path given"}},
        {"tcp:localhost", {"tcp:localhost: no port given"}},
        {"tcp::5000", {"tcp::5000: no host given"}},
        {"unix:" + absent, {"cannot connect to unix:" + absent + ": ", std::strerror(ENOENT), "(is orbex-aisim running?)"}},
        {"unix:" + dead, {"cannot connect to unix:" + dead + ": ", std::strerror(ECONNREFUSED)}},
        {refused, {"cannot connect to " + refused + ": ", std::strerror(ECONNREFUSED)}},
        {"tcp:nohost.invalid:5000", {"cannot resolve host \"nohost.invalid\" (tcp:nohost.invalid:5000): "}},
    };
    for (const DeviceCase& c : cases) {
        SCOPED_TRACE("device \"" + c.device + "\"");
        std::vector<Told> told;
        OrbexSetDiagnosticHook(&Record, &told);
        OrbexSetDevice(c.device.c_str());
        EXPECT_EQ(AiInitialise(run.window(), 1), 0);
        OrbexSetDiagnosticHook(nullptr, nullptr);
        const std::string text = OrbexDeviceError();
        size_t at = 0;
        for (const std::string& part : c.said) {
            at = text.find(part, at);
            ASSERT_NE(at, std::string::npos) << "\"" << part << "\" not in: " << text;
        }
        EXPECT_TRUE(HostRun::HasLine(run.ErrorLog(), "Device: " + text)) << HostRun::Joined(run.ErrorLog());
        ASSERT_FALSE(told.empty());
        EXPECT_EQ(told.front().level, OrbexDiagWarning);
        EXPECT_EQ(told.front().text, text);
        // A name checked before any open gives the same account of its form.
        const char* problem = OrbexCheckDevice(c.device.c_str());
        if (c.said.front().rfind("cannot", 0) == 0) {
            EXPECT_EQ(problem, nullptr) << problem;
        } else {
            ASSERT_NE(problem, nullptr);
            EXPECT_EQ(problem, text);
        }
    }
}

TEST(DeviceError, ADeviceThatOpensClearsTheEarlierFailure) {
    HostRun run(Where::InProcess, orbexsim::Transputer::T800);
    run.WriteIni("[Boot]\r\nBootFile=TARVO\r\n");
    OrbexSetDevice("foo");
    EXPECT_EQ(AiInitialise(run.window(), 1), 0);
    EXPECT_STRNE(OrbexDeviceError(), "");
    OrbexSetDevice("sim");
    AiInitialise(run.window(), 1);
    EXPECT_STREQ(OrbexDeviceError(), "");
    EXPECT_EQ(OrbexCheckDevice(nullptr), nullptr);
}

}  // namespace
