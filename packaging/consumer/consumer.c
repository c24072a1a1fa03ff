/*
 * A program built against an installed nembra, the way its users build theirs. It starts the log (in the
 * working directory), creates two J1939 channels on CAN channels 0 and 1 of whatever CAN driver the library
 * loads, claims an address on the first and broadcasts 100 bytes from it (a BAM transfer); the second must
 * receive them intact. Exit 0 when it did; 1, with the step that failed on standard error, otherwise.
 */
#include <stdio.h>
#include <string.h>

#include "nembra.h"

#define PGN 0xFECAu
#define SENDER 0x80u
#define SENDER_NAME 0x00A00000003E8001ull
#define LENGTH 100u
#define WAIT_MS 50
/* At most 200 reads of up to 50 ms, ten seconds, for the claim and for the message. */
#define MAX_WAITS 200

static int failed(const char* step, int32_t status) {
    fprintf(stderr, "consumer: %s failed with status %d\n", step, (int)status);
    return 1;
}

/* Creates and opens a channel on `can_channel`; 0 when that failed. */
static uint32_t open_channel(int32_t can_channel) {
    j1939_create_result created = j1939_create_channel(can_channel, 1, 250000);
    if (created.status != J1939_OK) {
        failed("j1939_create_channel", created.status);
        return 0;
    }
    int32_t status = j1939_open_channel(created.handle);
    if (status != J1939_OK) {
        failed("j1939_open_channel", status);
        j1939_destroy_channel(created.handle);
        return 0;
    }
    return created.handle;
}

static int run(uint32_t sender, uint32_t receiver) {
    uint8_t data[LENGTH];
    uint8_t received[LENGTH];
    for (uint32_t i = 0; i < LENGTH; ++i) data[i] = (uint8_t)(i * 7u + 1u);

    int32_t status = j1939_claim_address(sender, SENDER, SENDER_NAME);
    if (status != J1939_OK) return failed("j1939_claim_address", status);

    /* A transfer needs the address claimed, 250 ms after the claim went out: until then the write is
       refused with J1939_ERR_HANDLE. Reading the sender's own events with a timeout passes the time. */
    const j1939_message message = {{PGN, 6, SENDER, 255, 0}, data, LENGTH, 0};
    status = J1939_ERR_HANDLE;
    for (int waits = 0; status == J1939_ERR_HANDLE && waits < MAX_WAITS; ++waits) {
        j1939_read(sender, NULL, 0, WAIT_MS);
        status = j1939_write(sender, message);
    }
    if (status != J1939_OK) return failed("j1939_write", status);

    /* Other events (the sender's Address Claimed) are passed over. */
    for (int reads = 0; reads < MAX_WAITS; ++reads) {
        j1939_read_result result = j1939_read(receiver, received, sizeof received, WAIT_MS);
        if (result.status == J1939_OK && result.id.pgn == PGN && result.id.source == SENDER) {
            if (result.length != LENGTH || memcmp(received, data, LENGTH) != 0) {
                return failed("comparing the received message", J1939_ERR_FAILED);
            }
            printf("consumer: received %u bytes of PGN 0x%05X from 0x%02X\n", (unsigned)result.length,
                   (unsigned)result.id.pgn, (unsigned)result.id.source);
            return 0;
        }
    }
    return failed("waiting for the message", J1939_ERR_TIMEOUT);
}

int main(void) {
    if (j1939_start_log() != J1939_OK) return failed("j1939_start_log", J1939_ERR_FAILED);
    uint32_t sender = open_channel(0);
    if (sender == 0) return 1;
    uint32_t receiver = open_channel(1);
    if (receiver == 0) {
        j1939_destroy_channel(sender);
        return 1;
    }
    int outcome = run(sender, receiver);
    j1939_destroy_channel(receiver);
    j1939_destroy_channel(sender);
    return outcome;
}
