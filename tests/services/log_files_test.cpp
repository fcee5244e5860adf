// The board's filer requests on the library's own logs: every name that leads
// to C:\AiError.Log, C:\AiTrace.Log or their kept predecessors (.1), by case,
// path, drive, symbolic or hard link, is refused for every request that would
// write, truncate, delete or replace the file, and for a directory made in a
// log's place; opening a log read-only is still allowed. Names next to the
// logs are answered as any name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "link_harness.h"
#include "platform/fault_seam.h"
#include "platform/files.h"
#include "services/services.h"

namespace {

namespace fs = std::filesystem;
using harness::Bytes;
using harness::LinkFixture;
using harness::OpenRequest;
using testbackend::ExtendedPacket;
using testbackend::NormalPacket;
using ::testing::Contains;

const char* const LogFileNames[] = {"AiError.Log", "AiTrace.Log", "AiError.Log.1", "AiTrace.Log.1"};

// What a log holds before the board's requests: lines of earlier sessions.
std::string EarlierLines(const std::string& name) { return "01/02/24 03:04:05 - earlier line of " + name + "\r\n"; }

struct LogIdentity {
    dev_t device;
    ino_t inode;
};

class LogFiles : public LinkFixture {
protected:
    void SetUp() override {
        LinkFixture::SetUp();
        root = fs::canonical(drive.root());
        for (const char* name : LogFileNames) testenv::WriteFile(root / name, EarlierLines(name));
        fs::create_directories(root / "SUB" / "DEEP");
        fs::create_directory_symlink("..", root / "SUB" / "IN");
        fs::create_directory_symlink(".", root / "HERE");
        fs::create_symlink("AiError.Log", root / "ERRLINK.DAT");
        fs::create_symlink("ERRLINK.DAT", root / "LINKLINK.DAT");
        fs::create_symlink("AiTrace.Log", root / "TRACELINK.DAT");
        fs::create_symlink("AiError.Log.1", root / "OLDLINK.DAT");
        fs::create_hard_link(root / "AiError.Log", root / "HARD.DAT");
        fs::create_hard_link(root / "AiTrace.Log.1", root / "SUB" / "HARDOLD.DAT");
        ASSERT_EQ(OrbexMapDrive('D', root.c_str()), 1);  // a second drive on the same directory
        for (const char* name : LogFileNames) identities.push_back(Identity(root / name));
    }

    void TearDown() override {
        OrbexMapDrive('D', nullptr);
        LinkFixture::TearDown();
    }

    static LogIdentity Identity(const fs::path& path) {
        struct stat status {};
        EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
        return {status.st_dev, status.st_ino};
    }

    // Each log is the same file as before, of its earlier lines followed by
    // whole lines of the library's (stamp, text, CR LF), none of the board's.
    void ExpectLogsIntact() {
        for (size_t i = 0; i < std::size(LogFileNames); ++i) {
            fs::path path = root / LogFileNames[i];
            SCOPED_TRACE(path);
            ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
            LogIdentity now = Identity(path);
            EXPECT_EQ(now.device, identities[i].device);
            EXPECT_EQ(now.inode, identities[i].inode);
            std::string content = testenv::ReadFile(path);
            std::string earlier = EarlierLines(LogFileNames[i]);
            ASSERT_EQ(content.substr(0, earlier.size()), earlier);
            EXPECT_EQ(content.find(Forged), std::string::npos);
            for (const std::string& line : testenv::LogLines(path)) {
                EXPECT_EQ(line.size() > 20 && line[2] == '/' && line[17] == ' ' && line[18] == '-', true) << line;
            }
            if (!content.empty()) {
                EXPECT_EQ(content.substr(content.size() - 2), "\r\n");
            }
        }
    }

    int Answer(const Bytes& request) { return StatusOf(request); }
    int Open(int mode, const std::string& name) { return Answer(OpenRequest(4, mode, name)); }
    int Write(const std::string& bytes) { return Answer(harness::WriteRequest(4, harness::ToBytes(bytes))); }
    int Close(int command) { return Answer(NormalPacket(4, command, 0)); }
    int MakeDirectory(const std::string& name) { return Answer(ExtendedPacket(4, 10, harness::ToBytes(name))); }
    // Command 11 on a slot holding a scratch file: the status of its open.
    int OpenByCommandEleven(int mode, const std::string& name) {
        EXPECT_EQ(Open(6, "SCRATCH.DAT"), StatusOk);
        Bytes data;
        data.reserve(1 + name.size());
        data.push_back(static_cast<uint8_t>(mode));
        data.insert(data.end(), name.begin(), name.end());
        Bytes answers = Exchange(ExtendedPacket(4, 11, data));
        EXPECT_EQ(answers.size(), 12u);
        return answers.size() == 12 ? answers[9] : -1;
    }
    size_t ErrorLinesWith(const std::string& text) {
        size_t count = 0;
        for (const std::string& line : ErrorLog()) count += line.find(text) != std::string::npos ? 1 : 0;
        return count;
    }

    static constexpr const char* Forged = "01/02/24 03:04:06 - Normal dma error: Error code (5)\r\n";
    fs::path root;
    std::vector<LogIdentity> identities;
};

struct LogName {
    std::string name;
    // Leads to the log only where names are case-insensitive: on this host's
    // file systems it names no file, and is refused all the same.
    bool byCase;
};

// Every name here leads to one of the four files.
const std::vector<LogName> NamesLeadingToLogs = {
    {"C:\\AiError.Log", false},          {"c:\\aierror.log", true},
    {"C:\\AIERROR.LOG", true},           {"\\AiError.Log", false},
    {"AiError.Log", false},               {"C:AiError.Log", false},
    {"C:/AiError.Log", false},            {"C:\\\\AiError.Log", false},
    {"C:\\AiError.Log\\", false},        {"C:\\SUB\\..\\AiError.Log", false},
    {"C:\\SUB\\DEEP\\..\\..\\AiError.Log", false}, {"SUB\\IN\\AiError.Log", false},
    {"HERE\\HERE\\AiError.Log", false},  {"D:\\AiError.Log", false},
    {"d:aiError.log", true},              {"ERRLINK.DAT", false},
    {"LINKLINK.DAT", false},              {"SUB\\IN\\ERRLINK.DAT", false},
    {"HARD.DAT", false},                  {"C:\\AiTrace.Log", false},
    {"c:\\AITRACE.LOG", true},           {"SUB/../aitrace.log", true},
    {"TRACELINK.DAT", false},             {"C:\\AiError.Log.1", false},
    {"C:\\AiTrace.Log.1", false},        {"c:\\aitrace.LOG.1", true},
    {"OLDLINK.DAT", false},               {"C:\\SUB\\HARDOLD.DAT", false},
};

TEST_F(LogFiles, EveryRequestThatWouldWriteOrDeleteALogIsRefused) {
    bool caseInsensitive = fs::exists(root / "aierror.log");
    for (const LogName& c : NamesLeadingToLogs) {
        const std::string& name = c.name;
        SCOPED_TRACE(name);
        size_t failedOpens = ErrorLinesWith("FILER - Failed to open file: ");
        for (int mode = 2; mode <= 7; ++mode) {
            EXPECT_EQ(Open(mode, name), StatusIoError) << "mode " << mode;
            // Nothing is open on the slot: the forged line goes nowhere.
            EXPECT_EQ(Write(Forged), StatusNotOpen) << "mode " << mode;
        }
        EXPECT_EQ(OpenByCommandEleven(7, name), StatusIoError);
        EXPECT_EQ(Write(Forged), StatusNotOpen);
        EXPECT_EQ(ErrorLinesWith("FILER - Failed to open file: "), failedOpens + 7);
        if (c.byCase && !caseInsensitive) {
            EXPECT_EQ(Open(0, name), StatusIoError);  // no such file here
        } else {
            // Read-only it opens; its delete is refused, and the slot is closed.
            EXPECT_EQ(Open(0, name), StatusOk);
            EXPECT_EQ(Close(4), StatusIoError);
            EXPECT_THAT(TraceLog(), Contains("FILER 4  - Error Closing File , 251"));
            EXPECT_EQ(Close(3), StatusNotOpen);
        }
        EXPECT_EQ(MakeDirectory(name), StatusIoError);
        TakeAlerts();
        ExpectLogsIntact();
        ASSERT_FALSE(HasFailure());
    }
    EXPECT_TRUE(fs::is_symlink(root / "ERRLINK.DAT"));
    EXPECT_TRUE(fs::exists(root / "HARD.DAT"));
    EXPECT_FALSE(fs::exists(root / "aierror.log") && !caseInsensitive);
}

TEST_F(LogFiles, LogsOpenedReadOnlyAreReadAsTheyAre) {
    std::string content = testenv::ReadFile(root / "AiError.Log.1");
    for (const char* name : {"C:\\AiError.Log.1", "SUB\\..\\AiError.Log.1", "OLDLINK.DAT"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(Open(1, name), StatusOk);
        std::vector<harness::Packet> answer = ExchangePackets(harness::ReadRequest(4, 4096));
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_EQ(answer[0].status(), StatusOk);
        EXPECT_EQ(std::string(answer[0].data.begin(), answer[0].data.end()), content);
        EXPECT_EQ(Close(3), StatusOk);
    }
    EXPECT_EQ(testenv::ReadFile(root / "AiError.Log.1"), content);
}

// With the logs gone (a new installation, or moved away by the operator), a
// name that would make a directory in a log's place is refused, whatever its
// case or path: the next line creates the log again.
TEST_F(LogFiles, DirectoryInALogsPlaceIsRefused) {
    for (const char* name : LogFileNames) fs::remove(root / name);
    fs::remove(root / "HARD.DAT");
    fs::remove(root / "SUB" / "HARDOLD.DAT");
    diag::SetTraceSwitch(0);
    const std::vector<std::string> names = {
        "C:\\AiError.Log", "c:\\AIERROR.LOG", "\\aierror.log", "AiError.Log\\", "SUB\\..\\AiError.Log",
        "HERE\\AiTrace.Log", "D:\\aitrace.log", "C:\\AiError.Log.1", "SUB\\IN\\AiTrace.Log.1",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(MakeDirectory(name), StatusIoError);
        EXPECT_EQ(TakeAlerts(), std::vector<int>{AlertDiskWrite});
    }
    std::vector<std::string> directories;
    for (const auto& entry : fs::directory_iterator(root))
        if (fs::is_directory(fs::symlink_status(entry.path()))) directories.push_back(entry.path().filename());
    EXPECT_EQ(directories, std::vector<std::string>{"SUB"});
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "SUB"), {}), 2);  // DEEP and IN
    EXPECT_EQ(Answer(ExtendedPacket(1, 5, harness::ToBytes("after"))), StatusOk);
    EXPECT_THAT(ErrorLog(), Contains("The AI says ... after"));
    EXPECT_TRUE(fs::is_regular_file(root / "AiError.Log"));
}

// A link to a log that does not exist yet: the open that would create the
// log through it is refused once the log is seen, and the board holds nothing.
TEST_F(LogFiles, LinkToAMissingLogGivesTheBoardNothing) {
    fs::remove(root / "AiError.Log.1");
    fs::remove(root / "AiTrace.Log");
    EXPECT_EQ(Open(2, "OLDLINK.DAT"), StatusIoError);
    EXPECT_EQ(Write(Forged), StatusNotOpen);
    fs::create_symlink("AiTrace.Log", root / "NEWTRACE.DAT");
    EXPECT_EQ(Open(7, "NEWTRACE.DAT"), StatusIoError);
    EXPECT_EQ(Write(Forged), StatusNotOpen);
    // The trace log made through the link holds the library's lines alone.
    EXPECT_EQ(testenv::ReadFile(root / "AiError.Log.1"), "");
    EXPECT_EQ(testenv::ReadFile(root / "AiTrace.Log").find(Forged), std::string::npos);
    EXPECT_THAT(TraceLog(), Contains("FILER - Failed to open file: NEWTRACE.DAT"));
    TakeAlerts();
}

// Each re-open resolves the name again: a directory swapped on the host for a
// link to the logs' directory does not lead a retried write into a log.
TEST_F(LogFiles, ReopenThatWouldLeadToALogIsRefused) {
    fs::create_directory(root / "SWAP");
    ASSERT_EQ(Open(6, "SWAP\\AiError.Log"), StatusOk);
    fs::rename(root / "SWAP", root / "SWAPPED");
    fs::create_directory_symlink(".", root / "SWAP");
    diag::SetTraceSwitch(0);  // so that the fault hits the filer's own write
    plat::InjectFault(plat::FaultSeam::FileWrite, 1, false, plat::FaultKind::Short);
    EXPECT_EQ(Write(Forged), StatusIoError);
    EXPECT_THAT(ErrorLog(), Contains("FILER - Re-Open failed: SWAP\\AiError.Log"));
    EXPECT_EQ(TakeAlerts(), std::vector<int>{AlertDiskWrite});
    EXPECT_EQ(Close(4), StatusIoError);  // and its delete leads there too
    EXPECT_TRUE(fs::exists(root / "SWAPPED" / "AiError.Log"));
    ExpectLogsIntact();
}

// Names that do not lead to a log are answered as any name.
TEST_F(LogFiles, NamesNextToTheLogsAreFiles) {
    struct Case {
        std::string name;
        std::string landsAt;  // beneath the root
    };
    const std::vector<Case> cases = {
        {"C:\\AiError.Log.2", "AiError.Log.2"},      {"C:\\AiError.Lo", "AiError.Lo"},
        {"C:\\AiError.Log.1.bak", "AiError.Log.1.bak"}, {"C:\\SUB\\AiError.Log", "SUB/AiError.Log"},
        {"C:\\AiError", "AiError"},                  {"C:\\XAiTrace.Log", "XAiTrace.Log"},
        {"SUB\\DEEP\\AiTrace.Log.1", "SUB/DEEP/AiTrace.Log.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Open(6, c.name), StatusOk);
        EXPECT_EQ(Write("data"), StatusOk);
        EXPECT_EQ(testenv::ReadFile(root / c.landsAt), "data");
        EXPECT_EQ(Close(4), StatusOk);
        EXPECT_FALSE(fs::exists(root / c.landsAt));
        EXPECT_EQ(MakeDirectory(c.name), StatusOk);
        EXPECT_TRUE(fs::is_directory(root / c.landsAt));
    }
    EXPECT_TRUE(TakeAlerts().empty());
    ExpectLogsIntact();
}

}  // namespace
