/**
 * @file orbex_simulator.h
 * @brief The simulated AI as a program that links liborbex32 sees it: boot
 * images for the simulator, and what the in-process board behind the device
 * `sim` has found.
 *
 * The board is created on first use, as the environment variable
 * `ORBEX_SIM_TRANSPUTER` (`t800`, `t425`, `other`) says. These calls concern
 * only the in-process board; they say nothing about a board reached through a
 * `unix:` or `tcp:` device.
 */
#ifndef ORBEX_SIMULATOR_H
#define ORBEX_SIMULATOR_H

#include "orbex32.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @defgroup simulator The simulated AI
 * @brief Boot images for the simulator and what the in-process board found.
 * @{
 */

/** States of the in-process board, as OrbexSimState answers them. */
enum {
    OrbexSimAwaitingImage = 0, /**< reset: every byte written is boot image */
    OrbexSimSilent = 1,        /**< the image was refused; the board ignores the host */
    OrbexSimRunning = 2,       /**< the firmware script runs */
    OrbexSimFinished = 3,      /**< the script reached its end; commands are still answered */
    OrbexSimStopped = 4        /**< the firmware gave up (a mismatch says why) */
};

/**
 * Checks a firmware script (the language of firmware.md).
 * @param script the script's text (need not be zero-terminated)
 * @param length its length in bytes
 * @param error receives "" or `line N: what is wrong`, cut to errorSize and
 * zero-terminated; may be null
 * @param errorSize the size of error
 * @return 1 when the script is sound, else 0
 */
ORBEX_API int OrbexSimCheckScript(const char* script, size_t length, char* error, size_t errorSize);
/**
 * Builds the boot image of a script for a kind of transputer.
 * @param transputer TransputerT800, TransputerOther or TransputerT425
 * @param script the script's text (need not be zero-terminated)
 * @param length its length in bytes
 * @param out receives the image when capacity allows; may be null
 * @param capacity the size of out
 * @return the image's size (written to out only when it fits), 0 for an
 * unknown kind or a script too long
 */
ORBEX_API size_t OrbexSimBuildImage(int transputer, const char* script, size_t length, unsigned char* out,
                                    size_t capacity);

/**
 * The in-process board's state.
 * @return OrbexSimAwaitingImage, OrbexSimSilent, OrbexSimRunning,
 * OrbexSimFinished or OrbexSimStopped
 */
ORBEX_API int OrbexSimState(void);
/**
 * How many things the board found wrong in the host's packets.
 * @return the number of mismatches, read in order with OrbexSimMismatch
 */
ORBEX_API int OrbexSimMismatchCount(void);
/**
 * One thing the board found wrong in the host's packets.
 * @param index from 0 to OrbexSimMismatchCount() - 1
 * @param out receives the text, cut to size and zero-terminated
 * @param size the size of out
 * @return the text's whole length; 0 when there is no such mismatch
 */
ORBEX_API size_t OrbexSimMismatch(int index, char* out, size_t size);
/**
 * Starts counting the kernel and filer requests the host reads from the
 * in-process board. Call before the link is installed.
 * @return 1 when counting
 */
ORBEX_API int OrbexSimCountRequests(void);
/**
 * The requests counted since OrbexSimCountRequests. Any thread.
 * @return the count
 */
ORBEX_API unsigned long OrbexSimRequestCount(void);

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* ORBEX_SIMULATOR_H */
