/*
 * Fills a directory with what a run needs, builds boot images from a script, and compares two
 * listings of a directory to find the files written between them. PrepareRunDir adds only what is
 * missing, so files already there survive; PrepareFirmware rewrites its images and settings on
 * each call, and starts from the AI.INI that PrepareRunDir leaves, so it belongs after it. Both
 * write their images through WriteImages. A snapshot taken before the run and one taken after it
 * go to WrittenSince, which pairs the entries by relative path.
 */
#include "run_dir.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/run_dir_check.h"
#include "common/whole_file.h"
#include "orbex_simulator.h"

namespace fs = std::filesystem;

namespace acquire {
namespace {

constexpr const char* FirmwareDir = "FIRMWARE";

// Written only where AI.INI is absent, so a change to this text does not reach directories that
// already have one. The BootFile value must stay the base name that PrepareRunDir hands to
// WriteImages.
const char* const SampleIni =
    "; AI.INI - settings of the AI library for this run directory, read at each start.\n"
    "; Lines starting with ';' are comments. Missing keys take the defaults shown.\n"
    "\n"
    "[Options]\n"
    "; Seconds a write to the device may take before it counts as failed.\n"
    "Timeout=10\n"
    "; Seconds a command to the AI waits for its response.\n"
    "AiTimeout=50\n"
    "; 1: write the trace log C:\\AiTrace.Log (emptied at each start). For diagnostics.\n"
    "Trace=0\n"
    "; 1: ask before the boot is completed.\n"
    "PauseBoot=0\n"
    "\n"
    "[Filer]\n"
    "HoldOpen=1\n"
    "\n"
    "[Boot]\n"
    "; Base name of the boot file: TARVO8.TP for a T800, TARVOM.TP for a T425,\n"
    "; TARVO.TP for another transputer, found on drive C: (this directory).\n"
    "BootFile=TARVO\n"
    "; Bytes per block of the boot download.\n"
    "BootBufSize=512\n";

struct BootFile {
    int kind;
    const char* suffix;  // after the base name
};
// The suffix is joined straight to the base name: "TARVO" and "8.TP" give TARVO8.TP, "FW" and
// "M.TP" give FWM.TP.
constexpr BootFile BootFiles[] = {{TransputerT800, "8.TP"}, {TransputerT425, "M.TP"}, {TransputerOther, ".TP"}};

// Builds one image for each entry of BootFiles. With onlyMissing, a file that exists is left alone
// and not listed in created, which may be null. The first failure ends the loop, and images
// written before it stay on disk.
bool WriteImages(const fs::path& dir, const std::string& base, const std::string& script, std::vector<std::string>* created,
                 bool onlyMissing, std::string& error) {
    for (const BootFile& boot : BootFiles) {
        fs::path path = dir / (base + boot.suffix);
        std::error_code ec;
        if (onlyMissing && fs::exists(path, ec)) continue;
        // Called without a buffer, this gives just the size the image needs; the second call, with
        // the same script and kind, fills a buffer of that size.
        size_t size = OrbexSimBuildImage(boot.kind, script.data(), script.size(), nullptr, 0);
        if (size == 0) {
            error = "cannot build a boot image";
            return false;
        }
        std::vector<unsigned char> image(size);
        OrbexSimBuildImage(boot.kind, script.data(), script.size(), image.data(), image.size());
        if (!tools::WriteWholeFile(path, image.data(), image.size(), error)) return false;
        if (created != nullptr) created->push_back(path.filename().string());
    }
    return true;
}



int64_t Nanoseconds(const struct stat& st) {
    // The cast comes before the multiplication so that the product is computed in 64 bits: 2 s and
    // 5 ns give 2000000005.
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Compares the whole relative path, case included, so only logs at the top of the directory match;
// SUB/AiError.Log would count as a written file.
bool IsLog(const std::string& relative) { return relative == "AiError.Log" || relative == "AiTrace.Log"; }

}  // namespace

bool PrepareRunDir(const std::string& dir, std::vector<std::string>& created, std::string& error) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
        if (!fs::create_directories(dir, ec)) {
            error = "cannot create the run directory " + dir + ": " + ec.message();
            return false;
        }
        created.push_back("the directory");
    } else if (!fs::is_directory(dir, ec)) {
        error = dir + " is not a directory";
        return false;
    }
    // Without this the run would start, and every file the AI opens would
    // fail as a write error of the link.
    if (std::string why = tools::CheckWritableDirectory(dir); !why.empty()) {
        error = "cannot write in the run directory " + dir + ": " + why;
        return false;
    }
    fs::path ini = fs::path(dir) / "AI.INI";
    if (!fs::exists(ini, ec)) {
        if (!tools::WriteWholeFile(ini, SampleIni, std::strlen(SampleIni), error)) return false;
        created.push_back("AI.INI");
    }
    return WriteImages(dir, "TARVO", SampleFirmware(), &created, true, error);
}

// The script is read and checked before anything is written, so a bad one leaves an earlier
// FIRMWARE directory as it was. settingsDir is set only on success.
bool PrepareFirmware(const std::string& runDir, const std::string& scriptPath, std::string& settingsDir,
                     std::string& error) {
    std::string script;
    if (!tools::ReadWholeFile(scriptPath, script)) {
        error = "cannot read the firmware script " + scriptPath + ": " + std::strerror(errno);
        return false;
    }
    char why[256];
    if (!OrbexSimCheckScript(script.data(), script.size(), why, sizeof why)) {
        // "line N: text" becomes "SCRIPT:N: text", the form editors jump to.
        std::string text = why;
        if (text.rfind("line ", 0) == 0) text = text.substr(5);
        error = scriptPath + ":" + text;
        return false;
    }
    fs::path dir = fs::path(runDir) / FirmwareDir;
    std::error_code ec;
    // The result is not tested because it is also false when the directory already exists; the
    // check that follows decides.
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir, ec)) {
        error = "cannot create " + dir.string();
        return false;
    }
    // Existing images are overwritten here, since they may come from another script.
    if (!WriteImages(dir, "FW", script, nullptr, false, error)) return false;
    std::string ini;
    tools::ReadWholeFile(fs::path(runDir) / "AI.INI", ini);
    // Gives \FIRMWARE\FW, a path from the root of drive C: without the suffix, as BootFile holds a
    // base name.
    std::string text = WithBootFile(ini, std::string("\\") + FirmwareDir + "\\FW");
    if (!tools::WriteWholeFile(dir / "AI.INI", text.data(), text.size(), error)) return false;
    settingsDir = dir.string();
    return true;
}

// A directory that cannot be opened gives an empty snapshot, against which every file found later
// looks new.
Snapshot TakeSnapshot(const std::string& dir) {
    Snapshot files;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::string relative = fs::relative(it->path(), dir, ec).generic_string();
        // Matches only the FIRMWARE directory at the top; SUB/FIRMWARE is still walked. Recursion
        // has to be turned off before the loop's increment, which would otherwise descend into it.
        if (relative == FirmwareDir) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st;
        // lstat looks at a link itself, not its target, so symbolic links are left out. A file
        // that vanished since it was listed is skipped too.
        if (lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        files[relative] = FileState{static_cast<uintmax_t>(st.st_size), Nanoseconds(st), st.st_ino};
    }
    return files;
}

// Walks only the later snapshot, so a deleted file is not reported. The result follows the map's
// order, sorted by path.
std::vector<WrittenFile> WrittenSince(const Snapshot& before, const Snapshot& now) {
    std::vector<WrittenFile> written;
    for (const auto& [path, state] : now) {
        if (IsLog(path)) continue;
        auto old = before.find(path);
        // The test for a missing entry must come first, as the others read through old. The inode
        // catches a file replaced by another of equal size and time.
        bool changed = old == before.end() || old->second.size != state.size ||
                       old->second.modified != state.modified || old->second.inode != state.inode;
        if (!changed) continue;
        std::string dos = "C:\\" + path;
        // OUT/RUN1.DAT becomes C:\OUT\RUN1.DAT.
        std::replace(dos.begin(), dos.end(), '/', '\\');
        std::optional<FileState> previous;
        if (old != before.end()) previous = old->second;
        written.push_back({path, dos, state.size, state.modified, previous});
    }
    return written;
}

}  // namespace acquire
