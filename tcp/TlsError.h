#pragma once

#include <openssl/err.h>

#include <string>

// The reason OpenSSL gives for the step that just failed, after what failed
// ("certificate: ..."), for event lines and traces. Clears the thread's
// error queue, so a later failure is not blamed on this one.
inline std::string openSslReason(const char* what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    char reason[256] = "unknown reason";
    if (code != 0) {
        ERR_error_string_n(code, reason, sizeof reason);
    }
    return std::string(what) + ": " + reason;
}
