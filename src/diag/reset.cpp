// The diagnostics' reset for tests (diag.h).
#include "diag/diag.h"

namespace diag {

void ResetForTests() {
    ResetServerStatusForTests();
    ResetScanInfoForTests();
    ResetAlertsForTests();
    ResetLogsForTests();
}

}  // namespace diag
