// The filer workout (TARVO.TP on the other transputer kind) with every file, driver and
// allocation call failing in turn, once and from then on.
#include "sweep_support.h"

namespace sweeps {
namespace {

TEST_P(SweepTest, EveryFaultPoint) { Sweep(); }

INSTANTIATE_TEST_SUITE_P(Filer, SweepTest, ::testing::ValuesIn(CasesFor(Firmware::Filer)), SweepCaseName);

}  // namespace
}  // namespace sweeps
