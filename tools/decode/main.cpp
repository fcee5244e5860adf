// orbex-decode: prints a link capture (ORBEX_CAPTURE=FILE) as packets.
// Exit status: 0 the whole capture was decoded, 1 the capture breaks off (the
// last line says where and why), 2 the options were wrong or the file could
// not be read.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "common/cli.h"
#include "decode.h"

int main(int argc, char** argv) {
    CLI::App app{"Prints a link capture made with ORBEX_CAPTURE=FILE as packets: direction, channel,\n"
                 "form, command or status, length, checksum with its seed, and what each means."};
    std::string path;
    bool noTime = false;
    orbexdecode::Options options;
    app.add_option("FILE", path, "capture file ('-' for standard input)")->required();
    app.add_flag("--no-time", noTime, "leave out the time column (for comparing captures)");
    app.add_flag("--locks", options.locks, "also show the driver's lock and unlock calls");
    app.add_flag("--hex", options.hex, "hex dump of each packet's data");
    tools::AddVersion(app, tools::VersionText("orbex-decode"));
    if (int status = tools::ParseCommandLine(app, "orbex-decode", argc, argv); status >= 0) return status;
    options.times = !noTime;

    std::vector<uint8_t> bytes;
    if (path == "-") {
        bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            std::perror(("orbex-decode: " + path).c_str());
            return 2;
        }
        bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    orbexdecode::Result result = orbexdecode::Decode(bytes.data(), bytes.size(), options);
    for (const std::string& line : result.lines) std::cout << line << '\n';
    std::cout.flush();
    return result.summary.broken ? 1 : 0;
}
