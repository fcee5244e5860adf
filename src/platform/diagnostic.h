// The library's diagnostic channel (OrbexSetDiagnosticHook): the hook when one
// is set, else standard error for errors always and for the other levels when
// ORBEX_DEBUG asks for them.
#pragma once

namespace plat {

// Sends one diagnostic (a text without line end) at an OrbexDiag* level.
void Diagnose(int level, const char* text);

}  // namespace plat
