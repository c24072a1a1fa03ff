/*
 * nembra: an SAE J1939 network stack over a CAN interface, called through a plain C interface.
 *
 * Every function returns a status: 0 on success or one of the negative J1939_* codes below.
 * Channel handles are 32-bit unsigned numbers issued from 1 upwards and never reused within a process.
 */
#ifndef NEMBRA_H
#define NEMBRA_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(NEMBRA_BUILDING_LIBRARY)
#define NEMBRA_API __declspec(dllexport)
#else
#define NEMBRA_API __declspec(dllimport)
#endif
#else
#if defined(NEMBRA_BUILDING_LIBRARY)
#define NEMBRA_API __attribute__((visibility("default")))
#else
#define NEMBRA_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define J1939_OK 0
#define J1939_ERR_FAILED (-1)            /* failed in the engine, the CAN driver or the logger */
#define J1939_ERR_HANDLE (-2)            /* unknown handle, or the channel is in the wrong state */
#define J1939_ERR_INVALID_ARGUMENT (-3)  /* invalid argument */
#define J1939_ERR_TIMEOUT (-5)           /* j1939_read: no event within the timeout */
#define J1939_ERR_BUSY (-6)              /* another client is sending from the same source address */
#define J1939_ERR_ADDRESS_LOST (-7)      /* j1939_read: an address of this channel could not be claimed */
#define J1939_ERR_BUFFER_TOO_SMALL (-8)  /* j1939_read: message longer than the buffer; it is discarded */
#define J1939_ERR_RECEIVE (-9)           /* j1939_read: a receive error was reported */

/* Channel options (j1939_get_channel_option / j1939_set_channel_option). */
#define J1939_OPTION_TX_ECHO 0
#define J1939_OPTION_TP_PASSTHROUGH 1
#define J1939_OPTION_TP_INTERPACKET_MS 2
#define J1939_OPTION_TP_MAX_PACKETS_RTS 3
#define J1939_OPTION_TP_MAX_PACKETS_CTS 4
#define J1939_OPTION_TP_T1_MS 5
#define J1939_OPTION_TP_T2_MS 6
#define J1939_OPTION_TP_T3_MS 7
#define J1939_OPTION_TP_T4_MS 8

/* Identifier of a J1939 message, 8 bytes. */
typedef struct j1939_id {
    uint32_t pgn;        /* parameter group number, 18 bits used */
    uint8_t priority;    /* 0 (highest) to 7 */
    uint8_t source;      /* source address */
    uint8_t destination; /* destination address, used for PDU1 groups (PDU format below 240) */
    uint8_t reserved;    /* padding, never read or written */
} j1939_id;

/* A message handed to j1939_write. */
typedef struct j1939_message {
    j1939_id id;
    const uint8_t* data; /* must not be null; copied during the call */
    uint32_t length;     /* number of data bytes, at most 1785 */
    uint32_t tx_tag;     /* 0: no transmit notification; otherwise a confirmation or error carries it */
} j1939_message;

/* Result of j1939_read. */
typedef struct j1939_read_result {
    int32_t status;
    j1939_id id;        /* all 0 unless status is 0 or J1939_ERR_RECEIVE */
    uint64_t timestamp; /* receive timestamp, 0 unless status is 0 or J1939_ERR_RECEIVE */
    uint32_t length;    /* bytes copied into the buffer, 0 unless status is 0 */
} j1939_read_result;

typedef struct j1939_create_result {
    int32_t status;
    uint32_t handle; /* 0 on failure */
} j1939_create_result;

typedef struct j1939_option_result {
    int32_t status;
    uint32_t value; /* 0 on failure */
} j1939_option_result;

/* Callbacks. They run on the channel's notifier thread, one at a time, in the order of the events. */
typedef void (*j1939_rx_callback)(uint32_t handle, void* context, j1939_id id, uint64_t timestamp,
                                  const uint8_t* data, uint32_t length, uint32_t error);
typedef void (*j1939_tx_callback)(uint32_t handle, void* context, uint32_t tx_tag, j1939_id id,
                                  uint64_t timestamp, uint32_t error);
typedef void (*j1939_address_callback)(uint32_t handle, void* context, uint8_t address, uint8_t claimed);

NEMBRA_API j1939_create_result j1939_create_channel(int32_t can_channel, uint8_t accept_virtual,
                                                    int32_t bit_rate);
NEMBRA_API int32_t j1939_destroy_channel(uint32_t handle);
NEMBRA_API int32_t j1939_open_channel(uint32_t handle);
NEMBRA_API int32_t j1939_close_channel(uint32_t handle);
NEMBRA_API int32_t j1939_register_callbacks(uint32_t handle, void* context, j1939_rx_callback rx_callback,
                                            j1939_tx_callback tx_callback,
                                            j1939_address_callback address_callback);
NEMBRA_API j1939_read_result j1939_read(uint32_t handle, uint8_t* buffer, uint32_t buffer_size,
                                        int32_t timeout_ms);
NEMBRA_API int32_t j1939_write(uint32_t handle, j1939_message message);
NEMBRA_API int32_t j1939_claim_address(uint32_t handle, uint8_t address, uint64_t name);
NEMBRA_API int32_t j1939_remove_address_claim(uint32_t handle, uint8_t address);
NEMBRA_API int32_t j1939_configure_shared_address_table(void);
NEMBRA_API j1939_option_result j1939_get_channel_option(uint32_t handle, uint32_t option);
NEMBRA_API int32_t j1939_set_channel_option(uint32_t handle, uint32_t option, uint32_t value);
NEMBRA_API int32_t j1939_start_log(void);

#ifdef __cplusplus
}
#endif

#endif /* NEMBRA_H */
