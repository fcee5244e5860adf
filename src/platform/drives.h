// Confined file-system primitives over the drive map, for files.cpp. Each
// resolves a DOS name beneath its drive's root with openat2(RESOLVE_BENEATH),
// so nothing outside a mapped root is ever opened, created or removed.
// All return -1 with errno set on failure.
#pragma once

#include <sys/types.h>

namespace plat::drives {

// open(2) flags (O_CLOEXEC is always added); mode applies with O_CREAT.
int OpenBeneath(const char* dosName, int flags, mode_t mode);
// unlink(2) of a file (never a directory); 0 on success.
int UnlinkBeneath(const char* dosName);
// mkdir(2) of the last component; its parent must exist; 0 on success.
int MkdirBeneath(const char* dosName, mode_t mode);

}  // namespace plat::drives
