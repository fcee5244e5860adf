// Runs one of the tools as a child process, the way a user would: in a
// directory of the test's, without the device and drive settings of the
// test's own environment unless the test gives them, standard input from
// /dev/null, and what it prints kept apart (standard output and standard error).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testenv {

struct ProgramRequest {
    std::string directory;  // the child's working directory; its output files land here too
    std::string program;
    std::vector<std::string> args;
    // Set (a value) or unset (nullopt) in the child after ORBEX_DEVICE,
    // ORBEX_CAPTURE, ORBEX_DRIVE_C and ORBEX_SIM_TRANSPUTER are cleared.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    // As root, the child becomes uid and gid 65534 before the exec, so that
    // file permissions hold for it as they would for any user.
    bool unprivileged = false;
};

struct ProgramOutcome {
    int status = -1;  // the exit status; 128 + the signal when killed
    std::string out;
    std::string err;
    std::string both() const { return out + err; }
};

// The exit status when the program could not be started at all, and when
// the child could not give up root.
constexpr int ProgramNotStarted = 127;
constexpr int ProgramCannotDropRoot = 126;

ProgramOutcome RunProgram(const ProgramRequest& request);

// Whether an unprivileged run can work here: true when not root, or when
// uid 65534 can execute `program` (the build tree may be closed to it).
bool UnprivilegedRunPossible(const std::string& program);

}  // namespace testenv
