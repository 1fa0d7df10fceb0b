// Loads the library's state around the whole run of a test program that
// links the library's units statically, inside a private test environment.
#include <gtest/gtest.h>

#include <memory>

#include "api/library.h"
#include "support/test_env.h"

namespace {

class LibraryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    env_ = std::make_unique<lodera::test::TestEnvironment>();
    lodera::LibraryLoad();
  }
  void TearDown() override {
    lodera::LibraryUnload();
    env_.reset();
  }

 private:
  std::unique_ptr<lodera::test::TestEnvironment> env_;
};

[[maybe_unused]] ::testing::Environment* const kLibrary =
    ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);

}  // namespace
