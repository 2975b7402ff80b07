#pragma once

#include <string>

// An environment variable set for a while, only if the user has not set it:
// restore() (or the destructor) takes it back, so that what the program
// starts later (xdg-open) sees the environment the program was given.
// Process-wide; for start-up, before other threads run.
class TemporaryEnvironment {
public:
    TemporaryEnvironment(const char* name, const char* value);
    ~TemporaryEnvironment();
    TemporaryEnvironment(const TemporaryEnvironment&) = delete;
    TemporaryEnvironment& operator=(const TemporaryEnvironment&) = delete;

    // Whether the variable is ours (the user had not set it) and still set.
    bool isSetHere() const { return setHere; }
    void restore();

private:
    std::string name;
    bool setHere;
};
