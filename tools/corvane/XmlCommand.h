// The "xml" verb: reading values out of XML documents and evaluating XPath through Markweave.
#pragma once

namespace corvanetool {

// Runs "corvane xml get [--comments] [--pi] [--ns] FILE|URL|- PATH..." or
// "corvane xml xpath EXPR FILE|-" or "corvane xml transform ..." or "corvane xml validate [--dom]
// --schema XSD[=NS]... FILE..." with argv[first..argc).
// get: exit 0 when every path was found, 1 when one was not, 2 when the
// document cannot be parsed or the command line is bad.
// xpath: exit 0 on success, 1 when the document or the expression fails, 2
// for a bad command line.
// validate (as xmllint): exit 0 when every document is valid, 3 when one is
// not, 5 when a schema cannot be loaded, 1 for a bad command line.
// transform (as xsltproc): "corvane xml transform [--stringparam NAME VALUE]...
// [-o OUT] SHEET FILE..."; exit 0 on success, 1 for missing operands, 3 for
// an unknown option, 4 when the sheet cannot be parsed, 5 when it does not
// compile, 6 when a document cannot be parsed, 9 when a transform fails, 10
// when the sheet stops one.
int RunXml(int argc, char** argv, int first);

}  // namespace corvanetool
