/*
 * Decides whether a descriptor is the stream named in JOURNAL_STREAM, and puts priority prefixes
 * on text meant for it. The variable is parsed strictly, then compared with what fstat() reports.
 */
#include "pkg/utils/journal_stream.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>

namespace kv::utils {
namespace {

// One unsigned decimal number from the start of `text`; false unless digits are there.
bool TakeNumber(std::string_view& text, uint64_t& value) {
  // For an unsigned type from_chars takes no sign or leading space, and reports a number too large
  // for 64 bits as an error.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return true;
}

}  // namespace

bool IsJournalStream(int fd) {
  const char* named = std::getenv("JOURNAL_STREAM");
  if (named == nullptr) return false;
  std::string_view text(named);
  uint64_t device = 0, inode = 0;
  if (!TakeNumber(text, device) || !text.starts_with(':')) return false;
  text.remove_prefix(1);
  // Leftover text refuses the value, so "8:12x" names no stream.
  if (!TakeNumber(text, inode) || !text.empty()) return false;
  struct stat about;
  if (::fstat(fd, &about) != 0) return false;
  // An inode number is unique just within its device, so both must match.
  return static_cast<uint64_t>(about.st_dev) == device && static_cast<uint64_t>(about.st_ino) == inode;
}

void AppendPriorityPrefix(std::string& out, int priority) {
  out += '<';
  // Clamped to one digit: -1 gives '0' and 9 gives '7'.
  out += static_cast<char>('0' + (priority < 0 ? 0 : priority > 7 ? 7 : priority));
  out += '>';
}

std::string WithPriorityOnEachLine(std::string_view text, int priority) {
  std::string out;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // The newline stays with its line, so "a\n" yields one prefix, not a second one after it.
    const size_t length = end == std::string_view::npos ? text.size() : end + 1;
    AppendPriorityPrefix(out, priority);
    out.append(text.substr(0, length));
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace kv::utils
