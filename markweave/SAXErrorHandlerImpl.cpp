// SAXErrorHandlerImpl: error lines in the family's format, with the error limit.
#include "markweave/SAXErrorHandlerImpl.h"

#include <cstdio>

void SAXErrorHandlerImpl::Write(const std::string& line) {
  if (text_ != nullptr)
    text_->append(line);
  else
    std::fwrite(line.data(), 1, line.size(), stdout);
}

HRESULT SAXErrorHandlerImpl::Error(corvane::platform::SaxErrorKind kind, int line, int column,
                                   HRESULT code, std::string_view message) {
  char buffer[640];
  std::snprintf(buffer, sizeof buffer, "Error at Line %d, position %d \n", line, column);
  Write(buffer);
  if (!message.empty()) {
    // At most 512 bytes of the message, as the reader's text may be long.
    const int shown = static_cast<int>(message.size() > 512 ? 512 : message.size());
    std::snprintf(buffer, sizeof buffer, "Error %0x, %.*s\n", static_cast<unsigned>(code), shown,
                  message.data());
    Write(buffer);
  }
  ++count_;
  if (kind == corvane::platform::SaxErrorKind::kWarning) return S_OK;
  if (count_ > limit_) {
    Write("The file contains too many errors, parsing aborted.\n");
    return E_FAIL;
  }
  return S_OK;
}
