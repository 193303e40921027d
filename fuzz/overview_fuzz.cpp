// Overview files in the earlier layout: every record read is written again
// in the current layout. The records read are compared with an in-memory
// model of the earlier layout, the bytes written with the model's rendering
// of the current one, and the written file is parsed back.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/header_model.h"
#include "platform/endian.h"
#include "platform/platform.h"
#include "platform/stream.h"
#include "store/overview.h"
#include "store/store.h"

Store store;

namespace {

const size_t BUFFERS[] = {platform::Stream::DEFAULT_BUFFER, 1, 511, 4096 + 7};
constexpr size_t FILE_HEADER = 8;

struct Expected {
  int32_t number = 0;
  uint8_t flags = 0;
  std::string subject;
  std::string author;
  std::string messageId;
  std::string references;  // empty: none
};

// The text as a C string sees it.
std::string_view cString(std::string_view s) {
  size_t nul = s.find('\0');
  return nul == std::string_view::npos ? s : s.substr(0, nul);
}

uint32_t le32(std::string_view b, size_t at) {
  return platform::decode32(reinterpret_cast<const uint8_t*>(b.data() + at));
}

std::vector<Expected> modelRead(std::string_view bytes) {
  std::vector<Expected> records;
  size_t pos = FILE_HEADER;
  if (bytes.size() < FILE_HEADER) return records;
  for (;;) {
    Expected r;
    if (bytes.size() - pos < 5) return records;
    r.number = static_cast<int32_t>(le32(bytes, pos));
    r.flags = static_cast<uint8_t>(bytes[pos + 4] & 1);
    pos += 5;
    std::string* fields[] = {&r.subject, &r.author, &r.messageId};
    for (std::string* field : fields) {
      auto line = fuzz::modelGetLine(bytes, pos);
      if (!line) return records;
      *field = std::string(fuzz::modelCut(*line));
    }
    auto line = fuzz::modelGetLine(bytes, pos);
    if (!line) return records;
    r.references = std::string(fuzz::modelCut(*line));
    // Over-long: the rest of the line is dropped up to a read that holds a line feed.
    while (cString(*line).find('\n') == std::string_view::npos) {
      line = fuzz::modelGetLine(bytes, pos);
      if (!line) return records;
    }
    records.push_back(std::move(r));
  }
}

// The fields convert fills in, made up here so that their encoding shows.
int32_t dateOf(int32_t number) { return static_cast<int32_t>(static_cast<uint32_t>(number) * 2654435761u); }
int32_t bytesOf(int32_t number) { return ~number; }
int16_t linesOf(int32_t number) { return static_cast<int16_t>(number >> 7); }

void put32(std::string& out, uint32_t v) {
  uint8_t b[4];
  platform::encode32(b, v);
  out.append(reinterpret_cast<const char*>(b), 4);
}

std::string modelWrite(const std::vector<Expected>& records) {
  std::string out;
  for (const Expected& r : records) {
    put32(out, static_cast<uint32_t>(r.number));
    out += r.subject + '\n' + r.author + '\n';
    put32(out, static_cast<uint32_t>(dateOf(r.number)));
    out += r.messageId + '\n' + r.references + '\n';
    put32(out, static_cast<uint32_t>(bytesOf(r.number)));
    const uint16_t lines = static_cast<uint16_t>(linesOf(r.number));
    out += static_cast<char>(lines & 0xFF);
    out += static_cast<char>(lines >> 8);
    out += static_cast<char>(r.flags);
  }
  return out;
}

// Reads the current layout back: its text fields hold no line feed, so the
// parse is unambiguous.
std::vector<Expected> parseCurrent(std::string_view b) {
  std::vector<Expected> records;
  size_t pos = 0;
  auto line = [&](std::string& out) {
    size_t lf = b.find('\n', pos);
    FUZZ_CHECK(lf != std::string_view::npos, "a text field without its line feed");
    out = std::string(b.substr(pos, lf - pos));
    pos = lf + 1;
  };
  auto need = [&](size_t n) { FUZZ_CHECK(b.size() - pos >= n, "the current layout ends early"); };
  while (pos < b.size()) {
    Expected r;
    need(4);
    r.number = static_cast<int32_t>(le32(b, pos));
    pos += 4;
    line(r.subject);
    line(r.author);
    need(4);
    FUZZ_CHECK(static_cast<int32_t>(le32(b, pos)) == dateOf(r.number), "date");
    pos += 4;
    line(r.messageId);
    line(r.references);
    need(7);
    FUZZ_CHECK(static_cast<int32_t>(le32(b, pos)) == bytesOf(r.number), "bytes");
    FUZZ_CHECK(static_cast<int16_t>(platform::decode16(reinterpret_cast<const uint8_t*>(b.data() + pos + 4))) ==
                   linesOf(r.number),
               "lines");
    r.flags = static_cast<uint8_t>(b[pos + 6]);
    pos += 7;
    records.push_back(std::move(r));
  }
  return records;
}

bool same(const Expected& a, const Expected& b) {
  return a.number == b.number && a.flags == b.flags && a.subject == b.subject && a.author == b.author &&
         a.messageId == b.messageId && a.references == b.references;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string inPath = fuzz::ScratchDir::file("group.ov");
  const std::string outPath = fuzz::ScratchDir::file("convert.tmp");
  fuzz::writeScratch(inPath, data, size);
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::vector<Expected> expected = modelRead(bytes);

  auto in = platform::Stream::open(inPath.c_str(), "rb");
  auto out = platform::Stream::open(outPath.c_str(), "wb");
  if (!in || !out) fuzz::fail("cannot open the scratch files");
  in->setBufferSize(BUFFERS[size % 4]);

  std::vector<Expected> got;
  uint8_t header[FILE_HEADER];
  if (in->read(header, sizeof header) == sizeof header) {
    while (std::unique_ptr<OverviewRecord> record = readOldRecord(*in)) {
      FUZZ_CHECK(record->messageId != nullptr, "a record without messageId");
      FUZZ_CHECK(record->references == nullptr || record->references[0] != '\0', "empty references not null");
      FUZZ_CHECK(record->date == 0 && record->bytes == 0 && record->lines == 0 && (record->flags & ~1) == 0,
                 "fields the earlier layout does not hold");
      Expected e;
      e.number = record->number;
      e.flags = record->flags;
      e.subject = record->subject.text();
      e.author = record->author.text();
      e.messageId = record->messageId.get();
      if (record->references) e.references = record->references.get();
      got.push_back(e);
      record->date = dateOf(record->number);
      record->bytes = bytesOf(record->number);
      record->lines = linesOf(record->number);
      FUZZ_CHECK(writeRecord(*out, *record), "writeRecord failed");
    }
  }
  FUZZ_CHECK(out->close(), "closing the output failed");
  FUZZ_CHECK(got.size() == expected.size(),
             "read " + std::to_string(got.size()) + " records, expected " + std::to_string(expected.size()));
  for (size_t i = 0; i < got.size(); ++i) FUZZ_CHECK(same(got[i], expected[i]), "record " + std::to_string(i));

  // The reader of the Message-IDs alone gives the same ones.
  auto again = platform::Stream::open(inPath.c_str(), "rb");
  if (!again) fuzz::fail("cannot open the scratch file again");
  again->setBufferSize(BUFFERS[(size + 1) % 4]);
  size_t ids = 0;
  if (again->read(header, sizeof header) == sizeof header) {
    for (std::string id; readOldMessageId(*again, id); ++ids)
      FUZZ_CHECK(ids < got.size() && id == got[ids].messageId, "Message-ID " + std::to_string(ids));
  }
  FUZZ_CHECK(ids == got.size(), "read " + std::to_string(ids) + " Message-IDs alone");

  const std::string written = testsupport::readFile(outPath);
  FUZZ_CHECK(written == modelWrite(expected), "the current layout differs");
  const std::vector<Expected> reparsed = parseCurrent(written);
  FUZZ_CHECK(reparsed.size() == got.size(), "reparsed count");
  for (size_t i = 0; i < got.size(); ++i) FUZZ_CHECK(same(reparsed[i], got[i]), "reparsed " + std::to_string(i));
  return 0;
}
