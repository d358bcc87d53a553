// Tests of the corvane ini and xml verbs run as a user runs them, on real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// One finished run of the program: exit status, standard output and error.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class CorvaneMarkweaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "corvane-mw-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Runs corvane with args, input on standard input; output collected in files.
  Outcome Corvane(std::vector<std::string> args, const std::string& input = "") {
    const std::string in = Write("stdin", input);
    const std::string out = dir_ + "/stdout";
    const std::string err = dir_ + "/stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    args.insert(args.begin(), CORVANE_PROGRAM);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    Outcome run;
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = ReadFile(out);
    run.err = ReadFile(err);
    return run;
  }

  std::string dir_;
};

TEST_F(CorvaneMarkweaveTest, IniSetGetAndDump) {
  const std::string path = dir_ + "/app.ini";
  Outcome run = Corvane({"ini", "set", path, "net", "port", "8080"});
  EXPECT_EQ(run.status, 0) << run.err;
  run = Corvane({"ini", "set", path, "net", "host", "example"});
  EXPECT_EQ(run.status, 0) << run.err;
  run = Corvane({"ini", "set", path, "NET", "PORT", "9090"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(path), "[net]\nPORT=9090\nhost=example\n");

  run = Corvane({"ini", "get", path, "net", "port"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "9090\n");
  run = Corvane({"ini", "get", path, "net", "missing"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("missing: not found"), std::string::npos) << run.err;

  Write("more.ini", "top=1\n[a]\nx = 1\ny = 2\n[b]\nz = 3\n");
  run = Corvane({"ini", "dump", dir_ + "/more.ini"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "|top = 1\na|x = 1\na|y = 2\nb|z = 3\n");
}

TEST_F(CorvaneMarkweaveTest, IniErrorsAreOneLineWithTheirStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{"ini"}, 2, "missing action"},
      {{"ini", "frob", "x"}, 2, "unknown action"},
      {{"ini", "get", "f", "s"}, 2, "wrong number"},
      {{"ini", "--bogus"}, 2, "bogus"},
      {{"ini", "get", dir_ + "/none.ini", "s", "k"}, 1, "No such file"},
      {{"ini", "dump", dir_ + "/none.ini"}, 1, "No such file"},
      {{"ini", "set", dir_ + "/no/dir.ini", "s", "k", "v"}, 1, "No such file"},
      {{"ini", "set", dir_ + "/x.ini", "s", "k", "v\n[forged]"}, 1, "line break"},
  };
  for (const Case& c : cases) {
    const Outcome run = Corvane(c.args);
    EXPECT_EQ(run.status, c.status) << c.args.back() << ": " << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/x.ini"));
  const Outcome help = Corvane({"ini", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: corvane ini"), std::string::npos);
}

}  // namespace
