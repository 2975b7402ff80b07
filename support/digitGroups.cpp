/*
 * Reduces hand-written digit groups to one written form: it collects the decimal digits, skipping
 * spaces and hyphens, and rejects any other character or a wrong digit count. It then joins
 * fixed-size groups with '-', so with 2 groups of 3, "12 3-456" becomes "123-456".
 */
#include "support/digitGroups.h"

bool parseDigitGroups(std::string_view text, size_t groups, size_t groupDigits,
                      std::string& canonical) {
    const size_t total = groups * groupDigits;
    std::string digits;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            digits += c;
        } else if (c != ' ' && c != '-') {
            return false;
        }
        if (digits.size() > total) {
            return false;
        }
    }
    if (digits.size() != total) {
        return false;
    }
    canonical.clear();
    for (size_t group = 0; group < groups; ++group) {
        if (group != 0) {
            canonical += '-';
        }
        canonical += digits.substr(group * groupDigits, groupDigits);
    }
    return true;
}
