// libFuzzer target: orbex-decode on any bytes, with each option set, must
// neither crash nor read out of bounds, and its JSON Lines form must be one
// object per line that nlohmann's parser takes (valid UTF-8 whatever the
// bytes), one per record line of the text form, and a summary last. A capture
// header is put in front of the inputs so that the fuzzer spends its time on
// the records; the input alone is decoded too. The pcapng form: a capture's
// records converted to pcapng must read back as the same records, and the
// input read as pcapng blocks (behind a section header and the link's
// interface) must convert and decode without harm.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "convert.h"
#include "decode.h"
#include "platform/pcapng.h"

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

// The capture's whole records, there to pcapng and back, are the same bytes.
void CheckRoundTrip(const std::vector<uint8_t>& capture) {
    orbexdecode::CaptureReader reader(capture.data(), capture.size());
    orbexdecode::Record record;
    size_t whole = 24;
    while (reader.Next(record)) whole = record.offset + 24 + record.length;
    orbexdecode::Conversion there = orbexdecode::CaptureToPcapng(capture.data(), capture.size());
    orbexdecode::Conversion back = orbexdecode::PcapngToCapture(there.bytes.data(), there.bytes.size());
    if (back.broken) Broken("the pcapng form of a capture does not read back", back.breakReason);
    if (back.bytes != std::vector<uint8_t>(capture.begin(), capture.begin() + static_cast<std::ptrdiff_t>(whole))) {
        Broken("the pcapng form of a capture reads back as other records", std::to_string(back.records) + " records");
    }
}

void CheckAsPcapng(const uint8_t* data, size_t size, const orbexdecode::Options& options) {
    std::vector<uint8_t> file;
    plat::pcapng::AppendLinkHeader(file, "fuzz", 0);
    file.insert(file.end(), data, data + size);
    orbexdecode::Conversion records = orbexdecode::PcapngToCapture(file.data(), file.size());
    orbexdecode::Options decode = options;
    decode.sourceBreakOffset = records.breakOffset;
    decode.sourceBreakReason = records.breakReason;
    Check(records.bytes.data(), records.bytes.size(), decode);
    orbexdecode::PcapngToCapture(data, size);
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
    CheckRoundTrip(capture);
    CheckAsPcapng(data, size, options);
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
