// AI.INI: every setting read as a start reads it, then the Trace write-back.
//
// An input is one byte (bit 0: the value written back, "1" or "0"), then the
// bytes of the file. Checked, besides the sanitizers:
//   - each string read fits its buffer and is terminated, also in buffers of
//     one and two bytes;
//   - the write succeeds and Trace then reads as the value written;
//   - every other byte of the file is kept: when [Options] had a Trace key,
//     old and new differ only inside that one line; otherwise the new file is
//     the old one with one block inserted, and the block holds Trace=<value>;
//   - every other setting reads as it did;
//   - writing the same value again leaves the file byte for byte as it is.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/profile.h"

namespace {

struct Setting {
    const char* section;
    const char* key;
};

const Setting settings[] = {
    {"Options", "IconStart"}, {"Options", "HideIcon"},  {"Options", "HideMenu"}, {"Options", "PauseBoot"},
    {"Options", "Timeout"},   {"Options", "AiTimeout"}, {"Options", "ShowTraceCmd"}, {"Options", "Trace"},
    {"Filer", "HoldOpen"},    {"Boot", "BootFile"},     {"Boot", "BootBufSize"},
};


std::string directory;
std::string path;

std::string ReadWhole() {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteWhole(const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FUZZ_CHECK(out.good(), "cannot write the settings file");
}

std::string StringOf(const Setting& setting, size_t size, const char* defaultValue) {
    std::vector<char> out(size + 1, '\x7f');
    size_t length =
        plat::GetPrivateProfileString(setting.section, setting.key, defaultValue, out.data(), size, path.c_str());
    FUZZ_CHECK(length < size && out[length] == '\0', std::string("string read overran its buffer: ") + setting.key);
    FUZZ_CHECK(out[size] == '\x7f', std::string("string read wrote past its buffer: ") + setting.key);
    return std::string(out.data(), length);
}

struct Reading {
    bool present;  // the key is in the file (two different defaults do not both come back)
    std::string text;
    int number;
    bool operator==(const Reading&) const = default;
};

std::vector<Reading> ReadAll() {
    std::vector<Reading> readings;
    for (const Setting& setting : settings) {
        StringOf(setting, 1, "");
        StringOf(setting, 2, "default");
        std::string a = StringOf(setting, 4096, "a");
        std::string b = StringOf(setting, 4096, "b");
        bool present = !(a == "a" && b == "b");
        readings.push_back({present, present ? a : "",
                            plat::GetPrivateProfileInt(setting.section, setting.key, 12345, path.c_str())});
    }
    return readings;
}

bool IsTrace(const Setting& setting) { return std::strcmp(setting.key, "Trace") == 0; }

void CheckOnlyTraceChanged(const std::string& before, const std::string& after, bool existed,
                           const std::string& value) {
    size_t shorter = std::min(before.size(), after.size());
    size_t prefix = 0;
    while (prefix < shorter && before[prefix] == after[prefix]) ++prefix;
    size_t suffix = 0;
    while (suffix < shorter - prefix && before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix]) ++suffix;
    std::string removed = before.substr(prefix, before.size() - prefix - suffix);
    std::string added = after.substr(prefix, after.size() - prefix - suffix);
    if (existed) {
        FUZZ_CHECK(removed.find('\n') == std::string::npos && added.find('\n') == std::string::npos,
                   "rewriting the Trace value changed more than its line");
        return;
    }
    // A pure insertion: new = old[0, k) + block + old[k, end) for some k that
    // the common prefix and suffix allow, with Trace=<value> in the block.
    FUZZ_CHECK(removed.empty() && after.size() > before.size(), "adding the Trace key removed bytes of the file");
    size_t inserted = after.size() - before.size();
    size_t tail = 0;  // common suffix, this time not cut short by the prefix
    while (tail < shorter && before[before.size() - 1 - tail] == after[after.size() - 1 - tail]) ++tail;
    bool found = false;
    for (size_t k = before.size() - tail; k <= prefix && !found; ++k)
        found = after.substr(k, inserted).find("Trace=" + value) != std::string::npos;
    FUZZ_CHECK(found, "adding the Trace key inserted something else");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/orbex-fuzz-ini-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    FUZZ_CHECK(mkdtemp(name.data()) != nullptr, "cannot make a directory");
    directory = name.data();
    path = directory + "/AI.INI";
    atexit([] { rmdir(directory.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string value = (data[0] & 1) != 0 ? "1" : "0";
    WriteWhole(data + 1, size - 1);

    std::vector<Reading> before = ReadAll();
    std::string textBefore = ReadWhole();
    bool existed = before[7].present;

    FUZZ_CHECK(plat::WritePrivateProfileString("Options", "Trace", value.c_str(), path.c_str()) == 1,
               "writing Trace failed");
    std::string textAfter = ReadWhole();
    CheckOnlyTraceChanged(textBefore, textAfter, existed, value);

    std::vector<Reading> after = ReadAll();
    for (size_t i = 0; i < std::size(settings); ++i) {
        if (IsTrace(settings[i])) {
            FUZZ_CHECK(after[i].text == value && after[i].number == value[0] - '0', "Trace does not read as written");
            continue;
        }
        FUZZ_CHECK(after[i] == before[i],
                   std::string("writing Trace changed the reading of ") + settings[i].key);
    }

    FUZZ_CHECK(plat::WritePrivateProfileString("Options", "Trace", value.c_str(), path.c_str()) == 1,
               "writing Trace again failed");
    FUZZ_CHECK(ReadWhole() == textAfter, "writing the same Trace value again changed the file");
    unlink(path.c_str());
    return 0;
}
