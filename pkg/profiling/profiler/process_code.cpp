/*
 * Adapts the free functions LoadedMappings and Symbolize to the CodeResolver interface through one
 * stateless object, built on first use and shared by every caller of ProcessCode.
 */
#include "pkg/profiling/profiler/process_code.h"

#include "pkg/profiling/profiler/mappings.h"
#include "pkg/profiling/profiler/symbolizer.h"

namespace kv::profiling {
namespace {

class ProcessCodeResolver final : public CodeResolver {
 public:
  std::vector<Mapping> Mappings() const override { return LoadedMappings(); }
  Symbol Resolve(uint64_t address) const override { return Symbolize(address); }
};

}  // namespace

const CodeResolver& ProcessCode() {
  static const ProcessCodeResolver resolver;
  return resolver;
}

}  // namespace kv::profiling
