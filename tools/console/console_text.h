// The text of the console pane: the AI's character stream turned into lines,
// with the console's own notes between them, and the rows those lines take on
// a screen of a given width. Pure and free of curses, so it can be tested.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace console {

class ConsoleText {
public:
    struct Line {
        std::string text;
        bool note = false;  // written by the console, not received from the AI
    };
    struct Row {
        std::string_view text;
        bool note = false;
    };

    static constexpr size_t DefaultMaxLines = 5000;
    // A line longer than this is broken, so one endless line cannot grow memory.
    static constexpr size_t MaxLineLength = 4096;

    explicit ConsoleText(size_t maxLines = DefaultMaxLines);

    // Characters from the AI. LF ends a line, CR goes back to its start, BS
    // one column back, TAB to the next multiple of 8; other control bytes and
    // bytes from 0x7F on show as '?'. BEL is counted, not shown.
    void Feed(std::string_view bytes);
    // A line of the console's own, kept apart from a line the AI is still
    // writing (which goes on after it).
    void Note(std::string_view text);

    const std::deque<Line>& lines() const { return lines_; }
    unsigned long bells() const { return bells_; }

    // The rows to show on a pane of width columns and height rows, the bottom
    // of the view scrolled back by offset rows (clamped to what exists).
    // Long lines wrap. The views point into this object: use them before the
    // next change.
    std::vector<Row> Rows(int width, int height, int offset) const;
    // How many rows the whole text takes at this width.
    size_t RowCount(int width) const;

private:
    Line& Current();
    void NewLine();
    void Put(char c);

    std::deque<Line> lines_;  // the last one is the line the AI is writing
    size_t column_ = 0;
    size_t maxLines_;
    unsigned long bells_ = 0;
};

}  // namespace console
