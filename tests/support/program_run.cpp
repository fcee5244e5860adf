/*
 * Forks a child, points its standard streams at /dev/null and two files in the request's
 * directory, and replaces it with the requested program. The parent waits for the child to end
 * before it reads those files, so output needs no pipes and cannot block the child on a full one.
 * Setup failures come back as exit statuses, because after the fork the child shares no memory
 * with the parent.
 */
#include "support/program_run.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/test_env.h"

namespace testenv {

namespace {

constexpr uid_t Nobody = 65534;

[[noreturn]] void RunChild(const ProgramRequest& request, const std::string& out, const std::string& err) {
    int in = open("/dev/null", O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(ProgramNotStarted);
    // The output files are opened before this step, so a relative directory is resolved from the
    // same starting point for them and for chdir.
    if (chdir(request.directory.c_str()) != 0) _exit(ProgramNotStarted);
    for (const char* name : {"ORBEX_DEVICE", "ORBEX_CAPTURE", "ORBEX_DRIVE_C", "ORBEX_SIM_TRANSPUTER"}) unsetenv(name);
    for (const auto& [name, value] : request.environment) {
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    if (request.unprivileged && geteuid() == 0) {
        // Groups and gid go first: once setuid has given up root, the process may no longer change
        // them.
        if (setgroups(0, nullptr) != 0 || setgid(Nobody) != 0 || setuid(Nobody) != 0) _exit(ProgramCannotDropRoot);
    }
    std::vector<std::string> copies{request.program};
    copies.insert(copies.end(), request.args.begin(), request.args.end());
    // Pointers are taken only once copies is complete, since a growing vector could move its
    // strings.
    std::vector<char*> argv;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails; descriptor 2 is already the error file, so the message ends
    // up in the outcome's err.
    dprintf(2, "cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(ProgramNotStarted);
}

}  // namespace

ProgramOutcome RunProgram(const ProgramRequest& request) {
    const std::string out = request.directory + "/.program.out";
    const std::string err = request.directory + "/.program.err";
    ProgramOutcome outcome;
    pid_t pid = fork();
    if (pid == 0) RunChild(request, out, err);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return outcome;
    // A child killed by SIGKILL (9) gives 128 + 9 = 137.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.out = ReadFile(out);
    outcome.err = ReadFile(err);
    unlink(out.c_str());
    unlink(err.c_str());
    return outcome;
}

bool UnprivilegedRunPossible(const std::string& program) {
    if (geteuid() != 0) return true;
    TempDir dir;
    chmod(dir.path().c_str(), 0777);
    ProgramOutcome run = RunProgram({dir.path(), program, {"--version"}, {}, true});
    return run.status == 0;
}

}  // namespace testenv
