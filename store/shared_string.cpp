#include "store/shared_string.h"

#include <cstring>
#include <new>

namespace {

// Made by the first default value; its own reference keeps it for the run.
uint8_t* emptyBlock = nullptr;

}  // namespace

uint8_t* SharedString::makeBlock(const char* text, size_t length) {
  uint8_t* block = static_cast<uint8_t*>(::operator new(length + 5));
  new (block) Header{1, 0xFFFF};
  std::memcpy(block + TEXT_OFFSET, text, length);
  block[TEXT_OFFSET + length] = '\0';
  return block;
}

SharedString::SharedString() {
  if (emptyBlock == nullptr) emptyBlock = makeBlock("", 0);
  block_ = emptyBlock;
  ++header()->count;
}

SharedString::SharedString(const char* text) : block_(makeBlock(text, std::strlen(text))) {}

SharedString::SharedString(const char* text, size_t length) : block_(makeBlock(text, length)) {}

SharedString::SharedString(const SharedString& other) : block_(other.block_) { ++header()->count; }

SharedString& SharedString::operator=(const SharedString& other) {
  // Raising first keeps a self-assignment from freeing the block.
  ++other.header()->count;
  release();
  block_ = other.block_;
  return *this;
}

SharedString::~SharedString() { release(); }

uint16_t SharedString::count() const { return header()->count; }

void SharedString::release() {
  if (--header()->count == 0) ::operator delete(block_);
}
