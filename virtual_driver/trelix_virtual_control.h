/*
 * Test controls exported by the virtual driver besides the driver functions. Only tests call them.
 */
#ifndef TRELIX_VIRTUAL_CONTROL_H
#define TRELIX_VIRTUAL_CONTROL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces the injected faults of this process with `rules` (the format of TRELIX_VIRTUAL_FAULTS; NULL or
 * "" clears them) and restarts their call counts. 0, or TRELIX_ERR_PARAM for malformed rules. */
int32_t trelixVirtualSetFaults(const char* rules);

/* 1 when the shared memory of bus namespace `name` exists now, 0 when not, TRELIX_ERR_PARAM for an invalid
 * name. */
int32_t trelixVirtualNamespaceExists(const char* name);

#ifdef __cplusplus
}
#endif

#endif /* TRELIX_VIRTUAL_CONTROL_H */
