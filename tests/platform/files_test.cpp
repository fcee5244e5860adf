// Drive map, confinement beneath drive roots, the file calls and their fault seam.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <cctype>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orbex_host.h"
#include "platform/fault_seam.h"
#include "platform/files.h"
#include "support/retry.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
using namespace plat;

namespace {

// Resolves symbolic links, because mapped names come back beneath the resolved root and a
// temporary directory may itself be reached through a link. It throws when the path does not
// exist.
std::string Real(const std::string& path) { return fs::canonical(path).string(); }

// Turns a refusal into the text "<refused>", so that accepted and refused names can be compared in
// the same way.
std::string HostPath(const char* dosName) {
    char out[4096];
    return DosToHostPath(dosName, out, sizeof out) ? std::string(out) : std::string("<refused>");
}

// Holds paths only, so a file whose contents changed gives the same set. The iterator lists
// symbolic links to directories without descending into them.
std::set<std::string> Listing(const std::string& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) names.insert(entry.path().string());
    return names;
}

// Makes a single read of at most 256 bytes and returns its raw result, so a failure stays visible
// as -1 while out becomes empty.
long ReadAll(HFILE file, std::string& out) {
    char buffer[256];
    long got = Lread(file, buffer, sizeof buffer);
    out.assign(buffer, got > 0 ? static_cast<size_t>(got) : 0);
    return got;
}

// ---- DOS names -------------------------------------------------------------

struct NameCase {
    const char* dosName;
    // A null pointer marks the row whose expected path is the root followed by 256 times 'a',
    // which is built in the loop.
    const char* expected;  // beneath the root of "C" or "D"; "<refused>" when refused
    // Refused rows hold 0. The loop then resolves E's root for them, but the expected text does
    // not use it.
    char drive;
};

TEST(DosNames, MapToTheDriveRoots) {
    testenv::TempDir c, d, e;
    // E is mapped through its variable and C and D through the call, so the table covers both
    // ways, with a lower-case drive letter for D.
    ASSERT_EQ(setenv("ORBEX_DRIVE_E", e.path().c_str(), 1), 0);
    ASSERT_EQ(OrbexMapDrive('C', c.path().c_str()), 1);
    ASSERT_EQ(OrbexMapDrive('d', d.path().c_str()), 1);
    // "C:\" is 3 characters, so 256 more give 259, the longest name accepted, and 257 give 260,
    // the first one refused. Both strings must outlive the table, which keeps pointers into them.
    const std::string long259 = "C:\\" + std::string(256, 'a');
    const std::string long260 = "C:\\" + std::string(257, 'a');
    const NameCase cases[] = {
        {"C:\\DATA\\RUN01.RAW", "/DATA/RUN01.RAW", 'C'},
        {"c:/data/run01.raw", "/data/run01.raw", 'C'},
        {"\\X", "/X", 'C'},
        {"rel\\X", "/rel/X", 'C'},
        {"C:\\\\A//B\\", "/A/B", 'C'},
        {"C:\\", "", 'C'},
        {"D:\\Y.DAT", "/Y.DAT", 'D'},
        {"d:Y.DAT", "/Y.DAT", 'D'},
        {"E:\\Z", "/Z", 'E'},
        {"C:\\..\\up", "/../up", 'C'},  // mapped as written; the open refuses it
        {long259.c_str(), nullptr, 'C'},
        {"", "<refused>", 0},
        {"Q:\\UNMAPPED", "<refused>", 0},
        {"1:\\X", "<refused>", 0},
        {"\\\\server\\share\\X", "<refused>", 0},
        {long260.c_str(), "<refused>", 0},
    };
    for (const NameCase& c0 : cases) {
        SCOPED_TRACE(c0.dosName);
        std::string root = c0.drive == 'C' ? Real(c.path()) : c0.drive == 'D' ? Real(d.path()) : Real(e.path());
        std::string expected = c0.expected == nullptr ? root + "/" + std::string(256, 'a')
                               : std::string(c0.expected) == "<refused>" ? c0.expected
                                                                          : root + c0.expected;
        EXPECT_EQ(HostPath(c0.dosName), expected);
    }
    char out[8];
    EXPECT_FALSE(DosToHostPath(nullptr, out, sizeof out));
    // The drive is mapped and the name is valid, so only the eight-byte buffer can cause this
    // refusal.
    EXPECT_EQ(OrbexDosToHostPath("C:\\A-NAME-TOO-LONG-FOR-EIGHT", out, sizeof out), 0);
}

TEST(DosNames, DriveCDefaultsToTheCurrentDirectoryAtFirstUse) {
    testenv::TempDir dir;
    // Drops the mapping of C made by earlier tests; with it in place, the default would never be
    // looked up.
    ResetDrives();
    ASSERT_EQ(unsetenv("ORBEX_DRIVE_C"), 0);
    char previous[PATH_MAX];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // This first lookup fixes the root of C while the temporary directory is current.
    EXPECT_EQ(HostPath("C:\\X"), Real(dir.path()) + "/X");
    // The working directory belongs to the whole process, so it is put back for later tests as
    // well as to show that C does not follow it.
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_EQ(HostPath("C:\\X"), Real(dir.path()) + "/X");  // fixed at first use
}

TEST(DosNames, ExplicitMapOverridesTheEnvironmentUntilReset) {
    testenv::TempDir fromEnv, explicitDir;
    ResetDrives();
    ASSERT_EQ(setenv("ORBEX_DRIVE_D", fromEnv.path().c_str(), 1), 0);
    EXPECT_EQ(HostPath("D:\\F"), Real(fromEnv.path()) + "/F");
    ASSERT_EQ(MapDrive('D', explicitDir.path().c_str()), 1);
    EXPECT_EQ(HostPath("D:\\F"), Real(explicitDir.path()) + "/F");
    // Removes the explicit mapping only. The variable is still set, so D leads to its directory
    // again.
    ResetDrives();
    EXPECT_EQ(HostPath("D:\\F"), Real(fromEnv.path()) + "/F");
    EXPECT_EQ(MapDrive('D', (fromEnv.path() + "/missing").c_str()), 0);
    EXPECT_EQ(MapDrive('#', fromEnv.path().c_str()), 0);
}

// The context is the vector handed over with the hook. Messages of other levels are left out, so
// the test's count covers warnings alone.
void RecordWarning(void* context, int level, const char* text) {
    if (level == OrbexDiagWarning) static_cast<std::vector<std::string>*>(context)->push_back(text);
}

// A drive mapped to a directory that does not exist is told once per drive
// and directory, however often its names are used, naming how it was mapped.
TEST(DosNames, MissingDriveDirectoryIsToldOncePerDriveAndDirectory) {
    testenv::TempDir dir;
    const std::string missing = dir.path() + "/missing";
    const std::string other = dir.path() + "/also-missing";
    // The reason must appear as the system's own text for ENOENT, between a colon and a semicolon.
    const std::string because = std::string(": ") + std::strerror(ENOENT) + ";";
    ResetDrives();
    std::vector<std::string> told;
    OrbexSetDiagnosticHook(&RecordWarning, &told);
    ASSERT_EQ(setenv("ORBEX_DRIVE_G", missing.c_str(), 1), 0);
    EXPECT_EQ(Lopen("G:\\A.DAT", OF_READ), HFILE_ERROR);
    EXPECT_EQ(Lopen("G:\\B.DAT", OF_READ), HFILE_ERROR);
    // The two calls differ only in the letter's case and must count as one drive, giving one
    // warning between them.
    EXPECT_EQ(MapDrive('h', missing.c_str()), 0);
    EXPECT_EQ(MapDrive('H', missing.c_str()), 0);
    // The same drive with another directory is a new pair, so it is told again although G has
    // already been warned about.
    ASSERT_EQ(setenv("ORBEX_DRIVE_G", other.c_str(), 1), 0);
    EXPECT_EQ(Lopen("G:\\A.DAT", OF_READ), HFILE_ERROR);
    // The hook points at a local vector, so it is removed before that vector goes out of scope.
    OrbexSetDiagnosticHook(nullptr, nullptr);
    ASSERT_EQ(unsetenv("ORBEX_DRIVE_G"), 0);
    ResetDrives();
    // One row per warning, in the order of the calls above; each string in a row must occur
    // somewhere in that message.
    const std::vector<std::vector<std::string>> expected = {
        {"drive G:", "the variable ORBEX_DRIVE_G", missing, because},
        {"drive H:", "OrbexMapDrive", missing, because},
        {"drive G:", "the variable ORBEX_DRIVE_G", other, because},
    };
    // The loop below indexes both lists by the size of one, so it may run only when the sizes
    // agree.
    ASSERT_EQ(told.size(), expected.size()) << ::testing::PrintToString(told);
    for (size_t i = 0; i < told.size(); ++i)
        for (const std::string& part : expected[i])
            EXPECT_NE(told[i].find(part), std::string::npos) << "\"" << part << "\" not in: " << told[i];
}

// ---- Confinement -----------------------------------------------------------

class Confinement : public ::testing::Test {
protected:
    // Builds a root with a directory beside it and three links that lead there: to a file, to a
    // directory by relative path, and to a directory by absolute path.
    void SetUp() override {
        fs::create_directories(top.path() + "/root/SUB/DEEP");
        fs::create_directories(top.path() + "/outside");
        testenv::WriteFile(top.path() + "/outside/secret.txt", "secret");
        // A relative target is resolved from the directory holding the link, so ".." here means
        // the parent of root.
        fs::create_symlink("../outside/secret.txt", top.path() + "/root/linkfile");
        fs::create_symlink("../outside", top.path() + "/root/linkdir");
        fs::create_symlink(top.path() + "/outside", top.path() + "/root/abslink");
        ASSERT_EQ(MapDrive('C', (top.path() + "/root").c_str()), 1);
        // Taken once the outside directory is complete, as each later check compares against this
        // set.
        before = Listing(top.path() + "/outside");
    }
    // The listing shows files added or removed, and reading the secret shows a write or truncation
    // that the listing would miss.
    void ExpectOutsideUntouched() {
        EXPECT_EQ(Listing(top.path() + "/outside"), before);
        EXPECT_EQ(testenv::ReadFile(top.path() + "/outside/secret.txt"), "secret");
    }
    testenv::TempDir top;
    std::set<std::string> before;
};

TEST_F(Confinement, NamesThatLeaveTheRootAreRefusedByEveryCall) {
    // A full host path, which must gain no special meaning when given as a DOS name.
    const std::string absolute = top.path() + "/outside/new.txt";
    const std::vector<std::string> names = {
        "..\\outside\\secret.txt",        "C:\\..\\outside\\new.txt",
        "SUB\\DEEP\\..\\..\\..\\outside\\secret.txt", "C:\\SUB\\..\\..\\outside\\new.txt",
        "linkfile",                         "linkdir\\secret.txt",
        "linkdir\\new.txt",                 "abslink\\secret.txt",
        "abslink\\new.txt",                 absolute,
        "Q:\\new.txt",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        OfStruct of;
        EXPECT_EQ(Lopen(name.c_str(), OF_READ), HFILE_ERROR);
        EXPECT_EQ(Lopen(name.c_str(), OF_READWRITE), HFILE_ERROR);
        EXPECT_EQ(Lcreat(name.c_str(), 0), HFILE_ERROR);
        EXPECT_EQ(OpenFile(name.c_str(), &of, OF_CREATE | OF_WRITE), HFILE_ERROR);
        // A refusal must also leave an error in the record, not just return HFILE_ERROR.
        EXPECT_NE(of.lastError, 0);
        if (name != "linkfile") {  // deleting the link itself stays inside
            EXPECT_EQ(OpenFile(name.c_str(), &of, OF_DELETE), HFILE_ERROR);
        }
        EXPECT_EQ(CreateDirectory(name.c_str()), 0);
        char out[300] = "unchanged";
        // Shortening the name as text would turn "linkdir\new.txt\.." into "linkdir", which leads
        // outside, and a temporary file would appear there.
        EXPECT_EQ(GetTempFileName((name + "\\..").c_str(), "AI", 0, out, sizeof out), 0u);
        EXPECT_STREQ(out, "unchanged");
        // Checked after each name, so the trace tells which one did the damage.
        ExpectOutsideUntouched();
    }
}

TEST_F(Confinement, DotDotInsideTheRootStillWorks) {
    // The ".." steps from DEEP back to SUB, so the file belongs in SUB. The record pointer may be
    // null when the caller does not want the details.
    HFILE file = OpenFile("C:\\SUB\\DEEP\\..\\inside.txt", nullptr, OF_CREATE | OF_WRITE);
    ASSERT_NE(file, HFILE_ERROR);
    EXPECT_EQ(Lclose(file), 0);
    EXPECT_TRUE(testenv::FileExists(top.path() + "/root/SUB/inside.txt"));
}

TEST_F(Confinement, DeletingALinkRemovesTheLinkNotItsTarget) {
    // For a deletion, 1 means success; it is not a handle and must not be closed.
    EXPECT_EQ(OpenFile("C:\\linkfile", nullptr, OF_DELETE), 1);
    EXPECT_FALSE(fs::is_symlink(top.path() + "/root/linkfile"));
    ExpectOutsideUntouched();
}

TEST_F(Confinement, LastComponentDotOrDotDotIsRefused) {
    EXPECT_EQ(CreateDirectory("C:\\SUB\\.."), 0);
    EXPECT_EQ(CreateDirectory("C:\\SUB\\."), 0);
    // The root itself leaves no last component to create.
    EXPECT_EQ(CreateDirectory("C:\\"), 0);
    EXPECT_EQ(OpenFile("C:\\SUB\\..", nullptr, OF_DELETE), HFILE_ERROR);
    EXPECT_TRUE(fs::is_directory(top.path() + "/root/SUB"));
}

TEST_F(Confinement, NamesOf260CharactersOrMoreFail) {
    // Each component stays below the usual 255-byte limit of host file systems, so only the length
    // of the whole name can cause the refusals.
    const std::string directory = "C:\\" + std::string(200, 'd');
    ASSERT_EQ(CreateDirectory(directory.c_str()), 1);
    // 3 + 200 characters of directory, 1 backslash and 55 letters make 259; one letter more makes
    // 260.
    const std::string name259 = directory + "\\" + std::string(55, 'f');
    const std::string name260 = directory + "\\" + std::string(56, 'g');
    ASSERT_EQ(name259.size(), 259u);
    HFILE file = Lcreat(name259.c_str(), 0);
    ASSERT_NE(file, HFILE_ERROR);
    Lclose(file);
    EXPECT_EQ(Lcreat(name260.c_str(), 0), HFILE_ERROR);
    EXPECT_EQ(CreateDirectory(name260.c_str()), 0);
    // The accepted name is spelled with 'f' and the refused one with 'g', so the entry found tells
    // which call created something.
    EXPECT_EQ(fs::directory_iterator(top.path() + "/root/" + std::string(200, 'd'))->path().filename(),
              std::string(55, 'f'));
}

// ---- Opening styles --------------------------------------------------------

struct StyleCase {
    unsigned style;
    // The first two say whether the open succeeds on a file that is there and on one that is not.
    // The rest describe the handle and file after a successful open.
    bool opensExisting, opensMissing, canRead, canWrite, truncates;
};

TEST(OpenFileStyles, EachStyleOpensReadsWritesAndTruncatesAsItShould) {
    // Creating empties an existing file even when the access asked for is read only.
    const StyleCase cases[] = {
        {OF_READ, true, false, true, false, false},
        {OF_WRITE, true, false, false, true, false},
        {OF_READWRITE, true, false, true, true, false},
        {OF_CREATE | OF_WRITE, true, true, false, true, true},
        {OF_CREATE | OF_READWRITE, true, true, true, true, true},
        {OF_CREATE | OF_READ, true, true, true, false, true},
        {3u, false, false, false, false, false},  // no such access
    };
    for (const StyleCase& c : cases) {
        SCOPED_TRACE(c.style);
        // A new drive for each style, so the file made by one creating style is not there for the
        // next.
        testenv::DriveC drive;
        testenv::WriteFile(drive / "OLD.DAT", "old contents");
        OfStruct of;
        HFILE file = OpenFile("C:\\OLD.DAT", &of, c.style);
        ASSERT_EQ(file != HFILE_ERROR, c.opensExisting);
        EXPECT_EQ(of.lastError == 0, c.opensExisting);
        // Checked before looking at the handle: the host path is filled in even when the open is
        // refused for its access value.
        EXPECT_EQ(std::string(of.hostPath), Real(drive.root()) + "/OLD.DAT");
        if (file != HFILE_ERROR) {
            char byte;
            // Compares with >= 0 because a file just emptied gives 0 at its end, which is still a
            // permitted read.
            EXPECT_EQ(Lread(file, &byte, 1) >= 0, c.canRead);
            EXPECT_EQ(Lwrite(file, "N", 1) == 1, c.canWrite);
            EXPECT_EQ(Lclose(file), 0);
            std::string now = testenv::ReadFile(drive / "OLD.DAT");
            std::string expected = c.truncates ? "" : "old contents";
            // The one-byte read above moves the position. With read and write access the 'N'
            // therefore replaces the second letter, "oNd contents"; with write access alone the
            // read fails, the position stays 0 and the result is "Nld contents".
            if (c.canWrite) expected = c.truncates ? "N" : (c.canRead ? "oNd contents" : "Nld contents");
            EXPECT_EQ(now, expected);
        }
        HFILE missing = OpenFile("C:\\NEW.DAT", &of, c.style);
        EXPECT_EQ(missing != HFILE_ERROR, c.opensMissing);
        // A style that fails on a missing file must not leave an empty one behind.
        EXPECT_EQ(testenv::FileExists(drive / "NEW.DAT"), c.opensMissing);
        if (missing != HFILE_ERROR) Lclose(missing);
    }
}

TEST(OpenFileStyles, DeleteRemovesAFileOnly) {
    testenv::DriveC drive;
    testenv::WriteFile(drive / "GONE.DAT", "x");
    fs::create_directory(drive / "DIR");
    OfStruct of;
    EXPECT_EQ(OpenFile("C:\\GONE.DAT", &of, OF_DELETE), 1);
    EXPECT_EQ(of.lastError, 0);
    EXPECT_FALSE(testenv::FileExists(drive / "GONE.DAT"));
    EXPECT_EQ(OpenFile("C:\\GONE.DAT", &of, OF_DELETE), HFILE_ERROR);
    // The error in the record is an errno value, so callers can tell a missing file from other
    // failures.
    EXPECT_EQ(of.lastError, ENOENT);
    EXPECT_EQ(OpenFile("C:\\DIR", &of, OF_DELETE), HFILE_ERROR);
    EXPECT_TRUE(fs::is_directory(drive / "DIR"));
}

TEST(OpenFileStyles, LopenNeverCreatesAndRefusesDirectories) {
    testenv::DriveC drive;
    fs::create_directory(drive / "DIR");
    for (int mode : {OF_READ, OF_WRITE, OF_READWRITE}) {
        EXPECT_EQ(Lopen("C:\\MISSING", mode), HFILE_ERROR);
        // On POSIX hosts a plain read-only open of a directory succeeds, so the refusal for
        // OF_READ needs a check of its own.
        EXPECT_EQ(Lopen("C:\\DIR", mode), HFILE_ERROR);
    }
    EXPECT_FALSE(testenv::FileExists(drive / "MISSING"));
    EXPECT_EQ(Lopen("C:\\DIR", 3), HFILE_ERROR);
}

TEST(OpenFileStyles, LcreatCreatesOrEmptiesForReadingAndWriting) {
    testenv::DriveC drive;
    testenv::WriteFile(drive / "LOG.TXT", "previous lines");
    HFILE file = Lcreat("C:\\LOG.TXT", 0);
    ASSERT_NE(file, HFILE_ERROR);
    EXPECT_EQ(Lwrite(file, "abc", 3), 3);
    // The write left the position at 3, so without going back the read would find the end of the
    // file.
    EXPECT_EQ(Llseek(file, 0, SeekSet), 0);
    std::string back;
    EXPECT_EQ(ReadAll(file, back), 3);
    EXPECT_EQ(back, "abc");
    EXPECT_EQ(Lclose(file), 0);
    // A handle is the host descriptor itself, so fcntl can ask about it directly.
    EXPECT_EQ(fcntl(file, F_GETFD), -1);  // really closed
    EXPECT_EQ(testenv::ReadFile(drive / "LOG.TXT"), "abc");
}

// ---- Transfers and positions -----------------------------------------------

TEST(Transfers, ReadsAreShortOnlyAtEndOfFile) {
    testenv::DriveC drive;
    testenv::WriteFile(drive / "F", "hello");
    HFILE file = Lopen("C:\\F", OF_READ);
    char buffer[16];
    // The file has 5 bytes, so a request for 10 gives 5, and the next one gives 0 for the end, not
    // a failure.
    EXPECT_EQ(Lread(file, buffer, 10), 5);
    EXPECT_EQ(Lread(file, buffer, 10), 0);
    EXPECT_EQ(Lread(file, buffer, 0), 0);
    Lclose(file);
    // From here on the handle is stale. Nothing may be opened between the close and these calls,
    // or its number could be reused and they would reach another file.
    EXPECT_EQ(Lread(file, buffer, 1), -1);
    EXPECT_EQ(Lwrite(file, buffer, 1), -1);
    EXPECT_EQ(Lclose(file), HFILE_ERROR);
}

// Each piece goes into the pipe only once the reader has taken the one
// before, so that every read the call makes delivers a third of the count.
TEST(Transfers, ReadGathersPartialDeliveriesUpToTheCount) {
    // Lread accepts any descriptor, and a pipe is one that can deliver less than was asked before
    // the end.
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    std::thread writer([&] {
        for (const char* piece : {"abc", "def", "ghi"}) {
            EXPECT_EQ(write(pipeEnds[1], piece, 3), 3);
            // The pipe tells no one when it has been read: its fill is watched.
            EXPECT_TRUE(testenv::RetryUntil([&] {
                // Starts at -1, so the pipe counts as empty only after ioctl has filled in the
                // number.
                int waiting = -1;
                return ioctl(pipeEnds[0], FIONREAD, &waiting) == 0 && waiting == 0;
            }));
        }
        // With the last write end closed, a read beyond the nine bytes would see the end instead
        // of waiting for ever.
        close(pipeEnds[1]);
    });
    // Zeroed so that the nine characters are followed by a terminator for the string comparison.
    char buffer[16] = {};
    EXPECT_EQ(Lread(pipeEnds[0], buffer, 9), 9);
    EXPECT_STREQ(buffer, "abcdefghi");
    // The writer still watches the read end through ioctl, so it must finish before that end is
    // closed.
    writer.join();
    close(pipeEnds[0]);
}

TEST(Transfers, PositionsAre64Bit) {
    testenv::DriveC drive;
    HFILE file = Lcreat("C:\\BIG", 0);
    // 5 * 2^30 + 7 is 5368709127; cut to 32 bits it would be 1073741831, and each comparison below
    // would show the difference.
    const int64_t far = (int64_t{5} << 30) + 7;  // past 4 GiB, sparse
    EXPECT_EQ(Llseek(file, far, SeekSet), far);
    EXPECT_EQ(Lwrite(file, "z", 1), 1);
    // One byte written at offset far makes the file far + 1 bytes long.
    EXPECT_EQ(Llseek(file, 0, SeekEnd), far + 1);
    EXPECT_EQ(Llseek(file, -1, SeekCur), far);
    // A target before the start of the file is refused, and so is the origin 3 on the next line.
    EXPECT_EQ(Llseek(file, -1, SeekSet), -1);
    EXPECT_EQ(Llseek(file, 0, 3), -1);
    EXPECT_EQ(Lclose(file), 0);
    EXPECT_EQ(fs::file_size(drive / "BIG"), static_cast<uintmax_t>(far + 1));
}

// Unblocked, the first write at the limit would end this process.
TEST(Transfers, WritesPastTheFileSizeLimitFailOnAThreadThatBlocksItsSignal) {
    testenv::DriveC drive;
    HFILE file = Lcreat("C:\\LIMIT", 0);
    ASSERT_NE(file, HFILE_ERROR);
    // Must come before the limit is lowered and on the thread that writes, because a signal mask
    // belongs to one thread.
    BlockFileSizeSignal();
    constexpr rlim_t limit = 64 * 1024;
    testenv::LoweredFileSizeLimit lowered(limit);
    ASSERT_TRUE(lowered.set());
    char block[100] = {};
    // Starts 10 bytes before the limit of 65536, at 65526, so only 10 of the block's 100 bytes
    // fit.
    ASSERT_EQ(Llseek(file, limit - 10, SeekSet), static_cast<int64_t>(limit - 10));
    EXPECT_EQ(Lwrite(file, block, sizeof block), 10);  // short: up to the limit
    // Cleared so that the EFBIG below can only come from the write that follows.
    errno = 0;
    EXPECT_EQ(Lwrite(file, block, 1), -1);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(Lclose(file), 0);
    EXPECT_EQ(fs::file_size(drive / "LIMIT"), static_cast<uintmax_t>(limit));
}

TEST(Transfers, BlockingTheFileSizeSignalKeepsTheOtherBlockedSignals) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &signals, nullptr), 0);
    BlockFileSizeSignal();
    sigset_t mask;
    // With a null new set the call changes nothing and just reads the current mask.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
    // Both signals must be blocked: replacing the mask instead of adding to it would lose SIGUSR1.
    EXPECT_EQ(sigismember(&mask, SIGXFSZ), 1);
    EXPECT_EQ(sigismember(&mask, SIGUSR1), 1);
}

// ---- Temporary files and directories ---------------------------------------

// True when name is directory, prefix, four upper-case hex digits and ".TMP".
bool IsTempName(const std::string& name, const std::string& directory, const std::string& prefix) {
    const std::string head = directory + prefix;
    // Eight characters follow the head, four digits and ".TMP". Checking the size first keeps the
    // indexing below within the name.
    if (name.size() != head.size() + 8 || name.compare(0, head.size(), head) != 0) return false;
    for (size_t i = head.size(); i < head.size() + 4; ++i) {
        // The cast is needed because isdigit is undefined for negative values, which a plain char
        // can hold.
        if (!std::isdigit(static_cast<unsigned char>(name[i])) && (name[i] < 'A' || name[i] > 'F')) return false;
    }
    return name.compare(head.size() + 4, 4, ".TMP") == 0;
}

TEST(TempFiles, NamesAreFreshAndTheFilesExistEmpty) {
    testenv::DriveC drive;
    std::set<std::string> names;
    for (int i = 0; i < 50; ++i) {
        char out[260] = {};
        // A null directory stands for C:\TEMP, and a unique number of 0 asks for a free name whose
        // file is then created.
        unsigned unique = GetTempFileName(nullptr, "AI", 0, out, sizeof out);
        ASSERT_NE(unique, 0u);
        ASSERT_TRUE(IsTempName(out, "C:\\TEMP\\", "AI")) << out;
        char hex[5];
        std::snprintf(hex, sizeof hex, "%04X", unique);
        // "C:\TEMP\" takes 8 characters and "AI" 2, so the digits begin at index 10 and must spell
        // the number returned.
        EXPECT_EQ(std::string(out).substr(10, 4), hex);
        EXPECT_TRUE(names.insert(out).second) << out;
        // Dropping the first 8 characters leaves the bare file name, to be looked up beneath the
        // drive's host directory.
        std::string host = drive / ("TEMP/" + std::string(out).substr(8));
        EXPECT_TRUE(fs::is_regular_file(host));
        EXPECT_EQ(fs::file_size(host), 0u);
    }
}

TEST(TempFiles, ThreadsNeverShareAName) {
    testenv::DriveC drive;
    std::vector<std::string> made[2];
    std::vector<std::thread> threads;
    // Each thread fills a list of its own, so the lists need no lock.
    for (auto& list : made) {
        threads.emplace_back([&list] {
            for (int i = 0; i < 100; ++i) {
                char out[260];
                if (GetTempFileName("", "AI", 0, out, sizeof out) != 0) list.push_back(out);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<std::string> all(made[0].begin(), made[0].end());
    all.insert(made[1].begin(), made[1].end());
    // A failed call adds nothing and a repeated name merges in the set, so either one brings the
    // total below 200.
    EXPECT_EQ(all.size(), 200u);
    // Counts the files themselves, so names that were returned without a file, or files without a
    // returned name, show up too.
    EXPECT_EQ(std::distance(fs::directory_iterator(drive / "TEMP"), fs::directory_iterator()), 200);
}

TEST(TempFiles, GivenDirectoryUniqueNumberAndSmallBuffers) {
    testenv::DriveC drive;
    fs::create_directory(drive / "WORK");
    char out[260] = "unchanged";
    unsigned unique = GetTempFileName("C:\\WORK\\", "ABCD", 0, out, sizeof out);
    ASSERT_NE(unique, 0u);
    // Only the first three letters of the prefix are used, and the backslash that ends the
    // directory is not doubled.
    EXPECT_TRUE(IsTempName(out, "C:\\WORK\\", "ABC")) << out;
    EXPECT_EQ(GetTempFileName("C:\\WORK", "AI", 0x2B, out, sizeof out), 0x2Bu);  // name only
    EXPECT_STREQ(out, "C:\\WORK\\AI002B.TMP");
    EXPECT_FALSE(testenv::FileExists(drive / "WORK/AI002B.TMP"));
    // Put back so that the comparison after the two failing calls shows that neither touched the
    // buffer.
    strcpy(out, "unchanged");
    EXPECT_EQ(GetTempFileName("C:\\NOWHERE", "AI", 0, out, sizeof out), 0u);
    EXPECT_EQ(GetTempFileName(nullptr, "AI", 0, out, 18), 0u);  // "C:\TEMP\AIxxxx.TMP" needs 19
    EXPECT_STREQ(out, "unchanged");
    EXPECT_FALSE(testenv::FileExists(drive / "NOWHERE"));
}

TEST(TempFiles, MadeFromATemplateByThreadsAreEachTheirOwnEmptyFile) {
    testenv::DriveC drive;
    std::vector<std::string> made[2];
    std::vector<std::thread> threads;
    for (auto& list : made) {
        threads.emplace_back([&list] {
            for (int i = 0; i < 100; ++i) {
                char out[260];
                // A template without a drive or directory puts the file in the root of C, where
                // the checks below look for it.
                if (MakeTempFile("mrXXXXXX", out, sizeof out)) list.push_back(out);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<std::string> all(made[0].begin(), made[0].end());
    all.insert(made[1].begin(), made[1].end());
    EXPECT_EQ(all.size(), 200u);
    for (const std::string& name : all) {
        EXPECT_EQ(name.size(), 8u);
        // The search starts at index 2 because the template's "mr" is kept in lower case; the six
        // characters replacing the Xs are digits or capitals.
        EXPECT_EQ(name.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ", 2), std::string::npos) << name;
        EXPECT_TRUE(fs::is_regular_file(drive / name)) << name;
        EXPECT_EQ(fs::file_size(drive / name), 0u) << name;
    }
}

TEST(TempFiles, TemplatesWithoutTheirXsOrTooLongForTheBufferMakeNothing) {
    testenv::DriveC drive;
    char out[260] = "unchanged";
    // One X too few; in the next template there are six, but they are not at the end.
    EXPECT_FALSE(MakeTempFile("mrXXXXX", out, sizeof out));
    EXPECT_FALSE(MakeTempFile("mrXXXXXX.TMP", out, sizeof out));
    EXPECT_FALSE(MakeTempFile(nullptr, out, sizeof out));
    // "C:\mrXXXXXX" has 11 characters and needs a twelfth byte for its terminator.
    EXPECT_FALSE(MakeTempFile("C:\\mrXXXXXX", out, 11));  // needs 12
    EXPECT_FALSE(MakeTempFile("NOWHERE\\mrXXXXXX", out, sizeof out));
    EXPECT_STREQ(out, "unchanged");
    // None of the refused calls may leave a file behind. The call that succeeds comes after this
    // count for that reason.
    EXPECT_EQ(std::distance(fs::directory_iterator(drive.root()), fs::directory_iterator()), 0);
    EXPECT_TRUE(MakeTempFile("C:\\mrXXXXXX", out, 12));
}

TEST(Directories, OneLevelAtATime) {
    testenv::DriveC drive;
    // The steps run in order and build on each other: DAY1 needs RUNS, and the path to DAY3 passes
    // through DAY1.
    struct {
        const char* name;
        int expected;
    } const steps[] = {
        {"C:\\RUNS", 1},        {"C:\\RUNS", 0},         // exists
        {"C:\\A\\B", 0},        {"C:\\RUNS\\DAY1", 1},   // parent missing, then nested
        {"c:/RUNS/DAY2/", 1},   {"C:\\RUNS\\DAY1\\..\\DAY3", 1},
        {"c:/runs/day4", 0},  // names are case-sensitive on the host
    };
    for (const auto& step : steps) EXPECT_EQ(CreateDirectory(step.name), step.expected) << step.name;
    // The failed call for A\B must not have created the missing parent on its way.
    EXPECT_FALSE(testenv::FileExists(drive / "A"));
    for (const char* made : {"RUNS/DAY1", "RUNS/DAY2", "RUNS/DAY3"}) EXPECT_TRUE(fs::is_directory(drive / made)) << made;
}

// ---- Fault seam --------------------------------------------------------------

struct FaultCase {
    const char* name;
    int countdown;
    FaultKind kind;
    bool persistent;
    // A short read of 10 bytes gives half, 5, and a failed one gives -1.
    std::vector<long> reads;  // results of four reads of 10 bytes
};

TEST(FaultSeam, ReadFaultsFireOnTheRightCalls) {
    const FaultCase cases[] = {
        {"fail the very next", 1, FaultKind::Fail, false, {-1, 10, 10, 10}},
        {"fail the third", 3, FaultKind::Fail, false, {10, 10, -1, 10}},
        {"short once", 2, FaultKind::Short, false, {10, 5, 10, 10}},
        {"fail from the second on", 2, FaultKind::Fail, true, {10, -1, -1, -1}},
        {"short from the first on", 1, FaultKind::Short, true, {5, 5, 5, 5}},
    };
    testenv::DriveC drive;
    testenv::WriteFile(drive / "DATA", std::string(100, 'x'));
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Opened anew for each case, so reading starts at 0. Four reads take at most 40 of the 100
        // bytes, so a short result can only come from the fault.
        HFILE file = Lopen("C:\\DATA", OF_READ);
        ASSERT_NE(file, HFILE_ERROR);
        // A countdown of 1 hits the very next call. With persistent set, each call after the first
        // hit is hit as well.
        InjectFault(FaultSeam::FileRead, c.countdown, c.persistent, c.kind);
        unsigned long before = FaultCallCount(FaultSeam::FileRead);
        for (long expected : c.reads) {
            char buffer[10];
            EXPECT_EQ(Lread(file, buffer, 10), expected);
        }
        EXPECT_EQ(FaultCallCount(FaultSeam::FileRead), before + 4);
        // A persistent fault stays armed until cleared and would otherwise reach the reads of the
        // next case.
        ClearFaults();
        Lclose(file);
    }
}

TEST(FaultSeam, ShortWriteWritesHalfAndAFailedOneNothing) {
    testenv::DriveC drive;
    HFILE file = Lcreat("C:\\OUT", 0);
    InjectFault(FaultSeam::FileWrite, 1, false, FaultKind::Short);
    EXPECT_EQ(Lwrite(file, "abcdefgh", 8), 4);
    InjectFault(FaultSeam::FileWrite, 1, false, FaultKind::Short);
    // Half of 1 rounds down to 0, so even the smallest short write differs from a full one.
    EXPECT_EQ(Lwrite(file, "z", 1), 0);  // at least one byte less than asked
    InjectFault(FaultSeam::FileWrite, 1, false);
    EXPECT_EQ(Lwrite(file, "12345678", 8), -1);
    // Succeeds because the fault was armed for one call. The failed write did not move the
    // position, so '!' lands directly behind "abcd".
    EXPECT_EQ(Lwrite(file, "!", 1), 1);
    Lclose(file);
    EXPECT_EQ(testenv::ReadFile(drive / "OUT"), "abcd!");
}

TEST(FaultSeam, FailedOpenCreatesNothingAndFailedSeekMovesNothing) {
    testenv::DriveC drive;
    InjectFault(FaultSeam::FileOpen, 1, false);
    OfStruct of;
    EXPECT_EQ(OpenFile("C:\\NEW", &of, OF_CREATE | OF_READWRITE), HFILE_ERROR);
    // No error was given when arming, so the record shows EIO, the default at this seam.
    EXPECT_EQ(of.lastError, EIO);
    EXPECT_FALSE(testenv::FileExists(drive / "NEW"));
    // The same open now succeeds, as the single fault has been spent on the first attempt.
    HFILE file = OpenFile("C:\\NEW", &of, OF_CREATE | OF_READWRITE);
    ASSERT_NE(file, HFILE_ERROR);
    Lwrite(file, "abc", 3);
    InjectFault(FaultSeam::FileSeek, 1, false);
    EXPECT_EQ(Llseek(file, 0, SeekSet), -1);
    // Seeking by 0 from the current position reports where the handle stands: still 3, behind
    // "abc".
    EXPECT_EQ(Llseek(file, 0, SeekCur), 3);
    Lclose(file);
}

TEST(FaultSeam, FailedCloseReportsFailureButReleasesTheDescriptor) {
    testenv::DriveC drive;
    HFILE file = Lcreat("C:\\F", 0);
    InjectFault(FaultSeam::FileClose, 1, false);
    unsigned long before = FaultCallCount(FaultSeam::FileClose);
    EXPECT_EQ(Lclose(file), HFILE_ERROR);
    // The descriptor must be gone despite the reported failure, otherwise callers that do not
    // retry would leak it.
    EXPECT_EQ(fcntl(file, F_GETFD), -1);
    EXPECT_EQ(FaultCallCount(FaultSeam::FileClose), before + 1);
}

TEST(FaultSeam, CountdownsAreSafeAcrossThreads) {
    testenv::DriveC drive;
    testenv::WriteFile(drive / "DATA", std::string(4096, 'x'));
    // Each thread makes 100 reads, so neither can reach 150 alone; the fault fires only if both
    // draw from one shared countdown.
    InjectFault(FaultSeam::FileRead, 150, false);
    const unsigned long reads = FaultCallCount(FaultSeam::FileRead), opens = FaultCallCount(FaultSeam::FileOpen);
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&] {
            HFILE file = Lopen("C:\\DATA", OF_READ);
            // 100 reads of one byte stay well within the 4096 bytes, so the end of the file plays
            // no part.
            for (int i = 0; i < 100; ++i) {
                char byte;
                if (Lread(file, &byte, 1) < 0) failures.fetch_add(1);
            }
            Lclose(file);
        });
    }
    for (auto& reader : readers) reader.join();
    // A count lost or drawn twice between the threads could make the fault miss or fire twice.
    EXPECT_EQ(failures.load(), 1);
    EXPECT_EQ(FaultCallCount(FaultSeam::FileRead), reads + 200);
    EXPECT_EQ(FaultCallCount(FaultSeam::FileOpen), opens + 2);
}

}  // namespace
