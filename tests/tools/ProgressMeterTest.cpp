// Tests of the transfer meter: when it shows, what its line says, how it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ProgressMeter.h"

namespace {

using corvanetool::FormatMeterSize;
using corvanetool::FormatMeterTime;
using corvanetool::ProgressMeter;
using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  // The lambda captures this, so the FakeClock must outlive every meter using it. Time moves only
  // when a test adds to now.
  ProgressMeter::Clock Source() {
    return [this] { return now; };
  }
};

// A FILE* whose bytes the test can read back.
class Screen {
 public:
  // open_memstream grows buffer_ as text is written. buffer_ and size_ are only current after a
  // flush, which Text does first. The destructor closes the stream before freeing the buffer the
  // stream writes into.
  Screen() : file_(open_memstream(&buffer_, &size_)) {}
  ~Screen() {
    std::fclose(file_);
    std::free(buffer_);
  }
  std::FILE* File() { return file_; }
  std::string Text() {
    std::fflush(file_);
    return std::string(buffer_, size_);
  }
  // Each draw starts with '\r', so counting them counts draws.
  size_t Redraws() {
    const std::string text = Text();
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\r'));
  }

 private:
  char* buffer_ = nullptr;
  size_t size_ = 0;
  std::FILE* file_;
};

TEST(ProgressMeterTest, SizesAndTimesTakeCurlsColumns) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } sizes[] = {
      {0, "    0"},           {99999, "99999"},          {100000, "  97k"},
      {10239999, "9999k"},   {10240000, " 9.7M"},       {104857599, "99.9M"},
      {104857600, " 100M"},   {10485759999ULL, "9999M"}, {10485760000ULL, " 9.7G"},
      {1ULL << 50, "1024T"},
  };
  // Sizes take five columns. Up to 99999 they are plain bytes, then they go to k, M, G and T of
  // 1024. For example, 100000/1024 = 97.6 shows as "97k", cut rather than rounded. 10240000 bytes
  // is 9.77M and shows as " 9.7M", with one decimal below 10. 104857600 is exactly 100M, and 1<<50
  // is 1024T.
  for (const auto& size : sizes) EXPECT_EQ(FormatMeterSize(size.bytes), size.text) << size.bytes;

  const struct {
    std::uint64_t seconds;
    const char* text;
  } times[] = {{0, " 0:00:00"}, {59, " 0:00:59"}, {3661, " 1:01:01"},
               {99 * 3600 + 3599, "99:59:59"}, {100 * 3600, "  4d 04h"}};
  // Below 100 hours the time is H:MM:SS in eight columns. 100 hours is 4 days and 4 hours, so it
  // shows as "  4d 04h".
  for (const auto& time : times) EXPECT_EQ(FormatMeterTime(time.seconds), time.text);
}

TEST(ProgressMeterTest, DrawsNothingWhenNotATerminal) {
  Screen screen;
  FakeClock clock;
  {
    // The false argument marks the output as not a terminal, so nothing may be drawn whatever the
    // timing.
    ProgressMeter meter(screen.File(), false, clock.Source());
    meter.SetTotal(1000);
    for (int step = 1; step <= 10; ++step) {
      clock.now += 1s;
      meter.Update(step * 100);
    }
    EXPECT_FALSE(meter.Shown());
    meter.Finish();
  }
  EXPECT_EQ(screen.Text(), "");
}

TEST(ProgressMeterTest, ATransferUnderASecondLeavesTheScreenAlone) {
  Screen screen;
  FakeClock clock;
  ProgressMeter meter(screen.File(), true, clock.Source());
  meter.SetTotal(1000);
  clock.now += 500ms;
  meter.Update(500);
  clock.now += 500ms;  // exactly one second: still quiet
  meter.Update(1000);
  meter.Finish();
  EXPECT_FALSE(meter.Shown());
  EXPECT_EQ(screen.Text(), "");
}

TEST(ProgressMeterTest, KnownTotalShowsPercentBytesRateSpentAndLeft) {
  Screen screen;
  FakeClock clock;
  ProgressMeter meter(screen.File(), true, clock.Source());
  meter.SetTotal(10 * 1024 * 1024);
  clock.now += 2s;
  // Traced: 4 MiB of 10 MiB is 40%. 4 MiB in 2 s is 2048k/s, and the 6 MiB still to come at 2
  // MiB/s takes 3 s.
  meter.Update(4 * 1024 * 1024);  // 2 MB/s, 3 s to go
  EXPECT_TRUE(meter.Shown());
  EXPECT_EQ(screen.Text(), "\r 40% 4096k of 10.0M  2048k/s   0:00:02 spent   0:00:03 left");
}

TEST(ProgressMeterTest, UnknownTotalShowsBytesRateAndSpentOnly) {
  Screen screen;
  FakeClock clock;
  ProgressMeter meter(screen.File(), true, clock.Source());
  clock.now += 4s;
  meter.Update(400000);
  // With no total there is no percent, "of" or time left, and blanks take the percent's place.
  // 400000/1024 = 390.6 shows as 390k. 400000 bytes in 4 s is 100000 B/s, which shows as 97k/s.
  EXPECT_EQ(screen.Text(), "\r       390k    97k/s   0:00:04 spent");
}

TEST(ProgressMeterTest, RedrawsAtMostFourTimesASecond) {
  Screen screen;
  FakeClock clock;
  ProgressMeter meter(screen.File(), true, clock.Source());
  meter.SetTotal(1000000);
  // 1100 ms is past the one quiet second, so the first update below draws at once.
  clock.now += 1100ms;
  // A thousand updates over one second: five draws at most (the first, then
  // one per quarter second).
  for (int step = 1; step <= 1000; ++step) {
    clock.now += 1ms;
    meter.Update(step * 500);
  }
  EXPECT_GE(screen.Redraws(), 4u);
  EXPECT_LE(screen.Redraws(), 5u);
}

TEST(ProgressMeterTest, FinishDrawsTheLastFiguresAndEndsTheLineOnce) {
  Screen screen;
  FakeClock clock;
  ProgressMeter meter(screen.File(), true, clock.Source());
  meter.SetTotal(2000);
  clock.now += 2s;
  meter.Update(1000);
  clock.now += 100ms;  // within the redraw interval: not drawn
  meter.Update(2000);
  // Finish draws the figures skipped above, then ends the line. The second Finish and the later
  // Update add nothing, which the count of one '\n' checks.
  meter.Finish();
  meter.Finish();
  meter.Update(2000);
  const std::string text = screen.Text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  ASSERT_EQ(text.back(), '\n');
  const std::string last = text.substr(text.rfind('\r'));
  EXPECT_EQ(last.rfind("\r100%  2000 of  2000", 0), 0u) << last;
  EXPECT_NE(last.find(" 0:00:00 left"), std::string::npos) << last;
}

TEST(ProgressMeterTest, EraseWipesTheLineWithoutANewline) {
  Screen screen;
  FakeClock clock;
  ProgressMeter meter(screen.File(), true, clock.Source());
  clock.now += 3s;
  meter.Update(100);
  // The width is taken without the leading '\r'. Erase must write '\r', that many spaces and '\r'
  // again, leaving the cursor at the start of a blank line.
  const size_t width = screen.Text().size() - 1;  // the line after its "\r"
  meter.Erase();
  meter.Finish();  // already ended: nothing more
  const std::string text = screen.Text();
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.substr(width + 1), "\r" + std::string(width, ' ') + "\r");
}

TEST(ProgressMeterTest, AShorterLineCoversTheLongerOne) {
  Screen screen;
  FakeClock clock;
  ProgressMeter meter(screen.File(), true, clock.Source());
  meter.SetTotal(100);
  clock.now += 2s;
  meter.Update(200);  // more than announced: shown as all of it, no time left
  const std::string first = screen.Text();
  EXPECT_NE(first.find("100%"), std::string::npos) << first;
  EXPECT_NE(first.find(" 0:00:00 left"), std::string::npos) << first;
  clock.now += 1s;
  // A second later the figures change but the line must keep the earlier line's length, so no
  // characters of a longer line can stay on screen.
  meter.Update(200);
  const std::string second = screen.Text().substr(first.size());
  EXPECT_EQ(second.size(), first.size());
}

TEST(ProgressMeterTest, TheDestructorEndsALineStillShown) {
  Screen screen;
  FakeClock clock;
  {
    ProgressMeter meter(screen.File(), true, clock.Source());
    clock.now += 2s;
    meter.Update(10);
  }
  const std::string text = screen.Text();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
