/*
 * Intrusive doubly linked list.
 *
 * The list node lives inside the item it links (timers, socket watches,
 * requests, protocol objects), so linking never allocates. A node knows the
 * list that holds it; inserting a node that is already in a list first takes
 * it out of that list, and removing a node that is in no list does nothing.
 *
 *   struct request { int id; aud_list_node node; };
 *   aud_list pending = {0};
 *   aud_list_node_init(&req->node, req);
 *   aud_list_insert_tail(&pending, &req->node);
 *   for (aud_list_node *n = pending.first; n; n = n->next) {
 *     struct request *r = (struct request *)n->item;
 *   }
 */
#ifndef AUD_LINKED_LIST_H
#define AUD_LINKED_LIST_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aud_list aud_list;
typedef struct aud_list_node aud_list_node;

struct aud_list {
  size_t count;
  aud_list_node *first;
  aud_list_node *last;
};

struct aud_list_node {
  void *item;     /* the record this node is embedded in */
  aud_list *list; /* null while unlinked */
  aud_list_node *next;
  aud_list_node *prev;
};

/* An empty list. */
void aud_list_init(aud_list *list);

/* An unlinked node belonging to item. */
void aud_list_node_init(aud_list_node *node, void *item);

void aud_list_insert_head(aud_list *list, aud_list_node *node);
void aud_list_insert_tail(aud_list *list, aud_list_node *node);

/* Inserts node directly after pos, in pos's list. */
void aud_list_insert_after(aud_list_node *pos, aud_list_node *node);

/* Unlinks node; returns the list that held it, or null when it was unlinked. */
aud_list *aud_list_remove(aud_list_node *node);

#ifdef __cplusplus
}
#endif

#endif /* AUD_LINKED_LIST_H */
