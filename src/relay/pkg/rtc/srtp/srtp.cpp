// SRTP and SRTCP sessions on libsrtp2, with its ciphers and authentication run on OpenSSL.
#include "relay/pkg/rtc/srtp/srtp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <srtp2/auth.h>
#include <srtp2/cipher.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <mutex>

#ifdef VIDARO_SRTP_NSS
#include <nss.h>
#endif

namespace vidaro::rtc {
namespace {

// Packets this stack takes are bounded like its plain RTP and RTCP.
constexpr size_t kMaxPlain = 8192;
// The SRTCP index rides behind the tag.
constexpr size_t kSrtcpTrailer = SRTP_MAX_TRAILER_LEN + 4;
// Ties the trailer size the class declares to the one ProtectRtcp really adds, so a libsrtp2 with
// longer trailers stops the build here.
static_assert(SrtpSession::kMaxTrailer >= kSrtcpTrailer);

// A libsrtp2 cipher on one OpenSSL cipher context, the first member of its `State`.
template <class State>
srtp_err_status_t NewEvpCipher(srtp_cipher_pointer_t* cp, std::unique_ptr<State> st,
                               const srtp_cipher_type_t* type, const EVP_CIPHER* cipher,
                               int key_len, int algorithm) {
  // Only the cipher is chosen here; the key and the IV come later through InitKey and SetIv. State
  // has no destructor of its own, so on failure the context is freed by hand while `st` frees just
  // the struct (freeing a null context does nothing).
  st->ctx = EVP_CIPHER_CTX_new();
  if (st->ctx == nullptr || EVP_CipherInit_ex(st->ctx, cipher, nullptr, nullptr, nullptr, 1) != 1) {
    EVP_CIPHER_CTX_free(st->ctx);
    return srtp_err_status_alloc_fail;
  }
  // From here libsrtp2 holds the cipher, and the State hangs off it as a bare pointer:
  // DeleteEvpCipher, reached through the type's table, is what gives both back.
  auto* c = new srtp_cipher_t{};
  c->type = type;
  c->state = st.release();
  c->key_len = key_len;
  c->algorithm = algorithm;
  *cp = c;
  return srtp_err_status_ok;
}

// Undoes NewEvpCipher. The context goes first, since the only pointer to it lies in the State that
// is wiped next; the wipe matters for the counter cipher, whose State holds the session salt.
template <class State>
srtp_err_status_t DeleteEvpCipher(srtp_cipher_pointer_t c) {
  auto* st = static_cast<State*>(c->state);
  EVP_CIPHER_CTX_free(st->ctx);
  OPENSSL_cleanse(st, sizeof *st);
  delete st;
  delete c;
  return srtp_err_status_ok;
}

// AES-128-GCM for libsrtp2, sealed through OpenSSL. Debian builds libsrtp2 on NSS, whose
// per-packet PK11_Encrypt takes locks and allocates: most of a sending thread's time with many
// viewers. libsrtp2 keeps doing SRTP itself (keys, IVs, replay, packet layout); this cipher only
// seals and opens what it is handed. The key it gets is the 16-byte session key (the salt goes
// into the IVs libsrtp2 makes), the AAD may come in pieces, a sealed text's tag is asked for
// after it, and a text to open carries its tag at its end.
namespace gcm {

// One per libsrtp2 cipher, used again for packet after packet: SetIv starts a message, then come
// SetAad, Encrypt and GetTag, or SetAad and Decrypt.
struct State {
  EVP_CIPHER_CTX* ctx = nullptr;
  int tag_len = 16;
};

// Declared ahead because kType lists it while its body needs the address of kType.
srtp_err_status_t Alloc(srtp_cipher_pointer_t* cp, int key_len, int tag_len);

// The null cipher and the -1 leave the cipher and the direction as they are. OpenSSL reads just
// the 16 bytes AES-128 needs, so a salt behind them is ignored.
srtp_err_status_t InitKey(void* state, const uint8_t* key) {
  auto* st = static_cast<State*>(state);
  return EVP_CipherInit_ex(st->ctx, nullptr, nullptr, key, nullptr, -1) == 1
             ? srtp_err_status_ok
             : srtp_err_status_init_fail;
}

// Starts a new message under the key already set: the null key keeps the expanded one, which
// spares the key schedule on each packet. GCM runs AES forward both ways, so changing direction
// needs no new key either. A direction other than decrypt counts as encrypt.
srtp_err_status_t SetIv(void* state, uint8_t* iv, srtp_cipher_direction_t direction) {
  auto* st = static_cast<State*>(state);
  const int enc = direction == srtp_direction_decrypt ? 0 : 1;
  return EVP_CipherInit_ex(st->ctx, nullptr, nullptr, nullptr, iv, enc) == 1
             ? srtp_err_status_ok
             : srtp_err_status_init_fail;
}

// A null output buffer is how OpenSSL tells AAD from text. Successive calls add up, and all of
// them must come after SetIv and before the first byte of text.
srtp_err_status_t SetAad(void* state, const uint8_t* aad, uint32_t len) {
  auto* st = static_cast<State*>(state);
  int out = 0;
  return EVP_CipherUpdate(st->ctx, nullptr, &out, aad, static_cast<int>(len)) == 1
             ? srtp_err_status_ok
             : srtp_err_status_cipher_fail;
}

// Works in place. GCM gives as many bytes as it takes, so `*len` stays as it was; the tag is not
// appended here but fetched with GetTag.
srtp_err_status_t Encrypt(void* state, uint8_t* buf, unsigned int* len) {
  auto* st = static_cast<State*>(state);
  int out = 0;
  if (*len > 0 && EVP_CipherUpdate(st->ctx, buf, &out, buf, static_cast<int>(*len)) != 1) {
    return srtp_err_status_cipher_fail;
  }
  return srtp_err_status_ok;
}

// The final step has to run before the tag can be read. It yields no text in GCM, so `none` is
// only there as a valid place to write. `*len` reports the tag's length, 8 or 16, for the caller
// to add to the packet.
srtp_err_status_t GetTag(void* state, uint8_t* tag, uint32_t* len) {
  auto* st = static_cast<State*>(state);
  int out = 0;
  uint8_t none[16];
  if (EVP_CipherFinal_ex(st->ctx, none, &out) != 1 ||
      EVP_CIPHER_CTX_ctrl(st->ctx, EVP_CTRL_AEAD_GET_TAG, st->tag_len, tag) != 1) {
    return srtp_err_status_cipher_fail;
  }
  *len = static_cast<uint32_t>(st->tag_len);
  return srtp_err_status_ok;
}

// `*len` counts the tag on entry and only the text on success: 76 bytes with a 16-byte tag leave
// 60. The text is decrypted in place before the tag is checked, so after a failure the buffer no
// longer holds what came in and must not be used as plaintext; `*len` is then unchanged.
srtp_err_status_t Decrypt(void* state, uint8_t* buf, unsigned int* len) {
  auto* st = static_cast<State*>(state);
  const auto tag_len = static_cast<unsigned int>(st->tag_len);
  // Without this the unsigned subtraction below would wrap to a huge length.
  if (*len < tag_len) return srtp_err_status_cipher_fail;
  const unsigned int text = *len - tag_len;
  int out = 0;
  uint8_t none[16];
  // The expected tag is handed over before the final step, which compares against it. It sits
  // behind the text, so decrypting in place does not touch it.
  if (EVP_CIPHER_CTX_ctrl(st->ctx, EVP_CTRL_AEAD_SET_TAG, st->tag_len, buf + text) != 1 ||
      (text > 0 && EVP_CipherUpdate(st->ctx, buf, &out, buf, static_cast<int>(text)) != 1)) {
    return srtp_err_status_cipher_fail;
  }
  // A tag mismatch shows up here, and has a status of its own so that it can be told from a
  // failing cipher call.
  if (EVP_CipherFinal_ex(st->ctx, none, &out) != 1) return srtp_err_status_auth_fail;
  *len = text;
  return srtp_err_status_ok;
}

// libsrtp2 checks a cipher against a known answer before taking it: test case 4 of the GCM
// test vectors of McGrew and Viega's GCM paper, the key followed by a salt not used here.
const uint8_t kTestKey[SRTP_AES_GCM_128_KEY_LEN_WSALT] = {
    0xfe, 0xff, 0xe9, 0x92, 0x86, 0x65, 0x73, 0x1c, 0x6d, 0x6a, 0x8f, 0x94, 0x67, 0x30, 0x83, 0x08};
// Not const, because libsrtp2's test case points to a mutable IV.
uint8_t kTestIv[12] = {0xca, 0xfe, 0xba, 0xbe, 0xfa, 0xce, 0xdb, 0xad, 0xde, 0xca, 0xf8, 0x88};
const uint8_t kTestPlain[60] = {
    0xd9, 0x31, 0x32, 0x25, 0xf8, 0x84, 0x06, 0xe5, 0xa5, 0x59, 0x09, 0xc5, 0xaf, 0xf5, 0x26,
    0x9a, 0x86, 0xa7, 0xa9, 0x53, 0x15, 0x34, 0xf7, 0xda, 0x2e, 0x4c, 0x30, 0x3d, 0x8a, 0x31,
    0x8a, 0x72, 0x1c, 0x3c, 0x0c, 0x95, 0x95, 0x68, 0x09, 0x53, 0x2f, 0xcf, 0x0e, 0x24, 0x49,
    0xa6, 0xb5, 0x25, 0xb1, 0x6a, 0xed, 0xf5, 0xaa, 0x0d, 0xe6, 0x57, 0xba, 0x63, 0x7b, 0x39};
const uint8_t kTestAad[20] = {0xfe, 0xed, 0xfa, 0xce, 0xde, 0xad, 0xbe, 0xef, 0xfe, 0xed,
                              0xfa, 0xce, 0xde, 0xad, 0xbe, 0xef, 0xab, 0xad, 0xda, 0xd2};
// The 60 bytes of ciphertext followed by the 16-byte tag, the same layout Decrypt expects.
const uint8_t kTestSealed[76] = {
    0x42, 0x83, 0x1e, 0xc2, 0x21, 0x77, 0x74, 0x24, 0x4b, 0x72, 0x21, 0xb7, 0x84, 0xd0, 0xd4,
    0x9c, 0xe3, 0xaa, 0x21, 0x2f, 0x2c, 0x02, 0xa4, 0xe0, 0x35, 0xc1, 0x7e, 0x23, 0x29, 0xac,
    0xa1, 0x2e, 0x21, 0xd5, 0x14, 0xb2, 0x54, 0x66, 0x93, 0x1c, 0x7d, 0x8f, 0x6a, 0x5a, 0xac,
    0x84, 0xaa, 0x05, 0x1b, 0xa3, 0x0b, 0x39, 0x6a, 0x0a, 0xac, 0x97, 0x3d, 0x58, 0xe0, 0x91,
    0x5b, 0xc9, 0x4f, 0xbc, 0x32, 0x21, 0xa5, 0xdb, 0x94, 0xfa, 0xe9, 0x5a, 0xe7, 0x12, 0x1a,
    0x47};
// The 16 is the tag length in bytes; the closing null ends libsrtp2's list of cases.
const srtp_cipher_test_case_t kTest = {
    SRTP_AES_GCM_128_KEY_LEN_WSALT, kTestKey, kTestIv, sizeof kTestPlain, kTestPlain,
    sizeof kTestSealed, kTestSealed, sizeof kTestAad, kTestAad, 16, nullptr};

// Filled by position, so the functions must stay in the order of libsrtp2's struct: several share
// a signature, and the compiler would not notice a swap. The id at the end has to match the one
// Init replaces.
const srtp_cipher_type_t kType = {
    Alloc, DeleteEvpCipher<State>, InitKey, SetAad, Encrypt, Decrypt, SetIv, GetTag,
    "AES-128-GCM (OpenSSL)",
    &kTest, SRTP_AES_GCM_128,
};

// libsrtp2 counts the salt in the key length, 16 + 12 = 28, although InitKey uses only the first
// 16 bytes. Tags of 8 and 16 bytes are taken; another length is refused before anything is
// allocated.
srtp_err_status_t Alloc(srtp_cipher_pointer_t* cp, int key_len, int tag_len) {
  if (key_len != SRTP_AES_GCM_128_KEY_LEN_WSALT || (tag_len != 8 && tag_len != 16)) {
    return srtp_err_status_bad_param;
  }
  auto st = std::make_unique<State>();
  st->tag_len = tag_len;
  return NewEvpCipher(cp, std::move(st), &kType, EVP_aes_128_gcm(), key_len, SRTP_AES_GCM_128);
}

}  // namespace gcm

// AES-128 in counter mode (the AES_CM profile and the key derivation) and HMAC-SHA1 (its
// authentication), through OpenSSL for the same reason. The counter cipher gets the session
// key followed by its 14-byte salt; each IV libsrtp2 hands over is XORed with the salt (padded
// to 16 bytes) to make the first counter block.
namespace icm {

// `offset` is the salt padded to a whole AES block. It changes with the key, not with the packet.
struct State {
  EVP_CIPHER_CTX* ctx = nullptr;
  uint8_t offset[16] = {};
};

srtp_err_status_t Alloc(srtp_cipher_pointer_t* cp, int key_len, int tag_len);

// The last two bytes of the offset stay zero because they count blocks within a packet: there the
// IV passes through unchanged.
srtp_err_status_t InitKey(void* state, const uint8_t* key) {
  auto* st = static_cast<State*>(state);
  std::memcpy(st->offset, key + 16, SRTP_SALT_LEN);
  st->offset[14] = st->offset[15] = 0;
  return EVP_EncryptInit_ex(st->ctx, nullptr, nullptr, key, nullptr) == 1 ? srtp_err_status_ok
                                                                         : srtp_err_status_init_fail;
}

// Bytes 0 to 13 of the counter block are salt XOR IV, and bytes 14 and 15 are the IV's own. The
// direction is ignored, since counter mode encrypts and decrypts with the same keystream; the
// context is always set up to encrypt.
srtp_err_status_t SetIv(void* state, uint8_t* iv, srtp_cipher_direction_t) {
  auto* st = static_cast<State*>(state);
  uint8_t counter[16];
  for (size_t i = 0; i < sizeof counter; i++) counter[i] = st->offset[i] ^ iv[i];
  return EVP_EncryptInit_ex(st->ctx, nullptr, nullptr, nullptr, counter) == 1
             ? srtp_err_status_ok
             : srtp_err_status_init_fail;
}

// Serves as both encrypt and decrypt in kType. The keystream position carries over between calls,
// so a text may come in pieces until the next SetIv.
srtp_err_status_t Crypt(void* state, uint8_t* buf, unsigned int* len) {
  auto* st = static_cast<State*>(state);
  int out = 0;
  if (*len > 0 && EVP_EncryptUpdate(st->ctx, buf, &out, buf, static_cast<int>(*len)) != 1) {
    return srtp_err_status_cipher_fail;
  }
  return srtp_err_status_ok;
}

// RFC 3711, B.2: the first two keystream blocks.
const uint8_t kTestKey[SRTP_AES_ICM_128_KEY_LEN_WSALT] = {
    0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f,
    0x3c, 0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd};
uint8_t kTestIv[16] = {};
// Zeros, so that the output is the bare keystream the RFC lists.
const uint8_t kTestPlain[32] = {};
const uint8_t kTestSealed[32] = {
    0xe0, 0x3e, 0xad, 0x09, 0x35, 0xc9, 0x5e, 0x80, 0xe1, 0x66, 0xb1, 0x6d, 0xd9, 0x2b, 0x4e, 0xb4,
    0xd2, 0x35, 0x13, 0x16, 0x2b, 0x02, 0xd0, 0xf7, 0x2a, 0x43, 0xa2, 0xfe, 0x4a, 0x5f, 0x97, 0xab};
const srtp_cipher_test_case_t kTest = {
    SRTP_AES_ICM_128_KEY_LEN_WSALT, kTestKey, kTestIv, sizeof kTestPlain, kTestPlain,
    sizeof kTestSealed, kTestSealed, 0, nullptr, 0, nullptr};

// The null entries are the AAD and tag functions: counter mode has neither, and authentication is
// the job of the HMAC below.
const srtp_cipher_type_t kType = {
    Alloc, DeleteEvpCipher<State>, InitKey, nullptr, Crypt, Crypt, SetIv, nullptr,
    "AES-128-ICM (OpenSSL)",
    &kTest, SRTP_AES_ICM_128,
};

// The key length includes the salt, 16 + 14 = 30. The tag length is left unnamed because this
// cipher makes no tag.
srtp_err_status_t Alloc(srtp_cipher_pointer_t* cp, int key_len, int) {
  if (key_len != SRTP_AES_ICM_128_KEY_LEN_WSALT) return srtp_err_status_bad_param;
  return NewEvpCipher(cp, std::make_unique<State>(), &kType, EVP_aes_128_ctr(), key_len,
                      SRTP_AES_ICM_128);
}

}  // namespace icm

namespace hmac {

// The key and the digest choice live inside the MAC context, which is why Start can begin again
// without being given them.
struct State {
  EVP_MAC_CTX* ctx = nullptr;
};

srtp_err_status_t Alloc(srtp_auth_pointer_t* ap, int key_len, int out_len);

// libsrtp2 calls this for what Alloc made: the context, its State and the outer struct, freed in
// that order because each is reached through the next.
srtp_err_status_t Dealloc(srtp_auth_pointer_t a) {
  auto* st = static_cast<State*>(a->state);
  EVP_MAC_CTX_free(st->ctx);
  delete st;
  delete a;
  return srtp_err_status_ok;
}

// Sets the digest and the key together, once per session key. `digest` is a local array because
// OpenSSL's parameter takes a non-const pointer; length 0 makes it measure the string itself.
srtp_err_status_t InitKey(void* state, const uint8_t* key, int key_len) {
  auto* st = static_cast<State*>(state);
  char digest[] = "SHA1";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  return EVP_MAC_init(st->ctx, key, static_cast<size_t>(key_len), params) == 1
             ? srtp_err_status_ok
             : srtp_err_status_init_fail;
}

// Begins a new message. It has to run before the first Update or Compute of each one, because
// Compute finalises the context.
srtp_err_status_t Start(void* state) {
  // Again from the key given last.
  return EVP_MAC_init(static_cast<State*>(state)->ctx, nullptr, 0, nullptr) == 1
             ? srtp_err_status_ok
             : srtp_err_status_auth_fail;
}

srtp_err_status_t Update(void* state, const uint8_t* buf, int len) {
  return EVP_MAC_update(static_cast<State*>(state)->ctx, buf, static_cast<size_t>(len)) == 1
             ? srtp_err_status_ok
             : srtp_err_status_auth_fail;
}

// Adds the last piece, finishes the MAC and keeps its first `tag_len` bytes: SHA-1 gives 20, and
// the 80-bit profile takes 10 of them. The bounds on `tag_len` keep the copy inside what was
// computed.
srtp_err_status_t Compute(void* state, const uint8_t* buf, int len, int tag_len, uint8_t* tag) {
  auto* st = static_cast<State*>(state);
  uint8_t mac[EVP_MAX_MD_SIZE];
  size_t n = 0;
  if (tag_len < 0 || tag_len > 20 || Update(state, buf, len) != srtp_err_status_ok ||
      EVP_MAC_final(st->ctx, mac, &n, sizeof mac) != 1 || n < static_cast<size_t>(tag_len)) {
    return srtp_err_status_auth_fail;
  }
  std::memcpy(tag, mac, static_cast<size_t>(tag_len));
  return srtp_err_status_ok;
}

// RFC 2202, test case 1.
const uint8_t kTestKey[20] = {0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b,
                              0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b};
const uint8_t kTestData[8] = {'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'};
const uint8_t kTestTag[20] = {0xb6, 0x17, 0x31, 0x86, 0x55, 0x05, 0x72, 0x64, 0xe2, 0x8b,
                              0xc0, 0xb6, 0xfb, 0x37, 0x8c, 0x8e, 0xf1, 0x46, 0xbe, 0x00};
const srtp_auth_test_case_t kTest = {sizeof kTestKey, kTestKey, sizeof kTestData, kTestData,
                                     sizeof kTestTag, kTestTag, nullptr};

// Filled by position like the cipher tables; note that Compute comes before Update and Start.
const srtp_auth_type_t kType = {Alloc,  Dealloc, InitKey, Compute, Update, Start,
                                "HMAC-SHA1 (OpenSSL)", &kTest, SRTP_HMAC_SHA1};

// 20 bytes is the size of a SHA-1 digest, hence the longest tag there can be; keys are held to the
// same limit.
srtp_err_status_t Alloc(srtp_auth_pointer_t* ap, int key_len, int out_len) {
  if (key_len < 0 || key_len > 20 || out_len < 0 || out_len > 20) return srtp_err_status_bad_param;
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  auto st = std::make_unique<State>();
  // A failed fetch and a failed context both end as a null `ctx`, so the one check below covers
  // them.
  st->ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  EVP_MAC_free(mac);  // the context keeps its own reference
  if (st->ctx == nullptr) return srtp_err_status_alloc_fail;
  auto* a = new srtp_auth_t{};
  a->type = &kType;
  a->state = st.release();
  a->out_len = out_len;
  a->key_len = key_len;
  a->prefix_len = 0;
  *ap = a;
  return srtp_err_status_ok;
}

}  // namespace hmac

// Runs the set-up once per process. Threads arriving meanwhile wait in call_once, and later
// callers read the stored status, so a failed start is reported each time and not retried.
Status Init() {
  static std::once_flag once;
  static srtp_err_status_t status = srtp_err_status_ok;
  std::call_once(once, [] {
#ifdef VIDARO_SRTP_NSS
    // libsrtp2 would start NSS tuned for space: its key lookups then walk hash chains that grow
    // with every connection's keys, on every packet. Started here first, tuned for time.
    if (!NSS_IsInitialized()) {
      (void)NSS_Initialize("", "", "", "", NSS_INIT_READONLY | NSS_INIT_NOCERTDB | NSS_INIT_NOMODDB |
                                               NSS_INIT_FORCEOPEN | NSS_INIT_NOROOTINIT);
    }
#endif
    // The replacements need the library started, and must be in place before the first
    // srtp_create, because a session picks its ciphers when it is made. Create sees to this by
    // calling Init first.
    status = srtp_init();
    // Any of them refused (its known answer not matching, say): libsrtp2 keeps its own,
    // slower and still correct.
    if (status == srtp_err_status_ok) {
      (void)srtp_replace_cipher_type(&gcm::kType, SRTP_AES_GCM_128);
      (void)srtp_replace_cipher_type(&icm::kType, SRTP_AES_ICM_128);
      (void)srtp_replace_auth_type(&hmac::kType, SRTP_HMAC_SHA1);
    }
  });
  if (status != srtp_err_status_ok) return Error("srtp: library initialisation failed");
  return {};
}

Error Failure(const char* what, srtp_err_status_t s) {
  switch (s) {
    // Two kinds of replay: an index already seen within the window, and one too old for the window
    // to tell.
    case srtp_err_status_replay_fail:
    case srtp_err_status_replay_old:
      return Error(std::string("srtp: ") + what + ": replayed packet");
    case srtp_err_status_auth_fail:
      return Error(std::string("srtp: ") + what + ": authentication failed");
    default:
      return Error(std::string("srtp: ") + what + " failed (" + std::to_string(s) + ")");
  }
}

// Makes a one-way context from the key followed by its salt: 16 + 12 = 28 bytes for GCM, 16 + 14 =
// 30 for counter mode. The size is checked here because libsrtp2 gets a bare pointer and would
// read past a shorter key.
Result<srtp_t> MakeContext(SrtpProfile profile, const std::vector<uint8_t>& key, bool outbound) {
  if (key.size() != SrtpKeySize(profile) + SrtpSaltSize(profile)) {
    return Error("srtp: key of the wrong size");
  }
  srtp_policy_t p{};
  if (profile == SrtpProfile::kAeadAes128Gcm) {
    // RTP and RTCP get the same protection in either profile: 16-byte tags with GCM, 10-byte ones
    // with HMAC-SHA1.
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&p.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&p.rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtcp);
  }
  // A wildcard policy: one context serves every SSRC in its direction, so streams need not be
  // announced before their first packet.
  p.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
  // libsrtp copies the key into its own context when the session is made.
  p.key = const_cast<unsigned char*>(key.data());
  p.window_size = SrtpSession::kReplayWindow;
  // Lets a sender protect the same sequence number again, as when a packet is retransmitted, where
  // libsrtp2 would otherwise report a replay. The receiving side stays strict.
  p.allow_repeat_tx = outbound ? 1 : 0;
  p.next = nullptr;
  srtp_t ctx = nullptr;
  if (auto s = srtp_create(&ctx, &p); s != srtp_err_status_ok) return Failure("create", s);
  return ctx;
}

// The fixed header plus the CSRC list and extension must lie within the packet.
bool RtpHeaderFits(std::span<const uint8_t> d) {
  if (d.size() < 12) return false;
  // The low four bits of the first byte count the CSRCs, 4 bytes each; 0x10 marks an extension,
  // whose length is in 32-bit words without its own 4-byte header. With 0x92 the CSRCs end at 12 +
  // 8 = 20, and an extension of one word ends at 20 + 4 + 4 = 28, so 28 bytes are needed.
  size_t off = 12 + 4u * (d[0] & 0x0F);
  if (d[0] & 0x10) {
    // The extension's own header must be there before its length is read.
    if (d.size() < off + 4) return false;
    off += 4 + 4u * ((d[off + 2] << 8) | d[off + 3]);
  }
  return off <= d.size();
}

}  // namespace

size_t SrtpKeySize(SrtpProfile) { return 16; }
size_t SrtpSaltSize(SrtpProfile profile) {
  return profile == SrtpProfile::kAeadAes128Gcm ? 12 : 14;
}
std::string_view SrtpProfileName(SrtpProfile profile) {
  return profile == SrtpProfile::kAeadAes128Gcm ? "SRTP_AEAD_AES_128_GCM"
                                                : "SRTP_AES128_CM_SHA1_80";
}
// Compares against the known ids and does not cast, so an unsupported id from a handshake never
// becomes an enum value.
std::optional<SrtpProfile> SrtpProfileFromId(uint16_t id) {
  if (id == static_cast<uint16_t>(SrtpProfile::kAes128CmSha1_80)) {
    return SrtpProfile::kAes128CmSha1_80;
  }
  if (id == static_cast<uint16_t>(SrtpProfile::kAeadAes128Gcm)) return SrtpProfile::kAeadAes128Gcm;
  return std::nullopt;
}

// Wipes the key bytes before the vectors release their memory. Sessions made from these keys live
// on, as libsrtp2 has its own copy.
SrtpKeys::~SrtpKeys() {
  if (!local.empty()) OPENSSL_cleanse(local.data(), local.size());
  if (!remote.empty()) OPENSSL_cleanse(remote.data(), remote.size());
}

// The local key protects what is sent and the remote key opens what is received; swapping them
// would make each packet fail authentication at the peer. If the second context fails, the
// session's destructor releases the first.
Result<std::unique_ptr<SrtpSession>> SrtpSession::Create(const SrtpKeys& keys) {
  if (auto s = Init(); !s.ok()) return s.error();
  std::unique_ptr<SrtpSession> session(new SrtpSession());
  auto tx = MakeContext(keys.profile, keys.local, true);
  if (!tx.ok()) return tx.error();
  session->tx_ = *tx;
  auto rx = MakeContext(keys.profile, keys.remote, false);
  if (!rx.ok()) return rx.error();
  session->rx_ = *rx;
  return session;
}

// Either context may still be null when Create gave up halfway.
SrtpSession::~SrtpSession() {
  if (tx_ != nullptr) srtp_dealloc(tx_);
  if (rx_ != nullptr) srtp_dealloc(rx_);
}

// Protects in place. libsrtp2 writes the tag behind the payload without knowing the buffer's size,
// so the vector first grows by the largest trailer and is then cut to the real length: 1200 bytes
// become 1210 with the 80-bit tag, 1216 with GCM. Growing may move the data, so pointers into the
// packet do not survive the call.
Status SrtpSession::ProtectRtp(std::vector<uint8_t>& packet) {
  if (packet.size() > kMaxPlain || !RtpHeaderFits(packet)) return Error("srtp: bad RTP packet");
  int len = static_cast<int>(packet.size());
  packet.resize(packet.size() + SRTP_MAX_TRAILER_LEN);
  const auto s = srtp_protect(tx_, packet.data(), &len);
  if (s != srtp_err_status_ok) {
    // Back to the size the caller passed in.
    packet.resize(packet.size() - SRTP_MAX_TRAILER_LEN);
    return Failure("protect", s);
  }
  packet.resize(static_cast<size_t>(len));
  return {};
}

// As ProtectRtp, with 4 more bytes for the SRTCP index: 100 bytes become 114 with the 80-bit tag,
// 120 with GCM. The minimum of 8 is the RTCP header and the sender's SSRC.
Status SrtpSession::ProtectRtcp(std::vector<uint8_t>& packet) {
  if (packet.size() < 8 || packet.size() > kMaxPlain) return Error("srtp: bad RTCP packet");
  int len = static_cast<int>(packet.size());
  packet.resize(packet.size() + kSrtcpTrailer);
  const auto s = srtp_protect_rtcp(tx_, packet.data(), &len);
  if (s != srtp_err_status_ok) {
    packet.resize(packet.size() - kSrtcpTrailer);
    return Failure("protect", s);
  }
  packet.resize(static_cast<size_t>(len));
  return {};
}

// Opens the packet in place and returns the plain length; the span itself is not shortened, so the
// caller has to cut it. The header can be checked before decryption because SRTP leaves it in the
// clear. A packet that opens is also entered in the replay window, so opening it twice fails the
// second time.
Result<size_t> SrtpSession::UnprotectRtp(std::span<uint8_t> packet) {
  if (packet.size() > kMaxPlain + SRTP_MAX_TRAILER_LEN || !RtpHeaderFits(packet)) {
    return Error("srtp: bad SRTP packet");
  }
  int len = static_cast<int>(packet.size());
  if (auto s = srtp_unprotect(rx_, packet.data(), &len); s != srtp_err_status_ok) {
    return Failure("unprotect", s);
  }
  return static_cast<size_t>(len);
}

// The SRTCP counterpart of UnprotectRtp, with the same contract. The upper bound matches the
// largest buffer ProtectRtcp works with.
Result<size_t> SrtpSession::UnprotectRtcp(std::span<uint8_t> packet) {
  // Header, sender SSRC and the SRTCP index at least.
  if (packet.size() < 12 || packet.size() > kMaxPlain + kSrtcpTrailer) {
    return Error("srtp: bad SRTCP packet");
  }
  int len = static_cast<int>(packet.size());
  if (auto s = srtp_unprotect_rtcp(rx_, packet.data(), &len); s != srtp_err_status_ok) {
    return Failure("unprotect", s);
  }
  return static_cast<size_t>(len);
}

}  // namespace vidaro::rtc
