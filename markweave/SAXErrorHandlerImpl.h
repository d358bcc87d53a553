// SAXErrorHandlerImpl: collects the reader's errors as text and stops a parse after too many.
#pragma once

#include <string>

#include "platform/SaxReader.h"

// Each problem adds "Error at Line L, position C \n" and, when the reader
// gave a message, "Error <code>, <message>\n" to the text (or to standard
// output when there is none). Once more than limit problems were counted the
// line "The file contains too many errors, parsing aborted.\n" follows and
// E_FAIL stops the parse; warnings never stop it. Used by one parse at a time.
class SAXErrorHandlerImpl : public corvane::platform::SaxErrorHandler {
 public:
  // text: where the lines go (not owned, may be null); limit: problems allowed.
  SAXErrorHandlerImpl(std::string* text, int limit) : text_(text), limit_(limit) {}

  HRESULT Error(corvane::platform::SaxErrorKind kind, int line, int column, HRESULT code,
                std::string_view message) override;

  int Count() const { return count_; }

 private:
  void Write(const std::string& line);

  std::string* text_;
  int count_ = 0;
  int limit_;
};
