/*
 * Writes lines, boxes and a progress line to standard output under one lock, and measures rates.
 * On a terminal, progress_ holds the current line and progressShown_ whether it is on the screen,
 * so that LineLocked can wipe it, print and draw it again. Elsewhere, progress goes out as
 * ordinary lines, held back by the key and time of the last one. RateMeter is separate and takes
 * no lock.
 */
#include "terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace acquire {

// Counts from an arbitrary point on a clock that never goes back, so only differences between two
// values mean anything.
uint64_t NowMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// 1536 gives "1.5 KiB". MiB is the largest unit, so 5 GiB reads "5120.0 MiB".
std::string HumanBytes(uintmax_t bytes) {
    char text[32];
    if (bytes < 1024) {
        snprintf(text, sizeof text, "%ju B", bytes);
    } else if (bytes < 1024 * 1024) {
        snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
    } else {
        snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024 * 1024));
    }
    return text;
}

Terminal::Terminal() : tty_(isatty(STDOUT_FILENO) != 0) {}

// Keeps progress_, from which LineLocked redraws. Like LineLocked, it expects the caller to hold
// the lock.
void Terminal::ClearProgress() {
    if (!progressShown_) return;
    std::fputs("\r\x1b[K", stdout);
    progressShown_ = false;
}

void Terminal::LineLocked(const std::string& text) {
    ClearProgress();
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    if (tty_ && !progress_.empty()) {
        std::fputs(progress_.c_str(), stdout);
        progressShown_ = true;
    }
    std::fflush(stdout);
}

void Terminal::Line(const std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    LineLocked(text);
}

void Terminal::Progress(const std::string& text, const std::string& key) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (tty_) {
        struct winsize size {};
        // One column is left free so the line does not wrap, since the carriage return goes back
        // only to the start of the last row. 80 columns allow 79 bytes.
        size_t width = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 ? size.ws_col - 1 : 79;
        progress_ = text.substr(0, width);
        std::fputs("\r\x1b[K", stdout);
        std::fputs(progress_.c_str(), stdout);
        progressShown_ = true;
        std::fflush(stdout);
        return;
    }
    uint64_t now = NowMs();
    if (key == lastPlainKey_ || now - lastPlainMs_ < 1000) return;
    lastPlainKey_ = key;
    lastPlainMs_ = now;
    LineLocked(text);
}

void Terminal::KeepProgress(const std::string& text, const std::string& key) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (tty_) {
        // Both calls take the lock again, which works because the mutex is recursive.
        Progress(text, key);
        EndProgress();
        return;
    }
    if (key == lastPlainKey_) return;
    lastPlainKey_ = key;
    lastPlainMs_ = NowMs();
    LineLocked(text);
}

void Terminal::EndProgress() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (progressShown_) std::fputc('\n', stdout);
    progressShown_ = false;
    // Without this the next LineLocked would draw the finished line again.
    progress_.clear();
    std::fflush(stdout);
}

void Terminal::SetQuietBoxes(bool quiet) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    quietBoxes_ = quiet;
}

std::string Terminal::lastBoxText() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return boxes_.empty() ? std::string() : boxes_.back().text;
}

unsigned Terminal::boxCount() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return static_cast<unsigned>(boxes_.size());
}

std::vector<ShownBox> Terminal::boxes() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return boxes_;
}

int Terminal::Present(void* self, HWND, const char* text, const char* caption, UINT style) {
    auto& terminal = *static_cast<Terminal*>(self);
    std::lock_guard<std::recursive_mutex> lock(terminal.mutex_);
    ShownBox box{caption != nullptr ? caption : "", text != nullptr ? text : ""};
    // Recorded before the quiet test, so lastBoxText and boxCount cover unprinted boxes too.
    terminal.boxes_.push_back(box);
    // The style's second hex digit selects the icon, its lowest digit the buttons.
    bool error = (style & 0xF0) == OrbexBoxIconError;
    if (!terminal.quietBoxes_ || error) {
        std::string shown = "[" + box.caption + "] ";
        for (char c : box.text) shown += c == '\n' ? std::string("\n    ") : std::string(1, c);
        terminal.LineLocked(shown);
    }
    return (style & 0x0F) == OrbexBoxRetryCancel ? OrbexIdCancel : OrbexIdOk;
}

void RateMeter::Start(uint64_t nowMs, uint64_t count) {
    startMs_ = lastMs_ = nowMs;
    previousCount_ = count;
    grown_ = 0;
    rate_ = 0;
}

double RateMeter::Update(uint64_t nowMs, uint64_t count) {
    // From 500 down to 200 adds nothing; a following 260 adds 60.
    grown_ += count >= previousCount_ ? count - previousCount_ : 0;
    previousCount_ = count;
    // Avoids dividing by zero time; the growth stays in grown_ for a later update.
    if (nowMs <= lastMs_) return rate_;
    uint64_t elapsed = nowMs - lastMs_;
    if (elapsed >= 1000) {
        // 3000 more over 1500 ms gives 2000 a second, and a new span begins.
        rate_ = static_cast<double>(grown_) * 1000.0 / static_cast<double>(elapsed);
        grown_ = 0;
        lastMs_ = nowMs;
    } else if (lastMs_ == startMs_) {
        // No span has been completed yet, and grown_ is not reset, so this averages since Start:
        // 100 after 250 ms gives 400.
        rate_ = static_cast<double>(grown_) * 1000.0 / static_cast<double>(elapsed);
    }
    return rate_;
}

}  // namespace acquire
