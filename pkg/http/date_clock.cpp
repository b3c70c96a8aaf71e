#include "pkg/http/date_clock.h"

#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>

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
// text is held in atomic words so the copy is race-free without a lock; no fences, so the sanitizers follow it.
class DateClock {
 public:
  static DateClock& Instance() {
    // Never destroyed: reactor threads may still read the text while the process exits.
    static DateClock* clock = new DateClock();
    return *clock;
  }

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
    Publish(time(nullptr));
    std::thread([this] { Tick(); }).detach();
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

  // Wakes just after each second boundary so the text changes when the clock's second does.
  void Tick() {
    for (;;) {
      timespec now;
      clock_gettime(CLOCK_REALTIME, &now);
      timespec pause{0, 1000000000L - now.tv_nsec + 1000000L};
      if (pause.tv_nsec >= 1000000000L) {
        pause.tv_sec = 1;
        pause.tv_nsec -= 1000000000L;
      }
      while (nanosleep(&pause, &pause) != 0) {
      }
      Publish(time(nullptr));
    }
  }

  Slot slots_[kSlots] = {};
  std::atomic<uint64_t> published_{0};
  std::atomic<uint64_t> filling_{0};
};

}  // namespace

void FormatHttpDate(time_t seconds, char* out) {
  static constexpr char kDays[] = "SunMonTueWedThuFriSat";
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  tm parts;
  gmtime_r(&seconds, &parts);
  std::memcpy(out, kDays + 3 * parts.tm_wday, 3);
  out[3] = ',';
  out[4] = ' ';
  Put2(out + 5, parts.tm_mday);
  out[7] = ' ';
  std::memcpy(out + 8, kMonths + 3 * parts.tm_mon, 3);
  out[11] = ' ';
  int year = parts.tm_year + 1900;
  Put2(out + 12, year / 100 % 100);
  Put2(out + 14, year % 100);
  out[16] = ' ';
  Put2(out + 17, parts.tm_hour);
  out[19] = ':';
  Put2(out + 20, parts.tm_min);
  out[22] = ':';
  Put2(out + 23, parts.tm_sec);
  std::memcpy(out + 25, " GMT", 4);
}

void CopyHttpDate(char* out) { DateClock::Instance().Copy(out); }

std::string CurrentHttpDate() {
  std::string text(kHttpDateSize, '\0');
  CopyHttpDate(text.data());
  return text;
}

}  // namespace kv::http
