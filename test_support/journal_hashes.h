// The journal's hash of known files, a format a later build must read. The
// values were computed once, outside this code, by a short Python program
// written from tavo-store(5):
//
//   def digest(data):
//       h = 0xcbf29ce484222325
//       n = len(data) - len(data) % 8
//       for i in range(0, n, 8):
//           h = rotl(((h ^ int.from_bytes(data[i:i+8], 'little')) * 0x9e3779b97f4a7c15) & M, 29)
//       h = rotl(((h ^ int.from_bytes(data[n:].ljust(8, b'\0'), 'little')) * 0x9e3779b97f4a7c15) & M, 29)
//       h ^= len(data)
//       h ^= h >> 33; h = (h * 0xff51afd7ed558ccd) & M
//       h ^= h >> 33; h = (h * 0xc4ceb9fe1a85ec53) & M
//       return h ^ (h >> 33)
//
// with M = 2**64 - 1 and rotl(x, r) = ((x << r) | (x >> (64 - r))) & M, over
// the file of `size` bytes whose byte k is (k * 37 + 11) mod 256.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace testsupport {

struct KnownHash {
  size_t size;
  uint64_t hash;
};

inline constexpr KnownHash KNOWN_HASHES[] = {
    {0, 0xd102b704521dc6ebu},  {1, 0x3a5f7c4907e68555u},  {2, 0xc2b9bbc77c4b4910u},  {3, 0xce269f59837b176bu},
    {4, 0xcafdd3dca8822599u},  {5, 0x5143b22f48ca1bbcu},  {6, 0x26b39d24fa2a6b52u},  {7, 0xdd98265323da8c6eu},
    {8, 0x7d02600127b29f41u},  {9, 0xbaf05fedffcafa18u},  {10, 0x1ff1581cabac9ee6u}, {11, 0x0f11ef965873af47u},
    {12, 0xc089a401e989e8edu}, {13, 0x2304e0d6d3bba79fu}, {14, 0x2221bf7adee5f2b4u}, {15, 0x4cbaacdf7aad1565u},
    {16, 0xa10e55bbe0a9dd51u}, {17, 0xe9f5f70531970be8u}, {65536, 0xbfa0b52a2a46443cu},
};

// The file the hashes are of.
inline std::string knownHashFile(size_t size) {
  std::string s(size, '\0');
  for (size_t k = 0; k < size; ++k) s[k] = static_cast<char>((k * 37 + 11) & 0xFF);
  return s;
}

}  // namespace testsupport
