// storegen: writes a sample store in the earlier release's layout.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/storegen/storegen.h"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: storegen [--seed N] [--articles N] [--groups N] [--days N] [--first-day N]\n"
               "                [--body BYTES | --real-sizes] [--missing FRACTION] [--upper] [--dos] [--no-config]\n"
               "                [--cut prefix|body] [--stray] [--bad-ids] [--odd-overviews] [--extras]\n"
               "                [--manifest FILE] [--quiet] DIR\n");
}

bool parseNumber(const char* text, uint64_t* value) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return false;
  *value = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  storegen::GenOptions options;
  std::string manifestPath, dir;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto number = [&](uint64_t max) -> uint64_t {
      uint64_t v = 0;
      if (i + 1 >= argc || !parseNumber(argv[i + 1], &v) || v > max) {
        std::fprintf(stderr, "storegen: %s needs a number up to %llu\n", arg.c_str(),
                     static_cast<unsigned long long>(max));
        std::exit(2);
      }
      ++i;
      return v;
    };
    if (arg == "--seed") {
      options.seed = number(UINT64_MAX);
    } else if (arg == "--articles") {
      options.articles = static_cast<uint32_t>(number(20000000));
    } else if (arg == "--groups") {
      options.groups = static_cast<uint32_t>(number(30000));
    } else if (arg == "--days") {
      options.days = static_cast<uint32_t>(number(20000));
    } else if (arg == "--first-day") {
      options.firstDay = static_cast<uint32_t>(number(24000));
    } else if (arg == "--body") {
      options.averageBodyBytes = static_cast<uint32_t>(number(1000000));
    } else if (arg == "--real-sizes") {
      options.realSizes = true;
    } else if (arg == "--missing" && i + 1 < argc) {
      options.missingFraction = std::strtod(argv[++i], nullptr);
    } else if (arg == "--upper") {
      options.upperCaseNames = true;
    } else if (arg == "--dos") {
      options.dosLineEnds = true;
    } else if (arg == "--no-config") {
      options.writeConfig = false;
    } else if (arg == "--cut" && i + 1 < argc) {
      const std::string mode = argv[++i];
      if (mode == "prefix") {
        options.cutDayFile = storegen::CutMode::IN_PREFIX;
      } else if (mode == "body") {
        options.cutDayFile = storegen::CutMode::IN_BODY;
      } else {
        usage();
        return 2;
      }
    } else if (arg == "--stray") {
      options.strayNewsEntries = true;
    } else if (arg == "--bad-ids") {
      options.badMessageIds = true;
    } else if (arg == "--odd-overviews") {
      options.oddOverviews = true;
    } else if (arg == "--extras") {
      options.cutDayFile = storegen::CutMode::IN_PREFIX;
      options.strayNewsEntries = true;
      options.badMessageIds = true;
      options.oddOverviews = true;
    } else if (arg == "--manifest" && i + 1 < argc) {
      manifestPath = argv[++i];
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (!arg.empty() && arg[0] != '-' && dir.empty()) {
      dir = arg;
    } else {
      usage();
      return 2;
    }
  }
  if (dir.empty()) {
    usage();
    return 2;
  }

  storegen::Manifest manifest;
  std::string error;
  const auto started = std::chrono::steady_clock::now();
  if (!storegen::generateStore(options, dir, &manifest, &error)) {
    std::fprintf(stderr, "storegen: %s\n", error.c_str());
    return 1;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!manifestPath.empty() && !storegen::writeManifest(manifest, manifestPath, &error)) {
    std::fprintf(stderr, "storegen: %s\n", error.c_str());
    return 1;
  }
  if (!quiet) {
    size_t records = 0;
    for (const auto& g : manifest.groups) records += g.records.size();
    std::printf("%zu articles in %zu day files (%llu bytes), %zu groups, %zu overview records: "
                "%.2f s, %.0f articles/s\n",
                manifest.articles.size(), manifest.dayFiles.size(),
                static_cast<unsigned long long>(manifest.spoolBytes), manifest.groups.size(),
                records, seconds, seconds > 0 ? manifest.articles.size() / seconds : 0.0);
  }
  return 0;
}
