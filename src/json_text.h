// Decoding of the {"text": ...} documents the program accepts: the command
// line's --input-json input and the body of a create request.
//
// Both take the value of every member whose name is "text" when ASCII letter
// case is ignored ("text", "Text", "TEXT"; not "te_xt"), in input order: a
// string sets the text (escapes decoded; invalid UTF-8 bytes and unpaired
// surrogate escapes become U+FFFD), null leaves it as it was, so the last
// string wins; a number, boolean, object or array is refused. The top-level
// value must be an object or null (null gives the empty text). Nesting deeper
// than rt::text::kJsonMaxDepth levels is refused. The grammar is rt::text::JsonReader's.
#pragma once

#include <string>
#include <string_view>

#include "runtime/base/error.h"
#include "runtime/base/io.h"

namespace wordtally {

struct TextDecodeResult {
  std::string text;  // empty on failure
  rt::Error err;     // the decoder's error; "no error" on success
};

// Decodes input as exactly one JSON value with only white space around it.
// Members other than "text" are ignored whatever their values. Every failure
// (syntax anywhere, a second value, a refused value) is an error; a syntax
// error is reported in preference to a refused value.
TextDecodeResult decodeTextDocument(std::string_view input);

enum class BodyDecodeOutcome {
  kOK,           // one acceptable value, then only white space
  kTooLarge,     // the body reader refused to go on (ErrBodyTooLarge) first
  kInvalidJSON,  // the first value is missing, malformed or not acceptable
  kTrailing,     // something other than white space follows the first value
};

struct BodyDecodeResult {
  BodyDecodeOutcome outcome = BodyDecodeOutcome::kOK;
  std::string text;  // set for kOK only
  rt::Error err;     // why, for every outcome but kOK
};

// Decodes a create request's body, read from body until its end. Members
// other than "text" are refused.
//
// The outcome is what reading the body one byte at a time would show first:
//   - a syntax error in the first value gives kInvalidJSON;
//   - the first value complete: a refused value (wrong type, unknown member,
//     a top-level value other than an object or null) gives kInvalidJSON;
//   - after an acceptable first value, a syntax error, a complete second
//     value, or the end of the body inside a second value gives kTrailing;
//     only white space up to the end gives kOK;
//   - the reader failing with rt::http::ErrBodyTooLarge() before any of
//     these gives kTooLarge; a top-level value that is not an object or array
//     counts as complete only once the byte after it has been read;
//   - any other read error gives kInvalidJSON while the first value is
//     incomplete and kTrailing after it.
// Reading stops as soon as the outcome is known.
BodyDecodeResult decodeTextBody(rt::Reader& body);

}  // namespace wordtally
