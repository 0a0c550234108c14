// The export tests load the built library by path and resolve every export by
// name, as an application does; nothing of the library is linked in.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vq_api.hpp"  // tools/: the loader vqtool uses too

#ifndef VQ_LIBRARY_FILE
#define VQ_LIBRARY_FILE "libVQ_Library_64.so"
#endif

inline std::string TestLibraryPath() {
  const char* env = std::getenv("VQ_LIBRARY");
  return env != nullptr && *env != '\0' ? env : VQ_LIBRARY_FILE;
}

// Loads the library for one test; a missing export fails the test.
struct TestApi : VqApi {
  void Load() {
    std::string error;
    ASSERT_TRUE(LoadFirst({TestLibraryPath()}, error)) << error;
  }
};

// Each test runs in its own process (ctest runs them one by one), so every test
// sees a freshly loaded library with only source 0.
class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(api.Load()); }
  TestApi api;
  char buf[VQ_TEXT_BUFFER_SIZE + 16] = {};
  std::string Text() const { return std::string(buf, strnlen(buf, VQ_TEXT_BUFFER_SIZE)); }
  void Put(const std::string& text) {
    std::fill(std::begin(buf), std::end(buf), '\0');
    text.copy(buf, sizeof buf - 1);
  }
};
