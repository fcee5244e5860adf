// liborbex32.so is made of the objects of every part (src/CMakeLists.txt);
// this file only gives the shared library a translation unit of its own.
#include "orbex32.h"
