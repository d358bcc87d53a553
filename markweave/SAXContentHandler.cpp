// SAXContentHandler: elements become maps, attributes "_Atts" items, text "_Value" items.
#include "markweave/SAXContentHandler.h"

const std::string& SAXContentHandler::NameOf(std::string_view uri, std::string_view local,
                                             std::string_view qname, bool attribute) {
  if (attribute && qname.substr(0, 5) == "xmlns") return name_.assign(qname);
  if ((options_ & kSaxQualifyNames) != 0 && qname.size() != local.size()) {
    if (attribute && uri.empty()) return name_.assign(local);
    name_.assign(uri);
    for (char& c : name_) {
      if (c == ':') c = '_';
    }
    name_ += ':';
    return name_.append(local);
  }
  return name_.assign(qname);
}

HRESULT SAXContentHandler::StartElement(std::string_view uri, std::string_view local,
                                        std::string_view qname,
                                        const corvane::platform::SaxAttribute* attributes,
                                        int count) {
  const std::string& name = NameOf(uri, local, qname, false);
  if (!path_.empty()) path_ += '|';
  path_ += name;
  open_ = true;
  openText_ = nullptr;
  InfoMap* parent = current_ != nullptr ? current_ : root_;
  current_ = parent->AddChild(name.c_str());
  // The element's map is new: its "_Atts" map is made once, here, instead
  // of being looked up by path for every attribute.
  InfoMap* atts = count > 0 ? current_->AddMap(nullptr, "_Atts", nullptr, -1) : nullptr;
  const char* separator = atts != nullptr ? atts->GetSeparator() : "";
  for (int i = 0; i < count; ++i) {
    const corvane::platform::SaxAttribute& attribute = attributes[i];
    const std::string& attName = NameOf(attribute.uri, attribute.local, attribute.qname, true);
    const int length = static_cast<int>(attribute.value.size());
    // A name without the separator is a path of one step: the item goes
    // straight into the map (XML names never start with blanks, which a
    // path would skip). A separator in the name (a prefix under ":") makes
    // it a path, as it always was.
    if (attName.find_first_of(separator) == std::string::npos)
      atts->AddHere(attName.c_str(), attribute.value.data(), InfoMap::kAdd, length, -1);
    else
      atts->Add(attName.c_str(), attribute.value.data(), InfoMap::kAdd, length, -1);
  }
  return S_OK;
}

HRESULT SAXContentHandler::EndElement(std::string_view uri, std::string_view local,
                                      std::string_view qname) {
  const std::string& name = NameOf(uri, local, qname, false);
  open_ = false;
  openText_ = nullptr;
  // The innermost open element of that name ends: its parent becomes current.
  for (size_t bar = path_.rfind('|'); bar != std::string::npos;
       bar = bar == 0 ? std::string::npos : path_.rfind('|', bar - 1)) {
    // npos - bar - 1 reaches to the end of the path for the last component.
    const std::string_view component =
        std::string_view(path_).substr(bar + 1, path_.find('|', bar + 1) - bar - 1);
    if (component != name) continue;
    path_.resize(bar);
    current_ = current_ != nullptr ? current_->GetParent() : root_;
    if (current_ == nullptr || current_ == root_) {
      InfoItem* item = root_->GetItem(path_.c_str(), false);
      current_ = item != nullptr ? item->GetMap() : nullptr;
    }
    return S_OK;
  }
  if (path_ == name) {
    path_.clear();
    current_ = root_;
  }
  return S_OK;
}

HRESULT SAXContentHandler::Characters(std::string_view text) {
  const int length = static_cast<int>(text.size());
  if (openText_ != nullptr) {  // set only while the current element is open
    openText_->Append(text.data(), length);
  } else if (current_ != nullptr) {
    InfoItem* item = current_->AddHere("_Value", text.data(),
                                       open_ ? InfoMap::kAppend : InfoMap::kAdd, length, -1);
    if (open_) openText_ = item;
  } else {
    const std::string path = path_ + "|_Value";
    root_->Add(path.c_str(), text.data(), InfoMap::kAdd, length, -1);
  }
  return S_OK;
}

HRESULT SAXContentHandler::ProcessingInstruction(std::string_view target, std::string_view data) {
  if ((options_ & kSaxProcessingInstructions) == 0 || current_ == nullptr) return S_OK;
  const std::string name = "_PI_" + std::string(target);
  current_->Add(name.c_str(), data.data(), InfoMap::kAdd, static_cast<int>(data.size()), -1);
  return S_OK;
}
