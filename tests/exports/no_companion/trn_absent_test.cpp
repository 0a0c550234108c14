// The companion-library card without its library: a program of its own that never loads the
// stand-in, so that nothing of that name is there to be found.
#include <string>

#include "export_test.hpp"

namespace {

using TRNWithoutLibrary = ExportTest;

TEST_F(TRNWithoutLibrary, OpenFailsWithTheLoaderTextAndIsTriedAgain) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    Put("TRN:/127.0.66.1");
    EXPECT_EQ(api.Multi_OpenConnection(0, buf, 0), 0);
    const std::string text = Text();
    const std::string prefix = "Load error " + vq::platform::SharedLibraryFileName("vqr_cdylib") + ": ";
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    EXPECT_GT(text.size(), prefix.size()) << "the loader's own text follows";
  }
  char line[VQ_TEXT_BUFFER_SIZE + 1] = {};
  api.Multi_GetReport(0, line);
  EXPECT_EQ(std::string(line), "");
}

}  // namespace
