// The "ini" verb.
#include "IniCommand.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "CommandLine.h"
#include "LibraryLog.h"
#include "markweave/InfoFile.h"
#include "markweave/InfoMap.h"

namespace corvanetool {

namespace {

constexpr const char* kIniUsage =
    "Usage: corvane ini get FILE SECTION KEY\n"
    "       corvane ini set FILE SECTION KEY VALUE\n"
    "       corvane ini dump FILE\n"
    "get prints the value of KEY in SECTION; set writes it (the file is created\n"
    "when missing and replaced whole, never left half-written); dump prints every\n"
    "key as 'SECTION|KEY = VALUE', one per line, in file order.\n"
    "  -h, --help   this text\n"
    "Exit status: 0 success, 1 key not found or file not readable or writable,\n"
    "2 bad command line.\n";

const std::vector<OptionSpec> kIniOptions = {{'h', "help", false}};

int Fail(const std::string& message, int status) {
  std::cerr << "corvane ini: " << message << "\n";
  return status;
}

bool Readable(const std::string& path, std::string& why) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) {
    why = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::fclose(file);
  return true;
}

// Prints every text item below map; prefix is the path of map itself (null
// for the root, so that keys before any section print as "|key").
void Dump(InfoMap& map, const std::string* prefix) {
  for (int i = 0; i < map.Count(); ++i) {
    const InfoItem* item = map.Item(i);
    const std::string path = prefix == nullptr ? item->GetName() : *prefix + "|" + item->GetName();
    if (InfoMap* child = item->GetMap())
      Dump(*child, &path);
    else
      std::cout << path << " = " << std::string(item->GetText(), size_t(item->GetLength())) << "\n";
  }
}

int Get(const std::vector<std::string>& args) {
  std::string why;
  if (!Readable(args[1], why)) return Fail(why, 1);
  InfoFile file(args[1].c_str());
  const char* value = file.GetValue(args[2].c_str(), args[3].c_str());
  if (value == nullptr) return Fail(args[3] + ": not found in [" + args[2] + "]", 1);
  std::cout << value << "\n";
  return 0;
}

int Set(const std::vector<std::string>& args) {
  LibraryLog log(true);
  // A line feed can never stand in a section or key name, so it serves as
  // the separator: the names are taken whole.
  InfoMap root("\n");
  root.AddMap(nullptr, args[2].c_str())->Add(args[3].c_str(), args[4].c_str(), InfoMap::kReplace);
  root.Save(nullptr, args[1].c_str());
  const std::string error = log.FirstError();
  if (!error.empty()) return Fail(error, 1);
  // Save answers true whatever happens; when the log went elsewhere
  // (CORVANE_LOG), the key read back tells whether it was written.
  InfoFile written(args[1].c_str());
  if (written.GetValue(args[2].c_str(), args[3].c_str()) == nullptr)
    return Fail("cannot write " + args[3] + " into [" + args[2] + "] of " + args[1], 1);
  return 0;
}

int DumpFile(const std::vector<std::string>& args) {
  std::string why;
  if (!Readable(args[1], why)) return Fail(why, 1);
  InfoMap root;
  root.Load(nullptr, args[1].c_str(), false, false);
  Dump(root, nullptr);
  return 0;
}

}  // namespace

int RunIni(int argc, char** argv, int first) {
  CommandLine line;
  if (!line.Parse(argc, argv, first, kIniOptions)) return Fail(line.Error() + " (see --help)", 2);
  if (line.Has("help")) {
    std::cout << kIniUsage;
    return 0;
  }
  const std::vector<std::string>& args = line.Operands();
  const std::string action = args.empty() ? "" : args[0];
  if (action == "get" && args.size() == 4) return Get(args);
  if (action == "set" && args.size() == 5) return Set(args);
  if (action == "dump" && args.size() == 2) return DumpFile(args);
  if (action != "get" && action != "set" && action != "dump")
    return Fail(action.empty() ? "missing action get, set or dump (see --help)"
                               : "unknown action '" + action + "' (see --help)",
                2);
  return Fail("wrong number of operands for " + action + " (see --help)", 2);
}

}  // namespace corvanetool
