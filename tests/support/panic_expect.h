// Death tests of broken invariants. The panic record names the failed
// expression but is printed on standard output, which a death test does not
// read; the child therefore sends its standard output to standard error
// before it runs the statement.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

// A regular expression matching text literally.
inline std::string kavTest_LiteralRegex(const std::string &text)
{
    std::string regex;
    for (char c : text) {
        if (std::string(".[]{}()\\*+?^$|").find(c) != std::string::npos) {
            regex += '\\';
        }
        regex += c;
    }
    return regex;
}

// The statements after pText must end the process with the panic status,
// naming pText (the failed expression or the panic's description).
#define KAV_EXPECT_PANIC(pText, ...)                                            \
    EXPECT_EXIT(                                                                \
        {                                                                       \
            dup2(STDERR_FILENO, STDOUT_FILENO);                                 \
            __VA_ARGS__;                                                        \
        },                                                                      \
        testing::ExitedWithCode(255), kavTest_LiteralRegex(pText))
