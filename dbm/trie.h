// The trie that names a key's page: every internal node tests one bit of the
// key, every leaf names one page. The directory file holds it in pre-order,
// one little-endian word per node: bit 15 set for an internal node (bits
// 0-14 its bit number, then its left subtree, then its right one), clear for
// a leaf (bits 0-14 its page number).
//
// In memory the nodes lie in one array and name each other by 16-bit index,
// so that a lookup walks a few cache lines instead of chasing a pointer per
// bit. Index 0 names no node; 15-bit page numbers allow at most 65535 nodes,
// exactly what the other indices can name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dbm/datum.h"

namespace dbm {

constexpr uint16_t INTERNAL = 0x8000;

using NodeIndex = uint16_t;
constexpr NodeIndex NO_NODE = 0;
constexpr size_t MAX_TRIE_NODES = 65535;

// One node of the in-memory trie. A node has two children or none.
struct DbmNode {
  NodeIndex parent = NO_NODE;
  NodeIndex child[2] = {NO_NODE, NO_NODE};  // [0] left: the tested bit is 0; [1] right
  uint16_t flags = 0;                        // bit 15 internal; bits 0-14 bitNo or pageNo

  bool internal() const { return child[0] != NO_NODE && child[1] != NO_NODE; }
  uint16_t number() const { return flags & 0x7FFF; }
};

class Trie {
 public:
  bool empty() const { return root_ == NO_NODE; }
  void clear();
  // A trie of one leaf.
  void resetToLeaf(uint16_t pageNo);

  // Reads the trie from its words at bytes[0..size), without recursion. False,
  // and the trie unchanged, when the words end inside the trie, hold more than
  // maxNodes nodes, or a leaf names a page at or past pageCount. On success
  // `consumed` is the trie's length in bytes; what follows it is not looked at.
  bool read(const uint8_t* bytes, size_t size, size_t maxNodes, uint16_t pageCount, size_t& consumed);

  // The words as the directory file records them, with bit 15 brought in line
  // with the children.
  std::vector<uint16_t> words() const;

  // The leaf whose page holds key, if it is anywhere.
  NodeIndex findLeaf(Datum key) const;
  uint16_t pageOf(NodeIndex leaf) const { return nodes_[leaf].number(); }
  bool isRoot(NodeIndex node) const { return node == root_; }

  // Room for the two leaves of one more split.
  bool canSplit() const { return live_ + 2 <= MAX_TRIE_NODES; }
  // The leaf becomes internal, testing bitNo: its left leaf keeps its page,
  // its right leaf names rightPage. Needs canSplit().
  void split(NodeIndex leaf, unsigned bitNo, uint16_t rightPage);
  // Takes a leaf that is not the root, and its parent, out of the trie: the
  // sibling subtree takes the parent's place.
  void collapse(NodeIndex leaf);

  // Moves on at every change of shape, so that a page found by an earlier
  // walk is known to be the one a walk now would find.
  uint32_t shape() const { return shape_; }

 private:
  NodeIndex allocate();
  void release(NodeIndex node);

  std::vector<DbmNode> nodes_;  // nodes_[0] is not a node
  NodeIndex root_ = NO_NODE;
  NodeIndex unused_ = NO_NODE;  // released nodes, linked through `parent`
  size_t live_ = 0;
  uint32_t shape_ = 0;
};

}  // namespace dbm
