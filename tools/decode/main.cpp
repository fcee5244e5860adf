// orbex-decode: prints a link capture (ORBEX_CAPTURE=FILE) as packets, as
// text or as JSON Lines.
// Exit status: 0 the whole capture was decoded, 1 the capture breaks off (the
// last line says where and why) or the output could not be written, 2 the
// options were wrong or the file could not be read.
#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "common/cli.h"
#include "decode.h"

namespace {

// Reads the whole capture; false, with the reason told on standard error,
// when it cannot be opened or read (a directory opens but does not read).
bool ReadCapture(const std::string& path, std::vector<uint8_t>& bytes) {
    const bool standardInput = path == "-";
    int fd = standardInput ? 0 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int error = fd < 0 ? errno : 0;
    uint8_t buffer[65536];
    while (error == 0) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) error = errno;
        if (got <= 0) break;
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    if (fd > 0) close(fd);
    if (error == 0) return true;
    std::fprintf(stderr, "orbex-decode: %s: %s\n", standardInput ? "standard input" : path.c_str(), std::strerror(error));
    return false;
}

// Writes the lines; false, with the reason, when standard output does not
// take them (a full disk, a closed pipe).
bool WriteLines(const std::vector<std::string>& lines) {
    int error = 0;
    for (const std::string& line : lines) {
        std::cout << line << '\n';
        if (!std::cout) {
            error = errno;
            break;
        }
    }
    if (std::cout) {
        std::cout.flush();
        if (!std::cout) error = errno;
    }
    if (std::cout) return true;
    std::fprintf(stderr, "orbex-decode: cannot write the output: %s\n", std::strerror(error != 0 ? error : EIO));
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Prints a link capture made with ORBEX_CAPTURE=FILE as packets: direction, channel,\n"
                 "form, command or status, length, checksum with its seed, and what each means."};
    std::string path;
    bool noTime = false;
    orbexdecode::Options options;
    app.add_option("FILE", path, "capture file ('-' for standard input)")->required();
    app.add_flag("--no-time", noTime, "leave out the times (for comparing captures)");
    app.add_flag("--locks", options.locks, "also show the driver's lock and unlock calls");
    app.add_flag("--hex", options.hex, "hex dump with ASCII of each packet's data and console line");
    app.add_flag("--json", options.json, "one JSON object per record and a summary object (JSON Lines)");
    app.add_option("-c,--channel", options.channels, "only the records of channel N (repeated or N,M,...)")
        ->delimiter(',')
        ->check(CLI::Range(0, 127))
        ->type_name("N");
    app.add_option("-k,--kind", options.kinds, "only the records of this kind (repeated or KIND,KIND,...)")
        ->delimiter(',')
        ->check(CLI::IsMember(orbexdecode::KindNames()))
        ->type_name("KIND");
    tools::AddVersion(app, tools::VersionText("orbex-decode"));
    if (int status = tools::ParseCommandLine(app, "orbex-decode", argc, argv); status >= 0) return status;
    options.times = !noTime;

    std::vector<uint8_t> bytes;
    if (!ReadCapture(path, bytes)) return 2;
    orbexdecode::Result result = orbexdecode::Decode(bytes.data(), bytes.size(), options);
    if (!WriteLines(result.lines)) return 1;
    return result.summary.broken ? 1 : 0;
}
