// Nodequill: XPath 1.0 evaluation over XML documents, loaded by name at run time.
#pragma once

#include "nodequill/NodequillExport.h"

// Evaluates expression (XPath 1.0, UTF-8) over one document. The arguments:
// - document (const char*): the path of an XML file (a "file:" prefix is
//   allowed), or the XML text itself when options holds the word "text".
//   Never a network address: nothing is fetched, no external entity or DTD
//   is read.
// - result (char**): receives a new text made with malloc (the caller frees
//   it with free()), or null when memory runs out. On success it holds the
//   result as XPath 1.0 writes it, each value on a line of its own ending in
//   "\n": for a node-set the string value of each node in document order (no
//   line for an empty set), otherwise one line with the string, the number
//   ("NaN", "Infinity", "3", "0.5") or "true"/"false". On failure it holds a
//   one-line reason ending in "\n" (the document's first error with its line,
//   or the expression's error).
// - expression: the XPath expression. Prefixes declared on the document
//   element may be used in it.
// - options (const char*): null, or words separated by blanks: "text" (see
//   document).
// Returns true when the document was read and the expression evaluated.
// Thread-safe: every call uses its own parser and XPath context.
extern "C" NODEQUILL_API bool EvaluateXPath(void* document, void* result, const char* expression,
                                            void* options);
