#pragma once
// One DES-ECB block under a key schedule: the audio payload form, the
// unwrapping of audio keys and the protection of video stills. Safe from any
// thread; the first call loads OpenSSL's legacy provider once per process.

#include <openssl/des.h>

// in and out hold 8 bytes each and may be the same buffer.
void DES_wrap(const unsigned char* in, unsigned char* out, const DES_key_schedule& schedule, bool bEncrypt);

// Loads the "default" and "legacy" providers of OpenSSL once per process
// and keeps them until exit; a failed load is not reported. DES_wrap calls
// it; it is public for code that wants DES through EVP.
void VoroLoadLegacyProvider();
