// Whether a descriptor is the systemd journal's stream, and the syslog priority prefix that
// journald reads at the start of each line it gets there ("<3>" for an error).
//
// The service manager names the stream it connected in JOURNAL_STREAM ("device:inode", in
// decimal); a descriptor is the journal only when its own device and inode are those, so output
// redirected elsewhere by whoever started the process is never prefixed. Reads the environment:
// call before other threads exist or while none changes it.
#pragma once

#include <string>
#include <string_view>

namespace kv::utils {

// Syslog priorities (RFC 5424 severities) as journald reads them.
inline constexpr int kCriticalPriority = 2;
inline constexpr int kErrorPriority = 3;

// True when JOURNAL_STREAM is set, well formed, and names the stream `fd` refers to.
bool IsJournalStream(int fd);

// Appends "<priority>" (one digit, 0 to 7).
void AppendPriorityPrefix(std::string& out, int priority);

// `text` with "<priority>" at the start of each of its lines, so that every line of a message
// that spans several reaches the journal at that priority.
std::string WithPriorityOnEachLine(std::string_view text, int priority);

}  // namespace kv::utils
