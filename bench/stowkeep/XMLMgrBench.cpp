// CXMLMgr::Find hits against parsing the same 100 KB document with libxml2 each time.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/support/RatioReporter.h"
#include "stowkeep/CXMLMgr.h"
#include "treeloom/ParserBase.h"

namespace {

// A catalog document of about 100 KB in a private folder.
const std::string& Document() {
  // The path is built once. Items are appended until the text first reaches 100 * 1024 bytes, so
  // the file ends slightly above that size.
  static const std::string path = [] {
    char pattern[] = "/tmp/corvane-bench-xml-XXXXXX";
    const std::string folder = ::mkdtemp(pattern) != nullptr ? pattern : "/tmp";
    std::string text = "<?xml version=\"1.0\"?>\n<catalog>\n";
    for (int i = 0; text.size() < 100 * 1024; ++i) {
      text += "  <item id=\"" + std::to_string(i) + "\"><name>Part " + std::to_string(i) +
              "</name><price currency=\"EUR\">" + std::to_string(i % 97) + ".50</price></item>\n";
    }
    text += "</catalog>\n";
    // The temporary ofstream flushes and closes at the end of this statement, before the path is
    // returned.
    std::ofstream(folder + "/catalog.xml") << text;
    return folder + "/catalog.xml";
  }();
  return path;
}

void BM_Libxml2Parse(benchmark::State& state) {
  for (auto _ : state) {
    // XML_PARSE_NONET stops any network fetch. Every iteration parses the whole file and frees the
    // tree.
    xmlDoc* doc = xmlReadFile(Document().c_str(), nullptr, XML_PARSE_NONET);
    benchmark::DoNotOptimize(doc);
    xmlFreeDoc(doc);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_XMLMgrFind(benchmark::State& state) {
  CXMLMgr manager;
  // This first Find runs untimed and loads the document, so the timed calls are repeat lookups; a
  // null result skips the benchmark.
  if (manager.Find(Document().c_str()) == nullptr) state.SkipWithError("parse failed");
  for (auto _ : state) benchmark::DoNotOptimize(manager.Find(Document().c_str()));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Libxml2Parse);
BENCHMARK(BM_XMLMgrFind);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("CORVANE", std::filesystem::path(Document()).parent_path().c_str(), 1);
  benchmark::Initialize(&argc, argv);
  corvanebench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double parse = reporter.Rate("BM_Libxml2Parse");
  const double find = reporter.Rate("BM_XMLMgrFind");
  if (parse > 0 && find > 0)
    std::printf("\nCXMLMgr::Find hit / libxml2 parse of %zu bytes (target: at least 50x): %.0fx\n",
                static_cast<size_t>(std::filesystem::file_size(Document())), find / parse);
  std::filesystem::remove_all(std::filesystem::path(Document()).parent_path());
  benchmark::Shutdown();
  return 0;
}
