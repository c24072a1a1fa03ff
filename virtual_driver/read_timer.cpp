#include <type_traits>

#include "driver.h"
#include "driver_functions.h"
#include "export.h"
#include "trelix_dll/driver_api.h"

TRELIX_EXPORT int32_t TRELIX_CALL vxReadTimer(int32_t handle, uint32_t* time) {
    return trelix_virtual::read_timer(handle, time);
}
static_assert(std::is_same_v<decltype(&vxReadTimer), vxReadTimer_t>);
