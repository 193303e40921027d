#include "dbm/trie.h"

#include "dbm/assertion.h"
#include "dbm/page.h"
#include "platform/endian.h"

namespace dbm {

void SubtreeDeleter::operator()(DbmNode* node) const {
  // Rotating every left child up turns the tree into a right-leaning list
  // that is freed as it is walked: no stack, no recursion.
  while (node != nullptr) {
    if (node->left != nullptr) {
      DbmNode* left = node->left;
      node->left = left->right;
      left->right = node;
      node = left;
    } else {
      DbmNode* next = node->right;
      delete node;
      node = next;
    }
  }
}

DbmNode* newLeaf(DbmNode* parent, uint16_t pageNo) {
  DbmNode* leaf = new DbmNode;
  leaf->parent = parent;
  leaf->flags = pageNo;
  return leaf;
}

bool readTrie(const uint8_t* bytes, size_t size, size_t maxNodes, uint16_t pageCount, NodeOwner& out,
              size_t& consumed) {
  // Pre-order: a node's left subtree follows it, then its right subtree.
  // `waiting` holds the internal nodes still short of a child.
  NodeOwner root;
  std::vector<DbmNode*> waiting;
  size_t pos = 0;
  size_t nodes = 0;
  do {
    if (pos + 2 > size || ++nodes > maxNodes) return false;
    const uint16_t word = platform::decode16(bytes + pos);
    pos += 2;
    DbmNode* node = new DbmNode;
    node->flags = word;
    if (!root) {
      root.reset(node);
    } else {
      DbmNode* parent = waiting.back();
      node->parent = parent;
      if (parent->left == nullptr) {
        parent->left = node;
      } else {
        parent->right = node;
        waiting.pop_back();
      }
    }
    if ((word & INTERNAL) != 0)
      waiting.push_back(node);
    else if (node->number() >= pageCount)
      return false;
  } while (!waiting.empty());
  out = std::move(root);
  consumed = pos;
  return true;
}

std::vector<uint16_t> trieWords(const DbmNode* root) {
  std::vector<uint16_t> words;
  std::vector<const DbmNode*> pending;
  if (root != nullptr) pending.push_back(root);
  while (!pending.empty()) {
    const DbmNode* node = pending.back();
    pending.pop_back();
    if (node->internal()) {
      words.push_back(static_cast<uint16_t>(node->flags | INTERNAL));
      pending.push_back(node->right);
      pending.push_back(node->left);
    } else {
      words.push_back(static_cast<uint16_t>(node->flags & ~INTERNAL));
    }
  }
  return words;
}

DbmNode* findLeaf(DbmNode* root, Datum key) {
  DbmNode* cur = root;
  while (cur != nullptr && cur->internal()) cur = keyBit(key, cur->number()) ? cur->right : cur->left;
  DBMPP_ASSERT(cur != 0);
  return cur;
}

}  // namespace dbm
