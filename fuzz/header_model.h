// An independent model of the header lookup over bytes held in memory, used
// as the oracle of the header and day-file targets. It follows the rules of
// the line reads (at most 511 bytes, ending after a line feed) and treats
// every text the way a C string is treated: it ends at its first NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fuzz {

// fgets(buffer, 512): nullopt when no byte is left.
inline std::optional<std::string_view> modelGetLine(std::string_view bytes, size_t& pos) {
  if (pos >= bytes.size()) return std::nullopt;
  size_t end = pos;
  while (end < bytes.size() && end - pos < 511) {
    if (bytes[end++] == '\n') break;
  }
  std::string_view line = bytes.substr(pos, end - pos);
  pos = end;
  return line;
}

// The line as a C string, cut at its first line feed.
inline std::string_view modelCut(std::string_view line) {
  size_t nul = line.find('\0');
  if (nul != std::string_view::npos) line = line.substr(0, nul);
  size_t lf = line.find('\n');
  if (lf != std::string_view::npos) line = line.substr(0, lf);
  return line;
}

inline char modelFold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool modelMatch(std::string_view line, std::string_view name) {
  auto at = [&](size_t i) { return i < line.size() ? line[i] : '\0'; };
  for (size_t i = 0; i < name.size(); ++i)
    if (modelFold(at(i)) != modelFold(name[i])) return false;
  return at(name.size()) == ':' && (at(name.size() + 1) == ' ' || at(name.size() + 1) == '\t');
}

inline std::optional<std::string> modelFindHeader(std::string_view bytes, size_t start,
                                                  std::string_view name) {
  size_t pos = start;
  std::optional<std::string_view> line;
  for (;;) {
    line = modelGetLine(bytes, pos);
    if (!line || (*line)[0] == '\n') return std::nullopt;
    if (modelMatch(*line, name)) break;
  }
  std::string_view first = modelCut(*line);
  size_t v = name.size() + 2;
  while (v < first.size() && (first[v] == ' ' || first[v] == '\t')) ++v;
  std::string value(v < first.size() ? first.substr(v) : std::string_view());
  for (;;) {
    line = modelGetLine(bytes, pos);
    if (!line || ((*line)[0] != ' ' && (*line)[0] != '\t')) return value;
    value += '\n';
    value += modelCut(*line);
  }
}

}  // namespace fuzz
