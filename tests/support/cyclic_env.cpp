/*
 * Starts and stops the layers under the cyclic-file writer, and checks what was written. The start
 * and stop calls pair up around a test; the file helpers keep no state, and the time-stamp check
 * compares with the local clock.
 */
#include "support/cyclic_env.h"

#include <cctype>
#include <ctime>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

#include "mos_obj.h"
#include "usr/linux/mos_os_thrd.h"
#include "usr/linux/mos_ticks.h"
#include "usr/mos_cyclic_file.h"

void kavTest_StartCyclicLayers(void)
{
    // A failed ASSERT leaves only this function, so the later layers stay down while the caller
    // carries on.
    ASSERT_EQ(mosObjLayer_Create(nullptr), MOS_RC__SUCCESS);
    ASSERT_EQ(mosOsThrdLayer_Create(nullptr), MOS_RC__SUCCESS);
    ASSERT_EQ(mosTicks_Init(nullptr), MOS_RC__SUCCESS);
    ASSERT_EQ(mosCyclicFileLayer_Create(), MOS_RC__SUCCESS);
}

void kavTest_StopCyclicLayers(void)
{
    mosCyclicFileLayer_Destroy();
    mosTicks_Destroy();
    mosOsThrdLayer_Destroy();
    mosObjLayer_Destroy();
}

std::string kavTest_ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

bool kavTest_FileExists(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

static std::string kavTest_DayMonth(time_t when)
{
    struct tm local;
    localtime_r(&when, &local);
    char text[32];
    // tm_mon counts from 0, so 5 March, with tm_mon 2, gives "05/03".
    snprintf(text, sizeof(text), "%02d/%02d", local.tm_mday, local.tm_mon + 1);
    return text;
}

bool kavTest_StartsWithTimePrefix(const std::string &text)
{
    // A 9 stands for any digit; other characters must match exactly. sizeof counts the ending NUL,
    // hence 23 - 1 = 22 characters.
    static const char shape[] = "99/99 99:99:99.999999 ";
    if (text.size() < sizeof(shape) - 1) {
        return false;
    }
    for (size_t i = 0; i < sizeof(shape) - 1; i++) {
        bool ok = shape[i] == '9' ? isdigit((unsigned char)text[i]) != 0 : text[i] == shape[i];
        if (!ok) {
            return false;
        }
    }
    time_t now = time(nullptr);
    std::string dayMonth = text.substr(0, 5);
    return dayMonth == kavTest_DayMonth(now) || dayMonth == kavTest_DayMonth(now - 86400);
}
