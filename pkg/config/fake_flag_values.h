// FakeFlagValues: a FlagValues for tests of the configuration hook. It holds the program's own
// options (pkg/cli/program_options.h) with their defaults, lets a test play the command line and
// the environment fallback (SetByOperator), and records every Assign. Single-threaded, like the real one.
#pragma once

#include <charconv>
#include <map>
#include <string>
#include <vector>

#include "pkg/cli/flag_values.h"
#include "pkg/cli/option.h"
#include "pkg/cli/program_options.h"

namespace kv::config {

inline const std::vector<cli::Option>& ApplicationOptions() { return cli::program::Options(); }

class FakeFlagValues final : public cli::FlagValues {
 public:
  explicit FakeFlagValues(std::vector<cli::Option> options = ApplicationOptions())
      : options_(std::move(options)) {
    for (const cli::Option& option : options_)
      slots_[option.name] = {option.kind, option.default_text, false};
  }

  // What the command line or the environment fallback would have done before the hook.
  void SetByOperator(const std::string& name, const std::string& text) {
    slots_.at(name).text = text;
    slots_.at(name).set = true;
  }
  const std::vector<std::string>& assigned() const { return assigned_; }
  const std::vector<cli::Option>& options() const { return options_; }

  std::string Text(std::string_view name) const override {
    const auto found = slots_.find(std::string(name));
    return found == slots_.end() ? std::string() : found->second.text;
  }
  int64_t Integer(std::string_view name) const override {
    const std::string text = Text(name);
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() ? value : 0;
  }
  bool Boolean(std::string_view name) const override { return Text(name) == "true"; }
  bool WasSet(std::string_view name) const override {
    const auto found = slots_.find(std::string(name));
    return found != slots_.end() && found->second.set;
  }
  // Accepts only the canonical texts the hook is meant to produce, so a hook that hands over
  // "0x1F90" or "True" fails here.
  Error Assign(std::string_view name, std::string_view text) override {
    const auto found = slots_.find(std::string(name));
    if (found == slots_.end()) return Error::Failure("no such flag -" + std::string(name));
    Slot& slot = found->second;
    if (slot.kind == cli::OptionKind::kInteger) {
      int64_t value = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (error != std::errc() || end != text.data() + text.size() || std::to_string(value) != text) {
        return Error::Failure("parse error");
      }
    }
    if (slot.kind == cli::OptionKind::kBoolean && text != "true" && text != "false") {
      return Error::Failure("parse error");
    }
    slot.text = std::string(text);
    slot.set = true;
    assigned_.push_back(std::string(name) + "=" + std::string(text));
    return Error();
  }

 private:
  struct Slot {
    cli::OptionKind kind;
    std::string text;
    bool set;
  };
  std::vector<cli::Option> options_;
  std::map<std::string, Slot> slots_;
  std::vector<std::string> assigned_;
};

}  // namespace kv::config
