// The conversion journal: its reader and the decision a resumed run makes
// from it, and, for the states an interrupted run can leave, the run that
// resumes from them.
//
// Input: a mode byte, then
//   mode 0: journal text, then what the unanswered pending lines' files
//           hold; journalLines, journalWellFormed, journalResumable,
//           unansweredPendingFiles and decideResume are checked against each
//           other and against the rules of tavo-store(5);
//   mode 1: the choices that make up an interrupted run's state of a small
//           store (how many groups have their pending line, the batches, the
//           done lines written, the files renamed in, a last line cut
//           short, the temporaries left behind, config renamed or not);
//           convert, run on it, must end as one run left the store;
//   mode 2: journal text that some run could not have left: convert must
//           refuse it and change nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/endian.h"
#include "store/store.h"
#include "test_support/child.h"
#include "tools/convert/journal.h"

Store store;

namespace {

namespace fs = std::filesystem;
using testsupport::hex;
using testsupport::readFile;

const std::string CONVERT = TAVO_CONVERT_PROGRAM;
const std::string REHIST = TAVO_REHIST_PROGRAM;

constexpr size_t MAX_TEMPS = 4;

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> w;
  size_t i = 0;
  for (;;) {
    const size_t j = line.find(' ', i);
    w.push_back(line.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) return w;
    i = j + 1;
  }
}

std::string hex16(uint64_t v) {
  char t[17];
  std::snprintf(t, sizeof t, "%016llx", static_cast<unsigned long long>(v));
  return t;
}

std::string le32(uint32_t v) {
  uint8_t b[4];
  platform::encode32(b, v);
  return std::string(reinterpret_cast<const char*>(b), 4);
}

// ---- mode 0 ------------------------------------------------------------

void checkReader(fuzz::Input& in) {
  const std::string text(in.take(in.u16()));
  const std::vector<std::string> lines = journalLines(text);
  std::string joined;
  for (const std::string& l : lines) {
    FUZZ_CHECK(l.find('\n') == std::string::npos, hex(l));
    joined += l + "\n";
  }
  // The journal ends at its first NUL byte, which a power loss leaves; what
  // follows the last line feed before it is a line cut short, not a line.
  // The whole lines after the zeros must be what one write holds, done
  // lines then pending lines; otherwise the lines end with a NUL line.
  const size_t nul = text.find('\0');
  const std::string kept = text.substr(0, nul);
  const size_t lastFeed = kept.rfind('\n');
  std::string expected = kept.substr(0, lastFeed == std::string::npos ? 0 : lastFeed + 1);
  if (nul != std::string::npos) {
    std::string kinds;  // d, p or x for each whole line after the zeros
    size_t at = text.find('\n', nul);
    while (at != std::string::npos) {
      const size_t end = text.find('\n', at + 1);
      if (end == std::string::npos) break;
      const std::string line = text.substr(at + 1, end - at - 1);
      if (line.find('\0') == std::string::npos)
        kinds += line.rfind("done ", 0) == 0 ? 'd' : line.rfind("pending ", 0) == 0 ? 'p' : 'x';
      at = end;
    }
    const size_t firstPending = kinds.find('p');
    const bool oneWrite = kinds.find('x') == std::string::npos &&
                          (firstPending == std::string::npos || kinds.find('d', firstPending) == std::string::npos);
    if (!oneWrite) expected += std::string(1, '\0') + "\n";
  }
  FUZZ_CHECK(joined == expected, "lines");
  FUZZ_CHECK(journalLines(text + "pending x") == lines, "a cut-short line counted");
  FUZZ_CHECK(journalLines(kept + std::string(1, '\0') + "done x\n") ==
                 journalLines(kept + std::string(1, '\0')),
             "one write's done line after a NUL counted");

  const bool wellFormed = journalWellFormed(lines);
  std::vector<FileNow> now;
  const std::vector<std::string> unanswered = unansweredPendingFiles(lines);
  // What the files hold: mostly what their lines say, or not.
  std::vector<std::string> pendingWords;
  for (const std::string& l : lines)
    if (l.rfind("pending ", 0) == 0) pendingWords.push_back(l);
  for (size_t i = 0; i < unanswered.size() && !in.empty(); ++i) {
    const uint8_t how = in.byte();
    FileNow f;
    f.exists = (how & 1) != 0;
    f.size = how >> 1;
    f.hash = in.u16();
    now.push_back(f);
  }
  const std::optional<std::vector<PendingDecision>> decisions = decideResume(lines, now);
  FUZZ_CHECK(decisions.has_value() == wellFormed, "decideResume and journalWellFormed disagree");
  // A name reached through a link: no run names one, and the journal is
  // refused. Here the names with an L in them are.
  const LinkedName linked = [](const std::string& file) { return file.find('L') != std::string::npos; };
  bool namesALink = false;
  for (size_t i = 1; wellFormed && i < lines.size(); ++i) {
    const std::vector<std::string> w = words(lines[i]);
    if ((w[0] == "pending" || w[0] == "done") && w.size() > 1 && linked(w[1])) namesALink = true;
  }
  FUZZ_CHECK(journalResumable(lines, linked) == (wellFormed && !namesALink), "journalResumable");
  FUZZ_CHECK(decideResume(lines, now, linked).has_value() == (wellFormed && !namesALink), "decideResume with links");
  if (!wellFormed) return;

  FUZZ_CHECK(lines.empty() || lines[0] == JOURNAL_HEADER, "a well-formed journal without its header");
  size_t pendings = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::vector<std::string> w = words(lines[i]);
    if (i == 0) continue;
    if (w[0] == "pending") {
      FUZZ_CHECK(w.size() == 4 && !w[1].empty(), lines[i]);
      ++pendings;
    } else if (w[0] == "done") {
      FUZZ_CHECK(w.size() == 2, lines[i]);
    } else {
      FUZZ_CHECK(lines[i] == "complete" && i + 1 == lines.size(), "an unknown line passed: " + hex(lines[i]));
      FUZZ_CHECK(unanswered.empty(), "complete with pending lines unanswered");
    }
  }
  FUZZ_CHECK(decisions->size() == pendings, "one decision per pending line");
  size_t next = 0;
  for (const PendingDecision& d : *decisions) {
    const std::vector<std::string> w = words(d.line);
    FUZZ_CHECK(w.size() == 4 && w[0] == "pending" && w[1] == d.file, d.line);
    if (d.resume == Resume::SKIP) continue;
    FUZZ_CHECK(next < unanswered.size() && unanswered[next] == d.file, "the unanswered files in order");
    const FileNow f = next < now.size() ? now[next] : FileNow();
    const bool isNew = f.exists && hex16(f.size) == w[2] && hex16(f.hash) == w[3];
    FUZZ_CHECK((d.resume == Resume::ROLL_FORWARD) == isNew, d.line);
    ++next;
  }
  FUZZ_CHECK(next == unanswered.size(), "an unanswered file without its decision");

  // The last line a run writes: allowed only once every file is answered.
  if (!lines.empty() && lines.back() != "complete") {
    std::vector<std::string> done = lines;
    done.push_back("complete");
    FUZZ_CHECK(journalWellFormed(done) == unanswered.empty(), "complete after this journal");
  }
}

// ---- the store of modes 1 and 2 ------------------------------------------

struct Group {
  std::string file;
  std::string oldBytes, newBytes;
  std::string pending;   // its pending line in the run left alone
  std::string messages;  // what converting it says on standard error
};

// A small store of the earlier release, indexed, and what one run makes of
// it; made once.
struct Stores {
  std::string pristine = fuzz::ScratchDir::file("pristine");
  std::string reference = fuzz::ScratchDir::file("reference");
  std::string work = fuzz::ScratchDir::file("work");
  std::vector<Group> groups;
  std::map<std::string, std::string> converted;  // the reference, file by file
  std::string out;                               // its progress lines

  Stores() {
    std::error_code ec;
    for (const std::string& d : {pristine, reference, work}) fs::remove_all(d, ec);
    fs::create_directories(pristine + "/overview");
    fs::create_directories(pristine + "/news");
    std::string day;
    std::vector<std::string> ids;
    for (int i = 0; i < 8; ++i) {
      const std::string id = "a" + std::to_string(i) + "@x";
      const std::string text = "Message-ID: <" + id + ">\nDate: " + std::to_string(1 + i) +
                               " Jan 1995 10:00:00 +0100\nLines: " + std::to_string(i) + "\n\nbody\n";
      day += le32(static_cast<uint32_t>(text.size())) + text;
      ids.push_back(id);
    }
    fuzz::writeScratch(pristine + "/news/9000", day);
    const std::vector<std::vector<std::string>> records = {{ids[0], ids[1]}, {ids[2]}, {ids[3], ids[4], ids[5]},
                                                           {ids[6], "gone@x"}};
    std::string active;
    for (size_t g = 0; g < records.size(); ++g) {
      Group group;
      group.file = "g" + std::to_string(g) + ".0";
      group.oldBytes = le32(1) + le32(2);
      uint32_t n = 1;
      for (const std::string& id : records[g]) group.oldBytes += le32(n++) + '\0' + "subject\nauthor\n" + id + "\n\n";
      fuzz::writeScratch(pristine + "/overview/" + group.file, group.oldBytes);
      for (const std::string& id : records[g])
        if (id == "gone@x") group.messages += "<" + id + "> not found\n";
      active += "group." + std::to_string(g) + " " + group.file + " 7\n";
      groups.push_back(group);
    }
    fuzz::writeScratch(pristine + "/active", active);
    fuzz::writeScratch(pristine + "/config", "user=someone\n");
    const testsupport::RunResult indexed = testsupport::run(REHIST, {}, {{"TAVO", pristine}}, {"TMP"});
    FUZZ_CHECK(indexed.status == 0, indexed.err);

    fs::copy(pristine, reference, fs::copy_options::recursive);
    const testsupport::RunResult r = testsupport::run(CONVERT, {}, {{"TAVO", reference}}, {"TMP"});
    FUZZ_CHECK(r.status == 0, r.err);
    out = r.out;
    converted = testsupport::contents(reference);
    for (const std::string& line : journalLines(readFile(reference + "/" + JOURNAL_NAME))) {
      const std::vector<std::string> w = words(line);
      for (Group& g : groups)
        if (w.size() == 4 && w[0] == "pending" && w[1] == g.file) g.pending = line;
    }
    for (Group& g : groups) {
      g.newBytes = readFile(reference + "/overview/" + g.file);
      FUZZ_CHECK(!g.pending.empty(), g.file);
    }
  }

  // The pristine store afresh in `work`.
  void startWork() const {
    std::error_code ec;
    fs::remove_all(work, ec);
    fs::copy(pristine, work, fs::copy_options::recursive);
  }
  std::string journal() const { return work + "/" + JOURNAL_NAME; }
};

const Stores& stores() {
  static const Stores s;
  return s;
}

std::string differences(const std::map<std::string, std::string>& got, const std::map<std::string, std::string>& want) {
  std::string text;
  for (const auto& [name, bytes] : want) {
    auto it = got.find(name);
    if (it == got.end()) text += " missing " + name;
    else if (it->second != bytes) text += " differs " + name;
  }
  for (const auto& [name, bytes] : got)
    if (!want.count(name)) text += " extra " + name;
  return text;
}

// ---- mode 1 ------------------------------------------------------------

std::string tempName(size_t i) {
  if (i == 0) return "convert.tmp";
  return "convert.t0" + std::to_string(i);
}

void checkResume(fuzz::Input& in) {
  const Stores& s = stores();
  const size_t groups = s.groups.size();
  s.startWork();

  // Groups 0..k-1 have their pending lines, in batches; the last batch
  // has d of its done lines.
  const size_t k = in.byte() % (groups + 1);
  std::vector<size_t> batchStart;
  for (size_t g = 0; g < k; ++g)
    if (g == 0 || (in.byte() & 1)) batchStart.push_back(g);
  const size_t last = batchStart.empty() ? 0 : batchStart.back();
  const size_t lastSize = k - last;
  const size_t answered = lastSize == 0 ? 0 : in.byte() % (lastSize + 1);
  const uint8_t flags = in.byte();
  const bool header = k > 0 || (flags & 1);
  // The line that would have come next, cut short by the interruption: a
  // done line of the last batch, or the pending line of the next group.
  std::string next;
  if (answered < lastSize) next = doneLine(s.groups[last + answered].file);
  else if (k < groups) next = s.groups[k].pending;
  const bool cut = header && !next.empty() && (flags & 2);
  // A done line written means every file of its batch was renamed first.
  const bool allRenamed = answered > 0 || (cut && answered < lastSize);

  std::string journal;
  if (header) journal = std::string(JOURNAL_HEADER) + "\n";
  for (size_t b = 0; b < batchStart.size(); ++b) {
    const size_t from = batchStart[b];
    const size_t to = b + 1 < batchStart.size() ? batchStart[b + 1] : k;
    for (size_t g = from; g < to; ++g) journal += s.groups[g].pending + "\n";
    const size_t doneCount = b + 1 < batchStart.size() ? to - from : answered;
    for (size_t g = from; g < from + doneCount; ++g) journal += doneLine(s.groups[g].file) + "\n";
  }
  if (cut) journal += next.substr(0, 1 + in.byte() % (next.size() - 1));
  if (header || (flags & 4)) fuzz::writeScratch(s.journal(), journal);
  else return;  // no journal: a first run, not a resumed one

  // The groups whose old file is still there are converted by the run.
  std::string messages;
  for (size_t g = 0; g < groups; ++g) {
    const bool renamed = g < last || (g < k && (allRenamed || (in.byte() & 1)));
    if (renamed) fuzz::writeScratch(s.work + "/overview/" + s.groups[g].file, s.groups[g].newBytes);
    else messages += s.groups[g].messages;
  }
  // config goes once the journal's header is written, before any group.
  if (header && (k > 0 || (flags & 8))) fs::rename(s.work + "/config", s.work + "/global");
  // The temporaries a run leaves: complete or cut-short new files, or what
  // a crash left in one it was writing.
  for (size_t t = 0; t < MAX_TEMPS; ++t) {
    const uint8_t what = in.byte();
    const std::string& bytes = s.groups[what / 4 % groups].newBytes;
    switch (what % 4) {
      case 1: fuzz::writeScratch(s.work + "/overview/" + tempName(t), bytes); break;
      case 2: fuzz::writeScratch(s.work + "/overview/" + tempName(t), bytes.substr(0, in.byte() % bytes.size())); break;
      case 3: fuzz::writeScratch(s.work + "/overview/" + tempName(t), in.take(in.byte())); break;
      default: break;
    }
  }

  const testsupport::RunResult r = testsupport::run(CONVERT, {}, {{"TAVO", s.work}}, {"TMP"});
  FUZZ_CHECK(r.status == 0, std::to_string(r.status) + ": " + r.err + "journal:\n" + journal);
  FUZZ_CHECK(r.err == "resuming the conversion that " + s.journal() + " records\n" + messages, r.err);
  FUZZ_CHECK(r.out == s.out, r.out);
  const std::string diff = differences(testsupport::contents(s.work), s.converted);
  FUZZ_CHECK(diff.empty(), diff + "; journal:\n" + journal);
}

// ---- mode 2 ------------------------------------------------------------

void checkRefusal(fuzz::Input& in) {
  const std::string text(in.rest());
  if (journalWellFormed(journalLines(text))) return;
  const Stores& s = stores();
  s.startWork();
  fuzz::writeScratch(s.journal(), text);
  const std::map<std::string, std::string> before = testsupport::contents(s.work);
  const testsupport::RunResult r = testsupport::run(CONVERT, {}, {{"TAVO", s.work}}, {"TMP"});
  FUZZ_CHECK(r.status == 255, std::to_string(r.status) + ": " + r.err);
  FUZZ_CHECK(r.err == s.journal() + ": damaged journal; nothing converted\n", r.err);
  FUZZ_CHECK(r.out.empty(), r.out);
  const std::string diff = differences(testsupport::contents(s.work), before);
  FUZZ_CHECK(diff.empty(), diff);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  store.home = fuzz::ScratchDir::path().c_str();
  fuzz::Input in(data, size);
  switch (in.byte() % 3) {
    case 0: checkReader(in); break;
    case 1: checkResume(in); break;
    default: checkRefusal(in); break;
  }
  return 0;
}
