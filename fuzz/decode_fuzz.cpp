// libFuzzer target: orbex-decode on any bytes, with each option set, must
// neither crash nor read out of bounds. A capture header is put in front of
// half the inputs so that the fuzzer spends its time on the records.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    orbexdecode::Options options;
    options.times = size % 2 == 0;
    options.locks = size % 3 == 0;
    options.hex = size % 5 == 0;
    orbexdecode::Decode(data, size, options);

    std::vector<uint8_t> capture(24, 0);
    std::memcpy(capture.data(), "ORBEXCAP", 8);
    capture[8] = 1;
    capture[10] = 24;
    capture.insert(capture.end(), data, data + size);
    orbexdecode::Decode(capture.data(), capture.size(), options);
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
