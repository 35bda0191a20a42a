/*
 * Checks the SHA-2 functions against published digests, against libcrypto in the same process and
 * against the openssl command, and checks that the two libraries' equal function names do not get
 * mixed up. Sha2Funcs wraps the C-style functions of each algorithm in two static functions, one
 * hashing in a single call and one in pieces. Sha2Algo holds pointers to them, so a test can loop
 * over kAlgos without knowing the context types. LibCrypto supplies the reference digests through
 * symbols looked up at run time.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sha2/sha2.h"

namespace {

// One algorithm behind the common shape of its functions.
struct Sha2Algo {
    const char *name;  // also the openssl dgst option and libcrypto's one-shot function
    size_t digestLength;
    std::string (*data)(const std::string &message);
    std::string (*pieces)(const std::string &message, const std::vector<size_t> &cuts);
};

// The functions are template arguments, not members, so data and pieces are plain static functions
// whose addresses fit the pointers in Sha2Algo. Each algorithm gets its own instantiation with its
// own context type.
template <typename Ctx, size_t kLen, void (*Init)(Ctx *), void (*Update)(Ctx *, const void *, size_t),
          CHAR_A *(*End)(Ctx *, CHAR_A *), CHAR_A *(*Data)(const void *, size_t, CHAR_A *)>
struct Sha2Funcs {
    static std::string data(const std::string &message)
    {
        // Two hexadecimal digits for each byte and the terminator: 32 * 2 + 1 = 65 characters for
        // SHA-256. The returned std::string copies the text before this local buffer goes away.
        CHAR_A hex[kLen * 2 + 1];
        return Data(message.data(), message.size(), hex);
    }
    // Feeds the message in pieces ending at the given cuts, then the rest.
    static std::string pieces(const std::string &message, const std::vector<size_t> &cuts)
    {
        Ctx ctx;
        Init(&ctx);
        size_t at = 0;
        for (size_t cut : cuts) {
            // The cuts must be in ascending order and within the message, because cut - at is
            // unsigned and would wrap to a huge length. Two equal cuts are allowed and feed a
            // piece of zero bytes.
            Update(&ctx, message.data() + at, cut - at);
            at = cut;
        }
        Update(&ctx, message.data() + at, message.size() - at);
        CHAR_A hex[kLen * 2 + 1];
        return End(&ctx, hex);
    }
};

using Sha256Funcs =
    Sha2Funcs<SHA256_CTX, SHA256_DIGEST_LENGTH, SHA256_Init, SHA256_Update, SHA256_End, SHA256_Data>;
using Sha384Funcs =
    Sha2Funcs<SHA384_CTX, SHA384_DIGEST_LENGTH, SHA384_Init, SHA384_Update, SHA384_End, SHA384_Data>;
using Sha512Funcs =
    Sha2Funcs<SHA512_CTX, SHA512_DIGEST_LENGTH, SHA512_Init, SHA512_Update, SHA512_End, SHA512_Data>;

const Sha2Algo kSha256 = {"sha256", SHA256_DIGEST_LENGTH, Sha256Funcs::data, Sha256Funcs::pieces};
const Sha2Algo kSha384 = {"sha384", SHA384_DIGEST_LENGTH, Sha384Funcs::data, Sha384Funcs::pieces};
const Sha2Algo kSha512 = {"sha512", SHA512_DIGEST_LENGTH, Sha512Funcs::data, Sha512Funcs::pieces};
const Sha2Algo kAlgos[] = {kSha256, kSha384, kSha512};

// The names give the length in bits: 56 bytes are 448 bits, and 112 bytes are 896. Both are chosen
// at the edge of the padding. SHA-256 needs one marker byte and an 8-byte length, and 56 + 1 + 8 =
// 65 no longer fits a 64-byte block; likewise 112 + 1 + 16 = 129 exceeds the 128-byte block of
// SHA-384 and SHA-512. Each message therefore spills into a second block.
const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string k896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

// The standard fixes the output of mt19937 for a given seed, so a failing length or cut comes back
// with the same bytes on the next run.
std::string randomMessage(size_t size, UINT32 seed)
{
    std::mt19937 rng(seed);
    std::string message(size, '\0');
    for (auto &c : message) {
        c = (char)rng();
    }
    return message;
}

std::string hex(const unsigned char *digest, size_t length)
{
    std::string out;
    char two[3];
    for (size_t i = 0; i < length; ++i) {
        snprintf(two, sizeof(two), "%02x", digest[i]);
        out += two;
    }
    return out;
}

// The TLS library the server loads at run time, opened the way it does.
class LibCrypto {
public:
    // RTLD_GLOBAL puts libcrypto's names into the global scope, which the last test searches
    // through RTLD_DEFAULT. A failed load leaves a null handle, and the tests must check handle()
    // before they use the object.
    LibCrypto() : handle_(dlopen("libcrypto.so.3", RTLD_NOW | RTLD_GLOBAL)) {}
    ~LibCrypto()
    {
        if (handle_ != nullptr) {
            dlclose(handle_);
        }
    }
    void *handle() const { return handle_; }
    // On Linux a null handle has the value of RTLD_DEFAULT, so without that check the search would
    // silently run through the whole program instead of libcrypto.
    void *symbol(const char *name) const { return dlsym(handle_, name); }
    // libcrypto's one-shot digest of the named algorithm, in hexadecimal.
    std::string digest(const Sha2Algo &algo, const std::string &message) const
    {
        using OneShot = unsigned char *(*)(const unsigned char *, size_t, unsigned char *);
        std::string upper = algo.name;
        for (auto &c : upper) {
            c = (char)toupper(c);
        }
        auto oneShot = reinterpret_cast<OneShot>(symbol(upper.c_str()));
        // An empty string equals no digest, so a missing function shows up as a failed comparison
        // instead of a call through a null pointer.
        if (oneShot == nullptr) {
            return "";
        }
        // Sized for the longest digest, 64 bytes; the shorter algorithms fill only the first
        // digestLength bytes.
        unsigned char out[SHA512_DIGEST_LENGTH];
        oneShot(reinterpret_cast<const unsigned char *>(message.data()), message.size(), out);
        return hex(out, algo.digestLength);
    }

private:
    void *handle_;
};

}  // namespace

TEST(Sha2Test, PublishedTestVectors)
{
    const std::string million(1000000, 'a');
    // The members are references, and the short literals bind to temporary strings. Those live as
    // long as the array because it is initialized with braces. The million bytes are exactly 15625
    // blocks of 64, so SHA-256 pads in a block of its own, while for 128-byte blocks the message
    // ends halfway through one.
    const struct {
        const Sha2Algo &algo;
        const std::string &message;
        const char *expected;
    } cases[] = {
        {kSha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {kSha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {kSha256, k448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {kSha256, k896, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {kSha256, million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {kSha384, "abc",
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {kSha384, k448,
         "3391fdddfc8dc7393707a65b1b4709397cf8b1d162af05abfe8f450de5f36bc6b0455a8520bc4e6f5fe95b1fe3c8452b"},
        {kSha384, k896,
         "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
        {kSha384, million,
         "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985"},
        {kSha512, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
         "454d4423643ce80e2a9ac94fa54ca49f"},
        {kSha512, k448,
         "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57789ca0"
         "31ad85c7a71dd70354ec631238ca3445"},
        {kSha512, k896,
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433a"
         "c7d329eeb6dd26545e96e55b874be909"},
        {kSha512, million,
         "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31b"
         "eb009c5c2c49aa2e4eadb217ad8cc09b"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.algo.data(c.message), c.expected) << c.algo.name << " of " << c.message.size() << " bytes";
    }
}

TEST(Sha2Test, PiecesGiveTheDigestOfTheWhole)
{
    const std::string message = randomMessage(5000, 5);
    std::mt19937 rng(6);
    for (const auto &algo : kAlgos) {
        const std::string whole = algo.data(message);
        for (int round = 0; round < 50; ++round) {
            std::vector<size_t> cuts;
            size_t at = 0;
            // A step of 0 is possible and leaves a repeated cut, which tests an empty update. The
            // last cut is clamped to 5000, so the final update in pieces also gets zero bytes.
            while (at < message.size()) {
                // Pieces of 0 to 300 bytes straddle every block boundary.
                at = std::min(message.size(), at + rng() % 301);
                cuts.push_back(at);
            }
            ASSERT_EQ(algo.pieces(message, cuts), whole) << algo.name;
        }
    }
}

TEST(Sha2Test, EveryLengthAroundThePaddingAgreesWithLibcrypto)
{
    LibCrypto crypto;
    ASSERT_NE(crypto.handle(), nullptr) << dlerror();
    // 300 bytes pass the point where padding needs another block several times: at 56 and 120 for
    // SHA-256, at 112 and 240 for the other two. The empty message and the full one are both
    // included.
    const std::string message = randomMessage(300, 8);
    for (const auto &algo : kAlgos) {
        for (size_t len = 0; len <= message.size(); ++len) {
            const std::string prefix = message.substr(0, len);
            ASSERT_EQ(algo.data(prefix), crypto.digest(algo, prefix)) << algo.name << " len " << len;
        }
    }
}

TEST(Sha2Test, AgreesWithOpensslDgstOfAFile)
{
    // The result is ignored because the directory may be there already; if it really cannot be
    // made, the fopen below fails.
    mkdir(KAV_TEST_TMP, 0755);
    const std::string path = std::string(KAV_TEST_TMP) + "/sha2_test_message.bin";
    const std::string message = randomMessage(100003, 9);
    FILE *file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(fwrite(message.data(), 1, message.size(), file), message.size());
    // Closing flushes the buffered bytes. It must come before openssl starts, which would
    // otherwise read a shorter file.
    ASSERT_EQ(fclose(file), 0);

    for (const auto &algo : kAlgos) {
        const std::string command = std::string("timeout 10 openssl dgst -") + algo.name + " -r " + path;
        FILE *pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char line[256] = {};
        // The read result is kept and judged after pclose, so that a missing or failing openssl is
        // reported with its command and not just as an absent line.
        const bool gotLine = fgets(line, sizeof(line), pipe) != nullptr;
        ASSERT_EQ(pclose(pipe), 0) << command;
        ASSERT_TRUE(gotLine);
        // "-r" prints "<hex> *<file>".
        EXPECT_EQ(std::string(line, algo.digestLength * 2), algo.data(message)) << algo.name;
    }
    unlink(path.c_str());
}

TEST(Sha2Test, EndWithoutBufferOnlyClearsAndNullInitDoesNothing)
{
    SHA256_Init(nullptr);
    SHA512_Init(nullptr);

    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, "abc", 3);
    EXPECT_EQ(SHA256_End(&ctx, nullptr), nullptr);
    const SHA256_CTX zero = {};
    // The whole context must be zero, not only the hash words, so no message bytes stay behind in
    // its buffer. The pointer result is null, yet the clearing still takes place.
    EXPECT_EQ(memcmp(&ctx, &zero, sizeof(ctx)), 0);

    // The context was wiped by SHA256_End, so it needs a new Init before it can hash again.
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, "abc", 3);
    UINT8 digest[SHA256_DIGEST_LENGTH];
    SHA256_Final(digest, &ctx);
    EXPECT_EQ(hex(digest, sizeof(digest)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(memcmp(&ctx, &zero, sizeof(ctx)), 0);
}

// The TLS library exports the same SHA-2 names and is loaded with global
// binding; this program exports its own symbols (as a program with
// backtraces by symbol name does). Neither may bind to the other's.
TEST(Sha2Test, OurFunctionsAndLibcryptosStayApart)
{
    LibCrypto crypto;
    ASSERT_NE(crypto.handle(), nullptr) << dlerror();
    void *theirSha256 = crypto.symbol("SHA256");
    ASSERT_NE(theirSha256, nullptr);
    EXPECT_NE(theirSha256, reinterpret_cast<void *>(&SHA256_Data));
    EXPECT_EQ(crypto.digest(kSha256, "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    CHAR_A ours[SHA256_DIGEST_STRING_LENGTH];
    EXPECT_STREQ(SHA256_Data("abc", 3, ours), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // The global scope, searched from this program first, finds libcrypto's
    // functions under the shared names, not ours.
    const struct {
        const char *name;
        void *ours;
    } shared[] = {
        {"SHA256_Init", reinterpret_cast<void *>(&SHA256_Init)},
        {"SHA256_Update", reinterpret_cast<void *>(&SHA256_Update)},
        {"SHA256_Final", reinterpret_cast<void *>(&SHA256_Final)},
        {"SHA384_Init", reinterpret_cast<void *>(&SHA384_Init)},
        {"SHA512_Init", reinterpret_cast<void *>(&SHA512_Init)},
        {"SHA512_Final", reinterpret_cast<void *>(&SHA512_Final)},
    };
    for (const auto &s : shared) {
        // RTLD_DEFAULT looks in the main program before the libraries. If our functions were
        // exported under these plain names, they would be found first and libcrypto's callers
        // could bind to them.
        void *global = dlsym(RTLD_DEFAULT, s.name);
        EXPECT_EQ(global, crypto.symbol(s.name)) << s.name;
        EXPECT_NE(global, s.ours) << s.name;
    }
    void *self = dlopen(nullptr, RTLD_NOW);
    ASSERT_NE(self, nullptr);
    // The same search under the C++ mangled name of SHA256_Init. Finding nothing shows that our
    // function is absent from the program's dynamic symbols under that name too, and not merely
    // hidden by a different spelling.
    EXPECT_EQ(dlsym(self, "_Z11SHA256_InitP11_SHA256_CTX"), nullptr);
    dlclose(self);
}
