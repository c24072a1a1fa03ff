/*
 * Prototypes of the driver functions, for a driver library that defines them and for programs that link
 * one directly (the virtual driver's tests and benchmark). A definition that strays from the list in
 * driver_api.h conflicts with its prototype here and does not compile. nembra itself never includes this:
 * it looks the functions up at run time.
 */
#ifndef NEMBRA_TRELIX_DRIVER_FUNCTIONS_H
#define NEMBRA_TRELIX_DRIVER_FUNCTIONS_H

#include "driver_abi/driver_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TRELIX_PROTOTYPE(result, name, parameters) result TRELIX_CALL name parameters;
TRELIX_DRIVER_FUNCTIONS(TRELIX_PROTOTYPE)
#undef TRELIX_PROTOTYPE

#ifdef __cplusplus
}
#endif

#endif /* NEMBRA_TRELIX_DRIVER_FUNCTIONS_H */
