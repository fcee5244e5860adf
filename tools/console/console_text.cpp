/*
 * Turns a byte stream into a bounded deque of lines and cuts those lines into screen rows on
 * request. Feed writes at column_ in the last line through Put and NewLine, while Note slips its
 * lines in above that one. RowCount and Rows both measure with RowsOf, so scroll limits and drawn
 * rows agree for a given width.
 */
#include "console_text.h"

#include <algorithm>

namespace console {

namespace {

size_t RowsOf(const ConsoleText::Line& line, size_t width) {
    // Rounds up: at width 80, 80 characters take 1 row and 81 take 2. The width must not be 0, so
    // callers clamp it to 1.
    return line.text.empty() ? 1 : (line.text.size() + width - 1) / width;
}

}  // namespace

// Current needs a last line from the start, and with fewer than two lines kept a note would be
// dropped at once.
ConsoleText::ConsoleText(size_t maxLines) : maxLines_(std::max<size_t>(maxLines, 2)) { lines_.emplace_back(); }

ConsoleText::Line& ConsoleText::Current() { return lines_.back(); }

void ConsoleText::NewLine() {
    lines_.emplace_back();
    column_ = 0;
    while (lines_.size() > maxLines_) lines_.pop_front();
}

void ConsoleText::Put(char c) {
    std::string& text = Current().text;
    if (column_ >= MaxLineLength) {
        NewLine();
        Current().text += c;
        column_ = 1;
        return;
    }
    // column_ never passes the end of the text, so characters after CR or BS overwrite: "abc", CR,
    // "X" gives "Xbc".
    if (column_ < text.size()) {
        text[column_] = c;
    } else {
        text += c;
    }
    ++column_;
}

void ConsoleText::Feed(std::string_view bytes) {
    for (char byte : bytes) {
        auto c = static_cast<unsigned char>(byte);
        switch (c) {
            case '\n': NewLine(); break;
            case '\r': column_ = 0; break;
            case '\b':
                if (column_ > 0) --column_;
                break;
            case '\t':
                // Put runs before the test, so a tab at column 8 moves on to 16.
                do Put(' ');
                while (column_ % 8 != 0);
                break;
            case 0x07: ++bells_; break;
            default: Put(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
        }
    }
}

void ConsoleText::Note(std::string_view text) {
    while (true) {
        size_t end = text.find('\n');
        lines_.insert(lines_.end() - 1, Line{std::string(text.substr(0, end)), true});
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    while (lines_.size() > maxLines_) lines_.pop_front();
}

size_t ConsoleText::RowCount(int width) const {
    size_t w = static_cast<size_t>(std::max(width, 1));
    size_t count = 0;
    for (const Line& line : lines_) count += RowsOf(line, w);
    return count;
}

std::vector<ConsoleText::Row> ConsoleText::Rows(int width, int height, int offset) const {
    std::vector<Row> rows;
    if (height <= 0) return rows;
    size_t w = static_cast<size_t>(std::max(width, 1));
    size_t total = RowCount(width);
    size_t h = static_cast<size_t>(height);
    // With 100 rows and a height of 20, at most 80 are skipped, so the oldest rows still fill the
    // view.
    size_t skip = std::min(static_cast<size_t>(std::max(offset, 0)), total > h ? total - h : 0);
    // Walk from the bottom: skip the rows below the view, then take h rows.
    for (auto line = lines_.rbegin(); line != lines_.rend() && rows.size() < h; ++line) {
        size_t count = RowsOf(*line, w);
        for (size_t i = count; i-- > 0 && rows.size() < h;) {
            if (skip > 0) {
                --skip;
                continue;
            }
            std::string_view text(line->text);
            size_t start = i * w;
            rows.push_back(Row{start < text.size() ? text.substr(start, w) : std::string_view(), line->note});
        }
    }
    std::reverse(rows.begin(), rows.end());
    return rows;
}

}  // namespace console
