/*
 * Owns one environment variable, and only when getenv found it absent at construction.
 */
#include "app/TemporaryEnvironment.h"

#include <cstdlib>

TemporaryEnvironment::TemporaryEnvironment(const char* variable, const char* value)
    : name(variable), setHere(std::getenv(variable) == nullptr) {
    if (setHere) {
        ::setenv(variable, value, 1);
    }
}

TemporaryEnvironment::~TemporaryEnvironment() {
    restore();
}

void TemporaryEnvironment::restore() {
    if (setHere) {
        ::unsetenv(name.c_str());
        // Cleared so that the destructor, after an explicit restore(), unsets nothing.
        setHere = false;
    }
}
