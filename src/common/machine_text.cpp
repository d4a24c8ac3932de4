/*
 * Cuts the text of /proc and cgroup files into numbers and paths. The line-based parsers consume a
 * view: nextLine() takes a line off the front, nextField() a column, so the order of the calls
 * decides which column is read. Numbers pass through parseNumber(), which refuses partly numeric
 * text, so a damaged value becomes nullopt instead of a wrong limit. A group path and a
 * cgroupMount, parsed separately, meet in cgroupDirectory(), which yields the directory to read.
 * No state is kept between calls.
 */
#include "common/machine_text.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>

#include "common/paths.h"

namespace printprep {
namespace {

// v1 writes "no limit" as the largest page-aligned signed 64-bit value
// (9223372036854771712 on 4 KiB pages); anything from 2^62 up is taken as
// such a stand-in rather than as memory that could exist.
constexpr uint64_t kNoLimitFloor = uint64_t{1} << 62;

// "\n" counts as blank, so nextField() and trim() also swallow the newline that ends a one-line
// file.
constexpr std::string_view kSpace = " \t\n\r";

std::string_view trim(std::string_view s) {
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// The next run of non-blank characters from *rest, which is advanced past it.
std::string_view nextField(std::string_view* rest) {
  const size_t first = rest->find_first_not_of(kSpace);
  // At the end of the text the field is empty, which parseNumber() refuses and parseCgroupMount()
  // takes as the end of its line.
  if (first == std::string_view::npos) {
    *rest = {};
    return {};
  }
  const size_t end = rest->find_first_of(kSpace, first);
  const std::string_view field = rest->substr(first, end == std::string_view::npos ? end : end - first);
  *rest = end == std::string_view::npos ? std::string_view{} : rest->substr(end);
  return field;
}

// The next line of *rest without its "\n"; *rest is advanced past it.
std::string_view nextLine(std::string_view* rest) {
  const size_t end = rest->find('\n');
  // Without a newline, end is npos and the whole remainder is the last line. A blank line also
  // comes back empty, so callers loop on the remaining text, not on the line.
  const std::string_view line = rest->substr(0, end);
  *rest = end == std::string_view::npos ? std::string_view{} : rest->substr(end + 1);
  return line;
}

// Decimal digits only: no sign, no blanks, no trailing text.
template <typename T>
std::optional<T> parseNumber(std::string_view s) {
  T value{};
  const char* end = s.data() + s.size();
  const auto [ptr, ec] = std::from_chars(s.data(), end, value);
  // Overflow sets ec and trailing text leaves ptr short of end. For a signed T, std::from_chars
  // also takes a leading '-', so "-1" parses there.
  if (s.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// ceil(quota / period) as a CPU count.
std::optional<unsigned> wholeCpus(uint64_t quota, uint64_t period) {
  if (quota == 0 || period == 0) return std::nullopt;
  // 50000 / 100000 is 0 with a remainder, giving 1 CPU. Adding the remainder separately avoids the
  // overflow that quota + period - 1 could cause.
  const uint64_t cpus = quota / period + (quota % period != 0 ? 1 : 0);
  return static_cast<unsigned>(std::min<uint64_t>(cpus, UINT_MAX));
}

// True when list, a comma-separated list, holds item.
bool listHolds(std::string_view list, std::string_view item) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    // Whole items are compared, so "cpu" does not match "cpuacct".
    if (list.substr(0, comma) == item) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// mountinfo writes blanks, newlines and backslashes in paths as "\ooo".
std::string unescapeMountPath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs three more characters after the backslash; a shorter or non-octal one is
    // copied as it stands. "\040" gives 4 << 3 = 32, a blank.
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string_view digits = s.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>(((digits[0] - '0') << 6) | ((digits[1] - '0') << 3) | (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

std::optional<uint64_t> parseMemAvailable(std::string_view meminfo) {
  constexpr std::string_view kKey = "MemAvailable:";
  while (!meminfo.empty()) {
    std::string_view line = nextLine(&meminfo);
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    const std::optional<uint64_t> kib = parseNumber<uint64_t>(nextField(&line));
    // The operands consume the line from left to right: number, unit, then nothing more. The last
    // test keeps the multiplication by 1024 from wrapping.
    if (!kib || nextField(&line) != "kB" || !trim(line).empty() || *kib > UINT64_MAX / 1024) return std::nullopt;
    return *kib * 1024;
  }
  return std::nullopt;
}

std::optional<unsigned> parseCgroupV2CpuMax(std::string_view cpuMax) {
  const std::string_view quotaText = nextField(&cpuMax);
  const std::optional<uint64_t> period = parseNumber<uint64_t>(nextField(&cpuMax));
  if (!period || !trim(cpuMax).empty() || quotaText == "max") return std::nullopt;
  const std::optional<uint64_t> quota = parseNumber<uint64_t>(quotaText);
  if (!quota) return std::nullopt;
  return wholeCpus(*quota, *period);
}

std::optional<unsigned> parseCgroupV1CpuQuota(std::string_view quota, std::string_view period) {
  const std::optional<int64_t> q = parseNumber<int64_t>(trim(quota));
  const std::optional<uint64_t> p = parseNumber<uint64_t>(trim(period));
  if (!q || !p || *q <= 0) return std::nullopt;  // -1: no quota
  return wholeCpus(static_cast<uint64_t>(*q), *p);
}

std::optional<uint64_t> parseCgroupMemoryLimit(std::string_view text) {
  const std::optional<uint64_t> limit = parseNumber<uint64_t>(trim(text));
  // A limit of 0 is a real limit and is returned as 0, unlike nullopt.
  if (!limit || *limit >= kNoLimitFloor) return std::nullopt;  // "max" fails to parse
  return limit;
}

std::optional<uint64_t> parseByteCount(std::string_view text) { return parseNumber<uint64_t>(trim(text)); }

std::optional<uint64_t> parseMemoryStat(std::string_view memoryStat, std::string_view key) {
  while (!memoryStat.empty()) {
    std::string_view line = nextLine(&memoryStat);
    // The whole key must match: "inactive_file" does not pick up the "total_inactive_file" line.
    if (nextField(&line) != key) continue;
    return parseNumber<uint64_t>(trim(line));
  }
  return std::nullopt;
}

std::optional<std::string> parseCgroupV2Path(std::string_view procSelfCgroup) {
  while (!procSelfCgroup.empty()) {
    const std::string_view line = nextLine(&procSelfCgroup);
    // The prefix is four characters but only three are cut, so the path keeps its leading '/'.
    if (line.starts_with("0::/")) return std::string(line.substr(3));
  }
  return std::nullopt;
}

std::optional<std::string> parseCgroupV1Path(std::string_view procSelfCgroup, std::string_view controller) {
  while (!procSelfCgroup.empty()) {
    const std::string_view line = nextLine(&procSelfCgroup);
    // "ID:CONTROLLERS:PATH"; the path may itself hold ':'.
    const size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    const size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    // A v2 line "0::/path" has an empty controller list, so it never matches here.
    if (listHolds(controllers, controller) && path.starts_with('/')) return std::string(path);
  }
  return std::nullopt;
}

std::optional<cgroupMount> parseCgroupMount(std::string_view mountinfo, std::string_view controller) {
  while (!mountinfo.empty()) {
    std::string_view line = nextLine(&mountinfo);
    // "ID PARENT MAJOR:MINOR ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPEROPTIONS"
    std::string_view field;
    for (int i = 0; i < 3; ++i) field = nextField(&line);
    const std::string_view root = nextField(&line);
    const std::string_view mountPoint = nextField(&line);
    nextField(&line);  // mount options
    // The number of optional fields varies and may be zero, so only the "-" shows where the type
    // follows. An empty field stops the loop on a line cut short, which is then skipped below.
    do {
      field = nextField(&line);
    } while (!field.empty() && field != "-");
    const std::string_view type = nextField(&line);
    nextField(&line);  // source
    const std::string_view superOptions = nextField(&line);
    if (root.empty() || mountPoint.empty() || field != "-") continue;
    const bool wanted =
        controller.empty() ? type == "cgroup2" : type == "cgroup" && listHolds(superOptions, controller);
    // Unescaping waits until the fields are split, as a decoded blank would otherwise break a path
    // in two.
    if (wanted) return cgroupMount{unescapeMountPath(root), unescapeMountPath(mountPoint)};
  }
  return std::nullopt;
}

std::string cgroupDirectory(const cgroupMount& mount, std::string_view cgroupPath) {
  const std::string root = pathClean(mount.root);
  const std::string path = pathClean(cgroupPath);
  if (root == "/") return pathJoin({mount.mountPoint, path});
  if (path == root) return pathClean(mount.mountPoint);
  // With root "/docker/a", the path "/docker/a/b" leaves "/b" to join to the mount point, while
  // "/docker/ab" fails the '/' test. Equality was handled above, so path is longer than root and
  // the index is in range.
  if (path.starts_with(root) && path[root.size()] == '/') {
    return pathJoin({mount.mountPoint, std::string_view(path).substr(root.size())});
  }
  return pathClean(mount.mountPoint);
}

std::optional<statmPages> parseStatm(std::string_view statm) {
  // "size resident shared text lib data dt"
  std::optional<uint64_t> fields[6];
  for (auto& f : fields) {
    f = parseNumber<uint64_t>(nextField(&statm));
    // One bad or missing field among the first six rejects the whole text, so both dereferences
    // below hold a value.
    if (!f) return std::nullopt;
  }
  return statmPages{*fields[0], *fields[5]};
}

}  // namespace printprep
