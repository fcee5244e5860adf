#include "terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace acquire {

uint64_t NowMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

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

void Terminal::ClearProgress() {
    if (!progressShown_) return;
    std::fputs("\r\x1b[K", stdout);
    progressShown_ = false;
}

void Terminal::Line(const std::string& text) {
    ClearProgress();
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    if (tty_ && !progress_.empty()) {
        std::fputs(progress_.c_str(), stdout);
        progressShown_ = true;
    }
    std::fflush(stdout);
}

void Terminal::Progress(const std::string& text, const std::string& key) {
    if (tty_) {
        struct winsize size {};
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
    Line(text);
}

void Terminal::EndProgress() {
    if (progressShown_) std::fputc('\n', stdout);
    progressShown_ = false;
    progress_.clear();
    std::fflush(stdout);
}

int Terminal::Present(void* self, HWND, const char* text, const char* caption, UINT style) {
    auto& terminal = *static_cast<Terminal*>(self);
    terminal.lastBoxText_ = text != nullptr ? text : "";
    terminal.lastBoxCaption_ = caption != nullptr ? caption : "";
    ++terminal.boxCount_;
    bool error = (style & 0xF0) == OrbexBoxIconError;
    if (!terminal.quietBoxes_ || error) {
        std::string shown = "[" + terminal.lastBoxCaption_ + "] ";
        for (char c : terminal.lastBoxText_) shown += c == '\n' ? std::string("\n    ") : std::string(1, c);
        terminal.Line(shown);
    }
    return (style & 0x0F) == OrbexBoxRetryCancel ? OrbexIdCancel : OrbexIdOk;
}

}  // namespace acquire
