/*
 * Exports vxReadTimer with C linkage; it forwards to trelix_virtual::read_timer and returns its
 * status unchanged.
 */
#include "driver.h"
#include "driver_abi/driver_api.h"
#include "driver_abi/driver_functions.h"
#include "export.h"

TRELIX_EXPORT int32_t TRELIX_CALL vxReadTimer(int32_t handle, uint32_t* time) {
    return trelix_virtual::read_timer(handle, time);
}
