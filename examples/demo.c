/*
 * nembra demo: J1939 address claiming and a periodic broadcast on a virtual CAN bus.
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

static void say(const char* who, const char* what) {
    printf("%6llu ms  [%s] %s\n", (unsigned long long)(now_ms() - start_ms), who, what);
}

static uint64_t name_of(const uint8_t* data) {
    uint64_t name = 0;
    for (int i = 7; i >= 0; --i) name = name << 8 | data[i];
    return name;
}

/* ---- The diagnostic tool: callbacks, run on the library's notifier thread of its channel ---- */

static void tool_on_message(uint32_t handle, void* context, j1939_id id, uint64_t timestamp,
                            const uint8_t* data, uint32_t length, uint32_t error) {
    char line[160];
    (void)handle;
    (void)context;
    (void)timestamp;
    if (error || length != 8) return;
    if (id.pgn == PGN_ADDRESS_CLAIMED) {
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
    } else if (id.pgn == PGN_EEC1 && id.source == 0x00) {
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
        j1939_register_callbacks(n->handle, n, n == &tool ? tool_on_message : NULL, NULL, on_address);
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

    step("5. Every node leaves the bus (closing a channel withdraws its address claims)");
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
    printf("%s (%llu ms)\n", ok ? "demo finished" : "demo FAILED", (unsigned long long)(now_ms() - start_ms));
    return ok ? 0 : 1;
}
