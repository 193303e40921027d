// The day files the export reads in place, cut short under its lock by a
// program that ignores locks: an article past the cut is a failed read of
// that article, never its bytes as zeros in the output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "common/text.h"
#include "store/store.h"
#include "test_support/files.h"
#include "test_support/scratch_dir.h"
#include "tools/export/articles.h"
#include "tools/export/output.h"

namespace {

using testsupport::le32;
using testsupport::readFile;

constexpr uint32_t DAY = 9000;

class CutShort : public testing::TestWithParam<Format> {};

TEST_P(CutShort, AnArticlePastTheCutIsAFailedReadAndNothingOfItIsWritten) {
  testsupport::ScratchDir dir;
  const std::string news = dir / "news";
  ASSERT_TRUE(testsupport::makeDirectory(news));
  // The first article fills two pages; the second runs from the third into
  // the fifth, and the file is cut after the third: its first bytes are
  // there, the rest is gone.
  const std::string first = "Message-ID: <a@x>\n\n" + std::string(9000, 'a') + "\n";
  const std::string second = "Message-ID: <b@x>\n\n" + std::string(8000, 'b') + "\n";
  const std::string day = news + "/" + std::to_string(DAY);
  ASSERT_TRUE(testsupport::writeFile(day, le32(static_cast<uint32_t>(first.size())) + first +
                                              le32(static_cast<uint32_t>(second.size())) + second));
  char* oldNews = store.newsDir;
  store.newsDir = copyText(news.c_str()).release();

  const std::string outPath = dir / "out";
  const int out = ::open(outPath.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(out, 0);
  {
    Output output;
    output.setDestination(out, "out");
    DayFiles days;
    ArticleWriter writer(GetParam(), days, output);
    const std::string a = "a@x", b = "b@x";
    const HistoryEntry atA{0, DAY * 86400u};
    const HistoryEntry atB{static_cast<int32_t>(4 + first.size()), DAY * 86400u};
    ASSERT_TRUE(writer.write("g", a, atA));
    output.flush();
    const std::string before = readFile(outPath);
    ASSERT_NE(before.find(first), std::string::npos);

    // Its lock still held, the file is cut inside the second article.
    ASSERT_EQ(::truncate(day.c_str(), 3 * 4096), 0);
    EXPECT_FALSE(writer.write("g", b, atB));
    output.flush();
    const std::string after = readFile(outPath);
    EXPECT_TRUE(after == before) << after.size() - before.size() << " bytes more, "
                                 << (after.find('\0') != std::string::npos ? "zeros among them" : "no zeros");
  }
  ::close(out);
  delete[] store.newsDir;
  store.newsDir = oldNews;
}

INSTANTIATE_TEST_SUITE_P(Formats, CutShort, testing::Values(Format::MBOX, Format::RNEWS),
                         [](const auto& info) { return info.param == Format::MBOX ? "Mbox" : "Rnews"; });

}  // namespace
