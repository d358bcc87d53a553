// SAXLexicalHandler: CDATA bounds and comments into the element maps.
#include "markweave/SAXLexicalHandler.h"

// A CDATA section is opened as a pseudo-element through the content handler, so its text lands in
// a "_CDATA" map's "_Value" and EndCData pops it by name.
HRESULT SAXLexicalHandler::StartCData() {
  return content_->StartElement({}, "_CDATA", "_CDATA", nullptr, 0);
}

HRESULT SAXLexicalHandler::EndCData() { return content_->EndElement({}, "_CDATA", "_CDATA"); }

HRESULT SAXLexicalHandler::Comment(std::string_view text) {
  if ((options_ & kSaxComments) == 0) return S_OK;
  // Current is null only after a failed lookup, so the root is used then.
  InfoMap* map = content_->Current() != nullptr ? content_->Current() : content_->Root();
  map->Add("_Comment", text.data(), InfoMap::kAdd, static_cast<int>(text.size()), -1);
  return S_OK;
}
