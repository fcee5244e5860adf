/*
 * orbex_simulator.h - the simulated AI as a program that links liborbex32 sees it:
 * boot images for the simulator, and what the in-process board behind the
 * device "sim" has found. The board is created on first use, as the
 * environment variable ORBEX_SIM_TRANSPUTER (t800, t425, other) says.
 *
 * These calls concern only the in-process board; they say nothing about a
 * board reached through a unix: or tcp: device.
 */
#ifndef ORBEX_SIMULATOR_H
#define ORBEX_SIMULATOR_H

#include "orbex32.h"

#ifdef __cplusplus
extern "C" {
#endif

/* States of the in-process board. */
enum {
    OrbexSimAwaitingImage = 0, /* reset: every byte written is boot image */
    OrbexSimSilent = 1,        /* the image was refused; the board ignores the host */
    OrbexSimRunning = 2,       /* the firmware script runs */
    OrbexSimFinished = 3,      /* the script reached its end; commands are still answered */
    OrbexSimStopped = 4        /* the firmware gave up (a mismatch says why) */
};

/* Checks a firmware script (docs/firmware.md). 1 when it is sound; else 0,
 * with "line N: what is wrong" in error (cut to errorSize, zero-terminated). */
ORBEX_API int OrbexSimCheckScript(const char* script, size_t length, char* error, size_t errorSize);
/* Builds the boot image of a script for a transputer kind (TransputerT800,
 * TransputerOther, TransputerT425). Returns the image's size and writes it to
 * out when capacity allows; 0 for an unknown kind or a script too long. */
ORBEX_API size_t OrbexSimBuildImage(int transputer, const char* script, size_t length, unsigned char* out,
                                    size_t capacity);

/* The in-process board's state (OrbexSimAwaitingImage ...). */
ORBEX_API int OrbexSimState(void);
/* What the board found wrong in the host's packets, in order. */
ORBEX_API int OrbexSimMismatchCount(void);
/* Copies mismatch index into out (cut to size, zero-terminated) and returns
 * its whole length; 0 when there is no such mismatch. */
ORBEX_API size_t OrbexSimMismatch(int index, char* out, size_t size);
/* Starts counting the kernel and filer requests the host reads from the
 * in-process board. Call before the link is installed; 1 when counting. */
ORBEX_API int OrbexSimCountRequests(void);
/* Requests counted since OrbexSimCountRequests. Any thread. */
ORBEX_API unsigned long OrbexSimRequestCount(void);

#ifdef __cplusplus
}
#endif

#endif /* ORBEX_SIMULATOR_H */
