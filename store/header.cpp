#include "store/header.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/ascii.h"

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
  char buffer[LINE_BUFFER];
  file.seek(start);
  // Every field sees the same chunks of at most 511 characters: one pass
  // finds what a pass of its own would.
  while (open != 0) {
    size_t length = 0;
    const char* line = file.getLineView(buffer, LINE_BUFFER, length);
    if (line == nullptr) break;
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
      }
    }
  }
}

OwnedText findHeader(platform::Stream& file, int32_t start, const char* name) {
  HeaderField field(name);
  findHeaders(file, start, &field, 1);
  return field.found ? copyText(field.value.c_str()) : nullptr;
}

int32_t parseDate(const char* text) {
  while (*text != '\0' && !isDigit(*text)) ++text;

  DateFields f;
  if (scanFull(text, f) < 6) {
    if (scanDateOnly(text, f) != 3) return -1;
    f.hour = 0;
    f.minute = 0;
    f.second = 0;
  }
  if (f.year > 1900) f.year -= 1900;

  static const char MONTHS[] = "janfebmaraprmayjunjulaugsepoctnovdec";
  for (char* c = f.month; *c != '\0'; ++c) *c = ascii::foldCase(*c);
  const char* found = std::strstr(MONTHS, f.month);
  const int32_t month = found != nullptr ? static_cast<int32_t>((found - MONTHS) / 3) : 0;

  const int64_t utc = secondsFromUtc(f.year, month, f.day, f.hour, f.minute, f.second);
  uint32_t result = static_cast<uint32_t>(utc);  // 32-bit two's complement

  const int64_t z = f.zone < 0 ? -static_cast<int64_t>(f.zone) : f.zone;
  const uint32_t offset = static_cast<uint32_t>((z / 100) * 3600 + (z % 100) * 60);
  result = f.zone >= 0 ? result - offset : result + offset;
  return static_cast<int32_t>(result);
}
