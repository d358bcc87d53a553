// CXMLMgr: parsed XML documents kept in the process-wide memory cache until their file changes.
#pragma once

#include "stowkeep/CMemStowkeep.h"
#include "stowkeep/CacheUnit.h"
#include "stowkeep/StowkeepExport.h"

class ParserBase;

// A document file is parsed once by a Treeloom parser and then served from
// the process-wide memory cache (CMemStowkeep::Shared) until its lifetime
// (6000 seconds after the last Find, 36000 after Release) runs out or the
// file changes on disk. The cache owns the parsers.
//
// Threading: every manager of the process shares one lock around the shared
// cache, so two threads (or two managers) finding the same path get one
// parser and never destroy one another's. A parser returned by Find stays
// valid until its entry goes: a later Find after the file changed, Delete,
// RemoveAll or the destruction of any manager; callers sharing documents
// across threads must not keep parsers across such calls.
class STOWKEEP_API CXMLMgr {
 public:
  static constexpr double kParsedAge = 6000;
  static constexpr double kReleasedAge = 36000;

  // kind: the parser kind given to MakeTreeloom. keepLifetime true makes
  // Release do nothing. Obtains the shared memory cache (made with the
  // default folder and no rules when it does not exist yet).
  explicit CXMLMgr(int kind = 0, bool keepLifetime = true);
  // Empties the whole shared memory cache (every user's entries go).
  virtual ~CXMLMgr();
  CXMLMgr(const CXMLMgr&) = delete;
  CXMLMgr& operator=(const CXMLMgr&) = delete;

  // Destroys the expired entries of the shared cache.
  virtual void PurgeExpired();

  // The parsed document of the file at path (owned by the cache), parsed now
  // when it is not cached, has expired or its file changed; null when the
  // file cannot be parsed (logged with the parser's "file:line: message";
  // nothing is cached) or no parser can be made. An entry under path that
  // holds no parser is replaced.
  ParserBase* Find(const char* path);
  // Stores parser under path with a lifetime of 6000 seconds (the cache
  // takes ownership; null is ignored). The entry watches the file at path.
  void Add(const char* path, ParserBase* parser);
  // Stores unit under path in the shared cache (which takes ownership).
  void Add(const char* path, CacheUnit* unit);
  // Removes the entry of exactly path.
  void Delete(const char* path);
  // Empties the whole shared cache, whatever all says.
  void RemoveAll(bool all);
  // With keepLifetime false: a cached path's lifetime becomes 36000 seconds.
  void Release(const char* path);
  // The shared memory cache (not owned).
  CMemStowkeep* GetMemStowkeep() const { return cache_; }

 private:
  // Stores parser under path, its entry watching the file identity taken
  // before the parse.
  void Store(const char* path, ParserBase* parser, const CacheFileTime& fileTime);

  CMemStowkeep* cache_;
  int kind_;
  bool keepLifetime_;
};
