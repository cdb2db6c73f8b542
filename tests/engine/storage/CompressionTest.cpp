// Buffer deflate and inflate: round trips of several shapes, and damaged or truncated input
// reported as 15002 instead of producing wrong bytes.
#include "engine/storage/Compression.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "tests/engine/storage/StorageTestUtil.h"

namespace dorv {
namespace {

using test::ErrorCodeFrom;
using Bytes = std::vector<uint8_t>;

Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = uint8_t(rng());
  return b;
}

TEST(CompressionTest, RoundTripsKeepEveryByte) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "page " + std::to_string(i % 97) + " of the guide book\n";
  const std::vector<Bytes> inputs = {
      Bytes{},                                  // empty
      Bytes{0x42},                              // one byte
      Bytes(text.begin(), text.end()),          // compressible text
      RandomBytes(300000, 7),                   // incompressible, larger than zlib's window
      Bytes(1 << 20, 0),                        // a megabyte of zeros
  };
  for (int level : {-1, 0, 1, 9}) {
    for (const Bytes& in : inputs) {
      Bytes z = DeflateBuffer(in.data(), in.size(), level);
      EXPECT_EQ(InflateBuffer(z.data(), z.size(), in.size()), in) << "level " << level << " size " << in.size();
      EXPECT_EQ(InflateBuffer(z.data(), z.size()), in);
    }
  }
  Bytes zeros(1 << 20, 0);
  EXPECT_LT(DeflateBuffer(zeros.data(), zeros.size()).size(), 2000u);
  // The output is a plain zlib stream: zlib itself reads it back.
  Bytes z = DeflateBuffer(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  Bytes back(text.size());
  uLongf len = back.size();
  ASSERT_EQ(uncompress(back.data(), &len, z.data(), z.size()), Z_OK);
  EXPECT_EQ(std::string(back.begin(), back.end()), text);
}

TEST(CompressionTest, DamagedTruncatedOrMisSizedInputIsRefused) {
  Bytes in = RandomBytes(20000, 3);
  for (size_t i = 0; i < 4000; ++i) in[i] = uint8_t(i % 7);  // something to compress
  const Bytes z = DeflateBuffer(in.data(), in.size());

  struct Case {
    const char* what;
    Bytes data;
    size_t expected;
  };
  Bytes truncated(z.begin(), z.begin() + long(z.size() / 2));
  Bytes lastByteMissing(z.begin(), z.end() - 1);
  Bytes flipped = z;
  flipped[z.size() / 2] ^= 0x10;
  Bytes checksum = z;
  checksum.back() ^= 0x01;  // adler-32 of the stream
  Bytes trailing = z;
  trailing.push_back(0);
  const std::vector<Case> cases = {
      {"empty", Bytes{}, in.size()},
      {"not zlib", Bytes{'h', 'e', 'l', 'l', 'o'}, in.size()},
      {"truncated", truncated, in.size()},
      {"last byte missing", lastByteMissing, in.size()},
      {"flipped bit", flipped, in.size()},
      {"bad checksum", checksum, in.size()},
      {"bytes after the stream", trailing, in.size()},
      {"shorter than expected", z, in.size() + 1},
      {"longer than expected", z, in.size() - 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorCodeFrom([&] { InflateBuffer(c.data.data(), c.data.size(), c.expected); }), 15002) << c.what;
  }
  EXPECT_EQ(ErrorCodeFrom([&] { InflateBuffer(truncated.data(), truncated.size()); }), 15002);
  EXPECT_EQ(ErrorCodeFrom([&] { DeflateBuffer(in.data(), in.size(), 12); }), 15001);
}

TEST(CompressionTest, Crc32MatchesTheStandardCheckValue) {
  const std::string check = "123456789";
  EXPECT_EQ(Crc32(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0xCBF43926u);
  // Continuing over pieces gives the same value as one call.
  uint32_t crc = Crc32(reinterpret_cast<const uint8_t*>(check.data()), 4);
  EXPECT_EQ(Crc32(reinterpret_cast<const uint8_t*>(check.data()) + 4, 5, crc), 0xCBF43926u);
}

}  // namespace
}  // namespace dorv
