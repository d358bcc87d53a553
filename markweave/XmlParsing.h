// ParseXML and ExecuteXPath: reading XML documents into information maps, and XPath through Nodequill.
#pragma once

#include "markweave/InfoMap.h"
#include "markweave/MarkweaveExport.h"
#include "platform/ComString.h"

// Option bits of ParseXML.
inline constexpr int kParseComments = 1;                // keep comments as "_Comment" items
inline constexpr int kParseProcessingInstructions = 2;  // keep PIs as "_PI_<target>" items
inline constexpr int kParseQualifiedNames = 8;          // prefixed names become "<uri>:<local>"

// Parses an XML document into root, one XMLMap per element:
// - source: a file path, "file:" URL or http(s) URL when fromFile is true
//   (URLs are fetched with certificate checks, never by the parser itself),
//   otherwise the XML text itself in UTF-8;
// - unused: not read;
// - root: the caller's map (separator "|"), which receives the tree and
//   keeps whatever was built before an error;
// - options: the bits above; others are ignored;
// - error: on failure receives a new BSTR with every error found ("Error at
//   Line L, position C \n" and "Error <code>, <message>\n" for each, at most
//   201, then "The file contains too many errors, parsing aborted.\n"), or
//   null when there is no text; the caller frees it with SysFreeString. Left
//   untouched on success. May be null.
// In a map, attributes are the text items of the child map "_Atts", text is
// "_Value" (text after a child element is a further "_Value"), a CDATA section
// is a child map "_CDATA". No external entity or external DTD is ever read;
// internal DTD subsets are accepted and their entities expanded within the
// parser's limits; elements nest at most 256 deep.
// Returns true when the document was read whole without errors (warnings
// allowed). Safe on several threads at once for different roots.
extern "C" MARKWEAVE_API bool ParseXML(const char* source, int unused, InfoMap* root, int options,
                                       bool fromFile, BSTR* error);

// Evaluates an XPath expression through the Nodequill library, which is
// loaded by name ("libnodequill.so") for this call and unloaded after it.
// a, b and d are handed over unread; their meaning is Nodequill's
// (outside/nodequill/Nodequill.h: the document, where the result goes, and
// an option word). Returns Nodequill's answer, or false (logged) when the
// library or its EvaluateXPath cannot be found or the call throws.
extern "C" MARKWEAVE_API bool ExecuteXPath(void* a, void* b, const char* expression, void* d);
