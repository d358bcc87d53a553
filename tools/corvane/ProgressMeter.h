// A one-line transfer meter for the command line, drawn on a terminal in curl's manner.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace corvanetool {

// Shows how far a transfer has come: the percentage and the total when the
// size is known, the bytes so far, the average rate, the time spent and the
// time left. Nothing is drawn unless the output is a terminal and the
// transfer has lasted over a second, so short transfers and redirected
// standard error stay clean. The line is redrawn in place ("\r") at most
// four times a second; Finish ends it with a newline, Erase wipes it so an
// error line can follow on a clean line.
//
// The meter writes to the FILE* it is given and never closes it. It is not
// thread-safe: the thread that moves the bytes calls it.
class ProgressMeter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // out: where the line goes (borrowed, must outlive the meter);
  // out_is_terminal: whether out is a terminal (nothing is drawn when
  // false); clock: the time source (the steady clock unless a test injects
  // one). The transfer is taken to begin now.
  ProgressMeter(std::FILE* out, bool out_is_terminal, Clock clock = std::chrono::steady_clock::now);
  // A meter on standard error, drawing only when standard error is a
  // terminal and enabled is true (false for -s, for instance).
  static ProgressMeter OnStandardError(bool enabled);

  ProgressMeter(const ProgressMeter&) = delete;
  ProgressMeter& operator=(const ProgressMeter&) = delete;
  // Ends a line still on the screen, as Finish does.
  ~ProgressMeter();

  // The size the transfer will reach, once known (a reply's Content-Length).
  void SetTotal(std::uint64_t total);
  // The bytes moved so far; redraws the line when the meter is due.
  void Update(std::uint64_t done);
  // The transfer ended: when the line was shown it is drawn a last time with
  // the final figures and ended with a newline. Later calls do nothing.
  void Finish();
  // The transfer failed: a line on the screen is wiped (no newline), so the
  // error message starts at the left margin. Later calls do nothing.
  void Erase();
  // True once the line has been drawn.
  bool Shown() const { return width_ > 0; }

 private:
  void Draw(std::chrono::steady_clock::time_point now);
  std::string Line(double elapsed) const;

  std::FILE* out_;
  bool enabled_;
  Clock clock_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_{};
  std::uint64_t done_ = 0;
  std::uint64_t total_ = 0;
  bool total_known_ = false;
  bool ended_ = false;
  size_t width_ = 0;  // length of the line on the screen, 0 when none
};

// A byte count in five columns as curl prints it: "  999", "97656", " 976k",
// "9.5M", " 976M", "9.5G"...
std::string FormatMeterSize(std::uint64_t bytes);
// A duration in whole seconds as "H:MM:SS" right-aligned in eight columns,
// or "DDDd HHh" beyond 99 hours.
std::string FormatMeterTime(std::uint64_t seconds);

}  // namespace corvanetool
