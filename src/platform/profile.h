// Private-profile (INI) calls with the semantics AI.INI files written on
// Windows expect: sections and keys match without regard to case, blanks
// around names and values are dropped, lines starting with ';' are comments, a
// value in matching quotes loses them, integers are read as Windows reads them
// (optional sign, decimal or 0x hex, up to the first other character; an empty
// value gives the default), CR LF and LF both work, and writing one key
// rewrites that line only, leaving every other byte of the file as it was.
// Paths here are host paths.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace plat {

int GetPrivateProfileInt(const char* section, const char* key, int defaultValue, const char* path);
// Copies the value (or defaultValue) into out, cut to size - 1 characters;
// returns the number of characters copied.
size_t GetPrivateProfileString(const char* section, const char* key, const char* defaultValue, char* out,
                               size_t size, const char* path);
// Writes key=value in section, creating the file, section or key when missing.
// 1 on success, 0 on failure.
int WritePrivateProfileString(const char* section, const char* key, const char* value, const char* path);

// What the file holds, for checking it: the entries of the first section of
// each name (as the reads see them: keys trimmed, values trimmed and unquoted,
// in file order), and the 1-based numbers of the lines that are neither blank,
// a comment, a section header nor a key=value entry (the reads skip them).
struct ProfileEntry {
    std::string key;
    std::string value;
};
struct ProfileSection {
    std::string name;
    std::vector<ProfileEntry> entries;
};
struct ProfileContents {
    std::vector<ProfileSection> sections;
    std::vector<size_t> unreadableLines;
};
// False when the file cannot be read (missing, for one).
bool ReadProfileContents(const char* path, ProfileContents& out);
// True when the whole value is one integer as GetPrivateProfileInt reads it
// (blanks, an optional sign, decimal or 0x hex digits, nothing after them).
bool IsProfileInteger(const std::string& value);

}  // namespace plat
