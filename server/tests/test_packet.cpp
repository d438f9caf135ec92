// The wire layouts, the byte order and the packet reader and writer on a socket pair.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "server/packet.h"

namespace {

// Serializes a header with header_to_wire into the 40-byte string the tests compare with and send
// to the peer.
std::string wire_of(const PacketHeader& h) {
  unsigned char raw[PKT_HEADER_SIZE];
  header_to_wire(&h, raw);
  return std::string(reinterpret_cast<char*>(raw), sizeof raw);
}

TEST(PacketLayout, HeaderTravelsBigEndianWithTagRaw) {
  PacketHeader h{};
  h.PktLen = 0x01020304;
  h.Aux = -2;
  h.Command = CMD_SEEK;
  h.Parm1 = 7;
  h.Parm2 = 0x7FFFFFFF;
  h.Recno = -1;
  header_set_tag(&h, "NAME");
  std::string w = wire_of(h);
  ASSERT_EQ(40u, w.size());
  // Integer fields go out big-endian in 4-byte slots, Parm2 at 16, and the 16-byte Tag from offset
  // 24 goes out unconverted with its NUL padding.
  EXPECT_EQ(std::string("\x01\x02\x03\x04", 4), w.substr(0, 4));
  EXPECT_EQ(std::string("\xff\xff\xff\xfe", 4), w.substr(4, 4));
  EXPECT_EQ(std::string("\x00\x00\x00\x04", 4), w.substr(8, 4));
  EXPECT_EQ(std::string("\x7f\xff\xff\xff", 4), w.substr(16, 4));
  EXPECT_EQ(std::string("NAME\0\0\0\0\0\0\0\0\0\0\0\0", 16), w.substr(24));

  PacketHeader back{};
  header_from_wire(reinterpret_cast<const unsigned char*>(w.data()), &back);
  // memcmp compares whole structs, so both start zeroed with {} and any byte the reader did not
  // restore would show.
  EXPECT_EQ(0, std::memcmp(&h, &back, sizeof h));

  // The in-place conversion gives the same bytes and is undone by net2host.
  PacketHeader inplace = h;
  host2net(&inplace);
  // Comparing the converted struct with the wire string checks that the struct itself has the
  // 40-byte wire layout.
  EXPECT_EQ(0, std::memcmp(&inplace, w.data(), 40));
  net2host(&inplace);
  EXPECT_EQ(0, std::memcmp(&inplace, &h, sizeof h));
}

TEST(PacketLayout, TagIsCutToFifteenCharacters) {
  PacketHeader h{};
  // A 19-character name keeps its first 15 characters and a NUL in the 16th byte.
  header_set_tag(&h, "ABCDEFGHIJKLMNOPQRS");
  EXPECT_STREQ("ABCDEFGHIJKLMNO", h.Tag);
  std::memset(h.Tag, 'x', 16);
  // A full Tag with no NUL is cut to 15 characters by a NUL written into its last byte.
  header_terminate_tag(&h);
  EXPECT_EQ(15u, std::strlen(h.Tag));
}

TEST(PacketLayout, LoginScrambleUsesTheLowBytesAndWraps) {
  PacketHeader h{};
  h.Aux = 0x1234'56F0;  // low byte 0xF0
  h.Recno = 0x20;       // 0xF0 + 0x20 = 0x110: only 0x10 counts
  EXPECT_EQ(0x10, login_scramble_key(&h));
  std::memset(h.Tag, 'A', 16);
  login_scramble_tag(&h);
  // Each of the first 15 Tag bytes is XORed with the key.
  for (int i = 0; i < 15; i++) EXPECT_EQ('A' ^ 0x10, h.Tag[i]);
  EXPECT_EQ('A', h.Tag[15]);  // byte 15 is never scrambled
  char data[] = "secret";
  login_scramble_data(&h, data, 6);
  login_scramble_data(&h, data, 6);
  // Applying the data scramble twice with the same key gives back the text, so one function
  // scrambles and unscrambles.
  EXPECT_STREQ("secret", data);
}

TEST(PacketLayout, RecordsHaveTheirWireSizesAndByteOrders) {
  // These are the wire sizes; records are copied raw with memcpy (TagSpec in the open tests), so a
  // change in any size shifts every record after it.
  EXPECT_EQ(19u, sizeof(FieldSpec));
  EXPECT_EQ(510u, sizeof(TagSpec));
  EXPECT_EQ(28u, sizeof(FieldListEntry));
  EXPECT_EQ(24u, sizeof(ResultItemWire));

  FieldListEntry e{};
  std::memcpy(e.name, "AGE", 3);
  // The four bytes at name+12 are written little-endian, while length, offset and handle go
  // big-endian: one entry holds both orders.
  put_le32(reinterpret_cast<unsigned char*>(e.name) + 12, 3);
  e.length = 300;
  e.decimals = 2;
  e.type = 'N';
  e.offset = 21;
  e.handle = 4;
  unsigned char w[28];
  field_entry_to_wire(&e, w);
  EXPECT_EQ(std::string("\x03\x00\x00\x00", 4), std::string((char*)w + 12, 4));  // little-endian
  // Length takes two big-endian bytes at 16, decimals one byte at 18, type one at 19, and offset
  // and handle four big-endian bytes each at 20 and 24.
  EXPECT_EQ(std::string("\x01\x2c", 2), std::string((char*)w + 16, 2));
  EXPECT_EQ(2, w[18]);
  EXPECT_EQ('N', w[19]);
  EXPECT_EQ(std::string("\x00\x00\x00\x15", 4), std::string((char*)w + 20, 4));
  EXPECT_EQ(std::string("\x00\x00\x00\x04", 4), std::string((char*)w + 24, 4));
  FieldListEntry back{};
  field_entry_from_wire(w, &back);
  EXPECT_EQ(0, std::memcmp(&e, &back, sizeof e));

  ResultItemWire r{};
  std::memcpy(r.name, "people", 6);
  r.recno = 9;
  r.length = 258;
  unsigned char rw[24];
  result_item_to_wire(&r, rw);
  // In a result item the length sits big-endian in its last four bytes, from offset 20.
  EXPECT_EQ(std::string("\x00\x00\x01\x02", 4), std::string((char*)rw + 20, 4));
  ResultItemWire rb{};
  result_item_from_wire(rw, &rb);
  EXPECT_EQ(258, rb.length);
  EXPECT_EQ(9, rb.recno);

  unsigned char le[4];
  put_le32(le, 0x11223344);
  // put_le32 stores the lowest byte first.
  EXPECT_EQ(0x44, le[0]);
  EXPECT_EQ(0x11223344, get_le32(le));
}

TEST(PacketLayout, SocketPathFollowsTheEnvironment) {
  unsetenv(VEXA_SOCKET_ENV);
  // With the variable unset the default path is used; it is unset again at the end so later tests
  // see the default.
  EXPECT_STREQ("/tmp/vexa.socket", vexa_socket_path());
  setenv(VEXA_SOCKET_ENV, "/tmp/elsewhere.sock", 1);
  EXPECT_STREQ("/tmp/elsewhere.sock", vexa_socket_path());
  unsetenv(VEXA_SOCKET_ENV);
}

// ---- reader and writer on a socket pair ----------------------------------------------------

class PacketIo : public ::testing::Test {
 protected:
  // A fresh connected pair for each test: fds_[0] is the side under test, fds_[1] the peer; p_
  // starts with no buffer.
  void SetUp() override {
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds_));
    p_ = Packet{};
  }
  void TearDown() override {
    close(fds_[0]);
    // peer_close sets fds_[1] to -1 so it isn't closed twice.
    if (fds_[1] >= 0) close(fds_[1]);
    // free(nullptr) does nothing, so a test that never got a buffer needs no special case.
    free(p_.data);
  }
  void peer_send(const std::string& bytes) {
    ASSERT_EQ((ssize_t)bytes.size(), write(fds_[1], bytes.data(), bytes.size()));
  }
  void peer_close() {
    close(fds_[1]);
    fds_[1] = -1;
  }
  // Only PktLen and Command are set; every other header field is zero.
  static std::string header(int32_t pktlen, int32_t command = CMD_NOOP) {
    PacketHeader h{};
    h.PktLen = pktlen;
    h.Command = command;
    return wire_of(h);
  }
  int fds_[2];
  Packet p_;
};

TEST_F(PacketIo, EmptyRequestGetsANulTerminatedBuffer) {
  peer_send(header(0));
  // packet_read returns the whole size read, 40 header bytes plus PktLen; its last argument is the
  // wait limit, 1 where a timeout is expected.
  EXPECT_EQ(40, packet_read(fds_[0], &p_, 5));
  ASSERT_NE(nullptr, p_.data);
  // Even without data a buffer exists and holds a NUL, so data can be used as a string.
  EXPECT_EQ('\0', p_.data[0]);
}

TEST_F(PacketIo, BufferGrowsToTheLargestRequestAndKeepsThatSize) {
  peer_send(header(10) + std::string(10, 'a'));
  EXPECT_EQ(50, packet_read(fds_[0], &p_, 5));
  int32_t first = p_.capacity;
  // The 10040-byte send runs on a thread because it may not fit the socket buffer until the reader
  // drains it.
  std::thread writer([&] { peer_send(header(10000) + std::string(10000, 'b')); });
  EXPECT_EQ(10040, packet_read(fds_[0], &p_, 5));
  writer.join();
  // Capacity becomes exactly the largest PktLen seen, 10000, with a NUL after the last data byte;
  // the smaller packet that follows reuses the buffer.
  EXPECT_EQ(10000, p_.capacity);
  EXPECT_GE(10000, first);
  EXPECT_EQ('\0', p_.data[10000]);
  peer_send(header(3) + "xyz");
  EXPECT_EQ(43, packet_read(fds_[0], &p_, 5));
  EXPECT_EQ(10000, p_.capacity);
  EXPECT_STREQ("xyz", p_.data);
}

TEST_F(PacketIo, HeaderSplitOverTwoWritesIsReadWhole) {
  std::string h = header(4, CMD_SEEK) + "KEY1";
  std::thread writer([&] {
    // The 44 bytes go out as 13 and then 31 after a 50 ms pause, splitting the header inside its
    // fields; packet_read must keep reading until all 40 have come.
    peer_send(h.substr(0, 13));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    peer_send(h.substr(13));
  });
  EXPECT_EQ(44, packet_read(fds_[0], &p_, 5));
  writer.join();
  EXPECT_EQ(CMD_SEEK, p_.h.Command);
  EXPECT_STREQ("KEY1", p_.data);
}

TEST_F(PacketIo, PacketsThatArriveTogetherAreReadOneByOne) {
  // Three packets in one write: 44, 40 and 42 bytes.
  peer_send(header(4, CMD_SEEK) + "KEY1" + header(0, CMD_UNLOCK) + header(2, CMD_SEEK) + "K2");
  EXPECT_EQ(44, packet_read(fds_[0], &p_, 5));
  EXPECT_STREQ("KEY1", p_.data);
  EXPECT_TRUE(packet_pending(fds_[0]));  // the rest came with it: no wait for the socket
  EXPECT_EQ(40, packet_read(fds_[0], &p_, 5));
  EXPECT_EQ(CMD_UNLOCK, p_.h.Command);
  EXPECT_EQ(42, packet_read(fds_[0], &p_, 5));
  EXPECT_EQ(CMD_SEEK, p_.h.Command);
  EXPECT_STREQ("K2", p_.data);
  // After the third packet nothing is left buffered.
  EXPECT_FALSE(packet_pending(fds_[0]));
}

TEST_F(PacketIo, FailedReadLeavesNothingForTheNextRead) {
  peer_send(header(0).substr(0, 20));
  EXPECT_EQ(PKT_READ_TIMEOUT, packet_read(fds_[0], &p_, 1));
  EXPECT_FALSE(packet_pending(fds_[0]));
  // The half header is gone with the failed read: the next packet is read from its start.
  peer_send(header(3) + "abc");
  EXPECT_EQ(43, packet_read(fds_[0], &p_, 5));
  EXPECT_STREQ("abc", p_.data);
}

TEST_F(PacketIo, BadLengthsAreRefusedWithoutAllocating) {
  struct Case {
    const char* name;
    int32_t pktlen;
  } cases[] = {
      {"negative", -5}, {"huge", 0x7FFFFFF0}, {"just above the bound", PKT_DEFAULT_MAX_LENGTH + 1}};
  // The length is checked before anything is allocated: a negative one, one near INT32_MAX and one
  // just past PKT_DEFAULT_MAX_LENGTH all leave p_.data null.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_send(header(c.pktlen));
    EXPECT_EQ(PKT_BAD_LENGTH, packet_read(fds_[0], &p_, 5));
    EXPECT_EQ(nullptr, p_.data);
  }
}

TEST_F(PacketIo, TruncatedPacketsEndTheStream) {
  // 100 data bytes are announced, 10 are sent, then the peer closes: end of stream rather than a
  // timeout.
  peer_send(header(100) + std::string(10, 'x'));
  peer_close();
  EXPECT_EQ(PKT_END_OF_STREAM, packet_read(fds_[0], &p_, 5));
}

TEST_F(PacketIo, HalfAHeaderTimesOut) {
  peer_send(header(0).substr(0, 20));
  EXPECT_EQ(PKT_READ_TIMEOUT, packet_read(fds_[0], &p_, 1));
}

// The wait is for the whole packet, not for each chunk: a peer that sends a byte now and
// then (here every 100 ms, 4 s for a header) is cut off at the deadline, as is one that
// sends the header quickly and then dribbles the data.
TEST_F(PacketIo, DribblingPeerTimesOutAtTheDeadlineOfTheWholePacket) {
  const struct {
    const char* name;
    std::string quick;    // sent at once
    std::string dripped;  // then one byte every 100 ms
  } cases[] = {
      {"header", "", header(0)},
      {"data", header(100), std::string(100, 'd')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    std::atomic<bool> stop{false};
    std::thread drip([&] {
      if (!c.quick.empty()) (void)!write(fds[1], c.quick.data(), c.quick.size());
      // stop ends the drip once packet_read has given up after about 1 s, so join doesn't wait for
      // the rest: 4 s for the header case, 10 s for the data case.
      for (size_t i = 0; i < c.dripped.size() && !stop; i++) {
        if (write(fds[1], c.dripped.data() + i, 1) != 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    Packet p{};
    EXPECT_EQ(PKT_READ_TIMEOUT, packet_read(fds[0], &p, 1));
    stop = true;
    drip.join();
    // These sockets belong to the case, so they are closed here rather than in TearDown.
    close(fds[0]);
    close(fds[1]);
    free(p.data);
  }
}

TEST_F(PacketIo, TagWithoutNulIsCutToFifteenCharacters) {
  std::string h = header(0);
  // All 16 Tag bytes from offset 24 are filled with no NUL; the reader must cut them to 15.
  std::memset(h.data() + 24, 'T', 16);
  peer_send(h);
  EXPECT_EQ(40, packet_read(fds_[0], &p_, 5));
  EXPECT_EQ(std::string(15, 'T'), std::string(p_.h.Tag));
}

TEST_F(PacketIo, WriterSendsNetworkOrderAndKeepsHostOrder) {
  p_.h.Command = 3;
  p_.h.PktLen = 5;
  // calloc(6) leaves a NUL after the 5 data bytes, as the reader's buffers have.
  p_.data = static_cast<char*>(calloc(6, 1));
  p_.capacity = 5;
  std::memcpy(p_.data, "hello", 5);
  EXPECT_EQ(0, packet_write(fds_[0], &p_, 5));
  // packet_write converts only what it sends: p_.h stays in host order, PktLen still 5.
  EXPECT_EQ(5, p_.h.PktLen);
  char got[45];
  // 45 bytes arrive: the 40-byte header and the 5 data bytes.
  ASSERT_EQ(45, read(fds_[1], got, sizeof got));
  EXPECT_EQ(std::string("\x00\x00\x00\x05", 4), std::string(got, 4));
  EXPECT_EQ(std::string("hello"), std::string(got + 40, 5));
}

TEST_F(PacketIo, WriteToAClosedPeerFailsWithoutSigpipe) {
  peer_close();
  p_.h.Command = 1;
  // packet_write returns PKT_BROKEN instead of raising SIGPIPE, whose default action would end the
  // test process.
  EXPECT_EQ(PKT_BROKEN, packet_write(fds_[0], &p_, 5));
}

// Header and data leave in one vectored write; a reply larger than the socket buffer goes
// out in several partial writes, each continuing at the right byte.
TEST_F(PacketIo, PacketLargerThanTheSocketBufferArrivesWholeAndInOrder) {
  int small = 4096;
  // A 4096-byte send buffer forces many partial writes for 300000 bytes; the reader takes 1000
  // bytes every 200 µs, so the writer keeps meeting a full buffer.
  setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const int32_t len = 300000;
  p_.h.Command = 7;
  p_.h.PktLen = len;
  p_.data = static_cast<char*>(calloc((size_t)len + 1, 1));
  p_.capacity = len;
  // A 23-letter cycle makes any byte sent out of place or twice show as a mismatch.
  for (int32_t i = 0; i < len; i++) p_.data[i] = (char)('a' + i % 23);
  std::string got;
  std::thread reader([&] {
    char buf[1000];
    while (got.size() < (size_t)len + 40) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      ssize_t n = read(fds_[1], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, (size_t)n);
    }
  });
  EXPECT_EQ(0, packet_write(fds_[0], &p_, 5));
  reader.join();
  ASSERT_EQ((size_t)len + 40, got.size());
  // The first four bytes carry PktLen, 300000, in network order.
  EXPECT_EQ(std::string("\x00\x04\x93\xe0", 4), got.substr(0, 4));
  EXPECT_EQ(std::string(p_.data, (size_t)len), got.substr(40));
}

TEST_F(PacketIo, WriteToAPeerThatNeverReadsTimesOut) {
  const int32_t len = 4 * 1024 * 1024;  // far beyond what the socket buffers hold
  p_.h.PktLen = len;
  p_.data = static_cast<char*>(calloc((size_t)len + 1, 1));
  p_.capacity = len;
  EXPECT_EQ(PKT_TIMEOUT, packet_write(fds_[0], &p_, 1));
  EXPECT_EQ(1, packet_failed_stage);  // the header went out; the data stalled
}

TEST(CurrentPacket, CheckPktKeepsTheRequestData) {
  Packet test_pkt{};
  // check_pkt allocates on first use; growing to 20000 keeps the 8 bytes already there.
  ASSERT_EQ(0, check_pkt(test_pkt, 8));
  std::memcpy(test_pkt.data, "abcdefgh", 8);
  test_pkt.h.PktLen = 8;
  ASSERT_EQ(0, check_pkt(test_pkt, 20000));
  EXPECT_EQ(20000, test_pkt.capacity);
  EXPECT_EQ(0, std::memcmp(test_pkt.data, "abcdefgh", 8));
  EXPECT_EQ(0, check_pkt(test_pkt, 10));  // never shrinks
  EXPECT_EQ(20000, test_pkt.capacity);
  free_pkt(test_pkt);
}

// One large request must not leave its buffer behind: after the answer the buffer goes
// back to its first size; buffers up to PKT_KEEP_CAPACITY stay as they grew.
TEST(CurrentPacket, LargeBufferIsGivenBackAfterTheRequest) {
  Packet test_pkt{};
  const struct {
    int32_t grown;
    int32_t after;
  } cases[] = {{10000, 10000},
               {PKT_KEEP_CAPACITY, PKT_KEEP_CAPACITY},
               {PKT_KEEP_CAPACITY + 1, PKT_INITIAL_CAPACITY},
               {16 * 1024 * 1024, PKT_INITIAL_CAPACITY}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.grown);
    // Each case starts from a freed buffer, so check_pkt grows it from nothing to exactly the size
    // given.
    free_pkt(test_pkt);
    ASSERT_EQ(0, check_pkt(test_pkt, c.grown));
    test_pkt.h.PktLen = c.grown;
    shrink_pkt(test_pkt);
    EXPECT_EQ(c.after, test_pkt.capacity);
    ASSERT_NE(nullptr, test_pkt.data);
    // shrink_pkt must also leave PktLen within the capacity, so a shrunk buffer is never read past
    // its end.
    EXPECT_LE(test_pkt.h.PktLen, test_pkt.capacity);
  }
  free_pkt(test_pkt);
}

}  // namespace
