/*
 * Works out the results a reader must reach from the forms and values chosen for each header and
 * record. expectedDate and expectedLines give an article's stored numbers, linkHistory ties
 * records to the articles that won their key, and expectedConvertedOverview follows those links to
 * build the overview bytes. It needs linkHistory to have run on the manifest, since that sets the
 * article indexes.
 */
#include "tools/storegen/expected.h"

#include "tools/storegen/text_format.h"

namespace storegen {

int32_t expectedDate(DateForm form, const Civil& local, int zoneMinutes) {
  switch (form) {
    case DateForm::MISSING:
      return 0;
    case DateForm::NO_DIGITS:
      return -1;
    case DateForm::RFC850:
      return -1;  // "%3s" swallows "-Mo", the year never scans
    default:
      break;
  }
  const int64_t date = daysFromCivil(local.year, local.month, local.day);
  int64_t seconds;
  switch (form) {
    case DateForm::ZONE_NAME:  // zone stays -0500
      seconds = date * 86400 + local.hour * 3600 + local.minute * 60 + local.second + 5 * 3600;
      break;
    case DateForm::NO_SECONDS:  // the date alone at zone -0500
      seconds = date * 86400 + 5 * 3600;
      break;
    default: {
      // 330 minutes becomes 530 and then 5 * 3600 + 30 * 60 = 19800 seconds; an offset east is
      // subtracted to reach UTC.
      const int zone = zoneMinutes / 60 * 100 + zoneMinutes % 60;  // hhmm with sign
      const int a = zone < 0 ? -zone : zone;
      const int offset = a / 100 * 3600 + a % 100 * 60;
      seconds = date * 86400 + local.hour * 3600 + local.minute * 60 + local.second;
      seconds += zone >= 0 ? -offset : offset;
    }
  }
  return static_cast<int32_t>(seconds);
}

int16_t expectedLines(LinesForm form, uint32_t written) {
  if (form == LinesForm::MISSING || form == LinesForm::NO_BLANK) return 0;
  // Only the low 16 bits survive, read as signed: 65576 gives 40, and 40040 gives -25496.
  return static_cast<int16_t>(static_cast<uint16_t>(written & 0xFFFF));
}

// Rests on the order of the enumerators: a form that yields a key must not come after TWICE.
bool expectedIndexed(IdForm form) { return form <= IdForm::TWICE; }

void linkHistory(Manifest& manifest, const std::unordered_map<std::string, uint32_t>& lastByKey) {
  for (const auto& [key, index] : lastByKey) manifest.articles[index].winner = true;
  for (GroupInfo& g : manifest.groups) {
    for (OverviewEntry& e : g.records) {
      const auto it = lastByKey.find(e.messageId);
      // -1 stands for no article; such a record is converted with zero date, length and lines.
      e.article = it == lastByKey.end() ? -1 : static_cast<int32_t>(it->second);
    }
  }
}

std::string historyValue(const ArticleInfo& article) {
  std::string value;
  putLe32(value, article.offset);
  putLe32(value, article.day * 86400u);
  return value;
}

std::string expectedConvertedOverview(const GroupInfo& group, const Manifest& manifest) {
  std::string out;
  putLe32(out, group.header1);
  putLe32(out, group.header2);
  for (const OverviewEntry& e : group.records) {
    // The first incomplete record ends the output, even if whole ones follow it.
    if (!e.complete) break;
    const ArticleInfo* a = e.article >= 0 ? &manifest.articles[static_cast<size_t>(e.article)] : nullptr;
    putLe32(out, e.number);
    out += e.subject;
    out += '\n';
    out += e.author;
    out += '\n';
    putLe32(out, a != nullptr ? static_cast<uint32_t>(a->date) : 0);
    out += e.messageId;
    out += '\n';
    out.append(e.references, 0, LINE_CHUNK);  // the reader keeps one read's worth
    out += '\n';
    putLe32(out, a != nullptr ? static_cast<uint32_t>(a->length) : 0);
    putLe16(out, a != nullptr ? static_cast<uint16_t>(a->lines) : 0);
    // Only bit 0 is kept, so 0xFF gives 1 and 0x80 gives 0.
    out += static_cast<char>(e.flagByte & 1);
  }
  return out;
}

}  // namespace storegen
