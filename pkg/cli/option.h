// Option: one row of the application's option table.
//
// The table is the single source that registration, the environment fallback, the help screen and
// the configuration-document source all read. Plain immutable data; safe to share once built.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kv::cli {

enum class OptionKind { kText, kInteger, kBoolean };

struct Option {
  std::string name;                  // lower case, a dot for nesting ("log.level")
  std::vector<std::string> aliases;  // only the automatic help and version options have one
  OptionKind kind = OptionKind::kText;
  std::string usage;                  // one line; may be empty
  std::string default_text;           // the built-in default as text ("8080", "info", "false", "")
  std::vector<std::string> env_vars;  // only port has one: EXPOSE_PORT
  bool show_default = true;           // false only for the automatic options
  bool file_backed = false;           // the configuration document may supply it
};

// One row of an application's own table (no aliases, default shown in help), so that a table
// reads as a list of calls.
inline Option MakeOption(std::string name, OptionKind kind, std::string usage, std::string default_text,
                         std::vector<std::string> env_vars = {}, bool file_backed = false) {
  Option option;
  option.name = std::move(name);
  option.kind = kind;
  option.usage = std::move(usage);
  option.default_text = std::move(default_text);
  option.env_vars = std::move(env_vars);
  option.file_backed = file_backed;
  return option;
}

}  // namespace kv::cli
