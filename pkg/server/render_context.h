// RenderContext and RenderScope: what the component runtime carries from a request into the
// components it renders.
//
// A RenderScope holds a set of strings (for components that need to remember what they already
// emitted) and a children slot: the inner content handed to a component. A component reads and
// clears the slot, so content given to it never reaches the components it renders in turn.
// A RenderContext is a small value that points at the scope of the render in progress; it does
// not own the scope. Contexts and scopes belong to one render on one thread.
#pragma once

#include <set>
#include <string>

namespace kv::server {

class Component;

struct RenderScope {
  std::set<std::string, std::less<>> strings;
  const Component* children = nullptr;

  // Reads the children slot and leaves it empty.
  const Component* TakeChildren() {
    const Component* taken = children;
    children = nullptr;
    return taken;
  }
};

class RenderContext {
 public:
  RenderContext() = default;  // a request's context: no scope yet
  explicit RenderContext(RenderScope* scope) : scope_(scope) {}

  RenderScope* scope() const { return scope_; }

  // This context when it carries a scope; otherwise one derived from it that carries `fresh`.
  RenderContext WithScope(RenderScope& fresh) const {
    return scope_ != nullptr ? *this : RenderContext(&fresh);
  }

 private:
  RenderScope* scope_ = nullptr;
};

}  // namespace kv::server
