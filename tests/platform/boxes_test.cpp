// Message boxes: replacing the presenter while boxes are up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "orbex_host.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 20s;  // generous: only a hang should ever reach it

constexpr UINT kFromPresenter = OrbexMsgUser + 1;
constexpr UINT kPostedBefore = OrbexMsgUser + 2;

// What thread A's window saw, and on which thread.
std::atomic<int> sentHandled{0};
std::atomic<int> postedHandled{0};
std::thread::id handledOn;

// Thread A's window procedure; called on A, no lock held.
LRESULT WindowOfA(HWND, UINT message, WPARAM wParam, LPARAM) {
    if (message == kFromPresenter) {
        handledOn = std::this_thread::get_id();
        ++sentHandled;
        return static_cast<LRESULT>(wParam) + 1;
    }
    if (message == kPostedBefore) ++postedHandled;
    return 0;
}

struct ShowingContext {
    HWND windowOfA = nullptr;
    std::promise<void> showing;
    LRESULT answer = 0;
    std::atomic<bool> returned{false};
};

struct AfterChange {
    bool presenterReturned;
    int postedHandled;
};

// Presenter of the test below; called on thread B, no lock held. Tells thread
// A it is showing, sends to A's window, and marks its context free as it returns.
int SendsToA(void* context, HWND, const char*, const char*, UINT) {
    auto* self = static_cast<ShowingContext*>(context);
    self->showing.set_value();
    self->answer = OrbexSendMessage(self->windowOfA, kFromPresenter, 41, 0);
    self->returned = true;
    return OrbexIdOk;
}

// Thread A replaces the presenter while thread B's box is up and B's presenter
// waits on a message sent to A: A handles it during its wait, and returns only
// once B's presenter has finished with its context.
TEST(Boxes, PresenterChangeHandlesMessagesSentToTheWaitingThread) {
    sentHandled = 0;  // counted afresh when the test is repeated
    postedHandled = 0;
    ShowingContext context;
    std::promise<HWND> made;
    std::promise<AfterChange> aDone;
    std::promise<int> bDone;
    std::thread a([&] {
        HWND window = OrbexCreateWindow(WindowOfA, nullptr);
        OrbexPostMessage(window, kPostedBefore, 0, 0);
        made.set_value(window);
        context.showing.get_future().wait();
        OrbexSetBoxPresenter(nullptr, nullptr);
        aDone.set_value({context.returned.load(), postedHandled.load()});
        OrbexMsg msg;
        while (OrbexPeekMessage(&msg, nullptr, 0, 0, OrbexPeekRemove)) OrbexDispatchMessage(&msg);
    });
    const std::thread::id aId = a.get_id();
    context.windowOfA = made.get_future().get();
    OrbexSetBoxPresenter(SendsToA, &context);
    std::thread b([&] { bDone.set_value(OrbexMessageBox(nullptr, "text", "caption", OrbexBoxOk)); });

    std::future<AfterChange> aResult = aDone.get_future();
    std::future<int> bResult = bDone.get_future();
    ASSERT_EQ(aResult.wait_for(kPatience), std::future_status::ready) << "thread A hangs";
    ASSERT_EQ(bResult.wait_for(kPatience), std::future_status::ready) << "thread B hangs";
    a.join();
    b.join();
    AfterChange after = aResult.get();
    EXPECT_TRUE(after.presenterReturned) << "the old presenter was still running when the change returned";
    EXPECT_EQ(after.postedHandled, 0) << "the change handles sent messages only";
    EXPECT_EQ(bResult.get(), OrbexIdOk);
    EXPECT_EQ(context.answer, 42);
    EXPECT_EQ(sentHandled.load(), 1);
    EXPECT_EQ(handledOn, aId);
    EXPECT_EQ(postedHandled.load(), 1) << "the posted message is left for A's own loop";
}

// Presenter; called on the showing thread, no lock held.
int ReplacesItself(void*, HWND, const char*, const char*, UINT) {
    OrbexSetBoxPresenter(nullptr, nullptr);
    return OrbexIdRetry;
}

// A box up on the calling thread itself is not waited for: it could never close.
TEST(Boxes, PresenterMayReplaceItselfWhileShowing) {
    std::promise<int> answered;
    std::thread shower([&] {
        OrbexSetBoxPresenter(ReplacesItself, nullptr);
        answered.set_value(OrbexMessageBox(nullptr, "text", "caption", OrbexBoxRetryCancel));
    });
    std::future<int> answer = answered.get_future();
    ASSERT_EQ(answer.wait_for(kPatience), std::future_status::ready) << "the presenter's thread hangs";
    shower.join();
    EXPECT_EQ(answer.get(), OrbexIdRetry);
    EXPECT_EQ(OrbexMessageBox(nullptr, "text", "caption", OrbexBoxRetryCancel), OrbexIdCancel) << "headless again";
}

}  // namespace
