/*
 * Makes test certificates by running openssl and shares one set per UTC day between test
 * processes. A set is built in a folder named after the process id and then renamed, so other
 * processes see it complete or not at all. Two more helpers work on authentication messages: one
 * reads a big-endian number, the other has the runtime create a challenge.
 */
#include "support/security_keys.h"

#include <gtest/gtest.h>

#include <endian.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/run_program.h"
#include "usr/security/mos_auth.h"

static void kavTest_KeyPaths(const std::string &dir, KavTestKeys *pKeys)
{
    pKeys->dir = dir;
    pKeys->caCert = dir + "/ca.pem";
    pKeys->nodePair = dir + "/node_pair.pem";
    pKeys->otherCaCert = dir + "/other_ca.pem";
}

static bool kavTest_OpenSsl(const std::string &dir, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    KavTestRunOptions opt;
    // The commands name their files without a folder, so they must run inside dir.
    opt.cwd = dir;
    const KavTestRunResult res = kavTest_Run(argv, opt);
    EXPECT_EQ(res.status, 0) << args[0] << ": " << res.err;
    return res.status == 0;
}

bool kavTest_MakeKeys(const std::string &dir, KavTestKeys *pKeys)
{
    std::filesystem::create_directories(dir);
    kavTest_KeyPaths(dir, pKeys);
    const std::string pass = "pass:" + pKeys->password;
    // The order matters: the third command signs the node.csr of the second with the ca.pem and
    // ca.key of the first. The chain stops at the first command that fails.
    const bool bMade =
        kavTest_OpenSsl(dir, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
                              "-days", "2", "-subj", "/CN=kav-test-ca"}) &&
        kavTest_OpenSsl(dir, {"req", "-newkey", "rsa:2048", "-keyout", "node.key", "-passout", pass, "-out",
                              "node.csr", "-subj", "/CN=kav-test-node"}) &&
        kavTest_OpenSsl(dir, {"x509", "-req", "-in", "node.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                              "-CAcreateserial", "-out", "node.pem", "-days", "2"}) &&
        kavTest_OpenSsl(dir, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "other_ca.key", "-out",
                              "other_ca.pem", "-days", "2", "-subj", "/CN=kav-test-other-ca"});
    if (!bMade) {
        return false;
    }
    std::ifstream cert(dir + "/node.pem");
    std::ifstream key(dir + "/node.key");
    std::ostringstream pair;
    pair << cert.rdbuf() << key.rdbuf();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the function returns.
    std::ofstream(pKeys->nodePair) << pair.str();
    return true;
}

bool kavTest_SharedKeys(KavTestKeys *pKeys)
{
    char day[16];
    const time_t now = time(nullptr);
    struct tm tmNow;
    strftime(day, sizeof(day), "%Y%m%d", gmtime_r(&now, &tmNow));
    // A folder is used only on the UTC day in its name, so its two-day certificates do not expire
    // while in use.
    const std::string shared = std::string(KAV_TEST_TMP) + "/security_keys_" + day;
    if (!std::filesystem::exists(shared)) {
        const std::string own = shared + "." + std::to_string(getpid());
        // A leftover from an earlier process with the same id would otherwise mix with the new
        // files.
        std::filesystem::remove_all(own);
        if (!kavTest_MakeKeys(own, pKeys)) {
            return false;
        }
        // Another process may have won the race: its folder stays.
        if (rename(own.c_str(), shared.c_str()) != 0) {
            // rename does not replace a folder that has files in it, so the later process fails
            // and drops its own copy.
            std::filesystem::remove_all(own);
        }
    }
    // kavTest_MakeKeys left the paths pointing into own, which no longer exists by now.
    kavTest_KeyPaths(shared, pKeys);
    return true;
}

UINT32 kavTest_Be32At(const std::vector<UINT8> &msg, size_t offset)
{
    UINT32 value = 0;
    EXPECT_LE(offset + sizeof(value), msg.size());
    if (offset + sizeof(value) <= msg.size()) {
        // memcpy allows an unaligned offset. The bytes 00 00 01 02 give 258; a message that is too
        // short fails the test and gives 0.
        memcpy(&value, msg.data() + offset, sizeof(value));
    }
    return be32toh(value);
}

std::vector<UINT8> kavTest_NewChallenge(UINT64 id)
{
    UINT8 *pBuf = nullptr;
    UINT32 len = 0;
    EXPECT_EQ(mosAuth_CreateChallengeMsg(&id, sizeof(id), &pBuf, &len), MOS_RC__SUCCESS);
    // The bytes are copied out before the runtime's buffer is released.
    std::vector<UINT8> challenge(pBuf, pBuf + len);
    mosAuth_DestroyMsg(pBuf);
    return challenge;
}
