// RepeatableAnswer: the last answer of one reactor wake-up that its handler marked repeatable
// (Response::SetRepeatable), kept with the head of the request it answered, so that a request
// with the same head bytes in the same wake-up, on any connection of the reactor, gets a copy of
// it instead of being parsed and dispatched (connection_core.h says when).
//
// Why a copy is exact: the parser's outcome depends on the head's bytes alone, and a repeatable
// answer on nothing but the request and the moment. The moment is the wake-up: its "Date" text
// is read once at its start (ReactorResources::BeginTurn), and the kept answer is forgotten there.
//
// Fixed room, so keeping allocates nothing: heads and answers larger than it are not kept. Owned
// by one reactor thread; not thread-safe.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace kv::http {

class RepeatableAnswer {
 public:
  static constexpr size_t kMaxHead = 1024;
  static constexpr size_t kMaxAnswer = 2048;

  // Whether `buffered` begins with the kept head; its size is head_size().
  bool Answers(std::string_view buffered) const {
    return head_size_ != 0 && buffered.size() >= head_size_ &&
           std::memcmp(buffered.data(), head_, head_size_) == 0;
  }
  size_t head_size() const { return head_size_; }
  std::string_view answer() const { return {answer_, answer_size_}; }

  // Keeps `answer` for requests whose head is `head`; forgets the last one when either is too
  // large.
  void Keep(std::string_view head, std::string_view answer) {
    if (head.empty() || head.size() > kMaxHead || answer.size() > kMaxAnswer) {
      head_size_ = 0;
      return;
    }
    std::memcpy(head_, head.data(), head.size());
    std::memcpy(answer_, answer.data(), answer.size());
    head_size_ = head.size();
    answer_size_ = answer.size();
  }
  void Forget() { head_size_ = 0; }

 private:
  size_t head_size_ = 0;  // 0: nothing kept
  size_t answer_size_ = 0;
  char head_[kMaxHead];
  char answer_[kMaxAnswer];
};

}  // namespace kv::http
