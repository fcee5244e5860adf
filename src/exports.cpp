// liborbex32.so is made of the subsystem archives, pulled in whole; this file
// only gives the shared library a translation unit of its own.
#include "orbex32.h"
