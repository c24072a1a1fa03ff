#include "driver.h"
#include "export.h"
#include "trelix_dll/driver_api.h"
#include "trelix_dll/driver_functions.h"

TRELIX_EXPORT int32_t TRELIX_CALL vxReadTimer(int32_t handle, uint32_t* time) {
    return trelix_virtual::read_timer(handle, time);
}
