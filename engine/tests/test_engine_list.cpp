/*
 * Checks the intrusive list. Each Item embeds a ListNode as its first member, so an item's address
 * and its link's address coincide and the tests pass either. They cover removal clearing or moving
 * the selection, walking from either end, inserting before and after, and popping the last item.
 */
#include <gtest/gtest.h>

#include "util/list.h"

namespace {

struct Item {
  ListNode link;
  char name;
};

TEST(ListHead, RemovingTheOnlyItemEmptiesHead) {
  // A zeroed ListHead is an empty list.
  ListHead list{};
  Item a{{}, 'a'};
  list_add(&list, &a);
  list.current = &a.link;
  list_remove(&list, &a);
  EXPECT_EQ(list.last, nullptr);
  EXPECT_EQ(list.current, nullptr);
  EXPECT_EQ(list.count, 0);
}

TEST(ListHead, RemovingSelectedItemSelectsPredecessorCircularly) {
  ListHead list{};
  Item a{{}, 'a'}, b{{}, 'b'}, c{{}, 'c'};
  list_add(&list, &a);
  list_add(&list, &b);
  list_add(&list, &c);
  list.current = &b.link;
  // Removing the selected item selects its predecessor: b goes, so a is selected.
  list_remove(&list, &b);
  EXPECT_EQ(list.current, &a.link);
  list.current = &a.link;
  list_remove(&list, &a);  // first item: its predecessor is the last
  EXPECT_EQ(list.current, &c.link);
  EXPECT_EQ(list.count, 1);
}

TEST(ListHead, NextAndPrevStopAtEnds) {
  ListHead list{};
  Item a{{}, 'a'}, b{{}, 'b'};
  list_add(&list, &a);
  list_add(&list, &b);
  // A null position starts at the first or last item; the ends give null rather than wrapping.
  EXPECT_EQ(list_next(&list, nullptr), &a);
  EXPECT_EQ(list_next(&list, &b), nullptr);
  EXPECT_EQ(list_prev(&list, nullptr), &b);
  EXPECT_EQ(list_prev(&list, &a), nullptr);
}

TEST(ListHead, PopReturnsLastAndInsertsKeepOrder) {
  ListHead list{};
  Item a{{}, 'a'}, b{{}, 'b'}, c{{}, 'c'}, d{{}, 'd'};
  list_add(&list, &a);
  list_add(&list, &c);
  // b goes after a and d before a as the new first, giving d, a, b, c; popping then removes c.
  list_add_after(&list, &a, &b);
  list_add_before(&list, &a, &d);  // new first; last unchanged
  std::string order;
  for (void* p = list_first(&list); p; p = list_next(&list, p))
    order += static_cast<Item*>(p)->name;
  EXPECT_EQ(order, "dabc");
  EXPECT_EQ(list_pop(&list), &c);
  EXPECT_EQ(list_last(&list), &b);
  EXPECT_EQ(list.count, 3);
  ListHead empty{};
  EXPECT_EQ(list_pop(&empty), nullptr);
}

}  // namespace
