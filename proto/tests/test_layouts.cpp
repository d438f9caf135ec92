// The wire layouts: offsets and byte order of every record the protocol carries.
#include "proto/protocol.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(ProtoLayouts, HeaderWordsAreBigEndianAndTagIsRaw) {
  PacketHeader h{};
  h.PktLen = 5;
  h.Aux = -1;
  h.Command = CMD_SEEK;
  h.Parm1 = 0x11223344;
  h.Parm2 = 7;
  h.Recno = 0x7fffffff;
  header_set_tag(&h, "a_very_long_tag_name");
  unsigned char w[PKT_HEADER_SIZE];
  header_to_wire(&h, w);
  // Six big-endian 32-bit words: Aux -1 becomes four 0xff bytes, CMD_SEEK travels as 4 and Recno
  // 0x7fffffff keeps its high byte 0x7f.
  const unsigned char expect[24] = {0, 0, 0, 5, 0xff, 0xff, 0xff, 0xff,
                                    0, 0, 0, 4, 0x11, 0x22, 0x33, 0x44,
                                    0, 0, 0, 7, 0x7f, 0xff, 0xff, 0xff};
  EXPECT_EQ(std::memcmp(w, expect, 24), 0);
  // The 20-character tag is cut to its first 15 characters at offset 24, and the byte after them
  // is zero.
  EXPECT_EQ(std::memcmp(w + 24, "a_very_long_tag", 15), 0);
  EXPECT_EQ(w[39], 0);
  PacketHeader back{};
  header_from_wire(w, &back);
  // A raw byte comparison, so decoding must rebuild every byte of the struct, the unused tail of
  // the tag included.
  EXPECT_EQ(std::memcmp(&back, &h, sizeof h), 0);
  // In-place conversion gives the same bytes.
  PacketHeader net = h;
  // Converting in place must leave the struct's memory identical to the wire bytes, so its layout
  // matches the wire layout.
  host2net(&net);
  EXPECT_EQ(std::memcmp(&net, w, sizeof w), 0);
  net2host(&net);
  EXPECT_EQ(std::memcmp(&net, &h, sizeof h), 0);
}

TEST(ProtoLayouts, FieldListEntryAndResultItem) {
  FieldListEntry e{};
  std::memcpy(e.name, "NAME", 4);
  e.length = 0x0102;
  e.decimals = 3;
  e.type = 'N';
  e.offset = 9;
  e.handle = 2;
  unsigned char w[28];
  field_entry_to_wire(&e, w);
  // Length 0x0102 is sent big-endian as 1, 2 at bytes 16 and 17; offset and handle are 32-bit
  // words whose low bytes fall at 23 and 27.
  EXPECT_EQ(w[16], 1);
  EXPECT_EQ(w[17], 2);
  EXPECT_EQ(w[18], 3);
  EXPECT_EQ(w[19], 'N');
  EXPECT_EQ(w[23], 9);
  EXPECT_EQ(w[27], 2);
  FieldListEntry back{};
  field_entry_from_wire(w, &back);
  EXPECT_EQ(std::memcmp(&back, &e, sizeof e), 0);

  ResultItemWire r{};
  std::memcpy(r.name, "people", 6);
  r.recno = 258;
  r.length = 3;
  unsigned char rw[24];
  result_item_to_wire(&r, rw);
  // Recno 258 is 0x0102, so its word ends with 1, 2 at bytes 18 and 19.
  EXPECT_EQ(rw[18], 1);
  EXPECT_EQ(rw[19], 2);
  EXPECT_EQ(rw[23], 3);
  ResultItemWire rback{};
  result_item_from_wire(rw, &rback);
  EXPECT_EQ(rback.recno, 258);
  EXPECT_EQ(rback.length, 3);
}

TEST(ProtoLayouts, LocalAndReplicaFormsFollowThePlainCodes) {
  const int plain[] = {CMD_OPEN,   CMD_SEEK,   CMD_APPEND, CMD_UPDATE,
                       CMD_CREATE, CMD_DELETE, CMD_RECALL, CMD_CALL};
  const int local[] = {CMD_LOCAL_OPEN,   CMD_LOCAL_SEEK,   CMD_LOCAL_APPEND, CMD_LOCAL_UPDATE,
                       CMD_LOCAL_CREATE, CMD_LOCAL_DELETE, CMD_LOCAL_RECALL, CMD_LOCAL_CALL};
  for (size_t i = 0; i < sizeof plain / sizeof plain[0]; i++)
    EXPECT_EQ(local[i], plain[i] + (int)CMD_LOCAL_OFFSET);
  EXPECT_EQ(CMD_REPLICA_APPEND, (int)CMD_APPEND + (int)CMD_REPLICA_OFFSET);
  EXPECT_EQ(CMD_REPLICA_RECALL, (int)CMD_RECALL + (int)CMD_REPLICA_OFFSET);
}

}  // namespace
