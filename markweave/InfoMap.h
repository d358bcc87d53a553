// InfoMap: an ordered tree of named text items and child maps, reached by separator-joined paths.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "markweave/DVector.h"
#include "markweave/InfoItem.h"
#include "markweave/MarkweaveExport.h"

struct InfoTree;

// Paths. A path is split at its first separator character (any character of
// the map's separator text): the head is the text before it with leading
// blanks and tabs skipped, the rest begins after the run of separator
// characters that follows. A name may end in "[n]" to pick the (n+1)-th item
// of that name. Names compare without regard to ASCII letter case; a lookup
// that is not exact also accepts an item whose name, after its last ":",
// equals the wanted name ("e" finds "urn_x:e").
//
// Ownership: a map owns its items, an item owns its value or child map;
// destroying a map destroys its subtree. Texts and maps handed out stay valid
// until their item is replaced or destroyed. Nothing here throws except
// std::bad_alloc when memory runs out.
//
// Threading: no locks; one thread uses a tree at a time.
class MARKWEAVE_API InfoMap {
  friend class InfoItem;           // items live in the tree's block store
  friend class SAXContentHandler;  // adds the parser's text items by name

 public:
  // Add modes.
  enum AddMode { kAdd = 0, kAppend = 1, kReplace = 2 };

  // separator: the path separator characters (null or empty: "|"); parent:
  // the map that holds this one (not owned; null for a root); unique: adding
  // a text item whose name exists replaces it instead of adding another.
  explicit InfoMap(const char* separator = "|", InfoMap* parent = nullptr, bool unique = false);
  virtual ~InfoMap();
  InfoMap(const InfoMap&) = delete;
  InfoMap& operator=(const InfoMap&) = delete;

  // The virtual operations keep the slot order hosts are built against:
  // destructor, Get, GetNext, Load, Save, AddMap, GetIndex.

  // The value text of the text item at path (zero-terminated; *length, when
  // length is not null, receives its byte length) or the InfoMap* of the map
  // item at path; null when nothing is found. A last path part that begins
  // with a digit is an index into the map. A path beginning with "*" that
  // names no item makes (once) and returns the query text "name=value&..." of
  // the map's non-empty text items; one beginning with "$" the list of the
  // distinct item names joined by "&". Both are kept as a text item named by
  // the path, so a later query returns the same stored text.
  virtual void* Get(const char* path, int* length = nullptr, bool exact = true);
  // Iterates this map's items (with an empty or null path) or those of the
  // map at path. Each call takes the item at the cursor and moves on: out
  // becomes its name, followed by "&key=value" for each key of keys (split
  // at the separator) whose value in the item's map is not empty. Returns
  // out's text, or null (the cursor back at 0) after the last named item.
  virtual const char* GetNext(const char* path, const char* keys, std::string& out);

  // Reads the INI-style file into the map under prefix (null or empty: no
  // prefix). bySection: one text item per section holding its lines under
  // prefix|section; otherwise one per key under prefix|section|key. replace:
  // items of the same path are replaced instead of repeated. A file that
  // cannot be opened adds nothing. Always true.
  virtual bool Load(const char* prefix, const char* file, bool bySection, bool replace);
  // Writes each text item of each child map into file, the child's name as
  // the section and the item's name as the key, replacing keys that exist and
  // keeping every other line. The file is created when missing and always
  // replaced whole (temporary file, then rename). unused is not read. Always
  // true; failures are logged.
  virtual bool Save(void* unused, const char* file);

  // Adds a map item called name under path (maps on the path are created as
  // needed) and returns the child: child itself when given (the tree takes
  // it), else a new empty map with this map's separator and unique flag.
  virtual InfoMap* AddMap(const char* path, const char* name, InfoMap* child = nullptr,
                          int position = -1);

  // The index of the item called name (with an optional "[n]"), or -1.
  // Items with an empty name are never found.
  virtual int GetIndex(const char* name, bool exact) const;

  // Non-virtual operations.
  // The same lookup as Get, returning the item found (text or map), or null.
  InfoItem* GetItem(const char* path, bool exact = true);
  // Adds a text item at path, creating the maps named by the path on the
  // way. mode kAdd adds, kAppend appends to an existing text item of that
  // name (adding one when there is none), kReplace adds or replaces (a
  // unique map always replaces). length -1: value is zero-terminated.
  // position: where a new item goes (-1 at the end). Returns the item.
  InfoItem* Add(const char* path, const char* value, int mode = kAdd, int length = -1,
                int position = -1);
  // Appends a new XMLMap item called name and returns it. A name holding
  // "|" with text after it is read as "path|name" (see AddMap).
  InfoMap* AddChild(const char* name);

  // The item at index, or null.
  InfoItem* Item(int index) const { return items_.Get(index); }
  InfoItem* operator[](int index) const { return items_.Get(index); }
  int Count() const { return items_.Count(); }
  InfoMap* GetParent() const { return parent_; }
  const char* GetSeparator() const;
  bool IsUnique() const;

  // Destroys map, wherever it lives: maps a tree makes for its elements and
  // paths live in the tree's block store, maps made with new on the heap.
  // Null is ignored. std::unique_ptr<InfoMap> calls it.
  static void Destroy(InfoMap* map);

 protected:
  // A map in tree's block store (see MakeMap).
  InfoMap(InfoTree& tree, InfoMap* parent);

 private:
  // The tree a map belongs to. A map made with new makes its tree and owns
  // it; the maps that tree makes live in its block store and only point to
  // it. The low bit of the address tells which.
  class TreeLink {
   public:
    TreeLink(InfoTree* tree, bool owned)
        : bits_(reinterpret_cast<std::uintptr_t>(tree) | (owned ? 1 : 0)) {}
    ~TreeLink();
    TreeLink(const TreeLink&) = delete;
    TreeLink& operator=(const TreeLink&) = delete;
    InfoTree* Get() const { return reinterpret_cast<InfoTree*>(bits_ & ~std::uintptr_t(1)); }
    bool Owned() const { return (bits_ & 1) != 0; }

   private:
    std::uintptr_t bits_;
  };

  // Splits path into head and rest (see the class comment); false when
  // there is no rest.
  bool SplitPath(const char* path, std::string& head, const char*& rest) const;
  // The child map item called name (a text item of that name does not count).
  InfoMap* ChildMap(const std::string& name, bool exact);
  // Add for a plain name in this map: no path is read from name.
  InfoItem* AddHere(const char* name, const char* value, int mode, int length, int position);
  std::unique_ptr<InfoMap> NewChild();
  // A new empty map of type M (InfoMap or XMLMap) in the tree's block store,
  // with this map's separator and unique flag.
  template <class M>
  M* MakeMap(InfoMap* parent);
  // The block store of this map's tree.
  InfoArena& Arena();
  // Items living in the tree's block store.
  std::unique_ptr<InfoItem> NewItem(const char* name, const char* value, int length);
  std::unique_ptr<InfoItem> NewItem(const char* name, std::unique_ptr<InfoMap> child);
  InfoItem* MakeQuery(const char* path);
  // Moves the child maps of this map's items that live in its tree into pending.
  void DetachChildren(std::vector<std::unique_ptr<InfoMap>>& pending);

  // Declared first so that the tree outlives the items that live in it.
  TreeLink tree_;
  // The cursor fills the room the vector leaves at its end, so that the
  // map of each parsed element takes 56 bytes.
  [[no_unique_address]] DVector<InfoItem> items_;
  int cursor_ = 0;
  InfoMap* parent_;
};

inline void std::default_delete<InfoMap>::operator()(InfoMap* map) const { InfoMap::Destroy(map); }
