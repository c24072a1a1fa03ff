/*
 * nembra demo: J1939 address claiming, a periodic broadcast and long messages on a virtual CAN bus.
 *
 * Four nodes share one virtual bus at 250 kbit/s, each on a virtual CAN channel of its own:
 *
 *   engine #1        CAN channel 0  claims 0x00, reads its events by polling (j1939_read)
 *   diagnostic tool  CAN channel 1  claims 0xF9, receives everything through callbacks
 *   challenger       CAN channel 2  wants 0x00 with a NAME of lower priority: refused
 *   engine #2        CAN channel 3  wants 0x00 with a NAME of higher priority: takes it over
 *
 * The engine that holds address 0x00 broadcasts EEC1 (PGN 61444, 0xF004) every 100 ms; the tool decodes the
 * engine speed (SPN 190, bytes 4-5, 0.125 rpm/bit) and reports every Address Claimed it sees.
 *
 * Messages longer than 8 bytes travel by the transport protocol. Engine #2 broadcasts its active trouble
 * codes (DM1, PGN 65226, 0xFECA) by BAM, and the tool decodes them; then the tool requests (PGN 0xEA00) a
 * 1785-byte data block (proprietary A, PGN 0xEF00) from engine #2, which answers by RTS/CTS, and the tool
 * checks every byte of it.
 */
#include <stdatomic.h>
#include <stdio.h>

#include "example_time.h"
#include "nembra.h"

#define BIT_RATE 250000
#define PGN_EEC1 0xF004u
#define PGN_ADDRESS_CLAIMED 0xEE00u
#define NULL_ADDRESS 254 /* source address of a Cannot Claim */
#define TICK_MS 100      /* EEC1 repetition rate in this demo */
#define PGN_DM1 0xFECAu
#define PGN_REQUEST 0xEA00u
#define PGN_BLOCK 0xEF00u /* proprietary A: destination specific, so it goes by RTS/CTS */
#define BLOCK_SIZE 1785   /* the longest message the transport protocol carries */
#define BAM_SPACING_MS 10 /* between the packets of a broadcast; the default is 50 */
#define TAG_DM1 1         /* transmit tags of engine #2's long messages */
#define TAG_BLOCK 2

enum claim { CLAIM_NONE, CLAIM_PENDING, CLAIM_HELD, CLAIM_LOST };

typedef struct node {
    const char* label;
    int32_t can_channel;
    uint8_t address;
    uint64_t name;
    int polling;         /* 1: events are read with j1939_read; 0: callbacks */
    uint32_t handle;     /* 0 while the node has no channel */
    uint64_t claimed_at; /* when the claim was started (ms) */
    atomic_int claim;    /* enum claim */
    double rpm;          /* engines only: the speed it reports */
} node;

/* A J1939 NAME from the fields that tell these nodes apart (the other fields are 0). The lower the
 * 64-bit value, the higher the priority when two NAMEs contend for one address. */
static uint64_t make_name(unsigned industry_group, unsigned function, unsigned manufacturer,
                          unsigned identity) {
    return (uint64_t)(industry_group & 7u) << 60 | (uint64_t)(function & 0xFFu) << 40 |
           (uint64_t)(manufacturer & 0x7FFu) << 21 | (uint64_t)(identity & 0x1FFFFFu);
}

static node engine1 = {"engine #1", 0, 0x00, 0, 1, 0, 0, CLAIM_NONE, 800.0}; /* ramps up to 1200 rpm */
static node tool = {"diagnostic tool", 1, 0xF9, 0, 0, 0, 0, CLAIM_NONE, 0.0};
static node challenger = {"challenger", 2, 0x00, 0, 1, 0, 0, CLAIM_NONE, 0.0};
static node engine2 = {"engine #2", 3, 0x00, 0, 0, 0, 0, CLAIM_NONE, 1500.0};

static uint64_t start_ms;
/* What the tool saw, kept by its callbacks. */
static atomic_int eec1_received, eec1_from_engine1, eec1_from_engine2, cannot_claims_seen;
static atomic_int dm1_codes_decoded = -1, block_bytes_right = -1;
/* What engine #2 saw of its long messages: transfers confirmed, and the time the tool asked for the block. */
static atomic_int engine2_confirmed;
static uint64_t block_requested_at;

/* The trouble codes engine #2 reports: suspect parameter number (SPN), failure mode (FMI), occurrences. */
typedef struct trouble_code {
    uint32_t spn;
    uint8_t fmi;
    uint8_t occurrences;
} trouble_code;
static const trouble_code engine2_codes[] = {
    {110, 0, 3},  /* engine coolant temperature: above normal, most severe */
    {100, 1, 1},  /* engine oil pressure: below normal, most severe */
    {94, 18, 4},  /* fuel delivery pressure: below normal, moderately severe */
    {190, 2, 7},  /* engine speed: erratic */
    {639, 9, 2},  /* J1939 network #1: abnormal update rate */
    {3251, 16, 5} /* particulate filter differential pressure: above normal, moderately severe */
};
#define CODES (int)(sizeof engine2_codes / sizeof engine2_codes[0])

/* Byte `i` of the data block: a pattern in which every packet of 7 bytes differs from its neighbours. */
static uint8_t block_byte(uint32_t i) {
    return (uint8_t)(i * 7u + i / 255u);
}

static void say(const char* who, const char* what) {
    printf("%6llu ms  [%s] %s\n", (unsigned long long)(now_ms() - start_ms), who, what);
}

static uint64_t name_of(const uint8_t* data) {
    uint64_t name = 0;
    for (int i = 7; i >= 0; --i) name = name << 8 | data[i];
    return name;
}

/* ---- The diagnostic tool: callbacks, run on the library's notifier thread of its channel ---- */

/* DM1: lamp status in bytes 1-2, then 4 bytes per trouble code: SPN bits 0-7, bits 8-15, bits 16-18 in the
 * top of the third byte with the FMI in its low 5 bits, then the occurrence count in the low 7 bits. */
static void tool_decode_dm1(const uint8_t* data, uint32_t length) {
    char line[160];
    int matching = 0;
    const int codes = (int)(length - 2) / 4;
    snprintf(line, sizeof line, "DM1 from 0x00 by BAM, %u bytes: %d trouble codes, amber warning lamp %s",
             (unsigned)length, codes, (data[0] >> 2 & 3) == 1 ? "on" : "off");
    say(tool.label, line);
    for (int n = 0; n < codes; ++n) {
        const uint8_t* code = data + 2 + 4 * n;
        const uint32_t spn = code[0] | (uint32_t)code[1] << 8 | (uint32_t)(code[2] >> 5) << 16;
        const unsigned fmi = code[2] & 0x1Fu, occurrences = code[3] & 0x7Fu;
        snprintf(line, sizeof line, "  SPN %u FMI %u, %u occurrences", (unsigned)spn, fmi, occurrences);
        say(tool.label, line);
        if (n < CODES && spn == engine2_codes[n].spn && fmi == engine2_codes[n].fmi &&
            occurrences == engine2_codes[n].occurrences)
            ++matching;
    }
    atomic_store(&dm1_codes_decoded, codes == CODES ? matching : 0);
}

static void tool_check_block(const uint8_t* data, uint32_t length) {
    char line[160];
    uint32_t right = 0;
    for (uint32_t i = 0; i < length; ++i) right += data[i] == block_byte(i);
    snprintf(line, sizeof line, "data block from 0x00 by RTS/CTS, %u bytes, %llu ms after the request: %s",
             (unsigned)length, (unsigned long long)(now_ms() - block_requested_at),
             length == BLOCK_SIZE && right == length ? "every byte as expected" : "CORRUPTED");
    say(tool.label, line);
    atomic_store(&block_bytes_right, length == BLOCK_SIZE ? (int)right : 0);
}

static void tool_on_message(uint32_t handle, void* context, j1939_id id, uint64_t timestamp,
                            const uint8_t* data, uint32_t length, uint32_t error) {
    char line[160];
    (void)handle;
    (void)context;
    (void)timestamp;
    if (error) return;
    if (id.pgn == PGN_ADDRESS_CLAIMED && length == 8) {
        const uint64_t name = name_of(data);
        if (id.source == NULL_ADDRESS) {
            atomic_fetch_add(&cannot_claims_seen, 1);
            snprintf(line, sizeof line, "Cannot Claim from NAME %016llX: that controller has no address now",
                     (unsigned long long)name);
        } else {
            snprintf(line, sizeof line, "Address Claimed: 0x%02X by NAME %016llX", id.source,
                     (unsigned long long)name);
        }
        say(tool.label, line);
    } else if (id.pgn == PGN_DM1 && id.source == 0x00 && length >= 2) {
        tool_decode_dm1(data, length);
    } else if (id.pgn == PGN_BLOCK && id.source == 0x00) {
        tool_check_block(data, length);
    } else if (id.pgn == PGN_EEC1 && id.source == 0x00 && length == 8) {
        const double rpm = (data[3] | data[4] << 8) * 0.125;
        /* Engine #2 runs at 1500 rpm, a speed engine #1 never reaches. */
        atomic_fetch_add(rpm == engine2.rpm ? &eec1_from_engine2 : &eec1_from_engine1, 1);
        if (atomic_fetch_add(&eec1_received, 1) % 5 ==
            0) { /* every fifth message, to keep the output short */
            snprintf(line, sizeof line, "EEC1 from 0x00: engine speed %.1f rpm", rpm);
            say(tool.label, line);
        }
    }
}

/* ---- Engine #2: callbacks ---- */

/* Answers a Request (PGN 0xEA00; bytes 1-3 name the PGN asked for) for the data block, by RTS/CTS to the
 * node that asked. Callbacks may call into the library; the write returns at once. */
static void engine_on_message(uint32_t handle, void* context, j1939_id id, uint64_t timestamp,
                              const uint8_t* data, uint32_t length, uint32_t error) {
    static uint8_t block[BLOCK_SIZE];
    char line[120];
    (void)context;
    (void)timestamp;
    if (error || id.pgn != PGN_REQUEST || id.destination != engine2.address || length != 3) return;
    if ((data[0] | (uint32_t)data[1] << 8 | (uint32_t)data[2] << 16) != PGN_BLOCK) return;
    for (uint32_t i = 0; i < BLOCK_SIZE; ++i) block[i] = block_byte(i);
    j1939_message answer = {{PGN_BLOCK, 6, engine2.address, id.source, 0}, block, BLOCK_SIZE, TAG_BLOCK};
    snprintf(line, sizeof line, "0x%02X requests the data block: sends %d bytes by RTS/CTS", id.source,
             BLOCK_SIZE);
    say(engine2.label, line);
    const int32_t status = j1939_write(handle, answer);
    if (status != J1939_OK) {
        snprintf(line, sizeof line, "cannot send the data block: %d", (int)status);
        say(engine2.label, line);
    }
}

/* The end of a long transfer: by BAM when its last packet went out, by RTS/CTS when the receiver
 * acknowledged the whole message. */
static void engine_on_transmit(uint32_t handle, void* context, uint32_t tx_tag, j1939_id id,
                               uint64_t timestamp, uint32_t error) {
    (void)handle;
    (void)context;
    (void)id;
    (void)timestamp;
    if (tx_tag == TAG_DM1)
        say(engine2.label, error ? "DM1 broadcast FAILED" : "DM1 broadcast complete");
    else if (tx_tag == TAG_BLOCK)
        say(engine2.label, error ? "data block transfer FAILED" : "data block acknowledged by the tool");
    if (!error) atomic_fetch_add(&engine2_confirmed, 1);
}

/* Address results of the callback nodes (the tool and engine #2); `context` is the node. */
static void on_address(uint32_t handle, void* context, uint8_t address, uint8_t claimed) {
    node* self = (node*)context;
    char line[96];
    (void)handle;
    atomic_store(&self->claim, claimed ? CLAIM_HELD : CLAIM_LOST);
    snprintf(line, sizeof line, claimed ? "address 0x%02X claimed" : "address 0x%02X cannot be claimed",
             address);
    say(self->label, line);
}

/* ---- Nodes ---- */

static int open_node(node* n) {
    j1939_create_result created = j1939_create_channel(n->can_channel, 1 /* accept virtual */, BIT_RATE);
    if (created.status != J1939_OK) return 0;
    n->handle = created.handle;
    if (n->polling) {
        /* Frames this node sends itself are of no interest to it. */
        j1939_set_channel_option(n->handle, J1939_OPTION_TX_ECHO, 0);
    } else {
        j1939_register_callbacks(n->handle, n, n == &tool ? tool_on_message : engine_on_message,
                                 n == &engine2 ? engine_on_transmit : NULL, on_address);
    }
    return j1939_open_channel(n->handle) == J1939_OK;
}

static int claim(node* n) {
    char line[96];
    snprintf(line, sizeof line, "claims address 0x%02X with NAME %016llX", n->address,
             (unsigned long long)n->name);
    say(n->label, line);
    n->claimed_at = now_ms();
    atomic_store(&n->claim, CLAIM_PENDING);
    return j1939_claim_address(n->handle, n->address, n->name) == J1939_OK;
}

/* A polling node learns of a lost claim from j1939_read (J1939_ERR_ADDRESS_LOST); successful claims are
 * not reported there, so it takes its address as held once the 250 ms contention window (plus a margin)
 * has passed quietly. */
static void poll(node* n) {
    char line[120];
    uint8_t data[8];
    for (;;) {
        j1939_read_result read = j1939_read(n->handle, data, sizeof data, 0);
        if (read.status == J1939_ERR_TIMEOUT) break;
        if (read.status == J1939_ERR_ADDRESS_LOST) {
            const int held = atomic_exchange(&n->claim, CLAIM_LOST) == CLAIM_HELD;
            snprintf(line, sizeof line,
                     held ? "lost address 0x%02X to a NAME of higher priority; stops broadcasting"
                          : "cannot claim address 0x%02X: the holder's NAME has higher priority",
                     n->address);
            say(n->label, line);
        } else if (read.status == J1939_OK && read.id.pgn == PGN_ADDRESS_CLAIMED && read.length == 8 &&
                   n == &challenger && read.id.source == n->address) {
            snprintf(line, sizeof line, "read Address Claimed for 0x%02X from NAME %016llX", read.id.source,
                     (unsigned long long)name_of(data));
            say(n->label, line);
        } else if (read.status != J1939_OK && read.status != J1939_ERR_BUFFER_TOO_SMALL) {
            break;
        }
    }
    if (atomic_load(&n->claim) == CLAIM_PENDING && now_ms() - n->claimed_at >= 300) {
        atomic_store(&n->claim, CLAIM_HELD);
        snprintf(line, sizeof line, "no contention within 250 ms: address 0x%02X is ours", n->address);
        say(n->label, line);
    }
}

static void send_eec1(node* engine) {
    const uint16_t raw = (uint16_t)(engine->rpm / 0.125);
    /* SPN 190 engine speed in bytes 4-5; 0xFF marks the parameters this demo does not report. */
    const uint8_t data[8] = {0xFF, 0xFF, 0xFF, (uint8_t)(raw & 0xFF), (uint8_t)(raw >> 8), 0xFF, 0xFF, 0xFF};
    j1939_message message = {{PGN_EEC1, 3, engine->address, 255, 0}, data, sizeof data, 0};
    j1939_write(engine->handle, message);
}

/* Engine #2's DM1: lamp status (amber warning lamp on), then its trouble codes. */
static int send_dm1(void) {
    uint8_t data[2 + 4 * CODES];
    data[0] = 0x04; /* bits 3-2: amber warning lamp on; the other lamps off */
    data[1] = 0xFF;
    for (int n = 0; n < CODES; ++n) {
        const trouble_code* code = &engine2_codes[n];
        data[2 + 4 * n] = (uint8_t)(code->spn & 0xFF);
        data[3 + 4 * n] = (uint8_t)(code->spn >> 8 & 0xFF);
        data[4 + 4 * n] = (uint8_t)((code->spn >> 16 & 7) << 5 | code->fmi);
        data[5 + 4 * n] = code->occurrences; /* conversion method bit 0 */
    }
    j1939_message message = {{PGN_DM1, 6, engine2.address, 255, 0}, data, sizeof data, TAG_DM1};
    const int32_t status = j1939_write(engine2.handle, message);
    if (status != J1939_OK) {
        char line[64];
        snprintf(line, sizeof line, "cannot send DM1: %d", (int)status);
        say(engine2.label, line);
    }
    return status == J1939_OK;
}

/* The tool's Request for the data block: the requested PGN in 3 bytes, low byte first. */
static int request_block(void) {
    const uint8_t data[3] = {PGN_BLOCK & 0xFF, PGN_BLOCK >> 8 & 0xFF, PGN_BLOCK >> 16 & 0xFF};
    j1939_message message = {{PGN_REQUEST, 6, tool.address, engine2.address, 0}, data, sizeof data, 0};
    block_requested_at = now_ms();
    return j1939_write(tool.handle, message) == J1939_OK;
}

/* Runs the bus for up to `ms` milliseconds, or until `done` says so: every tick the polling nodes read their
 * events and the engine that holds 0x00 broadcasts EEC1. */
static int run(uint32_t ms, int (*done)(void)) {
    const uint64_t end = now_ms() + ms;
    while (now_ms() < end) {
        if (engine1.handle) poll(&engine1);
        if (challenger.handle) poll(&challenger);
        if (atomic_load(&engine1.claim) == CLAIM_HELD) {
            send_eec1(&engine1);
            if (engine1.rpm < 1200.0) engine1.rpm += 25.0;
        }
        if (atomic_load(&engine2.claim) == CLAIM_HELD) send_eec1(&engine2);
        if (done && done()) return 1;
        sleep_ms(TICK_MS);
    }
    return done == NULL;
}

static int first_claims_done(void) {
    return atomic_load(&tool.claim) == CLAIM_HELD && atomic_load(&engine1.claim) == CLAIM_HELD;
}
static int challenger_refused(void) {
    return atomic_load(&challenger.claim) == CLAIM_LOST;
}
static int dm1_decoded(void) {
    return atomic_load(&dm1_codes_decoded) >= 0;
}
static int block_checked(void) {
    return atomic_load(&block_bytes_right) >= 0 && atomic_load(&engine2_confirmed) >= 2;
}
static int takeover_done(void) {
    return atomic_load(&engine2.claim) == CLAIM_HELD && atomic_load(&engine1.claim) == CLAIM_LOST &&
           atomic_load(&cannot_claims_seen) > 0;
}

static void step(const char* title) {
    printf("\n%s\n", title);
}

static int check(int ok, const char* what) {
    printf("  %-62s %s\n", what, ok ? "yes" : "NO");
    return ok;
}

int main(void) {
    node* nodes[] = {&engine1, &tool, &challenger, &engine2};
    int ok = 1;

    engine1.name = make_name(1, 0 /* engine */, 0x123, 0x01000);
    tool.name = make_name(1, 129 /* off-board diagnostic-service tool */, 0x0A5, 0x00042);
    challenger.name = make_name(1, 0 /* engine */, 0x123, 0x02000); /* higher value: lower priority */
    engine2.name = make_name(1, 0 /* engine */, 0x123, 0x00500);    /* lower value: higher priority */

    start_ms = now_ms();
    printf("nembra demo: J1939 address claim and EEC1 broadcast on a virtual CAN bus at %d kbit/s\n",
           BIT_RATE / 1000);

    step("1. Engine #1 and the diagnostic tool go on the bus and claim their addresses");
    if (!open_node(&engine1) || !open_node(&tool)) {
        fprintf(stderr,
                "cannot open the virtual CAN channels; is the virtual driver beside the nembra library?\n");
        return 1;
    }
    ok &= claim(&tool) && claim(&engine1);
    ok &= run(2000, first_claims_done);

    step("2. Engine #1 broadcasts EEC1 every 100 ms; the tool decodes the engine speed");
    run(1000, NULL);

    step("3. A challenger with a NAME of lower priority tries to take address 0x00");
    ok &= open_node(&challenger) && claim(&challenger);
    ok &= run(2000, challenger_refused);
    run(300, NULL);

    step("4. Engine #2 with a NAME of higher priority claims address 0x00");
    ok &= open_node(&engine2) && claim(&engine2);
    ok &= run(2000, takeover_done);
    run(800, NULL);

    step("5. Engine #2 broadcasts its active trouble codes (DM1, 26 bytes) by BAM; the tool decodes them");
    {
        char line[120];
        ok &= j1939_set_channel_option(engine2.handle, J1939_OPTION_TP_INTERPACKET_MS, BAM_SPACING_MS) ==
              J1939_OK;
        snprintf(line, sizeof line,
                 "sets the BAM packet spacing to %d ms (option J1939_OPTION_TP_INTERPACKET_MS; default 50)",
                 BAM_SPACING_MS);
        say(engine2.label, line);
    }
    ok &= send_dm1();
    ok &= run(2000, dm1_decoded);

    step("6. The tool requests engine #2's 1785-byte data block, which comes by RTS/CTS");
    ok &= request_block();
    ok &= run(3000, block_checked);

    step("7. Every node leaves the bus (closing a channel withdraws its address claims)");
    for (int i = 0; i < 4; ++i) {
        if (nodes[i]->handle == 0) continue;
        j1939_close_channel(nodes[i]->handle);
        j1939_destroy_channel(nodes[i]->handle);
    }

    printf("\nWhat happened:\n");
    ok &= check(atomic_load(&tool.claim) == CLAIM_HELD, "the tool holds 0xF9");
    ok &= check(atomic_load(&eec1_from_engine1) >= 5, "the tool decoded EEC1 from engine #1");
    ok &=
        check(atomic_load(&challenger.claim) == CLAIM_LOST, "engine #1 defended 0x00 against the challenger");
    ok &= check(atomic_load(&engine1.claim) == CLAIM_LOST && atomic_load(&cannot_claims_seen) > 0,
                "engine #1 gave 0x00 up to engine #2 and sent Cannot Claim");
    ok &= check(atomic_load(&engine2.claim) == CLAIM_HELD && atomic_load(&eec1_from_engine2) >= 3,
                "engine #2 holds 0x00 and broadcasts EEC1");
    ok &= check(atomic_load(&dm1_codes_decoded) == CODES,
                "the tool decoded all 6 trouble codes of the DM1 (BAM)");
    ok &= check(atomic_load(&block_bytes_right) == BLOCK_SIZE,
                "the tool got all 1785 bytes of the data block right (RTS/CTS)");
    ok &= check(atomic_load(&engine2_confirmed) == 2, "engine #2 saw both long messages confirmed");
    printf("%s (%llu ms)\n", ok ? "demo finished" : "demo FAILED", (unsigned long long)(now_ms() - start_ms));
    return ok ? 0 : 1;
}
