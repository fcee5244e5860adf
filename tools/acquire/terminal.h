// orbex-acquire's terminal: message lines, the boxes the library shows, and a
// live progress line that is redrawn in place on a terminal and printed as
// plain lines, at most one a second, when the output goes elsewhere.
#pragma once

#include <cstdint>
#include <string>

#include "orbex_host.h"

namespace acquire {

class Terminal {
public:
    Terminal();
    bool tty() const { return tty_; }
    // One line of output; the progress line, if shown, is put back after it.
    void Line(const std::string& text);
    // The progress line; plain output prints it only when key has changed
    // since the last one printed and a second has passed.
    void Progress(const std::string& text, const std::string& key);
    // Leaves the progress line where it is and moves below it.
    void EndProgress();

    // The box presenter for OrbexSetBoxPresenter: prints caption and text and
    // answers at once (OK; Cancel where Retry/Cancel is offered). Quiet boxes
    // are kept but not printed, except those with the error icon (boot
    // failures and alerts).
    static int Present(void* terminal, HWND owner, const char* text, const char* caption, UINT style);
    void SetQuietBoxes(bool quiet) { quietBoxes_ = quiet; }
    // The text and caption of the last box shown.
    const std::string& lastBoxText() const { return lastBoxText_; }
    const std::string& lastBoxCaption() const { return lastBoxCaption_; }
    unsigned boxCount() const { return boxCount_; }

private:
    void ClearProgress();
    bool tty_;
    bool quietBoxes_ = false;
    bool progressShown_ = false;
    std::string progress_;
    std::string lastPlainKey_;
    uint64_t lastPlainMs_ = 0;
    std::string lastBoxText_;
    std::string lastBoxCaption_;
    unsigned boxCount_ = 0;
};

uint64_t NowMs();
// "1.5 KiB", "12.0 MiB": sizes for people.
std::string HumanBytes(uintmax_t bytes);

}  // namespace acquire
