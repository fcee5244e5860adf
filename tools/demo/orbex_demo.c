/* orbex-demo: a first look at the library without a board. It maps drive C:
 * to a run directory, writes an error-log line, puts one verified packet and
 * one corrupt packet through the receive dispatch, and prints what happened. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "orbex32.h"
#include "orbex_host.h"

static LRESULT QuietProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    (void)window, (void)message, (void)wParam, (void)lParam;
    return 0;
}

int main(int argc, char** argv) {
    const char* runDir = argc > 1 ? argv[1] : "run";
    mkdir(runDir, 0777);
    if (!OrbexMapDrive('C', runDir)) {
        fprintf(stderr, "orbex-demo: cannot use %s as drive C:\n", runDir);
        return 1;
    }
    printf("Drive C: is %s; the logs land there.\n", runDir);

    HWND window = OrbexCreateWindow(QuietProc, NULL);
    OrbexSetMainWindow(window);
    AiErrorMessage(0, "orbex-demo started");

    static LorqChannel table[LorqChannelCount];
    memset(table, 0, sizeof table);

    /* A console character (channel 3) goes to the console ring; a packet on
     * channel 5 with a wrong checksum is logged and dropped. */
    LorqCallBack(window, EngConChannel, 'A', 0, 0, table);
    LorqCallBack(window, 5, 3, 16, 25, table);
    uint16_t channel = 0, command = 0;
    AiGetLorqCallBack(&channel, &command);
    printf("Last packet dispatched: channel %u, command %u; processing flag %d.\n", channel, command,
           AiLorqProcessing());

    char path[4096];
    if (OrbexDosToHostPath("C:\\AiError.Log", path, sizeof path)) {
        FILE* log = fopen(path, "rb");
        if (log != NULL) {
            char line[512];
            printf("Error log %s:\n", path);
            while (fgets(line, sizeof line, log) != NULL) printf("  %s", line);
            fclose(log);
        }
    }
    return 0;
}
