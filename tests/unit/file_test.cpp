/*
 * Checks that readWholeFile returns a file's bytes unchanged and that readFileChunks stops when
 * its sink fails. File sizes derive from kFileChunkBytes, so the files span several chunks
 * whatever its value.
 */
#include "common/file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/process.h"

namespace sablenote {
namespace {

using test::TempDir;

std::string writeFile(const TempDir& dir, const std::string& name, const std::string& content) {
  const std::string path = (dir.path() / name).string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a test reads it.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

TEST(ReadWholeFile, KeepsEveryByteAcrossChunks) {
  TempDir dir;
  std::string content;
  // The odd period of 251 keeps the pattern out of step with a power-of-two chunk size, so a
  // swapped chunk would show; the 7 extra bytes make a partial last chunk.
  for (std::size_t i = 0; i < 2 * kFileChunkBytes + 7; ++i) content += static_cast<char>(i % 251);
  const Result<std::string> read = readWholeFile(writeFile(dir, "big", content));
  ASSERT_TRUE(read.ok()) << read.error().text;
  EXPECT_EQ(*read, content);
}

TEST(ReadFileChunks, StopsAtTheSinksErrorAndReturnsIt) {
  TempDir dir;
  const std::string path = writeFile(dir, "big", std::string(3 * kFileChunkBytes, 'x'));
  int calls = 0;
  const Status read = readFileChunks(path, [&](std::string_view) -> Status {
    ++calls;
    return Error{"enough"};
  });
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().text, "enough");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace sablenote
