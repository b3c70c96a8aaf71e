#include "pkg/profiling/profiler/mappings.h"

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <string>

namespace kv::profiling {
namespace {

std::string ExecutablePath() {
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

std::string Hex(const unsigned char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

// What the loader reports of one object; its name and headers live as long as it is loaded.
struct LoadedObject {
  const char* name;
  ElfW(Addr) base;
  const ElfW(Phdr) * headers;
  ElfW(Half) header_count;
};

constexpr size_t kMaxObjects = 1024;

struct Objects {
  size_t count = 0;
  LoadedObject objects[kMaxObjects];
};

// Runs with the loader's lock held, so it only copies: an allocation here may be sampled, and a
// sample's stack walk must not wait for anything while that lock is held.
int CollectObject(dl_phdr_info* info, size_t, void* data) {
  auto* out = static_cast<Objects*>(data);
  if (out->count < kMaxObjects) {
    out->objects[out->count++] = {info->dlpi_name, info->dlpi_addr, info->dlpi_phdr, info->dlpi_phnum};
  }
  return 0;
}

// The GNU build id among the object's loaded notes, as lower-case hex.
std::string BuildId(const LoadedObject& object) {
  for (int i = 0; i < object.header_count; ++i) {
    const ElfW(Phdr)& ph = object.headers[i];
    if (ph.p_type != PT_NOTE) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(object.base + ph.p_vaddr);
    const unsigned char* end = p + ph.p_memsz;
    while (p + sizeof(ElfW(Nhdr)) <= end) {
      const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
      const unsigned char* name = p + sizeof(ElfW(Nhdr));
      const unsigned char* desc = name + ((note->n_namesz + 3) & ~3u);
      const unsigned char* next = desc + ((note->n_descsz + 3) & ~3u);
      if (next > end) break;
      if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 &&
          std::string_view(reinterpret_cast<const char*>(name), 3) == "GNU") {
        return Hex(desc, note->n_descsz);
      }
      p = next;
    }
  }
  return std::string();
}

void AddObject(const LoadedObject& object, bool main_program, std::vector<Mapping>& out) {
  std::string name = object.name != nullptr ? object.name : "";
  if (main_program && name.empty()) name = ExecutablePath();
  if (name.empty()) return;
  if (name.find("linux-vdso") != std::string::npos) name = "[vdso]";
  const std::string build_id = BuildId(object);
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  for (int i = 0; i < object.header_count; ++i) {
    const ElfW(Phdr)& ph = object.headers[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
    Mapping m;
    m.id = out.size() + 1;
    m.memory_start = (object.base + ph.p_vaddr) & ~(page - 1);
    m.memory_limit = (object.base + ph.p_vaddr + ph.p_memsz + page - 1) & ~(page - 1);
    m.file_offset = ph.p_offset & ~(page - 1);
    m.filename = name;
    m.build_id = build_id;
    out.push_back(std::move(m));
  }
}

}  // namespace

std::vector<Mapping> LoadedMappings() {
  auto objects = std::make_unique<Objects>();
  dl_iterate_phdr(CollectObject, objects.get());
  std::vector<Mapping> out;
  // The loader reports the main program first.
  for (size_t i = 0; i < objects->count; ++i) AddObject(objects->objects[i], i == 0, out);
  return out;
}

}  // namespace kv::profiling
