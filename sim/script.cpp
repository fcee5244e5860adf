// Parser of firmware scripts. One statement per line; words, numbers and
// quoted strings (taken literally, so DOS paths need no escapes); '#' starts a
// comment outside a string. Errors name the line and stop the parse.
#include "script.h"

#include <charconv>
#include <cstdlib>
#include <utility>

namespace orbexsim {
namespace {

// Turns script text into a Program in a single pass. ParseScript cuts the text into lines,
// Tokenize splits each line, and a Cursor walks the tokens while a parser chosen by the first word
// fills in a Statement. The helpers share no state but that Cursor, so the order in which a parser
// calls them is the order the script must write its words in. Helpers report trouble by throwing
// ParseError, which ParseScript catches and turns into a result. Nesting is kept as a stack of
// pointers to the statement lists still being filled.
struct Token {
    std::string text;
    // Kept apart from the text so that a quoted "expect" or "12" stays data: keyword and number
    // checks refuse quoted tokens.
    bool quoted = false;
};

// Thrown without a line number, since the helpers don't know it; ParseScript adds it on catching.
struct ParseError {
    std::string message;
};

// Splits one line into tokens; returns an error text on an open string.
std::optional<std::string> Tokenize(std::string_view line, std::vector<Token>& tokens) {
    size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        // The carriage return counts as a blank, so scripts with CRLF line ends parse the same as
        // those with LF.
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
        } else if (c == '#') {
            break;
        } else if (c == '"') {
            // The next quote closes the string, so a string can't contain a quote itself; that
            // byte has to be given as the number 34 where a list of items is read.
            size_t close = line.find('"', i + 1);
            if (close == std::string_view::npos) return "string not closed";
            tokens.push_back({std::string(line.substr(i + 1, close - i - 1)), true});
            i = close + 1;
        } else {
            size_t end = i;
            // A quote or '#' also ends a word, so data"Hi" gives two tokens, the word data and the
            // string Hi, without a blank between them.
            while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r' &&
                   line[end] != '"' && line[end] != '#')
                ++end;
            tokens.push_back({std::string(line.substr(i, end - i)), false});
            i = end;
        }
    }
    return std::nullopt;
}

// Takes decimal or 0x hexadecimal with an optional sign in front: "0x1F" gives 31 and "-0x10"
// gives -16. Nothing is returned for text that isn't a number or doesn't fit 64 bits.
std::optional<int64_t> ToNumber(const std::string& text) {
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    // Needs at least one digit after the prefix; a bare "0x" stays decimal and then fails, because
    // the conversion stops at the x.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    if (s.empty()) return std::nullopt;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
    // The end check refuses a number with something after it, such as "12ab", which from_chars
    // alone would accept as 12.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return negative ? -value : value;
}

// Reads the tokens of one statement, left to right.
class Cursor {
public:
    // Keeps a reference to the tokens, so the vector must outlive the cursor and must not change
    // while it is in use.
    explicit Cursor(const std::vector<Token>& tokens) : tokens_(tokens) {}

    bool AtEnd() const { return next_ >= tokens_.size(); }
    const Token* Peek() const { return AtEnd() ? nullptr : &tokens_[next_]; }
    bool PeekWord(std::string_view word) const {
        const Token* t = Peek();
        return t != nullptr && !t->quoted && t->text == word;
    }
    // Steps forward only on a match, which lets parsers try one optional keyword after another
    // without losing their place.
    bool TakeWord(std::string_view word) {
        if (!PeekWord(word)) return false;
        ++next_;
        return true;
    }
    bool PeekNumber() const {
        const Token* t = Peek();
        return t != nullptr && !t->quoted && ToNumber(t->text).has_value();
    }

    // Takes a number within low to high, both included; what names the value in the error text.
    // Callers narrow the result with a cast, so the range given here is what keeps that cast from
    // losing bits.
    int64_t Number(const char* what, int64_t low, int64_t high) {
        const Token* t = Peek();
        if (t == nullptr) throw ParseError{std::string("missing ") + what};
        std::optional<int64_t> value = t->quoted ? std::nullopt : ToNumber(t->text);
        if (!value) throw ParseError{std::string("'") + t->text + "' is not a number (" + what + ")"};
        if (*value < low || *value > high)
            throw ParseError{std::string(what) + " " + t->text + " is out of range " + std::to_string(low) +
                             " to " + std::to_string(high)};
        ++next_;
        return *value;
    }
    std::string String(const char* what) {
        const Token* t = Peek();
        if (t == nullptr || !t->quoted) throw ParseError{std::string("missing quoted ") + what};
        ++next_;
        return t->text;
    }
    // Strings and byte values, joined: "Hello" 13 10.
    std::string Items(const char* what, bool allowEmpty) {
        std::string bytes;
        // Tells an empty string from no items at all: data "" counts as given and yields zero
        // bytes, while data with nothing after it is an error unless allowEmpty is set.
        bool any = false;
        while (const Token* t = Peek()) {
            if (t->quoted) {
                bytes += t->text;
            } else if (PeekNumber()) {
                int64_t v = *ToNumber(t->text);
                // A number outside a byte is an error and doesn't end the list; otherwise it would
                // be reported as a stray word later on.
                if (v < 0 || v > 255) throw ParseError{"byte value " + t->text + " is out of range 0 to 255"};
                bytes += static_cast<char>(v);
            } else {
                // An unquoted word that isn't a number ends the list and stays unread, so that the
                // caller can take it. In write 4 data "Hi" 13 expect 0 the items are the three
                // bytes H, i and 13, and expect is left for Statuses.
                break;
            }
            any = true;
            ++next_;
        }
        if (!any && !allowEmpty) throw ParseError{std::string("missing ") + what};
        return bytes;
    }
    void Expect(std::string_view word, const char* what) {
        if (!TakeWord(word)) throw ParseError{std::string("missing '") + std::string(word) + "' " + what};
    }
    void Done() {
        if (!AtEnd()) throw ParseError{"unexpected '" + Peek()->text + "'"};
    }

private:
    const std::vector<Token>& tokens_;
    size_t next_ = 0;
};

int Channel(Cursor& c) { return static_cast<int>(c.Number("filer channel", 4, 103)); }
int Mode(Cursor& c) {
    c.Expect("mode", "before the open mode");
    return static_cast<int>(c.Number("mode", 0, 255));
}
int BlockSize(Cursor& c) {
    c.Expect("size", "before the block size");
    return static_cast<int>(c.Number("block size", 1, 32767));
}
// The count is optional and one block is the default; zero blocks is accepted.
int64_t Blocks(Cursor& c) { return c.TakeWord("blocks") ? c.Number("block count", 0, 1000000) : 1; }

// "expect S" (count statuses) at the end of a request; default otherwise.
void Statuses(Cursor& c, Statement& s, size_t count, int fallback) {
    // Once expect is written, exactly count numbers must follow: too few fail here, and extra ones
    // fail in Done. The fallback is used only when the word is absent.
    if (c.TakeWord("expect")) {
        for (size_t i = 0; i < count; ++i) s.expect.push_back(static_cast<int>(c.Number("status", 0, 255)));
    } else {
        s.expect.assign(count, fallback);
    }
}

// A bare number means seconds, as does the ending s: "2" and "2s" both give 2000, and "500ms"
// gives 500.
int64_t Milliseconds(const Token& t) {
    std::string text = t.text;
    int64_t scale = 1000;
    // The ms ending must be tested before the plain s, since "500ms" also ends in s and would be
    // cut to "500m", which is no number.
    if (text.size() > 2 && text.compare(text.size() - 2, 2, "ms") == 0) {
        scale = 1;
        text.resize(text.size() - 2);
    } else if (text.size() > 1 && text.back() == 's') {
        text.pop_back();
    }
    std::optional<int64_t> v = t.quoted ? std::nullopt : ToNumber(text);
    if (!v || *v < 0 || *v > 86400000) throw ParseError{"'" + t.text + "' is not a duration (500ms, 2s)"};
    return *v * scale;
}

void ParseFault(Cursor& c, Statement& s) {
    if (c.TakeWord("checksum")) {
        s.fault = FaultKind::Checksum;
    } else if (c.TakeWord("resync")) {
        s.fault = FaultKind::Resync;
    } else if (c.TakeWord("readerror")) {
        s.fault = FaultKind::ReadError;
        s.value = c.Number("error code", 1, 0xFFFFFFFFLL);
    } else if (c.TakeWord("refuse")) {
        s.fault = FaultKind::Refuse;
        s.value = c.Number("write count", 0, 1000000000);
    } else if (c.TakeWord("rate")) {
        s.fault = FaultKind::Rate;
        s.value = c.Number("bytes per second", 0, 1000000000);
    } else if (c.TakeWord("drop")) {
        s.fault = FaultKind::Drop;
    } else {
        throw ParseError{"unknown fault (checksum, resync, readerror, refuse, rate, drop)"};
    }
}

void ParseAnswer(Cursor& c, Program& program) {
    int command = static_cast<int>(c.Number("command number", 0, 255));
    Answer a;
    // Must directly follow the command number and stand alone, because an answer that is never
    // sent has no status or data.
    if (c.TakeWord("silent")) {
        a.silent = true;
        c.Done();
        // Assigning through the map means that a later answer line for the same command replaces
        // the earlier one whole.
        program.answers[command] = a;
        return;
    }
    if (c.TakeWord("status")) a.status = static_cast<uint8_t>(c.Number("status", 0, 255));
    if (c.TakeWord("param")) a.parameter = static_cast<uint8_t>(c.Number("parameter", 0, 255));
    if (c.TakeWord("data")) {
        a.extended = true;
        a.data = c.Items("answer data", true);
    } else if (c.TakeWord("serial")) {
        // The range covers both signed and unsigned 16-bit values, as only the low 16 bits are
        // kept: -1 and 65535 both become the bytes FF FF.
        int64_t rate1 = c.Number("port 1 rate", -32768, 65535);
        int64_t rate2 = c.Number("port 2 rate", -32768, 65535);
        int64_t flags = c.Number("inlet flags", 0, 255);
        a.extended = true;
        // Each rate goes out low byte first. For 9600, which is 0x2580, the bytes are 0x80 then
        // 0x25; with the flags the data is five bytes long.
        a.data = {static_cast<char>(rate1 & 0xFF), static_cast<char>((rate1 >> 8) & 0xFF),
                  static_cast<char>(rate2 & 0xFF), static_cast<char>((rate2 >> 8) & 0xFF),
                  static_cast<char>(flags)};
    }
    if (a.extended && a.data.size() > 32767) throw ParseError{"answer data longer than 32767 bytes"};
    c.Done();
    program.answers[command] = a;
}

// "param P" (a normal packet) or "data ITEMS" (an extended one) of a raw request.
void RawRequest(Cursor& c, Statement& s) {
    // With neither word the request stays a normal packet with parameter 0, from the defaults of
    // Statement.
    if (c.TakeWord("param")) {
        s.mode = static_cast<int>(c.Number("parameter", 0, 255));
    } else if (c.TakeWord("data")) {
        s.hasData = true;
        s.data = c.Items("request data", false);
        if (s.data.size() > 32767) throw ParseError{"request data longer than 32767 bytes"};
    }
}

void ParseWrite(Cursor& c, Statement& s) {
    s.channel = Channel(c);
    if (c.TakeWord("data")) {
        s.hasData = true;
        s.data = c.Items("write data", false);
        if (s.data.size() > 32767) throw ParseError{"write data longer than 32767 bytes"};
    } else {
        s.count = Blocks(c);
        s.size = BlockSize(c);
        // A write always has a pattern, 0 if none is named. The top seed is 250 because
        // PatternByte works modulo 251: with seed 250, byte 0 is 250 and byte 1 is 0.
        s.pattern = c.TakeWord("pattern") ? static_cast<int>(c.Number("pattern", 0, 250)) : 0;
    }
    // Literal data given as an empty string is expected to be answered with 248, not 0, unless the
    // script says otherwise.
    Statuses(c, s, 1, s.hasData && s.data.empty() ? 248 : 0);
}

void ParseRead(Cursor& c, Statement& s) {
    s.channel = Channel(c);
    s.count = Blocks(c);
    s.size = BlockSize(c);
    // Left unset when absent, unlike in a write, so a read without a pattern carries no seed to
    // verify against.
    if (c.TakeWord("pattern")) s.pattern = static_cast<int>(c.Number("pattern", 0, 250));
    if (c.TakeWord("total")) s.want = c.Number("total", 0, INT64_MAX);
    Statuses(c, s, 1, 0);
}

void ParseSeek(Cursor& c, Statement& s) {
    s.channel = Channel(c);
    if (c.TakeWord("end")) {
        // The end and here marks share the field with plain offsets, so an offset written as -1 or
        // -2 is the same as end or here.
        s.value = kSeekEnd;
    } else if (c.TakeWord("here")) {
        s.value = kSeekHere;
    } else {
        s.value = c.Number("offset", INT32_MIN, INT32_MAX);
    }
    Statuses(c, s, 1, 0);
}

// Sets the op itself, unlike ParseWrite and ParseRead, because the one word wait leads to three
// different ops.
void ParseWait(Cursor& c, Statement& s) {
    if (c.TakeWord("command")) {
        s.op = Op::WaitCommand;
        s.count = c.Number("command number", 0, 255);
    } else if (c.TakeWord("console")) {
        s.op = Op::WaitConsole;
        if (c.TakeWord("chars")) {
            // The three console forms are told apart by two fields: count of 1 or more waits for
            // characters, hasText for a text, and count 0 without hasText for a line. The default
            // count is 1, so the other two forms must set it to 0.
            s.count = c.Number("character count", 1, 1000000);
        } else if (c.Peek() != nullptr && (c.Peek()->quoted || c.PeekNumber())) {
            s.hasText = true;
            s.text = c.Items("console text", false);
            // Items lets "" through as a given item, so an empty text has to be refused
            // separately.
            if (s.text.empty()) throw ParseError{"the console text to wait for is empty"};
            s.count = 0;
        } else {
            s.count = 0;  // one line
        }
    } else {
        const Token* t = c.Peek();
        if (t == nullptr) throw ParseError{"missing what to wait for (command N, console, or a time)"};
        s.op = Op::WaitTime;
        s.value = Milliseconds(*t);
        // Only steps past the token. It can't fail, as Milliseconds has already thrown for a
        // quoted one.
        c.TakeWord(t->text);
    }
}

// Each statement's parser, found by its first word. A parser reads what
// follows the word; the caller checks that nothing is left.
using StatementParser = void (*)(Cursor&, Statement&);

struct StatementKind {
    std::string_view word;
    StatementParser parse;
};

// A statement with only a channel and the usual one status.
template <Op op>
void ParseChannelOnly(Cursor& c, Statement& s) {
    // The op is a template argument because the table holds plain function pointers, which can't
    // carry a value of their own.
    s.op = op;
    s.channel = Channel(c);
    Statuses(c, s, 1, 0);
}

// A statement with nothing but the usual one status.
template <Op op>
void ParseStatusOnly(Cursor& c, Statement& s) {
    s.op = op;
    Statuses(c, s, 1, 0);
}

// The lambdas must stay without captures to convert to StatementParser. The words answer, repeat
// and end aren't listed, as they need the Program or the block stack, which these parsers don't
// get; ParseScript handles them.
const StatementKind StatementKinds[] = {
    {"closeall", ParseStatusOnly<Op::CloseAll>},
    {"date", ParseStatusOnly<Op::Date>},
    {"message",
     [](Cursor& c, Statement& s) {
         s.op = Op::Message;
         s.text = c.Items("message text", false);
         if (s.text.size() > 32767) throw ParseError{"message longer than 32767 bytes"};
         Statuses(c, s, 1, s.text.empty() ? 248 : 0);
     }},
    {"kernel",
     [](Cursor& c, Statement& s) {
         s.op = Op::Kernel;
         s.count = c.Number("kernel command", 0, 255);
         RawRequest(c, s);
         // Commands 1, 4 and 5 are expected to succeed; other numbers default to an expected
         // status of 240.
         bool known = s.count == 1 || s.count == 4 || s.count == 5;
         Statuses(c, s, 1, known ? 0 : 240);
     }},
    {"open",
     [](Cursor& c, Statement& s) {
         s.op = Op::Open;
         s.channel = Channel(c);
         s.text = c.String("file name");
         s.mode = Mode(c);
         Statuses(c, s, 1, 0);
     }},
    {"temp",
     [](Cursor& c, Statement& s) {
         s.op = Op::Temp;
         s.channel = Channel(c);
         s.mode = Mode(c);
         Statuses(c, s, 1, 0);
     }},
    {"close", ParseChannelOnly<Op::Close>},
    {"delete", ParseChannelOnly<Op::Delete>},
    {"status", ParseChannelOnly<Op::Status>},
    {"write",
     [](Cursor& c, Statement& s) {
         s.op = Op::Write;
         ParseWrite(c, s);
     }},
    {"read",
     [](Cursor& c, Statement& s) {
         s.op = Op::Read;
         ParseRead(c, s);
     }},
    {"readline",
     [](Cursor& c, Statement& s) {
         s.op = Op::ReadLine;
         s.channel = Channel(c);
         s.size = BlockSize(c);
         if (c.TakeWord("text")) {
             s.hasText = true;
             s.text = c.Items("line text", false);
         }
         Statuses(c, s, 1, 0);
     }},
    {"seek",
     [](Cursor& c, Statement& s) {
         s.op = Op::Seek;
         ParseSeek(c, s);
     }},
    {"tell",
     [](Cursor& c, Statement& s) {
         s.op = Op::Tell;
         s.channel = Channel(c);
         if (c.TakeWord("is")) s.want = c.Number("position", INT32_MIN, INT32_MAX);
         Statuses(c, s, 1, 0);
     }},
    {"mkdir",
     [](Cursor& c, Statement& s) {
         s.op = Op::MakeDir;
         s.channel = Channel(c);
         s.text = c.String("directory name");
         Statuses(c, s, 1, s.text.empty() ? 248 : 0);
     }},
    {"next",
     [](Cursor& c, Statement& s) {
         s.op = Op::Next;
         s.channel = Channel(c);
         s.text = c.String("file name");
         s.mode = Mode(c);
         // Three statuses are recorded for this one statement, so a written expect must list all
         // three.
         Statuses(c, s, 3, 0);
     }},
    {"filer",
     [](Cursor& c, Statement& s) {
         s.op = Op::Filer;
         s.channel = Channel(c);
         s.count = c.Number("filer command", 0, 255);
         RawRequest(c, s);
         // Has to be read before the statuses, since it sets how many there are. With answers 0
         // the expected list is empty.
         if (c.TakeWord("answers")) s.answers = static_cast<int>(c.Number("answer count", 0, 3));
         Statuses(c, s, static_cast<size_t>(s.answers), 0);
     }},
    {"console",
     [](Cursor& c, Statement& s) {
         s.op = Op::Console;
         s.text = c.Items("console text", false);
     }},
    {"monitor",
     [](Cursor& c, Statement& s) {
         s.op = Op::Monitor;
         s.text = c.TakeWord("prompt") ? c.String("prompt text") : "> ";
     }},
    {"wait", ParseWait},
    {"timeout",
     [](Cursor& c, Statement& s) {
         s.op = Op::Timeout;
         s.value = c.Number("seconds", 0, 86400);
     }},
    {"log",
     [](Cursor& c, Statement& s) {
         s.op = Op::Log;
         s.text = c.String("log text");
     }},
    {"fault",
     [](Cursor& c, Statement& s) {
         s.op = Op::Fault;
         ParseFault(c, s);
     }},
};

// Parses the statement of one line (the first token already names it).
void ParseStatement(const std::string& word, Cursor& c, Statement& s) {
    for (const StatementKind& kind : StatementKinds) {
        if (kind.word == word) {
            kind.parse(c, s);
            c.Done();
            return;
        }
    }
    throw ParseError{"unknown statement '" + word + "'"};
}

struct Block {
    // Points into the program being built and owns nothing.
    std::vector<Statement>* statements;
    int line;  // the repeat that opened it; 0 for the program itself
};

}  // namespace

// Stops at the first error, and then the result holds no program, even if earlier lines were good.
ParseResult ParseScript(std::string_view text) {
    Program program;
    std::vector<Block> blocks{{&program.statements, 0}};
    int lineNumber = 0;
    size_t start = 0;
    // The <= lets an empty text, or the empty piece after a last newline, pass through as a blank
    // line. The loop still ends, because start then moves one past the size.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        auto fail = [&](const std::string& message) {
            ParseResult r;
            r.errorLine = lineNumber;
            r.error = "line " + std::to_string(lineNumber) + ": " + message;
            return r;
        };
        std::vector<Token> tokens;
        if (auto error = Tokenize(line, tokens)) return fail(*error);
        if (tokens.empty()) continue;
        if (tokens[0].quoted) return fail("a statement starts with a word, not a string");
        Cursor cursor(tokens);
        std::string word = tokens[0].text;
        // Moves past the first word, which is known to be unquoted by now, so that the parsers
        // start at what follows it.
        cursor.TakeWord(word);
        try {
            if (word == "answer") {
                ParseAnswer(cursor, program);
            } else if (word == "end") {
                cursor.Done();
                // The bottom entry is the program's own list and must never be popped.
                if (blocks.size() == 1) return fail("'end' without 'repeat'");
                blocks.pop_back();
            } else if (word == "repeat") {
                Statement s;
                s.op = Op::Repeat;
                s.line = lineNumber;
                s.count = cursor.Number("repeat count", 0, 1000000);
                cursor.Done();
                // The stack also holds the program's entry, so its size is one more than the
                // number of open repeats: the 16th nested repeat finds a size of 16 and passes,
                // the 17th finds 17 and fails.
                if (blocks.size() > 16) return fail("repeats nested deeper than 16");
                blocks.back().statements->push_back(std::move(s));
                // The pointer to the new body stays valid because the list holding this repeat
                // gets no further statements until the matching end pops the block. Adding to an
                // outer list while an inner block is open could move the repeat and leave the
                // pointer dangling.
                blocks.push_back({&blocks.back().statements->back().body, lineNumber});
            } else {
                Statement s;
                s.line = lineNumber;
                ParseStatement(word, cursor, s);
                blocks.back().statements->push_back(std::move(s));
            }
        } catch (const ParseError& e) {
            return fail(e.message);
        }
        if (end == text.size()) break;
    }
    // With several repeats left open, the innermost one is named, by the line it started on and
    // not the last line of the script.
    if (blocks.size() > 1) {
        ParseResult r;
        r.errorLine = blocks.back().line;
        r.error = "line " + std::to_string(r.errorLine) + ": 'repeat' without 'end'";
        return r;
    }
    ParseResult r;
    // The stack still points into program here, so it must not be used after the move.
    r.program = std::move(program);
    return r;
}

Answer AnswerFor(const Program& program, int command) {
    auto found = program.answers.find(command);
    // A declared answer is used whole, and no part of it is filled in from the defaults below.
    if (found != program.answers.end()) return found->second;
    Answer a;
    if (command == 12) {
        a.extended = true;
        a.data = kDefaultVersion;
        // Assigning from a C string leaves its terminator out, so the zero that belongs to the
        // data is added by hand.
        a.data.push_back('\0');
    } else if (command == 31) {
        a.extended = true;
        a.data = {static_cast<char>(0x80), 0x25, static_cast<char>(0x80), 0x25, 0};  // 9600, 9600, no inlets
    }
    return a;
}

}  // namespace orbexsim
