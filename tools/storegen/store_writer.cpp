// Writes the store: the directories, active and config, the day files with
// their length prefixes (and the cut one), the overview files in the earlier
// record layout, and the stray entries. What goes in them comes from the
// Generator, in the order its random stream needs.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "tools/storegen/generator.h"
#include "tools/storegen/output_file.h"
#include "tools/storegen/storegen.h"
#include "tools/storegen/text_format.h"

namespace fs = std::filesystem;

namespace storegen {

namespace {

// The earlier layout: header1, header2, then per record its number, the flag
// byte and four lines.
std::string overviewBytes(const GroupInfo& group) {
  std::string out;
  putLe32(out, group.header1);
  putLe32(out, group.header2);
  for (const OverviewEntry& e : group.records) {
    putLe32(out, e.number);
    out += static_cast<char>(e.flagByte);
    out += e.subject;
    out += '\n';
    out += e.author;
    out += '\n';
    out += e.messageId;
    out += '\n';
    out += e.references;
    out += '\n';
  }
  return out;
}

// The cut day file: one in the middle that holds at least one article.
size_t dayFileToCut(const GenOptions& opt, const std::vector<uint32_t>& days,
                    const std::vector<uint32_t>& counts) {
  if (opt.cutDayFile == CutMode::NONE) return SIZE_MAX;
  for (size_t k = 0; k < days.size(); ++k) {
    const size_t i = (days.size() / 2 + k) % days.size();
    if (counts[i] > 0) return i;
  }
  return SIZE_MAX;
}

// The spool: each planned day that gets articles, in scan order, each
// article behind its length prefix.
bool writeDayFiles(const GenOptions& opt, Generator& gen, const fs::path& newsDir,
                   const std::vector<uint32_t>& days, const std::vector<uint32_t>& counts,
                   Manifest& m, std::string* error) {
  const size_t cutIndex = dayFileToCut(opt, days, counts);
  OutFile out;
  std::string prefix;
  for (size_t i = 0; i < days.size(); ++i) {
    if (counts[i] == 0) continue;
    const fs::path path = newsDir / std::to_string(days[i]);
    if (!out.open(path)) {
      *error = "cannot create " + path.string() + ": " + std::strerror(errno);
      return false;
    }
    DayFileInfo dayFile;
    dayFile.day = days[i];
    uint64_t offset = 0;
    for (uint32_t k = 0; k < counts[i]; ++k) {
      const bool last = k + 1 == counts[i];
      const bool cutHere = i == cutIndex && last && opt.cutDayFile == CutMode::IN_BODY;
      const Generator::Article article = gen.nextArticle(days[i], cutHere);
      ArticleInfo& info = m.articles.back();
      info.offset = static_cast<uint32_t>(offset);
      prefix.clear();
      putLe32(prefix, static_cast<uint32_t>(info.length));
      out.write(prefix);
      std::string_view text = article.text;
      if (cutHere) {
        text = text.substr(0, text.size() - article.bodyBytes / 2 - 1);
        info.truncated = true;
      }
      out.write(text);
      offset += 4 + text.size();
    }
    if (i == cutIndex && opt.cutDayFile == CutMode::IN_PREFIX) {
      out.write(std::string_view("\x31\x02", 2));
      offset += 2;
    }
    if (!out.close()) {
      *error = "cannot write " + path.string();
      return false;
    }
    dayFile.size = offset;
    dayFile.cut = i == cutIndex ? opt.cutDayFile : CutMode::NONE;
    m.spoolBytes += offset;
    m.dayFiles.push_back(dayFile);
  }
  return true;
}

bool writeStore(const GenOptions& opt, const fs::path& home, Manifest& m, std::string* error) {
  std::error_code ec;
  if (fs::exists(home, ec) && !fs::is_empty(home, ec)) {
    *error = home.string() + " exists and is not empty";
    return false;
  }
  m.activeName = opt.upperCaseNames ? "ACTIVE" : "active";
  m.overviewDirName = opt.upperCaseNames ? "OVERVIEW" : "overview";
  m.newsDirName = opt.upperCaseNames ? "NEWS" : "news";
  m.configName = !opt.writeConfig ? "" : opt.upperCaseNames ? "CONFIG" : "config";
  const fs::path overviewDir = home / m.overviewDirName;
  const fs::path newsDir = home / m.newsDirName;
  fs::create_directories(overviewDir, ec);
  if (!ec) fs::create_directories(newsDir, ec);
  if (ec) {
    *error = "cannot create directories under " + home.string() + ": " + ec.message();
    return false;
  }

  Generator gen(opt, m);
  gen.makeGroups();
  if (!writeWholeFile(home / m.activeName, gen.activeText(), error)) return false;
  if (opt.writeConfig && !writeWholeFile(home / m.configName, gen.configText(), error)) return false;

  std::vector<uint32_t> days, counts;
  gen.planDays(days, counts);
  gen.chooseBadIdArticles();

  if (!writeDayFiles(opt, gen, newsDir, days, counts, m, error)) return false;
  gen.finish();

  for (size_t gi = 0; gi < m.groups.size(); ++gi) {
    GroupInfo& g = m.groups[gi];
    if (!g.overviewWritten) continue;
    std::string bytes = overviewBytes(g);
    if (opt.oddOverviews && m.groups.size() >= 4 && gi == m.groups.size() - 4 && !g.records.empty()) {
      // End the file inside the last record's references line.
      bytes.resize(bytes.size() - 1 - g.records.back().references.size() / 2);
      g.records.back().complete = false;
    }
    if (!writeWholeFile(overviewDir / g.diskFile, bytes, error)) return false;
  }

  if (opt.strayNewsEntries) {
    const std::string file = opt.upperCaseNames ? "README.TXT" : "readme.txt";
    if (!writeWholeFile(newsDir / file, "Day files of the spool.\n", error)) return false;
    const std::string dir = std::to_string(opt.firstDay > 0 ? opt.firstDay - 1 : 1);
    fs::create_directory(newsDir / dir, ec);
    if (ec || !writeWholeFile(newsDir / dir / "x", "stray", error)) {
      if (error->empty()) *error = "cannot create " + (newsDir / dir).string();
      return false;
    }
    m.strayNewsEntries = {file, dir};
  }
  return true;
}

}  // namespace

bool generateStore(const GenOptions& options, const std::string& homeDir, Manifest* out,
                   std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  error->clear();
  Manifest manifest;
  if (!writeStore(options, fs::path(homeDir), manifest, error)) return false;
  if (out != nullptr) *out = std::move(manifest);
  return true;
}

}  // namespace storegen
