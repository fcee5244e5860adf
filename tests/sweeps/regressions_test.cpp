// Faults the sweeps found, each pinned down on its own.
#include <gtest/gtest.h>

#include "orbex32.h"
#include "platform/files.h"
#include "support/test_env.h"

namespace {

// An error log that exists but fails to open was created again, which
// emptied it: one failed open cost every line of earlier sessions.
TEST(ErrorLogOpenFailure, KeepsWhatEarlierSessionsWrote) {
    struct Case {
        const char* name;
        bool persistent;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"one failed open: the second open writes the line", false, {"earlier", "after a failed open"}},
        {"every open fails: the line is lost, the log kept", true, {"earlier"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testenv::DriveC drive;
        testenv::WriteFile(drive / "AiError.Log", "01/01/70 00:00:00 - earlier\r\n");
        plat::InjectFileFault(plat::FileOp::Open, 1, plat::FaultKind::Fail, c.persistent);
        AiErrorMessage(0, "after a failed open");
        plat::ClearFileFaults();
        std::vector<std::string> texts;
        for (const std::string& line : testenv::LogLines(drive / "AiError.Log")) texts.push_back(testenv::LogText(line));
        EXPECT_EQ(texts, c.lines);
    }
}

}  // namespace
