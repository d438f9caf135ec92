#include <gtest/gtest.h>

#include "engine/list.h"

namespace {

struct Item {
  EngineLink link;
  char name;
};

TEST(EngineList, RemovingTheOnlyItemEmptiesHead) {
  EngineList list{};
  Item a{{}, 'a'};
  engine_list_add(&list, &a);
  list.current = &a.link;
  engine_list_remove(&list, &a);
  EXPECT_EQ(list.last, nullptr);
  EXPECT_EQ(list.current, nullptr);
  EXPECT_EQ(list.count, 0);
}

TEST(EngineList, RemovingSelectedItemSelectsPredecessorCircularly) {
  EngineList list{};
  Item a{{}, 'a'}, b{{}, 'b'}, c{{}, 'c'};
  engine_list_add(&list, &a);
  engine_list_add(&list, &b);
  engine_list_add(&list, &c);
  list.current = &b.link;
  engine_list_remove(&list, &b);
  EXPECT_EQ(list.current, &a.link);
  list.current = &a.link;
  engine_list_remove(&list, &a);  // first item: its predecessor is the last
  EXPECT_EQ(list.current, &c.link);
  EXPECT_EQ(list.count, 1);
}

TEST(EngineList, NextAndPrevStopAtEnds) {
  EngineList list{};
  Item a{{}, 'a'}, b{{}, 'b'};
  engine_list_add(&list, &a);
  engine_list_add(&list, &b);
  EXPECT_EQ(engine_list_next(&list, nullptr), &a);
  EXPECT_EQ(engine_list_next(&list, &b), nullptr);
  EXPECT_EQ(engine_list_prev(&list, nullptr), &b);
  EXPECT_EQ(engine_list_prev(&list, &a), nullptr);
}

TEST(EngineList, PopReturnsLastAndInsertsKeepOrder) {
  EngineList list{};
  Item a{{}, 'a'}, b{{}, 'b'}, c{{}, 'c'}, d{{}, 'd'};
  engine_list_add(&list, &a);
  engine_list_add(&list, &c);
  engine_list_add_after(&list, &a, &b);
  engine_list_add_before(&list, &a, &d);  // new first; last unchanged
  std::string order;
  for (void* p = engine_list_first(&list); p; p = engine_list_next(&list, p)) order += static_cast<Item*>(p)->name;
  EXPECT_EQ(order, "dabc");
  EXPECT_EQ(engine_list_pop(&list), &c);
  EXPECT_EQ(engine_list_last(&list), &b);
  EXPECT_EQ(list.count, 3);
  EngineList empty{};
  EXPECT_EQ(engine_list_pop(&empty), nullptr);
}

}  // namespace
