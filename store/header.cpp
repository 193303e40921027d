#include "store/header.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/ascii.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Lines are read in chunks of at most 511 characters.
constexpr int LINE_BUFFER = 512;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Formatted input with the rules of sscanf: a blank in the pattern matches
// any run of white space (none included), %d and %3s skip white space first,
// and a colon must be the very next character.
class DateScanner {
 public:
  explicit DateScanner(const char* text) : p_(text) {}

  void skipWhite() {
    while (ascii::isWhite(*p_)) ++p_;
  }

  // %d: optionally signed decimal digits. Values wrap at 32 bits.
  bool number(int32_t& out) {
    skipWhite();
    const char* q = p_;
    bool negative = false;
    if (*q == '+' || *q == '-') {
      negative = *q == '-';
      ++q;
    }
    if (!isDigit(*q)) return false;
    uint32_t v = 0;
    while (isDigit(*q)) v = v * 10u + static_cast<uint32_t>(*q++ - '0');
    p_ = q;
    out = static_cast<int32_t>(negative ? 0u - v : v);
    return true;
  }

  // %3s: up to three characters other than white space.
  bool word(char out[4]) {
    skipWhite();
    int n = 0;
    while (n < 3 && *p_ != '\0' && !ascii::isWhite(*p_)) out[n++] = *p_++;
    out[n] = '\0';
    return n > 0;
  }

  bool literal(char c) {
    if (*p_ != c) return false;
    ++p_;
    return true;
  }

 private:
  const char* p_;
};

struct DateFields {
  int32_t day = 0;
  char month[4] = {};
  int32_t year = 0;
  int32_t hour = 0;
  int32_t minute = 0;
  int32_t second = 0;
  int32_t zone = -500;
};

// "%d %3s %d %d:%d:%d %d": the count of converted values.
int scanFull(const char* text, DateFields& f) {
  DateScanner s(text);
  if (!s.number(f.day)) return 0;
  s.skipWhite();
  if (!s.word(f.month)) return 1;
  s.skipWhite();
  if (!s.number(f.year)) return 2;
  s.skipWhite();
  if (!s.number(f.hour)) return 3;
  if (!s.literal(':') || !s.number(f.minute)) return 4;
  if (!s.literal(':') || !s.number(f.second)) return 5;
  s.skipWhite();
  if (!s.number(f.zone)) return 6;
  return 7;
}

// "%d %3s %d".
int scanDateOnly(const char* text, DateFields& f) {
  DateScanner s(text);
  if (!s.number(f.day)) return 0;
  s.skipWhite();
  if (!s.word(f.month)) return 1;
  s.skipWhite();
  if (!s.number(f.year)) return 2;
  return 3;
}

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days from 1970-01-01 to the first of the given month of the proleptic
// Gregorian calendar (month 1 to 12).
int64_t daysFromCivil(int64_t year, int64_t month) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = floorDiv(year, 400);
  const int64_t yoe = year - era * 400;
  const int64_t mp = (month + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Broken-down UTC fields to seconds since 1970; out-of-range fields carry
// over as calendar normalisation does (day 0 is the previous month's last).
int64_t secondsFromUtc(int64_t yearSince1900, int64_t month0, int64_t day, int64_t hour, int64_t minute,
                       int64_t second) {
  int64_t year = 1900 + yearSince1900 + floorDiv(month0, 12);
  int64_t month = month0 - floorDiv(month0, 12) * 12;
  int64_t days = daysFromCivil(year, month + 1) + day - 1;
  return ((days * 24 + hour) * 60 + minute) * 60 + second;
}

}  // namespace

bool matchHeaderName(const char* line, const char* name, int count) {
  for (int i = 0; i < count; ++i) {
    if (ascii::foldCase(line[i]) != ascii::foldCase(name[i])) return false;
    // Both texts ended before `count`: nothing follows to hold the colon.
    if (line[i] == '\0') return false;
  }
  return line[count] == ':' && ascii::isBlankOrTab(line[count + 1]);
}

char* cutAtNewline(char* text) {
  char* nl = std::strchr(text, '\n');
  if (nl != nullptr) *nl = '\0';
  return text;
}

namespace {

// A line as matchHeaderName sees it, ended by its first NUL; here the bytes
// are a view, so the NUL is looked for rather than relied on.
bool viewMatches(const char* line, size_t length, const char* name, size_t count) {
  // The name's characters, the colon and the blank are none of them NUL.
  if (length < count + 2) return false;
  for (size_t i = 0; i < count; ++i)
    if (ascii::foldCase(line[i]) != ascii::foldCase(name[i])) return false;
  return line[count] == ':' && ascii::isBlankOrTab(line[count + 1]);
}

// The first line feed of the n bytes at p, or null. Header lines are short:
// a call of memchr for each costs more than the search.
inline const char* findNewline(const char* p, size_t n) {
#if defined(__SSE2__)
  const __m128i nl = _mm_set1_epi8('\n');
  while (n >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, nl)));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
    n -= 16;
  }
#endif
  return static_cast<const char*>(std::memchr(p, '\n', n));
}

// What cutAtNewline leaves of the bytes, read as a C string.
void appendText(std::string& to, const char* from, const char* end) {
  if (end > from && end[-1] == '\n') --end;
  if (const void* nul = std::memchr(from, '\0', static_cast<size_t>(end - from))) end = static_cast<const char*>(nul);
  to.append(from, end);
}

}  // namespace

void findHeaders(platform::Stream& file, int32_t start, HeaderField* fields, size_t n) {
  enum class State : uint8_t { SEARCHING, JOINING, DONE };
  if (n > MAX_HEADER_FIELDS) std::abort();
  State states[MAX_HEADER_FIELDS];
  size_t counts[MAX_HEADER_FIELDS];
  size_t open = n;
  for (size_t f = 0; f < n; ++f) {
    fields[f].value.clear();
    fields[f].found = false;
    states[f] = State::SEARCHING;
    counts[f] = std::strlen(fields[f].name);
  }
  // The first characters that can begin a wanted field's line: most header
  // lines are passed over on their first one.
  bool mayStart[256] = {};
  for (size_t f = 0; f < n; ++f) {
    const char first = ascii::foldCase(counts[f] != 0 ? fields[f].name[0] : ':');
    mayStart[static_cast<unsigned char>(first)] = true;
    if (first >= 'a' && first <= 'z') mayStart[static_cast<unsigned char>(first - 'a' + 'A')] = true;
  }
  mayStart[static_cast<unsigned char>('\n')] = true;
  size_t joining = 0;
  char buffer[LINE_BUFFER];
  file.seek(start);
  // Lines are cut from the stream's window in place; the stream moves only
  // where a line runs past it, and at the end.
  size_t avail = 0;
  const char* window = reinterpret_cast<const char*>(file.buffered(avail));
  size_t taken = 0;
  // Every field sees the same chunks of at most 511 characters: one pass
  // finds what a pass of its own would.
  while (open != 0) {
    const char* line = nullptr;
    size_t length = 0;
    if (avail != 0) {
      const size_t k = std::min(avail, static_cast<size_t>(LINE_BUFFER - 1));
      const char* nl = findNewline(window, k);
      if (nl != nullptr || k == static_cast<size_t>(LINE_BUFFER - 1)) {
        length = nl != nullptr ? static_cast<size_t>(nl - window) + 1 : k;
        line = window;
        window += length;
        avail -= length;
        taken += length;
      }
    }
    if (line == nullptr) {
      file.skipBuffered(taken);
      taken = 0;
      line = file.getLineView(buffer, LINE_BUFFER, length);
      if (line == nullptr) break;
      window = reinterpret_cast<const char*>(file.buffered(avail));
    }
    if (joining == 0 && !mayStart[static_cast<unsigned char>(line[0])]) continue;
    const char* end = line + length;
    const bool continues = ascii::isBlankOrTab(line[0]);
    const bool headerEnds = line[0] == '\n';
    for (size_t f = 0; f < n; ++f) {
      if (states[f] == State::JOINING) {
        if (continues) {
          fields[f].value.push_back('\n');
          appendText(fields[f].value, line, end);
          continue;
        }
        states[f] = State::DONE;
        --open;
        --joining;
      }
      if (states[f] != State::SEARCHING) continue;
      if (headerEnds) {
        states[f] = State::DONE;
        --open;
      } else if (viewMatches(line, length, fields[f].name, counts[f])) {
        const char* v = line + counts[f] + 2;
        while (v < end && ascii::isBlankOrTab(*v)) ++v;
        appendText(fields[f].value, v, end);
        fields[f].found = true;
        states[f] = State::JOINING;
        ++joining;
      }
    }
  }
  file.skipBuffered(taken);
}

OwnedText findHeader(platform::Stream& file, int32_t start, const char* name) {
  HeaderField field(name);
  findHeaders(file, start, &field, 1);
  return field.found ? copyText(field.value.c_str()) : nullptr;
}

namespace {

constexpr char MONTHS[] = "janfebmaraprmayjunjulaugsepoctnovdec";

// The month a %3s word names, 0-11, as the DOS tool found it: the word's
// first place in MONTHS, whole or not; 0 where it is nowhere.
int32_t monthOf(char word[4]) {
  for (char* c = word; *c != '\0'; ++c) *c = ascii::foldCase(*c);
  const char* found = std::strstr(MONTHS, word);
  return found != nullptr ? static_cast<int32_t>((found - MONTHS) / 3) : 0;
}

int32_t digit(char c) { return c - '0'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "1 Jan 1995 22:10:17 +0000" as nearly every Date header has it: one or two
// digits to the day, one blank between the parts, a month named by three
// letters, four digits to the year and to the zone (or a zone name, or
// none), two to each part of the time. The fields the general scan gives such a text; false, deciding
// nothing, for any other.
bool scanCommon(const char* p, DateFields& f, int32_t& month) {
  if (!isDigit(p[0])) return false;
  f.day = digit(p[0]);
  if (isDigit(p[1])) {
    f.day = f.day * 10 + digit(p[1]);
    ++p;
  }
  if (p[1] != ' ') return false;
  p += 2;
  char name[3];
  for (int i = 0; i < 3; ++i) {
    if (p[i] == '\0' || ascii::isWhite(p[i])) return false;
    name[i] = ascii::foldCase(p[i]);
  }
  month = -1;
  for (int32_t m = 0; m < 12; ++m) {
    if (std::memcmp(name, MONTHS + 3 * m, 3) == 0) {
      month = m;
      break;
    }
  }
  if (month < 0 || p[3] != ' ') return false;
  p += 4;
  if (!isDigit(p[0]) || !isDigit(p[1]) || !isDigit(p[2]) || !isDigit(p[3]) || p[4] != ' ') return false;
  f.year = ((digit(p[0]) * 10 + digit(p[1])) * 10 + digit(p[2])) * 10 + digit(p[3]);
  p += 5;
  if (!isDigit(p[0]) || !isDigit(p[1]) || p[2] != ':' || !isDigit(p[3]) || !isDigit(p[4]) || p[5] != ':' ||
      !isDigit(p[6]) || !isDigit(p[7]))
    return false;
  f.hour = digit(p[0]) * 10 + digit(p[1]);
  f.minute = digit(p[3]) * 10 + digit(p[4]);
  f.second = digit(p[6]) * 10 + digit(p[7]);
  // No number for the zone ("GMT", or nothing): the zone stays as it was.
  if (p[8] == '\0' || (p[8] == ' ' && isLetter(p[9]))) return true;
  if (p[8] != ' ') return false;
  p += 9;
  const bool negative = p[0] == '-';
  if (p[0] == '+' || p[0] == '-') ++p;
  if (!isDigit(p[0]) || !isDigit(p[1]) || !isDigit(p[2]) || !isDigit(p[3]) || isDigit(p[4])) return false;
  const int32_t zone = ((digit(p[0]) * 10 + digit(p[1])) * 10 + digit(p[2])) * 10 + digit(p[3]);
  f.zone = negative ? -zone : zone;
  return true;
}

int32_t secondsOf(DateFields f, int32_t month) {
  if (f.year > 1900) f.year -= 1900;
  const int64_t utc = secondsFromUtc(f.year, month, f.day, f.hour, f.minute, f.second);
  uint32_t result = static_cast<uint32_t>(utc);  // 32-bit two's complement

  const int64_t z = f.zone < 0 ? -static_cast<int64_t>(f.zone) : f.zone;
  const uint32_t offset = static_cast<uint32_t>((z / 100) * 3600 + (z % 100) * 60);
  result = f.zone >= 0 ? result - offset : result + offset;
  return static_cast<int32_t>(result);
}

const char* firstDigit(const char* text) {
  while (*text != '\0' && !isDigit(*text)) ++text;
  return text;
}

}  // namespace

int32_t parseDateGenerally(const char* text) {
  text = firstDigit(text);
  DateFields f;
  if (scanFull(text, f) < 6) {
    if (scanDateOnly(text, f) != 3) return -1;
    f.hour = 0;
    f.minute = 0;
    f.second = 0;
  }
  return secondsOf(f, monthOf(f.month));
}

int32_t parseDate(const char* text) {
  DateFields f;
  int32_t month = 0;
  if (scanCommon(firstDigit(text), f, month)) return secondsOf(f, month);
  return parseDateGenerally(text);
}
