// Keys and certificates made with the openssl command at test time, in a
// folder of the build tree: a certificate authority, a node key pair it
// signed (certificate first, then the key encrypted with a pass phrase,
// as the security layer's key-pair files hold them) and a second authority
// that signed nothing.
#pragma once

#include <string>
#include <vector>

#include "mos_types.h"

struct KavTestKeys {
    std::string dir;
    std::string caCert;      // PEM certificate of the authority
    std::string nodePair;    // PEM node certificate, then its encrypted key
    std::string otherCaCert; // PEM certificate of an authority that signed nothing
    std::string password = "kav-test-phrase";
};

// Makes the files in dir (created); false, with the test failed, when the
// openssl command fails.
bool kavTest_MakeKeys(const std::string &dir, KavTestKeys *pKeys);
// The same files, made once per day in KAV_TEST_TMP and shared by the test
// processes (the certificates are valid for two days): the first process
// makes them in a folder of its own and renames it into place.
bool kavTest_SharedKeys(KavTestKeys *pKeys);

// The big-endian u32 at offset of a node-authentication message.
UINT32 kavTest_Be32At(const std::vector<UINT8> &msg, size_t offset);
// A challenge for the 8 bytes of id, made by the runtime (security started
// in this process); empty, with the test failed, when it cannot be made.
std::vector<UINT8> kavTest_NewChallenge(UINT64 id);
