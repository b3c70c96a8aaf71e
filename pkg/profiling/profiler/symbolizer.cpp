#include "pkg/profiling/profiler/symbolizer.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kv::profiling {
namespace {

const char* StringAttribute(Dwarf_Die* die, int name) {
  Dwarf_Attribute attr;
  if (dwarf_attr_integrate(die, name, &attr) == nullptr) return nullptr;
  return dwarf_formstring(&attr);
}

const char* LinkageName(Dwarf_Die* die) {
  const char* name = StringAttribute(die, DW_AT_linkage_name);
  return name != nullptr ? name : StringAttribute(die, DW_AT_MIPS_linkage_name);
}

// The name as the debug information holds it.
const char* DieName(Dwarf_Die* die) {
  const char* linkage = LinkageName(die);
  return linkage != nullptr ? linkage : StringAttribute(die, DW_AT_name);
}

bool IsFunctionScope(Dwarf_Die* die) {
  const int tag = dwarf_tag(die);
  return tag == DW_TAG_inlined_subroutine || tag == DW_TAG_subprogram;
}

// The DIE that declares the function of `die`, inside its class or namespace: an inlined
// instance refers to its abstract definition, and a definition outside its class to the
// declaration within. Bounded, since broken debug information could refer in a circle.
void FindDeclaration(Dwarf_Die* die, Dwarf_Die& decl) {
  decl = *die;
  for (int step = 0; step < 8; ++step) {
    Dwarf_Attribute attr;
    Dwarf_Attribute* ref = dwarf_attr(&decl, DW_AT_abstract_origin, &attr);
    if (ref == nullptr) ref = dwarf_attr(&decl, DW_AT_specification, &attr);
    Dwarf_Die next;
    if (ref == nullptr || dwarf_formref_die(ref, &next) == nullptr) return;
    decl = next;
  }
}

bool IsArtificial(Dwarf_Die* die) {
  Dwarf_Attribute attr;
  bool flag = false;
  return dwarf_formflag(dwarf_attr(die, DW_AT_artificial, &attr), &flag) == 0 && flag;
}

// GCC gives a closure type no name; its members say what it is: the constructors and the
// destructor are named "<lambda>" and "~<lambda>", and the call operator is compiler-made.
bool IsClosureType(Dwarf_Die* type) {
  Dwarf_Die child;
  if (dwarf_child(type, &child) != 0) return false;
  do {
    const char* name = dwarf_diename(&child);
    if (dwarf_tag(&child) != DW_TAG_subprogram || name == nullptr) continue;
    const std::string_view member(name);
    if (member == "<lambda>" || member == "~<lambda>") return true;
    if (member == "operator()" && IsArtificial(&child)) return true;
  } while (dwarf_siblingof(&child, &child) == 0);
  return false;
}

// How a namespace or class reads in a qualified name; empty for scopes that do not name one
// (lexical blocks, the unit). Unnamed ones read as the demangler spells them, less the parameter
// list and ordinal, which the debug information does not hold: "{lambda(int)#2}" reads
// "{lambda}", "{unnamed type#1}" reads "{unnamed type}".
std::string ScopeComponent(Dwarf_Die* scope) {
  const int tag = dwarf_tag(scope);
  if (tag != DW_TAG_namespace && tag != DW_TAG_class_type && tag != DW_TAG_structure_type &&
      tag != DW_TAG_union_type) {
    return std::string();
  }
  if (const char* name = dwarf_diename(scope)) return name;
  if (tag == DW_TAG_namespace) return "(anonymous namespace)";
  return IsClosureType(scope) ? "{lambda}" : "{unnamed type}";
}

std::string FunctionName(Dwarf_Die* die, int depth);

// The enclosing scopes of the declaration `decl`, outermost first, each followed by "::". A
// type local to a function (a lambda's closure type) is qualified by that function's name, as
// in a demangled name. Empty when libdw cannot place `decl`: it does not look inside unions.
std::string ScopePrefix(Dwarf_Die* decl, int depth) {
  Dwarf_Die* scopes = nullptr;
  const int n = dwarf_getscopes_die(decl, &scopes);
  std::string prefix;
  for (int i = 1; i < n; ++i) {  // scopes[0] is `decl` itself
    std::string part =
        IsFunctionScope(&scopes[i]) ? FunctionName(&scopes[i], depth + 1) : ScopeComponent(&scopes[i]);
    if (!part.empty()) prefix.insert(0, part + "::");
    if (IsFunctionScope(&scopes[i])) break;  // its name holds the scopes around it
  }
  free(scopes);
  return prefix;
}

// The name of a function as it reads in a profile: the demangled linkage name, or for a function
// that has none (one that is only ever inlined) its plain name qualified by its scopes. Empty
// when the debug information names neither, or past a few levels of local types.
std::string FunctionName(Dwarf_Die* die, int depth) {
  if (const char* linkage = LinkageName(die)) return Demangle(linkage);
  const char* name = StringAttribute(die, DW_AT_name);
  if (name == nullptr || depth > 4) return std::string();
  Dwarf_Die decl;
  FindDeclaration(die, decl);
  return ScopePrefix(&decl, depth) + name;
}

// How many objects the dynamic loader has loaded so far (dlopen'd ones included).
unsigned long long LoadedObjectAdds() {
  unsigned long long adds = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t size, void* data) {
        if (size >= offsetof(dl_phdr_info, dlpi_adds) + sizeof info->dlpi_adds) {
          *static_cast<unsigned long long*>(data) = info->dlpi_adds;
        }
        return 1;  // every object carries the same count
      },
      &adds);
  return adds;
}

// libdw's search path for separate debug files; null: its default (the object's folder, its
// .debug subfolder, /usr/lib/debug and the build-id tree there).
char* g_debuginfo_path = nullptr;

// Set when a file could not be opened for want of descriptors or memory. libdw keeps what it
// found per module for the life of a session, a failure included; a session that met one is
// therefore replaced before the next look-up, and what it answered meanwhile is not cached.
bool g_open_failed = false;

bool IsShortOfResources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
}

int FindElf(Dwfl_Module* module, void** userdata, const char* name, Dwarf_Addr base, char** file_name,
            Elf** elf) {
  const int fd = dwfl_linux_proc_find_elf(module, userdata, name, base, file_name, elf);
  if (fd < 0 && *elf == nullptr && IsShortOfResources(errno)) g_open_failed = true;
  return fd;
}

int FindDebuginfo(Dwfl_Module* module, void** userdata, const char* name, Dwarf_Addr base,
                  const char* file_name, const char* debuglink, GElf_Word crc, char** debuginfo_name) {
  const int fd =
      dwfl_standard_find_debuginfo(module, userdata, name, base, file_name, debuglink, crc, debuginfo_name);
  if (fd < 0 && IsShortOfResources(errno)) g_open_failed = true;
  return fd;
}

// The libdw session over this process's modules. Reports the modules again when an address is
// in none of them and a library was loaded since the last report.
class Session {
 public:
  Session() { Report(); }
  ~Session() {
    if (dwfl_ != nullptr) dwfl_end(dwfl_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Symbol Lookup(uint64_t address) {
    if (dwfl_ == nullptr) return {};
    Dwfl_Module* module = dwfl_addrmodule(dwfl_, address);
    if (module == nullptr && LoadedObjectAdds() != reported_adds_) {
      Report();
      if (dwfl_ == nullptr) return {};
      module = dwfl_addrmodule(dwfl_, address);
    }
    if (module == nullptr) return {};
    Symbol out;
    if (const char* name =
            dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
      out.module = name;
    }
    Dwarf_Addr module_start = 0;
    dwfl_module_info(module, nullptr, &module_start, nullptr, nullptr, nullptr, nullptr, nullptr);
    out.module_offset = address - module_start;
    const char* sym_name = SymbolContaining(module, address, out.function_start);
    Dwarf_Addr bias = 0;
    Dwarf_Die* cu = CompileUnitOf(module, address, bias);
    if (cu != nullptr) AddInlineFrames(cu, address - bias, out);
    if (out.frames.empty() && sym_name != nullptr) out.frames.emplace_back();
    if (!out.frames.empty()) {
      SymbolFrame& outer = out.frames.back();
      // The symbol table names the function the code belongs to most exactly.
      if (sym_name != nullptr) outer.system_name = sym_name;
      if (outer.function.empty() || sym_name != nullptr) outer.function = Demangle(outer.system_name.c_str());
      AddLineOfInnermost(cu, address - bias, out.frames.front());
    }
    return out;
  }

 private:
  // The symbol-table entry (.symtab, else .dynsym) whose extent holds `address`, and its start.
  // libdw offers the nearest symbol without a size below an address as well; that one would be
  // a guess, since the code there may belong to anything that has no entry of its own.
  static const char* SymbolContaining(Dwfl_Module* module, uint64_t address, uint64_t& start) {
    GElf_Off offset = 0;
    GElf_Sym sym;
    const char* name = dwfl_module_addrinfo(module, address, &offset, &sym, nullptr, nullptr, nullptr);
    if (name == nullptr || offset >= sym.st_size) return nullptr;
    start = address - offset;
    return name;
  }

  void Report() {
    if (dwfl_ == nullptr) {
      static const Dwfl_Callbacks callbacks = {
          .find_elf = FindElf,
          .find_debuginfo = FindDebuginfo,
          .section_address = nullptr,
          .debuginfo_path = &g_debuginfo_path,
      };
      dwfl_ = dwfl_begin(&callbacks);
      if (dwfl_ == nullptr) {
        g_open_failed = true;
        return;
      }
    }
    reported_adds_ = LoadedObjectAdds();
    dwfl_report_begin(dwfl_);
    // Fails when /proc/self/maps cannot be read; the session then knows no module.
    if (dwfl_linux_proc_report(dwfl_, getpid()) != 0) g_open_failed = true;
    dwfl_report_end(dwfl_, nullptr, nullptr);
  }

  // The compile unit holding `address`. The address index (.debug_aranges) answers quickly, but
  // some compilers do not write one; then the units are searched one by one.
  static Dwarf_Die* CompileUnitOf(Dwfl_Module* module, uint64_t address, Dwarf_Addr& bias) {
    if (Dwarf_Die* cu = dwfl_module_addrdie(module, address, &bias)) return cu;
    Dwarf_Die* cu = nullptr;
    while ((cu = dwfl_module_nextcu(module, cu, &bias)) != nullptr) {
      if (dwarf_haspc(cu, address - bias) == 1) return cu;
    }
    return nullptr;
  }

  // The inlined-subroutine chain around `pc` (an address in the unit's own terms), innermost
  // first.
  static void AddInlineFrames(Dwarf_Die* cu, Dwarf_Addr pc, Symbol& out) {
    Dwarf_Die* scopes = nullptr;
    const int n = dwarf_getscopes(cu, pc, &scopes);
    if (n <= 0) return;
    int innermost = 0;
    while (innermost < n && !IsFunctionScope(&scopes[innermost])) ++innermost;
    // dwarf_getscopes continues from an inlined instance into its abstract definition; the
    // callers it was inlined into come from the instance's own parents.
    Dwarf_Die* chain = nullptr;
    const int m = innermost < n ? dwarf_getscopes_die(&scopes[innermost], &chain) : 0;
    free(scopes);
    if (m <= 0) return;
    Dwarf_Files* files = nullptr;
    size_t file_count = 0;
    if (dwarf_getsrcfiles(cu, &files, &file_count) != 0) files = nullptr;
    std::string call_file;
    int64_t call_line = 0;
    for (int i = 0; i < m; ++i) {
      Dwarf_Die* die = &chain[i];
      if (!IsFunctionScope(die)) continue;
      SymbolFrame frame;
      if (const char* name = DieName(die)) {
        frame.system_name = name;
        frame.function = FunctionName(die, 0);
      }
      if (const char* decl = dwarf_decl_file(die)) frame.decl_file = decl;
      int decl_line = 0;
      if (dwarf_decl_line(die, &decl_line) == 0) frame.decl_line = decl_line;
      // The line of a caller is the call site of the inlined instance just inside it.
      if (!out.frames.empty()) {
        frame.file = call_file;
        frame.line = call_line;
      }
      out.frames.push_back(std::move(frame));
      if (dwarf_tag(die) == DW_TAG_subprogram) break;
      call_file.clear();
      call_line = 0;
      Dwarf_Attribute attr;
      Dwarf_Word value = 0;
      if (dwarf_formudata(dwarf_attr(die, DW_AT_call_line, &attr), &value) == 0) {
        call_line = static_cast<int64_t>(value);
      }
      if (files != nullptr && dwarf_formudata(dwarf_attr(die, DW_AT_call_file, &attr), &value) == 0) {
        if (const char* f = dwarf_filesrc(files, value, nullptr, nullptr)) call_file = f;
      }
    }
    free(chain);
  }

  static void AddLineOfInnermost(Dwarf_Die* cu, Dwarf_Addr pc, SymbolFrame& frame) {
    if (cu == nullptr) return;
    Dwarf_Line* line = dwarf_getsrc_die(cu, pc);
    if (line == nullptr) return;
    int line_number = 0;
    if (dwarf_lineno(line, &line_number) == 0) frame.line = line_number;
    if (const char* file = dwarf_linesrc(line, nullptr, nullptr)) frame.file = file;
  }

  Dwfl* dwfl_ = nullptr;
  unsigned long long reported_adds_ = 0;
};

// Bounds the cache: addresses come from profiles, but also from symbol look-up requests.
constexpr size_t kMaxCachedSymbols = size_t{1} << 16;

// Guards the session, the cache and the search path.
std::mutex g_mutex;
Session* g_session = nullptr;  // never destroyed: symbolization may run at exit
std::unordered_map<uint64_t, Symbol>* g_cache = new std::unordered_map<uint64_t, Symbol>();
std::string* g_debuginfo_path_text = nullptr;

}  // namespace

std::string Demangle(const char* name) {
  if (name == nullptr) return std::string();
  // A versioned dynamic symbol ("clock_nanosleep@GLIBC_2.2.5") is named without its version.
  std::string plain(name);
  if (const size_t at = plain.find('@'); at != std::string::npos && at > 0) plain.resize(at);
  int status = 0;
  char* demangled = abi::__cxa_demangle(plain.c_str(), nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return plain;
  std::string out(demangled);
  free(demangled);
  return out;
}

Symbol Symbolize(uint64_t address) {
  std::lock_guard lock(g_mutex);
  if (auto it = g_cache->find(address); it != g_cache->end()) return it->second;
  if (g_open_failed) {
    delete g_session;
    g_session = nullptr;
    g_open_failed = false;
  }
  if (g_session == nullptr) g_session = new Session();
  Symbol symbol = g_session->Lookup(address);
  if (g_open_failed) return symbol;  // partial: the next look-up tries again
  if (g_cache->size() >= kMaxCachedSymbols) g_cache->clear();
  g_cache->emplace(address, symbol);
  return symbol;
}

void SetDebugInfoSearchPath(std::string path) {
  std::lock_guard lock(g_mutex);
  delete g_session;
  g_session = nullptr;
  g_open_failed = false;
  g_cache->clear();
  // libdw reads the path through this pointer whenever it looks for a debug file.
  delete g_debuginfo_path_text;
  g_debuginfo_path_text = new std::string(std::move(path));
  g_debuginfo_path = g_debuginfo_path_text->data();
}

}  // namespace kv::profiling
