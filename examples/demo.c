/* Loads nembra and asks it for a channel on virtual CAN channel 0. */
#include <stdio.h>

#include "nembra.h"

int main(void) {
    j1939_create_result created = j1939_create_channel(0, 1, 250000);
    printf("j1939_create_channel(0, virtual, 250 kbit/s) -> status %d, handle %u\n", (int)created.status,
           (unsigned)created.handle);
    return 0;
}
