/*
 * Minimal callback receiver: claims a source address on CAN channel 2 and prints, from the library's
 * notifier thread, every message received during 10 seconds (or the number of seconds given as the first
 * argument).
 *
 * Run it next to nembra_example_sender, which sends on channel 1 of the same (virtual) bus. Timestamps are
 * the CAN driver's, in microseconds.
 */
#include <stdio.h>
#include <stdlib.h>

#include "example_time.h"
#include "nembra.h"

#define CAN_CHANNEL 2
#define MY_ADDRESS 0x82
#define MY_NAME 0x00A00000003E8002ull /* function 160, manufacturer 1, identity 0x1E8002 */

/* Runs on the notifier thread; `data` is valid only during the call. */
static void on_message(uint32_t handle, void* context, j1939_id id, uint64_t timestamp, const uint8_t* data,
                       uint32_t length, uint32_t error) {
    (void)handle;
    (void)context;
    if (error) {
        printf("receive error (PGN 0x%05X)\n", (unsigned)id.pgn);
        return;
    }
    printf(
        "%12llu us  PGN 0x%05X  priority %u  from 0x%02X to 0x%02X  %u bytes:", (unsigned long long)timestamp,
        (unsigned)id.pgn, id.priority, id.source, id.destination, (unsigned)length);
    for (uint32_t i = 0; i < length && i < 16; ++i) printf(" %02X", data[i]);
    printf(length > 16 ? " ...\n" : "\n");
}

static void on_address(uint32_t handle, void* context, uint8_t address, uint8_t claimed) {
    (void)handle;
    (void)context;
    printf(claimed ? "address 0x%02X claimed\n" : "address 0x%02X cannot be claimed\n", address);
}

int main(int argc, char** argv) {
    const uint32_t seconds = argc > 1 ? (uint32_t)strtoul(argv[1], NULL, 10) : 10;

    j1939_create_result created = j1939_create_channel(CAN_CHANNEL, 1 /* accept virtual */, 250000);
    if (created.status != J1939_OK) {
        fprintf(stderr, "cannot create a channel on CAN channel %d: %d\n", CAN_CHANNEL, (int)created.status);
        return 1;
    }
    const uint32_t channel = created.handle;
    /* Callbacks are registered before the channel is opened. */
    j1939_register_callbacks(channel, NULL, on_message, NULL, on_address);
    if (j1939_open_channel(channel) != J1939_OK ||
        j1939_claim_address(channel, MY_ADDRESS, MY_NAME) != J1939_OK) {
        fprintf(stderr, "cannot open the channel or claim address 0x%02X\n", MY_ADDRESS);
        j1939_destroy_channel(channel);
        return 1;
    }

    sleep_ms(seconds * 1000u); /* the callbacks do the work meanwhile */

    j1939_close_channel(channel); /* waits for the callbacks of events already queued */
    j1939_destroy_channel(channel);
    return 0;
}
