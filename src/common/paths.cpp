/*
 * Rewrites paths purely as text, building the result element by element. pathJoin and pathDir only
 * assemble or cut the text, then leave the normalising to pathClean under the caller's dotDot
 * rule. pathBase works on its own and returns a final ".." as it stands.
 */
#include "common/paths.h"

namespace printprep {

std::string pathClean(std::string_view path, dotDot rule) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  // Length of out that a ".." may not remove: the root, or the leading run
  // of ".." elements of a relative path.
  size_t floor = out.size();
  size_t i = 0;
  const size_t n = path.size();
  while (i < n) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < n && path[end] != '/') ++end;
    const std::string_view element = path.substr(i, end - i);
    i = end;
    if (element == ".") continue;
    if (element == ".." && rule == dotDot::lexical) {
      // For "a/../../b" the first ".." empties out, the second is kept and raises floor to 2, and
      // "b" then gives "../b".
      if (out.size() > floor) {
        // Drop the last element and the "/" before it.
        size_t cut = out.size();
        while (cut > floor && out[cut - 1] != '/') --cut;
        // "a/b" is cut to "a/" and then "a"; for "/a" the loop already stops at floor 1, so the
        // root stays.
        if (cut > floor) --cut;  // the separator, unless it is the root
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        floor = out.size();
      }
      continue;
    }
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out += element;
  }
  if (out.empty()) return ".";
  return out;
}

std::string pathJoin(std::initializer_list<std::string_view> elements, dotDot rule) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    // Skipped empty elements add no separator, so "" and "a" join to "a", not to the rooted "/a".
    if (any) joined.push_back('/');
    joined += e;
    any = true;
  }
  if (!any) return "";
  return pathClean(joined, rule);
}

std::string pathDir(std::string_view path, dotDot rule) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/a" gives "/"; an empty prefix would become ".".
  return pathClean(path.substr(0, slash + 1), rule);
}

std::string pathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

}  // namespace printprep
