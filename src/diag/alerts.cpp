// Alerts: AiErrorMessageBox posts AiMsgAlert to the application's main window;
// the application answers with AiErrorMessageBoxMsg, which shows the box.
#include <atomic>
#include <cstdio>

#include "diag/diag.h"
#include "orbex32.h"
#include "orbex_host.h"
#include "platform/appinfo.h"

namespace {

// Set while an alert box is up, so that an alert handled inside the box's
// modal loop shows no second box. Stays set if a box fails (returns 0).
std::atomic<bool> alertBoxUp{false};

constexpr UINT AlertBoxStyle = OrbexBoxSystemModal | OrbexBoxIconError;  // 0x1010
constexpr const char* HardwarePiece1 = " has detected an error in either the\n";
constexpr const char* HardwarePiece2 = "instrument electronics or communications hardware.";
constexpr const char* DiskWriteText =
    "An error has occurred whilst writing data to disk.This could be due to a full or faulty disk.\n"
    "The acquisition will be halted.";
constexpr const char* CorruptCommsText =
    "An error has occurred whilst writing data to disk.This is due to corrupt communications "
    "between the mass spectrometer and the PC.\nThe acquisition will be halted.";

bool IsAlertType(int type) { return type >= AlertHardware && type <= AlertCorruptComms; }

// The product name of alert type 1 (the mapping of this box, not of the others).
const char* HardwareProductName() { return plat::IsVorl() ? "Sorrith" : "Delvaro"; }

// Fills text and returns the caption of the box of a valid type.
const char* ComposeAlert(int type, char* text, size_t size) {
    switch (type) {
    case AlertHardware: {
        const char* name = HardwareProductName();
        std::snprintf(text, size, "%s%s%s", name, HardwarePiece1, HardwarePiece2);
        return name;
    }
    case AlertTuneHardware:
        std::snprintf(text, size, "Tune%s%s", HardwarePiece1, HardwarePiece2);
        return "Tune";
    case AlertDiskWrite:
        std::snprintf(text, size, "%s", DiskWriteText);
        return "Delvaro";
    default:
        std::snprintf(text, size, "%s", CorruptCommsText);
        return "Delvaro";
    }
}

}  // namespace

void diag::ResetAlertsForTests() { alertBoxUp.store(false); }

extern "C" ORBEX_API int ORBEX_CALL AiErrorMessageBox(HWND, int type) {
    ApplicationInfo info;
    plat::GetApplicationInfo(&info);
    return OrbexPostMessage(info.mainWindow, AiMsgAlert, static_cast<WPARAM>(type), 0);
}

// A type other than 1..4 names no alert: no box, result 0, and the guard is
// left as it was, so a stray wParam cannot block later alerts.
extern "C" ORBEX_API int ORBEX_CALL AiErrorMessageBoxMsg(HWND window, int type) {
    if (!IsAlertType(type)) return 0;
    if (alertBoxUp.exchange(true)) return 0;
    char text[256];
    const char* caption = ComposeAlert(type, text, sizeof text);
    int answer = OrbexMessageBox(window, text, caption, AlertBoxStyle);
    if (answer == OrbexIdOk) alertBoxUp.store(false);
    return answer;
}
