/*
 * Checks the two alert calls: AiErrorMessageBox queues a message for the main window, and
 * AiErrorMessageBoxMsg shows the box and returns its answer. A RecordingPresenter stands in for
 * the real box, so a test can choose the answer, read back what was shown, or run code while the
 * box is up. The calls depend on state outside the fixture: the main window, the edition and a
 * guard that refuses a second box. The guard clears only when a box is answered with OK, so
 * several tests end with one more call to see whether it is set.
 */
#include <gtest/gtest.h>

#include <string>

#include "orbex_host.h"
#include "support/test_env.h"

namespace {

LRESULT IgnoreMessages(HWND, UINT, WPARAM, LPARAM) { return 0; }

const std::string HardwareTail =
    " has detected an error in either the\ninstrument electronics or communications hardware.";
const std::string DiskWriteText =
    "An error has occurred whilst writing data to disk.This could be due to a full or faulty disk.\n"
    "The acquisition will be halted.";
const std::string CorruptCommsText =
    "An error has occurred whilst writing data to disk.This is due to corrupt communications between "
    "the mass spectrometer and the PC.\nThe acquisition will be halted.";

class AlertTest : public ::testing::Test {
protected:
    // This window is not yet the main window; a test that needs one calls OrbexSetMainWindow
    // itself.
    void SetUp() override { window = OrbexCreateWindow(&IgnoreMessages, nullptr); }
    void TearDown() override { OrbexDestroyWindow(window); }
    HWND window = nullptr;
};

TEST_F(AlertTest, AlertIsPostedToTheMainWindowWhateverWindowIsGiven) {
    HWND other = OrbexCreateWindow(&IgnoreMessages, nullptr);
    OrbexSetMainWindow(window);
    // The owner passed here differs from the main window, so the check on msg.window below shows
    // which of the two receives the message.
    EXPECT_NE(AiErrorMessageBox(other, AlertDiskWrite), 0);
    OrbexMsg msg{};
    ASSERT_EQ(OrbexPeekMessage(&msg, nullptr, 0, 0, OrbexPeekRemove), 1);
    EXPECT_EQ(msg.window, window);
    EXPECT_EQ(msg.message, static_cast<UINT>(AiMsgAlert));
    EXPECT_EQ(msg.wParam, 3u);
    EXPECT_EQ(msg.lParam, 0);
    // An empty queue now proves that exactly one message was posted.
    EXPECT_EQ(OrbexPeekMessage(&msg, nullptr, 0, 0, OrbexPeekRemove), 0);
    OrbexDestroyWindow(other);
}

TEST_F(AlertTest, AlertWithoutAMainWindowFails) {
    OrbexSetMainWindow(nullptr);
    // A valid window is passed, yet the call returns 0 and queues nothing: the argument is no
    // fallback for the main window.
    EXPECT_EQ(AiErrorMessageBox(window, AlertHardware), 0);
    OrbexMsg msg{};
    EXPECT_EQ(OrbexPeekMessage(&msg, nullptr, 0, 0, OrbexPeekRemove), 0);
}

struct BoxCase {
    int type;
    int isVorl;
    const char* caption;
    std::string text;
};

class AlertBoxText : public AlertTest, public ::testing::WithParamInterface<BoxCase> {};

TEST_P(AlertBoxText, CaptionAndTextFollowTypeAndEdition) {
    const BoxCase& c = GetParam();
    // The edition has to be set before the box is asked for, because the caption may depend on it.
    OrbexSetEdition(c.isVorl);
    testenv::RecordingPresenter presenter;
    EXPECT_EQ(AiErrorMessageBoxMsg(window, c.type), OrbexIdOk);
    std::vector<testenv::RecordedBox> boxes = presenter.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].owner, window);
    EXPECT_EQ(boxes[0].caption, c.caption);
    EXPECT_EQ(boxes[0].text, c.text);
    EXPECT_EQ(boxes[0].style, 0x1010u);
}

// Only AlertHardware changes its caption with isVorl. Both hardware types begin their text with
// the caption, while the two disk texts are fixed.
INSTANTIATE_TEST_SUITE_P(
    AllTypes, AlertBoxText,
    ::testing::Values(BoxCase{AlertHardware, 1, "Sorrith", "Sorrith" + HardwareTail},
                      BoxCase{AlertHardware, 0, "Delvaro", "Delvaro" + HardwareTail},
                      BoxCase{AlertTuneHardware, 1, "Tune", "Tune" + HardwareTail},
                      BoxCase{AlertTuneHardware, 0, "Tune", "Tune" + HardwareTail},
                      BoxCase{AlertDiskWrite, 1, "Delvaro", DiskWriteText},
                      BoxCase{AlertDiskWrite, 0, "Delvaro", DiskWriteText},
                      BoxCase{AlertCorruptComms, 1, "Delvaro", CorruptCommsText},
                      BoxCase{AlertCorruptComms, 0, "Delvaro", CorruptCommsText}));

struct Nested {
    HWND window;
    // Starts at -1 so that the 0 expected later can only come from the nested call having run.
    int result = -1;
};

void AlertWhileBoxIsUp(void* context) {
    auto* nested = static_cast<Nested*>(context);
    nested->result = AiErrorMessageBoxMsg(nested->window, AlertDiskWrite);
}

TEST_F(AlertTest, AlertDuringABoxShowsNoSecondBox) {
    testenv::RecordingPresenter presenter;
    Nested nested{window};
    // The callback runs while the first box is showing, so its own alert meets the guard and must
    // return 0.
    presenter.onShow(&AlertWhileBoxIsUp, &nested);
    EXPECT_EQ(AiErrorMessageBoxMsg(window, AlertHardware), OrbexIdOk);
    EXPECT_EQ(presenter.boxes().size(), 1u);
    EXPECT_EQ(nested.result, 0);

    // Without the callback the next box is a plain one; that it appears shows that the OK on the
    // first box cleared the guard.
    presenter.onShow(nullptr, nullptr);
    EXPECT_EQ(AiErrorMessageBoxMsg(window, AlertCorruptComms), OrbexIdOk);
    EXPECT_EQ(presenter.boxes().size(), 2u);
}

// A box that failed (0) or was not closed with OK leaves the guard set for good.
class AlertBoxAnswer : public AlertTest, public ::testing::WithParamInterface<int> {};

TEST_P(AlertBoxAnswer, AnswerOtherThanOkKeepsTheGuardSet) {
    testenv::RecordingPresenter presenter(GetParam());
    EXPECT_EQ(AiErrorMessageBoxMsg(window, AlertDiskWrite), GetParam());
    // The presenter would now answer OK, so the 0 that follows comes from the guard and not from
    // the presenter.
    presenter.setAnswer(OrbexIdOk);
    EXPECT_EQ(AiErrorMessageBoxMsg(window, AlertDiskWrite), 0);
    EXPECT_EQ(presenter.boxes().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(FailedOrCancelled, AlertBoxAnswer, ::testing::Values(0, OrbexIdCancel));

TEST_F(AlertTest, UnknownTypeShowsNothingAndLeavesTheGuardClear) {
    testenv::RecordingPresenter presenter;
    for (int type : {0, 5, -1, 1529}) EXPECT_EQ(AiErrorMessageBoxMsg(window, type), 0) << type;
    EXPECT_TRUE(presenter.boxes().empty());
    // A guard left set by one of the unknown types would make this call return 0.
    EXPECT_EQ(AiErrorMessageBoxMsg(window, AlertDiskWrite), OrbexIdOk);
    EXPECT_EQ(presenter.boxes().size(), 1u);
}

}  // namespace
