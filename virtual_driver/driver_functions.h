// Prototypes of the driver functions, for programs that link the virtual driver directly (its tests and
// benchmark). nembra itself never links it: it looks the functions up at run time.
#pragma once

#include "trelix_dll/driver_api.h"

extern "C" {
// Declared with C linkage, so each symbol carries the plain function name that the tests and
// benchmark link against.
void TRELIX_CALL canInitializeLibrary(void);
int32_t TRELIX_CALL canUnloadLibrary(void);
int32_t TRELIX_CALL canGetErrorText(int32_t status, char* text, uint32_t size);
int32_t TRELIX_CALL canGetVersionEx(uint32_t item);
int32_t TRELIX_CALL canGetNumberOfChannels(int32_t* count);
int32_t TRELIX_CALL canEnumHardwareEx(int32_t* count);
// Unlike the other buffer sizes, this one is a size_t rather than a uint32_t.
int32_t TRELIX_CALL canGetChannelData(int32_t channel, int32_t item, void* buffer, size_t size);
int32_t TRELIX_CALL canOpenChannel(int32_t channel, int32_t flags);
int32_t TRELIX_CALL canClose(int32_t handle);
int32_t TRELIX_CALL canIoCtl(int32_t handle, uint32_t code, void* buffer, uint32_t size);
int32_t TRELIX_CALL canSetBusOutputControl(int32_t handle, uint32_t driver_type);
int32_t TRELIX_CALL canGetBusOutputControl(int32_t handle, uint32_t* driver_type);
// The Fd form below takes only freq_brs, tseg1, tseg2 and sjw, with no samples or sync_mode.
int32_t TRELIX_CALL canSetBusParams(int32_t handle, int32_t freq, uint32_t tseg1, uint32_t tseg2,
                                    uint32_t sjw, uint32_t samples, uint32_t sync_mode);
int32_t TRELIX_CALL canSetBusParamsFd(int32_t handle, int32_t freq_brs, uint32_t tseg1, uint32_t tseg2,
                                      uint32_t sjw);
// The Tq setters take trelix_bus_params_tq by value, while the matching getters fill
// caller-supplied structures through pointers.
int32_t TRELIX_CALL canSetBusParamsTq(int32_t handle, trelix_bus_params_tq params);
int32_t TRELIX_CALL canSetBusParamsFdTq(int32_t handle, trelix_bus_params_tq arbitration,
                                        trelix_bus_params_tq data);
int32_t TRELIX_CALL canGetBusParamsTq(int32_t handle, trelix_bus_params_tq* params);
// Fills one structure for the arbitration phase and one for the data phase, in the order the Fd
// setter takes them.
int32_t TRELIX_CALL canGetBusParamsFdTq(int32_t handle, trelix_bus_params_tq* arbitration,
                                        trelix_bus_params_tq* data);
int32_t TRELIX_CALL canBusOn(int32_t handle);
int32_t TRELIX_CALL canBusOff(int32_t handle);
int32_t TRELIX_CALL canReadStatus(int32_t handle, uint32_t* flags);
int32_t TRELIX_CALL canReadErrorCounters(int32_t handle, uint32_t* tx_errors, uint32_t* rx_errors,
                                         uint32_t* overruns);
int32_t TRELIX_CALL canWrite(int32_t handle, int32_t id, const void* data, uint32_t length, uint32_t flags);
int32_t TRELIX_CALL canWriteSync(int32_t handle, uint32_t timeout_ms);
// Takes canWrite's parameters plus a timeout in milliseconds.
int32_t TRELIX_CALL canWriteWait(int32_t handle, int32_t id, const void* data, uint32_t length,
                                 uint32_t flags, uint32_t timeout_ms);
int32_t TRELIX_CALL canRead(int32_t handle, int32_t* id, void* data, uint32_t* length, uint32_t* flags,
                            uint32_t* time);
// Takes canRead's outputs plus a timeout in milliseconds.
int32_t TRELIX_CALL canReadWait(int32_t handle, int32_t* id, void* data, uint32_t* length, uint32_t* flags,
                                uint32_t* time, uint32_t timeout_ms);
// Its work is read_timer from driver.h, kept in a separate source file so that a test build can
// leave it out.
int32_t TRELIX_CALL vxReadTimer(int32_t handle, uint32_t* time);
}
