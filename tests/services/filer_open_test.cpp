// The filer's file table through the installed link: opens by name and as
// temporary files, closes with and without delete, command 11, bad commands,
// names too long for the slot, and names that try to leave drive C:.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "link_harness.h"
#include "platform/fault_seam.h"
#include "platform/files.h"
#include "services/services.h"

namespace {

using harness::Bytes;
using harness::LinkFixture;
using harness::NormalAnswer;
using harness::OpenRequest;
using harness::RequestChecksum;
using testbackend::ExtendedPacket;
using testbackend::NormalPacket;
using ::testing::Contains;
using ::testing::Not;

// Works through the link: a request is sent with Exchange and the whole answer is compared, so an
// extra or missing byte fails too. Channels map to table slots by subtracting 4, which is why
// channel 4 is checked in FilerSlot(0), channel 9 in FilerSlot(5) and channel 10 in FilerSlot(6).
class FilerOpen : public LinkFixture {
protected:
    // Sends request on channel and expects the one answer seeded by it.
    void ExpectAnswer(int channel, const Bytes& request, int status) {
        // An answer's checksum continues from the request's, so the seed has to come from the very
        // bytes that are sent. NormalAnswer moves the seed on, which lets a caller build several
        // chained answers.
        int seed = RequestChecksum(request);
        EXPECT_EQ(Exchange(request), NormalAnswer(&seed, channel, status));
    }
    // Command 9 answers the status of the last open while the slot is open, a refused second open
    // included, and StatusNotOpen once it is closed.
    int Status(int channel) { return StatusOf(NormalPacket(channel, 9, 0)); }
    std::vector<std::string> TempFiles() {
        std::vector<std::string> names;
        if (!std::filesystem::exists(drive / "TEMP")) return names;
        for (const auto& entry : std::filesystem::directory_iterator(drive / "TEMP"))
            names.push_back(entry.path().filename().string());
        return names;
    }
};

// One open of DATA.BIN and what it leaves behind. emptied is looked at only where exists is true,
// so rows that start without the file leave it false.
struct OpenCase {
    int mode;
    bool exists;    // the file is there before the open
    int status;     // answered
    bool created;   // the file is there afterwards
    bool emptied;   // an existing file was truncated
};

class FilerOpenModes : public FilerOpen, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(FilerOpenModes, AnswersAndCreatesByMode) {
    const OpenCase& c = GetParam();
    if (c.exists) testenv::WriteFile(drive / "DATA.BIN", "content");
    ExpectAnswer(9, OpenRequest(9, c.mode, "DATA.BIN"), c.status);
    EXPECT_EQ(testenv::FileExists(drive / "DATA.BIN"), c.created);
    if (c.exists) {
        EXPECT_EQ(testenv::ReadFile(drive / "DATA.BIN").empty(), c.emptied);
    }
    // The status request reports the open's status while the slot is open.
    EXPECT_EQ(Status(9), c.status == StatusOk ? StatusOk : StatusNotOpen);
    // The slot keeps the status of a failed open too, although the status request above answers
    // StatusNotOpen for it.
    EXPECT_EQ(FilerSlot(5)->lastStatus, c.status);
}

// In these rows modes 1 and 4 fail on a missing file, 2 and 6 create it, and 3 and 7 empty an
// existing one. 8 is the first value past the last mode. 0x80 and 0xFF would be negative in a
// signed byte and slip under a plain upper limit; 0xFF also shows that a refused mode leaves the
// file's content alone.
INSTANTIATE_TEST_SUITE_P(Modes, FilerOpenModes,
                         ::testing::Values(OpenCase{0, true, StatusOk, true, false},
                                           OpenCase{1, false, StatusIoError, false, false},
                                           OpenCase{2, false, StatusOk, true, false},
                                           OpenCase{3, true, StatusOk, true, true},
                                           OpenCase{4, false, StatusIoError, false, false},
                                           OpenCase{5, true, StatusOk, true, false},
                                           OpenCase{6, false, StatusOk, true, false},
                                           OpenCase{7, true, StatusOk, true, true},
                                           OpenCase{8, false, StatusBadMode, false, false},
                                           OpenCase{0x80, false, StatusBadMode, false, false},
                                           OpenCase{0xFF, true, StatusBadMode, true, false}));

TEST_F(FilerOpen, SecondOpenIsRefusedAndLeavesTheFirstFileOpen) {
    ExpectAnswer(4, OpenRequest(4, 2, "FIRST.DAT"), StatusOk);
    ExpectAnswer(4, OpenRequest(4, 2, "SECOND.DAT"), StatusAlreadyOpen);
    // The refused open replaces the recorded status but neither the name nor the file, so the
    // channel reports StatusAlreadyOpen while writes to FIRST.DAT still succeed.
    EXPECT_EQ(Status(4), StatusAlreadyOpen);
    EXPECT_FALSE(testenv::FileExists(drive / "SECOND.DAT"));
    EXPECT_STREQ(FilerSlot(0)->name, "FIRST.DAT");
    // The first file still takes writes.
    EXPECT_EQ(StatusOf(harness::WriteRequest(4, harness::ToBytes("abc"))), StatusOk);
    EXPECT_EQ(testenv::ReadFile(drive / "FIRST.DAT"), "abc");
}

TEST_F(FilerOpen, OpenWithoutDataAnswersNoDataAndLeavesTheSlot) {
    // A normal packet carries no data, so there is neither mode nor name. The request is turned
    // away before the slot is touched: lastStatus stays 0, whereas a bad mode is recorded there.
    ExpectAnswer(7, NormalPacket(7, 1, 0), StatusNoData);
    EXPECT_THAT(TraceLog(), Contains("FILER - Null file name length"));
    EXPECT_THAT(ErrorLog(), Contains("FILER - Null file name length"));
    EXPECT_EQ(FilerSlot(3)->lastStatus, 0);
    EXPECT_EQ(FilerSlot(3)->open, 0);
}

TEST_F(FilerOpen, ModeByteAloneOpensTheEmptyNameAndFails) {
    // The first data byte is the mode and the rest is the name, so one byte means mode 0 with an
    // empty name. That gets as far as the open's trace line and fails as an I/O error, not as
    // StatusNoData.
    ExpectAnswer(4, ExtendedPacket(4, 1, Bytes{0}), StatusIoError);
    EXPECT_THAT(TraceLog(), Contains("FILER 4  - Open File , mode: 0"));
    EXPECT_THAT(ErrorLog(), Contains("FILER - Failed to open file: "));
}

TEST_F(FilerOpen, NameOfTwoHundredSixtyCharactersIsRefusedWithoutTouchingTheSlot) {
    // Opening and closing first leaves a known name in the slot, since a close does not clear it.
    // Without it the check below could not tell whether the refused name had overwritten anything.
    ExpectAnswer(4, OpenRequest(4, 2, "KEEP.DAT"), StatusOk);
    ExpectAnswer(4, NormalPacket(4, 3, 0), StatusOk);
    // One character too many: 259 and a terminating zero fill 260 bytes. The log line shows the
    // name cut to its first 259 characters.
    std::string name(260, 'N');
    ExpectAnswer(4, OpenRequest(4, 2, name), StatusIoError);
    EXPECT_STREQ(FilerSlot(0)->name, "KEEP.DAT");
    EXPECT_EQ(FilerSlot(0)->open, 0);
    EXPECT_THAT(ErrorLog(), Contains("FILER - Failed to open file: " + name.substr(0, 259)));
}

TEST_F(FilerOpen, NameOfTwoHundredFiftyNineCharactersIsOpened) {
    std::filesystem::create_directory(drive / "SUB");
    // 4 characters for SUB and the backslash plus 255 make 259, the longest name accepted. The
    // split is needed because the host allows at most 255 bytes in one component.
    std::string name = "SUB\\" + std::string(255, 'n');
    ExpectAnswer(4, OpenRequest(4, 2, name), StatusOk);
    EXPECT_TRUE(testenv::FileExists(drive / ("SUB/" + std::string(255, 'n'))));
}

// A name that fits the 260-character rule but has a component longer than
// the host's 255 bytes: refused, and the failure line says why.
struct LongComponentCase {
    const char* label;
    Bytes request;
    std::string line;
    std::vector<int> alerts;
};

class FilerLongComponent : public FilerOpen, public ::testing::WithParamInterface<LongComponentCase> {};

TEST_P(FilerLongComponent, AnswersIoErrorAndTheLineSaysTheNameIsTooLong) {
    const LongComponentCase& c = GetParam();
    std::filesystem::create_directory(drive / "S");
    ExpectAnswer(4, c.request, StatusIoError);
    EXPECT_THAT(TraceLog(), Contains(c.line));
    EXPECT_THAT(ErrorLog(), Contains(c.line));
    EXPECT_EQ(TakeAlerts(), c.alerts);
    // A file or directory made under a shortened name would show up here.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(drive / "S"), {}), 0);
}

// 256 bytes: one more than the host allows; every name below stays under 260.
const std::string Long(256, 'L');

// The names are 258, 256, 258 and 258 characters long, so the 260-character rule lets them through
// and the host's limit on one component is what stops them, be it the last part or a directory on
// the way. The directory line also carries the status, 251, and that request alone raises an
// alert.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilerLongComponent,
    ::testing::Values(
        LongComponentCase{"CreatedFile", OpenRequest(4, 6, "S\\" + Long),
                          "FILER - Failed to open file: S\\" + Long + ", File name too long", {}},
        LongComponentCase{"ExistingFile", OpenRequest(4, 0, Long),
                          "FILER - Failed to open file: " + Long + ", File name too long", {}},
        LongComponentCase{"DirectoryOnTheWay", OpenRequest(4, 2, Long + "\\F"),
                          "FILER - Failed to open file: " + Long + "\\F, File name too long", {}},
        LongComponentCase{"NewDirectory", ExtendedPacket(4, 10, harness::ToBytes("S\\" + Long)),
                          "FILER - Failed to create directory: S\\" + Long + ", 251, File name too long",
                          {AlertDiskWrite}}),
    [](const auto& info) { return std::string(info.param.label); });

// A name from the board is written visibly in every line that shows it.
TEST_F(FilerOpen, ControlCharactersInANameAreWrittenVisibly) {
    // Holds an escape byte, a line feed, the byte 0x85 and a literal backslash followed by xC. In
    // the logs the first three become \x and two hex digits, and a backslash is doubled; so the
    // literal \xC appears as \\xC and cannot be read as an escaped byte.
    std::string name = "C:\\\x1b[1mA\nB\x85\\xC";
    ExpectAnswer(4, OpenRequest(4, 0, name), StatusIoError);
    std::string shown = "C:\\\\\\x1b[1mA\\x0aB\\x85\\\\xC";
    EXPECT_THAT(TraceLog(), Contains("FILER 4  - Open File " + shown + ", mode: 0"));
    EXPECT_THAT(ErrorLog(), Contains("FILER - Failed to open file: " + shown));
    ExpectAnswer(4, ExtendedPacket(4, 10, harness::ToBytes(name)), StatusIoError);
    EXPECT_THAT(TraceLog(), Contains("FILER 4  - Create Directory " + shown));
    EXPECT_THAT(ErrorLog(), Contains("FILER - Failed to create directory: " + shown + ", 251"));
    // The name of the file itself is the board's, unchanged.
    std::filesystem::create_directory(drive / "\x1b");
    // The escaping is for the logs alone: here the file has to exist under the raw bytes, with the
    // board's backslash turned into a directory separator.
    ExpectAnswer(4, OpenRequest(4, 6, "\x1b\\\n.DAT"), StatusOk);
    EXPECT_TRUE(testenv::FileExists(drive / "\x1b/\n.DAT"));
    ExpectAnswer(4, harness::SeekRequest(4, -5), StatusIoError);
    EXPECT_THAT(ErrorLog(), Contains("FILER - Seek failed: \\x1b\\\\\\x0a.DAT, 251"));
    TakeAlerts();
}

struct CloseCase {
    const char* label;
    bool temporary;
    int command;   // 3 close, 4 close and delete
    bool kept;
};

class FilerCloseKinds : public FilerOpen, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(FilerCloseKinds, DeletesTemporaryFilesAndOnRequest) {
    const CloseCase& c = GetParam();
    std::string path;
    if (c.temporary) {
        // A temporary open sends no name: command 2 takes the mode from the packet's third byte,
        // and the filer makes up a name under C:\TEMP, which the test has to find by listing the
        // directory.
        ExpectAnswer(10, NormalPacket(10, 2, 6), StatusOk);
        ASSERT_EQ(TempFiles().size(), 1u);
        path = drive / ("TEMP/" + TempFiles()[0]);
        EXPECT_EQ(std::string(FilerSlot(6)->name).rfind("C:\\TEMP\\AI", 0), 0u) << FilerSlot(6)->name;
    } else {
        ExpectAnswer(10, OpenRequest(10, 6, "NAMED.DAT"), StatusOk);
        path = drive / "NAMED.DAT";
    }
    ASSERT_TRUE(testenv::FileExists(path));
    ExpectAnswer(10, NormalPacket(10, c.command, 0), StatusOk);
    EXPECT_EQ(testenv::FileExists(path), c.kept);
    EXPECT_EQ(Status(10), StatusNotOpen);
}

// A temporary file is deleted by either close, a named one only by command 4; so one row in four
// keeps its file.
INSTANTIATE_TEST_SUITE_P(Kinds, FilerCloseKinds,
                         ::testing::Values(CloseCase{"NamedClose", false, 3, true},
                                           CloseCase{"NamedCloseDelete", false, 4, false},
                                           CloseCase{"TemporaryClose", true, 3, false},
                                           CloseCase{"TemporaryCloseDelete", true, 4, false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(FilerOpen, RefusedTemporaryOpenLeavesNoFileBehind) {
    // Mode 9 is refused, and so is the second open on a busy slot. One file at the end, from the
    // open that succeeded, shows that neither refusal left a file behind.
    ExpectAnswer(5, NormalPacket(5, 2, 9), StatusBadMode);
    ExpectAnswer(5, NormalPacket(5, 2, 2), StatusOk);
    ExpectAnswer(5, NormalPacket(5, 2, 2), StatusAlreadyOpen);
    EXPECT_EQ(TempFiles().size(), 1u);
}

// Ways the board can leave C:\TEMP unusable for temporary files.
struct UnusableTempCase {
    const char* label;
    void (*make)(const std::string& root);
};

class FilerUnusableTemp : public FilerOpen, public ::testing::WithParamInterface<UnusableTempCase> {
protected:
    // Slot names are DOS names, so they need converting before the test can look at the file on
    // the host. If the conversion fails for both slots, both paths are empty and the comparison of
    // the two fails.
    static std::string HostPath(const std::string& dosName) {
        char path[4096];
        return OrbexDosToHostPath(dosName.c_str(), path, sizeof path) ? path : "";
    }
};

// Each slot's temporary file is its own: no open empties another's, and no
// close deletes another's.
TEST_P(FilerUnusableTemp, TemporaryFilesStillNeverShareAFile) {
    GetParam().make(drive.root());
    ExpectAnswer(4, NormalPacket(4, 2, 6), StatusOk);
    ExpectAnswer(5, NormalPacket(5, 2, 6), StatusOk);
    // Different names could still lead to one host file, so the host paths are compared. The
    // distinct contents then show whether one slot's open or write reached the other's file.
    const std::string first = HostPath(FilerSlot(0)->name), second = HostPath(FilerSlot(1)->name);
    EXPECT_NE(first, second) << FilerSlot(0)->name;
    EXPECT_EQ(StatusOf(harness::WriteRequest(4, harness::ToBytes("first"))), StatusOk);
    EXPECT_EQ(StatusOf(harness::WriteRequest(5, harness::ToBytes("second"))), StatusOk);
    EXPECT_EQ(testenv::ReadFile(first), "first");
    EXPECT_EQ(testenv::ReadFile(second), "second");
    // Closing the first deletes its file while the second slot is still open; the second file must
    // survive with its content.
    ExpectAnswer(4, NormalPacket(4, 3, 0), StatusOk);
    EXPECT_FALSE(testenv::FileExists(first));
    EXPECT_EQ(testenv::ReadFile(second), "second");
    ExpectAnswer(5, NormalPacket(5, 3, 0), StatusOk);
    EXPECT_FALSE(testenv::FileExists(second));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilerUnusableTemp,
    ::testing::Values(UnusableTempCase{"TempIsAFile",
                                       [](const std::string& root) { testenv::WriteFile(root + "/TEMP", "board's"); }},
                      // Every name AI0001.TMP to AIFFFF.TMP taken.
                      UnusableTempCase{"TempIsFull",
                                       [](const std::string& root) {
                                           std::filesystem::create_directory(root + "/TEMP");
                                           for (unsigned n = 1; n <= 0xFFFF; ++n) {
                                               char name[32];
                                               std::snprintf(name, sizeof name, "/TEMP/AI%04X.TMP", n);
                                               testenv::WriteFile(root + name, "");
                                           }
                                       }}),
    [](const auto& info) { return std::string(info.param.label); });

// With neither C:\TEMP nor C:'s root to make a file in, the open fails:
// it never falls back on a name another slot may hold.
TEST_F(FilerOpen, TemporaryOpenWithNowhereToMakeTheFileAnswersIoError) {
    testenv::WriteFile(drive / "TEMP", "board's");
    // Without write permission on the root no new file can be made there, but one that exists can
    // still be written. Without this the failure line would have nowhere to go.
    testenv::WriteFile(drive / "AiError.Log", "");  // the logs exist: lines still go in
    std::unique_ptr<testenv::ImmutableFlag> immutable;
    std::unique_ptr<testenv::WithoutWritePermission> readOnly;
    // Root is not held back by permission bits, so it needs the immutable flag on the directory;
    // other users lose write permission instead. Where root cannot set the flag either, the test
    // is skipped.
    if (geteuid() == 0) {
        immutable = std::make_unique<testenv::ImmutableFlag>(drive.root());
        if (!immutable->set()) GTEST_SKIP() << "root cannot set the immutable flag here";
    } else {
        readOnly = std::make_unique<testenv::WithoutWritePermission>(drive.root());
        ASSERT_TRUE(readOnly->set());
    }
    ExpectAnswer(4, NormalPacket(4, 2, 6), StatusIoError);
    EXPECT_EQ(Status(4), StatusNotOpen);
    EXPECT_THAT(ErrorLog(), Contains("FILER - Failed to open file: mrXXXXXX"));
    immutable.reset();
    readOnly.reset();
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(drive.root()), {}), 3);  // the logs and TEMP
}

// A close that is to delete its file and cannot: still answered 0, with a
// failure line that names the file left behind and the system's reason.
struct UndeletableCase {
    const char* label;
    bool temporary;         // a temporary file's close (3), else close and delete (4)
    const char* errorText;  // the system's, in the line
    // Makes the slot's file (host path) impossible to delete; the guard that
    // keeps it so, and the host path where the file must still be. Empty
    // path: this cannot be done here (why in *skip).
    std::function<std::shared_ptr<void>(const std::string& root, const std::string& path, std::string* left,
                                        std::string* skip)>
        arrange;
};

class FilerUndeletable : public FilerOpen, public ::testing::WithParamInterface<UndeletableCase> {};

TEST_P(FilerUndeletable, CloseAnswersOkAndLogsTheFileLeft) {
    const UndeletableCase& c = GetParam();
    std::filesystem::create_directory(drive / "SUB");
    if (c.temporary)
        ExpectAnswer(4, NormalPacket(4, 2, 6), StatusOk);
    else
        ExpectAnswer(4, OpenRequest(4, 6, "SUB\\KEPT.DAT"), StatusOk);
    // Name and host path are taken while the file is still in place, because one arrangement moves
    // the directory and the DOS name would then lead elsewhere.
    const std::string name = FilerSlot(0)->name;
    char path[4096];
    ASSERT_EQ(OrbexDosToHostPath(name.c_str(), path, sizeof path), 1);
    std::string left, skip;
    // Comes after the open, since the file has to exist to be protected. The guard stays in scope
    // until the close has answered: destroying it sooner would lift the obstacle before the delete
    // is tried.
    std::shared_ptr<void> guard = c.arrange(drive.root(), path, &left, &skip);
    if (left.empty()) GTEST_SKIP() << skip;
    ExpectAnswer(4, NormalPacket(4, c.temporary ? 3 : 4, 0), StatusOk);
    EXPECT_THAT(ErrorLog(), Contains("FILER - Delete failed: " + name + ", " + c.errorText));
    EXPECT_EQ(Status(4), StatusNotOpen);
    guard.reset();
    EXPECT_TRUE(testenv::FileExists(left)) << left;
}

// The next open-style call, which is the delete, fails with EIO.
std::shared_ptr<void> RefuseTheDelete(const std::string&, const std::string& path, std::string* left, std::string*) {
    diag::SetTraceSwitch(0);  // the next file calls are the filer's own
    plat::InjectFault(plat::FaultSeam::FileOpen, 1, false);
    *left = path;
    return nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    Causes, FilerUndeletable,
    ::testing::Values(
        UndeletableCase{"RefusedBySystem", false, "Input/output error", RefuseTheDelete},
        UndeletableCase{"TemporaryRefusedBySystem", true, "Input/output error", RefuseTheDelete},
        UndeletableCase{"ImmutableFile", false, "Operation not permitted",
                        [](const std::string&, const std::string& path, std::string* left, std::string* skip) {
                            // Held through shared_ptr<void>, the flag object still gets its own
                            // destructor, since the deleter is fixed where make_shared creates it.
                            auto flag = std::make_shared<testenv::ImmutableFlag>(path);
                            if (flag->set()) *left = path;
                            else *skip = "the immutable flag needs root";
                            return std::shared_ptr<void>(flag);
                        }},
        UndeletableCase{"DirectoryWithoutWritePermission", false, "Permission denied",
                        [](const std::string& root, const std::string& path, std::string* left, std::string* skip) {
                            if (geteuid() == 0) {
                                *skip = "root ignores permissions";
                                return std::shared_ptr<void>();
                            }
                            // Removing a name needs write permission on the directory, not on the
                            // file, so SUB is what loses it.
                            auto readOnly = std::make_shared<testenv::WithoutWritePermission>(root + "/SUB");
                            if (readOnly->set()) *left = path;
                            return std::shared_ptr<void>(readOnly);
                        }},
        // On the host, the directory is moved away and a link out put in its place.
        UndeletableCase{"DirectorySwappedForALink", false, "Invalid cross-device link",
                        [](const std::string& root, const std::string&, std::string* left, std::string*) {
                            auto outside = std::make_shared<testenv::TempDir>();
                            // The slot's path still reads SUB\KEPT.DAT but now leads through a
                            // link to a directory outside the root. The delete has to fail rather
                            // than follow it, and the real file, now under MOVED, stays as it was.
                            // outside is the guard because the link's target must exist during the
                            // close.
                            std::filesystem::rename(root + "/SUB", root + "/MOVED");
                            std::filesystem::create_directory_symlink(outside->path(), root + "/SUB");
                            *left = root + "/MOVED/KEPT.DAT";
                            return std::shared_ptr<void>(outside);
                        }}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- A close flushes the file it keeps to the disk before its answer ----

struct SyncCase {
    const char* label;
    bool syncOnClose;   // the setting
    int mode;           // of a named open of an existing file; -1: a temporary file (mode 6)
    Bytes close;        // the request that closes it
    unsigned long syncs;  // flushes made before the close's answer
};

class FilerSyncOnClose : public FilerOpen, public ::testing::WithParamInterface<SyncCase> {
protected:
    void TearDown() override {
        // The board may still hold a callback that refers to the test body's locals, so it is
        // cleared first. The sync setting is not part of the fixture, and leaving it at 0 would
        // stop the flushes that later tests count.
        board.OnWrite(nullptr);
        FilerSetSyncOnClose(1);
        FilerOpen::TearDown();
    }
};

TEST_P(FilerSyncOnClose, FlushesWhatTheBoardWasToldIsClosed) {
    const SyncCase& c = GetParam();
    FilerSetSyncOnClose(c.syncOnClose ? 1 : 0);
    testenv::WriteFile(drive / "KEPT.DAT", "old");
    if (c.mode < 0)
        ExpectAnswer(4, NormalPacket(4, 2, 6), StatusOk);
    else
        ExpectAnswer(4, OpenRequest(4, c.mode, "KEPT.DAT"), StatusOk);
    if (c.mode != 0 && c.mode != 1) {
        EXPECT_EQ(StatusOf(harness::WriteRequest(4, harness::ToBytes("data"))), StatusOk);
    }
    // Counted when the answer goes to the board, on the receive thread.
    const unsigned long before = plat::FaultCallCount(plat::FaultSeam::FileSync);
    std::atomic<unsigned long> atTheAnswer{0};
    // Takes the flush count at the moment the answer goes out. A flush made after it would leave
    // the first difference below at 0 while the second becomes 1; both equal to syncs means it
    // came first. The variable is atomic because this runs on the receive thread.
    board.OnWrite([&](const Bytes&) { atTheAnswer = plat::FaultCallCount(plat::FaultSeam::FileSync); });
    EXPECT_EQ(Exchange(c.close).size(), 4u);
    board.OnWrite(nullptr);
    EXPECT_EQ(atTheAnswer - before, c.syncs);
    EXPECT_EQ(plat::FaultCallCount(plat::FaultSeam::FileSync) - before, c.syncs);
}

// A flush is due where a file was open for writing and is kept. The read-only file and the files
// deleted by their close need none, and with the setting off there is none at all. Channel 1,
// command 1 closes the open file without naming its channel, and the same rule holds there.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilerSyncOnClose,
    ::testing::Values(SyncCase{"WrittenFile", true, 2, NormalPacket(4, 3, 0), 1},
                      SyncCase{"UpdatedFile", true, 5, NormalPacket(4, 3, 0), 1},
                      SyncCase{"KernelCloseAll", true, 6, NormalPacket(1, 1, 0), 1},
                      SyncCase{"ReadOnlyFile", true, 1, NormalPacket(4, 3, 0), 0},
                      SyncCase{"FileDeleted", true, 6, NormalPacket(4, 4, 0), 0},
                      SyncCase{"TemporaryFileDeleted", true, -1, NormalPacket(4, 3, 0), 0},
                      SyncCase{"SettingOff", false, 2, NormalPacket(4, 3, 0), 0},
                      SyncCase{"KernelCloseAllSettingOff", false, 6, NormalPacket(1, 1, 0), 0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(FilerOpen, CommandElevenFlushesTheFileItClosesBeforeOpeningTheNext) {
    ExpectAnswer(6, OpenRequest(6, 2, "A.DAT"), StatusOk);
    const unsigned long before = plat::FaultCallCount(plat::FaultSeam::FileSync);
    // The 12 bytes are three answers of four bytes, for the write, the close and the open. The one
    // flush belongs to A.DAT, as B.DAT is still open.
    EXPECT_EQ(Exchange(ExtendedPacket(6, 11, Bytes{2, 'B', '.', 'D', 'A', 'T'})).size(), 12u);
    EXPECT_EQ(plat::FaultCallCount(plat::FaultSeam::FileSync) - before, 1u);
    EXPECT_TRUE(testenv::FileExists(drive / "B.DAT"));
}

// Data that may not have reached the disk: the close answers 251, and the
// slot is closed all the same.
TEST_F(FilerOpen, FailedFlushAnswersIoErrorAndSaysSo) {
    ExpectAnswer(4, OpenRequest(4, 2, "KEPT.DAT"), StatusOk);
    EXPECT_EQ(StatusOf(harness::WriteRequest(4, harness::ToBytes("data"))), StatusOk);
    // Only the flush is made to fail: the write itself went through, which is why the file can be
    // read back complete below.
    plat::InjectFault(plat::FaultSeam::FileSync, 1, false);
    ExpectAnswer(4, NormalPacket(4, 3, 0), StatusIoError);
    EXPECT_THAT(TraceLog(), Contains("FILER - Sync failed: KEPT.DAT, Input/output error"));
    EXPECT_THAT(ErrorLog(), Contains("FILER - Sync failed: KEPT.DAT, Input/output error"));
    EXPECT_EQ(Status(4), StatusNotOpen);
    EXPECT_EQ(testenv::ReadFile(drive / "KEPT.DAT"), "data");
}

TEST_F(FilerOpen, CloseOfANeverUsedChannelAnswersNotOpenOnTheTraceLogOnly) {
    // A close with nothing open is recorded in lastStatus as 249 but kept out of the error log.
    // The gap before the comma in the trace line is the empty name of a slot that was not used
    // before.
    ExpectAnswer(5, NormalPacket(5, 3, 0), StatusNotOpen);
    EXPECT_THAT(TraceLog(), Contains("FILER 5  - Error Closing File , 249"));
    EXPECT_THAT(ErrorLog(), Not(Contains("FILER 5  - Error Closing File , 249")));
    EXPECT_EQ(FilerSlot(1)->lastStatus, StatusNotOpen);
}

TEST_F(FilerOpen, CloseFailureAnswersIoErrorAndStillClosesAndDeletes) {
    ExpectAnswer(4, NormalPacket(4, 2, 2), StatusOk);
    diag::SetTraceSwitch(0);  // the next close is the filer's own
    plat::InjectFault(plat::FaultSeam::FileClose, 1, false);
    // The failed close does not stop the rest: the temporary file is still deleted and the slot
    // freed. Only the answer tells the board.
    ExpectAnswer(4, NormalPacket(4, 3, 0), StatusIoError);
    EXPECT_TRUE(TempFiles().empty());
    EXPECT_EQ(Status(4), StatusNotOpen);
}

TEST_F(FilerOpen, CommandElevenWritesClosesAndOpensWithThreeChainedAnswers) {
    ExpectAnswer(6, NormalPacket(6, 2, 2), StatusOk);  // a temporary file, write only
    Bytes data{2};
    for (char ch : std::string("NEXT.DAT")) data.push_back(static_cast<uint8_t>(ch));
    Bytes request = ExtendedPacket(6, 11, data);
    // One seed runs through the three answers, so the second and third checksums continue from the
    // answer before them. The calls must therefore stay in the order in which the filer answers:
    // write, close, open.
    int seed = RequestChecksum(request);
    Bytes expected = NormalAnswer(&seed, 6, StatusOk);
    Bytes close = NormalAnswer(&seed, 6, StatusOk);
    Bytes open = NormalAnswer(&seed, 6, StatusOk);
    expected.insert(expected.end(), close.begin(), close.end());
    expected.insert(expected.end(), open.begin(), open.end());
    EXPECT_EQ(Exchange(request), expected);
    EXPECT_TRUE(TempFiles().empty());  // the temporary file went with its close
    EXPECT_TRUE(testenv::FileExists(drive / "NEXT.DAT"));
    EXPECT_STREQ(FilerSlot(2)->name, "NEXT.DAT");
    EXPECT_EQ(table[6].checksum, 0);
}

TEST_F(FilerOpen, CommandElevenWritesItsDataIntoTheFileItCloses) {
    ExpectAnswer(6, OpenRequest(6, 2, "A.DAT"), StatusOk);
    // The same bytes serve twice: first as data for the open file, then as the mode (2) and name
    // (B.DAT) of the next open.
    Bytes data{2, 'B', '.', 'D', 'A', 'T'};
    Bytes answers = Exchange(ExtendedPacket(6, 11, data));
    ASSERT_EQ(answers.size(), 12u);
    // The literal is split because a hex escape takes in as many hex digits as follow: \x02B would
    // be the single byte 0x2B.
    EXPECT_EQ(testenv::ReadFile(drive / "A.DAT"), std::string("\x02" "B.DAT"));
    EXPECT_TRUE(testenv::FileExists(drive / "B.DAT"));
}

TEST_F(FilerOpen, CommandElevenOnAClosedSlotAnswersNotOpenThreeTimesAndAlerts) {
    // Nothing is open on channel 8, so the write and the close both answer StatusNotOpen. The open
    // is still tried and fails for its own reason: its mode byte is 9, past the last mode, 7. The
    // three failures raise one alert.
    Bytes request = ExtendedPacket(8, 11, Bytes{9, 'X'});
    int seed = RequestChecksum(request);
    Bytes expected = NormalAnswer(&seed, 8, StatusNotOpen);
    Bytes close = NormalAnswer(&seed, 8, StatusNotOpen);
    Bytes open = NormalAnswer(&seed, 8, StatusBadMode);
    expected.insert(expected.end(), close.begin(), close.end());
    expected.insert(expected.end(), open.begin(), open.end());
    EXPECT_EQ(Exchange(request), expected);
    EXPECT_EQ(TakeAlerts(), std::vector<int>{AlertCorruptComms});
}

class FilerBadCommand : public FilerOpen, public ::testing::WithParamInterface<int> {};

TEST_P(FilerBadCommand, AnswersBadCommandLogsTwiceAndEndsReady) {
    int command = GetParam();
    ExpectAnswer(12, NormalPacket(12, command, 0), StatusBadCommand);
    std::string line = "FILER - Bad command: " + std::to_string(command);
    EXPECT_THAT(TraceLog(), Contains(line));
    EXPECT_THAT(ErrorLog(), Contains(line));
    // The channel must be ready again with no processing left over; otherwise a bad command would
    // hold up the requests that follow.
    EXPECT_EQ(table[12].ready, 1u);
    EXPECT_EQ(AiLorqProcessing(), 0);
    // The channel serves the next request.
    ExpectAnswer(12, OpenRequest(12, 2, "AFTER.DAT"), StatusOk);
    EXPECT_TRUE(TakeAlerts().empty());
}

// 12 is the first value past command 11. 128 and 255 check that the byte is logged as an unsigned
// number: 255 has to appear as 255, not -1.
INSTANTIATE_TEST_SUITE_P(Commands, FilerBadCommand, ::testing::Values(0, 12, 13, 128, 255));

TEST_F(FilerOpen, ExtendedBadCommandWithDataIsAnsweredToo) {
    // The 100 data bytes belong to no known command, yet they arrive with the packet. The receive
    // length back at 0 shows that the channel carries none of them over into the next request.
    ExpectAnswer(4, ExtendedPacket(4, 77, Bytes(100, 'x')), StatusBadCommand);
    EXPECT_EQ(table[4].rxLength, 0);
}

// Names that leave drive C: fail like any failed open and make nothing.
class FilerConfinement : public FilerOpen {
protected:
    testenv::TempDir outside;
};

TEST_F(FilerConfinement, DotDotNameIsRefused) {
    // Climbs out of the root and down into outside by its directory name, a path that works on the
    // host if both temporary directories have the same parent. Should the name be followed,
    // ESCAPED.DAT would appear there.
    std::string escape = "..\\" + std::filesystem::path(outside.path()).filename().string() + "\\ESCAPED.DAT";
    ExpectAnswer(4, OpenRequest(4, 2, escape), StatusIoError);
    ExpectAnswer(4, OpenRequest(4, 6, "C:\\..\\ESCAPED.DAT"), StatusIoError);
    EXPECT_FALSE(testenv::FileExists(outside / "ESCAPED.DAT"));
    EXPECT_FALSE(testenv::FileExists(std::filesystem::path(drive.root()).parent_path() / "ESCAPED.DAT"));
}

TEST_F(FilerConfinement, SymbolicLinkOutOfTheRootIsRefused) {
    std::filesystem::create_directory_symlink(outside.path(), drive / "LINK");
    ExpectAnswer(4, OpenRequest(4, 2, "LINK\\ESCAPED.DAT"), StatusIoError);
    // The link's target does not exist. An open in mode 6 that followed the link would create it
    // outside the root, so a missing TARGET.DAT shows that the link was refused.
    std::filesystem::create_symlink(outside / "TARGET.DAT", drive / "FILELINK.DAT");
    ExpectAnswer(4, OpenRequest(4, 6, "FILELINK.DAT"), StatusIoError);
    EXPECT_FALSE(testenv::FileExists(outside / "ESCAPED.DAT"));
    EXPECT_FALSE(testenv::FileExists(outside / "TARGET.DAT"));
}

TEST_F(FilerConfinement, DirectoryOutOfTheRootIsRefusedAndAlerts) {
    std::filesystem::create_directory_symlink(outside.path(), drive / "LINK");
    ExpectAnswer(4, ExtendedPacket(4, 10, harness::ToBytes("LINK\\NEWDIR")), StatusIoError);
    ExpectAnswer(4, ExtendedPacket(4, 10, harness::ToBytes("..\\NEWDIR")), StatusIoError);
    EXPECT_FALSE(testenv::FileExists(outside / "NEWDIR"));
    // Unlike a refused open, a refused directory raises an alert, one for each of the two
    // requests.
    EXPECT_EQ(TakeAlerts(), (std::vector<int>{AlertDiskWrite, AlertDiskWrite}));
}

}  // namespace
