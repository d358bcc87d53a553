// MSXSLTParser against libxslt used as xsltproc uses it: many small documents through one kept
// style sheet against compiling the sheet per document, and a 50 MB identity transform (the two
// run in alternating order).
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxslt/transform.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/RatioReporter.h"
#include "markweave/MSXSLTParser.h"
#include "sealvault/Debug.h"

namespace {

constexpr int kSmallDocuments = 10000;
constexpr size_t kLargeBytes = 50u << 20;
// The options xsltproc reads sheets and documents with.
constexpr int kXsltprocOptions =
    XML_PARSE_NOENT | XML_PARSE_DTDLOAD | XML_PARSE_DTDATTR | XML_PARSE_NOCDATA;

const char* kOrderSheet = R"XSL(<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" indent="yes" encoding="UTF-8"/>
  <xsl:param name="currency" select="'EUR'"/>
  <xsl:key name="by-kind" match="line" use="@kind"/>
  <xsl:template match="/order">
    <summary id="{@id}" customer="{customer/name}">
      <xsl:apply-templates select="line">
        <xsl:sort select="@sku"/>
      </xsl:apply-templates>
      <total currency="{$currency}">
        <xsl:value-of select="format-number(sum(line/@price), '0.00')"/>
      </total>
      <kinds>
        <xsl:for-each select="line[generate-id() = generate-id(key('by-kind', @kind)[1])]">
          <kind name="{@kind}" count="{count(key('by-kind', @kind))}"/>
        </xsl:for-each>
      </kinds>
    </summary>
  </xsl:template>
  <xsl:template match="line">
    <item sku="{@sku}">
      <xsl:choose>
        <xsl:when test="@price &gt; 50">expensive</xsl:when>
        <xsl:when test="@price &gt; 10">regular</xsl:when>
        <xsl:otherwise>cheap</xsl:otherwise>
      </xsl:choose>
      <xsl:text>: </xsl:text>
      <xsl:value-of select="normalize-space(text)"/>
    </item>
  </xsl:template>
</xsl:stylesheet>
)XSL";

const char* kIdentitySheet = R"XSL(<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:template match="@*|node()"><xsl:copy><xsl:apply-templates select="@*|node()"/></xsl:copy></xsl:template>
</xsl:stylesheet>
)XSL";

// Files the benchmarks read, in a folder removed at the end.
struct Files {
  std::string dir;
  std::string orderSheet;
  std::string identitySheet;
  std::string large;
  Files() {
    char name[] = "/tmp/xslt-bench-XXXXXX";
    dir = ::mkdtemp(name);
    orderSheet = dir + "/order.xsl";
    identitySheet = dir + "/identity.xsl";
    large = dir + "/large.xml";
    std::ofstream(orderSheet) << kOrderSheet;
    std::ofstream(identitySheet) << kIdentitySheet;
    std::ofstream out(large);
    out << "<?xml version=\"1.0\"?>\n<catalog>\n";
    size_t written = 0;
    for (int i = 0; written < kLargeBytes; ++i) {
      const std::string item =
          "  <item id=\"" + std::to_string(i) + "\" kind=\"k" + std::to_string(i % 7) +
          "\">\n    <name>Part number " + std::to_string(i) +
          "</name>\n    <price currency=\"EUR\">" + std::to_string(i % 1000) +
          ".25</price>\n    <!-- note -->\n    <tag>a &amp; b</tag><tag>c</tag>\n  </item>\n";
      out << item;
      written += item.size();
    }
    out << "</catalog>\n";
  }
  ~Files() {
    for (const std::string& file : {orderSheet, identitySheet, large}) ::unlink(file.c_str());
    ::rmdir(dir.c_str());
  }
};

const Files& TheFiles() {
  static const Files files;
  return files;
}

// Documents of about 2 KB: one order with a dozen lines.
const std::vector<std::string>& SmallDocuments() {
  static const std::vector<std::string> documents = [] {
    std::vector<std::string> all;
    for (int d = 0; d < kSmallDocuments; ++d) {
      std::string doc = "<?xml version=\"1.0\"?>\n<order id=\"o" + std::to_string(d) +
                        "\">\n  <customer><name>Customer " + std::to_string(d % 97) +
                        "</name><city>Town</city></customer>\n";
      for (int line = 0; doc.size() < 1900; ++line)
        doc += "  <line sku=\"S" + std::to_string((d * 31 + line * 17) % 1000) + "\" kind=\"k" +
               std::to_string(line % 4) + "\" price=\"" + std::to_string((d + line * 13) % 90) +
               ".5\">\n    <text>  Item number " + std::to_string(line) +
               " of the order  </text>\n  </line>\n";
      all.push_back(doc + "</order>\n");
    }
    return all;
  }();
  return documents;
}

void OneParserManyDocuments(benchmark::State& state) {
  const auto& documents = SmallDocuments();
  MSXSLTParser parser;
  BSTR sheet = corvane::platform::BstrFromUtf8(TheFiles().orderSheet);
  std::vector<BSTR> texts;
  for (const std::string& doc : documents) texts.push_back(corvane::platform::BstrFromUtf8(doc));
  for (auto _ : state) {
    for (BSTR text : texts) {
      BSTR result = nullptr;
      if (Failed(parser.Transform(sheet, text, nullptr, &result)))
        state.SkipWithError("transform failed");
      SysFreeString(result);
    }
  }
  for (BSTR text : texts) SysFreeString(text);
  SysFreeString(sheet);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * documents.size()));
}

xsltStylesheetPtr CompileOrderSheet() {
  return xsltParseStylesheetDoc(
      xmlReadFile(TheFiles().orderSheet.c_str(), nullptr, kXsltprocOptions));
}

// Reads one document, transforms and serializes it with sheet; false when it failed.
bool TransformWithLibxslt(xsltStylesheetPtr sheet, const std::string& doc) {
  xmlDocPtr input = xmlReadMemory(doc.data(), int(doc.size()), nullptr, nullptr, kXsltprocOptions);
  xmlDocPtr result = xsltApplyStylesheet(sheet, input, nullptr);
  xmlChar* bytes = nullptr;
  int length = 0;
  const bool failed =
      result == nullptr || xsltSaveResultToString(&bytes, &length, result, sheet) < 0;
  xmlFree(bytes);
  xmlFreeDoc(result);
  xmlFreeDoc(input);
  return !failed;
}

// What one xsltproc run does for one document: read and compile the sheet,
// read the document, transform, serialize.
void CompilePerDocument(benchmark::State& state) {
  const auto& documents = SmallDocuments();
  for (auto _ : state) {
    for (const std::string& doc : documents) {
      xsltStylesheetPtr sheet = CompileOrderSheet();
      if (!TransformWithLibxslt(sheet, doc)) state.SkipWithError("transform failed");
      xsltFreeStylesheet(sheet);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * documents.size()));
}

// libxslt itself with the sheet compiled once: what keeping the sheet can
// gain at best, since parsing, transforming and serializing stay.
void LibxsltSheetKept(benchmark::State& state) {
  const auto& documents = SmallDocuments();
  xsltStylesheetPtr sheet = CompileOrderSheet();
  for (auto _ : state) {
    for (const std::string& doc : documents)
      if (!TransformWithLibxslt(sheet, doc)) state.SkipWithError("transform failed");
  }
  xsltFreeStylesheet(sheet);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * documents.size()));
}

using Clock = std::chrono::steady_clock;

// One 50 MB identity transform through one MSXSLTParser, the result taken as
// the caller gets it; seconds, or a negative value when it failed.
double OurLargeIdentity(MSXSLTParser& parser, BSTR sheet, BSTR input) {
  const auto start = Clock::now();
  BSTR result = nullptr;
  const bool failed = Failed(parser.Transform(sheet, input, nullptr, &result));
  SysFreeString(result);
  return failed ? -1 : std::chrono::duration<double>(Clock::now() - start).count();
}

// xsltproc's work for one large document, in process: the sheet compiled
// once, the document read from its file, transformed and serialized.
double XsltprocLargeIdentity(xsltStylesheetPtr sheet, const std::string& path, FILE* sink) {
  const auto start = Clock::now();
  xmlDocPtr input = xmlReadFile(path.c_str(), nullptr, kXsltprocOptions);
  xmlDocPtr result = xsltApplyStylesheet(sheet, input, nullptr);
  const bool failed = result == nullptr || xsltSaveResultToFile(sink, result, sheet) < 0;
  xmlFreeDoc(result);
  xmlFreeDoc(input);
  return failed ? -1 : std::chrono::duration<double>(Clock::now() - start).count();
}

// Both large transforms in alternating order after one unmeasured run each:
// whichever runs first in a process pays for growing the heap, which the
// other then reuses (the order alone moved the ratio from 0.78x to 1.33x).
// Returns our rate over xsltproc's from the summed times, 0 on failure.
double CompareLargeIdentity(int rounds) {
  const Files& files = TheFiles();
  MSXSLTParser parser;
  BSTR sheet = corvane::platform::BstrFromUtf8(files.identitySheet);
  BSTR input = corvane::platform::BstrFromUtf8(files.large);
  xsltStylesheetPtr compiled =
      xsltParseStylesheetDoc(xmlReadFile(files.identitySheet.c_str(), nullptr, kXsltprocOptions));
  FILE* sink = std::fopen("/dev/null", "w");
  double ours = 0, theirs = 0;
  bool failed = OurLargeIdentity(parser, sheet, input) < 0 ||
                XsltprocLargeIdentity(compiled, files.large, sink) < 0;
  for (int round = 0; round < rounds && !failed; ++round) {
    const bool ours_first = round % 2 == 0;
    const double first = ours_first ? OurLargeIdentity(parser, sheet, input)
                                    : XsltprocLargeIdentity(compiled, files.large, sink);
    const double second = ours_first ? XsltprocLargeIdentity(compiled, files.large, sink)
                                     : OurLargeIdentity(parser, sheet, input);
    failed = first < 0 || second < 0;
    ours += ours_first ? first : second;
    theirs += ours_first ? second : first;
  }
  std::fclose(sink);
  xsltFreeStylesheet(compiled);
  SysFreeString(input);
  SysFreeString(sheet);
  if (failed) return 0;
  const double mb = static_cast<double>(rounds) * kLargeBytes / 1e6;
  std::printf("50 MB identity, %d alternating rounds: %.1f MB/s, xsltproc in process: %.1f MB/s, ",
              rounds, mb / ours, mb / theirs);
  return theirs / ours;
}

BENCHMARK(OneParserManyDocuments)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(CompilePerDocument)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(LibxsltSheetKept)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  Debug::SetLogFile("/dev/null");
  benchmark::Initialize(&argc, argv);
  TheFiles();
  SmallDocuments();
  corvanebench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double kept = reporter.Rate("OneParserManyDocuments");
  const double perDocument = reporter.Rate("CompilePerDocument");
  const double libxsltKept = reporter.Rate("LibxsltSheetKept");
  std::printf("documents: %d of about %zu bytes\n", kSmallDocuments, SmallDocuments()[0].size());
  if (kept > 0 && perDocument > 0)
    std::printf(
        "one MSXSLTParser: %.0f documents/s, sheet compiled per document: %.0f documents/s, "
        "ratio %.2fx (target 1.5x)\n",
        kept, perDocument, kept / perDocument);
  if (libxsltKept > 0 && perDocument > 0)
    std::printf(
        "libxslt alone with the sheet kept: %.0f documents/s, ratio %.2fx (the most keeping "
        "the sheet gains)\n",
        libxsltKept, libxsltKept / perDocument);
  const double ratio = CompareLargeIdentity(2);
  if (ratio > 0)
    std::printf("ratio %.2fx (target 0.9x)\n", ratio);
  else
    std::printf("50 MB identity: a transform failed\n");
  return 0;
}
