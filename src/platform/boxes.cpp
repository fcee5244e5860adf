// Message boxes: an installed presenter shows them; without one, the headless
// default writes "caption: text" to standard error and answers at once.
//
// Replacing the presenter waits until boxes that the old one is showing on
// other threads have closed, so that its context can be freed right after.
// While it waits it handles messages sent to its thread: such a presenter may
// be waiting on one of them.
#include <cerrno>
#include <mutex>
#include <string>
#include <unistd.h>

#include "orbex_host.h"
#include "platform/messages.h"

namespace {

struct PresenterSlot {
    std::mutex mutex;
    OrbexBoxPresenter presenter = nullptr;
    void* context = nullptr;
    int showing = 0;          // presenter calls in progress, on every thread
    plat::WakeList released;  // woken as each presenter call ends
};

PresenterSlot slot;
// Presenter calls in progress on this thread (a box shown from inside a box).
thread_local int showingHere = 0;
std::mutex stderrMutex;

// One write per box, so that boxes of two threads never interleave.
void WriteToStderr(const std::string& block) {
    std::lock_guard<std::mutex> lock(stderrMutex);
    size_t done = 0;
    while (done < block.size()) {
        ssize_t written = write(STDERR_FILENO, block.data() + done, block.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        done += static_cast<size_t>(written);
    }
}

int HeadlessAnswer(UINT style) {
    UINT buttons = style & 0x000Fu;
    return buttons == OrbexBoxOkCancel || buttons == OrbexBoxRetryCancel ? OrbexIdCancel : OrbexIdOk;
}

void WriteBox(const char* text, const char* caption) {
    WriteToStderr(std::string(caption ? caption : "") + ": " + (text ? text : "") + "\n");
}

int ShowHeadless(const char* text, const char* caption, UINT style) {
    WriteBox(text, caption);
    return HeadlessAnswer(style);
}

// The presenter to use, counted as showing until Release. Box's thread; takes
// slot.mutex.
bool Acquire(OrbexBoxPresenter* presenter, void** context) {
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (slot.presenter == nullptr) return false;
    *presenter = slot.presenter;
    *context = slot.context;
    ++slot.showing;
    ++showingHere;
    return true;
}

// Box's thread; takes slot.mutex, then wakes a waiting change without it.
void Release() {
    {
        std::lock_guard<std::mutex> lock(slot.mutex);
        --slot.showing;
        --showingHere;
    }
    slot.released.WakeAll();
}

}  // namespace

extern "C" {

// Application's thread, or any; takes slot.mutex, never while handling a
// sent message.
ORBEX_API void OrbexSetBoxPresenter(OrbexBoxPresenter presenter, void* context) {
    plat::WakeList::Registration waiting(slot.released);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(slot.mutex);
            // Boxes up on this very thread cannot close while it waits: not counted.
            if (slot.showing == showingHere) {
                slot.presenter = presenter;
                slot.context = presenter != nullptr ? context : nullptr;
                return;
            }
        }
        // A presenter on another thread may be waiting for this one to handle
        // a message it sent: handle those, and only those, until a box closes.
        plat::WaitForSentMessage(-1);
        plat::HandleSentMessages();
    }
}

ORBEX_API int OrbexMessageBox(HWND owner, const char* text, const char* caption, UINT style) {
    OrbexBoxPresenter presenter;
    void* context;
    if (!Acquire(&presenter, &context)) return ShowHeadless(text, caption, style);
    int answer = presenter(context, owner, text ? text : "", caption ? caption : "", style);
    Release();
    // A presenter that failed still leaves the text where it can be read.
    if (answer == 0) WriteBox(text, caption);
    return answer;
}

}  // extern "C"
