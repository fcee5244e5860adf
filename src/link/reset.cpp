// The link's reset for tests (link.h).
#include "link/link.h"
#include "link/upper.h"
#include "orbex32.h"

namespace lorq {

void KeepLoadStateForTests() { KeepUpperHooksAtLoadForTests(); }

void ResetForTests() {
    // Removal with nothing installed only ends what is already ended.
    LorqInstallFiler(nullptr, nullptr, 0);
    ResetReceiveForTests();
    ResetDispatchForTests();
    ResetTransmitForTests();
    ResetUpperHooksForTests();
}

}  // namespace lorq
