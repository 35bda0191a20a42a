// Whole-text matching with a POSIX extended regular expression (no "\d":
// write [0-9]). std::regex is avoided: g++ 12 reports its insides as
// uninitialised in the sanitizer build.
#pragma once

#include <regex.h>

#include <string>

inline bool kavTest_MatchesEre(const std::string &text, const std::string &pattern)
{
    regex_t re;
    if (regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
        return false;
    }
    bool bMatch = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return bMatch;
}
