#include "tools/storegen/vocabulary.h"

#include "tools/storegen/text_format.h"

namespace storegen {

void appendWords(Rng& rng, std::string& out, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (i > 0) out += ' ';
    out += rng.pick(WORDS);
  }
}

void makeAuthor(Rng& rng, std::string& out) {
  const char* first = rng.pick(FIRST_NAMES);
  const char* last = rng.pick(LAST_NAMES);
  const char* host = rng.pick(HOSTS);
  std::string user;
  user += static_cast<char>(first[0] | 0x20);
  for (const char* p = last; *p != '\0' && user.size() < 8; ++p)
    if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z')) user += static_cast<char>(*p | 0x20);
  switch (rng.below(5)) {
    case 0:
      out += user + "@" + host + " (" + first + " " + last + ")";
      break;
    case 1:
      out += "\"" + std::string(first) + " " + static_cast<char>(last[0]) + ". " + last + "\" <" +
             user + "@" + host + ">";
      break;
    case 2:
      out += user + "@" + host;
      break;
    default:
      out += std::string(first) + " " + last + " <" + user + "@" + host + ">";
  }
}

void makeSubject(Rng& rng, std::string& out) {
  out += rng.pick(SUBJECT_OPENERS);
  const uint32_t words = rng.chance(0.05) ? rng.range(15, 30) : rng.range(1, 6);
  for (uint32_t i = 0; i < words; ++i) {
    out += ' ';
    out += rng.pick(WORDS);
  }
  if (rng.chance(0.2)) out += '?';
  if (rng.chance(0.02)) out += " (M\xfcnchen, \xa7 3)";
}

void makeMessageId(Rng& rng, std::string& id, uint64_t serial, const Civil& when) {
  const char* host = rng.pick(HOSTS);
  switch (rng.below(8)) {
    case 0:  // <unique.part@host>
      appendBase36(id, rng.next() >> 28, false);
      id += '.';
      appendBase36(id, serial, false);
      id += '@';
      id += host;
      break;
    case 1:  // <123.4567@news.site.org>
      appendUnsigned(id, serial);
      id += '.';
      appendUnsigned(id, rng.below(10000));
      id += "@news.site.org";
      break;
    case 2:  // <1994Dec12.100000.123@cs.foo.edu>
      appendUnsigned(id, static_cast<uint64_t>(when.year));
      id += MONTHS[when.month - 1];
      appendPadded(id, when.day, 2);
      id += '.';
      appendPadded(id, when.hour * 10000 + when.minute * 100 + when.second, 6);
      id += '.';
      appendUnsigned(id, serial);
      id += '@';
      id += host;
      break;
    case 3:  // sendmail style
      appendUnsigned(id, static_cast<uint64_t>(when.year));
      appendPadded(id, when.month, 2);
      appendPadded(id, when.day, 2);
      appendPadded(id, when.hour * 100 + when.minute, 4);
      id += ".AA";
      appendBase36(id, serial, true);
      id += '@';
      id += host;
      break;
    case 4:
      id += "slrn";
      appendBase36(id, rng.next() >> 34, false);
      id += '.';
      appendBase36(id, serial, false);
      id += ".user@";
      id += host;
      break;
    case 5:  // long, 60 characters and more
      id += "Pine.LNX.3.91.";
      appendPadded(id, static_cast<unsigned>(when.year % 100), 2);
      appendPadded(id, when.month, 2);
      appendPadded(id, when.day, 2);
      appendPadded(id, when.hour * 10000 + when.minute * 100 + when.second, 6);
      id += '.';
      appendUnsigned(id, serial);
      id += "A-100000@";
      id += host;
      break;
    case 6:  // short
      appendBase36(id, serial, false);
      id += ".fsf@q.example";
      break;
    default:
      id += 'D';
      appendBase36(id, serial, true);
      id += '.';
      for (int i = 0; i < 3; ++i) id += static_cast<char>('A' + rng.below(26));
      id += "@world.std.example";
  }
}

}  // namespace storegen
