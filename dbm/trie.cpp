#include "dbm/trie.h"

#include <algorithm>

#include "dbm/assertion.h"
#include "dbm/page.h"
#include "platform/endian.h"

namespace dbm {

void Trie::clear() {
  nodes_.clear();
  root_ = NO_NODE;
  unused_ = NO_NODE;
  live_ = 0;
  ++shape_;
}

void Trie::resetToLeaf(uint16_t pageNo) {
  clear();
  root_ = allocate();
  nodes_[root_].flags = pageNo;
}

NodeIndex Trie::allocate() {
  ++live_;
  if (unused_ != NO_NODE) {
    const NodeIndex node = unused_;
    unused_ = nodes_[node].parent;
    nodes_[node] = DbmNode{};
    return node;
  }
  if (nodes_.empty()) nodes_.emplace_back();
  nodes_.emplace_back();
  return static_cast<NodeIndex>(nodes_.size() - 1);
}

void Trie::release(NodeIndex node) {
  --live_;
  nodes_[node] = DbmNode{};
  nodes_[node].parent = unused_;
  unused_ = node;
}

bool Trie::read(const uint8_t* bytes, size_t size, size_t maxNodes, uint16_t pageCount, size_t& consumed) {
  if (maxNodes > MAX_TRIE_NODES) maxNodes = MAX_TRIE_NODES;
  // Pre-order: a node's left subtree follows it, then its right subtree.
  // `waiting` holds the internal nodes still short of a child. Nodes are
  // numbered in file order, so a lookup runs mostly forward through memory.
  std::vector<DbmNode> nodes(1);
  nodes.reserve(1 + std::min(maxNodes, size / 2));
  std::vector<NodeIndex> waiting;
  size_t pos = 0;
  do {
    if (pos + 2 > size || nodes.size() > maxNodes) return false;
    const uint16_t word = platform::decode16(bytes + pos);
    pos += 2;
    const auto index = static_cast<NodeIndex>(nodes.size());
    DbmNode& node = nodes.emplace_back();
    node.flags = word;
    if (index != 1) {
      const NodeIndex parent = waiting.back();
      node.parent = parent;
      DbmNode& p = nodes[parent];
      if (p.child[0] == NO_NODE) {
        p.child[0] = index;
      } else {
        p.child[1] = index;
        waiting.pop_back();
      }
    }
    if ((word & INTERNAL) != 0)
      waiting.push_back(index);
    else if ((word & 0x7FFF) >= pageCount)
      return false;
  } while (!waiting.empty());
  nodes_ = std::move(nodes);
  root_ = 1;
  unused_ = NO_NODE;
  live_ = nodes_.size() - 1;
  ++shape_;
  consumed = pos;
  return true;
}

std::vector<uint16_t> Trie::words() const {
  std::vector<uint16_t> words;
  words.reserve(live_);
  std::vector<NodeIndex> pending;
  if (root_ != NO_NODE) pending.push_back(root_);
  while (!pending.empty()) {
    const DbmNode& node = nodes_[pending.back()];
    pending.pop_back();
    if (node.internal()) {
      words.push_back(static_cast<uint16_t>(node.flags | INTERNAL));
      pending.push_back(node.child[1]);
      pending.push_back(node.child[0]);
    } else {
      words.push_back(static_cast<uint16_t>(node.flags & ~INTERNAL));
    }
  }
  return words;
}

NodeIndex Trie::findLeaf(Datum key) const {
  const DbmNode* nodes = nodes_.data();
  NodeIndex cur = root_;
  while (cur != NO_NODE && nodes[cur].internal()) {
    const DbmNode& node = nodes[cur];
    cur = node.child[keyBit(key, node.number()) ? 1 : 0];
  }
  DBMPP_ASSERT(cur != 0);
  return cur;
}

void Trie::split(NodeIndex leaf, unsigned bitNo, uint16_t rightPage) {
  const NodeIndex left = allocate();
  const NodeIndex right = allocate();
  // allocate() may have moved the array: index, never hold a reference across it.
  nodes_[left].parent = leaf;
  nodes_[left].flags = nodes_[leaf].number();
  nodes_[right].parent = leaf;
  nodes_[right].flags = rightPage;
  nodes_[leaf].child[0] = left;
  nodes_[leaf].child[1] = right;
  nodes_[leaf].flags = static_cast<uint16_t>(INTERNAL | bitNo);
  ++shape_;
}

void Trie::collapse(NodeIndex leaf) {
  const NodeIndex parent = nodes_[leaf].parent;
  const DbmNode& p = nodes_[parent];
  const NodeIndex sibling = p.child[0] == leaf ? p.child[1] : p.child[0];
  if (parent == root_) {
    root_ = sibling;
    nodes_[sibling].parent = NO_NODE;
  } else {
    const NodeIndex grand = p.parent;
    DbmNode& g = nodes_[grand];
    g.child[g.child[1] == parent ? 1 : 0] = sibling;
    nodes_[sibling].parent = grand;
  }
  release(leaf);
  release(parent);
  ++shape_;
}

}  // namespace dbm
