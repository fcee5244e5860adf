// Texts from the board made visible for a log line (diag/log_guard.h).
#include <cstdint>
#include <cstring>

#include "diag/log_guard.h"

namespace {

// The length of the valid UTF-8 sequence at text, 2 to 4 bytes (no overlong
// forms, no surrogates, nothing past U+10FFFF), and its code point; 0 when
// there is none.
size_t Utf8Sequence(const unsigned char* text, uint32_t& point) {
    unsigned char lead = text[0];
    size_t length;
    uint32_t least;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, point = lead & 0x1Fu, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, point = lead & 0x0Fu, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, point = lead & 0x07u, least = 0x10000;
    } else {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((text[i] & 0xC0) != 0x80) return 0;  // the terminator included
        point = point << 6 | (text[i] & 0x3Fu);
    }
    if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
    return length;
}

// Characters beyond ASCII that break a line (NEL, the line and paragraph
// separators), control a terminal (the C1 controls) or reorder what a viewer
// shows (the bidirectional marks, embeddings, overrides and isolates).
bool IsHidden(uint32_t point) {
    return (point >= 0x80 && point <= 0x9F) || point == 0x061C || point == 0x200E || point == 0x200F ||
           (point >= 0x2028 && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
}

// How many bytes at text are written as they are: a printable ASCII
// character or a kept UTF-8 sequence; 0 when the byte at text is escaped.
size_t KeptLength(const unsigned char* text) {
    unsigned char c = text[0];
    if (c < 0x20 || c == 0x7F) return 0;
    if (c < 0x80) return 1;
    uint32_t point = 0;
    size_t length = Utf8Sequence(text, point);
    return length != 0 && !IsHidden(point) ? length : 0;
}

}  // namespace

namespace diag {

BoardText::BoardText(const char* text, size_t room) {
    static constexpr char Digits[] = "0123456789abcdef";
    if (room > sizeof shown_ - 1) room = sizeof shown_ - 1;
    const auto* in = reinterpret_cast<const unsigned char*>(text != nullptr ? text : "");
    size_t length = 0;
    bool cut = false;
    bool loneBackslash = false;  // the last piece is a backslash written once
    while (*in != 0) {
        char piece[4];
        size_t size;
        size_t taken = 1;
        if (*in == '\\') {
            // A single backslash would be misread before another backslash,
            // an 'x' or an escape, and at the end.
            const unsigned char* next = in + 1;
            size = *next == '\\' || *next == 'x' || KeptLength(next) == 0 ? 2 : 1;
            piece[0] = piece[1] = '\\';
        } else if (size_t kept = KeptLength(in)) {
            size = taken = kept;
            std::memcpy(piece, in, kept);
        } else {
            size = 4;
            piece[0] = '\\';
            piece[1] = 'x';
            piece[2] = Digits[*in >> 4];
            piece[3] = Digits[*in & 15];
        }
        if (length + size > room) {
            cut = true;
            break;
        }
        std::memcpy(shown_ + length, piece, size);
        length += size;
        loneBackslash = *in == '\\' && size == 1;
        in += taken;
    }
    // The cut made a lone backslash the last: written twice if there is
    // room, else left out.
    if (cut && loneBackslash) {
        if (length + 1 <= room)
            shown_[length++] = '\\';
        else
            --length;
    }
    shown_[length] = '\0';
}

}  // namespace diag
