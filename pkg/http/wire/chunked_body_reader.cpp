/*
 * Decodes an HTTP chunked body as a state machine that can stop and resume at any byte, because
 * all progress lives in the reader's members. Feed copies chunk data in blocks and hands each
 * framing byte to OnFramingByte, which moves state_ through size line, data CRLF and trailers
 * until kDone or kError. Failures go through Fail, and Outcome turns the resulting state into the
 * Step the caller sees. One reader serves one body at a time, with Reset between bodies.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "pkg/base/ascii.h"
#include "pkg/http/wire/request_parser.h"

namespace kv::http {
namespace {

// This text goes with status 413; the other descriptions below go with 400.
constexpr const char* kTooLargeBody = "Request Entity Too Large";
constexpr const char* kBadSize = "invalid chunk size line";
constexpr const char* kSizeOverflow = "chunk size is too large a number";
constexpr const char* kLongSizeLine = "chunk size line is too long";
constexpr const char* kBadExtension = "invalid byte in chunk extension";
constexpr const char* kNoDataCrlf = "chunk data is not followed by CRLF";
constexpr const char* kBadTrailer = "invalid chunked trailer line";
constexpr const char* kLongTrailer = "chunked trailer is too long";

// Control bytes and DEL, but not the tab.
bool IsControl(char c) { return ascii::IsControl(c) && c != '\t'; }

}  // namespace

// Data is appended to sink, so bytes delivered before a later framing error stay there. A null
// sink drops the data but still counts it. On an error, consumed stops just before the offending
// byte.
ChunkedBodyReader::Step ChunkedBodyReader::Feed(std::string_view input, std::string* sink) {
  if (state_ == State::kDone || state_ == State::kError) return Outcome(0);
  size_t at = 0;
  while (at < input.size()) {
    if (state_ == State::kData) {
      // At least one byte is taken, since kData is entered only with chunk_left_ above zero. The
      // minimum is computed in 64 bits and cannot exceed the input left, so the cast loses
      // nothing.
      const size_t take = static_cast<size_t>(std::min<uint64_t>(chunk_left_, input.size() - at));
      if (sink != nullptr) sink->append(input.data() + at, take);
      data_bytes_ += take;
      chunk_left_ -= take;
      at += take;
      if (chunk_left_ == 0) state_ = State::kDataCr;
      continue;
    }
    if (!OnFramingByte(input[at])) return Outcome(at);
    ++at;
    // Returning here leaves whatever follows the body, such as a pipelined request, unconsumed for
    // the caller.
    if (state_ == State::kDone) return Outcome(at);
  }
  return Outcome(input.size());
}

void ChunkedBodyReader::Reset() { *this = ChunkedBodyReader(); }

bool ChunkedBodyReader::OnFramingByte(char c) {
  if (!CountLineByte()) return false;
  switch (state_) {
    case State::kSizeFirstDigit:
      if (!ascii::IsHexDigit(c)) return Fail(400, kBadSize);
      // The state moves on before the digit is added, so a size line needs at least one digit and
      // an empty one is refused.
      state_ = State::kSizeDigits;
      return OnSizeDigit(c);
    case State::kSizeDigits:
      if (ascii::IsHexDigit(c)) return OnSizeDigit(c);
      if (c == ';') {
        state_ = State::kExtension;
      } else if (c == ' ' || c == '\t') {
        state_ = State::kSizeBlanks;
      } else if (c == '\r') {
        state_ = State::kSizeLf;
      } else {
        return Fail(400, kBadSize);
      }
      return true;
    case State::kSizeBlanks:
      if (c == ';') {
        state_ = State::kExtension;
      } else if (c == '\r') {
        state_ = State::kSizeLf;
      } else if (c != ' ' && c != '\t') {
        return Fail(400, kBadSize);
      }
      return true;
    case State::kExtension:
      if (c == '\r') {
        state_ = State::kSizeLf;
      } else if (IsControl(c)) {
        return Fail(400, kBadExtension);
      }
      return true;
    case State::kSizeLf:
      if (c != '\n') return Fail(400, kBadSize);
      return OnSizeLineEnd();
    case State::kDataCr:
      if (c != '\r') return Fail(400, kNoDataCrlf);
      state_ = State::kDataLf;
      return true;
    case State::kDataLf:
      if (c != '\n') return Fail(400, kNoDataCrlf);
      state_ = State::kSizeFirstDigit;
      chunk_left_ = 0;
      // Drops the two counts made by the data's CRLF, so the next size line starts with its full
      // allowance.
      line_bytes_ = 0;
      return true;
    case State::kTrailerLineStart:
      // A CR at the start of a line means the blank line that ends the body. Other trailer lines
      // are checked for control bytes and skipped, not stored.
      if (c == '\r') {
        state_ = State::kFinalLf;
        return true;
      }
      if (IsControl(c)) return Fail(400, kBadTrailer);
      state_ = State::kTrailerLine;
      return true;
    case State::kTrailerLine:
      if (c == '\r') {
        state_ = State::kTrailerLf;
      } else if (IsControl(c)) {
        return Fail(400, kBadTrailer);
      }
      return true;
    case State::kTrailerLf:
      if (c != '\n') return Fail(400, kBadTrailer);
      state_ = State::kTrailerLineStart;
      return true;
    case State::kFinalLf:
      if (c != '\n') return Fail(400, kBadTrailer);
      state_ = State::kDone;
      return true;
    case State::kData:
    case State::kDone:
    case State::kError:
      break;
  }
  return true;
}

bool ChunkedBodyReader::OnSizeDigit(char c) {
  // A value above max >> 4 would lose its top bits in the shift. Sixteen f digits still fit; a
  // seventeenth is refused.
  if (chunk_left_ > (std::numeric_limits<uint64_t>::max() >> 4)) return Fail(400, kSizeOverflow);
  chunk_left_ = (chunk_left_ << 4) | static_cast<uint64_t>(ascii::HexValue(c));
  return true;
}

// A size of zero, however many zeros spell it, marks the last chunk. Otherwise the subtraction
// cannot wrap, because this same check admitted each earlier chunk. With 4194303 of 4194304 bytes
// read, 1 is left, so a chunk of 2 gets 413.
bool ChunkedBodyReader::OnSizeLineEnd() {
  line_bytes_ = 0;
  if (chunk_left_ == 0) {
    state_ = State::kTrailerLineStart;
    return true;
  }
  // Refusing at the size line spares reading data that can only end in the same refusal.
  if (chunk_left_ > kMaxBodyBytes - data_bytes_) return Fail(413, kTooLargeBody);
  state_ = State::kData;
  return true;
}

// Size lines (with their extensions) and the trailer section are framing, not data: without a
// bound a client could keep one request open forever on bytes that count toward nothing.
bool ChunkedBodyReader::CountLineByte() {
  // Trailer lines do not reset this count, so the whole trailer section shares one allowance.
  ++line_bytes_;
  if (line_bytes_ <= kMaxChunkLineBytes) return true;
  switch (state_) {
    case State::kSizeFirstDigit:
    case State::kSizeDigits:
    case State::kSizeBlanks:
    case State::kExtension:
    case State::kSizeLf:
      return Fail(400, kLongSizeLine);
    case State::kTrailerLineStart:
    case State::kTrailerLine:
    case State::kTrailerLf:
    case State::kFinalLf:
      return Fail(400, kLongTrailer);
    default:
      return true;
  }
}

bool ChunkedBodyReader::Fail(int status, const char* description) {
  state_ = State::kError;
  error_status_ = status;
  error_ = description;
  return false;
}

ChunkedBodyReader::Step ChunkedBodyReader::Outcome(size_t consumed) const {
  Step step;
  step.consumed = consumed;
  if (state_ == State::kDone) {
    step.kind = Step::Kind::kDone;
  } else if (state_ == State::kError) {
    step.kind = Step::Kind::kError;
    step.status = error_status_;
    step.description = error_;
  }
  return step;
}

}  // namespace kv::http
