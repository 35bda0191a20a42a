// Set-ups around the tests of one source file. The tests of a whole folder
// share one program, and ctest runs one test per process; an environment
// registered with this helper sets up only in a process that runs a test of
// the file that registered it, as if that file were still a program of its own.
#pragma once

#include <gtest/gtest.h>

// Registers a gate that runs env's SetUp and TearDown when a test defined in
// file (__FILE__ of the registering source) is selected to run; the gate owns
// env, which kavTest_AddFileEnv returns.
void kavTest_RegisterFileEnv(testing::Environment *env, const char *file);

template <typename Env>
Env *kavTest_AddFileEnv(Env *env, const char *file)
{
    kavTest_RegisterFileEnv(env, file);
    return env;
}

// Defines name, the environment made by the new-expression given after it,
// set up around the tests of the file that expands the macro.
#define KAV_TEST_FILE_ENV(name, ...) static auto *const name = kavTest_AddFileEnv((__VA_ARGS__), __FILE__)
