// SHA-256, SHA-384 and SHA-512 (FIPS 180-2). The server derives a password
// from its own id with SHA256_Data.
//
// These names are also those of the TLS library that the server loads at
// run time by name and with global symbol binding: were ours in the dynamic
// symbol table, that library's own calls could bind to them (with another
// context layout) or ours to its. Hidden visibility keeps them private to
// the program whatever it is linked with (-rdynamic included).
#pragma once

#include <cstddef>

#include "mos_types.h"

#define SHA256_BLOCK_LENGTH 64
#define SHA256_DIGEST_LENGTH 32
#define SHA256_DIGEST_STRING_LENGTH (SHA256_DIGEST_LENGTH * 2 + 1)
#define SHA384_BLOCK_LENGTH 128
#define SHA384_DIGEST_LENGTH 48
#define SHA384_DIGEST_STRING_LENGTH (SHA384_DIGEST_LENGTH * 2 + 1)
#define SHA512_BLOCK_LENGTH 128
#define SHA512_DIGEST_LENGTH 64
#define SHA512_DIGEST_STRING_LENGTH (SHA512_DIGEST_LENGTH * 2 + 1)

#pragma GCC visibility push(hidden)

typedef struct _SHA256_CTX {
    UINT32 state[8];
    UINT64 bitcount;
    UINT8 buffer[SHA256_BLOCK_LENGTH];
} SHA256_CTX;

// Also the context of SHA-384.
typedef struct _SHA512_CTX {
    UINT64 state[8];
    UINT64 bitcount[2];  // [0] low, [1] high 64 bits of the message length in bits
    UINT8 buffer[SHA512_BLOCK_LENGTH];
} SHA512_CTX;

typedef SHA512_CTX SHA384_CTX;

// Starts a digest; a NULL context does nothing.
void SHA256_Init(SHA256_CTX *context);
// Adds len bytes; len 0 does nothing.
void SHA256_Update(SHA256_CTX *context, const void *data, size_t len);
// Writes the 32-byte digest (when digest is not NULL) and clears the context.
void SHA256_Final(UINT8 digest[SHA256_DIGEST_LENGTH], SHA256_CTX *context);
// Writes the digest as 64 lower-case hexadecimal characters and a zero into
// buffer and returns buffer; with buffer NULL only clears the context.
CHAR_A *SHA256_End(SHA256_CTX *context, CHAR_A buffer[SHA256_DIGEST_STRING_LENGTH]);
// Init, Update and End in one call; returns digest (65 characters).
CHAR_A *SHA256_Data(const void *data, size_t len, CHAR_A digest[SHA256_DIGEST_STRING_LENGTH]);

void SHA384_Init(SHA384_CTX *context);
void SHA384_Update(SHA384_CTX *context, const void *data, size_t len);
void SHA384_Final(UINT8 digest[SHA384_DIGEST_LENGTH], SHA384_CTX *context);
CHAR_A *SHA384_End(SHA384_CTX *context, CHAR_A buffer[SHA384_DIGEST_STRING_LENGTH]);
CHAR_A *SHA384_Data(const void *data, size_t len, CHAR_A digest[SHA384_DIGEST_STRING_LENGTH]);

void SHA512_Init(SHA512_CTX *context);
void SHA512_Update(SHA512_CTX *context, const void *data, size_t len);
void SHA512_Final(UINT8 digest[SHA512_DIGEST_LENGTH], SHA512_CTX *context);
CHAR_A *SHA512_End(SHA512_CTX *context, CHAR_A buffer[SHA512_DIGEST_STRING_LENGTH]);
CHAR_A *SHA512_Data(const void *data, size_t len, CHAR_A digest[SHA512_DIGEST_STRING_LENGTH]);

#pragma GCC visibility pop
