// The services' reset for tests (services.h).
#include "services/services.h"

namespace services {

void ResetForTests() {
    ResetFilerForTests();
    ResetConsoleForTests();
}

}  // namespace services
