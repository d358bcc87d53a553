// ParseXML into maps against libxml2's SAX2 parser with empty callbacks, the bytes of tree per
// element, and streaming schema validation against libxml2's reader with no handlers.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/xmlreader.h>
#include <libxml/xmlschemas.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/RatioReporter.h"
#include "markweave/SchemaValidator.h"
#include "markweave/XmlParsing.h"
#include "sealvault/Debug.h"

namespace {

constexpr size_t kTargetBytes = 50u << 20;

// About 50 MB of orders: attributes, text, repeated siblings, some nesting.
const std::string& Document() {
  static const std::string text = [] {
    std::string doc = "<?xml version=\"1.0\"?>\n<catalog>\n";
    for (int i = 0; doc.size() < kTargetBytes; ++i) {
      doc += "  <item id=\"" + std::to_string(i) + "\" kind=\"k" + std::to_string(i % 7) +
             "\">\n    <name>Part number " + std::to_string(i) +
             "</name>\n    <price currency=\"EUR\">" + std::to_string(i % 1000) +
             ".25</price>\n    <tag>a</tag><tag>b</tag>\n  </item>\n";
    }
    return doc + "</catalog>\n";
  }();
  return text;
}

int CountElements(const std::string& text) {
  int count = 0;
  for (size_t at = 0; (at = text.find('<', at)) != std::string::npos; ++at) {
    const char next = text[at + 1];
    if (next != '/' && next != '?' && next != '!') ++count;
  }
  return count;
}

constexpr const char* kSchema =
    "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'>"
    "<xs:element name='catalog'><xs:complexType><xs:sequence>"
    "<xs:element name='item' maxOccurs='unbounded'><xs:complexType><xs:sequence>"
    "<xs:element name='name' type='xs:string'/>"
    "<xs:element name='price'><xs:complexType><xs:simpleContent><xs:extension base='xs:decimal'>"
    "<xs:attribute name='currency' type='xs:string'/></xs:extension></xs:simpleContent>"
    "</xs:complexType></xs:element>"
    "<xs:element name='tag' type='xs:string' maxOccurs='unbounded'/>"
    "</xs:sequence><xs:attribute name='id' type='xs:integer'/>"
    "<xs:attribute name='kind' type='xs:string'/></xs:complexType></xs:element>"
    "</xs:sequence></xs:complexType></xs:element></xs:schema>";

void NoStart(void*, const xmlChar*, const xmlChar*, const xmlChar*, int, const xmlChar**, int, int,
             const xmlChar**) {}
void NoEnd(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}
void NoText(void*, const xmlChar*, int) {}

// One parse of doc by libxml2's SAX2 parser with empty callbacks; false when it failed.
bool ParseWithEmptySax(const std::string& doc) {
  xmlSAXHandler sax{};
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = NoStart;
  sax.endElementNs = NoEnd;
  sax.characters = NoText;
  return xmlSAXUserParseMemory(&sax, nullptr, doc.data(), static_cast<int>(doc.size())) == 0;
}

// The tree of doc, or null when ParseXML failed.
std::unique_ptr<InfoMap> ParseIntoTree(const std::string& doc) {
  auto root = std::make_unique<InfoMap>("|");
  if (!ParseXML(doc.c_str(), 0, root.get(), 0, false, nullptr)) return nullptr;
  return root;
}

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void EmptySax2(benchmark::State& state) {
  const std::string& doc = Document();
  ParseWithEmptySax(doc);  // an unmeasured run first, as for the maps below
  for (auto _ : state) {
    if (!ParseWithEmptySax(doc)) state.SkipWithError("libxml2 did not parse the document");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

// Seconds the first parse into maps took (see ParseIntoMaps).
double firstParseSeconds = 0;

void ParseIntoMaps(benchmark::State& state) {
  const std::string& doc = Document();
  // The first tree of a process lands in memory it never touched before,
  // which here (a virtual machine that backs guest memory at first touch)
  // costs more than the parse itself. That run is timed apart and shown on
  // its own line; the steady rate comes from the runs after it.
  {
    const auto start = Clock::now();
    if (!ParseIntoTree(doc)) state.SkipWithError("ParseXML failed");
    firstParseSeconds = SecondsSince(start);
  }
  for (auto _ : state) {
    auto root = ParseIntoTree(doc);
    if (!root) state.SkipWithError("ParseXML failed");
    state.PauseTiming();  // freeing the tree is not part of parsing
    root.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

// This machine's speed changes from one moment to the next, so two
// benchmarks run one after the other can see different machines. Rounds of
// one empty SAX parse and one parse into maps, in turns, give the ratio both
// saw at the same moments; negative when a parse failed.
double RatioInTurns(int rounds) {
  const std::string& doc = Document();
  double sax = 0;
  double maps = 0;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    if (!ParseWithEmptySax(doc)) return -1;
    sax += SecondsSince(start);
    start = Clock::now();
    auto root = ParseIntoTree(doc);
    maps += SecondsSince(start);
    if (!root) return -1;
  }
  return sax / maps;
}

// What xmllint --schema --stream does: the reader with a compiled schema and no handlers.
void ReaderStreamValidation(benchmark::State& state) {
  const std::string& doc = Document();
  xmlSchemaParserCtxtPtr parser = xmlSchemaNewMemParserCtxt(kSchema, int(std::strlen(kSchema)));
  xmlSchemaPtr schema = xmlSchemaParse(parser);
  xmlSchemaFreeParserCtxt(parser);
  for (auto _ : state) {
    xmlTextReaderPtr reader =
        xmlReaderForMemory(doc.data(), static_cast<int>(doc.size()), nullptr, nullptr, 0);
    xmlTextReaderSetSchema(reader, schema);
    int read;
    while ((read = xmlTextReaderRead(reader)) == 1) {
    }
    if (read != 0 || xmlTextReaderIsValid(reader) != 1) state.SkipWithError("not valid");
    xmlFreeTextReader(reader);
  }
  xmlSchemaFree(schema);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void ValidateStream(benchmark::State& state) {
  const std::string& doc = Document();
  SchemaValidator validator(200, false);
  validator.AddSchema(kSchema, "", nullptr);
  for (auto _ : state) {
    BSTR error = nullptr;
    if (!validator.ValidateXML2(doc.c_str(), nullptr, nullptr, &error))
      state.SkipWithError("not valid");
    SysFreeString(error);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

BENCHMARK(EmptySax2)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(ParseIntoMaps)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(ReaderStreamValidation)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ValidateStream)->Unit(benchmark::kMillisecond)->Iterations(3);

// Resident anonymous memory of this process in bytes: the heap and the huge
// page chunks a large tree takes alike.
size_t ResidentAnonymousBytes() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  size_t kilobytes = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "RssAnon: %zu kB", &kilobytes) == 1) break;
  }
  std::fclose(status);
  return kilobytes * 1024;
}

// What a tree is made of: its maps and items (a map item and its map
// count as two), and the bytes of their names and texts.
struct TreeShape {
  double nodes = 0;
  double nameAndTextBytes = 0;
};

TreeShape ShapeOf(InfoMap& root) {
  TreeShape shape;
  std::vector<InfoMap*> pending{&root};
  while (!pending.empty()) {
    InfoMap* map = pending.back();
    pending.pop_back();
    for (int i = 0; i < map->Count(); ++i) {
      InfoItem* item = map->Item(i);
      shape.nodes += 1;
      shape.nameAndTextBytes += double(std::strlen(item->GetName()) + item->GetLength());
      if (InfoMap* child = item->GetMap()) {
        shape.nodes += 1;
        pending.push_back(child);
      }
    }
  }
  return shape;
}

// Memory held by the tree of the whole document, per element, and per map
// or item set against the name and text each holds. The parser's own memory
// is given back before each reading.
void PrintTreeMemory() {
  const std::string& doc = Document();
  malloc_trim(0);
  const size_t before = ResidentAnonymousBytes();
  InfoMap root("|");
  ParseXML(doc.c_str(), 0, &root, 0, false, nullptr);
  malloc_trim(0);
  const double bytes = double(ResidentAnonymousBytes() - before);
  const TreeShape shape = ShapeOf(root);
  const int elements = CountElements(doc);
  std::printf(
      "tree: %.0f bytes per element; %.1f maps and items per element at %.0f bytes each, "
      "holding %.1f bytes of name and text each on average\n",
      bytes / elements, shape.nodes / elements, bytes / shape.nodes,
      shape.nameAndTextBytes / shape.nodes);
}

}  // namespace

int main(int argc, char** argv) {
  Debug::SetLogFile("/dev/null");
  benchmark::Initialize(&argc, argv);
  corvanebench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double sax = reporter.Rate("EmptySax2");
  const double maps = reporter.Rate("ParseIntoMaps");
  const double reader = reporter.Rate("ReaderStreamValidation");
  const double validate = reporter.Rate("ValidateStream");
  std::printf("document: %.1f MB, %d elements\n", Document().size() / 1e6,
              CountElements(Document()));
  if (sax > 0 && maps > 0)
    std::printf(
        "ParseXML into maps: %.0f MB/s, libxml2 SAX2 empty callbacks: %.0f MB/s, ratio %.2fx "
        "(target 0.4x)\n",
        maps / 1e6, sax / 1e6, maps / sax);
  constexpr int kRounds = 4;
  const double inTurns = RatioInTurns(kRounds);
  if (inTurns > 0)
    std::printf(
        "ParseXML into maps against empty SAX2, %d rounds in turns: ratio %.2fx (target 0.4x)\n",
        kRounds, inTurns);
  if (sax > 0 && firstParseSeconds > 0)
    std::printf("first ParseXML of the process: %.0f MB/s, ratio %.2fx\n",
                Document().size() / firstParseSeconds / 1e6,
                Document().size() / firstParseSeconds / sax);
  if (reader > 0 && validate > 0)
    std::printf(
        "ValidateXML2: %.0f MB/s, libxml2 streaming validation: %.0f MB/s, ratio %.2fx (target "
        "0.8x)\n",
        validate / 1e6, reader / 1e6, validate / reader);
  PrintTreeMemory();
  return 0;
}
