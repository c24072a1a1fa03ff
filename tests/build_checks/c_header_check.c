/* Compiled as C11: the public header is a valid C header, its records have the documented layout, and a
 * C program links against the library. */
#include <stddef.h>
#include <stdio.h>

#include "nembra.h"

_Static_assert(sizeof(j1939_id) == 8, "j1939_id is 8 bytes");
_Static_assert(offsetof(j1939_id, pgn) == 0, "pgn at 0");
_Static_assert(offsetof(j1939_id, priority) == 4, "priority at 4");
_Static_assert(offsetof(j1939_id, source) == 5, "source at 5");
_Static_assert(offsetof(j1939_id, destination) == 6, "destination at 6");
_Static_assert(offsetof(j1939_read_result, status) == 0, "status at 0");
_Static_assert(offsetof(j1939_read_result, id) == 4, "id at 4");
#if defined(__i386__)
_Static_assert(sizeof(j1939_read_result) == 24, "24 bytes where 64-bit fields are 4-aligned");
_Static_assert(offsetof(j1939_read_result, timestamp) == 12, "timestamp at 12");
_Static_assert(offsetof(j1939_read_result, length) == 20, "length at 20");
#else
_Static_assert(sizeof(j1939_read_result) == 32, "32 bytes where 64-bit fields are 8-aligned");
_Static_assert(offsetof(j1939_read_result, timestamp) == 16, "timestamp at 16");
_Static_assert(offsetof(j1939_read_result, length) == 24, "length at 24");
#endif
_Static_assert(sizeof(j1939_create_result) == 8, "create result is 8 bytes");
_Static_assert(sizeof(j1939_option_result) == 8, "option result is 8 bytes");

int main(void) {
    /* An unknown handle is refused by every function that takes one. */
    uint8_t byte = 0;
    j1939_message message = {{0xFECA, 6, 0x80, 0xFF, 0}, &byte, 1, 0};
    if (j1939_write(12345, message) != J1939_ERR_HANDLE) return 1;
    if (j1939_destroy_channel(12345) != J1939_ERR_HANDLE) return 1;
    puts("C header compiles and the library links");
    return 0;
}
