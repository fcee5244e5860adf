// orbex-decode: prints a link capture (ORBEX_CAPTURE=FILE, in either of its
// formats) as packets, as text or as JSON Lines; or converts it into the
// other format (--pcapng OUT, --cap OUT).
// Exit status: 0 the whole capture was decoded or converted, 1 the capture
// breaks off (the last line, or for a conversion a line on standard error,
// says where and why) or the output could not be written, 2 the options were
// wrong or the file could not be read.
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
#include "common/whole_file.h"
#include "convert.h"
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

// An empty OUT is a usage error rather than a file of no name.
const CLI::Validator OutputName(
    [](std::string& name) { return name.empty() ? std::string("an output file is needed ('-' for standard output)") : std::string(); },
    "");

const char* Name(const std::string& path) { return path == "-" ? "standard input" : path.c_str(); }

// Writes a converted capture to out ('-': standard output).
bool WriteOutput(const std::string& out, const std::vector<uint8_t>& bytes) {
    if (out != "-") {
        std::string error;
        if (tools::WriteWholeFile(out, bytes.data(), bytes.size(), error)) return true;
        std::fprintf(stderr, "orbex-decode: %s\n", error.c_str());
        return false;
    }
    std::cout.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::cout.flush();
    if (std::cout) return true;
    std::fprintf(stderr, "orbex-decode: cannot write the output: %s\n", std::strerror(errno != 0 ? errno : EIO));
    return false;
}

// A pcapng capture as the ORBEXCAP records the decoder reads; what it
// leaves out and where it breaks are told on standard error.
orbexdecode::Conversion FromPcapng(const std::string& path, const std::vector<uint8_t>& bytes) {
    orbexdecode::Conversion conversion = orbexdecode::PcapngToCapture(bytes.data(), bytes.size());
    if (conversion.skipped > 0) {
        std::fprintf(stderr, "orbex-decode: %s: %zu packet%s of other link types than the link's (147) left out\n",
                     Name(path), conversion.skipped, conversion.skipped == 1 ? "" : "s");
    }
    return conversion;
}

// --pcapng or --cap: the capture written in the other format.
int Convert(const std::string& path, const std::vector<uint8_t>& bytes, const std::string& out, bool toPcapng) {
    const bool isPcapng = orbexdecode::IsPcapng(bytes.data(), bytes.size());
    if (isPcapng == toPcapng) {
        std::fprintf(stderr, "orbex-decode: %s is a%s capture already: nothing to convert\n", Name(path),
                     isPcapng ? " pcapng" : "n ORBEXCAP");
        return 2;
    }
    orbexdecode::Conversion conversion =
        isPcapng ? FromPcapng(path, bytes) : orbexdecode::CaptureToPcapng(bytes.data(), bytes.size());
    if (!WriteOutput(out, conversion.bytes)) return 1;
    if (!conversion.broken) return 0;
    std::fprintf(stderr, "orbex-decode: %s breaks at offset %zu: %s; the %zu record%s before it %s converted\n",
                 Name(path), conversion.breakOffset, conversion.breakReason.c_str(), conversion.records,
                 conversion.records == 1 ? "" : "s", conversion.records == 1 ? "was" : "were");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Prints a link capture made with ORBEX_CAPTURE=FILE as packets: direction, channel,\n"
                 "form, command or status, length, checksum with its seed, and what each means."};
    std::string path;
    bool noTime = false;
    orbexdecode::Options options;
    std::string pcapngOut;
    std::string capOut;
    app.add_option("FILE", path, "capture file, ORBEXCAP or pcapng ('-' for standard input)")->required();
    auto* noTimeFlag = app.add_flag("--no-time", noTime, "leave out the times (for comparing captures)");
    auto* locks = app.add_flag("--locks", options.locks, "also show the driver's lock and unlock calls");
    auto* hex = app.add_flag("--hex", options.hex, "hex dump with ASCII of each packet's data and console line");
    auto* json = app.add_flag("--json", options.json, "one JSON object per record and a summary object (JSON Lines)");
    auto* channel = app.add_option("-c,--channel", options.channels, "only the records of channel N (repeated or N,M,...)")
        ->delimiter(',')
        ->check(CLI::Range(0, 127))
        ->type_name("N");
    auto* kind = app.add_option("-k,--kind", options.kinds, "only the records of this kind (repeated or KIND,KIND,...)")
        ->delimiter(',')
        ->check(CLI::IsMember(orbexdecode::KindNames()))
        ->type_name("KIND");
    auto* toPcapng = app.add_option("--pcapng", pcapngOut, "write the capture as pcapng to OUT ('-' for standard output), for Wireshark")
        ->type_name("OUT");
    auto* toCap = app.add_option("--cap", capOut, "write the capture as ORBEXCAP to OUT ('-' for standard output)")
        ->type_name("OUT");
    toPcapng->check(OutputName);
    toCap->check(OutputName);
    toPcapng->excludes(toCap);
    for (CLI::Option* decodeOnly : {noTimeFlag, locks, hex, json, channel, kind}) {
        toPcapng->excludes(decodeOnly);
        toCap->excludes(decodeOnly);
    }
    tools::AddVersion(app, tools::VersionText("orbex-decode"));
    if (int status = tools::ParseCommandLine(app, "orbex-decode", argc, argv); status >= 0) return status;
    options.times = !noTime;

    std::vector<uint8_t> bytes;
    if (!ReadCapture(path, bytes)) return 2;
    if (toPcapng->count() > 0 || toCap->count() > 0) {
        const bool pcapng = toPcapng->count() > 0;
        return Convert(path, bytes, pcapng ? pcapngOut : capOut, pcapng);
    }
    if (orbexdecode::IsPcapng(bytes.data(), bytes.size())) {
        orbexdecode::Conversion records = FromPcapng(path, bytes);
        if (records.broken) {
            options.sourceBreakOffset = records.breakOffset;
            options.sourceBreakReason = records.breakReason;
        }
        bytes = std::move(records.bytes);
    }
    orbexdecode::Result result = orbexdecode::Decode(bytes.data(), bytes.size(), options);
    if (!WriteLines(result.lines)) return 1;
    return result.summary.broken ? 1 : 0;
}
