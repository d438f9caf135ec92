/*
 * Tests an intrusive circular doubly linked list and the zeroing allocator it uses. Each test item
 * carries its ListNode as its first member, so one pointer serves as item, node and the void* the
 * list calls take. The head records the last node, a current node and a count, and every insert
 * and remove keeps those three in step. list_next and list_prev start at the first or last node
 * when given null, and return null after one lap even though the links are circular. TearDown
 * frees whatever is still linked, so a test that unlinks a node must free that node itself.
 */
#include "util/list.h"
#include "util/memory.h"

#include <gtest/gtest.h>

namespace {

// node must stay the first member: the list returns the node's address, and value_of casts that
// address straight to Item*.
struct Item {
  ListNode node;
  int value;
};

Item* make(int value) {
  // The item's links start null only because vexaAlloc zeroes the block, as the Memory test
  // checks.
  auto* item = static_cast<Item*>(vexaAlloc(sizeof(Item)));
  item->value = value;
  return item;
}

int value_of(void* p) { return static_cast<Item*>(p)->value; }

std::vector<int> forward(const ListHead& head) {
  std::vector<int> out;
  // Passing null starts at the first node, and the walk ends when list_next returns null after the
  // last node, so three items give {1, 2, 3} once rather than looping.
  for (void* p = list_next(&head, nullptr); p; p = list_next(&head, p)) out.push_back(value_of(p));
  return out;
}

std::vector<int> backward(const ListHead& head) {
  std::vector<int> out;
  for (void* p = list_prev(&head, nullptr); p; p = list_prev(&head, p)) out.push_back(value_of(p));
  return out;
}

struct ListTest : ::testing::Test {
  ListHead head{};
  // The tests keep these pointers to compare node identities; a node removed by a test is no
  // longer reached by TearDown's list_free.
  Item* items[3] = {};
  void fill3() {
    // list_add appends at the end, so items[i] holds the value i + 1 and items[2] becomes last.
    for (int i = 0; i < 3; i++) list_add(&head, items[i] = make(i + 1));
  }
  void TearDown() override { list_free(&head); }
};

TEST(Memory, AllocReturnsZeroedBlocksAndFreeAcceptsNull) {
  auto* p = static_cast<unsigned char*>(vexaAlloc(64));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; i++) EXPECT_EQ(p[i], 0);
  vexaFree(p);
  vexaFree(nullptr);
}

TEST_F(ListTest, ZeroHeadYieldsNothingEverywhere) {
  EXPECT_EQ(list_first(&head), nullptr);
  EXPECT_EQ(list_last(&head), nullptr);
  EXPECT_EQ(list_next(&head, nullptr), nullptr);
  EXPECT_EQ(list_prev(&head, nullptr), nullptr);
  EXPECT_EQ(list_pop(&head), nullptr);
  EXPECT_EQ(list_seek(&head, &head), 0);
  list_free(&head);
  EXPECT_EQ(head.last, nullptr);
  EXPECT_EQ(head.current, nullptr);
  EXPECT_EQ(head.count, 0);
}

TEST_F(ListTest, SingleNodeIsItsOwnNeighbourAndRemovalClearsLastAndCurrent) {
  Item* a = make(1);
  list_add(&head, a);
  EXPECT_EQ(a->node.next, &a->node);
  EXPECT_EQ(a->node.prev, &a->node);
  EXPECT_EQ(list_next(&head, a), nullptr);
  EXPECT_EQ(list_prev(&head, a), nullptr);
  // current is set by hand here, because the test checks that removing the node it points to
  // clears it along with last.
  head.current = &a->node;
  list_remove(&head, a);
  EXPECT_EQ(head.last, nullptr);
  EXPECT_EQ(head.current, nullptr);
  EXPECT_EQ(head.count, 0);
  EXPECT_EQ(a->node.next, nullptr);
  vexaFree(a);
}

TEST_F(ListTest, WalksVisitEveryNodeOnceInBothDirections) {
  fill3();
  EXPECT_EQ(forward(head), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(backward(head), (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(head.count, 3);
  EXPECT_EQ(list_first(&head), items[0]);
  EXPECT_EQ(list_last(&head), items[2]);
  EXPECT_EQ(items[2]->node.next, &items[0]->node);  // circular
}

TEST_F(ListTest, PopTakesTheLastNode) {
  fill3();
  void* p = list_pop(&head);
  EXPECT_EQ(p, items[2]);
  EXPECT_EQ(forward(head), (std::vector<int>{1, 2}));
  vexaFree(p);
}

TEST_F(ListTest, InsertsPlaceNodesAndKeepLastConsistent) {
  fill3();
  // Inserting before the first node makes the new node first but leaves last unchanged, while
  // inserting after the last node moves last.
  list_add_before(&head, items[0], make(0));
  EXPECT_EQ(value_of(list_first(&head)), 0);
  EXPECT_EQ(list_last(&head), items[2]);
  list_add_after(&head, items[2], make(4));
  EXPECT_EQ(value_of(list_last(&head)), 4);
  list_add_after(&head, items[0], make(10));
  list_add_before(&head, items[2], make(20));
  EXPECT_EQ(forward(head), (std::vector<int>{0, 1, 10, 2, 20, 3, 4}));
  EXPECT_EQ(backward(head), (std::vector<int>{4, 3, 20, 2, 10, 1, 0}));
  EXPECT_EQ(head.count, 7);
}

TEST_F(ListTest, NullNodesAreIgnoredAndEmptyInsertIgnoresAnchor) {
  EXPECT_EQ(list_add(&head, nullptr), &head);
  list_add_before(&head, nullptr, nullptr);
  list_remove(&head, nullptr);
  EXPECT_EQ(head.count, 0);
  Item* a = make(1);
  list_add_before(&head, nullptr, a);
  EXPECT_EQ(list_last(&head), a);
  EXPECT_EQ(head.count, 1);
}

TEST_F(ListTest, RemovingCurrentMovesItToPredecessorWrappingAtFirst) {
  fill3();
  head.current = &items[1]->node;
  // Removing the current node moves current to that node's predecessor, which for the first node
  // is the last node.
  list_remove(&head, items[1]);
  EXPECT_EQ(head.current, &items[0]->node);
  vexaFree(items[1]);
  head.current = &items[0]->node;
  list_remove(&head, items[0]);
  EXPECT_EQ(head.current, &items[2]->node);  // the first node's predecessor is the last
  vexaFree(items[0]);
  EXPECT_EQ(forward(head), (std::vector<int>{3}));
}

TEST_F(ListTest, RemovingLastMovesLastBack) {
  fill3();
  list_remove(&head, items[2]);
  EXPECT_EQ(list_last(&head), items[1]);
  EXPECT_EQ(items[1]->node.next, &items[0]->node);
  vexaFree(items[2]);
}

TEST_F(ListTest, SeekAndNumbering) {
  fill3();
  Item other{};
  EXPECT_EQ(list_seek(&head, items[1]), 1);
  // other is a zeroed Item that was never linked, so the seek does not find it.
  EXPECT_EQ(list_seek(&head, &other), 0);
  // The nodes are numbered from 1 in forward order; the following call shows a null head is
  // accepted.
  list_set_no(&head);
  for (int i = 0; i < 3; i++) EXPECT_EQ(items[i]->node.no, i + 1);
  list_set_no(nullptr);
}

TEST_F(ListTest, FreeReleasesEveryNodeAndZeroesHead) {
  fill3();
  head.current = &items[0]->node;
  // current points into the list, so list_free must clear it as well as last and count.
  list_free(&head);  // ASan reports leaks or double frees
  EXPECT_EQ(head.last, nullptr);
  EXPECT_EQ(head.current, nullptr);
  EXPECT_EQ(head.count, 0);
}

}  // namespace
