#include "store/newsgroup.h"

Newsgroup::Newsgroup(const char* name, const char* overviewFile, uint16_t days1, uint16_t days2,
                     const char* option)
    : name(copyText(name)),
      overviewFile(copyText(overviewFile)),
      period1(static_cast<uint32_t>(days1) * SECONDS_PER_DAY),
      period2(static_cast<uint32_t>(days2) * SECONDS_PER_DAY),
      option(option && *option ? copyText(option) : nullptr) {}

Newsgroup::Newsgroup(const Newsgroup& other)
    : name(copyText(other.name.get())),
      overviewFile(copyText(other.overviewFile.get())),
      period1(other.period1),
      period2(other.period2),
      option(copyText(other.option.get())) {}

Newsgroup& Newsgroup::operator=(const Newsgroup& other) {
  if (this != &other) {
    name = copyText(other.name.get());
    overviewFile = copyText(other.overviewFile.get());
    period1 = other.period1;
    period2 = other.period2;
    option = copyText(other.option.get());
  }
  return *this;
}
