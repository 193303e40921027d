// A doubly linked list with a sentinel node and a 16-bit count: the group
// list, and the items of a list window.
//
// Nodes are allocated one by one and hold their element by value. The
// sentinel is a node of the full size whose element is never constructed.
#pragma once

#include <cstdint>
#include <new>

template <class T>
class List {
 public:
  struct Node {
    Node* prev;
    Node* next;
    // In a union so that the sentinel can exist without an element; real
    // nodes construct and destroy it explicitly.
    union {
      T element;
    };
    Node() {}
    ~Node() {}
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
  };
  using Position = Node*;

  List() : sentinel_(new Node) {
    sentinel_->prev = sentinel_;
    sentinel_->next = sentinel_;
  }

  List(const List& other) : List() {
    for (Position p = other.first(); p != other.end(); p = p->next) append(p->element);
  }

  ~List() {
    Position p = sentinel_->next;
    while (p != sentinel_) {
      Position following = p->next;
      p->element.~T();
      delete p;
      p = following;
    }
    delete sentinel_;
  }

  List& operator=(const List&) = delete;

  Position first() const { return sentinel_->next; }
  Position last() const { return sentinel_->prev; }
  Position end() const { return sentinel_; }
  static Position next(Position p) { return p->next; }
  static Position prev(Position p) { return p->prev; }
  static T& at(Position p) { return p->element; }

  // Copies the element into a new node linked before pos; returns the new node.
  Position insertBefore(Position pos, const T& element) {
    Node* n = new Node;
    try {
      new (&n->element) T(element);
    } catch (...) {
      delete n;
      throw;
    }
    n->next = pos;
    n->prev = pos->prev;
    pos->prev->next = n;
    pos->prev = n;
    ++count_;
    return n;
  }

  void append(const T& element) { insertBefore(sentinel_, element); }

  // pos must be an element's position, never end().
  void erase(Position pos) {
    pos->prev->next = pos->next;
    pos->next->prev = pos->prev;
    pos->element.~T();
    delete pos;
    --count_;
  }

  // The first position whose element satisfies pred, or end().
  template <class Pred>
  Position findFirst(Pred pred) const {
    for (Position p = first(); p != sentinel_; p = p->next)
      if (pred(p->element)) return p;
    return sentinel_;
  }

  uint16_t count() const { return count_; }

  // Stable merge sort: runs of 1, 2, 4, ... elements are kept in 64 bins and
  // merged as they fill. compare returns <0, 0 or >0 like strcmp.
  void sort(int (*compare)(const T&, const T&)) {
    if (sentinel_->next == sentinel_ || sentinel_->next->next == sentinel_) return;
    constexpr int BINS = 64;
    Node* bins[BINS] = {};
    int fill = 0;
    // Work on singly linked runs through next, ended by null.
    sentinel_->prev->next = nullptr;
    Node* input = sentinel_->next;
    while (input) {
      Node* carry = input;
      input = input->next;
      carry->next = nullptr;
      int i = 0;
      for (; i < fill && bins[i]; ++i) {
        carry = merge(bins[i], carry, compare);
        bins[i] = nullptr;
      }
      if (i == BINS) --i;  // unreachable with a 16-bit count
      bins[i] = carry;
      if (i == fill) ++fill;
    }
    // Higher bins hold earlier elements, so they go first on ties.
    Node* result = nullptr;
    for (int i = 0; i < fill; ++i) result = merge(bins[i], result, compare);
    // Restore the back links and the ring through the sentinel.
    Node* back = sentinel_;
    for (Node* p = result; p; p = p->next) {
      back->next = p;
      p->prev = back;
      back = p;
    }
    back->next = sentinel_;
    sentinel_->prev = back;
  }

 private:
  // Merges two null-ended runs; on ties the element of a (the earlier run)
  // comes first.
  static Node* merge(Node* a, Node* b, int (*compare)(const T&, const T&)) {
    Node head;
    Node* tail = &head;
    while (a && b) {
      if (compare(b->element, a->element) < 0) {
        tail->next = b;
        b = b->next;
      } else {
        tail->next = a;
        a = a->next;
      }
      tail = tail->next;
    }
    tail->next = a ? a : b;
    return head.next;
  }

  Node* sentinel_;
  uint16_t count_ = 0;
};
