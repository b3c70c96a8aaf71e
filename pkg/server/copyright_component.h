// CopyrightComponent: the copyright line, `<div class="copyright">&copy; YEAR</div>`.
//
// YEAR is the current year in the process's local time zone, read anew at every render and
// HTML-escaped. The clock is a seam: tests hand in their own "now". Immutable; safe to render
// from many threads at once.
#pragma once

#include <ctime>

#include "pkg/server/component.h"

namespace kv::server {

using NowFunction = std::time_t (*)();

class CopyrightLine final : public Component {
 public:
  explicit CopyrightLine(NowFunction now) : now_(now) {}
  Error Render(const RenderContext& context, OutputWriter& writer) const override;

 private:
  Error WriteContent(OutputWriter& writer) const;
  NowFunction now_;
};

// The copyright line on the system clock.
CopyrightLine CopyrightComponent();
// The same with another clock.
CopyrightLine CopyrightComponent(NowFunction now);

}  // namespace kv::server
