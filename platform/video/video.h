// The PC text screen and keyboard, emulated in memory.
//
// The window library was written against the PC's video memory, the video
// and keyboard BIOS and the CGA ports. Here they are one process-wide adapter
// that keeps the same behaviour, so the library runs unchanged and tests can
// read back every cell, the cursor and the registers. Nothing reaches the real
// terminal: standard output belongs to the tools.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

enum class AdapterKind : uint8_t { MDA, HERCULES, CGA, EGA, MCGA, VGA, SUPER_VGA };

struct VideoConfig {
  uint8_t mode;
  AdapterKind adapter;
  int16_t columns;
  int16_t rows;
};

// A real-mode address: video memory is reached through its segment.
struct FarPointer {
  uint16_t segment;
  uint16_t offset;
};

constexpr uint16_t MONO_SEGMENT = 0xB000;
constexpr uint16_t COLOUR_SEGMENT = 0xB800;
constexpr uint16_t CGA_MODE_CONTROL_PORT = 0x3D8;
constexpr uint16_t DEFAULT_CURSOR_SHAPE = 0x0607;
constexpr uint16_t MONO_CURSOR_SHAPE = 0x0B0C;
// Each segment holds at least 32 KiB of cells, like a colour adapter's window.
constexpr uint32_t MIN_SEGMENT_CELLS = 0x4000;
// What the keyboard hands out when a test forgot to queue a key.
constexpr uint16_t EMPTY_QUEUE_KEY = 0x011B;  // Esc

// The registers of a BIOS call, in and out.
struct BiosRegisters {
  uint16_t ax = 0;
  uint16_t bx = 0;
  uint16_t cx = 0;
  uint16_t dx = 0;
};

class VideoAdapter {
 public:
  VideoAdapter();
  VideoAdapter(const VideoAdapter&) = delete;
  VideoAdapter& operator=(const VideoAdapter&) = delete;

  // Power-on state for the given configuration: cells blank (space on
  // attribute 07h), cursor home in the mode's usual shape, blinking on,
  // no port written, no BIOS call, bell, key or key-read hook.
  void configure(uint8_t mode, AdapterKind adapter, int16_t columns, int16_t rows);
  VideoConfig config() const { return config_; }

  // Video memory by segment and cell index (byte offset / 2). Only B000h and
  // B800h hold memory; elsewhere reads give 0 and writes are dropped, as are
  // writes past the end of a segment.
  uint16_t readCell(uint16_t segment, uint32_t cell) const;
  void writeCell(uint16_t segment, uint32_t cell, uint16_t value);
  uint32_t segmentCells() const { return segmentCells_; }
  // The segment the display shows: B000h in mode 7, B800h otherwise.
  uint16_t displaySegment() const;

  // The run time's text position: column and row counted from 1.
  void setTextPosition(int column, int row);
  void textPosition(int& column, int& row) const;
  // The same cursor as the BIOS keeps it, from 0.
  int cursorColumn() const { return cursorColumn_; }
  int cursorRow() const { return cursorRow_; }

  void setCursorShape(uint16_t shape) { cursorShape_ = shape; }
  uint16_t cursorShape() const { return cursorShape_; }

  // Interrupt 10h. Emulated: 01h set cursor shape, 02h set cursor position
  // (page 0), 03h read cursor, 09h write character and attribute CX times
  // from the cursor (on past the row's end, as the BIOS does, but never past
  // the segment), 1003h blink or bright background (EGA and later). Every
  // call is recorded as it came in.
  void videoBios(BiosRegisters& regs);
  const std::vector<BiosRegisters>& biosCalls() const { return biosCalls_; }

  // Port output. 3D8h is the CGA mode-control register: bit 5 enables blink.
  void outPort(uint16_t port, uint8_t value);
  // The last value written to 3D8h, or -1 when none was.
  int cgaModeControl() const { return cgaModeControl_; }

  // Attribute bit 7: bright background when true, blinking when false.
  bool brightBackground() const { return brightBackground_; }

  // DOS direct console output (interrupt 21h, function 06h); kept, not shown.
  void directConsoleOutput(uint8_t ch) { consoleOutput_.push_back(static_cast<char>(ch)); }
  const std::string& consoleOutput() const { return consoleOutput_; }

  // Keyboard BIOS (interrupt 16h): scan code high, character low.
  void pushKey(uint16_t key) { keys_.push_back(key); }
  // Function 0. An empty queue never blocks: it yields Esc and is counted.
  uint16_t readKey();
  size_t pendingKeys() const { return keys_.size(); }
  // Runs at every key read, before the key is taken: a test looks at the
  // screen while a modal window waits.
  void setKeyReadHook(std::function<void()> hook) { keyReadHook_ = std::move(hook); }
  unsigned emptyKeyReads() const { return emptyKeyReads_; }

 private:
  std::vector<uint16_t>* memory(uint16_t segment);
  const std::vector<uint16_t>* memory(uint16_t segment) const;
  void writeRepeated(BiosRegisters& regs);

  VideoConfig config_{};
  uint32_t segmentCells_ = 0;
  std::vector<uint16_t> monoMemory_;
  std::vector<uint16_t> colourMemory_;
  int cursorColumn_ = 0;
  int cursorRow_ = 0;
  uint16_t cursorShape_ = DEFAULT_CURSOR_SHAPE;
  std::vector<BiosRegisters> biosCalls_;
  int cgaModeControl_ = -1;
  bool brightBackground_ = false;
  std::string consoleOutput_;
  std::deque<uint16_t> keys_;
  unsigned emptyKeyReads_ = 0;
  std::function<void()> keyReadHook_;
};

// The one adapter of the process. Built on first use, so it outlives every
// global object that reaches it during that object's construction.
VideoAdapter& video();

}  // namespace platform
