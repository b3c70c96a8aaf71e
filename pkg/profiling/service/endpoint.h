// The profiling endpoints under /debug/pprof/ as one pure function: a request in, a response out.
//
// ServeProfilingRequest knows nothing of sockets: the body arrives already read, a long recording
// waits on the request's ClientWatch, and the answer is collected whole in an EndpointResponse
// that the connection then writes. It may be called from any number of threads at once; the
// profiler admits one CPU profile and one trace at a time and answers a second one with a 500.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/profiling/service/endpoint_source.h"

namespace kv::profiling {

inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";
// Set with the value "1" on every error answer of the endpoints.
inline constexpr std::string_view kErrorMarkerHeader = "X-Kestrel-Profiler-Error";

struct EndpointRequest {
  std::string_view method;     // byte for byte as received
  std::string_view target;     // the request target as received
  std::string_view body;       // the body read so far (all of it unless body_error is set)
  Error body_error;            // why reading the body stopped early, if it did
  std::string_view host;       // the Host header's value; empty when there was none
  bool host_repeated = false;  // more than one Host line: which host is meant is unknown
};

struct EndpointResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order added
  std::string body;
  // Set when the client went away during a recording: the answer reaches nobody and the
  // connection should be closed.
  bool client_gone = false;
  // Set for the index page, whose failed writes are reported on standard error.
  bool report_write_failure = false;

  // Replaces every header of that name (letter case ignored) with one of the given value.
  void SetHeader(std::string_view name, std::string_view value);
  void RemoveHeader(std::string_view name);
  // The value of the first header of that name, or nullptr.
  const std::string* Header(std::string_view name) const;
};

// Whether the endpoint that `method` and `target` reach reads the request body. Every other
// body is checked and counted by the connection, never stored.
bool EndpointReadsBody(std::string_view method, std::string_view target);

// Whether a Host header value (or the authority of an absolute-form target) names this machine
// by loopback: "localhost", "127.0.0.1" or "[::1]", letter case ignored, with or without a port.
// Anything else may be a name that a web page has rebound to 127.0.0.1.
bool IsLoopbackHost(std::string_view host);

// Routes `request` through the registry of the profiling endpoints and answers it. A request
// whose Host (or absolute-form authority) is not a loopback name is answered 403.
EndpointResponse ServeProfilingRequest(const EndpointRequest& request, ProfilerSource& profiler,
                                       ClientWatch& client);

// An error answer of the endpoints: `status`, the text plus a line feed as plain text, the
// nosniff and error-marker headers, and no Content-Disposition (removed if it was set).
void WriteErrorAnswer(EndpointResponse& response, int status, std::string_view text);

}  // namespace kv::profiling
