// orbex-acquire's terminal: message lines, the boxes the library shows, and a
// live progress line that is redrawn in place on a terminal and printed as
// plain lines, at most one a second, when the output goes elsewhere.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "orbex_host.h"

namespace acquire {

struct ShownBox {
    std::string caption;
    std::string text;
};

// Boxes are shown on whichever thread the library shows them (the receive
// thread too), so every member takes the terminal's lock.
class Terminal {
public:
    Terminal();
    bool tty() const { return tty_; }
    // One line of output; the progress line, if shown, is put back after it.
    void Line(const std::string& text);
    // The progress line; plain output prints it only when key has changed
    // since the last one printed and a second has passed.
    void Progress(const std::string& text, const std::string& key);
    // The progress line as it stands now, to stay on the screen above what
    // follows: on a terminal it is left where it is and the output moves
    // below it; plain output prints it unless the line last printed had the
    // same key, however short the time since.
    void KeepProgress(const std::string& text, const std::string& key);
    // Leaves the progress line where it is and moves below it.
    void EndProgress();

    // The box presenter for OrbexSetBoxPresenter: prints caption and text and
    // answers at once (OK; Cancel where Retry/Cancel is offered). Quiet boxes
    // are kept but not printed, except those with the error icon (boot
    // failures and alerts).
    static int Present(void* terminal, HWND owner, const char* text, const char* caption, UINT style);
    void SetQuietBoxes(bool quiet);
    // The text of the last box shown.
    std::string lastBoxText() const;
    unsigned boxCount() const;
    // Every box shown, in order.
    std::vector<ShownBox> boxes() const;

private:
    void ClearProgress();
    void LineLocked(const std::string& text);
    mutable std::recursive_mutex mutex_;
    bool tty_;
    bool quietBoxes_ = false;
    bool progressShown_ = false;
    std::string progress_;
    std::string lastPlainKey_;
    uint64_t lastPlainMs_ = 0;
    std::vector<ShownBox> boxes_;
};

uint64_t NowMs();
// "1.5 KiB", "12.0 MiB": sizes for people.
std::string HumanBytes(uintmax_t bytes);

// A rate per second of a count that grows (bytes written, requests read),
// over about the last second: each update that comes a second or more after
// the one the rate was last taken at takes it again, over the time between.
// During the first second it is the rate since the start. A count that goes
// down (a file emptied) counts as no growth from its new value.
class RateMeter {
public:
    void Start(uint64_t nowMs, uint64_t count = 0);
    double Update(uint64_t nowMs, uint64_t count);
    double rate() const { return rate_; }

private:
    uint64_t startMs_ = 0;
    uint64_t lastMs_ = 0;         // when the rate was last taken
    uint64_t previousCount_ = 0;  // the count of the update before this one
    uint64_t grown_ = 0;          // growth since lastMs_
    double rate_ = 0;
};

}  // namespace acquire
