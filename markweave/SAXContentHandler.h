// SAXContentHandler: builds the tree of element maps from the reader's content events.
#pragma once

#include <string>

#include "markweave/InfoMap.h"
#include "markweave/SAXHandlerImpls.h"

// Parse options (ParseXML's options bits).
enum SaxMapOptions { kSaxComments = 1, kSaxProcessingInstructions = 2, kSaxQualifyNames = 8 };

// One XMLMap per element under the root: attributes in the child map
// "_Atts", text in "_Value" items, processing instructions (option 2) as
// "_PI_<target>". Element paths are joined with "|", so the root map must use
// "|" as its separator. The root is not owned; used by one parse at a time.
class SAXContentHandler : public SAXContentHandlerImpl {
 public:
  SAXContentHandler(InfoMap* root, int options) : current_(root), root_(root), options_(options) {}

  HRESULT StartElement(std::string_view uri, std::string_view local, std::string_view qname,
                       const corvane::platform::SaxAttribute* attributes, int count) override;
  HRESULT EndElement(std::string_view uri, std::string_view local, std::string_view qname) override;
  HRESULT Characters(std::string_view text) override;
  HRESULT ProcessingInstruction(std::string_view target, std::string_view data) override;

  // The map text goes to now (null only after a failed lookup) and the root.
  InfoMap* Current() const { return current_; }
  InfoMap* Root() const { return root_; }
  const std::string& ElementPath() const { return path_; }

 private:
  // The name an element or attribute is stored under (see ParseXML).
  const std::string& NameOf(std::string_view uri, std::string_view local, std::string_view qname,
                            bool attribute);

  InfoMap* current_;
  std::string path_;  // names of the open elements joined by "|"
  InfoMap* root_;
  int options_;
  bool open_ = false;  // from a start tag until the next end tag
  // The "_Value" item the text of the open element goes to; it is the one
  // an append would look up, so further pieces join it directly.
  InfoItem* openText_ = nullptr;
  std::string name_;  // scratch for NameOf
};
