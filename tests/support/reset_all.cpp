// Built into every test program with the parts it links named by the build
// (tests/CMakeLists.txt): ORBEX_TEST_LINKS_<PART> for each part whose reset is
// called. A program calls only the resets of what it links.
#include "support/reset_all.h"

#include "platform/reset.h"

#ifdef ORBEX_TEST_LINKS_DIAG
#include "diag/diag.h"
#endif
#ifdef ORBEX_TEST_LINKS_LINK
#include "link/link.h"
#include "orbex32.h"
#endif
#ifdef ORBEX_TEST_LINKS_SERVICES
#include "services/services.h"
#endif
#ifdef ORBEX_TEST_LINKS_COMMANDS
#include "commands/commands.h"
#endif
#ifdef ORBEX_TEST_LINKS_STARTUP
#include "startup/startup.h"
#endif
#ifdef ORBEX_TEST_LINKS_SIM_BACKEND
#include "orbex_sim.h"
#endif
#ifdef ORBEX_TEST_LINKS_RECORDING_HOOKS
#include "support/recording_hooks.h"
#endif

namespace orbex {

void KeepLoadStateForTests() {
#ifdef ORBEX_TEST_LINKS_LINK
    lorq::KeepLoadStateForTests();
#endif
    plat::KeepLoadStateForTests();
}

void ResetAllForTests() {
#ifdef ORBEX_TEST_LINKS_LINK
    // The receive thread is the one thread of the library that calls up into
    // the parts above the link: it ends first, so that nothing runs in a part
    // while the part is reset.
    LorqInstallFiler(nullptr, nullptr, 0);
#endif
#ifdef ORBEX_TEST_LINKS_STARTUP
    startup::ResetForTests();
#endif
#ifdef ORBEX_TEST_LINKS_COMMANDS
    commands::ResetForTests();
#endif
#ifdef ORBEX_TEST_LINKS_SERVICES
    services::ResetForTests();
#endif
#ifdef ORBEX_TEST_LINKS_LINK
    lorq::ResetForTests();
#endif
#ifdef ORBEX_TEST_LINKS_RECORDING_HOOKS
    recording::Reset();
#endif
#ifdef ORBEX_TEST_LINKS_SIM_BACKEND
    orbexsim::ResetForTests();
#endif
#ifdef ORBEX_TEST_LINKS_DIAG
    diag::ResetForTests();
#endif
    plat::ResetForTests();
}

}  // namespace orbex
