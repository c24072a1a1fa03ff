/*
 * Minimal polling receiver: claims a source address on CAN channel 0 and prints every message it reads
 * with j1939_read for 10 seconds (or the number of seconds given as the first argument).
 *
 * Run it next to nembra_example_sender, which sends on channel 1 of the same (virtual) bus. Timestamps are
 * the CAN driver's, in microseconds.
 */
#include <stdio.h>
#include <stdlib.h>

#include "example_time.h"
#include "nembra.h"

#define CAN_CHANNEL 0
#define MY_ADDRESS 0x81
#define MY_NAME 0x00A00000003E8001ull /* function 160, manufacturer 1, identity 0x8001 */

int main(int argc, char** argv) {
    const uint64_t seconds = argc > 1 ? strtoul(argv[1], NULL, 10) : 10;

    j1939_create_result created = j1939_create_channel(CAN_CHANNEL, 1 /* accept virtual */, 250000);
    if (created.status != J1939_OK) {
        fprintf(stderr, "cannot create a channel on CAN channel %d: %d\n", CAN_CHANNEL, (int)created.status);
        return 1;
    }
    const uint32_t channel = created.handle;
    /* No callbacks registered: events wait for j1939_read. */
    if (j1939_open_channel(channel) != J1939_OK ||
        j1939_claim_address(channel, MY_ADDRESS, MY_NAME) != J1939_OK) {
        fprintf(stderr, "cannot open the channel or claim address 0x%02X\n", MY_ADDRESS);
        j1939_destroy_channel(channel);
        return 1;
    }

    const uint64_t end = now_ms() + seconds * 1000u;
    int status = 0;
    for (uint64_t now = now_ms(); now < end; now = now_ms()) {
        uint8_t data[1785];
        j1939_read_result read = j1939_read(channel, data, sizeof data, (int32_t)(end - now));
        if (read.status == J1939_OK) {
            printf("%12llu us  PGN 0x%05X  priority %u  from 0x%02X to 0x%02X  %u bytes:",
                   (unsigned long long)read.timestamp, (unsigned)read.id.pgn, read.id.priority,
                   read.id.source, read.id.destination, (unsigned)read.length);
            for (uint32_t i = 0; i < read.length && i < 16; ++i) printf(" %02X", data[i]);
            printf(read.length > 16 ? " ...\n" : "\n");
        } else if (read.status == J1939_ERR_ADDRESS_LOST) {
            printf("address 0x%02X lost to a NAME of higher priority\n", MY_ADDRESS);
        } else if (read.status == J1939_ERR_RECEIVE) {
            printf("receive error (PGN 0x%05X)\n", (unsigned)read.id.pgn);
        } else if (read.status != J1939_ERR_TIMEOUT && read.status != J1939_ERR_BUFFER_TOO_SMALL) {
            fprintf(stderr, "j1939_read failed: %d\n", (int)read.status);
            status = 1;
            break;
        }
    }

    j1939_close_channel(channel); /* also withdraws the address claim */
    j1939_destroy_channel(channel);
    return status;
}
