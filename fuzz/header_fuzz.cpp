// Header lookup and Date parsing over arbitrary article bytes. Every lookup
// is compared with an in-memory model of the line reads; the found values
// and the raw text go through the date parser.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/header_model.h"
#include "platform/stream.h"
#include "store/header.h"

namespace {

using testsupport::hex;

const char* const NAMES[] = {"Date", "Message-ID", "Lines"};
// Stream buffer sizes: the lookup must not depend on where refills fall.
const size_t BUFFERS[] = {platform::Stream::DEFAULT_BUFFER, 1, 37, 512};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::ScratchDir::file("article");
  fuzz::writeScratch(path, data, size);
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  auto file = platform::Stream::open(path.c_str(), "rb");
  if (!file) fuzz::fail("cannot open the article");
  file->setBufferSize(BUFFERS[size % 4]);

  for (const char* name : NAMES) {
    OwnedText value = findHeader(*file, 0, name);
    std::optional<std::string> expected = fuzz::modelFindHeader(bytes, 0, name);
    FUZZ_CHECK(static_cast<bool>(value) == expected.has_value(), name);
    if (!value) continue;
    FUZZ_CHECK(value.get() == *expected,
               std::string(name) + " got " + hex(value.get()) + " expected " + hex(*expected));
    (void)parseDate(value.get());
    cutAtNewline(value.get());
    (void)parseDate(value.get());
  }

  // All of them in one pass, through a mapping as convert reads day files.
  auto mapped = platform::Stream::open(path.c_str(), "rb", platform::SHARE_COMPAT, platform::OPEN_MAPPED);
  if (!mapped) fuzz::fail("cannot open the article mapped");
  mapped->setBufferSize(BUFFERS[(size / 4) % 4]);
  HeaderField fields[] = {HeaderField(NAMES[0]), HeaderField(NAMES[1]), HeaderField(NAMES[2])};
  findHeaders(*mapped, 0, fields, 3);
  for (size_t i = 0; i < 3; ++i) {
    std::optional<std::string> expected = fuzz::modelFindHeader(bytes, 0, NAMES[i]);
    FUZZ_CHECK(fields[i].found == expected.has_value(), NAMES[i]);
    if (fields[i].found)
      FUZZ_CHECK(fields[i].value == *expected, std::string(NAMES[i]) + " in one pass got " +
                                                   hex(fields[i].value) + " expected " + hex(*expected));
  }

  std::string text(bytes);  // NUL-terminated copy
  FUZZ_CHECK(parseDate(text.c_str()) == parseDateGenerally(text.c_str()),
             "parseDate and the general scan differ on " + hex(text.c_str()));
  return 0;
}
