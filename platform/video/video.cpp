#include "platform/video/video.h"

#include <algorithm>

namespace platform {

namespace {
constexpr uint16_t BLANK_CELL = 0x0720;
}

VideoAdapter::VideoAdapter() { configure(3, AdapterKind::VGA, 80, 25); }

void VideoAdapter::configure(uint8_t mode, AdapterKind adapter, int16_t columns, int16_t rows) {
  config_ = VideoConfig{mode, adapter, columns, rows};
  uint32_t screenCells = columns > 0 && rows > 0 ? static_cast<uint32_t>(columns) * rows : 0;
  segmentCells_ = std::max(MIN_SEGMENT_CELLS, screenCells);
  monoMemory_.assign(segmentCells_, BLANK_CELL);
  colourMemory_.assign(segmentCells_, BLANK_CELL);
  cursorColumn_ = 0;
  cursorRow_ = 0;
  cursorShape_ = mode == 7 ? MONO_CURSOR_SHAPE : DEFAULT_CURSOR_SHAPE;
  biosCalls_.clear();
  cgaModeControl_ = -1;
  brightBackground_ = false;
  consoleOutput_.clear();
  keys_.clear();
  emptyKeyReads_ = 0;
  keyReadHook_ = nullptr;
}

std::vector<uint16_t>* VideoAdapter::memory(uint16_t segment) {
  if (segment == MONO_SEGMENT) return &monoMemory_;
  if (segment == COLOUR_SEGMENT) return &colourMemory_;
  return nullptr;
}

const std::vector<uint16_t>* VideoAdapter::memory(uint16_t segment) const {
  return const_cast<VideoAdapter*>(this)->memory(segment);
}

uint16_t VideoAdapter::readCell(uint16_t segment, uint32_t cell) const {
  const std::vector<uint16_t>* m = memory(segment);
  return m && cell < m->size() ? (*m)[cell] : 0;
}

void VideoAdapter::writeCell(uint16_t segment, uint32_t cell, uint16_t value) {
  std::vector<uint16_t>* m = memory(segment);
  if (m && cell < m->size()) (*m)[cell] = value;
}

uint16_t VideoAdapter::displaySegment() const {
  return config_.mode == 7 ? MONO_SEGMENT : COLOUR_SEGMENT;
}

void VideoAdapter::setTextPosition(int column, int row) {
  cursorColumn_ = column - 1;
  cursorRow_ = row - 1;
}

void VideoAdapter::textPosition(int& column, int& row) const {
  column = cursorColumn_ + 1;
  row = cursorRow_ + 1;
}

void VideoAdapter::writeRepeated(BiosRegisters& regs) {
  uint16_t value = static_cast<uint16_t>((regs.bx & 0xFF) << 8 | (regs.ax & 0xFF));
  uint32_t cell = static_cast<uint32_t>(cursorRow_) * config_.columns + cursorColumn_;
  uint16_t segment = displaySegment();
  for (uint32_t n = regs.cx; n > 0 && cell < segmentCells_; --n, ++cell) writeCell(segment, cell, value);
}

void VideoAdapter::videoBios(BiosRegisters& regs) {
  biosCalls_.push_back(regs);
  switch (regs.ax >> 8) {
    case 0x01:
      cursorShape_ = regs.cx;
      break;
    case 0x02:
      if ((regs.bx >> 8) == 0) {
        cursorRow_ = regs.dx >> 8;
        cursorColumn_ = regs.dx & 0xFF;
      }
      break;
    case 0x03:
      regs.cx = cursorShape_;
      regs.dx = static_cast<uint16_t>(cursorRow_ << 8 | (cursorColumn_ & 0xFF));
      break;
    case 0x09:
      if ((regs.bx >> 8) == 0) writeRepeated(regs);
      break;
    case 0x10:
      if ((regs.ax & 0xFF) == 0x03 &&
          (config_.adapter == AdapterKind::EGA || config_.adapter == AdapterKind::VGA ||
           config_.adapter == AdapterKind::SUPER_VGA)) {
        brightBackground_ = (regs.bx & 0xFF) == 0;
      }
      break;
    default:
      break;
  }
}

void VideoAdapter::outPort(uint16_t port, uint8_t value) {
  if (port != CGA_MODE_CONTROL_PORT) return;
  cgaModeControl_ = value;
  if (config_.adapter == AdapterKind::CGA) brightBackground_ = (value & 0x20) == 0;
}

uint16_t VideoAdapter::readKey() {
  if (keyReadHook_) keyReadHook_();
  if (keys_.empty()) {
    ++emptyKeyReads_;
    return EMPTY_QUEUE_KEY;
  }
  uint16_t key = keys_.front();
  keys_.pop_front();
  return key;
}

VideoAdapter& video() {
  static VideoAdapter adapter;
  return adapter;
}

}  // namespace platform
