// The service manager's two hand-overs, spoken by hand so the program needs no library for them:
// the listening socket a manager (systemd's socket unit) opened for the process, and the
// readiness protocol (sd_notify(3)'s datagrams to NOTIFY_SOCKET).
//
// Also the way one image of the program hands its listener to the next one it executes, as a
// manager would: the same LISTEN_FDS convention, so the next image cannot tell the two apart.
#pragma once

#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "pkg/base/unique_fd.h"

namespace kv {

// The descriptor a manager passes first (SD_LISTEN_FDS_START).
inline constexpr int kFirstPassedDescriptor = 3;

// A listening socket handed over at the start.
struct PassedListener {
  UniqueFd fd;  // without a descriptor when nothing was passed
  // Handed over by the previous image of this program, which had opened it itself (a reload of
  // a server started by hand): nobody else holds it, so a stop may shut it.
  bool own = false;
};

// Main thread, before any other thread exists. When LISTEN_PID names this process and
// LISTEN_FDS is 1: that descriptor, checked to be a listening stream socket and marked
// close-on-exec. No descriptor when nothing was passed, or the variables name another process.
// A failure when the hand-over is there but unusable (more than one socket, not a listening
// stream socket). LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES are taken out of the environment
// either way, so nothing started later sees them.
Result<PassedListener> TakePassedListener();

// Any thread: sends `state` ("READY=1", "STOPPING=1\nSTATUS=...") to the manager named by
// NOTIFY_SOCKET; nothing when the variable is unset or empty (the program was started by hand).
// A failure to deliver is returned and harms nothing else.
Error NotifyServiceManager(std::string_view state);

// Any thread; never returns on success. Executes this program's own image again with `argv`,
// handing `listener` to it as the first passed descriptor (LISTEN_FDS=1, LISTEN_PID=this
// process: execution keeps the process id; with `own`, named as the program's own listener)
// and the environment otherwise unchanged. Returns the failure when the execution could not
// happen (descriptor 3 may then have been replaced).
Error ExecuteSelfWithListener(int listener, bool own, char* const argv[]);

}  // namespace kv
