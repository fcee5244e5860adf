// Every link test runs with the recording table installed from load on: the
// link's calls upward are recorded, and nothing above the link is linked.
#include "support/recording_hooks.h"

namespace {

__attribute__((constructor)) void InstallRecordingTable() { lorq::InstallUpperHooks(&recording::Table()); }

}  // namespace
