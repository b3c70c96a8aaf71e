// IndexComponent: the site's index page, which is the copyright line and nothing else (no
// document skeleton, no title). Immutable; safe to render from many threads at once.
#pragma once

#include <string>
#include <string_view>

#include "pkg/server/component.h"
#include "pkg/server/copyright_component.h"

namespace kv::server {

class IndexPage final : public Component {
 public:
  IndexPage(std::string_view page_title, CopyrightLine copyright)
      : page_title_(page_title), copyright_(copyright) {}
  Error Render(const RenderContext& context, OutputWriter& writer) const override;

  // Accepted for callers that name the page; the page does not show it.
  const std::string& page_title() const { return page_title_; }

 private:
  std::string page_title_;
  CopyrightLine copyright_;
};

IndexPage IndexComponent(std::string_view page_title);
// The same page with the copyright line on another clock.
IndexPage IndexComponent(std::string_view page_title, NowFunction now);

}  // namespace kv::server
