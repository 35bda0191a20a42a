// TLS handles on the real library: two handles of this process talking
// through their memory buffers, and a handle on a real socket against the
// openssl command's own client and server (mutual TLS, TLS 1.2) with keys
// the openssl command made and keys this layer generated.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/base_layers.h"
#include "support/cyclic_env.h"
#include "support/file_env.h"
#include "support/run_program.h"
#include "support/security_keys.h"
#include "support/test_tmp.h"
#include "usr/security/mos_security.h"
#include "usr/security/mos_security_keypair.h"
#include "usr/security/mos_ssl.h"
#include "usr/security/mos_ssl_handle.h"

namespace {

// Holds the base layers for all tests of the program, while each test starts and destroys the
// security layer for itself.
class SslHandleEnv : public testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(kavTest_BaseLayersStart(FALSE), MOS_RC__SUCCESS); }
    void TearDown() override { kavTest_BaseLayersStop(); }
};
KAV_TEST_FILE_ENV(sslHandleEnv_G, new SslHandleEnv());

// The longest wait for one poll of a socket, and roughly the time that ConnectRetry keeps trying.
constexpr int kIoTimeoutMs = 8000;

// Security started with TLS context 0 built from these files.
void StartTls(const std::string &keyPair, const std::string &password, const std::string &trust)
{
    PMosSecurityConf pConf = mosSecurity_GetConf();
    // Clears what an earlier test or BindLibrary left in the process-wide configuration, so only
    // the fields set below count.
    mosSecurity_ConfReset();
    MosSslConf *pSsl = &pConf->sslConf;
    pSsl->bEnable = TRUE;
    snprintf(pSsl->keyPairFile, sizeof(pSsl->keyPairFile), "%s", keyPair.c_str());
    snprintf(pSsl->password, sizeof(pSsl->password), "%s", password.c_str());
    snprintf(pSsl->trustedCertFile, sizeof(pSsl->trustedCertFile), "%s", trust.c_str());
    snprintf(pSsl->sslCipherList, sizeof(pSsl->sslCipherList), "%s", MOS_SSL_DEFAULT_CIPHER_LIST);
    snprintf(pSsl->sslMethodStr, sizeof(pSsl->sslMethodStr), "TLSv1.2");
    pSsl->certVerifyDepth = MOS_SSL_DEFAULT_CERT_VERIFY_DEPTH;
    // The layer must not be loaded at this point, since a second load is refused. Callers that
    // generated keys first destroy the layer before they come here.
    ASSERT_EQ(mosSecurity_Init(nullptr), MOS_RC__SUCCESS);
}

// The session uses context 0. The record pOpq stays with the caller, who frees it after the handle
// that writes to it.
MosSslSessionParams Params(PMosSecurityCertOpaque pOpq = nullptr)
{
    return MosSslSessionParams{MOS_SSL_CONTEXT_ID__DEFAULT, pOpq};
}

// Moves the ciphertext waiting in from's write buffer into to's read buffer.
void Carry(PMosSslSocketHandle from, PMosSslSocketHandle to)
{
    UINT8 *pData = nullptr;
    UINT32 len = 0;
    // An empty write buffer is normal, for instance when a side is waiting for its peer, so
    // nothing is done then.
    if (mosSsl_WriteGetData(from, &pData, &len) == MOS_RC__SUCCESS) {
        ASSERT_EQ(mosSsl_ReadPrepare(to, pData, len), MOS_RC__SUCCESS);
        // Comes last because pData points to bytes that from still holds; they are released only
        // after the other handle has taken them.
        mosSsl_WriteDone(from);
    }
}

// ---- The socket side -----------------------------------------------------------------
bool SendAll(int fd, const UINT8 *pData, UINT32 len)
{
    // A single send may take only part of the data. If it takes 60 of 100 bytes, the pointer moves
    // on by 60 and the loop sends the remaining 40.
    while (len > 0) {
        // With MSG_NOSIGNAL a peer that has closed gives an error here instead of a SIGPIPE that
        // would end the test program.
        const ssize_t n = send(fd, pData, len, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        pData += n;
        len -= (UINT32)n;
    }
    return true;
}

// Sends what waits in the handle's write buffer.
bool Flush(PMosSslSocketHandle h, int fd)
{
    UINT8 *pData = nullptr;
    UINT32 len = 0;
    // Nothing to send counts as success, so callers may flush after any step.
    if (mosSsl_WriteGetData(h, &pData, &len) != MOS_RC__SUCCESS) {
        return true;
    }
    const bool bSent = SendAll(fd, pData, len);
    // Called after a failed send too, so the handle does not keep the data marked as being
    // written.
    mosSsl_WriteDone(h);
    return bSent;
}

// Feeds the handle what the socket brings within the time-out.
bool Feed(PMosSslSocketHandle h, int fd)
{
    struct pollfd pfd = {fd, POLLIN, 0};
    // Covers both the time-out (0) and an error (-1).
    if (poll(&pfd, 1, kIoTimeoutMs) != 1) {
        return false;
    }
    UINT8 buf[4096];
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    // A result of 0 from recv means that the peer closed the connection, which counts as a
    // failure. The bytes need not be a whole TLS record: the handle answers PENDING until the rest
    // has been fed.
    return n > 0 && mosSsl_ReadPrepare(h, buf, (UINT32)n) == MOS_RC__SUCCESS;
}

// The handshake loop as messaging runs it; the first code other than PENDING
// (MOS_RC__NOT_CONN when the peer closed the socket).
Mos_RC Handshake(PMosSslSocketHandle h, int fd)
{
    for (;;) {
        BOOL bRead = FALSE;
        BOOL bWrite = FALSE;
        const Mos_RC rc = mosSsl_Handshake(h, &bRead, &bWrite);
        // Sent before the result is looked at, because a step that finishes or fails can still
        // leave a last message or an alert for the peer.
        if (bWrite && !Flush(h, fd)) {
            return MOS_RC__NOT_CONN;
        }
        if (rc != MOS_RC__PENDING) {
            return rc;
        }
        // Reading comes after the flush; otherwise both sides could sit waiting for each other. A
        // time-out ends here as well and gives the same code as a closed socket.
        if (bRead && !Feed(h, fd)) {
            return MOS_RC__NOT_CONN;
        }
    }
}

bool WriteLine(PMosSslSocketHandle h, int fd, const std::string &line)
{
    UINT32 taken = 0;
    // WritePrepare only puts the encrypted line into the handle's buffer and Flush puts it on the
    // wire. A line taken in part counts as a failure and is not sent.
    return mosSsl_WritePrepare(h, line.data(), (UINT32)line.size(), &taken) == MOS_RC__SUCCESS &&
           taken == line.size() && Flush(h, fd);
}

std::string ReadLine(PMosSslSocketHandle h, int fd)
{
    std::string line;
    // Reads on until the line is complete, as one read may bring just a piece of it. If the peer
    // stops early, the caller gets what has arrived so far, without the newline.
    while (line.empty() || line.back() != '\n') {
        char buf[256];
        UINT32 got = 0;
        // Asks the handle before the socket: plain text may already be waiting in it, and polling
        // first would then wait for bytes that never come.
        const Mos_RC rc = mosSsl_Read(h, buf, sizeof(buf), &got);
        if (rc == MOS_RC__SUCCESS) {
            line.append(buf, got);
        } else if (rc != MOS_RC__PENDING || !Feed(h, fd)) {
            break;
        }
    }
    return line;
}

int FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // The port in addr is 0, so the system picks a free one, which getsockname then reads back.
    // The socket is closed so that the openssl server can bind the port.
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// A connection to 127.0.0.1:port, retried while the server starts; -1 after
// the time-out.
int ConnectRetry(int port)
{
    // 8000 / 20 gives 400 tries with 20 ms between them, about 8 seconds in all.
    for (int i = 0; i < kIoTimeoutMs / 20; i++) {
        // A new socket for each try, because the state of a socket is unspecified after a failed
        // connect.
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons((UINT16)port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) {
            return fd;
        }
        close(fd);
        usleep(20000);
    }
    return -1;
}

// `openssl s_server -rev` (it answers each line reversed) for one
// connection, demanding a client certificate its CA signed.
KavTestProcess StartOpenSslServer(int port, const std::string &cert, const std::string &key,
                                  const std::string &password, const std::string &ca)
{
    // With "-naccept 1" the server exits after one connection, so waiting for it ends. The capital
    // "-Verify" makes the client certificate mandatory, and "-verify_return_error" turns a failed
    // check into a failed handshake instead of a mere message.
    return kavTest_Start({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-naccept", "1",
                          "-tls1_2", "-rev", "-cert", cert, "-key", key, "-pass", "pass:" + password, "-CAfile", ca,
                          "-Verify", "4", "-verify_return_error"});
}

std::string Reversed(std::string line)
{
    // The newline is taken off before reversing and put back at the end, so "abc\n" becomes
    // "cba\n". The line must not be empty.
    line.pop_back();
    return std::string(line.rbegin(), line.rend()) + "\n";
}

// The shared keys come from the openssl command. Tests that need a pair of this layer make it with
// OwnSignedPair or BindLibrary before they call StartTls.
class SslHandleTest : public testing::Test {
public:
    void SetUp() override { ASSERT_TRUE(kavTest_SharedKeys(&keys)); }
    void TearDown() override { mosSecurityLayer_Destroy(); }

    // This layer's own key pair for node: generated, its request signed by
    // the test CA with openssl and installed by the certificate update.
    std::string OwnSignedPair(const std::string &dir)
    {
        std::filesystem::create_directories(dir);
        // Generating a key needs the library's functions, but not a TLS context.
        BindLibrary();
        MosSecurityCertConf conf;
        // The checks in this function are EXPECTs because an ASSERT cannot be used in a function
        // that returns a value.
        EXPECT_EQ(mosSecurity_InitCertConfDefaults(&conf, "KAV-abc", "kav-own-node"), MOS_RC__SUCCESS);
        // The last field asks for a certificate request beside the pair; openssl signs that
        // request below.
        const MosSecurityKeyPairGenParams params = {dir.c_str(), "pair.pem", (const UINT8 *)kOwnPhrase,
                                                    (UINT32)strlen(kOwnPhrase), &conf, "pair.csr"};
        EXPECT_EQ(mosSecurity_GenerateKeyPairFileBlocking(&params), MOS_RC__SUCCESS);
        // The serial file goes to this test's own folder instead of the folder of the shared keys.
        const KavTestRunResult res =
            kavTest_Run({"openssl", "x509", "-req", "-sha256", "-in", dir + "/pair.csr", "-CA", keys.caCert, "-CAkey",
                         keys.dir + "/ca.key", "-CAcreateserial", "-CAserial", dir + "/ca.srl", "-days", "2", "-out",
                         dir + "/signed.pem"});
        EXPECT_EQ(res.status, 0) << res.err;
        const std::string pem = kavTest_ReadFile(dir + "/signed.pem");
        // The pair file now holds the generated key with the certificate of the test CA, which the
        // peers trust; before this step they would refuse it.
        EXPECT_EQ(mosSecurity_UpdateKeyPairCert((dir + "/pair.pem").c_str(), kOwnPhrase, sizeof(Password),
                                                pem.data(), (UINT32)pem.size()),
                  MOS_RC__SUCCESS);
        // Unbinds what BindLibrary bound, as the StartTls that follows has to be the first load
        // again.
        mosSecurityLayer_Destroy();
        return dir + "/pair.pem";
    }
    // The library bound without any TLS context, for generating keys.
    static void BindLibrary()
    {
        mosSecurity_ConfReset();
        // Only the general switch is set, so the load binds the library and builds no context.
        mosSecurity_GetConf()->bEnable = TRUE;
        ASSERT_EQ(mosSecurity_Init(nullptr), MOS_RC__SUCCESS);
    }

    // Protects the generated private key, and has to be given again when the pair is updated or
    // loaded.
    static constexpr const char *kOwnPhrase = "own-generated-phrase";
    KavTestKeys keys;
};

// ---- Two handles of this process -----------------------------------------------------

TEST_F(SslHandleTest, HandshakeCompletesWithPendingThenSuccessAndCarriesDataBothWays)
{
    StartTls(keys.nodePair, keys.password, keys.caCert);
    PMosSecurityCertOpaque pOpq = mosSecurity_AllocCertOpaque();
    // Only the client gets a record; a handle works without one too, as the server shows.
    const MosSslSessionParams clientParams = Params(pOpq);
    const MosSslSessionParams serverParams = Params();
    PMosSslSocketHandle client = mosSsl_CreateSocketHandle(&clientParams, FALSE);
    PMosSslSocketHandle server = mosSsl_CreateSocketHandle(&serverParams, TRUE);
    ASSERT_NE(client, nullptr);
    ASSERT_NE(server, nullptr);

    UINT8 *pData = nullptr;
    // A value that cannot be right, so the check for 0 proves that the call wrote it. The same is
    // done with got below.
    UINT32 len = 99;
    EXPECT_EQ(mosSsl_WriteGetData(client, &pData, &len), MOS_RC__NO_MORE_ELEMENTS);
    EXPECT_EQ(len, 0u);
    char buf[64];
    UINT32 got = 99;
    // Before the handshake there is nothing to read, which is PENDING and not an error.
    EXPECT_EQ(mosSsl_Read(server, buf, sizeof(buf), &got), MOS_RC__PENDING);
    EXPECT_EQ(got, 0u);

    Mos_RC clientRc = MOS_RC__PENDING;
    Mos_RC serverRc = MOS_RC__PENDING;
    bool bSawCompletingPending = false;
    // The limit turns a handshake that gets stuck into a failed test instead of an endless loop.
    for (int round = 0; round < 20 && (clientRc != MOS_RC__SUCCESS || serverRc != MOS_RC__SUCCESS); round++) {
        BOOL r = FALSE;
        BOOL w = FALSE;
        // Asks the library itself before and after the step, to find the one call in which the
        // handshake finishes.
        const BOOL bFinishedBefore = SSL_is_init_finished_p(client->pSsl);
        clientRc = mosSsl_Handshake(client, &r, &w);
        if (!bFinishedBefore && SSL_is_init_finished_p(client->pSsl)) {
            // The step that completes the handshake still answers PENDING.
            EXPECT_EQ(clientRc, MOS_RC__PENDING);
            EXPECT_FALSE(client->bConnected);
            bSawCompletingPending = true;
        }
        ASSERT_TRUE(clientRc == MOS_RC__SUCCESS || clientRc == MOS_RC__PENDING) << clientRc;
        // Each side's output is carried over before the other side takes its step, so no step runs
        // without the input it needs.
        Carry(client, server);
        serverRc = mosSsl_Handshake(server, &r, &w);
        ASSERT_TRUE(serverRc == MOS_RC__SUCCESS || serverRc == MOS_RC__PENDING) << serverRc;
        Carry(server, client);
    }
    ASSERT_EQ(clientRc, MOS_RC__SUCCESS);
    ASSERT_EQ(serverRc, MOS_RC__SUCCESS);
    EXPECT_TRUE(bSawCompletingPending);
    EXPECT_TRUE(client->bConnected);
    // With no list of names any common name will do; the certificate itself still has to be good.
    EXPECT_EQ(mosSsl_VerifyPeer(client, nullptr, 0), MOS_RC__SUCCESS);

    // A record larger than one TLS record goes through the buffers intact.
    std::string big(40000, 'x');
    // The pattern repeats every 26 bytes and a full record has 16384 bytes, which leaves 4 when
    // divided by 26. Records that are swapped or lost would therefore shift the letters and be
    // noticed.
    for (size_t i = 0; i < big.size(); i++) {
        big[i] = (char)('a' + i % 26);
    }
    UINT32 taken = 0;
    // A TLS record carries at most 16384 bytes, so 40000 bytes need three: 16384, 16384 and 7232.
    ASSERT_EQ(mosSsl_WritePrepare(client, big.data(), (UINT32)big.size(), &taken), MOS_RC__SUCCESS);
    EXPECT_EQ(taken, big.size());
    Carry(client, server);
    std::string received;
    // One read may return less than the chunk, so the loop counts bytes, not reads. All ciphertext
    // was carried over before, which is why PENDING is not accepted here.
    while (received.size() < big.size()) {
        char chunk[5000];
        ASSERT_EQ(mosSsl_Read(server, chunk, sizeof(chunk), &got), MOS_RC__SUCCESS);
        received.append(chunk, got);
    }
    EXPECT_EQ(received, big);
    // All records have been taken out, so no plain text may be left in the handle.
    EXPECT_FALSE(mosSsl_HasPending(server));

    EXPECT_EQ(mosSsl_Disconnect(client), MOS_RC__SUCCESS);
    EXPECT_FALSE(client->bConnected);
    mosSsl_DestroySocketHandle(client);
    mosSsl_DestroySocketHandle(server);
    // Freed after both handles, since the client was created with a pointer to it.
    mosSecurity_FreeCertOpaque(pOpq);
    // Each handle held a reference to context 0. One left behind would make later updates of the
    // context fail.
    EXPECT_EQ(mosSsl_GetManager()->contextData[0].refCnt, 0u);
}

TEST_F(SslHandleTest, VerifyPeerAcceptsOnlyAnAllowedCommonName)
{
    StartTls(keys.nodePair, keys.password, keys.caCert);
    const MosSslSessionParams params = Params();
    PMosSslSocketHandle client = mosSsl_CreateSocketHandle(&params, FALSE);
    PMosSslSocketHandle server = mosSsl_CreateSocketHandle(&params, TRUE);
    // Runs both sides in turn as above, without looking at the single steps; a handshake that did
    // not finish shows in the assertion after the loop.
    for (int round = 0; round < 20; round++) {
        BOOL r = FALSE;
        BOOL w = FALSE;
        const Mos_RC c = mosSsl_Handshake(client, &r, &w);
        Carry(client, server);
        const Mos_RC s = mosSsl_Handshake(server, &r, &w);
        Carry(server, client);
        if (c == MOS_RC__SUCCESS && s == MOS_RC__SUCCESS) {
            break;
        }
    }
    ASSERT_TRUE(client->bConnected);
    // One matching name in the list is enough, wherever it stands. The last row is the right name
    // without its final letter, so a comparison of prefixes would wrongly accept it.
    struct Case {
        std::vector<std::string> names;
        Mos_RC expected;
    } cases[] = {
        {{}, MOS_RC__SUCCESS},
        {{"someone-else", "kav-test-node"}, MOS_RC__SUCCESS},
        {{"someone-else"}, MOS_RC__CERT_VERIFY_FAILURE},
        {{"kav-test-nod"}, MOS_RC__CERT_VERIFY_FAILURE},
    };
    for (const Case &c : cases) {
        // Holds pointers into the strings of the case, which live until the loop is over.
        std::vector<const CHAR_A *> ptrs;
        for (const std::string &n : c.names) {
            ptrs.push_back(n.c_str());
        }
        // All cases ask the same connected handle, so a refused name must not change the answer
        // for the next list.
        EXPECT_EQ(mosSsl_VerifyPeer(client, ptrs.data(), (UINT32)ptrs.size()), c.expected) << c.names.size();
    }
    EXPECT_EQ(mosSsl_VerifyPeer(nullptr, nullptr, 0), MOS_RC__ERROR);
    mosSsl_DestroySocketHandle(client);
    mosSsl_DestroySocketHandle(server);
}

TEST_F(SslHandleTest, HandleOnAContextNeverBuiltIsRefusedWithoutAReference)
{
    StartTls(keys.nodePair, keys.password, keys.caCert);
    // The id is valid, but StartTls built only context 0.
    const MosSslSessionParams unbuilt = {MOS_SSL_CONTEXT_ID__CUSTOM_1, nullptr};
    EXPECT_EQ(mosSsl_CreateSocketHandle(&unbuilt, FALSE), nullptr);
    // A refused handle must give back any reference it took, or the slot would count as in use for
    // good.
    EXPECT_EQ(mosSsl_GetManager()->contextData[MOS_SSL_CONTEXT_ID__CUSTOM_1].refCnt, 0u);
    const MosSslSessionParams badId = {MOS_SSL_CONTEXT_ID__LAST, nullptr};
    EXPECT_EQ(mosSsl_CreateSocketHandle(&badId, TRUE), nullptr);
}

TEST_F(SslHandleTest, CertRecordKeepsTheFirstCertificateAndFailuresAsGiven)
{
    // The library functions with the ending _p can be called only once the layer has bound them.
    StartTls(keys.nodePair, keys.password, keys.caCert);
    FILE *f = fopen(keys.caCert.c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509 *pCa = PEM_read_X509_p(f, nullptr, nullptr, nullptr);
    fclose(f);
    f = fopen(keys.otherCaCert.c_str(), "r");
    X509 *pOther = PEM_read_X509_p(f, nullptr, nullptr, nullptr);
    fclose(f);
    ASSERT_NE(pCa, nullptr);
    ASSERT_NE(pOther, nullptr);

    PMosSecurityCertOpaque pOpq = mosSecurity_AllocCertOpaque();
    X509 *pBack = nullptr;
    // A record with neither a certificate nor a failure answers NOT_FOUND.
    EXPECT_EQ(mosSecurity_GetCertFromOpaque(pOpq, &pBack), MOS_RC__NOT_FOUND);
    EXPECT_EQ(mosSecurity_StoreCertInOpaque(pOpq, pCa), MOS_RC__SUCCESS);
    // The first certificate wins: the second is refused and the record stays as it was.
    EXPECT_EQ(mosSecurity_StoreCertInOpaque(pOpq, pOther), MOS_RC__ALREADY_EXISTS);
    ASSERT_EQ(mosSecurity_GetCertFromOpaque(pOpq, &pBack), MOS_RC__SUCCESS);
    // 0 means equal subjects, so the record still holds the CA's certificate and not the other
    // one. The caller owns what it got back and frees it separately.
    EXPECT_EQ(X509_subject_name_cmp_p(pBack, pCa), 0);
    mosSecurity_FreeCert(pBack);
    EXPECT_EQ(mosSecurity_StoreCertInOpaque(nullptr, pCa), MOS_RC__INVALID);

    PMosSecurityCertOpaque pFail = mosSecurity_AllocCertOpaque();
    // Success makes no sense as a failure and is stored as MOS_RC__ERROR. Of the 150 characters 99
    // are kept and the text stays terminated.
    mosSecurity_SetCertOpaqueFailure(pFail, MOS_RC__SUCCESS, std::string(150, 'e').c_str());
    EXPECT_EQ(pFail->rc, MOS_RC__ERROR);
    EXPECT_EQ(strlen(pFail->verifyErrStr), 99u);
    mosSecurity_SetCertOpaqueFailure(pFail, MOS_RC__NET_SECURITY_DISABLED_ON_SERVER, nullptr);
    // Without a certificate in the record the stored failure code is the answer. The text may be
    // null, as in the call above.
    EXPECT_EQ(mosSecurity_GetCertFromOpaque(pFail, &pBack), MOS_RC__NET_SECURITY_DISABLED_ON_SERVER);
    // A missing record is ignored, so callers need not check for one.
    mosSecurity_SetCertOpaqueFailure(nullptr, MOS_RC__ERROR, "ignored");

    mosSecurity_FreeCertOpaque(pOpq);
    mosSecurity_FreeCertOpaque(pFail);
    // Storing a certificate does not hand it over: the test frees its own after the record is
    // gone.
    mosSecurity_FreeCert(pCa);
    mosSecurity_FreeCert(pOther);
}

// ---- Against the openssl command -----------------------------------------------------

struct ServerCase {
    const char *name;
    bool bOwnKeys; // the client's key pair generated by this layer, else openssl's
};

// Runs the same exchange once for each origin of the client's key pair.
class SslHandleVsOpenSslServer : public SslHandleTest, public testing::WithParamInterface<ServerCase> {};

TEST_P(SslHandleVsOpenSslServer, MutualTlsClientSendsALineAndReadsTheAnswer)
{
    // Must come before StartTls, because it binds the library and destroys the layer again.
    const std::string pair = GetParam().bOwnKeys ? OwnSignedPair(kavTest_TmpPath("own_keys")) : keys.nodePair;
    StartTls(pair, GetParam().bOwnKeys ? kOwnPhrase : keys.password, keys.caCert);
    const int port = FreePort();
    KavTestProcess server =
        StartOpenSslServer(port, keys.dir + "/node.pem", keys.dir + "/node.key", keys.password, keys.caCert);
    // The server needs a moment to start listening. The refused tries do not use up its single
    // connection, as they never reach it.
    const int fd = ConnectRetry(port);
    ASSERT_GE(fd, 0);
    PMosSecurityCertOpaque pOpq = mosSecurity_AllocCertOpaque();
    const MosSslSessionParams params = Params(pOpq);
    PMosSslSocketHandle h = mosSsl_CreateSocketHandle(&params, FALSE);
    ASSERT_EQ(Handshake(h, fd), MOS_RC__SUCCESS);
    EXPECT_EQ(mosSsl_VerifyPeer(h, nullptr, 0), MOS_RC__SUCCESS);
    MosSecurityCertQuery query;
    // Looks at the certificate the server presented, which shows whom the handle really spoke to.
    ASSERT_EQ(mosSsl_QueryPeerCert(h, &query), MOS_RC__SUCCESS);
    EXPECT_NE(std::string(query.subject).find("kav-test-node"), std::string::npos);
    const std::string line = "line from the kav handle\n";
    ASSERT_TRUE(WriteLine(h, fd, line));
    // The reversed text proves that the server decrypted the line; a plain echo of the bytes could
    // not produce it.
    EXPECT_EQ(ReadLine(h, fd), Reversed(line));
    mosSsl_DestroySocketHandle(h);
    mosSecurity_FreeCertOpaque(pOpq);
    close(fd);
    // Waits only after the socket is closed, so that the server sees the end of its connection and
    // exits.
    const KavTestRunResult res = kavTest_Wait(server);
    EXPECT_FALSE(res.timedOut);
}

INSTANTIATE_TEST_SUITE_P(Keys, SslHandleVsOpenSslServer,
                         testing::Values(ServerCase{"OpenSslKeys", false}, ServerCase{"OwnKeys", true}),
                         [](const testing::TestParamInfo<ServerCase> &info) { return std::string(info.param.name); });

TEST_F(SslHandleTest, ServerHandleServesOpenSslClientBothWithCertificates)
{
    const std::string pair = OwnSignedPair(kavTest_TmpPath("own_keys"));
    StartTls(pair, kOwnPhrase, keys.caCert);
    const int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof(addr);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    // Listening starts before the client does, so the client needs no retries.
    ASSERT_EQ(listen(lfd, 1), 0);
    getsockname(lfd, reinterpret_cast<sockaddr *>(&addr), &alen);
    const std::string input = kavTest_TmpPath("client_input");
    kavTest_WriteFile(input, "line from openssl\n");
    KavTestRunOptions opt;
    opt.stdinPath = input;
    // The input file ends after one line. With "-ign_eof" the client stays connected after that
    // end and can still receive the answer.
    KavTestProcess client = kavTest_Start(
        {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "-tls1_2",
         "-ign_eof", "-cert", keys.dir + "/node.pem", "-key", keys.dir + "/node.key", "-pass",
         "pass:" + keys.password, "-CAfile", keys.caCert, "-verify", "4", "-verify_return_error"},
        opt);
    struct pollfd pfd = {lfd, POLLIN, 0};
    // Waits with a limit, since accept alone would block forever if the client failed to start.
    ASSERT_EQ(poll(&pfd, 1, kIoTimeoutMs), 1);
    const int fd = accept(lfd, nullptr, nullptr);
    // One connection is enough; the accepted socket does not depend on the listening one.
    close(lfd);
    PMosSecurityCertOpaque pOpq = mosSecurity_AllocCertOpaque();
    const MosSslSessionParams params = Params(pOpq);
    PMosSslSocketHandle h = mosSsl_CreateSocketHandle(&params, TRUE);
    ASSERT_EQ(Handshake(h, fd), MOS_RC__SUCCESS);
    // The client's certificate was demanded and checked.
    MosSecurityCertQuery query;
    ASSERT_EQ(mosSsl_QueryPeerCert(h, &query), MOS_RC__SUCCESS);
    EXPECT_NE(std::string(query.subject).find("kav-test-node"), std::string::npos);
    EXPECT_EQ(ReadLine(h, fd), "line from openssl\n");
    ASSERT_TRUE(WriteLine(h, fd, "answer from the kav handle\n"));
    // Gives the client time to read and print the answer before the connection goes away.
    usleep(200000);
    mosSsl_DestroySocketHandle(h);
    mosSecurity_FreeCertOpaque(pOpq);
    close(fd);
    const KavTestRunResult res = kavTest_Wait(client);
    // The client copies what it receives to its output, so finding the text there proves that it
    // was decrypted on the other side.
    EXPECT_NE(res.out.find("answer from the kav handle"), std::string::npos) << res.out << res.err;
}

// A refused handshake against s_server: the code of the handshake and, for
// a server certificate that is not trusted, the record's code.
struct RefusalCase {
    const char *name;
    bool bClientCert;      // the handle presents a certificate
    const char *serverKey; // "node": the CA-signed node; "self": a self-signed pair of this layer
    const char *trust;     // "ca" or "other"
    Mos_RC recordRc;       // MOS_RC__SUCCESS: nothing recorded
};

// Each row breaks the trust in one place, and the handshake must fail without leaving the handle
// connected.
class SslHandleRefused : public SslHandleTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(SslHandleRefused, HandshakeFailsAndTheRecordHoldsTheReason)
{
    const RefusalCase &c = GetParam();
    std::string serverCert = keys.dir + "/node.pem";
    std::string serverKey = keys.dir + "/node.key";
    std::string serverPhrase = keys.password;
    if (std::string(c.serverKey) == "self") {
        const std::string dir = kavTest_TmpPath("self");
        std::filesystem::create_directories(dir);
        MosSecurityCertConf conf;
        ASSERT_EQ(mosSecurity_InitCertConfDefaults(&conf, "KAV-5e1f", "kav-self"), MOS_RC__SUCCESS);
        // No name for a request file is given, as this certificate stays self-signed.
        const MosSecurityKeyPairGenParams params = {dir.c_str(), "self.pem", (const UINT8 *)kOwnPhrase,
                                                    (UINT32)strlen(kOwnPhrase), &conf, nullptr};
        BindLibrary();
        ASSERT_EQ(mosSecurity_GenerateKeyPairFileBlocking(&params), MOS_RC__SUCCESS);
        // The layer is loaded again below with a TLS context, and that load would be refused if
        // the library were still bound.
        mosSecurityLayer_Destroy();
        // The generated file holds the key and its certificate together, so the server gets the
        // same path for both.
        serverCert = serverKey = dir + "/self.pem";
        serverPhrase = kOwnPhrase;
    }
    StartTls(c.bClientCert ? keys.nodePair : "", keys.password,
             std::string(c.trust) == "ca" ? keys.caCert : keys.otherCaCert);
    const int port = FreePort();
    // The server trusts the test CA in all rows; the trust column changes only what the handle
    // accepts.
    KavTestProcess server = StartOpenSslServer(port, serverCert, serverKey, serverPhrase, keys.caCert);
    const int fd = ConnectRetry(port);
    ASSERT_GE(fd, 0);
    PMosSecurityCertOpaque pOpq = mosSecurity_AllocCertOpaque();
    const MosSslSessionParams params = Params(pOpq);
    PMosSslSocketHandle h = mosSsl_CreateSocketHandle(&params, FALSE);
    const Mos_RC rc = Handshake(h, fd);
    // Which code comes depends on how the refusal shows: as a failed step of the handle, or as a
    // connection closed by the server.
    EXPECT_TRUE(rc == MOS_RC__ERROR || rc == MOS_RC__NOT_CONN) << rc;
    EXPECT_FALSE(h->bConnected);
    if (c.recordRc != MOS_RC__SUCCESS) {
        EXPECT_TRUE(pOpq->bValid);
        EXPECT_EQ(pOpq->rc, c.recordRc);
        EXPECT_GT(strlen(pOpq->verifyErrStr), 0u);
        X509 *pCert = nullptr;
        // The refused certificate stays in the record next to the failure, and it is handed out
        // even though the record's code is an error.
        ASSERT_EQ(mosSecurity_GetCertFromOpaque(pOpq, &pCert), MOS_RC__SUCCESS);
        mosSecurity_FreeCert(pCert);
    }
    mosSsl_DestroySocketHandle(h);
    mosSecurity_FreeCertOpaque(pOpq);
    // Closed before the wait, so that the server does not go on waiting for this client.
    close(fd);
    (void)kavTest_Wait(server);
}

// In the first row the handle accepts the server and it is the server that refuses, so the record
// holds no failure. In the last the node's certificate is signed by the test CA while the handle
// trusts only the other one.
INSTANTIATE_TEST_SUITE_P(
    Cases, SslHandleRefused,
    testing::Values(RefusalCase{"NoClientCertificate", false, "node", "ca", MOS_RC__SUCCESS},
                    RefusalCase{"UntrustedSelfSigned", true, "self", "ca", MOS_RC__SELF_SIGNED_CERT_NOT_TRUSTED},
                    RefusalCase{"UntrustedIssuer", true, "node", "other", MOS_RC__ISSUER_CERT_NOT_TRUSTED}),
    [](const testing::TestParamInfo<RefusalCase> &info) { return std::string(info.param.name); });

} // namespace
