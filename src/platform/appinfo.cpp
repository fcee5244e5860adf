#include "platform/appinfo.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "orbex_host.h"
#include "platform/reset.h"

namespace {
std::atomic<HWND> mainWindow{nullptr};
// -1: not set by the application, so the setting decides.
std::atomic<int> editionOverride{-1};
}  // namespace

namespace plat {

void GetApplicationInfo(ApplicationInfo* info) {
    memset(info, 0, sizeof *info);
    info->mainWindow = mainWindow.load();
}

void ResetApplicationInfoForTests() {
    mainWindow.store(nullptr);
    editionOverride.store(-1);
}

int IsVorl() {
    int chosen = editionOverride.load();
    if (chosen >= 0) return chosen;
    const char* setting = getenv("ORBEX_EDITION");
    return setting != nullptr && strcasecmp(setting, "delvaro") == 0 ? 1 : 0;
}

}  // namespace plat

extern "C" ORBEX_API void OrbexSetMainWindow(HWND window) { mainWindow.store(window); }
extern "C" ORBEX_API HWND OrbexGetMainWindow(void) { return mainWindow.load(); }
extern "C" ORBEX_API void OrbexSetEdition(int isVorl) { editionOverride.store(isVorl ? 1 : 0); }

// The library's own version comes from the CMake project version, so it
// changes with the build and not with the headers an application saw.
extern "C" ORBEX_API const char* OrbexVersion(void) { return ORBEX_LIBRARY_VERSION; }
