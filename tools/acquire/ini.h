// AI.INI as orbex-acquire handles it: one key set for --firmware, and the
// values read back for the run's summary.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace acquire {

// The text with the [Boot] BootFile key set to bootFile (added when
// missing); every other line is kept as it was.
std::string WithBootFile(const std::string& ini, const std::string& bootFile);

struct IniSection {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;  // key, value
};
// The sections and their keys with the values as written, in the order of
// the file, read as the library reads the file: names without regard to
// case (the first spelling kept), blanks around names and values dropped,
// matching quotes around a value dropped, ';' lines and lines that are not
// entries skipped, and of a key (or section) given twice the first.
std::vector<IniSection> ReadIniValues(const std::string& ini);

}  // namespace acquire
