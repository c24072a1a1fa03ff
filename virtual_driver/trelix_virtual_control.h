/*
 * Controls exported by the virtual driver besides the driver functions: test controls, and the load of a
 * timed virtual bus for tools. A program that loads the driver at run time finds them by name
 * (dlsym/GetProcAddress); a driver that lacks them is not the virtual one.
 */
#ifndef TRELIX_VIRTUAL_CONTROL_H
#define TRELIX_VIRTUAL_CONTROL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status of canSetBusParams, canSetBusParamsTq and canSetBusParamsFdTq on a timed virtual bus: another
 * channel of the bus runs at another bit rate. */
#define TRELIX_VIRTUAL_ERR_BITRATE (-18)

/* Replaces the injected faults of this process with `rules` (the format of TRELIX_VIRTUAL_FAULTS; NULL or
 * "" clears them) and restarts their call counts. 0, or TRELIX_ERR_PARAM for malformed rules. */
int32_t trelixVirtualSetFaults(const char* rules);

/* 1 when the shared memory of bus namespace `name` exists now, 0 when not, TRELIX_ERR_PARAM for an invalid
 * name. */
int32_t trelixVirtualNamespaceExists(const char* name);

/*
 * The following act on the bus of `channel` (0..7) in the namespace that TRELIX_VIRTUAL_NAMESPACE names in
 * this process, which must exist (some process has a handle open in it) and keep time
 * (TRELIX_VIRTUAL_TIMING). They return 0, TRELIX_ERR_PARAM for a bad argument, TRELIX_ERR_NOTFOUND when
 * the namespace does not exist, TRELIX_ERR_UNSUPPORTED when its buses do not keep time.
 */

/* The share of the last second in which the bus carried frames or error frames, in hundredths of a percent
 * (0 to 10000), into `*load`. Cheap enough to call several times a second. */
int32_t trelixVirtualBusLoad(int32_t channel, uint32_t* load);

/* Takes `channel` bus-off for `duration_ms` from now: the frames waiting on its handles are dropped, it
 * sends and hears nothing, its writes fail with TRELIX_ERR_OFFBUS and canReadStatus reports
 * TRELIX_STAT_BUS_OFF; then it recovers by itself. 0 ends a bus-off in progress at once. */
int32_t trelixVirtualBusOff(int32_t channel, uint32_t duration_ms);

/* Error frames at `per_second` (0 to 100000; 0 for none) on the bus from now on. */
int32_t trelixVirtualErrorFrames(int32_t channel, uint32_t per_second);

#ifdef __cplusplus
}
#endif

#endif /* TRELIX_VIRTUAL_CONTROL_H */
