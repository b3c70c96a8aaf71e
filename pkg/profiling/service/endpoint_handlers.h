// The handlers behind the routes of the profiling registry (endpoint.cpp routes to them). Each
// answers one request whole; any thread may run them.
#pragma once

#include <string_view>
#include <vector>

#include "pkg/profiling/service/endpoint.h"
#include "pkg/profiling/service/endpoint_path.h"
#include "pkg/profiling/service/index_page.h"

namespace kv::profiling {

inline constexpr std::string_view kPprofPrefix = "/debug/pprof/";

struct EndpointCall {
  const EndpointRequest& request;
  TargetParts target;
  ProfilerSource& profiler;
  ClientWatch& client;
};

// The endpoints other than the named profiles that the index page lists (count 0), from the route
// table in endpoint.cpp.
std::vector<IndexEntry> ListedEndpoints();

// /debug/pprof/ itself is the index; anything after the slash names a profile.
void ServeIndexOrNamedProfile(const EndpointCall& call, EndpointResponse& response);
void ServeCommandLine(const EndpointCall& call, EndpointResponse& response);
void ServeCpuProfile(const EndpointCall& call, EndpointResponse& response);
void ServeSymbols(const EndpointCall& call, EndpointResponse& response);
void ServeTrace(const EndpointCall& call, EndpointResponse& response);

}  // namespace kv::profiling
