// The full-screen terminal of orbex-console, drawn with curses: a title row,
// the console pane, the input line, the status line and the key bar, with
// message boxes as dialogs over them. The screen only draws what it is given
// and reads keys; what they do is the application's business (main.cpp).
#pragma once

#include <string>
#include <vector>

#include "console_text.h"
#include "orbex_host.h"

namespace console {

struct Dialog {
    std::string caption;
    std::string text;
    UINT style = OrbexBoxOk;
    std::vector<int> buttons;  // OrbexIdOk, OrbexIdCancel, OrbexIdRetry in display order
    size_t selected = 0;
    bool done = false;
    int answer = 0;
    bool notice = false;       // from another thread: nobody waits for the answer

    Dialog(std::string caption, std::string text, UINT style, bool notice);
    // The answer of Esc and of quitting: Cancel where offered, else OK.
    int DefaultAnswer() const;
};

struct StatusLine {
    std::string link;  // while the link is lost: what happened, first on the line
    int installed = 0;
    int outstanding = 0;
    int queue = 0;
    bool filerActive = false;
    int errors = 0;
    unsigned maxErrors = 0;
    int trace = 0;
};

struct View {
    std::string title;
    const ConsoleText* text = nullptr;
    int scroll = 0;                       // rows scrolled back from the bottom
    std::string input;                    // the line typed since the last Enter
    StatusLine status;
    bool linkDown = false;                // the key bar offers the reconnect key
    std::vector<const Dialog*> dialogs;   // bottom to top
};

// Terminal state kept before curses starts, so that every way out, fatal
// signals included, can put the terminal back.
void SaveTerminal();
// Async-signal-safe: the saved terminal modes, the normal screen and cursor.
void EmergencyRestoreTerminal();

class Screen {
public:
    Screen() = default;
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // Starts curses on the terminal; false (with why) when there is none.
    bool Open(std::string* why);
    // Ends curses and gives the terminal back as it was; safe to call twice.
    void Close();
    bool open() const { return open_; }

    void Draw(const View& view);
    // One pending key (curses code), or -1 when there is none.
    int ReadKey();
    // Rows of the console pane at the current size.
    int PaneHeight() const;

private:
    void DrawDialog(const Dialog& dialog, bool top);
    bool open_ = false;
    bool colour_ = false;
};

}  // namespace console
