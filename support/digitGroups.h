#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Digits that people read aloud and copy by hand, such as a key's
// fingerprint: a fixed number of groups of a fixed number of decimal digits,
// written with '-' between the groups.
//
// Reads such a number as people write it: exactly groups * groupDigits
// digits, with any spaces or hyphens between them and nothing else. On
// success canonical holds the written form ("12345-67890-…"); otherwise it
// is left as it was and the result is false.
bool parseDigitGroups(std::string_view text, size_t groups, size_t groupDigits,
                      std::string& canonical);
