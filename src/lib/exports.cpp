// The exported C functions. Channel handling is not built yet: every channel function answers with an
// honest failure code instead of pretending to work.
#include <exception>

#include "lib/logger.h"
#include "nembra.h"

extern "C" {

j1939_create_result j1939_create_channel(int32_t, uint8_t, int32_t) {
    return {J1939_ERR_FAILED, 0};
}
int32_t j1939_destroy_channel(uint32_t) {
    return J1939_ERR_HANDLE;
}
int32_t j1939_open_channel(uint32_t) {
    return J1939_ERR_HANDLE;
}
int32_t j1939_close_channel(uint32_t) {
    return J1939_ERR_HANDLE;
}
int32_t j1939_register_callbacks(uint32_t, void*, j1939_rx_callback, j1939_tx_callback,
                                 j1939_address_callback) {
    return J1939_ERR_HANDLE;
}
j1939_read_result j1939_read(uint32_t, uint8_t*, uint32_t, int32_t) {
    j1939_read_result result{};
    result.status = J1939_ERR_HANDLE;
    return result;
}
int32_t j1939_write(uint32_t, j1939_message message) {
    return message.data == nullptr ? J1939_ERR_INVALID_ARGUMENT : J1939_ERR_HANDLE;
}
int32_t j1939_claim_address(uint32_t, uint8_t, uint64_t) {
    return J1939_ERR_HANDLE;
}
int32_t j1939_remove_address_claim(uint32_t, uint8_t) {
    return J1939_ERR_HANDLE;
}
int32_t j1939_configure_shared_address_table(void) {
    return J1939_ERR_FAILED;
}
j1939_option_result j1939_get_channel_option(uint32_t, uint32_t) {
    return {J1939_ERR_HANDLE, 0};
}
int32_t j1939_set_channel_option(uint32_t, uint32_t, uint32_t) {
    return J1939_ERR_HANDLE;
}
int32_t j1939_start_log(void) {
    try {
        return nembra::start_log();
    } catch (...) {
        return J1939_ERR_FAILED;
    }
}
}
