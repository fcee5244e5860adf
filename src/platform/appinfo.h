// The data system's utility library: the main window for alerts and the
// edition query.
#pragma once

#include "orbex32.h"

namespace plat {

// Fills info; its first word is the window set with OrbexSetMainWindow.
void GetApplicationInfo(ApplicationInfo* info);
// Nonzero for the Delvaro edition, zero for Sorrith (OrbexSetEdition, else
// ORBEX_EDITION, else Sorrith). Asked afresh at every call.
int IsVorl();

}  // namespace plat
