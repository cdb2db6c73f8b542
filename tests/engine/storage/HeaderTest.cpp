// Byte images of the data header, field descriptors and index descriptors.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/storage/DataHeader.h"
#include "engine/storage/Encryption.h"
#include "engine/storage/TableStructure.h"
#include "tests/engine/storage/StorageTestUtil.h"

namespace dorv {
namespace {

using test::BookStructure;
using test::ErrorCodeFrom;

// Numbers are stored low byte first: 120 becomes 0x78, 0x00. The offsets are not checked against
// the vector, so the caller must size it first.
void Put16(std::vector<uint8_t>& b, size_t off, uint16_t v) {
  b[off] = uint8_t(v);
  b[off + 1] = uint8_t(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + size_t(i)] = uint8_t(v >> (8 * i));
}
// Stores one length byte followed by the text, with no terminator: "Guide" at 35 puts 5 there and
// the letters in 36 to 40. The single length byte limits the text to 255 bytes.
void PutStr(std::vector<uint8_t>& b, size_t off, const std::string& s) {
  b[off] = uint8_t(s.size());
  std::memcpy(b.data() + off + 1, s.data(), s.size());
}

TEST(DataHeaderTest, BookTableHeaderBytes) {
  TTableStructure s = BookStructure();
  s.description = "Guide";
  TDataHeader h;
  std::vector<TFieldDesc> fields;
  BuildDataStructure(s, "book", nullptr, h, fields);

  // Starts as zeros, so the comparison also proves that every byte not set below is written as 0.
  std::vector<uint8_t> expected(127, 0);
  Put32(expected, 4, 512);   // BLOB block size
  expected[8] = 5;           // version
  Put32(expected, 13, 1);    // next record number
  Put16(expected, 21, 120);  // record size
  Put16(expected, 23, 3);    // field count
  Put16(expected, 25, 1);    // BLOB fields
  PutStr(expected, 35, "Guide");
  Put16(expected, 107, 1);   // user major version
  EXPECT_EQ(std::vector<uint8_t>(h.data(), h.data() + 127), expected);
  // The records begin after the 127-byte header and three field descriptors of 768 bytes: 127 + 3
  // * 768 = 2431.
  EXPECT_EQ(h.RecordAreaOffset(), 2431);
}

// Sets values through the accessors and looks at the raw bytes, so a setter that writes to a wrong
// offset shows up even when its own getter would agree with it.
TEST(DataHeaderTest, AccessorsUseTheirOffsets) {
  TDataHeader h;
  h.SetChangeCount(-2);
  h.SetLastAutoInc(0x01020304);
  h.SetLanguageId(1031);
  h.SetSortId(1);
  h.SetHeaderDirty(true);
  h.SetLastBlobNumber(7);
  h.SetEngineVersion(33000);
  h.SetLastWrite(1.5);
  const uint8_t* p = h.data();
  // The count is signed; -2 is stored in two's complement as 0xFFFFFFFE.
  EXPECT_EQ(le::U32(p + 0), 0xFFFFFFFEu);
  // Checking the first and the last byte of the number fixes its place at 17 to 20 and its byte
  // order, low byte first.
  EXPECT_EQ(p[17], 0x04);
  EXPECT_EQ(p[20], 0x01);
  EXPECT_EQ(le::U16(p + 103), 1031);
  EXPECT_EQ(le::U16(p + 105), 1);
  EXPECT_EQ(p[111], 1);
  EXPECT_EQ(le::U32(p + 112), 7u);
  EXPECT_EQ(le::I64(p + 116), 33000);
  double d;
  // Offset 27 is not aligned for a double, so the bytes are copied and not read through a cast
  // pointer.
  std::memcpy(&d, p + 27, 8);
  EXPECT_EQ(d, 1.5);
  // This test never sets a block size, and the getter reports a stored 0 as 512.
  EXPECT_EQ(h.BlobBlockSize(), 512u);  // 0 stored
  // The OR is 0 only if all three bytes are, which shows that the 8-byte version at 116 to 123
  // does not spill over.
  EXPECT_EQ(p[124] | p[125] | p[126], 0);
}

TEST(DataHeaderTest, CounterWrapsToOne) {
  EXPECT_EQ(NextCounterValue(0), 1);
  EXPECT_EQ(NextCounterValue(41), 42);
  // The largest 32-bit signed value is followed by 1, so the counter never turns negative and
  // never comes back to 0.
  EXPECT_EQ(NextCounterValue(2147483647), 1);
}

TEST(DataHeaderTest, TimestampIsDayCountMinusDateDelta) {
  // Days since 1899-12-30 for any date after 2020 are above 43,800.
  const double v = HeaderTimestampNow();
  // The stored value is negative for present dates: the bounds are -649794 and -613594, and the
  // upper one is reached in about the year 2119.
  EXPECT_GT(v, 43800.0 - 693594.0);
  EXPECT_LT(v, 80000.0 - 693594.0);
}

TEST(FieldDescTest, BookTableDescriptorBytes) {
  TDataHeader h;
  std::vector<TFieldDesc> fields;
  BuildDataStructure(BookStructure(), "book", nullptr, h, fields);
  ASSERT_EQ(fields.size(), 3u);

  // Builds the expected 768-byte descriptor. Whatever is not passed in stays 0, so stray bytes in
  // the real image make the comparison fail.
  auto expect = [](int16_t number, const std::string& name, uint8_t type, uint8_t sub, uint8_t size,
                   uint8_t storage, uint16_t offset) {
    std::vector<uint8_t> b(768, 0);
    Put16(b, 0, uint16_t(number));
    PutStr(b, 2, name);
    b[84] = type;
    b[85] = sub;
    b[86] = size;
    b[88] = storage;
    Put16(b, 90, offset);
    return b;
  };
  auto bytes = [](const TFieldDesc& f) {
    auto img = f.DiskImage();
    return std::vector<uint8_t>(img.begin(), img.end());
  };
  // The last argument is the field's offset in the record. The id takes 4 bytes from 5, so pdfname
  // starts at 9. It takes 102 bytes, one more than its storage size of 101, and text starts at
  // 111. With 9 bytes for text, again one more than its storage size, the record ends at 120, the
  // size in the header test.
  EXPECT_EQ(bytes(fields[0]), expect(1, "id", 6, 29, 0, 4, 5));
  EXPECT_EQ(bytes(fields[1]), expect(2, "pdfname", 1, 0, 100, 101, 9));
  EXPECT_EQ(bytes(fields[2]), expect(3, "text", 3, 22, 0, 8, 111));
}

TEST(FieldDescTest, TextsAndFlagsAtTheirOffsets) {
  TFieldDesc f = TFieldDesc::Make(4, "price", field_type::kBcd, 0, 0, 2);
  f.SetDescription("d");
  f.SetRequired(true);
  f.SetCharCase(TCharCase::kUpper);
  f.SetMinValue("1");
  f.SetMaxValue("99");
  f.SetDefaultValue("5");
  f.SetComputed(true);
  f.SetPosition(9);
  f.DeriveSizes();
  const auto img = f.DiskImage();
  EXPECT_EQ(img[33], 1);
  EXPECT_EQ(img[34], 'd');
  EXPECT_EQ(img[87], 2);
  EXPECT_EQ(img[88], 34);
  EXPECT_EQ(img[89], 2);
  EXPECT_EQ(img[92], 1);
  EXPECT_EQ(img[93], 2);
  EXPECT_EQ(img[94], 1);
  EXPECT_EQ(img[95], '1');
  EXPECT_EQ(img[145], 2);
  EXPECT_EQ(img[196], 1);
  EXPECT_EQ(img[197], '5');
  EXPECT_EQ(img[247], 1);
  // The position set above is kept in the object only: byte 248 of the image stays 0, yet
  // Position() still returns 9.
  EXPECT_EQ(img[248], 0);  // working bytes are not written
  EXPECT_EQ(f.Position(), 9);
}

TEST(FieldDescTest, StorageSizes) {
  struct Case { uint8_t type, size; int storage; };
  // Each case is type, declared size and expected storage. Type 1 needs one byte more than its
  // size (100 gives 101), types 9 and 15 need exactly their size, and 0 and 16 take no storage.
  const Case cases[] = {{1, 100, 101}, {2, 0, 4}, {3, 0, 8}, {4, 0, 2}, {5, 0, 2}, {6, 0, 4},
                        {7, 0, 8}, {8, 0, 34}, {9, 16, 16}, {10, 0, 4}, {11, 0, 8}, {12, 0, 2},
                        {13, 0, 4}, {14, 0, 10}, {15, 20, 20}, {18, 0, 8}, {0, 0, 0}, {16, 0, 0}};
  for (const Case& c : cases) EXPECT_EQ(FieldStorageSize(c.type, c.size), c.storage) << int(c.type);
}

TEST(FieldDescTest, DataSetTypeMapping) {
  struct Case { TFieldType ft; uint8_t type, sub; };
  // Several data set types share an engine type and differ only in the subtype, as ftFloat and
  // ftCurrency do with 7/0 and 7/21. Others, such as ftBlob and ftOraBlob, give the same pair, so
  // the mapping cannot be reversed from the pair alone.
  const Case cases[] = {
      {ftString, 1, 0}, {ftSmallint, 5, 0}, {ftInteger, 6, 0}, {ftWord, 12, 0}, {ftBoolean, 4, 0},
      {ftFloat, 7, 0}, {ftCurrency, 7, 21}, {ftBCD, 8, 0}, {ftDate, 2, 0}, {ftTime, 10, 0},
      {ftDateTime, 11, 0}, {ftBytes, 9, 0}, {ftVarBytes, 15, 0}, {ftAutoInc, 6, 29}, {ftBlob, 3, 0},
      {ftMemo, 3, 22}, {ftGraphic, 3, 26}, {ftFmtMemo, 3, 24}, {ftParadoxOle, 3, 0}, {ftDBaseOle, 3, 0},
      {ftTypedBinary, 3, 28}, {ftFixedChar, 1, 31}, {ftWideString, 1, 32}, {ftLargeint, 18, 0},
      {ftGuid, 1, 0}, {ftOraBlob, 3, 0}, {ftOraClob, 3, 0}, {ftCursor, 17, 0}, {ftADT, 20, 0},
      {ftArray, 21, 0}, {ftReference, 22, 0}, {ftDataSet, 23, 0}, {ftUnknown, 0, 0}, {ftVariant, 0, 0}};
  for (const Case& c : cases) {
    const TEngineFieldType t = EngineFieldType(c.ft);
    EXPECT_EQ(t.type, c.type) << int(c.ft);
    EXPECT_EQ(t.subType, c.sub) << int(c.ft);
  }
  EXPECT_TRUE(FieldTypeTakesSize(ftFixedChar));
  EXPECT_FALSE(FieldTypeTakesSize(ftBCD));
}

TEST(IndexDescTest, DescriptorBytes) {
  TIndexDesc d;
  d.SetName("ByName");
  d.SetKeyLength(107);
  d.SetCaseInsensitive(true);
  d.SetCompression(TKeyCompression::kFull);
  d.SetKeyFields({2, 3});
  d.SetDescending(true);
  d.SetRootPage(7);
  d.SetFreeListHead(9);
  d.SetParameterPage(11);
  d.SetNoRecordCounts(true);
  d.SetTemporary(true);

  std::vector<uint8_t> b(120, 0);
  PutStr(b, 0, "ByName");
  Put16(b, 31, 107);
  b[33] = 1;
  b[34] = 1;
  b[36] = 3;
  b[37] = 2;
  // All 16 bytes from 38 to 53 are 1, although the index has only two key fields. The field
  // numbers follow at 54 and 56, two bytes each.
  for (int i = 0; i < 16; ++i) b[38 + size_t(i)] = 1;
  Put16(b, 54, 2);
  Put16(b, 56, 3);
  Put32(b, 86, 7);
  Put32(b, 90, 9);
  Put32(b, 96, 11);
  b[100] = 1;
  b[101] = 1;
  EXPECT_EQ(std::vector<uint8_t>(d.data(), d.data() + 120), b);
}

TEST(IndexDescTest, DescriptorTableInIndexHeader) {
  TIndexDescriptors descs;
  std::vector<TFieldDesc> fields;
  // Only the field descriptors are needed here. The temporary header lives until the end of this
  // statement, which is long enough for the call.
  BuildDataStructure(BookStructure(), "book", nullptr, *std::make_unique<TDataHeader>(), fields);
  TIndexDesc primary;
  primary.SetKeyFields({1});
  primary.SetKeyLength(5);
  descs.SetPrimaryIndex(primary, fields, "book");
  TIndexDesc byName;
  byName.SetName("ByName");
  byName.SetKeyFields({2});
  byName.SetKeyLength(106);
  // The result is the index's number. The primary index holds 0, so the first one added gets 1,
  // and GetIndexDesc below takes the same number.
  EXPECT_EQ(descs.AddIndex(byName, fields, "book"), 1);

  // A filler other than 0 makes it possible to tell bytes that Encode writes as 0 from bytes it
  // leaves alone.
  std::vector<uint8_t> header(4096, 0xEE);
  descs.Encode(header.data());
  // Counts the added indexes without the primary one, in line with IndexCount() below.
  EXPECT_EQ(header[13], 1);
  // Descriptors of 120 bytes follow one another from offset 14, so the primary starts at 14 and
  // ByName at 134. The test never asks for a unique index; SetPrimaryIndex marks it so.
  EXPECT_EQ(header[14 + 35], 1);                      // primary unique
  EXPECT_EQ(le::I16(header.data() + 14 + 31), 5);     // primary key length
  EXPECT_EQ(header[14 + 120], 6);                     // "ByName" length
  EXPECT_EQ(le::I16(header.data() + 14 + 120 + 54), 2);
  EXPECT_EQ(header[3978], 0);
  EXPECT_EQ(header[3974], 0xEE);                      // other header bytes untouched
  EXPECT_EQ(header[3979], 0xEE);

  TIndexDescriptors back;
  back.Decode(header.data());
  EXPECT_EQ(back.IndexCount(), 1);
  EXPECT_EQ(back.GetIndexDesc(1).Name(), "ByName");
  EXPECT_FALSE(back.NoReuse());
}

TEST(EncryptedHeaderTest, NeedsAConfiguredKey) {
  // The key is a setting shared by the whole process, so the test clears it and does not rely on
  // what ran before.
  ClearEncryptionKey();
  TTableStructure s = BookStructure();
  s.encrypted = true;
  TDataHeader h;
  std::vector<TFieldDesc> fields;
  EXPECT_EQ(ErrorCodeFrom([&] { RequireCipher("book"); }), DORV_NOTSUFFTABLERIGHTS);
  // Building an encrypted table without a cipher raises the same error as RequireCipher and does
  // not fall back to plain text.
  EXPECT_EQ(ErrorCodeFrom([&] { BuildDataStructure(s, "book", nullptr, h, fields); }),
            DORV_NOTSUFFTABLERIGHTS);
}

TEST(EncryptedHeaderTest, DescriptionAndPasswordAreEnciphered) {
  // A key is given as 64 hexadecimal digits; 'a' is one of them.
  ASSERT_TRUE(SetEncryptionKey(std::string(64, 'a')));
  auto cipher = ConfiguredCipher();
  TTableStructure s = BookStructure();
  s.encrypted = true;
  s.description = "Secret guide";
  s.password = "a-password-longer-than-15";
  TDataHeader h;
  std::vector<TFieldDesc> fields;
  BuildDataStructure(s, "book", cipher.get(), h, fields);
  EXPECT_EQ(h.data()[86], 1);
  // The length byte stays readable and keeps the plain length, as "Secret guide" has 12
  // characters. Only the text after it is enciphered.
  EXPECT_EQ(h.data()[35], 12);
  EXPECT_NE(h.RawDescription(), "Secret guide");
  // The password is cut to its first 15 characters without an error, so it reads back below as
  // "a-password-long".
  EXPECT_EQ(h.data()[87], 15);
  EXPECT_EQ(HeaderDescription(h, cipher.get()), "Secret guide");
  EXPECT_EQ(HeaderPassword(h, cipher.get()), "a-password-long");
  // Without this the key would stay set for the tests that follow, and CipherTest expects to find
  // none.
  ClearEncryptionKey();
}

TEST(EncryptedHeaderTest, PasswordOnlyForEncryptedTables) {
  TTableStructure s = BookStructure();
  s.description = "Plain";
  s.password = "ignored";
  TDataHeader h;
  std::vector<TFieldDesc> fields;
  BuildDataStructure(s, "book", nullptr, h, fields);
  EXPECT_EQ(h.RawDescription(), "Plain");
  // A password on a table that is not encrypted is dropped silently: its length is stored as 0 and
  // it reads back empty.
  EXPECT_EQ(h.data()[87], 0);
  EXPECT_EQ(HeaderPassword(h, nullptr), "");
}

TEST(CipherTest, KeySettingAndLengthPreservingRoundTrip) {
  EXPECT_FALSE(SetEncryptionKey("short"));
  // Has the right length of 64 but ends in a character that is not a hexadecimal digit.
  EXPECT_FALSE(SetEncryptionKey(std::string(63, '0') + "g"));
  EXPECT_EQ(ConfiguredCipher(), nullptr);
  // Digits are accepted in lower and upper case, even mixed within one key.
  ASSERT_TRUE(SetEncryptionKey("00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF"));
  auto cipher = ConfiguredCipher();
  ASSERT_NE(cipher, nullptr);

  std::vector<uint8_t> plain(120);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i);
  auto a = plain, b = plain, c = plain;
  // Works in place on equal copies. The pair a and b differs only in the position, the pair a and
  // c only in the area, so each inequality below tests one of the two.
  cipher->Encipher(a.data(), a.size(), TCipherArea::kRecord, 1);
  cipher->Encipher(b.data(), b.size(), TCipherArea::kRecord, 2);
  cipher->Encipher(c.data(), c.size(), TCipherArea::kIndexPage, 1);
  EXPECT_NE(a, plain);
  EXPECT_NE(a, b);  // each position has its own key stream
  EXPECT_NE(a, c);  // and each area
  // Deciphering needs the same area and position that were used to encipher; both are passed in by
  // the caller and not kept with the bytes.
  cipher->Decipher(a.data(), a.size(), TCipherArea::kRecord, 1);
  EXPECT_EQ(a, plain);
  EXPECT_TRUE(SetEncryptionKey(""));
  EXPECT_EQ(ConfiguredCipher(), nullptr);
}

}  // namespace
}  // namespace dorv
