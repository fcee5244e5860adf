// Problems with the logs themselves, told on standard error (the one place
// left to tell them); the caller says each once.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "diag/diag.h"
#include "platform/files.h"

namespace diag {

void ReportLogProblem(const char* logName, LogProblem problem, int error) {
    char hostPath[4096];
    if (!plat::DosToHostPath(logName, hostPath, sizeof hostPath)) std::snprintf(hostPath, sizeof hostPath, "?");
    char text[4096 + 512];
    int length = problem == LogProblem::Write
                     ? std::snprintf(text, sizeof text,
                                     "orbex32: cannot write the log %s (%s): %s; its lines are lost until it can be "
                                     "written again\n",
                                     logName, hostPath, std::strerror(error))
                     : std::snprintf(text, sizeof text,
                                     "orbex32: cannot rename the log %s (%s) to %s.1: %s; it grows past its size "
                                     "limit until it can be renamed\n",
                                     logName, hostPath, logName, std::strerror(error));
    if (length <= 0) return;
    size_t size = static_cast<size_t>(length) < sizeof text ? static_cast<size_t>(length) : sizeof text - 1;
    // One write, so that the report is never split by another thread's output.
    ssize_t written;
    do {
        written = ::write(STDERR_FILENO, text, size);
    } while (written < 0 && errno == EINTR);
}

}  // namespace diag
