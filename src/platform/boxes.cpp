// Message boxes: an installed presenter shows them; without one, the headless
// default writes "caption: text" to standard error and answers at once.
//
// Replacing the presenter waits until boxes that the old one is showing on
// other threads have closed, so that its context can be freed right after.
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <unistd.h>

#include "orbex_host.h"

namespace {

struct PresenterSlot {
    std::mutex mutex;
    std::condition_variable idle;
    OrbexBoxPresenter presenter = nullptr;
    void* context = nullptr;
    int showing = 0;  // presenter calls in progress, on every thread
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

// The presenter to use, counted as showing until Release.
bool Acquire(OrbexBoxPresenter* presenter, void** context) {
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (slot.presenter == nullptr) return false;
    *presenter = slot.presenter;
    *context = slot.context;
    ++slot.showing;
    ++showingHere;
    return true;
}

void Release() {
    std::lock_guard<std::mutex> lock(slot.mutex);
    --slot.showing;
    --showingHere;
    slot.idle.notify_all();
}

}  // namespace

extern "C" {

ORBEX_API void OrbexSetBoxPresenter(OrbexBoxPresenter presenter, void* context) {
    std::unique_lock<std::mutex> lock(slot.mutex);
    // Boxes up on this very thread cannot close while it waits: not counted.
    slot.idle.wait(lock, [] { return slot.showing == showingHere; });
    slot.presenter = presenter;
    slot.context = presenter != nullptr ? context : nullptr;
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
