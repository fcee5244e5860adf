// Private-profile (INI) files, read and edited as bytes: a read parses the
// file line by line; a write changes the bytes of one line (or inserts one)
// and leaves every other byte as it was, then replaces the file atomically.
#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

namespace {

// ---- Reading the file ------------------------------------------------------

std::optional<std::string> ReadWhole(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char chunk[8192];
    for (;;) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {  // a partial text must never be edited and saved
            int error = errno;
            ::close(fd);
            errno = error;
            return std::nullopt;
        }
        if (got == 0) break;
        text.append(chunk, static_cast<size_t>(got));
    }
    ::close(fd);
    return text;
}

// ---- Lines -----------------------------------------------------------------

struct Line {
    size_t begin;  // first byte
    size_t end;    // end of the content, before CR LF or LF
    size_t next;   // first byte of the next line
};

std::vector<Line> SplitLines(std::string_view text) {
    std::vector<Line> lines;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t newline = text.find('\n', begin);
        size_t next = newline == std::string_view::npos ? text.size() : newline + 1;
        size_t end = newline == std::string_view::npos ? text.size() : newline;
        if (end > begin && text[end - 1] == '\r') --end;
        lines.push_back({begin, end, next});
        begin = next;
    }
    return lines;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x != y && !(x < 0x80 && y < 0x80 && std::tolower(x) == std::tolower(y))) return false;
    }
    return true;
}

enum class Kind { Other, Section, Entry };

struct Parsed {
    Kind kind = Kind::Other;
    std::string_view name;   // section or key, trimmed
    std::string_view value;  // trimmed
    size_t valueBegin = 0;   // offset in the file where the value's bytes start
};

// Blank lines, ';' comments and lines without '=' are Other.
Parsed ParseLine(std::string_view text, const Line& line) {
    std::string_view content = text.substr(line.begin, line.end - line.begin);
    std::string_view trimmed = Trim(content);
    Parsed parsed;
    if (trimmed.empty() || trimmed.front() == ';') return parsed;
    if (trimmed.front() == '[') {
        size_t close = trimmed.rfind(']');
        if (close != std::string_view::npos) {
            parsed.kind = Kind::Section;
            parsed.name = Trim(trimmed.substr(1, close - 1));
            return parsed;
        }
    }
    size_t equals = content.find('=');
    if (equals == std::string_view::npos) return parsed;
    parsed.kind = Kind::Entry;
    parsed.name = Trim(content.substr(0, equals));
    std::string_view rest = content.substr(equals + 1);
    size_t lead = 0;
    while (lead < rest.size() && IsBlank(rest[lead])) ++lead;
    parsed.valueBegin = line.begin + equals + 1 + lead;
    parsed.value = Trim(rest);
    return parsed;
}

// Where a section and key stand in the file (line indexes). Only the first
// section of the name counts, and within it the first entry of the key.
struct Place {
    std::optional<size_t> section;  // header line
    std::optional<size_t> key;      // entry line
    std::optional<size_t> lastEntry;  // last entry line of the section
    size_t sectionEnd = 0;          // line after the section (next header or end)
    size_t valueBegin = 0;          // of the key's value
    std::string_view value;
};

Place Locate(std::string_view text, const std::vector<Line>& lines, std::string_view section,
             std::string_view key) {
    Place place;
    for (size_t i = 0; i < lines.size(); ++i) {
        Parsed parsed = ParseLine(text, lines[i]);
        if (parsed.kind == Kind::Section) {
            if (place.section) {
                place.sectionEnd = i;
                return place;
            }
            if (SameName(parsed.name, section)) place.section = i;
        } else if (place.section && parsed.kind == Kind::Entry) {
            place.lastEntry = i;
            if (!place.key && SameName(parsed.name, key)) {
                place.key = i;
                place.valueBegin = parsed.valueBegin;
                place.value = parsed.value;
            }
        }
    }
    place.sectionEnd = lines.size();
    return place;
}

std::string_view Unquote(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

std::string_view SkipBom(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    return text;
}

// The unquoted value of the key, or nothing when the file, section or key is
// missing. Names given with blanks around them match as trimmed.
std::optional<std::string> Lookup(const char* section, const char* key, const char* path) {
    if (section == nullptr || key == nullptr || path == nullptr) return std::nullopt;
    std::optional<std::string> file = ReadWhole(path);
    if (!file) return std::nullopt;
    std::string_view text = SkipBom(*file);
    Place place = Locate(text, SplitLines(text), Trim(section), Trim(key));
    if (!place.key) return std::nullopt;
    return std::string(Unquote(place.value));
}

// ---- Integers --------------------------------------------------------------

int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

// Blanks, a sign, then decimal or 0x hex digits up to the first other
// character; no digits read as 0. Arithmetic wraps at 32 bits as on Windows.
int ParseInteger(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && IsBlank(s[i])) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    unsigned base = 10;
    if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    uint32_t value = 0;
    for (; i < s.size() && DigitValue(s[i]) < static_cast<int>(base); ++i)
        value = value * base + static_cast<uint32_t>(DigitValue(s[i]));
    if (negative) value = 0u - value;
    return static_cast<int>(value);
}

// ---- Editing ---------------------------------------------------------------

std::string_view LineEndOf(std::string_view text) {
    size_t newline = text.find('\n');
    if (newline == std::string_view::npos) return "\r\n";  // new files: Windows style
    return newline > 0 && text[newline - 1] == '\r' ? "\r\n" : "\n";
}

// What ends a last line that has no line end yet. A CR already there is read
// as the start of CR LF, so only the LF is added: the line reads as before.
std::string CompletionOf(std::string_view text, std::string_view eol) {
    return !text.empty() && text.back() == '\r' ? std::string("\n") : std::string(eol);
}

bool HasAny(const char* s, const char* forbidden) { return std::strpbrk(s, forbidden) != nullptr; }

// Names and values that would change the shape of the file are refused.
bool Writable(const char* section, const char* key, const char* value) {
    if (section == nullptr || HasAny(section, "\r\n]") || Trim(section).empty()) return false;
    if (key != nullptr) {
        std::string_view name = Trim(key);
        if (name.empty() || HasAny(key, "\r\n=") || name.front() == '[' || name.front() == ';') return false;
    }
    return value == nullptr || !HasAny(value, "\r\n");
}

// Rewrites the value of an existing entry (its key, blanks and '=' stay), or
// adds "key=value" after the last entry of the section.
void SetKey(std::string& text, const std::vector<Line>& lines, const Place& place, std::string_view key,
            std::string_view value) {
    if (place.key) {
        size_t end = lines[*place.key].end;
        text.replace(place.valueBegin, end - place.valueBegin, value);
        return;
    }
    std::string eol(LineEndOf(text));
    std::string entry = std::string(key) + "=" + std::string(value);
    const Line& after = lines[place.lastEntry.value_or(*place.section)];
    bool ended = after.next > after.begin && text[after.next - 1] == '\n';
    text.insert(after.next, ended ? entry + eol : CompletionOf(text, eol) + entry);  // the last line may lack its end
}

void AppendSection(std::string& text, std::string_view section, std::string_view key, std::string_view value) {
    std::string eol(LineEndOf(text));
    if (!text.empty() && text.back() != '\n') text += CompletionOf(text, eol);
    text += "[" + std::string(section) + "]" + eol + std::string(key) + "=" + std::string(value) + eol;
}

void EraseLines(std::string& text, const std::vector<Line>& lines, size_t first, size_t last) {
    size_t begin = lines[first].begin;
    size_t end = lines[last - 1].next;
    text.erase(begin, end - begin);
}

// Applies the write to the text; false when nothing changes.
bool Edit(std::string& text, size_t bom, const char* section, const char* key, const char* value) {
    std::string_view body = std::string_view(text).substr(bom);
    std::vector<Line> lines = SplitLines(body);
    for (Line& line : lines) line.begin += bom, line.end += bom, line.next += bom;
    std::string_view name = Trim(section);
    Place place = Locate(text, lines, name, key ? Trim(key) : std::string_view());
    if (key == nullptr) {  // removes the whole section
        if (!place.section) return false;
        EraseLines(text, lines, *place.section, place.sectionEnd);
        return true;
    }
    if (value == nullptr) {  // removes the key
        if (!place.key) return false;
        EraseLines(text, lines, *place.key, *place.key + 1);
        return true;
    }
    if (place.section)
        SetKey(text, lines, place, Trim(key), value);
    else
        AppendSection(text, name, Trim(key), value);
    return true;
}

// ---- Saving ----------------------------------------------------------------

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

// A fresh file beside the target, created with mode 0666 less the umask.
int CreateSibling(const std::string& target, std::string& name) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Replaces the file (through a symbolic link, if it is one) with the new text
// in one rename, keeping its permissions, so a crash leaves old or new.
bool Save(const char* path, const std::string& text) {
    char resolved[PATH_MAX];
    std::string target = ::realpath(path, resolved) ? resolved : path;
    struct stat old;
    bool existed = ::stat(target.c_str(), &old) == 0;
    std::string temporary;
    int fd = CreateSibling(target, temporary);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, text) && (!existed || ::fchmod(fd, old.st_mode & 07777) == 0) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) ::unlink(temporary.c_str());
    return ok;
}

std::mutex& WriteMutex() {
    static std::mutex* mutex = new std::mutex;  // never destroyed: used until exit
    return *mutex;
}

}  // namespace

bool ReadProfileContents(const char* path, ProfileContents& out) {
    out = ProfileContents();
    if (path == nullptr) return false;
    std::optional<std::string> file = ReadWhole(path);
    if (!file) return false;
    std::string_view text = SkipBom(*file);
    std::vector<Line> lines = SplitLines(text);
    ProfileSection* current = nullptr;  // null before any header and in a repeated section
    for (size_t i = 0; i < lines.size(); ++i) {
        Parsed parsed = ParseLine(text, lines[i]);
        if (parsed.kind == Kind::Section) {
            current = nullptr;
            bool seen = false;
            for (const ProfileSection& section : out.sections) seen = seen || SameName(section.name, parsed.name);
            if (!seen) current = &out.sections.emplace_back(ProfileSection{std::string(parsed.name), {}});
        } else if (parsed.kind == Kind::Entry) {
            if (current != nullptr)
                current->entries.push_back({std::string(parsed.name), std::string(Unquote(parsed.value))});
        } else {
            std::string_view content = Trim(text.substr(lines[i].begin, lines[i].end - lines[i].begin));
            if (!content.empty() && content.front() != ';') out.unreadableLines.push_back(i + 1);
        }
    }
    return true;
}

bool IsProfileInteger(const std::string& value) {
    std::string_view s = value;
    size_t i = 0;
    while (i < s.size() && IsBlank(s[i])) ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    unsigned base = 10;
    if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    size_t first = i;
    while (i < s.size() && DigitValue(s[i]) < static_cast<int>(base)) ++i;
    return i > first && i == s.size();
}

int GetPrivateProfileInt(const char* section, const char* key, int defaultValue, const char* path) {
    std::optional<std::string> value = Lookup(section, key, path);
    if (!value || value->empty()) return defaultValue;
    return ParseInteger(*value);
}

size_t GetPrivateProfileString(const char* section, const char* key, const char* defaultValue, char* out,
                               size_t size, const char* path) {
    if (out == nullptr || size == 0) return 0;
    std::optional<std::string> value = Lookup(section, key, path);
    std::string_view text = value ? std::string_view(*value) : std::string_view(defaultValue ? defaultValue : "");
    size_t length = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(out, text.data(), length);
    out[length] = '\0';
    return length;
}

int WritePrivateProfileString(const char* section, const char* key, const char* value, const char* path) {
    if (path == nullptr || *path == '\0' || !Writable(section, key, value)) return 0;
    std::lock_guard<std::mutex> lock(WriteMutex());
    std::optional<std::string> file = ReadWhole(path);
    if (!file && errno != ENOENT) return 0;
    std::string text = file.value_or(std::string());
    size_t bom = SkipBom(text).data() - text.data();
    if (!Edit(text, bom, section, key, value)) return 1;  // nothing to remove
    return Save(path, text) ? 1 : 0;
}

}  // namespace plat
