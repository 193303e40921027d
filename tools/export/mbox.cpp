#include "tools/export/mbox.h"

#include <cstring>

#include "common/ascii.h"

namespace mbox {

namespace {

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if (a % b != 0 && (a < 0) != (b < 0)) --q;
  return q;
}

struct Civil {
  int64_t year;
  int month;  // 1 to 12
  int day;
};

// Days since 1970-01-01 to the proleptic Gregorian calendar's date.
Civil civilFromDays(int64_t days) {
  days += 719468;
  const int64_t era = floorDiv(days, 146097);
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// A byte the separator line cannot hold: it would end or split the word, or
// is not ASCII, which the line is.
bool endsWord(char c) { return static_cast<uint8_t>(static_cast<uint8_t>(c) - 0x21) > 0x7e - 0x21; }

}  // namespace

namespace {

// The asctime form of the seconds at `text`, which has room for 40 bytes;
// its length. The year takes a dozen digits and a sign at most.
size_t asctimeAt(char* text, int64_t seconds) {
  static const char DAYS[] = "SunMonTueWedThuFriSat";
  static const char MONTHS[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const int64_t days = floorDiv(seconds, 86400);
  const int rest = static_cast<int>(seconds - days * 86400);
  const Civil c = civilFromDays(days);
  // 1970-01-01 was a Thursday.
  const int weekday = static_cast<int>((days + 4) - floorDiv(days + 4, 7) * 7);
  auto two = [text](size_t at, int v) {
    text[at] = static_cast<char>('0' + v / 10);
    text[at + 1] = static_cast<char>('0' + v % 10);
  };
  std::memcpy(text, DAYS + 3 * weekday, 3);
  text[3] = ' ';
  std::memcpy(text + 4, MONTHS + 3 * (c.month - 1), 3);
  text[7] = ' ';
  text[8] = c.day < 10 ? ' ' : static_cast<char>('0' + c.day / 10);
  text[9] = static_cast<char>('0' + c.day % 10);
  text[10] = ' ';
  two(11, rest / 3600);
  text[13] = ':';
  two(14, rest / 60 % 60);
  text[16] = ':';
  two(17, rest % 60);
  text[19] = ' ';
  size_t n = 20;
  uint64_t year = static_cast<uint64_t>(c.year);
  if (c.year < 0) {
    text[n++] = '-';
    year = 0 - year;
  }
  if (year >= 1000 && year <= 9999) {
    const unsigned y = static_cast<unsigned>(year);
    two(n, static_cast<int>(y / 100));
    two(n + 2, static_cast<int>(y % 100));
    return n + 4;
  }
  char digits[24];
  size_t k = 0;
  do {
    digits[k++] = static_cast<char>('0' + year % 10);
    year /= 10;
  } while (year != 0);
  while (k > 0) text[n++] = digits[--k];
  return n;
}

// The address the value names, trimmed; empty when it names none.
std::string_view addressOf(std::string_view from) {
  std::string_view address;
  const size_t open = from.find('<');
  if (open != std::string_view::npos) {
    const size_t close = from.find('>', open + 1);
    address = from.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1);
  } else {
    // "a@b (Name)": the first word.
    size_t start = 0;
    while (start < from.size() && endsWord(from[start])) ++start;
    size_t end = start;
    while (end < from.size() && !endsWord(from[end])) ++end;
    address = from.substr(start, end - start);
  }
  while (!address.empty() && endsWord(address.front())) address.remove_prefix(1);
  while (!address.empty() && endsWord(address.back())) address.remove_suffix(1);
  return address;
}

// The sender word at `text`, which has room for the address; its length.
size_t senderAt(char* text, std::string_view address) {
  static constexpr char NONE[] = "MAILER-DAEMON";
  if (address.empty()) {
    std::memcpy(text, NONE, sizeof NONE - 1);
    return sizeof NONE - 1;
  }
  for (size_t i = 0; i < address.size(); ++i) text[i] = endsWord(address[i]) ? '_' : address[i];
  return address.size();
}

}  // namespace

std::string asctimeUtc(int64_t seconds) {
  char text[40];
  return std::string(text, asctimeAt(text, seconds));
}

std::string senderAddress(std::string_view from) {
  const std::string_view address = addressOf(from);
  std::string word(address.size() + 16, '\0');
  word.resize(senderAt(word.data(), address));
  return word;
}

// Made in place and appended at once.
void appendSeparator(std::string& out, std::string_view from, int64_t date) {
  const std::string_view address = addressOf(from);
  const size_t at = out.size();
  out.resize(at + 5 + address.size() + 16 + 1 + 40 + 1);
  char* const start = out.data() + at;
  char* p = start;
  std::memcpy(p, "From ", 5);
  p += 5;
  p += senderAt(p, address);
  *p++ = ' ';
  p += asctimeAt(p, date);
  *p++ = '\n';
  out.resize(at + static_cast<size_t>(p - start));
}

void HeaderScanner::reset() {
  line_.clear();
  lineLong_ = false;
  firstLine_ = true;
  done_ = false;
  collecting_ = Field::NONE;
  from_.clear();
  date_.clear();
  newsgroups_ = false;
  crlf_ = false;
}

// A line that starts so may end the header or be one of the fields looked
// for; one that continues a field matters only while that is one of them.
bool HeaderScanner::mayMatter(uint8_t c) {
  static constexpr auto TABLE = [] {
    struct {
      bool of[256] = {};
    } t;
    for (const char m : {'\n', '\r', 'F', 'f', 'D', 'd', 'N', 'n'}) t.of[static_cast<uint8_t>(m)] = true;
    return t;
  }();
  return TABLE.of[c];
}

bool HeaderScanner::feed(const uint8_t* data, size_t n) {
  const uint8_t* end = data + n;
  while (!done_ && data < end) {
    const void* nl = std::memchr(data, '\n', static_cast<size_t>(end - data));
    const uint8_t* stop = nl != nullptr ? static_cast<const uint8_t*>(nl) + 1 : end;
    const size_t k = static_cast<size_t>(stop - data);
    if (nl != nullptr && line_.empty() && !lineLong_) {
      // A whole line in one piece is looked at where it lies, and only when
      // it can matter: most header lines are fields of no interest here.
      if (firstLine_ || collecting_ != Field::NONE || mayMatter(data[0]))
        look(std::string_view(reinterpret_cast<const char*>(data), k < MAX_LINE ? k : MAX_LINE), k > MAX_LINE);
    } else {
      const size_t room = MAX_LINE - line_.size();
      line_.append(reinterpret_cast<const char*>(data), k < room ? k : room);
      if (k > room) lineLong_ = true;
      if (nl != nullptr) line();
    }
    data = stop;
  }
  return !done_;
}

void HeaderScanner::finish() {
  if (!done_ && (!line_.empty() || lineLong_)) line();
  if (collecting_ != Field::NONE) endField();
  done_ = true;
}

void HeaderScanner::endField() {
  // Gathered where it is kept, and trimmed there.
  std::string& value = collected();
  size_t start = 0, end = value.size();
  while (start < end && ascii::isWhite(value[start])) ++start;
  while (end > start && ascii::isWhite(value[end - 1])) --end;
  value.erase(end);
  value.erase(0, start);
  collecting_ = Field::NONE;
}

// One whole line (its first MAX_LINE bytes), its line end included.
void HeaderScanner::line() {
  look(line_, lineLong_);
  line_.clear();
  lineLong_ = false;
}

// Without its line end.
std::string_view HeaderScanner::content(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return text;
}

// A line of at least one byte.
void HeaderScanner::look(std::string_view text, bool long_) {
  if (firstLine_) {
    crlf_ = !long_ && text.size() >= 2 && text[text.size() - 2] == '\r' && text.back() == '\n';
    firstLine_ = false;
  }
  if (text[0] == ' ' || text[0] == '\t') {
    // Unfolded: the line end goes, the blank that began the line stays.
    if (collecting_ != Field::NONE) collected() += content(text);
    return;
  }
  text = content(text);
  if (collecting_ != Field::NONE) endField();
  if (text.empty() && !long_) {
    done_ = true;
    return;
  }
  // Nothing more to find: the rest of the header is not looked at.
  if (!from_.empty() && !date_.empty() && newsgroups_) {
    done_ = true;
    return;
  }
  // The field's name, then its colon.
  auto named = [text](std::string_view name) {
    return text.size() > name.size() && text[name.size()] == ':' &&
           ascii::equalIgnoringCase(text.data(), name.data(), name.size());
  };
  switch (ascii::foldCase(text[0])) {
    case 'n':
      if (named("newsgroups")) newsgroups_ = true;
      return;
    case 'f':
      if (!from_.empty() || !named("from")) return;
      collecting_ = Field::FROM;
      break;
    case 'd':
      if (!date_.empty() || !named("date")) return;
      collecting_ = Field::DATE;
      break;
    default:
      return;
  }
  collected().assign(text.substr(5));  // after "from:" or "date:"
}

}  // namespace mbox
