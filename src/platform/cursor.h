// The busy and normal cursors of a boot download. A terminal host has no
// cursor to change, so these are seams that record what was asked (tests and
// user interfaces may look) and do nothing else.
#pragma once

namespace plat {

void ShowBusyCursor();
void ShowArrowCursor();
// 1 between ShowBusyCursor and ShowArrowCursor.
int BusyCursorShown();

}  // namespace plat
