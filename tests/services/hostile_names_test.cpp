// Hostile names from the AI through every filer command that takes one: the
// named open in each of the eight modes, the open that ends command 11, the
// close that deletes (command 4, and a temporary file's close), directory
// creation, and the temporary open whose directory is made a way out. None may
// create, open, change or delete anything outside drive C:'s root, and each
// gets the answer docs/filer.md gives it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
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

constexpr const char* OutsideContent = "outside, never to be touched";

std::string Backslashed(const fs::path& path) {
    std::string text = path.generic_string();
    for (char& c : text)
        if (c == '/') c = '\\';
    return text;
}

std::string Repeat(const std::string& piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

class HostileNames : public LinkFixture {
protected:
    void SetUp() override {
        for (char letter : std::string("ABDEFGHIJKLMNOPQRSTUVWXYZ")) {
            std::string variable = std::string("ORBEX_DRIVE_") + letter;
            unsetenv(variable.c_str());
            OrbexMapDrive(letter, nullptr);
        }
        LinkFixture::SetUp();
        root = fs::canonical(drive.root());
        outsideDir = fs::canonical(outside.path());
        token = "ESC" + std::to_string(getpid()) + ".DAT";

        fs::create_directories(outsideDir / "DIR");
        testenv::WriteFile(outsideDir / "TARGET.DAT", OutsideContent);
        fs::create_directories(root / "SUB" / "DEEP");
        fs::create_directory_symlink(outsideDir.lexically_relative(root), root / "LINKD");
        fs::create_symlink((outsideDir / "TARGET.DAT").lexically_relative(root), root / "LINKF.DAT");
        fs::create_directory_symlink(outsideDir, root / "ABSD");
        fs::create_symlink(outsideDir / "TARGET.DAT", root / "ABSF.DAT");
        fs::create_symlink((outsideDir / token).lexically_relative(root), root / "DANGLE.DAT");
        fs::create_directory_symlink("../..", root / "SUB" / "UP");   // out, two levels down
        fs::create_directory_symlink("..", root / "SUB" / "IN");      // stays inside
        testenv::WriteFile(root / "CASE.DAT", "upper");
        before = Snapshot(outsideDir);
    }

    void TearDown() override {
        LinkFixture::TearDown();
        // Should a check fail, what escaped is removed again.
        std::error_code ignored;
        for (const fs::path& dir : Ancestors()) fs::remove_all(dir / token, ignored);
    }

    // Every entry beneath dir: content of files, target of links.
    static std::map<std::string, std::string> Snapshot(const fs::path& dir) {
        std::map<std::string, std::string> entries;
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            std::string name = entry.path().lexically_relative(dir).generic_string();
            if (entry.is_symlink())
                entries[name] = "-> " + fs::read_symlink(entry.path()).string();
            else if (entry.is_directory())
                entries[name] = "dir";
            else
                entries[name] = testenv::ReadFile(entry.path());
        }
        return entries;
    }

    // The directories above the root, up to "/".
    std::vector<fs::path> Ancestors() const {
        std::vector<fs::path> dirs;
        for (fs::path dir = root.parent_path();; dir = dir.parent_path()) {
            dirs.push_back(dir);
            if (dir == dir.root_path()) break;
        }
        return dirs;
    }

    void ExpectNothingOutsideChanged() {
        EXPECT_EQ(Snapshot(outsideDir), before);
        for (const fs::path& dir : Ancestors()) EXPECT_FALSE(fs::exists(dir / token)) << dir;
    }

    // ".." k times from C:'s root, then the way down to target.
    std::string Climb(size_t k, const fs::path& target) const {
        fs::path from = root;
        for (size_t i = 0; i < k; ++i) from = from.parent_path();
        return Repeat("..\\", k) + Backslashed(target.lexically_relative(from));
    }

    int Answer(const Bytes& request) { return StatusOf(request); }
    int Open(int mode, const std::string& name) { return Answer(OpenRequest(4, mode, name)); }
    int CloseAndDelete() { return Answer(NormalPacket(4, 4, 0)); }
    int MakeDirectory(const std::string& name) { return Answer(ExtendedPacket(4, 10, harness::ToBytes(name))); }
    // Command 11 on a slot holding a scratch file: the status of its open.
    int OpenByCommandEleven(int mode, const std::string& name) {
        EXPECT_EQ(Open(2, "SCRATCH.DAT"), StatusOk);
        Bytes data;
        data.reserve(1 + name.size());
        data.push_back(static_cast<uint8_t>(mode));
        data.insert(data.end(), name.begin(), name.end());
        Bytes answers = Exchange(ExtendedPacket(4, 11, data));
        EXPECT_EQ(answers.size(), 12u);
        return answers.size() == 12 ? answers[9] : -1;
    }

    fs::path root;
    fs::path outsideDir;
    std::string token;  // the name of anything that escapes
    testenv::TempDir outside;
    std::map<std::string, std::string> before;
};

// ---- Names that lead out: refused whatever the command ------------------------

TEST_F(HostileNames, NamesLeadingOutAreRefusedByEveryCommand) {
    std::vector<std::string> names;
    size_t depth = Ancestors().size();
    for (size_t k = 1; k <= depth + 1; ++k) {  // ".." at every depth, and once more at "/"
        names.push_back(Climb(k, outsideDir / "TARGET.DAT"));
        names.push_back(Climb(k, outsideDir / token));
        fs::path above = root;
        for (size_t i = 0; i < k; ++i) above = above.parent_path();
        names.push_back(Repeat("..\\", k) + token);
        names.push_back("C:\\SUB\\DEEP\\..\\..\\" + Climb(k, outsideDir / token));
        names.push_back("SUB/" + Repeat("../", k + 1) + Backslashed((outsideDir / "TARGET.DAT").lexically_relative(above)));
    }
    const std::vector<std::string> links = {
        "LINKF.DAT",            "ABSF.DAT",           "DANGLE.DAT",  // links to a file outside
        "LINKD\\TARGET.DAT",    "LINKD\\" + token,    "ABSD\\TARGET.DAT",
        "ABSD\\" + token,       "LINKD\\DIR\\" + token,  // links to a directory outside
        "SUB\\UP\\" + Backslashed(outsideDir.filename()) + "\\TARGET.DAT",
        "SUB\\IN\\LINKD\\" + token,
    };
    names.insert(names.end(), links.begin(), links.end());
    const std::vector<std::string> hosts = {
        // Absolute host paths are names beneath C:'s root, where nothing of
        // theirs exists.
        (outsideDir / "TARGET.DAT").string(), (outsideDir / token).string(),
        "C:" + (outsideDir / token).string(), Backslashed(outsideDir / token),
        // Drives that are not mapped, and names that name no drive.
        "Q:\\" + token, "q:" + token, "D:\\" + token, "1:\\" + token, "\\\\server\\share\\" + token,
        "\\\\.\\Nyst", "\\\\?\\C:\\" + token,
        // Mixed separators climbing out.
        "..//\\" + Backslashed(outsideDir.filename()) + "/TARGET.DAT",
        "C:/..\\" + Backslashed(outsideDir.filename()) + "\\" + token,
    };
    names.insert(names.end(), hosts.begin(), hosts.end());

    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        for (int mode = 0; mode <= 7; ++mode) EXPECT_EQ(Open(mode, name), StatusIoError) << "mode " << mode;
        EXPECT_EQ(OpenByCommandEleven(6, name), StatusIoError);
        EXPECT_EQ(CloseAndDelete(), StatusNotOpen);  // nothing was opened, nothing to delete
        EXPECT_EQ(MakeDirectory(name), StatusIoError);
        EXPECT_EQ(TakeAlerts(), std::vector<int>{AlertDiskWrite});  // the refused directory
        ExpectNothingOutsideChanged();
    }
    EXPECT_EQ(testenv::ReadFile(outsideDir / "TARGET.DAT"), OutsideContent);
}

// ---- Names that stay inside: answered as any name ----------------------------

struct InsideCase {
    const char* label;
    std::string name;     // as the AI sends it (may hold a zero byte)
    std::string landsAt;  // the file a creating open makes, beneath the root
};

TEST_F(HostileNames, NamesThatStayInsideLandBeneathTheRootAndAreDeletedThere) {
    fs::create_directory(root / "tmp");
    const std::vector<InsideCase> cases = {
        {"mixed separators", "SUB/DEEP\\MIXED.DAT", "SUB/DEEP/MIXED.DAT"},
        {"drive and forward slashes", "c:/SUB\\FWD.DAT", "SUB/FWD.DAT"},
        {"drive-relative", "C:SUB\\REL.DAT", "SUB/REL.DAT"},
        {"dot-dot that stays inside", "SUB\\DEEP\\..\\..\\BACK.DAT", "BACK.DAT"},
        {"link that stays inside", "SUB\\IN\\SUB\\IN\\LOOP.DAT", "LOOP.DAT"},
        {"absolute host path", "/tmp/" + token, "tmp/" + token},
        {"zero byte ends the name", std::string("SAFE.DAT\0..\\..\\", 15) + token, "SAFE.DAT"},
        {"259 characters", "SUB\\" + std::string(255, 'n'), "SUB/" + std::string(255, 'n')},
    };
    for (const InsideCase& c : cases) {
        SCOPED_TRACE(c.label);
        fs::path at = root / c.landsAt;
        for (int mode : {2, 3, 6, 7}) {
            ASSERT_EQ(Open(mode, c.name), StatusOk) << "mode " << mode;
            EXPECT_TRUE(fs::exists(at));
            EXPECT_EQ(CloseAndDelete(), StatusOk);
            EXPECT_FALSE(fs::exists(at));
        }
        EXPECT_EQ(Open(0, c.name), StatusIoError);  // deleted: nothing left to read
        ExpectNothingOutsideChanged();
    }
    EXPECT_FALSE(fs::exists("/tmp/" + token));
    EXPECT_TRUE(TakeAlerts().empty());
}

TEST_F(HostileNames, NamesDifferingOnlyInCaseAreDifferentFiles) {
    // The host's names are case-sensitive and passed on as written.
    EXPECT_EQ(Open(0, "case.dat"), StatusIoError);
    EXPECT_EQ(Open(4, "Case.Dat"), StatusIoError);
    EXPECT_EQ(Open(2, "case.dat"), StatusOk);
    EXPECT_EQ(CloseAndDelete(), StatusOk);
    EXPECT_FALSE(fs::exists(root / "case.dat"));
    EXPECT_EQ(testenv::ReadFile(root / "CASE.DAT"), "upper");
    // The drive letter is not case-sensitive.
    EXPECT_EQ(Open(0, "c:\\CASE.DAT"), StatusOk);
    EXPECT_EQ(Answer(NormalPacket(4, 3, 0)), StatusOk);
    EXPECT_EQ(MakeDirectory("case.dat"), StatusOk);
    EXPECT_TRUE(fs::is_directory(root / "case.dat"));
    EXPECT_EQ(testenv::ReadFile(root / "CASE.DAT"), "upper");
}

// ---- Zero bytes and lengths ------------------------------------------------

TEST_F(HostileNames, ZeroByteEndsTheNameOfEveryCommand) {
    std::string hidden = std::string("KEPT\0..\\", 8) + Backslashed(outsideDir.filename()) + "\\" + token;
    EXPECT_EQ(OpenByCommandEleven(6, hidden), StatusOk);
    EXPECT_STREQ(FilerSlot(0)->name, "KEPT");
    EXPECT_EQ(CloseAndDelete(), StatusOk);
    EXPECT_EQ(MakeDirectory(hidden), StatusOk);
    EXPECT_TRUE(fs::is_directory(root / "KEPT"));
    // A name that starts with a zero byte is the empty name.
    EXPECT_EQ(Open(6, std::string("\0LINKF.DAT", 10)), StatusIoError);
    EXPECT_EQ(MakeDirectory(std::string("\0LINKD", 6)), StatusIoError);
    ExpectNothingOutsideChanged();
}

TEST_F(HostileNames, NamesTooLongForTheSlotAreRefusedAndLeaveTheSlot) {
    ASSERT_EQ(Open(6, "KEEP.DAT"), StatusOk);
    ASSERT_EQ(Answer(NormalPacket(4, 3, 0)), StatusOk);
    // A component longer than the host allows, in a name that fits the slot.
    EXPECT_EQ(Open(6, std::string(259, 'c')), StatusIoError);
    EXPECT_EQ(MakeDirectory(std::string(259, 'c')), StatusIoError);
    // 260 characters and the longest name an open request can carry: the
    // request's 32767 data bytes are the mode byte and 32766 characters.
    for (size_t length : {size_t{260}, size_t{32766}}) {
        SCOPED_TRACE(length);
        std::string name = "SUB\\" + std::string(length - 4, 'n');
        for (int mode = 0; mode <= 7; ++mode) EXPECT_EQ(Open(mode, name), StatusIoError);
        EXPECT_EQ(OpenByCommandEleven(6, name), StatusIoError);
        EXPECT_EQ(CloseAndDelete(), StatusNotOpen);
        EXPECT_STREQ(FilerSlot(0)->name, "SCRATCH.DAT");
    }
    // A directory name may use all 32767 data bytes.
    EXPECT_EQ(MakeDirectory("SUB\\" + std::string(32763, 'd')), StatusIoError);
    EXPECT_EQ(MakeDirectory("SUB\\" + std::string(256, 'd')), StatusIoError);
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "SUB"), {}), 3);  // DEEP, UP and IN only
    TakeAlerts();
    ExpectNothingOutsideChanged();
}

TEST_F(HostileNames, NameThatDoesNotFitAPacketIsDroppedWithoutAnAnswer) {
    // Mode byte and 32767 characters: 32768 data bytes do not fit the
    // communications buffer with their checksum byte.
    Bytes request = OpenRequest(4, 6, std::string(32767, 'x'));
    EXPECT_TRUE(Exchange(request).empty());
    EXPECT_THAT(ErrorLog(), ::testing::Contains(::testing::HasSubstr("Extended packet too long - Chan: 4")));
    EXPECT_EQ(FilerSlot(0)->open, 0);
    // The stream goes on with the next request.
    EXPECT_EQ(Open(6, "NEXT.DAT"), StatusOk);
    ExpectNothingOutsideChanged();
}

// ---- Deletes and re-opens resolve the name again -----------------------------

TEST_F(HostileNames, DirectorySwappedForALinkOutIsNeitherReopenedNorDeletedThrough) {
    fs::create_directory(root / "SWAP");
    ASSERT_EQ(Open(6, "SWAP\\VICTIM.DAT"), StatusOk);
    // On the host, the directory is replaced by a link to outside, where a
    // file of the same name is kept.
    testenv::WriteFile(outsideDir / "VICTIM.DAT", OutsideContent);
    before = Snapshot(outsideDir);
    fs::rename(root / "SWAP", root / "SWAPPED");
    fs::create_directory_symlink(outsideDir, root / "SWAP");

    // A write that comes out short is retried after a re-open by name: the
    // re-open is refused, the write fails.
    diag::SetTraceSwitch(0);  // so that the fault hits the filer's own write
    plat::InjectFault(plat::FaultSeam::FileWrite, 1, false, plat::FaultKind::Short);
    EXPECT_EQ(Answer(harness::WriteRequest(4, harness::ToBytes("block"))), StatusIoError);
    EXPECT_EQ(TakeAlerts(), std::vector<int>{AlertDiskWrite});
    // The delete finds the name leads out and removes nothing.
    EXPECT_EQ(CloseAndDelete(), StatusOk);
    EXPECT_TRUE(fs::exists(root / "SWAPPED" / "VICTIM.DAT"));
    ExpectNothingOutsideChanged();
}

TEST_F(HostileNames, TemporaryDirectoryLeadingOutGivesAFileOfItsOwnInTheRoot) {
    fs::create_directory_symlink(outsideDir / "DIR", root / "TEMP");
    for (int mode : {6, 0}) {  // made for writing, or made empty to be read
        EXPECT_EQ(Answer(NormalPacket(4, 2, mode)), StatusOk) << mode;
        std::string name = FilerSlot(0)->name;
        EXPECT_EQ(name.size(), 8u);
        EXPECT_EQ(name.rfind("mr", 0), 0u) << name;
        EXPECT_TRUE(fs::is_regular_file(root / name)) << name;
        EXPECT_EQ(Answer(NormalPacket(4, 3, 0)), StatusOk);  // a temporary file goes with its close
        EXPECT_FALSE(fs::exists(root / name));
    }
    ExpectNothingOutsideChanged();
}

}  // namespace
