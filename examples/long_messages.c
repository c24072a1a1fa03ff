/*
 * Long messages (9 to 1785 bytes) go by the transport protocol; j1939_write picks the mode by destination:
 *   destination 255 (global)  broadcast (BAM): the packets follow each other at a fixed spacing, nobody
 *                             answers, every node receives the message
 *   any other destination     connection mode (RTS/CTS): the receiver asks for the packets and
 *                             acknowledges the whole message
 * Either way the receiver gets the whole message as one, and a transmit tag reports the end of the transfer.
 *
 * This program puts two nodes on the (virtual) bus: a sender on CAN channel 1 and a receiver on CAN channel
 * 2. Both claim an address, then the sender sends 100 bytes by BAM and 1785 bytes to the receiver by
 * RTS/CTS; the receiver checks every byte. A transfer needs a claimed source address, and the receiver of an
 * RTS/CTS transfer must hold the destination address.
 */
#include <stdatomic.h>
#include <stdio.h>

#include "example_time.h"
#include "nembra.h"

#define SENDER_CHANNEL 1
#define RECEIVER_CHANNEL 2
#define SENDER_ADDRESS 0x80
#define RECEIVER_ADDRESS 0x81
#define PGN_BROADCAST 0xFF10u /* proprietary B: a PDU2 group, always to everyone */
#define PGN_TO_ONE 0xEF00u    /* proprietary A: a PDU1 group, to one destination */
#define BROADCAST_SIZE 100u
#define TO_ONE_SIZE 1785u
#define BAM_SPACING_MS 5 /* between broadcast packets; the default is 50 */

static atomic_int claimed;  /* addresses claimed, of both nodes */
static atomic_int sent;     /* transfers confirmed to the sender */
static atomic_int received; /* messages that arrived with every byte right */

/* The bytes both sides agree on. */
static uint8_t byte_at(uint32_t i, uint32_t pgn) {
    return (uint8_t)(i * 13u + pgn + i / 256u);
}

static void on_address(uint32_t handle, void* context, uint8_t address, uint8_t ok) {
    (void)handle;
    (void)context;
    printf(ok ? "address 0x%02X claimed\n" : "address 0x%02X cannot be claimed\n", address);
    if (ok) atomic_fetch_add(&claimed, 1);
}

/* The sender learns how each transfer ended. */
static void on_transmit(uint32_t handle, void* context, uint32_t tx_tag, j1939_id id, uint64_t timestamp,
                        uint32_t error) {
    (void)handle;
    (void)context;
    (void)timestamp;
    printf("sender: PGN 0x%04X to 0x%02X %s\n", (unsigned)id.pgn, id.destination,
           error ? "FAILED" : (tx_tag == 1 ? "sent" : "acknowledged by the receiver"));
    if (!error) atomic_fetch_add(&sent, 1);
}

/* The receiver gets each long message in one piece; `data` is valid during the call only. */
static void on_message(uint32_t handle, void* context, j1939_id id, uint64_t timestamp, const uint8_t* data,
                       uint32_t length, uint32_t error) {
    uint32_t right = 0;
    (void)handle;
    (void)context;
    (void)timestamp;
    if (error || id.source != SENDER_ADDRESS || (id.pgn != PGN_BROADCAST && id.pgn != PGN_TO_ONE)) return;
    for (uint32_t i = 0; i < length; ++i) right += data[i] == byte_at(i, id.pgn);
    const uint32_t expected = id.pgn == PGN_BROADCAST ? BROADCAST_SIZE : TO_ONE_SIZE;
    printf("receiver: %u bytes by %s, %s\n", (unsigned)length, id.pgn == PGN_BROADCAST ? "BAM" : "RTS/CTS",
           length == expected && right == length ? "every byte right" : "CORRUPTED");
    if (length == expected && right == length) atomic_fetch_add(&received, 1);
}

/* Creates and opens a channel with callbacks and starts claiming an address; 0 on failure. */
static uint32_t start_node(int32_t can_channel, uint8_t address, uint64_t name, j1939_rx_callback rx,
                           j1939_tx_callback tx) {
    j1939_create_result created = j1939_create_channel(can_channel, 1 /* accept virtual */, 250000);
    if (created.status != J1939_OK) return 0;
    j1939_register_callbacks(created.handle, NULL, rx, tx, on_address);
    if (j1939_open_channel(created.handle) != J1939_OK ||
        j1939_claim_address(created.handle, address, name) != J1939_OK) {
        j1939_destroy_channel(created.handle);
        return 0;
    }
    return created.handle;
}

static void send_long(uint32_t channel, uint32_t pgn, uint8_t destination, uint32_t size, uint32_t tag) {
    static uint8_t data[TO_ONE_SIZE];
    for (uint32_t i = 0; i < size; ++i) data[i] = byte_at(i, pgn);
    j1939_message message = {{pgn, 6, SENDER_ADDRESS, destination, 0}, data, size, tag};
    const int32_t status = j1939_write(channel, message); /* copies the data; returns at once */
    if (status != J1939_OK)
        fprintf(stderr, "j1939_write of PGN 0x%04X failed: %d\n", (unsigned)pgn, (int)status);
}

/* Waits up to `timeout_ms` for `*value` to reach `wanted`. */
static int wait_for(atomic_int* value, int wanted, uint32_t timeout_ms) {
    for (uint32_t waited = 0; atomic_load(value) < wanted && waited < timeout_ms; waited += 10) sleep_ms(10);
    return atomic_load(value) >= wanted;
}

int main(void) {
    const uint32_t receiver =
        start_node(RECEIVER_CHANNEL, RECEIVER_ADDRESS, 0x00A00000003E8081ull, on_message, NULL);
    const uint32_t sender =
        start_node(SENDER_CHANNEL, SENDER_ADDRESS, 0x00A00000003E8080ull, NULL, on_transmit);
    int ok = sender != 0 && receiver != 0 && wait_for(&claimed, 2, 2000);
    if (ok) {
        j1939_set_channel_option(sender, J1939_OPTION_TP_INTERPACKET_MS, BAM_SPACING_MS);
        printf("sender: BAM packet spacing %d ms (option J1939_OPTION_TP_INTERPACKET_MS)\n", BAM_SPACING_MS);
        send_long(sender, PGN_BROADCAST, 255, BROADCAST_SIZE, 1);
        send_long(sender, PGN_TO_ONE, RECEIVER_ADDRESS, TO_ONE_SIZE, 2);
        ok = wait_for(&sent, 2, 5000) && wait_for(&received, 2, 5000);
    }
    if (sender) j1939_destroy_channel(sender);
    if (receiver) j1939_destroy_channel(receiver); /* waits for its callbacks to finish */
    printf("%s\n", ok ? "both long messages arrived intact" : "long messages FAILED");
    return ok ? 0 : 1;
}
