#include "pkg/config/document_loader.h"

#include "pkg/base/ascii.h"
#include "pkg/base/quote.h"
#include "pkg/config/file_reader.h"
#include "pkg/config/http_fetch.h"
#include "pkg/config/url_reference.h"

namespace kv::config {
namespace {

bool SchemeIs(const std::string& scheme, std::string_view name) {
  return ascii::EqualsIgnoringCase(scheme, name);
}

Error Wrapped(std::string_view display, std::string_view cause) {
  std::string inner = "Unable to load Yaml file '";
  inner += display;
  inner += "': inner error: \n'";
  inner += cause;
  inner += '\'';
  std::string text = "Unable to create input source with context: inner error: \n'";
  text += inner;
  text += '\'';
  return Error::Failure(std::move(text));
}

}  // namespace

Result<std::string> LoadDocumentBytes(std::string_view value) {
  const std::string display = RedactPassword(value);
  Result<UrlReference> reference = ParseUrlReference(value);
  if (!reference.ok()) return reference.error();
  if (!reference->host.empty()) {
    if (!SchemeIs(reference->scheme, "http") && !SchemeIs(reference->scheme, "https")) {
      return Error::Failure("scheme of " + display + " is unsupported");
    }
    Result<std::string> body = FetchUrl(std::string(value));
    if (!body.ok()) return body.error().Wrap("Get " + Quote(display) + ": ");
    return body;
  }
  if (!reference->path.empty()) return ReadLocalFile(std::string(value), display);
  return Error::Failure("unable to determine how to load from path " + display);
}

Result<YamlDocument> LoadConfigDocument(std::string_view value) {
  const std::string display = RedactPassword(value);
  Result<std::string> bytes = LoadDocumentBytes(value);
  if (!bytes.ok()) return Wrapped(display, bytes.error().message());
  Result<YamlDocument> document = ParseYamlDocument(*bytes);
  if (!document.ok()) return Wrapped(display, document.error().message());
  return document;
}

}  // namespace kv::config
