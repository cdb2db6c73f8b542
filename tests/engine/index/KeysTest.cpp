// Key building from record images and the key order of each kind of index.

#include "tests/engine/index/IndexTestSupport.h"

#include <cmath>

#include "engine/base/Collation.h"
#include "engine/base/KeyEncoding.h"

namespace dorv::testing {
namespace {

// Builds keys from small record images and checks both their exact bytes and the order CompareKeys
// gives them. Field and OneField describe a key, Record lays out the image and Build turns the two
// into key bytes; later tests take the description from descriptors, build word keys or go through
// a real index tree. Settings such as case and language must be on the order before Build is
// called, because they change the bytes that are made. A key starts each ordinary field with a
// presence byte, and a non-unique key ends in the record identity.
TKeyField Field(uint8_t type, uint16_t storage, uint16_t offset, uint16_t declared = 0, bool desc = false) {
  TKeyField f;
  f.type = type;
  f.storageSize = storage;
  f.recordOffset = offset;
  f.declaredSize = declared;
  f.descending = desc;
  return f;
}

// A one-field order of language 0 and the key length that field needs.
TKeyOrder OneField(const TKeyField& f, bool unique = true, bool descending = false) {
  // The length is one presence byte, the field's key size and, for a non-unique index, four bytes
  // of identity. A 4-byte integer gives 5 when unique and 9 when not.
  TKeyOrder order = ByteOrder(1, 1 + f.KeySize() + (unique ? 0 : 4), unique);
  order.fields = {f};
  order.descending = descending;
  return order;
}

// A record image with identity `id` and the value bytes at offset 9 (presence byte first).
Bytes Record(const Bytes& value, int32_t id = 1, bool present = true) {
  // The image is 9 header bytes, the presence byte, the value and 8 spare zeros. The spare bytes
  // keep a small field inside the buffer when a test passes an empty value.
  Bytes rec(9 + 1 + value.size() + 8, 0);
  le::PutI32(rec.data() + record_image::kIdentity, id);
  rec[9] = present ? 1 : 0;
  std::copy(value.begin(), value.end(), rec.begin() + 10);
  return rec;
}

template <typename T>
Bytes LE(T v) {
  Bytes b(sizeof(T));
  // The bytes are copied as the machine holds them, which on a little-endian machine is the order
  // the expected keys assume.
  std::memcpy(b.data(), &v, sizeof(T));
  return b;
}

Bytes Build(const TKeyOrder& order, const Bytes& record) {
  Bytes key(size_t(order.keyLength));
  order.BuildKey(record.data(), key.data());
  return key;
}

TEST(Keys, IntegerEncodings) {
  // Signed values are stored high byte first with the sign bit flipped, so that plain byte
  // comparison follows their value: -1 as 16 bits is FF FF and becomes 7F FF, just below 80 00 for
  // 0. Unsigned values have their bytes turned round and nothing else, so 0x0102 becomes 1, 2. The
  // leading 1 says that the value is present.
  struct Case { uint8_t type; Bytes value; Bytes key; } cases[] = {
      {5, LE<int16_t>(-1), Hex({1, 0x7F, 0xFF})},
      {5, LE<int16_t>(0), Hex({1, 0x80, 0x00})},
      {5, LE<int16_t>(1), Hex({1, 0x80, 0x01})},
      {6, LE<int32_t>(-1), Hex({1, 0x7F, 0xFF, 0xFF, 0xFF})},
      {6, LE<int32_t>(0), Hex({1, 0x80, 0, 0, 0})},
      {6, LE<int32_t>(1), Hex({1, 0x80, 0, 0, 1})},
      {2, LE<int32_t>(0x01020304), Hex({1, 0x81, 2, 3, 4})},
      {12, LE<uint16_t>(0x0102), Hex({1, 1, 2})},
      {4, LE<uint16_t>(1), Hex({1, 0, 1})},
      {13, LE<uint32_t>(0x01020304), Hex({1, 1, 2, 3, 4})},
      {18, LE<int64_t>(-2), Hex({1, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE})},
  };
  for (const auto& c : cases) {
    TKeyOrder order = OneField(Field(c.type, uint16_t(c.value.size()), 9));
    EXPECT_EQ(Build(order, Record(c.value)), c.key) << int(c.type);
  }
}

// Values of one type whose keys must sort in the listed order under byte comparison.
TEST(Keys, NumericKeysSortInValueOrder) {
  auto sorted = [](uint8_t type, uint16_t size, const std::vector<Bytes>& values) {
    TKeyOrder order = OneField(Field(type, size, 9));
    // Comparing neighbours is enough to prove the whole list, as the order is transitive.
    for (size_t n = 1; n < values.size(); ++n) {
      Bytes a = Build(order, Record(values[n - 1])), b = Build(order, Record(values[n]));
      EXPECT_LT(order.CompareKeys(a.data(), b.data(), order.keyLength), 0) << int(type) << " at " << n;
    }
  };
  // Raw floating-point bits would put negatives above positives and -2.5 above -0.5, so the key
  // has to undo both.
  sorted(7, 8, {LE(-1e300), LE(-2.5), LE(-0.5), LE(0.0), LE(0.5), LE(3.0), LE(1e300)});
  sorted(11, 8, {LE(-1.0), LE(0.0), LE(86400000.0 * 700000)});
  // These values catch a missing byte swap: stored low byte first, 256 begins with 0 and would
  // sort before 1.
  sorted(13, 4, {LE<uint32_t>(1), LE<uint32_t>(256), LE<uint32_t>(65536), LE<uint32_t>(0xFFFFFFFF)});
  sorted(12, 2, {LE<uint16_t>(1), LE<uint16_t>(256), LE<uint16_t>(65535)});
  sorted(18, 8, {LE<int64_t>(INT64_MIN), LE<int64_t>(-1), LE<int64_t>(0), LE<int64_t>(INT64_MAX)});
  // 80-bit extended: -2, -1, 0, 1, 2 (mantissa with explicit integer bit, exponent 16383 = 2^0).
  auto ext = [](bool negative, int exponent, uint64_t mantissa) {
    Bytes b(10, 0);
    std::memcpy(b.data(), &mantissa, 8);
    uint16_t se = uint16_t((negative ? 0x8000 : 0) | exponent);
    std::memcpy(b.data() + 8, &se, 2);
    return b;
  };
  // Exponent 16384 with only the top mantissa bit set is 2, and 16383 is 1. The negative pair
  // checks that the larger magnitude sorts first.
  sorted(14, 10, {ext(true, 16384, 1ull << 63), ext(true, 16383, 1ull << 63), ext(false, 0, 0),
                  ext(false, 16383, 1ull << 63), ext(false, 16384, 1ull << 63)});
  // Negative zero is zero.
  TKeyOrder order = OneField(Field(7, 8, 9));
  // The two zeros differ in their sign bit but are equal as numbers; with different keys, a search
  // for one would miss the other.
  EXPECT_EQ(Build(order, Record(LE(-0.0))), Build(order, Record(LE(0.0))));
}

Bytes Bcd(int precision, int places, bool negative, const std::vector<int>& digits) {
  Bytes b(34, 0);
  b[0] = uint8_t(precision);
  // The top bit of the second byte is the sign, and the rest is the number of decimal places.
  b[1] = uint8_t(places | (negative ? 0x80 : 0));
  // Two digits share a byte, the first in the high half, so 1 2 3 4 5 is stored as 12 34 50.
  for (size_t d = 0; d < digits.size(); ++d)
    b[2 + d / 2] |= uint8_t(d % 2 == 0 ? digits[d] << 4 : digits[d]);
  return b;
}

TEST(Keys, BcdKeysAreTenThousandths) {
  // Five digits with three places are 12.345, and times 10000 that is 123450. With more than four
  // places the value is rounded: 1.234567 gives 12345.67 and so 12346.
  EXPECT_EQ(BcdToScaled(Bcd(5, 3, false, {1, 2, 3, 4, 5}).data()), 123450);   // 12.345
  EXPECT_EQ(BcdToScaled(Bcd(5, 3, true, {1, 2, 3, 4, 5}).data()), -123450);
  EXPECT_EQ(BcdToScaled(Bcd(7, 6, false, {1, 2, 3, 4, 5, 6, 7}).data()), 12346);  // 1.234567 rounded
  EXPECT_EQ(BcdToScaled(Bcd(3, 0, false, {9, 9, 9}).data()), 9990000);
  TKeyOrder order = OneField(Field(8, 34, 9));
  EXPECT_EQ(order.keyLength, 9);  // key size 8, not the storage size
  Bytes key = Build(order, Record(Bcd(2, 0, false, {1, 0})));  // 10 = 100000 ten-thousandths
  // 100000 is 0x0186A0. It is stored as an eight-byte signed number with the sign bit flipped,
  // which makes the byte after the presence byte 0x80.
  EXPECT_EQ(key, Hex({1, 0x80, 0, 0, 0, 0, 0x01, 0x86, 0xA0}));
}

TEST(Keys, StringKeysArePaddedAndUpperCasedWhenCaseInsensitive) {
  TKeyField f = Field(1, 9, 9, 8);  // string of 8: 9 bytes with the terminator
  TKeyOrder order = OneField(f);
  Bytes smith = {'s', 'm', 'i', 't', 'h', 0, 'x', 'y', 0};  // bytes after the terminator are not key
  // The x and y behind the terminator are replaced by zeros. If they stayed, two records with the
  // same visible text could get different keys.
  EXPECT_EQ(Build(order, Record(smith)), Hex({1, 's', 'm', 'i', 't', 'h', 0, 0, 0, 0}));
  order.caseInsensitive = true;
  Bytes upper = {'S', 'M', 'I', 'T', 'H', 0, 0, 0, 0};
  // Both keys are built after the flag was set, so the upper-casing happens in BuildKey and the
  // stored spelling no longer matters.
  EXPECT_EQ(Build(order, Record(smith)), Build(order, Record(upper)));
  Bytes accented = {0xE9, 't', 0xE9, 0, 0, 0, 0, 0, 0};  // é -> É in the ANSI code page
  // Position 1 is the first character, after the presence byte.
  EXPECT_EQ(Build(order, Record(accented))[1], 0xC9);
}

TEST(Keys, NullsSortFirstAscendingAndLastDescending) {
  for (bool desc : {false, true}) {
    TKeyOrder order = OneField(Field(6, 4, 9, 0, desc));
    Bytes null = Build(order, Record(LE<int32_t>(0), 1, false));
    // INT32_MIN becomes four zero bytes once its sign bit is flipped, the same as the value bytes
    // of a null, so only the presence byte tells the two apart.
    Bytes low = Build(order, Record(LE<int32_t>(INT32_MIN)));
    Bytes high = Build(order, Record(LE<int32_t>(INT32_MAX)));
    // CompareKeys gives -1 for an ascending pair; a descending field turns that into 1, and null
    // moves from first to last.
    int sign = desc ? -1 : 1;
    EXPECT_EQ(order.CompareKeys(null.data(), low.data(), order.keyLength), -sign);
    EXPECT_EQ(order.CompareKeys(low.data(), high.data(), order.keyLength), -sign);
    if (desc) {
      // A null segment is all zeros before it is inverted, not the encoding of 0, which would have
      // given 7F after the first byte.
      EXPECT_EQ(null, Hex({0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));  // the inverted segment
    }
  }
}

TEST(Keys, DescendingStringInvertsPresenceAndDeclaredBytesOnly) {
  TKeyOrder order = OneField(Field(1, 4, 9, 3, true));
  // The presence byte 1 becomes FE, 'a' (61) becomes 9E, 'b' (62) becomes 9D and the unused third
  // byte FF. The fourth byte, the terminator beyond the declared 3, stays 00.
  EXPECT_EQ(Build(order, Record({'a', 'b', 0, 0})), Hex({0xFE, 0x9E, 0x9D, 0xFF, 0x00}));
}

TEST(Keys, DescendingIndexReversesTheComparison) {
  TKeyOrder order = OneField(Field(6, 4, 9), true, true);  // index-wide: segments stay as they are
  Bytes one = Build(order, Record(LE<int32_t>(1))), two = Build(order, Record(LE<int32_t>(2)));
  EXPECT_EQ(one, Hex({1, 0x80, 0, 0, 1}));
  // The bytes alone would put 1 before 2; the order's descending flag reverses the result of the
  // comparison instead of the key.
  EXPECT_EQ(order.CompareKeys(one.data(), two.data(), order.keyLength), 1);
}

TEST(Keys, NonUniqueKeysEndInTheRecordIdentity) {
  TKeyOrder order = OneField(Field(6, 4, 9), false);
  Bytes a = Build(order, Record(LE<int32_t>(5), 7)), b = Build(order, Record(LE<int32_t>(5), 300));
  // The identity is encoded like a signed integer, so 7 ends the key as 80 0 0 7 and records with
  // equal fields sort by identity.
  EXPECT_EQ(a, Hex({1, 0x80, 0, 0, 5, 0x80, 0, 0, 7}));
  EXPECT_EQ(order.CompareKeys(a.data(), b.data(), order.keyLength), -1);
  // Five bytes cover the presence byte and the integer, which is how a search by field value finds
  // every record that has it.
  EXPECT_EQ(order.CompareKeys(a.data(), b.data(), 5), 0);  // equal over the field part
}

TEST(Keys, AutoIncrementFieldComesFromTheRecordHeader) {
  TKeyField f = Field(6, 4, 5);
  f.subtype = field_subtype::kAutoInc;
  TKeyOrder order = OneField(f);
  // The record is given no value bytes, so the 42 in the key can come only from the identity.
  Bytes rec = Record({}, 42);
  EXPECT_EQ(Build(order, rec), Hex({1, 0x80, 0, 0, 42}));
}

TEST(Keys, StatusKeysListLiveRecordsFirst) {
  Bytes live = Record({}, 9), gone = Record({}, 2);
  // The first byte of the image marks a deleted record and becomes the first byte of the key. It
  // outweighs the identity: the live record 9 sorts before the deleted record 2.
  gone[0] = 1;
  uint8_t a[5], b[5];
  TKeyOrder::BuildStatusKey(live.data(), a);
  TKeyOrder::BuildStatusKey(gone.data(), b);
  EXPECT_EQ(Bytes(a, a + 5), Hex({0, 0x80, 0, 0, 9}));
  TKeyOrder order = ByteOrder(kDeletedIndex, 5);
  EXPECT_EQ(order.CompareKeys(a, b, 5), -1);
}

TEST(Keys, LoadTakesTheDescriptorsFields) {
  uint8_t index[index_desc::kSize]{};
  index[0] = 2;
  index[1] = 'b';
  index[2] = 'y';
  le::PutU16(index + index_desc::kKeyLength, 1 + 4 + 1 + 9);
  index[index_desc::kUnique] = 1;
  index[index_desc::kCaseInsensitive] = 1;
  index[index_desc::kKeyFieldCount] = 2;
  // Descending flags go by position in the key, not by field number. The second key field is field
  // 1, so the string is descending and the integer is not.
  index[index_desc::kFieldDescending + 1] = 1;
  // Key fields are listed by field number from 1, here 2 and then 1, so the loaded order must be
  // integer first and string second.
  le::PutU16(index + index_desc::kKeyFields, 2);
  le::PutU16(index + index_desc::kKeyFields + 2, 1);
  uint8_t fields[2][768]{};
  fields[0][field_desc::kType] = 1;
  fields[0][field_desc::kDeclaredSize] = 8;
  fields[0][field_desc::kStorageSize] = 9;
  le::PutU16(fields[0] + field_desc::kOffset, 9);
  fields[1][field_desc::kType] = 6;
  fields[1][field_desc::kStorageSize] = 4;
  // Field 1 takes a presence byte and 9 storage bytes from offset 9, which puts field 2 at 19.
  le::PutU16(fields[1] + field_desc::kOffset, 19);
  TKeyOrder order;
  order.Load(3, index, [&](int n) -> const uint8_t* { return n >= 1 && n <= 2 ? fields[n - 1] : nullptr; });
  EXPECT_EQ(order.name, "by");
  EXPECT_EQ(order.keyLength, 15);
  EXPECT_TRUE(order.unique);
  EXPECT_TRUE(order.caseInsensitive);
  ASSERT_EQ(order.fields.size(), 2u);
  EXPECT_EQ(order.fields[0].type, 6);
  EXPECT_FALSE(order.fields[0].descending);
  EXPECT_EQ(order.fields[1].type, 1);
  EXPECT_TRUE(order.fields[1].descending);
}

TEST(Keys, LanguageTablesCompareStringsByTheLanguage) {
  const uint16_t language = 1033;
  if (!IsLanguageInstalled(language, 0)) GTEST_SKIP() << "locale not installed";
  for (bool desc : {false, true}) {
    TKeyOrder order = OneField(Field(1, 4, 9, 3, desc));
    // The language is set before Build because it keeps a descending segment from being inverted:
    // language tables need the real characters, so the comparison does the reversing.
    order.language.languageId = language;
    Bytes a = Build(order, Record({'a', 0, 0, 0})), b = Build(order, Record({'B', 0, 0, 0}));
    EXPECT_EQ(a[0], 1);  // segments stay uninverted with a language
    // 'B' is 42 and 'a' is 61, so bytes and language disagree on this pair; it shows that
    // CompareKeys uses the language.
    EXPECT_LT(CompareBytes(b.data(), a.data(), 5), 0);  // bytes would put B first
    EXPECT_EQ(order.CompareKeys(a.data(), b.data(), order.keyLength), desc ? 1 : -1);
    Bytes null = Build(order, Record({}, 1, false));
    EXPECT_EQ(order.CompareKeys(null.data(), a.data(), order.keyLength), desc ? 1 : -1);
  }
}

TEST(Keys, TextIndexKeysCompareWordsByLanguageThenIdentity) {
  TKeyOrder order = ByteOrder(kTextIndex, kTextKeyLength, false);
  uint8_t a[kTextKeyLength], b[kTextKeyLength], c[kTextKeyLength];
  order.BuildTextKey(2, "apple", 5, 10, a);
  order.BuildTextKey(2, "apple", 5, 11, b);
  order.BuildTextKey(2, "Banana", 6, 1, c);
  // A word key is the presence byte, the field number in two bytes, high byte first, and the
  // upper-cased word padded with zeros. The identity starts at byte 64, which leaves 61 bytes for
  // the word.
  EXPECT_EQ(Bytes(a, a + 9), Hex({1, 0, 2, 'A', 'P', 'P', 'L', 'E', 0}));
  EXPECT_EQ(Bytes(a + 64, a + 68), Hex({0x80, 0, 0, 10}));
  EXPECT_EQ(order.CompareKeys(a, b, kTextKeyLength), -1);
  // The word decides before the identity: "Banana" has identity 1 but still sorts after "apple"
  // with 10.
  EXPECT_EQ(order.CompareKeys(a, c, kTextKeyLength), -1);
  // Leaving out the last four bytes makes all entries of one word in one field compare equal.
  EXPECT_EQ(order.CompareKeys(a, b, 64), 0);
}

// A case-insensitive secondary index through the tree: the upper-cased key finds the lower-case one.
TEST(Keys, CaseInsensitiveIndexFindsEitherSpelling) {
  TTestHost host;
  TIndexFile file(&host);
  file.SetFileName(UniqueIndexName());
  file.SetInMemory(true);
  file.CreateFile();
  TKeyOrder order = OneField(Field(1, 9, 9, 8));
  order.caseInsensitive = true;
  uint8_t d[index_desc::kSize]{};
  // The descriptor's key length has to agree with the order's, since the pages are laid out by one
  // and the keys built by the other.
  le::PutU16(d + index_desc::kKeyLength, uint16_t(order.keyLength));
  d[index_desc::kUnique] = 1;
  file.SetDescriptor(1, d);
  file.SetIndexCount(1);
  TActiveIndex active(file);
  active.Select(order);
  active.InsertKey(Build(order, Record({'S', 'M', 'I', 'T', 'H', 0, 0, 0, 0})).data(), 1);
  // Build upper-cases the search key as well, so the lookup compares equal bytes whichever
  // spelling was inserted.
  EXPECT_TRUE(active.FindKey(Build(order, Record({'s', 'm', 'i', 't', 'h', 0, 0, 0, 0})).data()));
  EXPECT_TRUE(active.KeyExists(Build(order, Record({'S', 'm', 'i', 't', 'h', 0, 0, 0, 0})).data()));
  // A different letter still misses, which shows that the matches above come from case alone.
  EXPECT_FALSE(active.FindKey(Build(order, Record({'s', 'm', 'y', 't', 'h', 0, 0, 0, 0})).data()));
  file.Close();
  file.DeleteFile();
}

}  // namespace
}  // namespace dorv::testing
