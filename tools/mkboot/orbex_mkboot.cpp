// orbex-mkboot: checks a firmware script and writes it as a boot image for the
// simulated AI (docs/firmware.md).
//
//   orbex-mkboot [--transputer t800|t425|other] (-o IMAGE | --check) SCRIPT
//
// Exit status: 0 written (or checked), 1 the script has an error (reported as
// SCRIPT:LINE: text) or the image could not be written, 2 a usage error or an
// unreadable script. The image is written under a
// temporary name and renamed into place, so a failed run never leaves a
// half-written boot file behind.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "common/cli.h"
#include "common/whole_file.h"
#include "image.h"
#include "script.h"

int main(int argc, char** argv) {
    CLI::App app{"Builds a boot image for the simulated AI from a firmware script."};
    std::string transputer = "t800";
    std::string output;
    std::string script;
    bool check = false;
    app.add_option("-t,--transputer", transputer, "the transputer the image is for: t800, t425 or other")
        ->check(tools::TransputerKind)
        ->capture_default_str();
    app.add_option("-o,--output", output, "the boot image to write (for example TARVO8.TP)");
    app.add_flag("--check", check, "only check the script");
    app.add_option("script", script, "the firmware script")->required();
    tools::AddVersion(app, tools::VersionText("orbex-mkboot"));
    if (int status = tools::ParseCommandLine(app, "orbex-mkboot", argc, argv); status >= 0) return status;

    auto kind = orbexsim::TransputerFromName(transputer);
    if (!kind) {
        std::cerr << "orbex-mkboot: unknown transputer '" << transputer << "' (t800, t425 or other)\n";
        return 2;
    }
    if (output.empty() && !check) {
        std::cerr << "orbex-mkboot: give --output IMAGE, or --check\n";
        return 2;
    }
    std::string text;
    if (!tools::ReadWholeFile(script, text)) {
        std::cerr << "orbex-mkboot: cannot read " << script << ": " << std::strerror(errno) << "\n";
        return 2;
    }
    if (text.size() > orbexsim::kMaxScriptLength) {
        std::cerr << "orbex-mkboot: " << script << " is longer than " << orbexsim::kMaxScriptLength << " bytes\n";
        return 1;
    }
    orbexsim::ParseResult parsed = orbexsim::ParseScript(text);
    if (!parsed.program) {
        // "line N: text" becomes "SCRIPT:N: text", the form editors jump to.
        std::string message = parsed.error.substr(parsed.error.find(": ") + 2);
        std::cerr << script << ":" << parsed.errorLine << ": " << message << "\n";
        return 1;
    }
    if (check) return 0;
    std::vector<uint8_t> image = orbexsim::BuildImage(*kind, text);
    std::string error;
    if (!tools::WriteWholeFile(output, image.data(), image.size(), error)) {
        std::cerr << "orbex-mkboot: " << error << "\n";
        return 1;
    }
    return 0;
}
