// libFuzzer target: orbex-decode on any bytes, with each option set, must
// neither crash nor read out of bounds, and its JSON Lines form must be one
// object per line that nlohmann's parser takes (valid UTF-8 whatever the
// bytes), one per record line of the text form, and a summary last. A capture
// header is put in front of the inputs so that the fuzzer spends its time on
// the records; the input alone is decoded too.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "decode.h"

namespace {

[[noreturn]] void Broken(const char* what, const std::string& line) {
    std::fprintf(stderr, "decode_fuzz: invariant broken: %s: %s\n", what, line.c_str());
    std::abort();
}

// A record line of the text form (made with times): "  S.UUUUUU  <-  ...",
// the arrow "<-", "->" or "==". Hex rows, the header and the end lines are not.
bool IsRecordLine(const std::string& line) {
    size_t at = line.find_first_not_of(' ');
    if (at == std::string::npos) return false;
    size_t digits = at;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    if (digits == at || digits + 1 + 6 + 6 > line.size() || line[digits] != '.') return false;
    for (size_t i = digits + 1; i < digits + 7; ++i) {
        if (line[i] < '0' || line[i] > '9') return false;
    }
    std::string arrow = line.substr(digits + 7, 6);
    return arrow == "  <-  " || arrow == "  ->  " || arrow == "  ==  ";
}

void Check(const uint8_t* data, size_t size, orbexdecode::Options options) {
    options.times = true;
    options.json = false;
    orbexdecode::Result text = orbexdecode::Decode(data, size, options);
    options.json = true;
    orbexdecode::Result json = orbexdecode::Decode(data, size, options);
    size_t records = 0;
    for (const std::string& line : text.lines) records += IsRecordLine(line) ? 1 : 0;
    for (size_t i = 0; i < json.lines.size(); ++i) {
        nlohmann::json object;
        try {
            object = nlohmann::json::parse(json.lines[i]);
        } catch (const nlohmann::json::exception& e) {
            Broken(e.what(), json.lines[i]);
        }
        const bool last = i + 1 == json.lines.size();
        if (!object.is_object() || (object.value("kind", "") == "summary") != last) {
            Broken("a line that is not a record object, or the summary not last", json.lines[i]);
        }
    }
    if (json.lines.size() != records + 1) {
        Broken("not one JSON object per record line and a summary", std::to_string(records) + " record lines");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    orbexdecode::Options options;
    options.locks = size % 3 == 0;
    options.hex = size % 5 == 0;
    if (size % 7 == 0) options.channels = {3, 4};
    if (size % 11 == 0) options.kinds = {"error", "lock"};
    Check(data, size, options);

    std::vector<uint8_t> capture(24, 0);
    std::memcpy(capture.data(), "ORBEXCAP", 8);
    capture[8] = 1;
    capture[10] = 24;
    capture.insert(capture.end(), data, data + size);
    options.times = size % 2 == 0;
    orbexdecode::Decode(capture.data(), capture.size(), options);
    options.times = true;
    Check(capture.data(), capture.size(), options);
    return 0;
}

#ifdef ORBEX_FUZZ_REPLAY
// Without libFuzzer (a compiler other than clang): runs the target over the
// files named on the command line, to reproduce a saved input.
#include <cstdio>
#include <fstream>
#include <iterator>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::ifstream file(argv[i], std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    return 0;
}
#endif
