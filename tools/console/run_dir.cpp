/*
 * Seeds a directory so that a session can start in it: the name is made absolute, the directory
 * created and probed for writing, then sample boot images and a settings file are added.
 * PrepareRunDir drives these steps and stops at the first failure, with the reason in the error
 * field of the RunDirSetup it returns. The settings file is written last and marks the directory
 * as done, so a seeding that failed halfway is taken up again by the next call, which keeps the
 * boot files already there.
 */
#include "run_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/run_dir_check.h"
#include "orbex_simulator.h"

namespace console {

namespace fs = std::filesystem;

// The BootFile value must match the names in WriteBootFiles: TARVO plus 8.TP gives TARVO8.TP.
// Lines end in CR LF, which WriteNewFile's binary mode leaves unchanged.
std::string DefaultSettingsText() {
    return "; AI.INI written by orbex-console for a new run directory.\r\n"
           "; The library reads it from the current directory at every start;\r\n"
           "; a missing key takes the default shown.\r\n"
           "[Options]\r\n"
           "; Link write time-out in seconds.\r\n"
           "Timeout=10\r\n"
           "; Time-out of each command in seconds.\r\n"
           "AiTimeout=50\r\n"
           "; 1: ask before the boot goes on, once the boot file has been sent.\r\n"
           "PauseBoot=0\r\n"
           "; 1: write the trace log C:\\AiTrace.Log (F5 in the console flips it).\r\n"
           "Trace=0\r\n"
           "[Boot]\r\n"
           "; Base name of the boot file: the transputer found adds 8.TP (T800),\r\n"
           "; M.TP (T425) or .TP (other). --boot NAME overrides it.\r\n"
           "BootFile=TARVO\r\n"
           "; Bytes per boot block.\r\n"
           "BootBufSize=512\r\n";
}

namespace {

// Never replaces a file, not even one that appeared meanwhile: the new file
// is created exclusively.
bool WriteNewFile(const fs::path& path, std::string_view bytes, std::string* error) {
    std::FILE* file = std::fopen(path.c_str(), "wbx");
    if (file == nullptr) {
        *error = "cannot create " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose stands first so that it runs even after a short fwrite. Buffered bytes may reach the
    // disk only here, so its failure counts as a write error too.
    ok = std::fclose(file) == 0 && ok;
    if (!ok) {
        *error = "cannot write " + path.string() + ": " + std::strerror(errno);
        // A partial file left behind would pass the exists checks of the next call and never be
        // completed.
        fs::remove(path);
    }
    return ok;
}

bool WriteBootFiles(const fs::path& dir, RunDirSetup& setup) {
    static const struct {
        int transputer;
        const char* name;
    } files[] = {{TransputerT800, "TARVO8.TP"}, {TransputerT425, "TARVOM.TP"}, {TransputerOther, "TARVO.TP"}};
    std::string_view script = SampleFirmware();
    for (const auto& file : files) {
        std::error_code ec;
        if (fs::exists(dir / file.name, ec)) continue;
        // The call without a buffer only yields the size; the second one fills the image and must
        // report the same size. A size of 0 counts as failure.
        size_t size = OrbexSimBuildImage(file.transputer, script.data(), script.size(), nullptr, 0);
        std::string image(size, '\0');
        if (size == 0 || OrbexSimBuildImage(file.transputer, script.data(), script.size(),
                                            reinterpret_cast<unsigned char*>(image.data()), size) != size) {
            setup.error = std::string("cannot build the sample boot file ") + file.name;
            return false;
        }
        if (!WriteNewFile(dir / file.name, image, &setup.error)) return false;
        // Added only after a successful write, so the list stays right even when a later file
        // fails.
        setup.written.push_back(file.name);
    }
    return true;
}

}  // namespace

RunDirSetup PrepareRunDir(const std::string& directory) {
    RunDirSetup setup;
    std::error_code ec;
    fs::path dir = fs::absolute(directory, ec).lexically_normal();
    if (ec) {
        setup.error = "bad run directory " + directory + ": " + ec.message();
        return setup;
    }
    // Normalising can leave a trailing slash: "." in /home/x becomes /home/x/, which has no
    // filename part, and is cut to /home/x here.
    if (!dir.has_filename() && dir.has_parent_path()) dir = dir.parent_path();
    setup.path = dir.string();
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir)) {
        setup.error = "cannot create the run directory " + setup.path + (ec ? ": " + ec.message() : "");
        return setup;
    }
    // Before anything is written or started: the logs, the trace switch and
    // the filer's files all need new files here.
    if (std::string why = tools::CheckWritableDirectory(setup.path); !why.empty()) {
        setup.error = "cannot write in the run directory " + setup.path + ": " + why;
        return setup;
    }
    fs::path settings = dir / "AI.INI";
    if (fs::exists(settings, ec)) return setup;
    // The boot files first: a directory with an AI.INI is never seeded again.
    if (!WriteBootFiles(dir, setup)) return setup;
    if (!WriteNewFile(settings, DefaultSettingsText(), &setup.error)) return setup;
    setup.wroteSettings = true;
    return setup;
}

}  // namespace console
