// The sample console session (TARVOM.TP on a T425: a version query and quit) with every file, driver and
// allocation call failing in turn, once and from then on.
#include "sweep_support.h"

namespace sweeps {
namespace {

TEST_P(SweepTest, EveryFaultPoint) { Sweep(); }

INSTANTIATE_TEST_SUITE_P(Console, SweepTest, ::testing::ValuesIn(CasesFor(Firmware::Console)), SweepCaseName);

}  // namespace
}  // namespace sweeps
