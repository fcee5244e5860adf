/*
 * Finds the last line of a log that carries a message. A caller takes LogSize before an event and
 * later passes it to NewestLogTextSince, which reads from there to the end and lets NewestLogText
 * choose the line. A log that cannot be opened gives an empty text, not an error.
 */
#include "error_log_tail.h"

#include <cctype>
#include <fstream>
#include <sstream>
#include <system_error>
#include <filesystem>

namespace console {

namespace {

constexpr std::string_view RepeatLine = "Last message repeated ";

// "MM/DD/YY HH:MM:SS - ": digits where the pattern has 9.
bool HasStamp(std::string_view line) {
    constexpr std::string_view pattern = "99/99/99 99:99:99 - ";
    if (line.size() < pattern.size()) return false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
        if (pattern[i] == '9' ? !digit : line[i] != pattern[i]) return false;
    }
    return true;
}

}  // namespace

std::string NewestLogText(std::string_view bytes) {
    std::string_view newest;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        std::string_view line = bytes.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // A last line without a newline counts too, and moving start to the end stops the loop.
        start = end == std::string_view::npos ? bytes.size() : end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        // 20 is the length of the pattern in HasStamp, so the two must change together.
        if (HasStamp(line)) line.remove_prefix(20);
        if (line.empty() || line.substr(0, RepeatLine.size()) == RepeatLine) continue;
        newest = line;
    }
    return std::string(newest);
}

uint64_t LogSize(const std::string& path) {
    std::error_code ec;
    uintmax_t size = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<uint64_t>(size);
}

std::string NewestLogTextSince(const std::string& path, uint64_t offset) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    // Seeking past the end would read nothing; an offset equal to the size rightly gives an empty
    // text.
    if (offset > LogSize(path)) offset = 0;
    in.seekg(static_cast<std::streamoff>(offset));
    std::ostringstream text;
    text << in.rdbuf();
    return NewestLogText(text.str());
}

}  // namespace console
