// Reading a local configuration document whole. Blocking file I/O on the calling thread; no
// shared state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace kv::config {

// No document is read past this size: a configuration file is small, and a device or an endless
// response must not take the process's memory.
inline constexpr size_t kMaxDocumentBytes = size_t{64} << 20;

// The bytes of the file named `path`, looked up as written (relative to the working directory).
// Messages show `display` in place of the path. Fails with
//   "Cannot read from file: 'DISPLAY' because it does not exist." when its status cannot be read,
//   "open DISPLAY: message" / "read DISPLAY: message" with the system's message in lower case
//   ("read x: is a directory"), or "read DISPLAY: document is larger than 64 MiB".
Result<std::string> ReadLocalFile(const std::string& path, std::string_view display);

}  // namespace kv::config
