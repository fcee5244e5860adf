// What the tools' command lines share: the version every tool shows with
// -V/--version and at the end of --help, and the checks of --device and
// --transputer. The same thing has the same option in every tool:
// -d --device, -r --run-dir, -t --transputer, -f --firmware, -q --quiet,
// -o --output, -l --listen, -V --version.
#pragma once

#include <CLI/CLI.hpp>

#include <cctype>
#include <cstdio>
#include <string>

#include "orbex32.h"

namespace tools {

// "TOOL VERSION", and the library's own version when the tool runs on
// liborbex32 (the installed library may be newer than the headers).
inline std::string VersionText(const std::string& tool, const char* libraryVersion = nullptr) {
    std::string text = tool + " " + ORBEX_VERSION_STRING;
    if (libraryVersion != nullptr) text += " (liborbex32 " + std::string(libraryVersion) + ")";
    return text;
}

inline void AddVersion(CLI::App& app, const std::string& text) {
    app.set_version_flag("-V,--version", text, "print the version and exit");
    app.footer(text);
}

// An empty --device is a usage error, not the default device.
inline const CLI::Validator DeviceName(
    [](std::string& name) { return name.empty() ? std::string("a device name is needed: sim, unix:PATH or tcp:HOST:PORT") : std::string(); },
    "");

// Parses the command line. Returns -1 when the tool goes on, else its exit
// status: 0 after --help or --version, 2 on a usage error, which is told on
// standard error as "TOOL: what is wrong".
inline int ParseCommandLine(CLI::App& app, const std::string& tool, int argc, char** argv) {
    try {
        app.parse(argc, argv);
        return -1;
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);
        std::fprintf(stderr, "%s: %s\nRun '%s --help' for more information.\n", tool.c_str(), e.what(), tool.c_str());
        return 2;
    }
}

// The kinds of transputer the simulated AI can have, checked with one wording
// by every tool that takes --transputer; a kind in capitals is taken in lower case.
inline const CLI::Validator TransputerKind(
    [](std::string& name) {
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (const char* kind : {"t800", "t425", "other"}) {
            if (name == kind) return std::string();
        }
        return "unknown transputer '" + name + "' (t800, t425 or other)";
    },
    "t800|t425|other");

}  // namespace tools
