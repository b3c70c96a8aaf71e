#include "pkg/http/wire/date_clock.h"

#include <errno.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "pkg/base/thread_name.h"

namespace kv::http {
namespace {

void Put2(char* out, int value) {
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
}

// A sequence-numbered ring of preformatted texts. The writer fills the slot after the published
// one, then publishes its number; a reader copies the published slot and keeps the copy unless
// the writer has since lapped the ring and started refilling that very slot. With one update a
// second and four slots a reader would have to stall for three seconds mid-copy to retry. The
// text is held in atomic words so the copy is race-free without a lock; no fences, so the sanitizers follow
// it.
class DateClock {
 public:
  static DateClock& Instance() {
    // Never destroyed: reactor threads may still read the text while the process exits.
    static DateClock* clock = new DateClock();
    return *clock;
  }

  // Why the ticking thread could not start (the text then stays at the start-up time).
  const Error& start_failure() const { return start_failure_; }

  void Copy(char* out) const {
    for (;;) {
      uint64_t published = published_.load(std::memory_order_acquire);
      const Slot& slot = slots_[published % kSlots];
      uint64_t words[kWords];
      // Acquire loads: a word from a later refill brings that refill's ring count with it.
      for (size_t i = 0; i < kWords; ++i) words[i] = slot.words[i].load(std::memory_order_acquire);
      if (filling_.load(std::memory_order_relaxed) - published < kSlots) {
        std::memcpy(out, words, kHttpDateSize);
        return;
      }
    }
  }

 private:
  static constexpr size_t kSlots = 4;
  static constexpr size_t kWords = (kHttpDateSize + 7) / 8;
  struct Slot {
    std::atomic<uint64_t> words[kWords];
  };

  DateClock() {
    Publish(Now().tv_sec);
    try {
      std::thread([this] {
        NameCurrentThread("date-clock");
        Tick();
      }).detach();
    } catch (const std::system_error& failure) {
      start_failure_ = Error::Failure(std::string("date clock: ") + failure.what());
    }
  }

  void Publish(time_t now) {
    uint64_t next = filling_.load(std::memory_order_relaxed) + 1;
    filling_.store(next, std::memory_order_relaxed);
    uint64_t words[kWords] = {};
    FormatHttpDate(now, reinterpret_cast<char*>(words));
    Slot& slot = slots_[next % kSlots];
    // Release stores: whoever reads a new word also sees `filling_` moved on.
    for (size_t i = 0; i < kWords; ++i) slot.words[i].store(words[i], std::memory_order_release);
    published_.store(next, std::memory_order_release);
  }

  // A fresh reading. time() is no substitute: it reads the coarse clock, which can still hold
  // the second that just ended for a few milliseconds past the boundary.
  static timespec Now() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
  }

  // Sleeps until each second boundary of the wall clock itself (a clock that is set moves the
  // wake-up with it), then publishes the second a fresh reading gives.
  void Tick() {
    for (;;) {
      const timespec boundary{Now().tv_sec + 1, 0};
      while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &boundary, nullptr) == EINTR) {
      }
      Publish(Now().tv_sec);
    }
  }

  Slot slots_[kSlots] = {};
  std::atomic<uint64_t> published_{0};
  std::atomic<uint64_t> filling_{0};
  Error start_failure_;
};

}  // namespace

// Civil date from days since the epoch (proleptic Gregorian), without gmtime_r: that one takes
// the time-zone lock and may open the zone file, neither of which the clock needs.
void FormatHttpDate(time_t seconds, char* out) {
  static constexpr char kDays[] = "ThuFriSatSunMonTueWed";  // 1970-01-01 was a Thursday
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  int64_t days = seconds / 86400;
  int64_t second_of_day = seconds % 86400;
  if (second_of_day < 0) {
    second_of_day += 86400;
    --days;
  }
  int64_t weekday = days % 7;
  if (weekday < 0) weekday += 7;
  // Eras of 400 years starting on 1 March, so the leap day ends each year.
  int64_t shifted = days + 719468;
  int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
  int64_t day_of_era = shifted - era * 146097;
  int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  int64_t month_from_march = (5 * day_of_year + 2) / 153;
  int day = static_cast<int>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
  int month = static_cast<int>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
  int year = static_cast<int>(year_of_era + era * 400 + (month <= 2 ? 1 : 0));

  std::memcpy(out, kDays + 3 * weekday, 3);
  out[3] = ',';
  out[4] = ' ';
  Put2(out + 5, day);
  out[7] = ' ';
  std::memcpy(out + 8, kMonths + 3 * (month - 1), 3);
  out[11] = ' ';
  Put2(out + 12, year / 100 % 100);
  Put2(out + 14, year % 100);
  out[16] = ' ';
  int second = static_cast<int>(second_of_day);
  Put2(out + 17, second / 3600);
  out[19] = ':';
  Put2(out + 20, second / 60 % 60);
  out[22] = ':';
  Put2(out + 23, second % 60);
  std::memcpy(out + 25, " GMT", 4);
}

Error StartDateClock() { return DateClock::Instance().start_failure(); }

void CopyHttpDate(char* out) { DateClock::Instance().Copy(out); }

std::string CurrentHttpDate() {
  std::string text(kHttpDateSize, '\0');
  CopyHttpDate(text.data());
  return text;
}

}  // namespace kv::http
