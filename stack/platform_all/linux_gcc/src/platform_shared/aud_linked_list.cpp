/*
 * Keeps doubly linked lists of nodes that the caller provides, so linking and unlinking neither
 * allocate nor free. Each node records the list that holds it, and the insert functions first
 * unlink it from there, so inserting a linked node moves it, even between lists. A node must
 * therefore be initialised before its first insertion, or the removal would follow stray pointers.
 */
#include "aud_linked_list.h"

extern "C" {

void aud_list_init(aud_list *list) {
  list->count = 0;
  list->first = nullptr;
  list->last = nullptr;
}

void aud_list_node_init(aud_list_node *node, void *item) {
  node->item = item;
  node->list = nullptr;
  node->next = nullptr;
  node->prev = nullptr;
}

aud_list *aud_list_remove(aud_list_node *node) {
  aud_list *list = node->list;
  if (!list) {
    return nullptr;
  }
  if (node->prev) {
    node->prev->next = node->next;
  } else {
    list->first = node->next;
  }
  if (node->next) {
    node->next->prev = node->prev;
  } else {
    list->last = node->prev;
  }
  --list->count;
  node->list = nullptr;
  node->next = nullptr;
  node->prev = nullptr;
  return list;
}

void aud_list_insert_head(aud_list *list, aud_list_node *node) {
  aud_list_remove(node);
  node->list = list;
  node->prev = nullptr;
  node->next = list->first;
  if (list->first) {
    list->first->prev = node;
  } else {
    list->last = node;
  }
  list->first = node;
  ++list->count;
}

void aud_list_insert_tail(aud_list *list, aud_list_node *node) {
  aud_list_remove(node);
  node->list = list;
  node->next = nullptr;
  node->prev = list->last;
  if (list->last) {
    list->last->next = node;
  } else {
    list->first = node;
  }
  list->last = node;
  ++list->count;
}

void aud_list_insert_after(aud_list_node *pos, aud_list_node *node) {
  if (pos == node || !pos->list) {
    return;
  }
  // Must come before pos->next is read. With A, B, C and B inserted after A, the removal makes A's
  // next C; read earlier, it would be B, linked to itself.
  aud_list_remove(node);
  aud_list *list = pos->list;
  node->list = list;
  node->prev = pos;
  node->next = pos->next;
  if (pos->next) {
    pos->next->prev = node;
  } else {
    list->last = node;
  }
  pos->next = node;
  ++list->count;
}

}  // extern "C"
