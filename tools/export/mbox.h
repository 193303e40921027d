// The mboxrd form (RFC 4155) of an article: a "From " separator line with
// the sender and the date, every line that matches ^>*From  quoted with one
// more '>', and an empty line after the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace mbox {

// Seconds since 1970 UTC in the asctime form, without its line feed:
// "Thu Jan  1 00:00:00 1970".
std::string asctimeUtc(int64_t seconds);

// The address a From field's value names ("Name <a@b>", "a@b (Name)", "a@b"),
// as one word of ASCII fit for the separator line: bytes that would end or
// split it, and bytes past ASCII, become '_'. "MAILER-DAEMON" when the value
// names none.
std::string senderAddress(std::string_view from);

// Appends "From SENDER DATE\n", the sender taken from a From field's value.
void appendSeparator(std::string& out, std::string_view from, int64_t date);

// What the separator line and the added Newsgroups field need from an
// article's header block: fields are matched as RFC 5322 reads them (the
// name in any letter case, a colon, the value after any blanks, continued on
// lines that begin with a blank or a tab). The header block ends at the first
// empty line, a bare line feed or a carriage return and line feed.
class HeaderScanner {
 public:
  // Ready for the next article.
  void reset();
  // Bytes of the article from its start, in pieces of any size. False once
  // the header block has ended; nothing more is looked at then.
  bool feed(const uint8_t* data, size_t n);
  // The article ended (its last line may lack a line end).
  void finish();
  bool done() const { return done_; }

  // The first From and Date fields with a value; empty when there is none.
  const std::string& from() const { return from_; }
  const std::string& date() const { return date_; }
  // A Newsgroups field is there, with a value or without.
  bool hasNewsgroups() const { return newsgroups_; }
  // The article's first line ends in a carriage return and a line feed.
  bool crlf() const { return crlf_; }

 private:
  static constexpr size_t MAX_LINE = 4096;  // of a line, the bytes looked at
  enum class Field : uint8_t { NONE, FROM, DATE };
  static bool mayMatter(uint8_t first);
  static std::string_view content(std::string_view line);
  void line();
  void look(std::string_view text, bool cut);
  void endField();

  std::string line_;
  bool lineLong_ = false;
  bool firstLine_ = true;
  bool done_ = false;
  Field collecting_ = Field::NONE;
  std::string& collected() { return collecting_ == Field::FROM ? from_ : date_; }
  std::string from_, date_;
  bool newsgroups_ = false;
  bool crlf_ = false;
};

// Quotes the lines of a message that match ^>*From  with one more '>', fed
// in pieces of any size: a line's start may be split anywhere. The bytes go
// to a sink: put(const uint8_t*, size_t), returning false to stop.
class FromQuoter {
 public:
  template <class Sink>
  bool feed(const uint8_t* data, size_t n, Sink& out);
  // The message ended: a line start held back is let out as it was.
  template <class Sink>
  bool finish(Sink& out);
  // Bytes held back from the pieces so far, which the next one may let out.
  uint64_t held() const { return state_ == State::PREFIX ? quotes_ + matched_ : 0; }

 private:
  static constexpr char FROM[] = "From ";
  static constexpr size_t FROM_LENGTH = 5;
  enum class State : uint8_t {
    LINE_START,  // the next byte starts a line
    PREFIX,      // a line's start is held back: quotes_ '>' and matched_ of "From "
    BODY,        // inside a line whose start is settled
  };
  template <class Sink>
  bool releasePrefix(bool quote, Sink& out);
  // The k bytes at p are the first k of "From " (k up to 5): a short
  // comparison, looked at in place.
  static bool fromPrefix(const uint8_t* p, size_t k) {
    for (size_t i = 0; i < k; ++i)
      if (p[i] != static_cast<uint8_t>(FROM[i])) return false;
    return true;
  }
  static const uint8_t QUOTES[64];

  State state_ = State::LINE_START;
  uint64_t quotes_ = 0;
  size_t matched_ = 0;
};

inline const uint8_t FromQuoter::QUOTES[64] = {
    '>', '>', '>', '>', '>', '>', '>', '>', '>', '>', '>', '>', '>', '>', '>', '>', '>', '>', '>', '>', '>', '>',
    '>', '>', '>', '>', '>', '>', '>', '>', '>', '>', '>', '>', '>', '>', '>', '>', '>', '>', '>', '>', '>', '>',
    '>', '>', '>', '>', '>', '>', '>', '>', '>', '>', '>', '>', '>', '>', '>', '>', '>', '>', '>', '>'};

template <class Sink>
bool FromQuoter::releasePrefix(bool quote, Sink& out) {
  for (uint64_t left = quotes_ + (quote ? 1 : 0); left > 0;) {
    const size_t k = static_cast<size_t>(left < sizeof QUOTES ? left : sizeof QUOTES);
    if (!out.put(QUOTES, k)) return false;
    left -= k;
  }
  if (matched_ > 0 && !out.put(reinterpret_cast<const uint8_t*>(FROM), matched_)) return false;
  quotes_ = 0;
  matched_ = 0;
  state_ = State::BODY;
  return true;
}

// A line that needs its quote has "From " right after the '>' at its start,
// so the piece is searched for "From " rather than walked line by line: a
// match is quoted when only '>' lie between it and a line feed. The line
// starts at the piece's two ends are settled apart.
template <class Sink>
bool FromQuoter::feed(const uint8_t* data, size_t n, Sink& out) {
  if (n == 0) return true;
  const uint8_t* const end = data + n;
  const uint8_t* p = data;
  const uint8_t* span = data;  // not yet put
  if (state_ == State::PREFIX) {
    while (p < end && matched_ == 0 && *p == '>') {
      ++quotes_;
      ++p;
    }
    while (p < end && matched_ < FROM_LENGTH && *p == static_cast<uint8_t>(FROM[matched_])) {
      ++matched_;
      ++p;
    }
    if (p == end && matched_ < FROM_LENGTH) return true;
    if (!releasePrefix(matched_ == FROM_LENGTH, out)) return false;
    span = p;
  } else if (state_ == State::LINE_START && p < end) {
    const uint8_t* q = p;
    while (q < end && *q == '>') ++q;
    const size_t left = static_cast<size_t>(end - q);
    const size_t k = left < FROM_LENGTH ? left : FROM_LENGTH;
    if (fromPrefix(q, k)) {
      if (k < FROM_LENGTH) {
        quotes_ = static_cast<uint64_t>(q - p);
        matched_ = k;
        state_ = State::PREFIX;
        return true;
      }
      if (!out.put(QUOTES, 1)) return false;
      p = q + FROM_LENGTH;
    } else {
      p = q;
    }
  }
  if (p == end) {
    state_ = end[-1] == '\n' ? State::LINE_START : State::BODY;
    return end > span ? out.put(span, static_cast<size_t>(end - span)) : true;
  }
  // Within the piece, after the line start settled above.
  const uint8_t* const floor = p;
  for (const uint8_t* f = p; f < end;) {
    f = static_cast<const uint8_t*>(std::memchr(f, 'F', static_cast<size_t>(end - f)));
    if (f == nullptr || static_cast<size_t>(end - f) < FROM_LENGTH) break;
    if (std::memcmp(f, FROM, FROM_LENGTH) == 0) {
      const uint8_t* y = f;
      while (y > floor && y[-1] == '>') --y;
      if (y > floor && y[-1] == '\n') {
        if (!out.put(span, static_cast<size_t>(y - span)) || !out.put(QUOTES, 1)) return false;
        span = y;
      }
      f += FROM_LENGTH;
    } else {
      ++f;
    }
  }
  // A line that starts in the last bytes may need the next piece to tell:
  // '>' and the first letters of "From " after a line feed are held back.
  size_t m = 0;
  const size_t tail = static_cast<size_t>(end - floor);
  for (size_t k = tail < FROM_LENGTH - 1 ? tail : FROM_LENGTH - 1; k > 0; --k) {
    if (fromPrefix(end - k, k)) {
      m = k;
      break;
    }
  }
  const uint8_t* t = end - m;
  while (t > floor && t[-1] == '>') --t;
  if (t > floor && t[-1] == '\n' && t < end) {
    if (t > span && !out.put(span, static_cast<size_t>(t - span))) return false;
    quotes_ = static_cast<uint64_t>(end - m - t);
    matched_ = m;
    state_ = State::PREFIX;
    return true;
  }
  state_ = end[-1] == '\n' ? State::LINE_START : State::BODY;
  return out.put(span, static_cast<size_t>(end - span));
}

template <class Sink>
bool FromQuoter::finish(Sink& out) {
  const bool ok = state_ != State::PREFIX || releasePrefix(false, out);
  state_ = State::LINE_START;
  return ok;
}

}  // namespace mbox
