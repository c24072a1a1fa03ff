/*
 * nembra: an SAE J1939 network stack over a CAN interface, called through a plain C interface.
 *
 * Life of a channel
 *   j1939_create_channel     open a CAN channel of the interface and get a channel handle
 *   j1939_register_callbacks optional: receive events through callbacks instead of j1939_read
 *   j1939_open_channel       go on the bus; start receiving and sending
 *   j1939_claim_address      claim source addresses with J1939 NAMEs
 *   j1939_write, j1939_read  send messages of 0 to 1785 bytes (more with J1939_OPTION_MAX_MESSAGE_SIZE);
 *                            receive messages by polling
 *   j1939_close_channel      leave the bus (the channel may be opened again)
 *   j1939_destroy_channel    release the channel and its CAN channel
 *
 * Handles. Channel handles are 32-bit unsigned numbers issued from 1 upwards and never reused within a
 * process; 0 is never a handle. Every function that takes a handle returns J1939_ERR_HANDLE for a handle
 * that was never issued or whose channel was destroyed.
 *
 * Results. Every function returns a status (or a record with a status field): J1939_OK (0) on success or
 * one of the negative J1939_ERR_* codes below. No function lets a C++ exception reach the caller; an
 * unexpected internal failure is J1939_ERR_FAILED and a log line.
 *
 * Threads. Any thread may call any function at any time. The calls of a process are serialised by one
 * process-wide lock, which no call holds while it waits: j1939_read waits for an event without it, so a
 * thread waiting in j1939_read (even without a time limit) never delays other threads' calls on any
 * channel, and j1939_close_channel and j1939_destroy_channel wait for the channel's notifier thread without
 * it, so its callbacks may call into the library meanwhile. The library runs its own threads: per CAN channel
 * on the bus one read thread, shared by all of the process's open channels on that CAN channel, which reads
 * each frame once and does those channels' receive work (the address claim and the transport protocol's
 * handling of received frames), per open channel a transmit thread, and per channel opened with callbacks
 * one notifier thread, on which all of that channel's callbacks run (see "Callbacks" below).
 *
 * Events. What happens on an open channel (received messages, receive errors, transmit confirmations and
 * failures, address-claim results) is queued as events in the channel's application event queue and
 * reaches the application in one of two ways, fixed when the channel is opened: through the callbacks,
 * when at least one callback is registered, or else through j1939_read. The queue holds at most 100,000
 * events. When the application does not take events as fast as they arrive the oldest are dropped to make
 * room, and the log reports how many were dropped (at most once a second); memory never grows without
 * bound. Note that with TX echo on (the default, option J1939_OPTION_TX_ECHO) the frames this channel sends
 * come back as received messages too, so a sender that never reads loses its oldest events this way.
 *
 * Buffers. The library keeps no pointer the application gave it except the callback context, which it
 * only passes back: j1939_write copies the message data before it returns, and j1939_read writes into the
 * caller's buffer only during the call. Data pointers handed to callbacks belong to the library and are
 * valid only until the callback returns.
 *
 * Logging. Nothing is logged until j1939_start_log is called.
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

/*
 * Result codes.
 */
#define J1939_OK 0
/* The operation failed in the channel engine, the CAN driver or the logger (details are in the log). For
 * j1939_read: the channel was closed or destroyed while reading (its event queue disconnected), or a
 * received message arrived without timestamp or data. */
#define J1939_ERR_FAILED (-1)
/* No channel with this handle, or the channel is in the wrong state for the call: not open (j1939_write,
 * j1939_read), open (j1939_register_callbacks, writing J1939_OPTION_TP_PASSTHROUGH), or opened with
 * callbacks (j1939_read). */
#define J1939_ERR_HANDLE (-2)
/* Invalid argument: a null data pointer, a priority above 7 or a length above the channel's largest message
 * size (j1939_write); a null
 * buffer with a nonzero size (j1939_read); an unsupported bit rate (j1939_create_channel); an unknown option
 * or a value out of its range (option functions); a message the channel refuses (j1939_write). */
#define J1939_ERR_INVALID_ARGUMENT (-3)
/* j1939_read: no event arrived within the timeout. */
#define J1939_ERR_TIMEOUT (-5)
/* j1939_write: another client has a transport-protocol transmission running from the same source address. */
#define J1939_ERR_BUSY (-6)
/* j1939_read: an address claim of this channel failed; the address could not be claimed. */
#define J1939_ERR_ADDRESS_LOST (-7)
/* j1939_read: the message is longer than the caller's buffer. The message is discarded; the next read
 * returns the next event. */
#define J1939_ERR_BUFFER_TOO_SMALL (-8)
/* j1939_read: a receive error was reported (for example an error frame on the bus, or a failed
 * multi-frame reception). The identifier and timestamp are filled in; no data is copied. */
#define J1939_ERR_RECEIVE (-9)

/*
 * Channel options, read with j1939_get_channel_option and written with j1939_set_channel_option. They work
 * on open and on closed channels unless said otherwise, and keep their values across close and open. A
 * refused write leaves the option unchanged. Other ids (among them 9 and 10) are refused with
 * J1939_ERR_INVALID_ARGUMENT.
 */
/* 0 or 1, default 1: deliver also the frames that other handles on the same CAN channel sent, including
 * this channel's own frames. Write only (reading it gives J1939_ERR_INVALID_ARGUMENT); may be changed while
 * open and takes effect with the next received frame. */
#define J1939_OPTION_TX_ECHO 0
/* 0 or 1, default 0: deliver transport-protocol frames (TP.CM, TP.DT) as ordinary messages instead of
 * reassembling them; writing messages longer than 8 bytes is then refused (J1939_ERR_INVALID_ARGUMENT).
 * Written only while the channel is closed (J1939_ERR_HANDLE while open). */
#define J1939_OPTION_TP_PASSTHROUGH 1
/* Milliseconds between the data packets of a broadcast (BAM) transmission, 0 to 200, default 50.
 * Connection-mode packets follow each other as fast as the bus takes them. */
#define J1939_OPTION_TP_INTERPACKET_MS 2
/* Most packets per clear-to-send that this channel offers in its requests to send, 1 to 255, default 255. */
#define J1939_OPTION_TP_MAX_PACKETS_RTS 3
/* Most packets this channel asks for in one clear-to-send when it receives, 1 to 255, default 255. */
#define J1939_OPTION_TP_MAX_PACKETS_CTS 4
/* Transport-protocol timeouts T1 to T4 in milliseconds, 0 to 20000; defaults 750, 1250, 1250, 1050. */
#define J1939_OPTION_TP_T1_MS 5
#define J1939_OPTION_TP_T2_MS 6
#define J1939_OPTION_TP_T3_MS 7
#define J1939_OPTION_TP_T4_MS 8
/* The largest message this channel sends and receives, in bytes: 1785 (the default) to 117440505. Above 1785
 * bytes messages go by the extended transport protocol (ETP.CM PGN 0xC800, ETP.DT PGN 0xC700: RTS, CTS with
 * 24-bit packet numbers, a data-packet offset before each window, EOMA, Abort), to one destination only, with
 * the transport protocol's timeouts T1 to T4 and J1939_OPTION_TP_MAX_PACKETS_CTS. j1939_write takes such a
 * message to a specific destination from a claimed address of this channel; a receiver of this channel
 * keeps one buffer of the announced size and refuses a larger announcement with an Abort (reason 2, lack of
 * resources). With the default a channel neither sends nor accepts extended transfers. */
#define J1939_OPTION_MAX_MESSAGE_SIZE 11
/* 0 or 1, default 0: accept a Commanded Address (PGN 0xFED8, 9 bytes: the NAME in bytes 0-7, low byte first,
 * the new address in byte 8; it comes by BAM or RTS/CTS). When its NAME is one of this channel's claims,
 * that claim moves: the old address is given up (address callback with claimed 0 for it; j1939_read skips
 * it) and the new one is claimed as by j1939_claim_address, contention included (claimed 1, or claimed 0
 * and J1939_ERR_ADDRESS_LOST when it cannot be held). A command for another NAME changes nothing. */
#define J1939_OPTION_ACCEPT_COMMANDED_ADDRESS 12
/* 0 or 1, default 0: a NAME with its arbitrary-address-capable bit (bit 63) set that loses its address to a
 * higher-priority NAME claims a free address in 128 to 247 instead of staying lost: free as far as the
 * Address Claimed frames this channel has seen tell, tried from a start that the NAME spreads. Each step is
 * an address event: the lost address with claimed 0 (J1939_ERR_ADDRESS_LOST from j1939_read), then the new
 * address with claimed 1 once held, or claimed 0 again and the next try. When no address is free, the NAME
 * stays Cannot Claim as with the option off. Other NAMEs behave as with the option off. */
#define J1939_OPTION_SELF_CONFIGURING_ADDRESS 13

/*
 * Records. They are passed and returned by value with the platform's natural C alignment.
 */

/* Identifier of a J1939 message, 8 bytes. On the bus: priority in bits 26-28 of the 29-bit CAN identifier,
 * the PGN in bits 8-25 and the source address in bits 0-7; for PDU1 groups (PDU format, bits 8-15 of the
 * PGN, below 240) the destination address takes bits 8-15 and the PGN's own low byte is ignored. */
typedef struct j1939_id {
    uint32_t pgn;        /* parameter group number, 18 bits used */
    uint8_t priority;    /* 0 (highest) to 7 */
    uint8_t source;      /* source address */
    uint8_t destination; /* destination address, used for PDU1 groups; 255 (global) for PDU2 groups */
    uint8_t reserved;    /* padding, never read or written */
} j1939_id;

/* A message handed to j1939_write. */
typedef struct j1939_message {
    j1939_id id;
    const uint8_t* data; /* must not be null, even for length 0; copied during the call */
    uint32_t length; /* number of data bytes, at most 1785 unless J1939_OPTION_MAX_MESSAGE_SIZE allows more;
                        more than 8 are sent by the transport protocol */
    uint32_t tx_tag; /* 0: no transmit notification; otherwise a transmit confirmation or transmit error
                        event carrying this tag follows (tx callback; j1939_read skips them), also when
                        j1939_write itself returns J1939_ERR_FAILED for the message */
} j1939_message;

/* Result of j1939_read: 24 bytes on 32-bit x86, 32 bytes on 64-bit platforms. */
typedef struct j1939_read_result {
    int32_t status;     /* J1939_OK or a negative J1939_ERR_* code */
    j1939_id id;        /* all 0 unless status is J1939_OK or J1939_ERR_RECEIVE */
    uint64_t timestamp; /* the CAN driver's receive time, 0 unless status is J1939_OK or J1939_ERR_RECEIVE */
    uint32_t length;    /* bytes copied into the buffer, 0 unless status is J1939_OK */
} j1939_read_result;

typedef struct j1939_create_result {
    int32_t status;
    uint32_t handle; /* the new channel's handle; 0 on failure */
} j1939_create_result;

typedef struct j1939_option_result {
    int32_t status;
    uint32_t value; /* the option's value; 0 on failure */
} j1939_option_result;

/*
 * Callbacks.
 *
 * They run on the channel's notifier thread, a thread of the library started by j1939_open_channel when
 * at least one callback is registered. They are called one at a time, in the order in which the events
 * happened, never from an application thread. The library holds none of its locks while it calls them,
 * so a callback may call any function of this interface, including j1939_write and j1939_read on other
 * channels, and j1939_close_channel or j1939_destroy_channel on its own channel. Called from one of the
 * channel's own callbacks, those return at once: the events still queued are dropped, and no callback of
 * the closed channel runs after the current one returns (a later j1939_open_channel starts afresh), so the
 * context may be released from then on. Closing or destroying another channel from a callback waits for
 * that channel's callbacks like any other close, so two channels' callbacks must not close each other. An
 * event whose callback is null is dropped.
 *
 * A callback should return promptly: while it runs, the channel's later events wait, and a
 * j1939_close_channel called on another thread waits for the callbacks of the events queued before the
 * close. `context` is the value given to j1939_register_callbacks (null is allowed), passed back unchanged.
 */

/* A received message (error 0; `data` points to `length` bytes, valid only during the call) or a receive
 * error (error 1; `data` is null and `length` 0). `timestamp` is the CAN driver's receive time, 0 when
 * unknown. Multi-frame messages are reassembled when broadcast, or when sent to a claimed address of this
 * channel, which then answers as the receiver; transfers between other nodes are not delivered. One
 * arrives once complete, with priority 0 and the time of its last packet; a failed one (aborted by either
 * side, timed out, or ended because the address was lost) as a receive error. */
typedef void (*j1939_rx_callback)(uint32_t handle, void* context, j1939_id id, uint64_t timestamp,
                                  const uint8_t* data, uint32_t length, uint32_t error);
/* The outcome of a message written with a nonzero tx_tag: sent (error 0) or failed (error 1). For a message
 * sent by the transport protocol it reports the end of the whole transfer. */
typedef void (*j1939_tx_callback)(uint32_t handle, void* context, uint32_t tx_tag, j1939_id id,
                                  uint64_t timestamp, uint32_t error);
/* The result of an address claim: claimed 1 when `address` was claimed, 0 when it could not be claimed. */
typedef void (*j1939_address_callback)(uint32_t handle, void* context, uint8_t address, uint8_t claimed);

/*
 * Functions.
 */

/* Opens CAN channel `can_channel` of the CAN driver and creates a closed J1939 channel on it.
 * `accept_virtual` nonzero allows a virtual CAN channel. `bit_rate` in bit/s is one of 1000000, 500000,
 * 250000, 125000, 100000, 83333, 62500, 50000 or 10000; 0 leaves the bus parameters as another user of the
 * CAN channel set them (the channel is then opened without the right to change them).
 * Result: J1939_OK and the new handle; J1939_ERR_INVALID_ARGUMENT for an unsupported bit rate;
 * J1939_ERR_FAILED when the CAN driver cannot be loaded or the CAN channel cannot be opened or configured.
 * On failure the handle is 0 and nothing stays open. The call loads the CAN driver library unless it is
 * loaded already (once loaded, it stays): the file named by the environment variable NEMBRA_DRIVER_LIBRARY
 * when that is set (and no other), else libtrelix.so (Linux) or trelix32.dll (Windows) beside the nembra
 * library, else the one the system's library search finds. */
NEMBRA_API j1939_create_result j1939_create_channel(int32_t can_channel, uint8_t accept_virtual,
                                                    int32_t bit_rate);

/* Closes the channel if it is open and releases it and its CAN channel; the handle becomes invalid.
 * J1939_ERR_FAILED when closing failed (the channel is released all the same). A thread waiting in j1939_read
 * on this channel returns J1939_ERR_FAILED. From another thread than the channel's callbacks it returns
 * after the callbacks of the events queued before it have run; from one of the channel's own callbacks it
 * returns at once and the events still queued are dropped. */
NEMBRA_API int32_t j1939_destroy_channel(uint32_t handle);

/* Puts the channel on the bus and starts its threads. With at least one callback registered, events go to
 * the callbacks; otherwise they wait for j1939_read. J1939_ERR_FAILED when the channel is already open or
 * the CAN channel cannot go on the bus. */
NEMBRA_API int32_t j1939_open_channel(uint32_t handle);

/* Withdraws the channel's address claims, takes it off the bus and stops its threads. A channel that is not
 * open: J1939_OK, nothing happens. From another thread than the channel's callbacks it returns after the
 * callbacks of the events queued before the close have run; from one of the channel's own callbacks it
 * returns at once and the events still queued are dropped. A thread waiting in j1939_read on this channel
 * returns J1939_ERR_FAILED. The channel counts as closed afterwards even when a step failed
 * (J1939_ERR_FAILED). */
NEMBRA_API int32_t j1939_close_channel(uint32_t handle);

/* Stores the callbacks and the context for the next j1939_open_channel; any callback may be null, and the
 * four values replace those stored before. They stay across close and open. J1939_ERR_HANDLE when the
 * channel is open (the stored callbacks stay). */
NEMBRA_API int32_t j1939_register_callbacks(uint32_t handle, void* context, j1939_rx_callback rx_callback,
                                            j1939_tx_callback tx_callback,
                                            j1939_address_callback address_callback);

/* Takes the next event of a channel opened without callbacks and waits for one for at most `timeout_ms`
 * milliseconds (negative: without limit; 0: only what is queued already). Transmit confirmations and
 * errors and address claims that succeeded are consumed and skipped. Status:
 *   J1939_OK                   a message; its data copied into `buffer`, `length` bytes
 *   J1939_ERR_BUFFER_TOO_SMALL the message is longer than `buffer_size`; it is discarded
 *   J1939_ERR_RECEIVE          a receive error; id and timestamp filled in
 *   J1939_ERR_ADDRESS_LOST     an address of this channel could not be claimed
 *   J1939_ERR_TIMEOUT          nothing arrived in time
 *   J1939_ERR_HANDLE           unknown handle, channel not open, or opened with callbacks
 *   J1939_ERR_INVALID_ARGUMENT `buffer` is null and `buffer_size` is not 0 (no event is consumed)
 *   J1939_ERR_FAILED           the channel was closed or destroyed meanwhile
 * Several threads may read one channel; they take turns. `buffer` may be null when `buffer_size` is 0. */
NEMBRA_API j1939_read_result j1939_read(uint32_t handle, uint8_t* buffer, uint32_t buffer_size,
                                        int32_t timeout_ms);

/* Sends a message on an open channel. Up to 8 bytes go out at once as one CAN frame; 9 to 1785 bytes are
 * handed to the transport protocol (broadcast when the destination is 255, else connection mode), which
 * needs an address of this channel claimed; longer messages, up to J1939_OPTION_MAX_MESSAGE_SIZE, to the
 * extended transport protocol, which needs a specific destination and the source address claimed by this
 * channel. It copies the data and returns at once. Multi-frame messages
 * from one source address to one destination are sent one after the other, in the order written. J1939_OK
 * means only that the message was accepted for sending; with a nonzero tx_tag its outcome arrives later at
 * the tx callback, once for the whole transfer: sent (the receiver acknowledged it after the last packet, or
 * the last broadcast packet went out) or failed (aborted by either side, a timeout, a frame the driver could
 * not send, which also sends the receiver an Abort, or the loss of the source address). Once a transfer
 * ended nothing more of it goes on the bus. An address the channel loses (to a claim with a higher-priority
 * NAME, or by j1939_remove_address_claim) ends every transfer from it and to it at once, with a
 * transmit error (tagged messages, also those still waiting) or a receive error, and nothing more is sent
 * from it, no Abort either.
 * Multi-frame messages go with priority 7 whatever the message says; a broadcast's packets are spaced by
 * J1939_OPTION_TP_INTERPACKET_MS. Status: J1939_ERR_INVALID_ARGUMENT (checked first, even before the handle)
 * for a null data pointer, a priority above 7 or a length above 117440505, and for a message the channel
 * refuses (a length of 9 or more with J1939_OPTION_TP_PASSTHROUGH on; a length above the channel's
 * J1939_OPTION_MAX_MESSAGE_SIZE; more than 1785 bytes to the global address); J1939_ERR_HANDLE when the
 * channel is not open, for 9 bytes or more when no address of the channel is claimed, or when the
 * source address is not one of the channel's claimed addresses; J1939_ERR_BUSY when another
 * client is sending a multi-frame message from the same source address; J1939_ERR_FAILED when the CAN
 * driver refused the frame. A tagged message of up to 8 bytes whose frame the driver refused is reported
 * twice: by J1939_ERR_FAILED here and by a transmit error event with its tag (tx callback), so count such a
 * failure once.
 * Flow control: the outcome of a tagged message of up to 8 bytes goes to the application's event queue
 * from the writing thread itself, in the order of its writes, and each such frame comes back to the
 * read thread of its CAN channel as a local echo. A thread that writes tagged frames faster than the read
 * thread takes those echoes waits in j1939_write, once the read thread is 2500 echoes behind (of the tagged
 * frames of all the process's channels on that CAN channel), until it is back at 1000, so that the CAN
 * driver's receive buffer never overruns however fast the application writes. The
 * wait lasts at most half a second: if the read thread has not caught up by then (it is stuck), the write
 * returns, this is logged once, and later writes do not wait until it has caught up. Untagged writes,
 * multi-frame messages and the library's own threads never wait. */
NEMBRA_API int32_t j1939_write(uint32_t handle, j1939_message message);

/* Starts claiming `address` for a client with the 64-bit J1939 NAME `name` on an open channel and returns
 * at once; the result arrives later at the address callback, or as J1939_ERR_ADDRESS_LOST from j1939_read
 * when the address cannot be claimed. An uncontested claim succeeds 250 ms after its Address Claimed frame
 * went on the bus, so later than 250 ms after the call when the frame had to wait for the bus.
 * J1939_ERR_FAILED when the channel is not open or the claim is refused. */
NEMBRA_API int32_t j1939_claim_address(uint32_t handle, uint8_t address, uint64_t name);

/* Withdraws this channel's claim of `address`. J1939_ERR_FAILED when the channel is not open or the claim
 * cannot be withdrawn. */
NEMBRA_API int32_t j1939_remove_address_claim(uint32_t handle, uint8_t address);

/* Switches the process to an address table shared with other processes on this machine: from then on every
 * new channel takes its handle from a counter that all these processes share, so handles never repeat
 * between them, and keeps its address claims in the shared table, at most 16 claims for all processes
 * together (j1939_claim_address fails beyond, and for an address the channel already claims). Processes
 * whose channels share one CAN channel then act on the bus as one set of nodes: several of them may claim
 * one address, and the one with the lowest NAME (of those that did not lose the address) claims, defends
 * and answers for it on the bus and answers connection-mode transfers to it, while the others hold it
 * silently, receive what is sent to it and report it claimed after the usual 250 ms; when that one releases
 * the address, the next takes over and its claim goes out. Multi-frame transfers from one address are
 * coordinated too: while one process sends a connection-mode (or broadcast) transfer from an address,
 * another's j1939_write of the same kind from it gets J1939_ERR_BUSY. What a process that ended without
 * releasing left in the table is freed by the next process that uses the table. Allowed only once and only
 * before the first channel is created: J1939_ERR_FAILED otherwise, and nothing changes. J1939_ERR_FAILED
 * (with the reason in the log) also when the table cannot be created or attached, for instance because a
 * table of another layout exists under the name; the process then goes on with its own handles.
 *
 * The table is a named shared-memory segment, "NEMBRA_SHARED_AC_TABLE" unless the environment variable
 * NEMBRA_SHARED_TABLE names another (letters, digits, '_', '-', '.'; at most 200 characters), so that
 * separate groups of processes can keep separate tables. Its two locks are named after it with the
 * suffixes "_LOCK" and "_ALLOCK": on Linux files in /run/lock when it is writable by every user and owned
 * by root (mode 1777, as Debian sets it up), else in /tmp, whatever TMPDIR says; on Windows named mutexes.
 * The first process creates the segment; it lasts until the last process using it ends. On Linux a process
 * that ends without returning from main (killed, or _exit) leaves the segment behind, and later processes
 * attach to it with the counter where it stood. 32-bit and 64-bit Linux processes share one table. */
NEMBRA_API int32_t j1939_configure_shared_address_table(void);

/* Reads a channel option (the J1939_OPTION_* ids above). */
NEMBRA_API j1939_option_result j1939_get_channel_option(uint32_t handle, uint32_t option);

/* Writes a channel option (the J1939_OPTION_* ids above). J1939_ERR_INVALID_ARGUMENT for an unknown option
 * or a value out of its range. */
NEMBRA_API int32_t j1939_set_channel_option(uint32_t handle, uint32_t option, uint32_t value);

/* Starts logging: every later line of level error, warning or info goes to standard output and is appended
 * to the file "nembra.log" in the current working directory (created when missing). Each line holds the UTC
 * time (RFC 3339 with milliseconds), the level, the module and the text. J1939_ERR_FAILED when the file
 * cannot be opened or logging was started before (the first log stays in use). Lines that frames from the
 * bus cause (a malformed frame, an answered request) are written once a second per text; their repeats in
 * that second follow later as one line, the text and " ... repeated N times". Example line:
 *   2026-12-07T09:16:48.123Z [INFO][nembra] Logging started */
NEMBRA_API int32_t j1939_start_log(void);

/*
 * Extension beyond the thirteen functions above.
 */

/* Where a claim stands, returned by j1939_get_claimed_address. */
typedef struct j1939_address_result {
    int32_t status;
    uint8_t address;     /* the address held, or being claimed while claimed is 0; 0 on failure */
    uint8_t claimed;     /* 1: the address is held; 0: its claim is still inside the 250 ms window */
    uint8_t reserved[2]; /* padding, always 0 */
} j1939_address_result;

/* The address this channel's claim for the NAME `name` holds now: the way for a program that reads with
 * j1939_read (which reports losses only) to learn where a Commanded Address or a self-configured address
 * moved the claim. An address held wins over one still being claimed. J1939_ERR_ADDRESS_LOST when the NAME
 * has no claim on this channel that holds or may still hold an address (never claimed, withdrawn, or
 * Cannot Claim), J1939_ERR_FAILED when the channel is not open, J1939_ERR_HANDLE for an unknown handle. */
NEMBRA_API j1939_address_result j1939_get_claimed_address(uint32_t handle, uint64_t name);

#ifdef __cplusplus
}
#endif

#endif /* NEMBRA_H */
