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

namespace plat {

int GetPrivateProfileInt(const char* section, const char* key, int defaultValue, const char* path);
// Copies the value (or defaultValue) into out, cut to size - 1 characters;
// returns the number of characters copied.
size_t GetPrivateProfileString(const char* section, const char* key, const char* defaultValue, char* out,
                               size_t size, const char* path);
// Writes key=value in section, creating the file, section or key when missing.
// 1 on success, 0 on failure.
int WritePrivateProfileString(const char* section, const char* key, const char* value, const char* path);

}  // namespace plat
