/*
 * Passes GIF bytes to the plug-in through a scratch file that lasts for one call; mismatches are
 * recorded as test failures, and a failed read gives an empty Dib.
 */
#include "support/plugin_calls.h"

#include <gtest/gtest.h>

namespace giftest {

Dib ReadGif(const std::vector<uint8_t>& bytes) {
  ScratchFolder folder;
  const qxplatform::WideString path = WidePath(folder.Write("image.gif", bytes));
  const ReadOutcome outcome = ReadWithSentinels(path.c_str());
  EXPECT_EQ(outcome.result, S_OK);
  EXPECT_EQ(outcome.lastError, ERROR_SUCCESS);
  EXPECT_EQ(outcome.resolutionX, 72);
  EXPECT_EQ(outcome.resolutionY, 72);
  if (outcome.result != S_OK) return Dib{};
  return TakeDib(outcome.handle);
}

}  // namespace giftest
