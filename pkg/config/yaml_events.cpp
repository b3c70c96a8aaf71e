#include "pkg/config/yaml_events.h"

#include <libfyaml.h>

#include <algorithm>
#include <string>

#include "pkg/base/quote.h"
#include "pkg/base/utf8.h"
#include "pkg/config/scalar_kind.h"

namespace kv::config {
namespace {

std::string_view TokenText(fy_token* token) {
  if (token == nullptr) return {};
  size_t length = 0;
  const char* text = fy_token_get_text(token, &length);
  return text == nullptr ? std::string_view() : std::string_view(text, length);
}

// 1-based line of the token, or 0 when it has no place in the input (an empty scalar).
int TokenLine(fy_token* token) {
  if (token == nullptr) return 0;
  const fy_mark* mark = fy_token_start_mark(token);
  return mark == nullptr ? 0 : mark->line + 1;
}

YamlEventType TypeOf(fy_event_type type) {
  switch (type) {
    case FYET_STREAM_START:
      return YamlEventType::kStreamStart;
    case FYET_DOCUMENT_START:
      return YamlEventType::kDocumentStart;
    case FYET_DOCUMENT_END:
      return YamlEventType::kDocumentEnd;
    case FYET_MAPPING_START:
      return YamlEventType::kMappingStart;
    case FYET_MAPPING_END:
      return YamlEventType::kMappingEnd;
    case FYET_SEQUENCE_START:
      return YamlEventType::kSequenceStart;
    case FYET_SEQUENCE_END:
      return YamlEventType::kSequenceEnd;
    case FYET_SCALAR:
      return YamlEventType::kScalar;
    case FYET_ALIAS:
      return YamlEventType::kAlias;
    case FYET_NONE:
    case FYET_STREAM_END:
      break;
  }
  return YamlEventType::kStreamEnd;
}

void Discard(fy_diag*, void*, const char*, size_t) {}

// The first collected error; warnings (an unknown directive) are collected too and are no failure.
const fy_diag_error* FirstError(fy_diag* diag) {
  void* iterator = nullptr;
  while (const fy_diag_error* error = fy_diag_errors_iterate(diag, &iterator)) {
    if (error->type >= FYET_ERROR) return error;
  }
  return nullptr;
}

}  // namespace

size_t ReadablePrefix(std::string_view bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[at]);
    // NUL is no YAML character, and libfyaml 0.7.12 reads past its buffer on some documents
    // holding one (a crash at start): it is refused like a malformed byte.
    if (byte == 0) return at;
    if (byte < 0x80) {
      ++at;
      continue;
    }
    const DecodedCodePoint decoded = DecodeUtf8(bytes.substr(at));
    if (decoded.code_point == kInvalidCodePoint) return at;
    at += decoded.length;
  }
  return at;
}

YamlEventReader::YamlEventReader(std::string_view bytes)
    : original_(bytes), bytes_(bytes), first_malformed_(ReadablePrefix(bytes)) {
  // libfyaml stops silently at some malformed bytes and reads less than was written, so it reads
  // a copy in which each is replaced by a letter, at the same offsets; whether one matters is
  // decided by where the first document ends (Next).
  if (first_malformed_ < bytes.size()) {
    patched_ = std::string(bytes);
    for (size_t at = first_malformed_; at < patched_.size();) {
      const size_t valid = ReadablePrefix(std::string_view(patched_).substr(at));
      at += valid;
      if (at < patched_.size()) patched_[at++] = 'x';
    }
    bytes_ = patched_;
  }
  fy_diag_cfg diag_cfg;
  fy_diag_cfg_default(&diag_cfg);
  diag_cfg.fp = nullptr;
  diag_cfg.output_fn = Discard;
  diag_cfg.colorize = false;
  diag_ = fy_diag_create(&diag_cfg);
  if (diag_ == nullptr) return;
  fy_diag_set_collect_errors(diag_, true);
  fy_parse_cfg cfg{};
  // Repeated keys are ours to report (all of them, with both lines); nesting is bounded by the
  // document builder, which counts through aliases too.
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 |
                                              FYPCF_ALLOW_DUPLICATE_KEYS | FYPCF_DISABLE_DEPTH_LIMIT);
  cfg.diag = diag_;
  parser_ = fy_parser_create(&cfg);
  if (parser_ != nullptr && fy_parser_set_string(parser_, bytes_.data(), bytes_.size()) != 0) {
    fy_parser_destroy(parser_);
    parser_ = nullptr;
  }
}

YamlEventReader::~YamlEventReader() {
  Release();
  // Collected errors are freed when collecting stops; unreferencing the diagnostics leaves them.
  if (diag_ != nullptr) fy_diag_set_collect_errors(diag_, false);
  if (parser_ != nullptr) fy_parser_destroy(parser_);
  if (diag_ != nullptr) fy_diag_unref(diag_);
}

void YamlEventReader::Release() {
  if (event_ != nullptr) fy_parser_event_free(parser_, event_);
  event_ = nullptr;
}

Error YamlEventReader::Next(YamlEvent& event) {
  if (parser_ == nullptr) return Error::Failure("yaml: out of memory");
  Release();
  event_ = fy_parser_parse(parser_);
  if (event_ == nullptr) return ParserError();
  Fill(event);
  const bool malformed = first_malformed_ < bytes_.size();
  if (malformed && event.type == YamlEventType::kStreamEnd) return InvalidUtf8Error();
  if (malformed && event.type == YamlEventType::kDocumentEnd && first_malformed_ < FirstDocumentEnd()) {
    return InvalidUtf8Error();
  }
  return Error();
}

// Where the first document ends: at its explicit end ("..."), else where the next document
// starts, else at the end of the bytes. Only the first document's end calls this; the event it
// reads ahead is never handed out, and a failure reading it belongs to the next document.
size_t YamlEventReader::FirstDocumentEnd() {
  if (!event_->document_end.implicit) {
    // The event carries no place; the marker is the first line opening with "..." after the
    // document's last content.
    const size_t from = std::min(content_end_, bytes_.size());
    const size_t marker = bytes_.find("\n...", from == 0 ? 0 : from - 1);
    return marker == std::string_view::npos ? bytes_.size() : marker + 1;
  }
  Release();
  event_ = fy_parser_parse(parser_);
  if (event_ == nullptr) {
    const fy_diag_error* error = FirstError(diag_);
    return error != nullptr && error->line > 0 ? LineStart(error->line) : bytes_.size();
  }
  if (event_->type != FYET_DOCUMENT_START) return bytes_.size();
  const fy_mark* mark = fy_event_start_mark(event_);
  return mark == nullptr ? bytes_.size() : mark->input_pos;
}

size_t YamlEventReader::LineStart(int line) const {
  size_t at = 0;
  for (int i = 1; i < line && at < bytes_.size(); ++i) {
    const size_t feed = bytes_.find('\n', at);
    if (feed == std::string_view::npos) return bytes_.size();
    at = feed + 1;
  }
  return at;
}

int YamlEventReader::LineOf(size_t offset) const {
  return static_cast<int>(
             std::count(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset), '\n')) +
         1;
}

void YamlEventReader::Fill(YamlEvent& event) {
  event = YamlEvent{};
  event.type = TypeOf(event_->type);
  fy_token* anchor = nullptr;
  fy_token* tag = nullptr;
  fy_token* main = fy_event_get_token(event_);
  switch (event_->type) {
    case FYET_SCALAR:
      anchor = event_->scalar.anchor;
      tag = event_->scalar.tag;
      event.text = TokenText(event_->scalar.value);
      event.plain = fy_token_scalar_style(event_->scalar.value) == FYSS_PLAIN;
      break;
    case FYET_MAPPING_START:
      anchor = event_->mapping_start.anchor;
      tag = event_->mapping_start.tag;
      break;
    case FYET_SEQUENCE_START:
      anchor = event_->sequence_start.anchor;
      tag = event_->sequence_start.tag;
      break;
    case FYET_ALIAS:
      event.anchor = TokenText(event_->alias.anchor);
      break;
    default:
      break;
  }
  if (anchor != nullptr) event.anchor = TokenText(anchor);
  event.tagged = tag != nullptr;
  event.tag = TokenText(tag);
  // A node begins at its properties when it has any; an empty scalar has no place of its own
  // and takes the line where the reader stands.
  int line = 0;
  for (fy_token* token : {anchor, tag, main}) {
    const int at = TokenLine(token);
    if (at > 0) line = line == 0 ? at : std::min(line, at);
  }
  if (line == 0) line = last_line_;
  event.line = line;
  last_line_ = line;
  if (const fy_mark* end = fy_event_end_mark(event_)) content_end_ = std::max(content_end_, end->input_pos);
}

// When a malformed byte comes first, it is the document's first problem, and the parser's may
// only be a consequence of the letter put in its place.
Error YamlEventReader::ParserError() {
  const fy_diag_error* error = FirstError(diag_);
  const int line = error != nullptr ? error->line : 0;
  if (first_malformed_ < bytes_.size() && (line <= 0 || LineOf(first_malformed_) <= line)) {
    return InvalidUtf8Error();
  }
  std::string text = "yaml: ";
  if (error == nullptr) return Error::Failure(text + "unknown problem parsing YAML content");
  if (line > 0) text += "line " + std::to_string(line) + ": ";
  // The reader's words may quote the document; control bytes never reach a terminal raw.
  text += EscapeControlBytes(error->msg != nullptr ? error->msg : "");
  return Error::Failure(std::move(text));
}

Error YamlEventReader::InvalidUtf8Error() const {
  const bool nul = original_[first_malformed_] == '\0';
  std::string text = "yaml: line " + std::to_string(LineOf(first_malformed_)) +
                     (nul ? ": invalid byte " : ": invalid UTF-8 byte ");
  AppendHexEscape(text, 'x', 2, static_cast<unsigned char>(original_[first_malformed_]));
  return Error::Failure(std::move(text));
}

}  // namespace kv::config
