// The sample acquisition (TARVO8.TP on a T800) with every file, driver and
// allocation call failing in turn, once and from then on.
#include "sweep_support.h"

namespace sweeps {
namespace {

TEST_P(SweepTest, EveryFaultPoint) { Sweep(); }

INSTANTIATE_TEST_SUITE_P(Acquisition, SweepTest, ::testing::ValuesIn(CasesFor(Firmware::Acquisition)), SweepCaseName);

}  // namespace
}  // namespace sweeps
