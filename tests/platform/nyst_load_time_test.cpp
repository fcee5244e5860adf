// A backend registered and a device chosen from a load-time constructor, as
// the shared library registers the sim backend. This object comes before the
// driver layer's in the link, so its constructor runs before the driver
// layer's own load-time initialisers (with GNU ld, in link order): what it
// set must still be there afterwards.
#include <gtest/gtest.h>

#include <cstdint>

#include "orbex_host.h"
#include "platform/nyst.h"
#include "platform/nyst_backend.h"

namespace {

int connection;

// The backend; called on the test's thread, no lock held.
void* EarlyOpen(const char*, uint32_t*) { return &connection; }
void EarlyClose(void*) {}
int EarlyRead(void*, void*, uint32_t, uint32_t* error) {
    *error = plat::NystErrorFailure;
    return 0;
}
int EarlyControl(void*, uint32_t, const void*, uint32_t, void*, uint32_t, uint32_t* returned, uint32_t*) {
    *returned = 0;
    return 1;
}

constexpr plat::NystBackendOps kEarlyOps = {&EarlyOpen, &EarlyClose, &EarlyRead, &EarlyControl};

// Runs at load, before main, on the loading thread.
__attribute__((constructor)) void RegisterAtLoad() {
    plat::NystRegisterBackend("early", &kEarlyOps);
    OrbexSetDevice("early:board");
}

TEST(NystAtLoad, BackendAndDeviceSetBeforeTheDriverLayerInitialisesAreKept) {
    EXPECT_STREQ(OrbexGetDevice(), "early:board") << "the device chosen at load was lost";
    plat::NystHandle* handle = plat::NystOpen();
    ASSERT_NE(handle, nullptr) << "the backend registered at load was lost";
    EXPECT_EQ(plat::NystReset(handle), 1);
    plat::NystClose(handle);
}

}  // namespace
