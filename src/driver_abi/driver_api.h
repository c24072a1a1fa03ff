/*
 * The CAN driver library's C interface as nembra calls it: function names, argument lists and the
 * constants nembra passes. Shared by the driver binding and by the driver libraries this project builds
 * (the virtual driver stands in for the real library); applications never see it. It depends on nothing
 * but the C standard headers.
 */
#ifndef NEMBRA_TRELIX_DRIVER_API_H
#define NEMBRA_TRELIX_DRIVER_API_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define TRELIX_CALL __cdecl
#else
#define TRELIX_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Open flags of canOpenChannel. */
#define TRELIX_OPEN_ACCEPT_VIRTUAL 0x20
#define TRELIX_OPEN_REQUIRE_INIT_ACCESS 0x80
#define TRELIX_OPEN_NO_INIT_ACCESS 0x140
#define TRELIX_OPEN_FD_MODE_SHIFT 10

/* canIoCtl codes; each takes a pointer to a 32-bit value and the size 4. */
#define TRELIX_IOCTL_SET_TIMER_SCALE 6   /* microseconds per timer tick */
#define TRELIX_IOCTL_SET_LOCAL_TXECHO 32 /* echo frames sent on other handles of the channel to this one */
#define TRELIX_IOCTL_SET_TXACK 46        /* report this handle's own sent frames back to it */

/* Message flag bits, the one definition of them (the engines' C++ names are aliases of these). */
#define TRELIX_MSG_STD 0x2
#define TRELIX_MSG_EXT 0x4
#define TRELIX_MSG_ERROR_FRAME 0x20
#define TRELIX_MSG_TXACK 0x40
#define TRELIX_MSG_LOCAL_TXECHO 0x10000000u

/* The most data bytes one frame carries (a CAN FD frame). */
#define TRELIX_MAX_FRAME_DATA 64

/*
 * The bit-rate codes canSetBusParams takes in place of a rate, the one list of them: X(code, bit/s) for
 * each. Any other negative value is no bit rate.
 */
#define TRELIX_BIT_RATES(X) \
    X(-1, 1000000)          \
    X(-2, 500000)           \
    X(-3, 250000)           \
    X(-4, 125000)           \
    X(-5, 100000)           \
    X(-6, 62500)            \
    X(-7, 50000)            \
    X(-8, 83333)            \
    X(-9, 10000)

/* The rate in bit/s that bit-rate code `code` stands for; 0 when `code` is none of the codes. */
static inline int32_t trelix_bit_rate_of_code(int32_t code) {
#define TRELIX_RATE_OF_CODE(listed_code, rate) \
    if (code == (listed_code)) return (rate);
    TRELIX_BIT_RATES(TRELIX_RATE_OF_CODE)
#undef TRELIX_RATE_OF_CODE
    return 0;
}

/* The bit-rate code of `rate` bit/s; 0 when no code stands for that rate. */
static inline int32_t trelix_code_of_bit_rate(int32_t rate) {
#define TRELIX_CODE_OF_RATE(code, listed_rate) \
    if (rate == (listed_rate)) return (code);
    TRELIX_BIT_RATES(TRELIX_CODE_OF_RATE)
#undef TRELIX_CODE_OF_RATE
    return 0;
}

/* Item codes of canGetChannelData. */
#define TRELIX_CHANNELDATA_CHAN_NO_ON_CARD 6 /* 4 bytes */
#define TRELIX_CHANNELDATA_CARD_SERIAL_NO 7  /* 8 bytes */
#define TRELIX_CHANNELDATA_CARD_UPC_NO 11    /* 8 bytes, article number */

/* Statuses with a fixed meaning to the caller. */
#define TRELIX_OK 0
#define TRELIX_ERR_NOMSG (-2)
#define TRELIX_ERR_PARAMS_ALREADY_SET (-32)

/* Further statuses of the virtual driver (canGetErrorText describes each). */
#define TRELIX_ERR_PARAM (-1)       /* an argument is invalid */
#define TRELIX_ERR_NOTFOUND (-3)    /* no such channel, or a virtual channel opened without 0x20 */
#define TRELIX_ERR_NOHANDLES (-5)   /* no free handle left */
#define TRELIX_ERR_TIMEOUT (-7)     /* frames still untransmitted when the timeout ran out */
#define TRELIX_ERR_UNSUPPORTED (-9) /* unknown I/O control code or channel data item */
#define TRELIX_ERR_INVHANDLE (-10)  /* the handle is not open */
#define TRELIX_ERR_DRIVER (-11)     /* the virtual bus's shared memory or lock failed */
#define TRELIX_ERR_NOACCESS (-12)   /* init access is held elsewhere, or the handle lacks it */
#define TRELIX_ERR_TXBUFOFL (-13)   /* too many frames wait for transmission on the handle */
#define TRELIX_ERR_OFFBUS (-14)     /* the handle is off bus */
#define TRELIX_ERR_OVERRUN (-15)    /* the reader fell behind and the oldest frames were lost */
#define TRELIX_ERR_CONFIG (-17)     /* an environment setting of the virtual driver is invalid */

/* Bits reported by canReadStatus. */
#define TRELIX_STAT_BUS_OFF 0x2
#define TRELIX_STAT_ERROR_ACTIVE 0x8
#define TRELIX_STAT_TX_PENDING 0x10
#define TRELIX_STAT_RX_PENDING 0x20
#define TRELIX_STAT_OVERRUN 0x400

/* canWriteSync, canWriteWait and canReadWait wait without limit with this timeout. */
#define TRELIX_INFINITE_TIMEOUT 0xFFFFFFFFu

/* Bus parameters in time quanta (used only by functions nembra loads but never calls). */
typedef struct trelix_bus_params_tq {
    int32_t tq;
    int32_t phase1;
    int32_t phase2;
    int32_t sjw;
    int32_t prop;
    int32_t prescaler;
} trelix_bus_params_tq;

/*
 * The driver's 28 functions, the one list of them: X(return type, name, parameter list) for each, in the
 * order the binding looks them up. Everything that names the functions one by one expands it: the
 * pointer types below, the prototypes a driver library defines (driver_functions.h), the binding's table,
 * and the virtual driver's fault table.
 */
#define TRELIX_DRIVER_FUNCTIONS(X)                                                                          \
    X(void, canInitializeLibrary, (void))                                                                   \
    X(int32_t, canUnloadLibrary, (void))                                                                    \
    X(int32_t, canGetErrorText, (int32_t status, char* text, uint32_t size))                                \
    X(int32_t, canGetVersionEx, (uint32_t item))                                                            \
    X(int32_t, canGetNumberOfChannels, (int32_t * count))                                                   \
    X(int32_t, canEnumHardwareEx, (int32_t * count))                                                        \
    X(int32_t, canGetChannelData, (int32_t channel, int32_t item, void* buffer, size_t size))               \
    X(int32_t, canOpenChannel, (int32_t channel, int32_t flags))                                            \
    X(int32_t, canClose, (int32_t handle))                                                                  \
    X(int32_t, canIoCtl, (int32_t handle, uint32_t code, void* buffer, uint32_t size))                      \
    X(int32_t, canSetBusOutputControl, (int32_t handle, uint32_t driver_type))                              \
    X(int32_t, canGetBusOutputControl, (int32_t handle, uint32_t * driver_type))                            \
    X(int32_t, canSetBusParams,                                                                             \
      (int32_t handle, int32_t freq, uint32_t tseg1, uint32_t tseg2, uint32_t sjw, uint32_t samples,        \
       uint32_t sync_mode))                                                                                 \
    X(int32_t, canSetBusParamsFd,                                                                           \
      (int32_t handle, int32_t freq_brs, uint32_t tseg1, uint32_t tseg2, uint32_t sjw))                     \
    X(int32_t, canSetBusParamsTq, (int32_t handle, trelix_bus_params_tq params))                            \
    X(int32_t, canSetBusParamsFdTq,                                                                         \
      (int32_t handle, trelix_bus_params_tq arbitration, trelix_bus_params_tq data))                        \
    X(int32_t, canGetBusParamsTq, (int32_t handle, trelix_bus_params_tq * params))                          \
    X(int32_t, canGetBusParamsFdTq,                                                                         \
      (int32_t handle, trelix_bus_params_tq * arbitration, trelix_bus_params_tq * data))                    \
    X(int32_t, canBusOn, (int32_t handle))                                                                  \
    X(int32_t, canBusOff, (int32_t handle))                                                                 \
    X(int32_t, canReadStatus, (int32_t handle, uint32_t * flags))                                           \
    X(int32_t, canReadErrorCounters,                                                                        \
      (int32_t handle, uint32_t * tx_errors, uint32_t * rx_errors, uint32_t * overruns))                    \
    X(int32_t, canWrite, (int32_t handle, int32_t id, const void* data, uint32_t length, uint32_t flags))   \
    X(int32_t, canWriteSync, (int32_t handle, uint32_t timeout_ms))                                         \
    X(int32_t, canWriteWait,                                                                                \
      (int32_t handle, int32_t id, const void* data, uint32_t length, uint32_t flags, uint32_t timeout_ms)) \
    X(int32_t, canRead,                                                                                     \
      (int32_t handle, int32_t * id, void* data, uint32_t* length, uint32_t* flags, uint32_t* time))        \
    X(int32_t, canReadWait,                                                                                 \
      (int32_t handle, int32_t * id, void* data, uint32_t* length, uint32_t* flags, uint32_t* time,         \
       uint32_t timeout_ms))                                                                                \
    X(int32_t, vxReadTimer, (int32_t handle, uint32_t * time))

/* The number of functions in the list. */
#define TRELIX_COUNT_ONE(result, name, parameters) +1
enum { TRELIX_DRIVER_FUNCTION_COUNT = 0 TRELIX_DRIVER_FUNCTIONS(TRELIX_COUNT_ONE) };
#undef TRELIX_COUNT_ONE

/* One pointer type per driver function, name_t: the binding keeps pointers of these types. */
#define TRELIX_POINTER_TYPE(result, name, parameters) typedef result(TRELIX_CALL* name##_t) parameters;
TRELIX_DRIVER_FUNCTIONS(TRELIX_POINTER_TYPE)
#undef TRELIX_POINTER_TYPE

#ifdef __cplusplus
}
#endif

#endif /* NEMBRA_TRELIX_DRIVER_API_H */
