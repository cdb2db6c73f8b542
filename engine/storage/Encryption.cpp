/*
 * Enciphers and deciphers table bytes in place with AES-256 in counter mode and keeps the cipher
 * of the configured key. Apply builds a counter block from the area and position, gets the OpenSSL
 * functions through Crypto and runs the bytes through them. SetEncryptionKey turns the hexadecimal
 * text into a TCipher and puts it into gCipher under gKeyMutex, from where ConfiguredCipher and
 * RequireCipher hand out shared references. A caller holding such a reference keeps its key even
 * after the setting is replaced or cleared.
 */
#include "engine/storage/Encryption.h"

#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <mutex>
#include <stdexcept>

#include "engine/base/EngineError.h"
#include "platform/os/Mutex.h"
#include "platform/os/OsLibrary.h"

namespace dorv {

const char* const kNoEncryptionKeyMessage =
    "No encryption key is configured for encrypted tables";

namespace {

#define DORV_STRING(x) #x
// Two macros are needed because # does not expand its operand: with OPENSSL_SHLIB_VERSION defined
// as 3 this gives "libcrypto.so.3", while DORV_STRING alone would give the macro's name.
#define DORV_SONAME(v) "libcrypto.so." DORV_STRING(v)

// OpenSSL's cipher functions, loaded with the library the first time a table is enciphered:
// most runs open no encrypted table, and loading the library costs every process start.
struct TCryptoFunctions {
  decltype(&EVP_CIPHER_CTX_new) contextNew = nullptr;
  decltype(&EVP_CIPHER_CTX_free) contextFree = nullptr;
  decltype(&EVP_EncryptInit_ex) init = nullptr;
  decltype(&EVP_EncryptUpdate) update = nullptr;
  decltype(&EVP_aes_256_ctr) aes256ctr = nullptr;
  bool Loaded() const { return contextNew && contextFree && init && update && aes256ctr; }
};

const TCryptoFunctions& Crypto() {
  // Initialised once, even when several threads arrive together. A symbol that comes back null
  // stays null for the rest of the process, and Apply then throws on each non-empty call.
  static const TCryptoFunctions functions = [] {
    const char* const library = DORV_SONAME(OPENSSL_SHLIB_VERSION);
    TCryptoFunctions f;
    f.contextNew = reinterpret_cast<decltype(f.contextNew)>(os::LibrarySymbol(library, "EVP_CIPHER_CTX_new"));
    f.contextFree = reinterpret_cast<decltype(f.contextFree)>(os::LibrarySymbol(library, "EVP_CIPHER_CTX_free"));
    f.init = reinterpret_cast<decltype(f.init)>(os::LibrarySymbol(library, "EVP_EncryptInit_ex"));
    f.update = reinterpret_cast<decltype(f.update)>(os::LibrarySymbol(library, "EVP_EncryptUpdate"));
    f.aes256ctr = reinterpret_cast<decltype(f.aes256ctr)>(os::LibrarySymbol(library, "EVP_aes_256_ctr"));
    return f;
  }();
  return functions;
}

// Clears key bytes so that the compiler cannot leave the stores out.
void Wipe(uint8_t* data, size_t count) {
  volatile uint8_t* p = data;
  while (count--) *p++ = 0;
}

}  // namespace

TCipher::~TCipher() { Wipe(key_.data(), key_.size()); }

void TCipher::Apply(uint8_t* data, size_t count, TCipherArea area, uint64_t position) const {
  if (count == 0) return;
  // Counter block: area (4 bytes), position (8 bytes), block counter (4 bytes), big-endian.
  // The largest image is far below 2^32 blocks, so the counter never reaches the position.
  uint8_t iv[16] = {};
  const uint32_t a = uint32_t(area);
  // For kRecord (4) at position 258 the block is 00 00 00 04, then 00 00 00 00 00 00 01 02, then
  // four zero bytes where the block counter starts.
  for (int i = 0; i < 4; ++i) iv[i] = uint8_t(a >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) iv[4 + i] = uint8_t(position >> (56 - 8 * i));

  const TCryptoFunctions& crypto = Crypto();
  if (!crypto.Loaded()) throw std::runtime_error("AES-256-CTR failed: the OpenSSL crypto library is missing");
  EVP_CIPHER_CTX* ctx = crypto.contextNew();
  if (ctx == nullptr) throw std::bad_alloc();
  bool ok = crypto.init(ctx, crypto.aes256ctr(), nullptr, key_.data(), iv) == 1;
  size_t done = 0;
  // EVP_EncryptUpdate takes an int length, so 3 GiB goes through as three chunks of 2^30 bytes.
  // The context carries the counter on, so the split does not change the result. After a failure
  // the earlier chunks are already transformed.
  while (ok && done < count) {
    const int chunk = int(std::min<size_t>(count - done, 1u << 30));
    int out = 0;
    ok = crypto.update(ctx, data + done, &out, data + done, chunk) == 1 && out == chunk;
    done += size_t(chunk);
  }
  // Freed before the throw, so a failed run does not leak the context.
  crypto.contextFree(ctx);
  if (!ok) throw std::runtime_error("AES-256-CTR failed");
}

namespace {

os::TMutex gKeyMutex;
std::shared_ptr<const TCipher> gCipher DORV_GUARDED_BY(gKeyMutex);

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool SetEncryptionKey(const std::string& hexKey) {
  if (hexKey.empty()) {
    ClearEncryptionKey();
    return true;
  }
  if (hexKey.size() != 2 * TCipher::kKeySize) return false;
  TCipher::Key key{};
  for (size_t i = 0; i < key.size(); ++i) {
    const int hi = HexDigit(hexKey[2 * i]), lo = HexDigit(hexKey[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The digits "1f" give 1 * 16 + 15 = 31.
    key[i] = uint8_t(hi * 16 + lo);
  }
  auto cipher = std::make_shared<const TCipher>(key);
  Wipe(key.data(), key.size());
  // The cipher is complete before the lock is taken, so readers see either the old key or the new
  // one.
  os::TLockGuard lock(gKeyMutex);
  gCipher = std::move(cipher);
  return true;
}

void ClearEncryptionKey() {
  os::TLockGuard lock(gKeyMutex);
  gCipher.reset();
}

std::shared_ptr<const TCipher> ConfiguredCipher() {
  os::TLockGuard lock(gKeyMutex);
  return gCipher;
}

std::shared_ptr<const TCipher> RequireCipher(const std::string& table) {
  auto cipher = ConfiguredCipher();
  if (!cipher)
    RaiseEngineError(DORV_NOTSUFFTABLERIGHTS, {.table = table, .message = kNoEncryptionKeyMessage});
  return cipher;
}

}  // namespace dorv
