// Firmware scripts and boot images of the simulated AI: any text through the
// script parser, and any 16 bytes through the image header check. Checked,
// besides the sanitizers:
//   - a script either parses or names a line of the text that exists, with a
//     reason;
//   - parsing is deterministic: the same text gives the same outcome;
//   - a script that parses survives the boot image round trip: the header
//     built for it reads back with its kind, length and hash;
//   - the built-in answers of a parsed program can be asked for any command.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "image.h"
#include "script.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

int LineCount(std::string_view text) {
    int lines = 1;
    for (char c : text) lines += c == '\n';
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= orbexsim::kImageHeaderSize) {
        orbexsim::ImageHeader header;
        (void)orbexsim::ParseImageHeader(data, header);
    }
    std::string_view text(reinterpret_cast<const char*>(data), size);
    orbexsim::ParseResult first = orbexsim::ParseScript(text);
    orbexsim::ParseResult again = orbexsim::ParseScript(text);
    Check(first.program.has_value() == again.program.has_value());
    Check(first.error == again.error);
    if (!first.program) {
        Check(!first.error.empty());
        Check(first.errorLine >= 1 && first.errorLine <= LineCount(text));
        return 0;
    }
    for (int command : {0, 5, 12, 28, 29, 31, 255}) (void)orbexsim::AnswerFor(*first.program, command);
    auto image = orbexsim::BuildImage(orbexsim::Transputer::T425, text);
    Check(image.size() == orbexsim::kImageHeaderSize + size);
    orbexsim::ImageHeader header;
    Check(!orbexsim::ParseImageHeader(image.data(), header).has_value());
    Check(header.kind == orbexsim::Transputer::T425);
    Check(header.length == size);
    Check(header.hash == orbexsim::ScriptHash(text));
    return 0;
}
