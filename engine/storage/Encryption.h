// TCipher: the length-preserving cipher of encrypted tables.
//
// Encrypted tables pass their header texts, field descriptors, index header, record images,
// index pages and BLOB blocks through AES-256 in counter mode. The counter block is made of the
// area of the file the bytes belong to and their position in it (file offset, page or block
// number), so each place of a file gets its own key stream while a rewrite of the same place can
// be read back without stored nonces, and copies or renames of a file stay readable. The key is
// an engine setting taken from the installation's configuration; without it encrypted tables
// cannot be created or opened. A TCipher is immutable and safe to share between threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace dorv {

// Which part of a table the bytes belong to; part of the counter block.
enum class TCipherArea : uint32_t {
  kHeaderDescription = 1,
  kHeaderPassword = 2,
  kFieldDescriptors = 3,
  kRecord = 4,
  kIndexHeader = 5,
  kIndexPage = 6,
  kBlobBlockHeader = 7,
  kBlobBlockData = 8,
};

class TCipher {
 public:
  static constexpr size_t kKeySize = 32;
  using Key = std::array<uint8_t, kKeySize>;

  explicit TCipher(const Key& key) : key_(key) {}
  ~TCipher();
  TCipher(const TCipher&) = delete;
  TCipher& operator=(const TCipher&) = delete;

  // Enciphers or deciphers in place (the same operation in counter mode).
  void Encipher(uint8_t* data, size_t count, TCipherArea area, uint64_t position) const {
    Apply(data, count, area, position);
  }
  void Decipher(uint8_t* data, size_t count, TCipherArea area, uint64_t position) const {
    Apply(data, count, area, position);
  }
  void Apply(uint8_t* data, size_t count, TCipherArea area, uint64_t position) const;

 private:
  Key key_;
};

// The engine setting "encryption key": 64 hexadecimal digits (256 bits). SetEncryptionKey
// returns false and leaves the setting unchanged for any other text; an empty text clears it.
bool SetEncryptionKey(const std::string& hexKey);
void ClearEncryptionKey();
// The cipher of the configured key, or null when no key is configured.
std::shared_ptr<const TCipher> ConfiguredCipher();
// Like ConfiguredCipher, but raises DORV_NOTSUFFTABLERIGHTS for the table when no key is set.
std::shared_ptr<const TCipher> RequireCipher(const std::string& table);

// The message carried by the error raised without a key.
extern const char* const kNoEncryptionKeyMessage;

}  // namespace dorv
