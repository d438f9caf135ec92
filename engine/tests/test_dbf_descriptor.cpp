// The field descriptor codec: what each type letter writes in bytes 11, 16 and 17, what
// reads back, and which definitions and descriptors are refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/dbf_format.h"
#include "engine/table_impl.h"
#include "util/vexaerr_codes.h"

namespace {

struct DefinitionCase {
  char type;
  int32_t length, decimals;
  int check;                           // dbf_check_field_def
  uint8_t b11, b16, b17;               // descriptor bytes written
  int32_t read_length, read_decimals;  // what reads back (length 0: refused)
};

// A C length goes low byte first into bytes 16 and 17, e.g. 300 = 44 + 1*256 and 65535 as 255,
// 255; other types keep the length in 16 and decimals in 17. Lower-case letters are stored
// upper-case, D, L, M, G and B get the fixed lengths 8, 1 and 10 whatever was asked, and N allows
// at most 255 with decimals from 0 to below the length. A definition that the check refuses still
// encodes.
const DefinitionCase kDefinitions[] = {
    {'C', 300, 0, 0, 'C', 44, 1, 300, 0},
    {'c', 5, 3, 0, 'C', 5, 0, 5, 0},
    {'C', 65535, 0, 0, 'C', 255, 255, 65535, 0},
    {'C', 65536, 0, ERR_FIELD_TYPE, 'C', 0, 0, 0, 0},
    {'C', 0, 0, ERR_FIELD_TYPE, 'C', 0, 0, 0, 0},
    {'N', 12, 2, 0, 'N', 12, 2, 12, 2},
    {'N', 255, 0, 0, 'N', 255, 0, 255, 0},
    {'N', 256, 0, ERR_FIELD_TYPE, 'N', 0, 0, 0, 0},
    {'N', 5, 5, ERR_FIELD_TYPE, 'N', 5, 5, 5, 5},
    {'N', 5, -1, ERR_FIELD_TYPE, 'N', 5, 255, 5, 255},
    {'f', 10, 3, 0, 'F', 10, 3, 10, 3},
    {'D', 99, 4, 0, 'D', 8, 0, 8, 0},
    {'L', 7, 0, 0, 'L', 1, 0, 1, 0},
    {'M', 4, 0, 0, 'M', 10, 0, 10, 0},
    {'g', 0, 0, 0, 'G', 10, 0, 10, 0},
    {'B', 300, 2, 0, 'B', 10, 0, 10, 0},
    {'X', 12, 3, ERR_FIELD_TYPE, 'X', 0, 0, 0, 0},
};

TEST(DbfDescriptor, EachTypeWritesAndReadsItsLengthAndDecimals) {
  for (const DefinitionCase& c : kDefinitions) {
    SCOPED_TRACE(std::string(1, c.type) + " " + std::to_string(c.length) + "," +
                 std::to_string(c.decimals));
    const FieldDef def{"FIELD", c.type, c.length, c.decimals};
    EXPECT_EQ(dbf_check_field_def(def), c.check);
    if (c.length > 65535) continue;  // refused above; the byte forms would wrap
    uint8_t bytes[DBF_DESCRIPTOR_SIZE];
    dbf_encode_field(def, bytes);
    // The name is padded with NUL bytes to 11.
    EXPECT_EQ(std::memcmp(bytes, "FIELD\0\0\0\0\0\0", 11), 0);
    EXPECT_EQ(bytes[11], c.b11);
    EXPECT_EQ(bytes[16], c.b16);
    EXPECT_EQ(bytes[17], c.b17);
    FieldDesc read{};
    const int rc = dbf_decode_field(bytes, &read);
    // Decoding fails exactly where the case expects no length back.
    EXPECT_EQ(rc, c.read_length ? 0 : -1);
    if (c.read_length) {
      EXPECT_EQ(read.type, c.b11);
      EXPECT_EQ(read.length, c.read_length);
      EXPECT_EQ(read.decimals, c.read_decimals);
    }
  }
}

struct DescriptorCase {
  char type;
  uint8_t b16, b17;
  int rc;
  int32_t length, decimals;
};

// D, L or M descriptors with the wrong length are refused, while surplus decimals on fixed-length
// types read back as 0; N and C of length 0 are refused. An unknown type reads like C with byte 17
// as the high byte: 5 + 1*256 = 261, and lower-case 'c' with 0, 2 gives 512.
const DescriptorCase kDescriptors[] = {
    {'D', 9, 0, -1, 0, 0},  {'D', 8, 7, 0, 8, 0},  {'L', 2, 0, -1, 0, 0},  {'M', 9, 0, -1, 0, 0},
    {'B', 10, 1, 0, 10, 0}, {'N', 0, 0, -1, 0, 0}, {'F', 20, 4, 0, 20, 4}, {'X', 5, 1, 0, 261, 0},
    {'c', 0, 2, 0, 512, 0}, {'C', 0, 0, -1, 0, 0},
};

TEST(DbfDescriptor, ReadingKeepsEachTypesRules) {
  for (const DescriptorCase& c : kDescriptors) {
    SCOPED_TRACE(std::string(1, c.type) + " " + std::to_string(c.b16) + "," +
                 std::to_string(c.b17));
    // Only the first name byte is set; the rest of the descriptor starts at zero.
    uint8_t bytes[DBF_DESCRIPTOR_SIZE] = {'F'};
    bytes[11] = static_cast<uint8_t>(c.type);
    bytes[16] = c.b16;
    bytes[17] = c.b17;
    FieldDesc read{};
    ASSERT_EQ(dbf_decode_field(bytes, &read), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(read.length, c.length);
      EXPECT_EQ(read.decimals, c.decimals);
    }
  }
}

}  // namespace
