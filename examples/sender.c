/*
 * Minimal sender with transmit confirmation: claims a source address on CAN channel 1, waits for the claim
 * to succeed, then sends ten messages of a proprietary parameter group (PGN 0xFF00, proprietary B), each
 * with a transmit tag, and prints the confirmation of each one.
 *
 * As on a real CAN bus, a frame counts as sent only when another node acknowledges it: start
 * nembra_example_polling_receiver or nembra_example_callback_receiver first, or every message is reported
 * as failed.
 */
#include <stdatomic.h>
#include <stdio.h>

#include "example_time.h"
#include "nembra.h"

#define CAN_CHANNEL 1
#define MY_ADDRESS 0x80
#define MY_NAME 0x00A00000003E8000ull /* function 160, manufacturer 1, identity 0x8000 */
#define MESSAGES 10

static atomic_int claim_result = -1; /* -1 pending, 0 refused, 1 claimed */
static atomic_int confirmed = 0;

/* Both callbacks run on the library's notifier thread. */
static void on_address(uint32_t handle, void* context, uint8_t address, uint8_t claimed) {
    (void)handle;
    (void)context;
    (void)address;
    atomic_store(&claim_result, claimed ? 1 : 0);
}

static void on_transmit(uint32_t handle, void* context, uint32_t tx_tag, j1939_id id, uint64_t timestamp,
                        uint32_t error) {
    (void)handle;
    (void)context;
    printf("message %u (PGN 0x%05X) %s, driver time %llu us\n", (unsigned)tx_tag, (unsigned)id.pgn,
           error ? "FAILED" : "sent", (unsigned long long)timestamp);
    if (!error) atomic_fetch_add(&confirmed, 1);
}

/* Waits up to `timeout_ms` for `*value` to reach at least `wanted`; returns the value then. */
static int wait_for(atomic_int* value, int wanted, uint32_t timeout_ms) {
    for (uint32_t waited = 0; atomic_load(value) < wanted && waited < timeout_ms; waited += 10) sleep_ms(10);
    return atomic_load(value);
}

int main(void) {
    j1939_create_result created = j1939_create_channel(CAN_CHANNEL, 1 /* accept virtual */, 250000);
    if (created.status != J1939_OK) {
        fprintf(stderr, "cannot create a channel on CAN channel %d: %d\n", CAN_CHANNEL, (int)created.status);
        return 1;
    }
    const uint32_t channel = created.handle;
    j1939_register_callbacks(channel, NULL, NULL, on_transmit, on_address);
    if (j1939_open_channel(channel) != J1939_OK ||
        j1939_claim_address(channel, MY_ADDRESS, MY_NAME) != J1939_OK) {
        fprintf(stderr, "cannot open the channel or claim address 0x%02X\n", MY_ADDRESS);
        j1939_destroy_channel(channel);
        return 1;
    }
    /* A claim takes 250 ms when nobody contests it. */
    if (wait_for(&claim_result, 0, 2000) != 1) {
        fprintf(stderr, "address 0x%02X could not be claimed\n", MY_ADDRESS);
        j1939_destroy_channel(channel);
        return 1;
    }
    printf("address 0x%02X claimed\n", MY_ADDRESS);

    for (uint32_t n = 1; n <= MESSAGES; ++n) {
        const uint8_t data[8] = {(uint8_t)n, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
        j1939_message message = {{0xFF00, 6, MY_ADDRESS, 255, 0}, data, sizeof data, n /* tx_tag */};
        const int32_t status = j1939_write(channel, message);
        if (status != J1939_OK)
            fprintf(stderr, "j1939_write of message %u failed: %d\n", (unsigned)n, (int)status);
        sleep_ms(100);
    }
    wait_for(&confirmed, MESSAGES, 1000); /* the last confirmations may still be on their way */

    j1939_close_channel(channel);
    j1939_destroy_channel(channel);
    printf("%d of %d messages confirmed\n", atomic_load(&confirmed), MESSAGES);
    return atomic_load(&confirmed) == MESSAGES ? 0 : 1;
}
