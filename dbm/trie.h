// The trie that names a key's page: every internal node tests one bit of the
// key, every leaf names one page. The directory file holds it in pre-order,
// one little-endian word per node: bit 15 set for an internal node (bits
// 0-14 its bit number, then its left subtree, then its right one), clear for
// a leaf (bits 0-14 its page number).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dbm/datum.h"

namespace dbm {

constexpr uint16_t INTERNAL = 0x8000;

// One node of the in-memory trie. A node has two children or none.
struct DbmNode {
  DbmNode* parent = nullptr;
  DbmNode* left = nullptr;   // the tested bit is 0
  DbmNode* right = nullptr;  // the tested bit is 1
  uint16_t flags = 0;        // bit 15 internal; bits 0-14 bitNo or pageNo

  bool internal() const { return left != nullptr && right != nullptr; }
  uint16_t number() const { return flags & 0x7FFF; }
};

// Deletes a whole subtree without recursion: a trie read from a file may be a
// chain tens of thousands deep.
struct SubtreeDeleter {
  void operator()(DbmNode* node) const;
};
using NodeOwner = std::unique_ptr<DbmNode, SubtreeDeleter>;

DbmNode* newLeaf(DbmNode* parent, uint16_t pageNo);

// Reads the trie from its words at bytes[0..size), without recursion. False
// when the words end inside the trie, hold more than maxNodes nodes, or a
// leaf names a page at or past pageCount. On success `consumed` is the
// trie's length in bytes; what follows it is not looked at.
bool readTrie(const uint8_t* bytes, size_t size, size_t maxNodes, uint16_t pageCount, NodeOwner& root,
              size_t& consumed);

// The words as the directory file records them, with bit 15 brought in line
// with the children.
std::vector<uint16_t> trieWords(const DbmNode* root);

// The leaf whose page holds key, if it is anywhere.
DbmNode* findLeaf(DbmNode* root, Datum key);

}  // namespace dbm
