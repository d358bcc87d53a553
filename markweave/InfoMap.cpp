// InfoMap: path lookup, adding, iteration and the query texts of information maps.
#include "markweave/InfoMap.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>

#include "common/NoCase.h"
#include "markweave/InfoArenaInternal.h"
#include "markweave/XMLMap.h"

namespace {

// Splits "name[n]" into the name and n; a name without a well-formed index
// wants the first match (n = 0).
void SplitIndex(std::string_view name, std::string_view& bare, long& wanted) {
  bare = name;
  wanted = 0;
  if (name.size() < 3 || name.back() != ']') return;
  const size_t open = name.rfind('[');
  if (open == std::string_view::npos || open + 2 > name.size() - 1) return;
  long number = 0;
  for (size_t i = open + 1; i + 1 < name.size(); ++i) {
    const char c = name[i];
    if (c < '0' || c > '9') return;
    if (number < 100000000) number = number * 10 + (c - '0');
  }
  bare = name.substr(0, open);
  wanted = number;
}

bool NameMatches(const char* itemName, std::string_view wanted, bool exact) {
  if (corvane::EqualsNoCase(std::string_view(itemName), wanted)) return true;
  if (exact) return false;
  const char* colon = std::strrchr(itemName, ':');
  return colon != nullptr && corvane::EqualsNoCase(std::string_view(colon + 1), wanted);
}

// Separator texts are kept once per process: a tree has one map per element,
// and each would otherwise carry its own copy. Only a handful of distinct
// separators are ever used, so the kept texts stay few.
const char* Intern(const char* separator) {
  if (separator == nullptr || *separator == '\0' || std::strcmp(separator, "|") == 0) return "|";
  static std::mutex mutex;
  static std::set<std::string> kept;
  std::lock_guard<std::mutex> lock(mutex);
  return kept.insert(separator).first->c_str();
}

}  // namespace

InfoMap::InfoMap(const char* separator, InfoMap* parent, bool unique)
    : tree_(std::make_unique<InfoTree>(Intern(separator), unique).release(), true),
      parent_(parent) {}

InfoMap::InfoMap(InfoTree& tree, InfoMap* parent) : tree_(&tree, false), parent_(parent) {}

InfoMap::TreeLink::~TreeLink() {
  if (Owned()) std::unique_ptr<InfoTree> owned(Get());
}

const char* InfoMap::GetSeparator() const { return tree_.Get()->separator; }

bool InfoMap::IsUnique() const { return tree_.Get()->unique; }

InfoMap::~InfoMap() {
  // A parsed or loaded tree may be far deeper than the stack allows for
  // recursive destruction: children are detached and destroyed one by one.
  std::vector<std::unique_ptr<InfoMap>> pending;
  DetachChildren(pending);
  while (!pending.empty()) {
    std::unique_ptr<InfoMap> map = std::move(pending.back());
    pending.pop_back();
    map->DetachChildren(pending);
  }
}

void InfoMap::DetachChildren(std::vector<std::unique_ptr<InfoMap>>& pending) {
  for (int i = 0; i < items_.Count(); ++i) {
    // A child that made its own tree (a map made with new and handed to
    // AddMap) stays: it destroys its subtree itself, before its tree, when
    // its item goes.
    const InfoMap* child = items_.Get(i)->GetMap();
    if (child != nullptr && child->tree_.Get() == tree_.Get())
      pending.push_back(items_.Get(i)->TakeMap());
  }
}

bool InfoMap::SplitPath(const char* path, std::string& head, const char*& rest) const {
  while (*path == ' ' || *path == '\t') ++path;
  const char* separator = GetSeparator();
  const size_t cut = std::strcspn(path, separator);
  head.assign(path, cut);
  if (path[cut] == '\0') return false;
  rest = path + cut + std::strspn(path + cut, separator);
  return *rest != '\0';
}

int InfoMap::GetIndex(const char* name, bool exact) const {
  if (name == nullptr) return -1;
  std::string_view bare;
  long wanted = 0;
  SplitIndex(name, bare, wanted);
  for (int i = 0; i < items_.Count(); ++i) {
    const InfoItem* item = items_.Get(i);
    if (item->GetName()[0] == '\0' || !NameMatches(item->GetName(), bare, exact)) continue;
    if (wanted-- == 0) return i;
  }
  return -1;
}

InfoItem* InfoMap::GetItem(const char* path, bool exact) {
  if (path == nullptr) return nullptr;
  InfoMap* map = this;
  std::string head;
  const char* rest = nullptr;
  // Walks down iteratively, so that long paths cannot exhaust the stack.
  while (map->SplitPath(path, head, rest)) {
    InfoItem* item = map->items_.Get(map->GetIndex(head.c_str(), exact));
    if (item == nullptr) return nullptr;
    if (item->GetType() == InfoItem::kText) return item;  // the rest is ignored
    map = item->GetMap();
    path = rest;
  }
  if (head[0] >= '0' && head[0] <= '9') return map->items_.Get(std::atoi(head.c_str()));
  if (InfoItem* item = map->items_.Get(map->GetIndex(head.c_str(), exact))) return item;
  if (head[0] == '*' || head[0] == '$') return map->MakeQuery(head.c_str());
  return nullptr;
}

void* InfoMap::Get(const char* path, int* length, bool exact) {
  InfoItem* item = GetItem(path, exact);
  if (item == nullptr) return nullptr;
  if (item->GetType() == InfoItem::kMap) return item->GetMap();
  if (length != nullptr) *length = item->GetLength();
  return const_cast<char*>(item->GetText());
}

InfoItem* InfoMap::MakeQuery(const char* name) {
  std::string text;
  if (name[0] == '*') {
    for (int i = 0; i < items_.Count(); ++i) {
      const InfoItem* item = items_.Get(i);
      if (item->GetType() != InfoItem::kText || item->GetLength() == 0) continue;
      if (!text.empty()) text += '&';
      text.append(item->GetName()).append("=").append(item->GetText(), size_t(item->GetLength()));
    }
  } else {
    // Whole names are compared: a name that is only part of another listed
    // name ("a" beside "ab") is still listed.
    std::string list = "&";
    for (int i = 0; i < items_.Count(); ++i) {
      const std::string entry = std::string("&") + items_.Get(i)->GetName() + "&";
      if (entry.size() == 2 || list.find(entry) != std::string::npos) continue;
      list.append(entry, 1, std::string::npos);
    }
    text = list.size() > 1 ? list.substr(1, list.size() - 2) : "";
  }
  auto item = NewItem(name, text.data(), static_cast<int>(text.size()));
  const int at = GetIndex(name, true);
  return at >= 0 ? items_.Replace(at, std::move(item)) : items_.Insert(std::move(item), -1);
}

// The room of a map in the block store: element maps and path maps alike.
constexpr size_t kMapRoom = sizeof(XMLMap) > sizeof(InfoMap) ? sizeof(XMLMap) : sizeof(InfoMap);
static_assert(kMapRoom == 56, "a map of a parsed tree takes one 56-byte block");

template <class M>
M* InfoMap::MakeMap(InfoMap* parent) {
  // M's constructor does not throw, so the block never needs giving back here.
  return new (Arena().Allocate(kMapRoom)) M(*tree_.Get(), parent);
}

void InfoMap::Destroy(InfoMap* map) {
  if (map == nullptr) return;
  if (map->tree_.Owned()) {
    delete map;
    return;
  }
  // The tree's owner destroys its maps before the tree itself.
  InfoArena& arena = map->Arena();
  map->~InfoMap();
  arena.Free(map, kMapRoom);
}

std::unique_ptr<InfoMap> InfoMap::NewChild() {
  return std::unique_ptr<InfoMap>(MakeMap<InfoMap>(this));
}

InfoArena& InfoMap::Arena() { return tree_.Get()->arena; }

std::unique_ptr<InfoItem> InfoMap::NewItem(const char* name, const char* value, int length) {
  return InfoItem::MakeText(true, name, value, length, this);
}

std::unique_ptr<InfoItem> InfoMap::NewItem(const char* name, std::unique_ptr<InfoMap> child) {
  return InfoItem::MakeMap(true, name, std::move(child), this);
}

InfoMap* InfoMap::ChildMap(const std::string& name, bool exact) {
  // A full lookup, so that a leading digit picks an item by its index here too.
  InfoItem* item = GetItem(name.c_str(), exact);
  return item != nullptr ? item->GetMap() : nullptr;
}

InfoItem* InfoMap::Add(const char* path, const char* value, int mode, int length, int position) {
  if (path == nullptr) path = "";
  InfoMap* map = this;
  std::string head;
  const char* rest = nullptr;
  while (map->SplitPath(path, head, rest)) {
    InfoMap* child = map->ChildMap(head, false);
    if (child == nullptr) child = map->AddMap(nullptr, head.c_str(), nullptr, -1);
    map = child;
    path = rest;
  }
  return map->AddHere(head.c_str(), value, mode, length, position);
}

InfoItem* InfoMap::AddHere(const char* name, const char* value, int mode, int length,
                           int position) {
  if (mode == kAppend) {
    InfoItem* found = items_.Get(GetIndex(name, false));
    if (found != nullptr && found->GetType() == InfoItem::kText) {
      found->Append(value, length);
      return found;
    }
  }
  auto item = NewItem(name, value, length);
  if (mode == kReplace || IsUnique()) {
    const int at = GetIndex(name, false);
    if (at >= 0) return items_.Replace(at, std::move(item));
  }
  return items_.Insert(std::move(item), position);
}

InfoMap* InfoMap::AddMap(const char* path, const char* name, InfoMap* child, int position) {
  std::unique_ptr<InfoMap> owned(child);  // the tree takes a given child at once
  InfoMap* map = this;
  if (path != nullptr && *path != '\0') {
    std::string head;
    const char* rest = nullptr;
    for (bool more = true; more; path = rest) {
      more = map->SplitPath(path, head, rest);
      InfoMap* next = map->ChildMap(head, true);
      if (next == nullptr) {
        auto made = map->NewChild();
        next = made.get();
        map->items_.Insert(map->NewItem(head.c_str(), std::move(made)), -1);
      }
      map = next;
    }
  }
  if (owned)
    owned->parent_ = map;
  else
    owned = map->NewChild();
  InfoMap* result = owned.get();
  map->items_.Insert(map->NewItem(name, std::move(owned)), position);
  return result;
}

InfoMap* InfoMap::AddChild(const char* name) {
  if (name == nullptr) name = "";
  const char* bar = std::strchr(name, '|');
  if (bar != nullptr) {
    const char* after = bar + std::strspn(bar, "|");
    if (*after != '\0') {
      const char* start = name;
      while (*start == ' ' || *start == '\t') ++start;
      const std::string path(start, size_t(bar - start));
      return AddMap(path.c_str(), after, MakeMap<XMLMap>(nullptr), -1);  // AddMap takes the child
    }
  }
  std::unique_ptr<InfoMap> child(MakeMap<XMLMap>(this));
  InfoMap* result = child.get();
  items_.Insert(NewItem(name, std::move(child)), -1);
  return result;
}

const char* InfoMap::GetNext(const char* path, const char* keys, std::string& out) {
  try {
    if (path != nullptr && *path != '\0') {
      InfoItem* item = GetItem(path, true);
      InfoMap* child = item != nullptr ? item->GetMap() : nullptr;
      return child != nullptr ? child->GetNext(nullptr, keys, out) : nullptr;
    }
    InfoItem* item = items_.Get(cursor_);
    if (item == nullptr || item->GetName()[0] == '\0') {
      cursor_ = 0;
      return nullptr;
    }
    ++cursor_;
    out = item->GetName();
    InfoMap* child = item->GetMap();
    if (child != nullptr && keys != nullptr) {
      const char* separator = GetSeparator();
      std::string key;
      for (const char* at = keys; *at != '\0';) {
        const size_t cut = std::strcspn(at, separator);
        key.assign(at, cut);
        at += cut + std::strspn(at + cut, separator);
        if (key.empty()) continue;
        const InfoItem* found = child->GetItem(key.c_str(), true);
        if (found == nullptr || found->GetType() != InfoItem::kText || found->GetLength() == 0)
          continue;
        out.append("&").append(key).append("=").append(found->GetText(),
                                                       size_t(found->GetLength()));
      }
    }
    return out.c_str();
  } catch (...) {
    return nullptr;
  }
}
