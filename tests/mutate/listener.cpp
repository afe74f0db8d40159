// Linked into the test programs of a mutation run's baseline only (never
// into the ordinary build): says which library lines each test case runs.
//
// The library files that faults are made in are compiled with --coverage
// for the baseline; libgcov writes its counts when asked to and at exit, to
// the folder GCOV_PREFIX names at that moment. This listener asks for them
// at each case's start and end, pointing GCOV_PREFIX at a folder of the
// case's own ("c<n>") while it runs and at "outside" between cases, so that
// what ran during a case is told apart from what ran in a suite's set-up, a
// leftover thread or the program's start and exit. Each case's name, time
// and result go to cases.txt. Nothing happens unless SL_MUTATE_CASES names
// the folder to write to.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" void __gcov_dump(void);
extern "C" void __gcov_reset(void);

namespace {

class CaseCoverage : public ::testing::EmptyTestEventListener {
 public:
  explicit CaseCoverage(std::string root) : root_(std::move(root)) {}

  void OnTestStart(const ::testing::TestInfo&) override {
    flush();
    ++index_;
    setenv("GCOV_PREFIX", (root_ + "/c" + std::to_string(index_)).c_str(), 1);
  }

  void OnTestEnd(const ::testing::TestInfo& info) override {
    flush();
    const ::testing::TestResult* result = info.result();
    int outcome = result->Failed() ? 0 : result->Skipped() ? 2 : 1;
    if (FILE* f = std::fopen((root_ + "/cases.txt").c_str(), "a")) {
      std::fprintf(f, "c%d\t%s.%s\t%lld\t%d\n", index_, info.test_suite_name(), info.name(),
                   static_cast<long long>(result->elapsed_time()), outcome);
      std::fclose(f);
    }
    setenv("GCOV_PREFIX", (root_ + "/outside").c_str(), 1);
  }

 private:
  static void flush() {
    __gcov_dump();
    __gcov_reset();
  }

  std::string root_;
  int index_ = 0;
};

const bool registered = [] {
  if (const char* root = std::getenv("SL_MUTATE_CASES")) {
    setenv("GCOV_PREFIX", (std::string(root) + "/outside").c_str(), 1);
    ::testing::UnitTest::GetInstance()->listeners().Append(new CaseCoverage(root));
  }
  return true;
}();

}  // namespace
