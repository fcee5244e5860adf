/* minimal_host: the smallest complete host of the AI board.
 *
 * Starts the library (reset and boot the board from AI.INI of the current
 * directory), registers a window for the responses to the boot file version
 * command, queues that command, takes the response from the message loop,
 * and stops. Drive C: is the current directory unless ORBEX_DRIVE_C says
 * otherwise; the device is ORBEX_DEVICE (the simulated AI by default).
 *
 * Build:  cc minimal_host.c $(pkg-config --cflags --libs orbex32)
 * Run:    in a directory holding AI.INI (optional) and the boot files.
 */
#include <stdio.h>
#include <string.h>

#include "orbex32.h"
#include "orbex_host.h"

enum { TimerId = 1, GiveUpAfterMs = 10000 };

static char reply[128]; /* the longest reply plus its checksum byte */
static int done;
static int result = 1;

static LRESULT WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    (void)window;
    if (message == AiMsgResponse && wParam == CmdBootFileVersion) {
        AiResponseRecord response = OrbexReadResponseRecord(lParam);
        if (response.status == 0) {
            printf("Boot file version: %.*s\n", response.length, reply);
            result = 0;
        } else {
            printf("The command failed with status %d\n", response.status);
        }
        done = 1;
    }
    if (message == AiMsgAlert) AiErrorMessageBoxMsg(window, (int)wParam);
    return 0;
}

static void GiveUp(HWND window, UINT message, uintptr_t timerId, uint32_t time) {
    (void)window, (void)message, (void)timerId, (void)time;
    printf("No response from the AI\n");
    done = 1;
}

int main(void) {
    printf("Device: %s\n", OrbexGetDevice());
    HWND window = OrbexCreateWindow(WindowProc, NULL);
    OrbexSetMainWindow(window); /* alerts go to this window */

    if (!AiInitialise(window, 1)) {
        const char* why = OrbexDeviceError();
        printf("The library did not start: %s\n", *why != '\0' ? why : "see AiError.Log");
        return 1;
    }
    printf("Booted %s\n", AiGetBootFileName());

    AiInstallControlEventProc(); /* the 50 ms timer that delivers time-outs */
    int timeout = 5;             /* seconds */
    AiRegisterEventPostBack(window, CmdBootFileVersion, &timeout, 0);

    memset(reply, 0, sizeof reply);
    if (!OrbexQueueCommandSized(CmdBootFileVersion, 0, NULL, reply, sizeof reply)) {
        printf("The command was refused\n");
    } else {
        OrbexSetTimer(window, TimerId, GiveUpAfterMs, GiveUp);
        OrbexMsg msg;
        while (!done && OrbexGetMessage(&msg, NULL, 0, 0) > 0) {
            OrbexTranslateMessage(&msg);
            OrbexDispatchMessage(&msg);
        }
        OrbexKillTimer(window, TimerId);
    }

    AiRemoveControlEventProc();
    AiInitialise(window, 0);
    OrbexDestroyWindow(window);
    return result;
}
