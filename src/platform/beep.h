// MessageBeep: counted, and passed to the hook an application installs.
#pragma once

namespace plat {

void MessageBeep(unsigned type);

}  // namespace plat
