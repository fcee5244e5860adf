// Setting one key of an AI.INI text, keeping every other line, and reading
// its values back.
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "ini.h"

namespace acquire {
namespace {

// Works on the text of an INI file held in a string, in two independent ways. One path parses the
// text into sections with their entries; the other rebuilds it line by line with a single key
// replaced or added. Both split at newlines, trim a copy of each line and compare names in lower
// case, so they share the small helpers here but no state.
std::string Lower(std::string text) {
    // std::tolower is undefined for negative values other than EOF, so bytes above 0x7F must pass
    // through unsigned char.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Includes '\r' because getline splits at '\n' only and leaves it on CR LF lines.
std::string Trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r");
    size_t end = text.find_last_not_of(" \t\r");
    return begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
}

// A value in matching quotes loses them.
std::string Unquoted(const std::string& value) {
    // The size check keeps a lone quote from counting as both opening and closing.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

}  // namespace

std::vector<IniSection> ReadIniValues(const std::string& ini) {
    std::vector<IniSection> sections;
    IniSection* current = nullptr;  // null before any header and in a repeated section
    std::istringstream in(ini.rfind("\xEF\xBB\xBF", 0) == 0 ? ini.substr(3) : ini);
    for (std::string line; std::getline(in, line);) {
        std::string trimmed = Trim(line);
        if (trimmed.empty() || trimmed[0] == ';') continue;
        size_t close = trimmed.rfind(']');
        if (trimmed[0] == '[' && close != std::string::npos) {
            std::string name = Trim(trimmed.substr(1, close - 1));
            bool seen = false;
            for (const IniSection& section : sections) seen = seen || Lower(section.name) == Lower(name);
            // emplace_back may move the sections, but current is replaced in the same step, so no
            // old pointer is used.
            current = seen ? nullptr : &sections.emplace_back(IniSection{name, {}});
            continue;
        }
        size_t equals = trimmed.find('=');
        if (current == nullptr || equals == std::string::npos) continue;
        std::string key = Trim(trimmed.substr(0, equals));
        bool seen = false;
        for (const auto& entry : current->entries) seen = seen || Lower(entry.first) == Lower(key);
        // Trimming comes before unquoting, so blanks inside the quotes survive: = " a " yields a
        // with a blank on each side.
        if (!seen) current->entries.emplace_back(key, Unquoted(Trim(trimmed.substr(equals + 1))));
    }
    return sections;
}

std::string WithBootFile(const std::string& ini, const std::string& bootFile) {
    std::vector<std::string> lines;
    std::istringstream in(ini);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const std::string setting = "BootFile=" + bootFile;
    std::string section;
    int bootHeader = -1;
    bool replaced = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string trimmed = Trim(lines[i]);
        if (trimmed.empty() || trimmed[0] == ';') continue;
        if (trimmed[0] == '[') {
            section = Lower(Trim(trimmed.substr(1, trimmed.find(']') - 1)));
            if (section == "boot" && bootHeader < 0) bootHeader = static_cast<int>(i);
            continue;
        }
        // Without '=', find gives npos and the whole line is taken as the key, so a bare BootFile
        // line is replaced too.
        if (!replaced && section == "boot" && Lower(Trim(trimmed.substr(0, trimmed.find('=')))) == "bootfile") {
            lines[i] = setting;
            replaced = true;
        }
    }
    // Directly below the first [Boot] header, so the key cannot land in a later section.
    if (!replaced && bootHeader >= 0) lines.insert(lines.begin() + bootHeader + 1, setting);
    if (!replaced && bootHeader < 0) {
        lines.push_back("[Boot]");
        lines.push_back(setting);
    }
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

}  // namespace acquire
