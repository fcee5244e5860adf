// Problems with the logs themselves, told as error diagnostics: to the
// diagnostic hook, or standard error without one; the caller says each once.
#include <cstdio>
#include <cstring>

#include "diag/diag.h"
#include "orbex_host.h"
#include "platform/diagnostic.h"
#include "platform/files.h"

namespace diag {

void ReportLogProblem(const char* logName, LogProblem problem, int error) {
    char hostPath[4096];
    if (!plat::DosToHostPath(logName, hostPath, sizeof hostPath)) std::snprintf(hostPath, sizeof hostPath, "?");
    char text[4096 + 512];
    int length = problem == LogProblem::Write
                     ? std::snprintf(text, sizeof text,
                                     "cannot write the log %s (%s): %s; its lines are lost until it can be "
                                     "written again",
                                     logName, hostPath, std::strerror(error))
                     : std::snprintf(text, sizeof text,
                                     "cannot rename the log %s (%s) to %s.1: %s; it grows past its size "
                                     "limit until it can be renamed",
                                     logName, hostPath, logName, std::strerror(error));
    if (length <= 0) return;
    plat::Diagnose(OrbexDiagError, text);
}

}  // namespace diag
