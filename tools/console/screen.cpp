/*
 * Draws the console on a curses terminal: a title bar, a text pane, an input line, a status bar
 * and a key bar, with message boxes stacked on top. Open starts curses and records the terminal's
 * reset sequences, Draw repaints the whole view from the View it is given, ReadKey polls for a
 * key, and Close ends curses. SaveTerminal has to run before Open, because Open changes the modes
 * it saves. The saved modes, the reset sequences and the curses screen are file-wide, so they
 * serve one open Screen at a time. EmergencyRestoreTerminal uses just these saved values and makes
 * no curses call.
 */
#include "screen.h"

#include <curses.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "key_bar.h"

namespace console {

namespace {

enum Pair : short { PairBar = 1, PairNote = 2, PairDialog = 3, PairSelected = 4, PairIcon = 5 };

// What the emergency restore puts back, prepared while nothing is failing.
struct termios savedModes;
bool modesSaved = false;
char restoreSequence[256];
size_t restoreLength = 0;
SCREEN* terminalScreen = nullptr;

// Needs the terminal description that newterm loads. tigetstr answers null for an absent
// capability and (char*)-1 for a name that is no string capability; both are skipped. A sequence
// that does not fit is dropped whole, since half an escape sequence would garble the terminal.
void AppendCapability(const char* name) {
    char* value = tigetstr(const_cast<char*>(name));
    if (value == nullptr || value == reinterpret_cast<char*>(-1)) return;
    size_t length = strlen(value);
    if (restoreLength + length >= sizeof restoreSequence) return;
    memcpy(restoreSequence + restoreLength, value, length);
    restoreLength += length;
}

void PrepareRestoreSequence() {
    restoreLength = 0;
    // Attributes off, cursor visible, keypad mode off, and last the switch back from the alternate
    // screen.
    for (const char* name : {"sgr0", "cnorm", "rmkx", "rmcup"}) AppendCapability(name);
}

// Control bytes and bytes from 0x7F on cannot be drawn as they are.
std::string Printable(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F) c = '?';
    }
    return out;
}

// Writes text at (row, column), cut at the right edge and padded to width.
void PutRow(int row, int column, std::string_view text, int width) {
    // Rows off the screen are skipped, so callers such as DrawDialog need not clip a box that is
    // taller than the terminal.
    if (row < 0 || row >= LINES || width <= 0) return;
    std::string line = Printable(text.substr(0, static_cast<size_t>(width)));
    line.resize(static_cast<size_t>(width), ' ');
    mvaddnstr(row, column, line.c_str(), width);
}

// Splits text at line feeds, then wraps each line at width on blanks where it can.
std::vector<std::string> Wrap(const std::string& text, size_t width) {
    std::vector<std::string> out;
    size_t start = 0;
    // The <= lets a text that is empty or ends in a line feed yield a final empty row.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        while (line.size() > width) {
            // The search includes position width, so a word that exactly fills the row stays
            // whole. At width 5, "ab cdefgh" gives "ab", "cdefg" and "h": the blank at the break
            // is dropped, and a word that is too long is cut hard. A blank at position 0 is no
            // break, as it would give an empty row.
            size_t cut = line.rfind(' ', width);
            if (cut == std::string::npos || cut == 0) cut = width;
            out.push_back(line.substr(0, cut));
            line.erase(0, line[cut] == ' ' ? cut + 1 : cut);
        }
        out.push_back(line);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

const char* ButtonName(int id) {
    switch (id) {
        case OrbexIdCancel: return "Cancel";
        case OrbexIdRetry: return "Retry";
        default: return "OK";
    }
}

const char* IconMark(UINT style) {
    // The second hex digit of the style selects the icon; the lowest one selects the buttons in
    // the Dialog constructor.
    switch (style & 0xF0u) {
        case OrbexBoxIconError: return "(x) ";
        case OrbexBoxIconWarning: return "(!) ";
        case OrbexBoxIconInformation: return "(i) ";
        default: return "";
    }
}

std::string StatusText(const StatusLine& s) {
    std::string text = s.link.empty() ? "" : " " + s.link + " |";
    text += " installed " + std::to_string(s.installed);
    text += " | outstanding " + std::to_string(s.outstanding);
    text += " | queue " + std::to_string(s.queue);
    text += std::string(" | filer ") + (s.filerActive ? "ACTIVE" : "idle");
    text += " | errors " + std::to_string(s.errors) + " max " + std::to_string(s.maxErrors);
    text += std::string(" | trace ") + (s.trace ? "on" : "off");
    return text;
}

void WithAttr(attr_t attr, short pair, bool colour, auto draw) {
    if (colour) attron(COLOR_PAIR(pair));
    attron(attr);
    draw();
    attroff(attr);
    if (colour) attroff(COLOR_PAIR(pair));
}

}  // namespace

Dialog::Dialog(std::string caption_, std::string text_, UINT style_, bool notice_)
    : caption(std::move(caption_)), text(std::move(text_)), style(style_), notice(notice_) {
    switch (style & 0x0Fu) {
        case OrbexBoxOkCancel: buttons = {OrbexIdOk, OrbexIdCancel}; break;
        case OrbexBoxRetryCancel: buttons = {OrbexIdRetry, OrbexIdCancel}; break;
        default: buttons = {OrbexIdOk};
    }
}

// Cancel wherever it is offered, so Retry/Cancel gives Cancel; a box with OK alone gives OK.
int Dialog::DefaultAnswer() const {
    return std::find(buttons.begin(), buttons.end(), OrbexIdCancel) != buttons.end() ? OrbexIdCancel : OrbexIdOk;
}

void SaveTerminal() {
    if (tcgetattr(STDIN_FILENO, &savedModes) == 0) modesSaved = true;
}

void EmergencyRestoreTerminal() {
    // Bypasses curses and stdio: write and tcsetattr are both on the POSIX list of functions a
    // signal handler may call. The length is 0 unless a Screen is open, so the sequences are then
    // left out, while saved modes are still put back.
    if (restoreLength > 0) {
        ssize_t ignored = write(STDOUT_FILENO, restoreSequence, restoreLength);
        (void)ignored;
    }
    if (modesSaved) tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedModes);
}

Screen::~Screen() { Close(); }

bool Screen::Open(std::string* why) {
    if (open_) return true;
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        *why = "standard input and output must be a terminal";
        return false;
    }
    terminalScreen = newterm(nullptr, stdout, stdin);
    if (terminalScreen == nullptr) {
        *why = "the terminal type is unknown (TERM)";
        return false;
    }
    set_term(terminalScreen);
    // Set before the remaining setup, so that Close undoes curses from here on.
    open_ = true;
    PrepareRestoreSequence();
    cbreak();  // Ctrl-C stays a signal
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    // getch now returns ERR at once when no key is waiting, which ReadKey turns into -1.
    nodelay(stdscr, TRUE);
    set_escdelay(25);
    if (has_colors()) {
        start_color();
        // Permits -1 as a colour number, which PairNote uses to keep the terminal's own
        // background.
        use_default_colors();
        init_pair(PairBar, COLOR_BLACK, COLOR_CYAN);
        init_pair(PairNote, COLOR_YELLOW, -1);
        init_pair(PairDialog, COLOR_WHITE, COLOR_BLUE);
        init_pair(PairSelected, COLOR_BLUE, COLOR_WHITE);
        init_pair(PairIcon, COLOR_RED, COLOR_BLUE);
        colour_ = true;
    }
    return true;
}

void Screen::Close() {
    if (!open_) return;
    open_ = false;
    endwin();
    delscreen(terminalScreen);
    terminalScreen = nullptr;
    // endwin has already reset the terminal, so a later emergency restore must not send the
    // sequences again.
    restoreLength = 0;
}

// Four rows are taken by the title, input, status and key bar: 24 lines leave 20, drawn from row
// 1.
int Screen::PaneHeight() const { return std::max(LINES - 4, 0); }

int Screen::ReadKey() {
    if (!open_) return -1;
    int key = getch();
    return key == ERR ? -1 : key;
}

void Screen::Draw(const View& view) {
    if (!open_) return;
    erase();
    int width = COLS;
    WithAttr(A_BOLD, PairBar, colour_, [&] { PutRow(0, 0, view.title, width); });
    // Without colours the bar is set off by reverse video; -1 extends it to the end of the row.
    if (!colour_) mvchgat(0, 0, -1, A_REVERSE, 0, nullptr);

    int paneHeight = PaneHeight();
    if (view.text != nullptr && paneHeight > 0) {
        std::vector<ConsoleText::Row> rows = view.text->Rows(width, paneHeight, view.scroll);
        for (size_t i = 0; i < rows.size(); ++i) {
            int row = 1 + static_cast<int>(i);
            if (rows[i].note) {
                WithAttr(A_DIM, PairNote, colour_, [&] { PutRow(row, 0, rows[i].text, width); });
            } else {
                PutRow(row, 0, rows[i].text, width);
            }
        }
    }

    std::string status = StatusText(view.status);
    if (view.scroll > 0) status += " | scrolled back " + std::to_string(view.scroll) + " (End follows)";
    WithAttr(A_NORMAL, PairBar, colour_, [&] { PutRow(LINES - 2, 0, status, width); });
    if (!colour_) mvchgat(LINES - 2, 0, -1, A_REVERSE, 0, nullptr);
    WithAttr(A_BOLD, 0, false, [&] { PutRow(LINES - 1, 0, KeyBarText(width, view.linkDown), width); });

    // The input line: its tail when it is longer than the screen.
    std::string prompt = "> ";
    std::string shown = view.input;
    // One column stays free for the cursor: at width 80 the room is 77, so an input of 100
    // characters shows its last 77 and the cursor stands in column 79.
    size_t room = width > 3 ? static_cast<size_t>(width) - prompt.size() - 1 : 0;
    if (shown.size() > room) shown = shown.substr(shown.size() - room);
    int inputRow = LINES - 3;
    if (inputRow > 0) PutRow(inputRow, 0, prompt + shown, width);

    // Drawn in order, so later boxes cover earlier ones; only the last counts as top and shows a
    // selected button.
    for (size_t i = 0; i < view.dialogs.size(); ++i) DrawDialog(*view.dialogs[i], i + 1 == view.dialogs.size());
    if (view.dialogs.empty() && inputRow > 0) {
        curs_set(1);
        move(inputRow, std::min(static_cast<int>(prompt.size() + shown.size()), width - 1));
    } else {
        curs_set(0);
    }
    refresh();
}

void Screen::DrawDialog(const Dialog& dialog, bool top) {
    // Leaves a margin of four columns, except on narrow screens: 80 columns give 76, 14 give 12
    // and 10 give 10.
    int maxWidth = std::max(COLS - 4, std::min(COLS, 12));
    std::string title = std::string(IconMark(dialog.style)) + dialog.caption;
    std::string buttons;
    for (int id : dialog.buttons) buttons += std::string("[ ") + ButtonName(id) + " ]  ";
    if (!buttons.empty()) buttons.resize(buttons.size() - 2);

    size_t textWidth = static_cast<size_t>(maxWidth - 4);
    std::vector<std::string> lines = Wrap(dialog.text, textWidth);
    // The box fits its widest part, with two extra columns for the blanks around the title, and is
    // then held between 20 and the text width, the latter winning.
    size_t inner = std::max(title.size() + 2, buttons.size());
    for (const std::string& line : lines) inner = std::max(inner, line.size());
    inner = std::min(std::max<size_t>(inner, 20), textWidth);

    int maxLines = std::max(LINES - 6, 1);
    if (static_cast<int>(lines.size()) > maxLines) {
        lines.resize(static_cast<size_t>(maxLines));
        lines.back() = "...";
    }
    int boxWidth = static_cast<int>(inner) + 4;
    // Two frame rows, a blank row and the button row come on top of the text.
    int boxHeight = static_cast<int>(lines.size()) + 4;
    int left = std::max((COLS - boxWidth) / 2, 0);
    int topRow = std::max((LINES - boxHeight) / 2, 0);

    WithAttr(top ? A_NORMAL : A_DIM, PairDialog, colour_, [&] {
        // Blanks the whole area first, so that the pane or a lower box does not show through.
        for (int r = 0; r < boxHeight; ++r) PutRow(topRow + r, left, "", boxWidth);
        // The frame, with the caption in its top edge.
        mvaddch(topRow, left, ACS_ULCORNER);
        mvhline(topRow, left + 1, ACS_HLINE, boxWidth - 2);
        mvaddch(topRow, left + boxWidth - 1, ACS_URCORNER);
        for (int r = 1; r < boxHeight - 1; ++r) {
            mvaddch(topRow + r, left, ACS_VLINE);
            mvaddch(topRow + r, left + boxWidth - 1, ACS_VLINE);
        }
        mvaddch(topRow + boxHeight - 1, left, ACS_LLCORNER);
        mvhline(topRow + boxHeight - 1, left + 1, ACS_HLINE, boxWidth - 2);
        mvaddch(topRow + boxHeight - 1, left + boxWidth - 1, ACS_LRCORNER);
        std::string shownTitle = " " + Printable(title).substr(0, inner) + " ";
        attron(A_BOLD);
        mvaddnstr(topRow, left + 1, shownTitle.c_str(), boxWidth - 2);
        attroff(A_BOLD);
        for (size_t i = 0; i < lines.size(); ++i) {
            PutRow(topRow + 1 + static_cast<int>(i), left + 2, lines[i], static_cast<int>(inner));
        }
    });
    // The buttons, centred on the last inner row; the selected one stands out.
    int buttonRow = topRow + boxHeight - 2;
    int column = left + (boxWidth - static_cast<int>(buttons.size())) / 2;
    for (size_t i = 0; i < dialog.buttons.size(); ++i) {
        std::string label = std::string("[ ") + ButtonName(dialog.buttons[i]) + " ]";
        bool selected = top && i == dialog.selected;
        // Without colours the pair has no effect, so reverse video marks the selected button
        // instead.
        WithAttr(selected ? A_BOLD | (colour_ ? A_NORMAL : A_REVERSE) : A_NORMAL,
                 selected ? PairSelected : PairDialog, colour_,
                 [&] { mvaddnstr(buttonRow, column, label.c_str(), COLS - column); });
        // The 2 matches the two blanks between labels in the string measured for centring: OK and
        // Cancel take 6 + 2 + 10 = 18 columns.
        column += static_cast<int>(label.size()) + 2;
    }
}

}  // namespace console
