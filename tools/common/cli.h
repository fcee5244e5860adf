// What the tools' command lines share: the version every tool shows with
// --version and at the end of --help, and the check of a --device value.
#pragma once

#include <CLI/CLI.hpp>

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
    app.set_version_flag("--version", text, "print the version and exit");
    app.footer(text);
}

// An empty --device is a usage error, not the default device.
inline const CLI::Validator DeviceName(
    [](std::string& name) { return name.empty() ? std::string("a device name is needed: sim, unix:PATH or tcp:HOST:PORT") : std::string(); },
    "");

}  // namespace tools
