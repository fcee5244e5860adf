// Whole-file reads and writes for the tools. A write goes to NAME.part first
// and is renamed over NAME once complete, so a reader never finds half a file
// and a failed write leaves the old one as it was.
#pragma once

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace tools {

// False when the file cannot be opened or read.
inline bool ReadWholeFile(const std::filesystem::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return !in.bad();
}

// On failure, error says "cannot write PATH: why" and PATH is untouched.
inline bool WriteWholeFile(const std::filesystem::path& path, const void* bytes, size_t size, std::string& error) {
    std::filesystem::path partial = path;
    partial += ".part";
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(size));
    out.close();
    int saved = errno;
    std::error_code ec;
    if (!out || (std::filesystem::rename(partial, path, ec), ec)) {
        error = "cannot write " + path.string() + ": " + (ec ? ec.message() : std::strerror(saved));
        std::filesystem::remove(partial, ec);
        return false;
    }
    return true;
}

}  // namespace tools
