// SAXLexicalHandler: CDATA sections as "_CDATA" child maps and comments as "_Comment" items.
#pragma once

#include "markweave/SAXContentHandler.h"
#include "markweave/SAXHandlerImpls.h"

// A CDATA section acts as a pseudo-element "_CDATA" without attributes whose
// text becomes its "_Value"; comments are kept (option 1) in the current map,
// or the root when there is none. The content handler is not owned.
class SAXLexicalHandler : public SAXLexicalHandlerImpl {
 public:
  SAXLexicalHandler(SAXContentHandler* content, int options)
      : content_(content), options_(options) {}

  HRESULT StartCData() override;
  HRESULT EndCData() override;
  HRESULT Comment(std::string_view text) override;

 private:
  SAXContentHandler* content_;
  int options_;
};
