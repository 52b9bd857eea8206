/*
 * Tests a doubly linked list whose nodes sit inside the items they link. The fixture prepares two
 * lists and four items with ids 0 to 3. The tests move nodes about and read the order back through
 * ids(), which also compares the backward links and the stored count.
 */
#include "aud_linked_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Item {
  int id;
  aud_list_node node;
};

std::vector<int> ids(const aud_list &list) {
  std::vector<int> out;
  for (aud_list_node *n = list.first; n; n = n->next) {
    out.push_back(static_cast<Item *>(n->item)->id);
  }
  // The backward links must tell the same story.
  std::vector<int> back;
  for (aud_list_node *n = list.last; n; n = n->prev) {
    // Inserting at the front undoes the backward walk, so intact links give the same order as the
    // forward one.
    back.insert(back.begin(), static_cast<Item *>(n->item)->id);
  }
  EXPECT_EQ(out, back);
  EXPECT_EQ(out.size(), list.count);
  return out;
}

class AudList : public ::testing::Test {
 protected:
  void SetUp() override {
    aud_list_init(&a);
    aud_list_init(&b);
    for (int i = 0; i < 4; ++i) {
      items[i].id = i;
      // The node keeps a pointer to its item, which is how ids() gets from a node to an id.
      aud_list_node_init(&items[i].node, &items[i]);
    }
  }
  aud_list a, b;
  Item items[4];
};

TEST_F(AudList, InsertHeadTailAndAfter) {
  aud_list_insert_tail(&a, &items[1].node);
  aud_list_insert_head(&a, &items[0].node);
  aud_list_insert_after(&items[1].node, &items[3].node);
  // Node 3 already follows node 1, so this one must go between them: 0, 1, 3 becomes 0, 1, 2, 3.
  aud_list_insert_after(&items[1].node, &items[2].node);
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), ids(a));
  EXPECT_EQ(&items[3].node, a.last);
}

TEST_F(AudList, InsertingANodeOfAnotherListMovesIt) {
  aud_list_insert_tail(&a, &items[0].node);
  aud_list_insert_tail(&a, &items[1].node);
  aud_list_insert_tail(&b, &items[0].node);
  EXPECT_EQ((std::vector<int>{1}), ids(a));
  EXPECT_EQ((std::vector<int>{0}), ids(b));
  EXPECT_EQ(&b, items[0].node.list);
  // Re-inserting in the same list moves it too, without counting it twice.
  aud_list_insert_tail(&a, &items[2].node);
  aud_list_insert_head(&a, &items[2].node);
  EXPECT_EQ((std::vector<int>{2, 1}), ids(a));
}

TEST_F(AudList, RemoveReturnsTheHoldingListOnce) {
  aud_list_insert_tail(&a, &items[0].node);
  aud_list_insert_tail(&a, &items[1].node);
  aud_list_insert_tail(&a, &items[2].node);
  EXPECT_EQ(&a, aud_list_remove(&items[1].node));
  EXPECT_EQ(nullptr, items[1].node.list);
  EXPECT_EQ(nullptr, items[1].node.next);
  EXPECT_EQ(nullptr, items[1].node.prev);
  // A node that is in no list gives null, so removing it twice leaves the count alone.
  EXPECT_EQ(nullptr, aud_list_remove(&items[1].node));
  EXPECT_EQ((std::vector<int>{0, 2}), ids(a));
  aud_list_remove(&items[0].node);
  aud_list_remove(&items[2].node);
  EXPECT_EQ(nullptr, a.first);
  EXPECT_EQ(nullptr, a.last);
  EXPECT_EQ(0u, a.count);
}

}  // namespace
