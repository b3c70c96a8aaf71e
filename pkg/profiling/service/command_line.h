// The process's command line as the cmdline endpoint shows it: the arguments as the kernel holds
// them, with secrets hidden by a redactor the program supplies (it knows what a password looks
// like; the service does not). Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace kv::profiling {

// Returns `value` with any secret in it hidden (for example a URL's password as "***"), or
// `value` unchanged. Must be safe to call from any thread.
using ValueRedactor = std::string (*)(std::string_view value);

// `raw` is every argument followed by a NUL byte (/proc/self/cmdline). Each argument is passed
// through `redact`, and so is the value of an option written "-name=value" or "--name=value", so
// that "--config=URL" hides the URL's password as "--config URL" does. A null `redact` changes
// nothing.
std::string RedactCommandLine(std::string_view raw, ValueRedactor redact);

}  // namespace kv::profiling
