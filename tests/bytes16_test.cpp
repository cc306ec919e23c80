// The build takes the path it was configured for: a build meant to check the
// byte-at-a-time paths, or a vector path, really runs that one under the
// reference cross-checks of the line reader, the marker scan and the page
// escaper.

#include <gtest/gtest.h>

#include <string>

#include "bytes16.h"

namespace linksift {
namespace {

TEST(VectorPath, IsTheOneConfigured) {
  EXPECT_EQ(std::string(vector_path()), LINKSIFT_EXPECTED_VECTOR_PATH);
  RecordProperty("vector_path", vector_path());
}

}  // namespace
}  // namespace linksift
