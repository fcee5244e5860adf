#include "run_dir.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace console {

namespace fs = std::filesystem;

const std::vector<std::string>& SampleBootFiles() {
    static const std::vector<std::string> names = {"TARVO8.TP", "TARVOM.TP", "TARVO.TP"};
    return names;
}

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

bool WriteNewFile(const fs::path& path, const std::string& text, std::string* error) {
    // Never replace a file that appeared meanwhile: open exclusively.
    std::FILE* file = std::fopen(path.c_str(), "wbx");
    if (file == nullptr) {
        *error = "cannot create " + path.string();
        return false;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    ok = std::fclose(file) == 0 && ok;
    if (!ok) *error = "cannot write " + path.string();
    return ok;
}

}  // namespace

RunDirSetup PrepareRunDir(const std::string& directory, const std::string& sampleDirectory) {
    RunDirSetup setup;
    std::error_code ec;
    fs::path dir = fs::absolute(directory, ec);
    if (ec) {
        setup.error = "bad run directory " + directory + ": " + ec.message();
        return setup;
    }
    dir = dir.lexically_normal();
    if (dir.has_filename() == false && dir.has_parent_path()) dir = dir.parent_path();
    setup.path = dir.string();
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir)) {
        setup.error = "cannot create the run directory " + setup.path + (ec ? ": " + ec.message() : "");
        return setup;
    }
    fs::path settings = dir / "AI.INI";
    if (fs::exists(settings, ec)) return setup;
    if (!WriteNewFile(settings, DefaultSettingsText(), &setup.error)) return setup;
    setup.wroteSettings = true;
    if (sampleDirectory.empty()) return setup;
    for (const std::string& name : SampleBootFiles()) {
        fs::path from = fs::path(sampleDirectory) / name;
        fs::path to = dir / name;
        if (!fs::is_regular_file(from, ec) || fs::exists(to, ec)) continue;
        if (fs::copy_file(from, to, fs::copy_options::skip_existing, ec)) setup.copied.push_back(name);
    }
    return setup;
}

}  // namespace console
