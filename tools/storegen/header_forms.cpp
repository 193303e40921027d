/*
 * Writes Date, Lines, Message-ID and References headers in varied forms, some of them malformed,
 * and for the first three also returns what a reader must make of them. The expected result comes
 * from the functions in expected.h, which must be given the same form and numbers as the text.
 * makeIdHeader takes its form from the caller, and pickIdForm can draw one. No state is kept
 * besides the Rng, whose order of draws fixes the output.
 */
#include "tools/storegen/header_forms.h"

#include <array>

#include "tools/storegen/calendar.h"
#include "tools/storegen/expected.h"
#include "tools/storegen/text_format.h"

namespace storegen {

namespace {

struct NamedZone {
  int minutes;
  const char* name;
};
// The minutes only set the clock time printed. For ZONE_NAME expectedDate counts five hours
// whatever the name, so a GMT header gets a value five hours past the real instant.
constexpr auto NAMED_ZONES = std::to_array<NamedZone>({{0, "GMT"},
                                                {0, "UT"},
                                                {0, "UTC"},
                                                {-300, "EST"},
                                                {-240, "EDT"},
                                                {-360, "CST"},
                                                {-300, "CDT"},
                                                {-420, "MST"},
                                                {-480, "PST"},
                                                {-420, "PDT"},
                                                {60, "MET"},
                                                {60, "CET"},
                                                {120, "MET DST"}});
constexpr auto NUMERIC_ZONES = std::to_array<int>({60, 0, -300, -240, -480, 120, 330,
                                           -330, 600, 540, -600, 345, -420, 0});

}  // namespace

DateHeader makeDateHeader(Rng& rng, uint32_t day) {
  DateHeader header;
  std::string& line = header.text;
  int64_t utc = int64_t{day} * 86400 + rng.below(86400);
  const uint32_t d = rng.below(100);
  // Backdates the post from a moment in its arrival day: 70 in 100 by under 6 hours, 25 by under
  // 36 hours, 5 by under 5 days.
  utc -= d < 70 ? rng.below(6 * 3600) : d < 95 ? rng.below(36 * 3600) : rng.below(5 * 86400);

  const uint32_t r = rng.below(100);
  DateForm form = r < 48   ? DateForm::NUMERIC_ZONE
                  : r < 60 ? DateForm::SHORT_YEAR
                  : r < 63 ? DateForm::FOLDED
                  : r < 81 ? DateForm::ZONE_NAME
                  : r < 87 ? DateForm::NO_SECONDS
                  : r < 90 ? DateForm::RFC850
                  : r < 91 ? DateForm::NO_DIGITS
                           : DateForm::MISSING;
  int zoneMinutes = 0;
  const char* zoneName = nullptr;
  // The extra draw happens for NO_SECONDS alone, as the tests stop early for the other forms.
  // zoneName stays null when a numeric zone is used, and the end of the function goes by that.
  if (form == DateForm::ZONE_NAME || (form == DateForm::NO_SECONDS && rng.chance(0.7)) ||
      form == DateForm::RFC850) {
    const NamedZone& z = rng.pick(NAMED_ZONES);
    zoneMinutes = z.minutes;
    zoneName = z.name;
  } else {
    zoneMinutes = rng.pick(NUMERIC_ZONES);
  }
  // Shifting to local time can change the date: 20:00 UTC at 330 minutes prints as 01:30 the next
  // day.
  const Civil local = civilFromSeconds(utc + zoneMinutes * 60);
  // Must come before header.form is set, or the form recorded would not match the four-digit year
  // written.
  if (form == DateForm::SHORT_YEAR && (local.year < 1970 || local.year > 1999))
    form = DateForm::NUMERIC_ZONE;  // two digits would mean 19xx
  header.form = form;
  header.value = expectedDate(form, local, zoneMinutes);

  if (form == DateForm::MISSING) {
    if (rng.chance(0.15)) line += "Date:\n";  // empty: not a match
    return header;
  }
  const uint32_t nameCase = rng.below(100);
  line += nameCase < 95 ? "Date" : nameCase < 98 ? "DATE" : "date";
  line += rng.chance(0.03) ? ":\t" : ": ";
  if (form == DateForm::NO_DIGITS) {
    line += rng.chance(0.5) ? "unknown\n" : "Today\n";
    return header;
  }
  const char* month = MONTHS[local.month - 1];
  auto appendMonth = [&] {
    const uint32_t mc = rng.below(100);
    if (mc < 94) {
      line += month;
    } else if (mc < 98) {
      line += upperCase(month);
    } else {
      // Setting bit 0x20 turns an ASCII capital into lower case: "Jan" becomes "jan".
      line += static_cast<char>(month[0] | 0x20);
      line += month + 1;
    }
  };
  auto appendTime = [&](bool seconds) {
    appendPadded(line, local.hour, 2);
    line += ':';
    appendPadded(line, local.minute, 2);
    if (seconds) {
      line += ':';
      appendPadded(line, local.second, 2);
    }
  };
  auto appendNumericZone = [&] {
    // Zero may be written as -0000 as well as +0000; the offset is nothing either way.
    line += zoneMinutes < 0 || (zoneMinutes == 0 && rng.chance(0.2)) ? '-' : '+';
    const int a = zoneMinutes < 0 ? -zoneMinutes : zoneMinutes;
    // 345 minutes becomes 5 * 100 + 45 = 545, padded to 0545.
    appendPadded(line, static_cast<unsigned>(a / 60 * 100 + a % 60), 4);
  };

  if (form == DateForm::RFC850) {
    line += LONG_WEEKDAYS[local.weekday];
    line += ", ";
    appendPadded(line, local.day, 2);
    line += '-';
    line += month;
    line += '-';
    appendPadded(line, static_cast<unsigned>(local.year % 100), 2);
    line += ' ';
    appendTime(true);
    line += ' ';
    line += zoneName;
    line += '\n';
    return header;
  }

  // A folded date breaks either here, after the weekday, or after the year, where the search for a
  // line feed keeps it to one break.
  if (form == DateForm::FOLDED && rng.chance(0.5)) {
    line += WEEKDAYS[local.weekday];
    line += ",\n ";
  } else if (form != DateForm::SHORT_YEAR && rng.chance(0.75)) {
    line += WEEKDAYS[local.weekday];
    line += rng.chance(0.1) ? ",  " : ", ";
  }
  if (rng.chance(0.3))
    appendPadded(line, local.day, 2);
  else
    appendUnsigned(line, local.day);
  line += ' ';
  appendMonth();
  line += ' ';
  if (form == DateForm::SHORT_YEAR)
    appendPadded(line, static_cast<unsigned>(local.year % 100), 2);
  else
    appendUnsigned(line, static_cast<uint64_t>(local.year));
  if (form == DateForm::FOLDED && line.find('\n') == std::string::npos)
    line += "\n\t";
  else
    line += ' ';
  // Without seconds expectedDate drops hour and minute too and puts the date at -0500, so neither
  // this time nor the zone after it counts.
  appendTime(form != DateForm::NO_SECONDS);
  line += ' ';
  if (zoneName != nullptr) {
    line += zoneName;
  } else {
    appendNumericZone();
    if (rng.chance(0.15)) line += " (local time)";
  }
  line += '\n';
  return header;
}

LinesHeader makeLinesHeader(Rng& rng, uint32_t lineCount) {
  LinesHeader header;
  const uint32_t lr = rng.below(1000);
  const LinesForm lf = lr < 700   ? LinesForm::PLAIN
                       : lr < 750 ? LinesForm::PADDED
                       : lr < 780 ? LinesForm::WITH_WORD
                       : lr < 790 ? LinesForm::SIGNED
                       : lr < 800 ? LinesForm::LARGE
                       : lr < 810 ? LinesForm::NO_BLANK
                                  : LinesForm::MISSING;
  header.form = lf;
  std::string& line = header.text;
  const uint32_t nc = rng.below(100);
  const char* name = nc < 96 ? "Lines" : nc < 98 ? "LINES" : "lines";
  uint32_t value = lineCount;
  switch (lf) {
    case LinesForm::PLAIN:
      line = std::string(name) + ": ";
      break;
    case LinesForm::PADDED:
      line = std::string(name) + (rng.chance(0.5) ? ":   " : ":\t");
      break;
    case LinesForm::WITH_WORD:
      line = std::string(name) + ":  ";
      break;
    case LinesForm::SIGNED:
      line = std::string(name) + ": +";
      break;
    case LinesForm::LARGE:
      // Both go past the signed 16-bit range: 40 lines plus 65536 come back as 40, plus 40000 as
      // -25496.
      value += rng.chance(0.5) ? 65536 : 40000;
      line = std::string(name) + ": ";
      break;
    case LinesForm::NO_BLANK:
      line = std::string(name) + ":";
      break;
    case LinesForm::MISSING:
      break;
  }
  if (lf != LinesForm::MISSING) {
    appendUnsigned(line, value);
    if (lf == LinesForm::WITH_WORD) line += " lines";
    line += '\n';
  }
  // Takes the number as written, with LARGE's addition, not lineCount.
  header.value = expectedLines(lf, value);
  return header;
}

// One draw against rising limits: 0 to 899 is PLAIN, 900 to 949 COMMENT, and TWICE has just 980 to
// 985.
IdForm pickIdForm(Rng& rng) {
  const uint32_t idRoll = rng.below(1000);
  return idRoll < 900   ? IdForm::PLAIN
         : idRoll < 950 ? IdForm::COMMENT
         : idRoll < 965 ? IdForm::TEXT_BEFORE
         : idRoll < 980 ? IdForm::NO_CLOSE
         : idRoll < 986 ? IdForm::TWICE
         : idRoll < 991 ? IdForm::NO_BRACKET
         : idRoll < 994 ? IdForm::FOLDED_EMPTY
                        : IdForm::NO_HEADER;
}

IdHeader makeIdHeader(Rng& rng, IdForm form, const std::string& id) {
  IdHeader header;
  std::string& line = header.text;
  // Name and separator are drawn for every form, even NO_HEADER, so the form doesn't change how
  // far the stream moves on.
  const uint32_t nc = rng.below(100);
  const char* name = nc < 80 ? "Message-ID" : nc < 94 ? "Message-Id" : nc < 98 ? "MESSAGE-ID" : "message-id";
  const char* sep = rng.chance(0.03) ? ":\t" : rng.chance(0.03) ? ":  " : ": ";
  switch (form) {
    case IdForm::NO_HEADER:
      break;
    case IdForm::FOLDED_EMPTY:
      line = std::string(name) + ":\n\t<" + id + ">\n";
      break;
    case IdForm::NO_BRACKET:
      line = std::string(name) + sep + id + "\n";
      break;
    case IdForm::NO_CLOSE:
      line = std::string(name) + sep + "<" + id + "\n";
      break;
    case IdForm::COMMENT:
      line = std::string(name) + sep + "<" + id + "> (added by gateway)\n";
      break;
    case IdForm::TEXT_BEFORE:
      line = std::string(name) + sep + "Article <" + id + ">\n";
      break;
    case IdForm::TWICE:
      // The key recorded is the first id; a reader that took the second would end up with a
      // different key.
      line = std::string(name) + sep + "<" + id + ">\nMessage-ID: <second." + id + ">\n";
      break;
    default:
      line = std::string(name) + sep + "<" + id + ">\n";
  }
  header.indexed = expectedIndexed(form);
  if (header.indexed) header.key = id;
  return header;
}

std::string makeReferencesHeader(Rng& rng, const std::vector<std::string>& refs) {
  std::string s;
  // No references means no header, and refs.back() further down needs at least one.
  if (refs.empty()) return s;
  s = "References: ";
  const bool oneLine = rng.chance(0.3);
  size_t lineStart = 0;
  for (size_t i = 0; i < refs.size(); ++i) {
    // The 3 covers both brackets and the blank before them. At 60 characters a 20-character id
    // needs 23 and folds, since 83 is over 76.
    const size_t need = refs[i].size() + 3;
    if (i > 0) {
      if (!oneLine && s.size() - lineStart + need > 76) {
        s += rng.chance(0.5) ? "\n\t" : "\n ";
        // Points at the tab or blank just written, so that it counts toward the new line's length.
        lineStart = s.size() - 1;
      } else {
        s += ' ';
      }
    }
    s += '<';
    s += refs[i];
    s += '>';
  }
  // A line that fills whole reads leaves a lone line feed, which ends the
  // header block for a reader: fold instead.
  size_t last = s.rfind('\n');
  last = last == std::string::npos ? 0 : last + 1;
  // The break goes before the last id's "<": in a 511-character line ending in a 20-character id,
  // that is position 489.
  if ((s.size() - last) % LINE_CHUNK == 0) s.insert(s.size() - refs.back().size() - 2, "\n\t");
  s += '\n';
  return s;
}

}  // namespace storegen
