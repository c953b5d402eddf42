/*
 * Converts between system-clock times and RFC 3339 text. Writing uses the machine's local zone and
 * its offset, while reading accepts any offset and subtracts it, so both directions agree on the
 * instant. The zero time point stands for "no time" and has a fixed text of its own.
 */
#include "util/timefmt.h"

#include <charconv>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

namespace qel::util {

std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
  // The Unix epoch itself equals the zero time point, so it is written this way too.
  if (t == std::chrono::system_clock::time_point{}) return "0001-01-01T00:00:00Z";
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  // The cast rounds towards zero, which for times before 1970 lands after t. A quarter second
  // before the epoch becomes second -1 plus 750000000 ns, so the fraction stays positive and
  // prints as ".75".
  if (secs > t) secs -= seconds(1);
  auto nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos) {
    std::string frac = fmt::format("{:09}", nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // From seconds to whole minutes: 19800 gives 330, printed as "+05:30".
  off = std::labs(off) / 60;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 60, off % 60);
}

Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(fmt::format("bad time: {}", s)); };
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    auto [p, ec] = std::from_chars(s.data() + pos, s.data() + pos + len, out);
    return ec == std::errc() && p == s.data() + pos + len;
  };
  int y, mo, d, h, mi, sec;
  // The shortest valid text, "2024-03-05T07:08:09Z", has 20 characters, so the fixed positions
  // below can be read without further length checks.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':')
    return bad();
  if (!num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) || !num(17, 2, sec))
    return bad();
  size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return bad();
    // Digits past the ninth are dropped and short fractions padded on the right: ".5" becomes
    // 500000000 ns.
    std::string frac(s.substr(start, std::min<size_t>(pos - start, 9)));
    frac.resize(9, '0');
    nanos = std::stoll(frac);
  }
  if (pos >= s.size()) return bad();
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (pos + 6 != s.size() || s[pos + 3] != ':' || !num(pos + 1, 2, oh) || !num(pos + 4, 2, om)) return bad();
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return bad();
  // The zero time and anything before the clock's range read as absent.
  if (y < 1700) return std::chrono::system_clock::time_point{};
  using namespace std::chrono;
  auto days = sys_days(year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)});
  auto tp = time_point_cast<system_clock::duration>(days) + hours(h) + minutes(mi) + seconds(sec) -
            seconds(offset) + duration_cast<system_clock::duration>(nanoseconds(nanos));
  return tp;
}

}  // namespace qel::util
