// The start (settings, tracing, installation, identification, the boot
// download in 128-byte blocks) and two commands, the second queued, with every
// file, driver and allocation call failing in turn, once and from then on.
#include "sweep_support.h"

namespace sweeps {
namespace {

TEST_P(SweepTest, EveryFaultPoint) { Sweep(); }

INSTANTIATE_TEST_SUITE_P(Boot, SweepTest, ::testing::ValuesIn(CasesFor(Firmware::Boot)), SweepCaseName);

}  // namespace
}  // namespace sweeps
