// The filer's file table at a new installation of the link: every file the
// board left open is closed (temporary files kept) and named on the error log,
// nothing is sent to the board, and the slots take new opens.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "link_harness.h"
#include "platform/fault_seam.h"
#include "platform/files.h"
#include "services/services.h"

namespace fs = std::filesystem;

namespace {

using harness::LinkFixture;
using harness::OpenRequest;
using harness::ToBytes;
using harness::WriteRequest;
using testbackend::NormalPacket;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string Closed = "FILER - Left open by the previous link, now closed: ";
const std::string CloseFailed = "FILER - Left open by the previous link, close failed: ";

class FilerNewLink : public LinkFixture {
protected:
    void TearDown() override {
        plat::ClearFaults();
        LinkFixture::TearDown();
    }

    // The lines the installation's close wrote to the error log.
    std::vector<std::string> CloseLines() {
        std::vector<std::string> lines;
        for (const std::string& text : ErrorLog())
            if (text.find("Left open by the previous link") != std::string::npos) lines.push_back(text);
        return lines;
    }

    // Descriptors of this process that refer to path.
    static int DescriptorsOn(const std::string& path) {
        int count = 0;
        std::error_code error;
        fs::path target = fs::canonical(path, error);
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            fs::path link = fs::read_symlink(entry.path(), error);
            if (!error && link == target) ++count;
        }
        return count;
    }

    std::string TempPath() {
        for (const auto& entry : fs::directory_iterator(drive / "TEMP")) return entry.path().string();
        return {};
    }
};

TEST_F(FilerNewLink, ClosesEveryOpenFileKeepsItsBytesAndNamesItOnce) {
    ASSERT_EQ(StatusOf(OpenRequest(4, 2, "DATA.BIN")), StatusOk);
    ASSERT_EQ(StatusOf(WriteRequest(4, ToBytes("written before the stop"))), StatusOk);
    ASSERT_EQ(StatusOf(NormalPacket(7, 2, 6)), StatusOk);  // a temporary file
    ASSERT_EQ(StatusOf(WriteRequest(7, ToBytes("temp"))), StatusOk);
    ASSERT_EQ(StatusOf(OpenRequest(9, 2, "SHUT.BIN")), StatusOk);  // closed by the board itself
    ASSERT_EQ(StatusOf(NormalPacket(9, 3, 0)), StatusOk);
    std::string temp = TempPath();
    std::string tempName = FilerSlot(3)->name;
    ASSERT_FALSE(temp.empty());
    ASSERT_EQ(DescriptorsOn(drive / "DATA.BIN"), 1);

    board.ClearWrites();
    FilerCloseAllForNewLink();

    EXPECT_THAT(board.WrittenBytes(), IsEmpty());
    EXPECT_THAT(CloseLines(), ElementsAre(Closed + "DATA.BIN", Closed + tempName));
    EXPECT_EQ(testenv::ReadFile(drive / "DATA.BIN"), "written before the stop");
    EXPECT_EQ(testenv::ReadFile(temp), "temp");
    EXPECT_EQ(DescriptorsOn(drive / "DATA.BIN"), 0);
    EXPECT_EQ(DescriptorsOn(temp), 0);

    // The new board's opens go ahead, and its writes go to its own files.
    EXPECT_EQ(StatusOf(OpenRequest(4, 2, "NEW.BIN")), StatusOk);
    EXPECT_EQ(StatusOf(WriteRequest(4, ToBytes("new"))), StatusOk);
    EXPECT_EQ(StatusOf(OpenRequest(7, 2, "OTHER.BIN")), StatusOk);
    EXPECT_EQ(testenv::ReadFile(drive / "NEW.BIN"), "new");
    EXPECT_EQ(testenv::ReadFile(drive / "DATA.BIN"), "written before the stop");

    // A second installation finds nothing the board left open but these.
    FilerCloseAllForNewLink();
    EXPECT_EQ(CloseLines().size(), 4u);
}

TEST_F(FilerNewLink, FailedCloseIsNamedAndStillFreesTheSlot) {
    ASSERT_EQ(StatusOf(OpenRequest(5, 6, "BAD.BIN")), StatusOk);
    diag::SetTraceSwitch(0);  // the next close is the filer's own
    plat::InjectFault(plat::FaultSeam::FileClose, 1, false);
    FilerCloseAllForNewLink();
    EXPECT_THAT(CloseLines(), ElementsAre(CloseFailed + "BAD.BIN"));
    EXPECT_EQ(DescriptorsOn(drive / "BAD.BIN"), 0);
    EXPECT_EQ(StatusOf(OpenRequest(5, 6, "BAD.BIN")), StatusOk);
}

}  // namespace
