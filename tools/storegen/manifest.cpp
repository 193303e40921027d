// The manifest as a text file, for scripts and for reading by eye.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "tools/storegen/output_file.h"
#include "tools/storegen/storegen.h"
#include "tools/storegen/text_format.h"

namespace storegen {

namespace {

void appendEscaped(std::string& out, std::string_view text) {
  static const char HEX[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          out += "\\x";
          out += HEX[c >> 4];
          out += HEX[c & 15];
        } else {
          out += ch;
        }
    }
  }
}

const char* cutName(CutMode cut) {
  switch (cut) {
    case CutMode::IN_PREFIX: return "cut-in-prefix";
    case CutMode::IN_BODY: return "cut-in-body";
    default: return "whole";
  }
}

}  // namespace

bool writeManifest(const Manifest& manifest, const std::string& path, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  OutFile file;
  if (!file.open(std::filesystem::path(path))) {
    *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string line;
  auto flush = [&] {
    file.write(line);
    line.clear();
  };
  line = "storegen-manifest\t1\n";
  line += "names\t" + manifest.activeName + "\t" + manifest.configName + "\t" +
          manifest.overviewDirName + "\t" + manifest.newsDirName + "\n";
  for (const auto& stray : manifest.strayNewsEntries) line += "stray\t" + stray + "\n";
  line += "# day\tnumber\tsize\tend\n";
  for (const DayFileInfo& d : manifest.dayFiles) {
    line += "day\t";
    appendUnsigned(line, d.day);
    line += '\t';
    appendUnsigned(line, d.size);
    line += '\t';
    line += cutName(d.cut);
    line += '\n';
  }
  flush();
  line = "# article\tindex\tday\toffset\tlength\tindexed\twinner\ttruncated\tdate\tlines\tkey\n";
  for (size_t i = 0; i < manifest.articles.size(); ++i) {
    const ArticleInfo& a = manifest.articles[i];
    line += "article\t";
    appendUnsigned(line, i);
    line += '\t';
    appendUnsigned(line, a.day);
    line += '\t';
    appendUnsigned(line, a.offset);
    line += '\t';
    appendSigned(line, a.length);
    line += a.indexed ? "\t1" : "\t0";
    line += a.winner ? "\t1" : "\t0";
    line += a.truncated ? "\t1\t" : "\t0\t";
    appendSigned(line, a.date);
    line += '\t';
    appendSigned(line, a.lines);
    line += '\t';
    appendEscaped(line, a.key);
    line += '\n';
    if (line.size() > 1 << 16) flush();
  }
  flush();
  line = "# group\tname\toverviewFile\tdiskFile\tperiod1\tperiod2\toption\theader1\theader2\twritten\trecords\n";
  line += "# record\tnumber\tflagByte\tarticle\tcomplete\tsubject\tauthor\tmessageId\treferences\n";
  for (const GroupInfo& g : manifest.groups) {
    line += "group\t";
    appendEscaped(line, g.name);
    line += '\t';
    appendEscaped(line, g.overviewFile);
    line += '\t';
    appendEscaped(line, g.diskFile);
    line += '\t';
    appendUnsigned(line, g.period1);
    line += '\t';
    appendUnsigned(line, g.period2);
    line += '\t';
    appendEscaped(line, g.option);
    line += '\t';
    appendUnsigned(line, g.header1);
    line += '\t';
    appendUnsigned(line, g.header2);
    line += g.overviewWritten ? "\t1\t" : "\t0\t";
    appendUnsigned(line, g.records.size());
    line += '\n';
    for (const OverviewEntry& e : g.records) {
      line += "record\t";
      appendUnsigned(line, e.number);
      line += '\t';
      appendUnsigned(line, e.flagByte);
      line += '\t';
      appendSigned(line, e.article);
      line += e.complete ? "\t1\t" : "\t0\t";
      appendEscaped(line, e.subject);
      line += '\t';
      appendEscaped(line, e.author);
      line += '\t';
      appendEscaped(line, e.messageId);
      line += '\t';
      appendEscaped(line, e.references);
      line += '\n';
      if (line.size() > 1 << 16) flush();
    }
  }
  flush();
  if (!file.close()) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace storegen
