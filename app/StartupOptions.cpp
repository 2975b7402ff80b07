/*
 * Turns the command line into StartupOptions by comparing each argument whole, and derives the
 * program's directory from argv[0]. parse reads nothing but its arguments.
 */
#include "app/StartupOptions.h"

#include <cstring>

StartupOptions StartupOptions::parse(int argc, const char* const* argv) {
    StartupOptions options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-D583") == 0) {
            options.debugMode = true;
        } else if (std::strcmp(argv[i], "-NOLOCALONLY") == 0) {
            options.noLocalOnly = true;
        } else if (std::strcmp(argv[i], "--tls-fingerprint") == 0) {
            options.tlsFingerprint = true;
        } else if (std::strcmp(argv[i], "--post") == 0) {
            options.post = true;
            // --post takes the next argument as its word and skips it, so in "--post -NOLOCALONLY"
            // the second argument is the word, not a flag.
            options.postWord = i + 1 < argc ? argv[++i] : "";
        }
    }
    return options;
}

std::string programDirectoryOf(const char* programPath) {
    if (programPath == nullptr) {
        return std::string();
    }
    const char* slash = std::strrchr(programPath, '/');
    // "/usr/bin/app" gives "/usr/bin"; "/app" and "app" both give the empty text.
    return slash == nullptr ? std::string() : std::string(programPath, slash);
}
