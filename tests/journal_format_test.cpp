// The bytes a later build must read as this one writes them: the journal's
// hash of a file, the journal and the converted overview file of one run.
// The expected values were computed once by another means than this code,
// a short Python program written from tavo-store(5) (kept in the comments
// below), and are literal here: a change to the hash or the layouts fails.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "test_support/child.h"
#include "test_support/files.h"
#include "test_support/journal_hashes.h"
#include "test_support/scratch_dir.h"
#include "test_support/tools.h"

namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::ScratchDir;

RunResult run(const std::string& program, const std::string& home) {
  return testsupport::run(program, {}, {{"TAVO", home}}, {"TMP"});
}

// Bytes from their hexadecimal digits; blanks and line feeds between them.
std::string fromHex(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0';) {
    if (*p == ' ' || *p == '\n') {
      ++p;
      continue;
    }
    unsigned byte = 0;
    std::sscanf(p, "%2x", &byte);
    out += static_cast<char>(byte);
    p += 2;
  }
  return out;
}

std::string hex64(uint64_t v) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

// A journal left with one pending line is settled from the file it names:
// with the size and hash of that file, it was put in place and is left as
// it is. With any other hash the file would be converted (from 8 bytes on)
// or, shorter, no conversion would be recorded for it.
TEST(JournalFormat, TheHashOfAFileOfEveryLengthIsTheOneTavoStoreDescribes) {
  for (const testsupport::KnownHash& h : testsupport::KNOWN_HASHES) {
    SCOPED_TRACE(h.size);
    ScratchDir dir;
    fs::create_directories(dir / "overview");
    ASSERT_TRUE(testsupport::writeFile(dir / "active", "g g.0 7 7\n"));
    const std::string bytes = testsupport::knownHashFile(h.size);
    ASSERT_TRUE(testsupport::writeFile(dir / "overview/g.0", bytes));
    const std::string pending = "pending g.0 " + hex64(h.size) + " " + hex64(h.hash) + "\n";
    ASSERT_TRUE(testsupport::writeFile(dir / "convert.jnl", "convert journal 1\n" + pending));
    const RunResult r = run(testsupport::CONVERT.program(), dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir / "convert.jnl"), "convert journal 1\n" + pending + "done g.0\ncomplete\n");
    EXPECT_TRUE(readFile(dir / "overview/g.0") == bytes);
  }
}

// One group of three records in the earlier layout: an article with Date
// and Lines, one with Lines only (two blanks before the number), one that
// is not in the spool; a second group without an overview file.
TEST(JournalFormat, AFixedStoreLeavesTheseBytes) {
  ScratchDir dir;
  fs::create_directories(dir / "overview");
  fs::create_directories(dir / "news");
  ASSERT_TRUE(testsupport::writeFile(dir / "active", "comp.test comptest.0 7 7\nmisc.none none.1 7\n"));
  ASSERT_TRUE(testsupport::writeFile(dir / "config", "settings\n"));
  const std::string a1 = "Message-ID: <a1@x>\nDate: Thu, 01 Jan 1998 00:00:00 +0100\nLines: 2\n\nline one\nline two\n";
  const std::string a2 = "Message-ID: <a2@x>\nLines:  7\n\nbody\n";
  ASSERT_TRUE(testsupport::writeFile(dir / "news/9990", testsupport::le32(static_cast<uint32_t>(a1.size())) + a1 +
                                        testsupport::le32(static_cast<uint32_t>(a2.size())) + a2));
  auto old = [](uint32_t n, char flag, const std::string& s, const std::string& a, const std::string& m,
                const std::string& refs) { return testsupport::le32(n) + flag + s + "\n" + a + "\n" + m + "\n" + refs + "\n"; };
  ASSERT_TRUE(testsupport::writeFile(dir / "overview/comptest.0", testsupport::le32(0x01020304) + testsupport::le32(0x05060708) +
                                                   old(1, '\0', "Hello", "A <a@x>", "a1@x", "") +
                                                   old(2, '\x81', "Re: Hello", "B <b@x>", "a2@x", "<a1@x>") +
                                                   old(3, '\0', "Gone", "C <c@x>", "gone@x", "")));
  ASSERT_EQ(run(testsupport::REHIST.program(), dir.path()).status, 0);
  const RunResult r = run(testsupport::CONVERT.program(), dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "converting comp.test\nconverting misc.none\n");

  // new(n, flag, s, a, date, m, r, size, lines) = le32(n) + s + b"\n" + a +
  // b"\n" + le32(date) + m + b"\n" + r + b"\n" + le32(size) + le16(lines) +
  // bytes([flag & 1]), after the header unchanged; the first article's date
  // is 883612800 - 3600, 1998-01-01 at zone +0100, the articles 85 and 35
  // bytes long.
  const std::string converted = fromHex(
      "04 03 02 01 08 07 06 05"
      " 01 00 00 00 48 65 6C 6C 6F 0A 41 20 3C 61 40 78 3E 0A 70 CE AA 34 61 31 40 78 0A 0A 55 00 00 00 02 00 00"
      " 02 00 00 00 52 65 3A 20 48 65 6C 6C 6F 0A 42 20 3C 62 40 78 3E 0A 00 00 00 00 61 32 40 78 0A 3C 61 31 40"
      " 78 3E 0A 23 00 00 00 07 00 01"
      " 03 00 00 00 47 6F 6E 65 0A 43 20 3C 63 40 78 3E 0A 00 00 00 00 67 6F 6E 65 40 78 0A 0A 00 00 00 00 00 00"
      " 00");
  EXPECT_EQ(testsupport::hex(readFile(dir / "overview/comptest.0")), testsupport::hex(converted));
  // digest(converted) and its length, 124.
  EXPECT_EQ(readFile(dir / "convert.jnl"),
            "convert journal 1\npending comptest.0 000000000000007c 5a304778fe138f23\ndone comptest.0\ncomplete\n");
  EXPECT_EQ(readFile(dir / "global"), "settings\n");
}

}  // namespace
