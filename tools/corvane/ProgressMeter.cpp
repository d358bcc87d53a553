// Drawing the transfer meter: when it is due, what its line says, how it ends.
#include "ProgressMeter.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <utility>

namespace corvanetool {

namespace {

using std::chrono::steady_clock;

// A transfer shorter than this never shows the meter.
constexpr auto kQuietStart = std::chrono::seconds(1);
// The line is redrawn at most this often, so a fast transfer does not spend
// its time writing to the terminal.
constexpr auto kRedrawInterval = std::chrono::milliseconds(250);

// The size units are binary: a "k" is 1024 bytes and an "M" is 1048576 bytes.
constexpr std::uint64_t kKilo = 1024;
constexpr std::uint64_t kMega = 1024 * kKilo;
constexpr std::uint64_t kGiga = 1024 * kMega;
constexpr std::uint64_t kTera = 1024 * kGiga;

// Output longer than 63 characters is cut to fit the buffer. A negative snprintf result is clamped
// to an empty string.
std::string Printed(const char* format, auto... values) {
  char text[64];
  const int length = std::snprintf(text, sizeof text, format, values...);
  return std::string(text, static_cast<size_t>(std::clamp(length, 0, int{sizeof text} - 1)));
}

// count/unit with one decimal, as "9.5" (the caller keeps it below 100).
std::string OneDecimal(std::uint64_t count, std::uint64_t unit, char suffix) {
  // The decimal is truncated, not rounded: 1572864 bytes with unit 1048576 give 15 tenths, shown
  // as " 1.5M".
  const std::uint64_t tenths = count * 10 / unit;
  return Printed("%2" PRIu64 ".%" PRIu64 "%c", tenths / 10, tenths % 10, suffix);
}

}  // namespace

// Each branch keeps the field five characters wide. 99999 prints as "99999", 100000 as "  97k",
// and 10240000 moves to the one-decimal form " 9.7M". Terabytes are capped at 9999.
std::string FormatMeterSize(std::uint64_t bytes) {
  if (bytes < 100000) return Printed("%5" PRIu64, bytes);
  if (bytes < 10000 * kKilo) return Printed("%4" PRIu64 "k", bytes / kKilo);
  if (bytes < 100 * kMega) return OneDecimal(bytes, kMega, 'M');
  if (bytes < 10000 * kMega) return Printed("%4" PRIu64 "M", bytes / kMega);
  if (bytes < 100 * kGiga) return OneDecimal(bytes, kGiga, 'G');
  if (bytes < 10000 * kGiga) return Printed("%4" PRIu64 "G", bytes / kGiga);
  return Printed("%4" PRIu64 "T", std::min<std::uint64_t>(bytes / kTera, 9999));
}

// Up to 99 hours the form is "H:MM:SS", so 3725 gives " 1:02:05". Beyond that it switches to days
// and hours: 100 hours give "  4d 04h", with days capped at 999.
std::string FormatMeterTime(std::uint64_t seconds) {
  const std::uint64_t hours = seconds / 3600;
  if (hours <= 99)
    return Printed("%2" PRIu64 ":%02" PRIu64 ":%02" PRIu64, hours, seconds / 60 % 60,
                   seconds % 60);
  return Printed("%3" PRIu64 "d %02" PRIu64 "h", std::min<std::uint64_t>(hours / 24, 999),
                 hours % 24);
}

// start_ is read from the clock at construction, so the one-second quiet period counts from when
// the meter is made.
ProgressMeter::ProgressMeter(std::FILE* out, bool out_is_terminal, Clock clock)
    : out_(out), enabled_(out != nullptr && out_is_terminal), clock_(std::move(clock)),
      start_(clock_()) {}

ProgressMeter ProgressMeter::OnStandardError(bool enabled) {
  return ProgressMeter(stderr, enabled && ::isatty(STDERR_FILENO) == 1);
}

// The destructor finishes a drawn line with a newline. After Finish or Erase, ended_ makes this
// call do nothing.
ProgressMeter::~ProgressMeter() { Finish(); }

void ProgressMeter::SetTotal(std::uint64_t total) {
  total_ = total;
  total_known_ = true;
}

// done_ is stored even when nothing is drawn, so a later Finish shows the latest count. Nothing is
// drawn during the first second. Once Shown() holds, redraws come at most every 250 ms.
void ProgressMeter::Update(std::uint64_t done) {
  done_ = done;
  if (!enabled_ || ended_) return;
  const auto now = clock_();
  if (now - start_ <= kQuietStart) return;
  if (Shown() && now - last_draw_ < kRedrawInterval) return;
  Draw(now);
}

// Finish redraws once with the final figures and then ends the line. If Shown() is false, nothing
// is written.
void ProgressMeter::Finish() {
  if (ended_) return;
  ended_ = true;
  if (!Shown()) return;
  Draw(clock_());
  std::fputc('\n', out_);
  std::fflush(out_);
}

void ProgressMeter::Erase() {
  if (ended_) return;
  ended_ = true;
  if (!Shown()) return;
  // The widest line drawn so far is overwritten with spaces, and the cursor goes back to column 0
  // so later output starts there.
  std::fprintf(out_, "\r%s\r", std::string(width_, ' ').c_str());
  std::fflush(out_);
}

void ProgressMeter::Draw(steady_clock::time_point now) {
  std::string line = Line(std::chrono::duration<double>(now - start_).count());
  // A shorter line than the last one must cover all of it.
  const size_t drawn = line.size();
  if (drawn < width_) line.append(width_ - drawn, ' ');
  std::fprintf(out_, "\r%s", line.c_str());
  std::fflush(out_);
  // width_ only grows, so later padding and Erase cover the widest line ever drawn.
  width_ = std::max(width_, drawn);
  last_draw_ = now;
}

std::string ProgressMeter::Line(double elapsed) const {
  // The rate is bytes per second over the whole elapsed time. It is 0 before any time has passed,
  // which leaves the time left as "--:--:--".
  const double rate = elapsed > 0 ? static_cast<double>(done_) / elapsed : 0;
  const std::string speed = FormatMeterSize(static_cast<std::uint64_t>(rate)) + "/s";
  const std::string spent = FormatMeterTime(static_cast<std::uint64_t>(elapsed));
  if (!total_known_) return "      " + FormatMeterSize(done_) + "  " + speed + "  " + spent + " spent";
  const std::uint64_t done = std::min(done_, total_);
  // done is capped at total_, and a zero total counts as 100%. Example: total 1000, done 250 and 2
  // s elapsed give 25%, a rate of 125/s and (750/125 + 0.5) = 6 s left.
  const std::uint64_t percent = total_ == 0 ? 100 : done * 100 / total_;
  std::string left = "--:--:--";
  if (done == total_) {
    left = FormatMeterTime(0);
  } else if (rate > 0) {
    left = FormatMeterTime(static_cast<std::uint64_t>(static_cast<double>(total_ - done) / rate + 0.5));
  }
  // The "of" part prints done_ uncapped, even where the percentage uses the capped value.
  return Printed("%3" PRIu64 "%% ", percent) + FormatMeterSize(done_) + " of " +
         FormatMeterSize(total_) + "  " + speed + "  " + spent + " spent  " + left + " left";
}

}  // namespace corvanetool
