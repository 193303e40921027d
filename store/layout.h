// Which record layout a store's overview files are in, as a reader of the
// store tells it without writing anything.
//
// A store of the earlier release has `config` and no `global`. convert
// renames the one to the other and records each file it rewrites in
// `convert.jnl`; once the journal ends with `complete`, every file is in the
// current layout. A store with `global` and no journal was never converted
// by us: it was made in the current layout. While a conversion is
// unfinished, the files with a `done` line are in the current layout and
// the rest in the earlier one.
#pragma once

#include <string>
#include <unordered_set>

enum class OverviewLayout { EARLIER, CURRENT };

class StoreLayout {
 public:
  // Reads `config`, `global` and `convert.jnl` under home. A journal that
  // cannot be read counts as an unfinished one that names no file.
  static StoreLayout detect(const char* home);
  // Every file in one layout, whatever the store says.
  static StoreLayout forced(OverviewLayout layout);

  // True when every overview file is in the current layout.
  bool current() const { return all_ == OverviewLayout::CURRENT; }
  // The layout of the overview file that `active` names so.
  OverviewLayout of(const char* overviewFile) const;

 private:
  OverviewLayout all_ = OverviewLayout::EARLIER;
  std::unordered_set<std::string> done_;  // by nameKey
};

// A name as the platform finds its file: letters in either case, either
// separator, and "." steps or doubled separators all make one name.
std::string nameKey(const std::string& name);
