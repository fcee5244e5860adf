// Setting one key of an AI.INI text, keeping every other line.
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "run_dir.h"

namespace acquire {
namespace {

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r");
    size_t end = text.find_last_not_of(" \t\r");
    return begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
}

}  // namespace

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
        if (!replaced && section == "boot" && Lower(Trim(trimmed.substr(0, trimmed.find('=')))) == "bootfile") {
            lines[i] = setting;
            replaced = true;
        }
    }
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
