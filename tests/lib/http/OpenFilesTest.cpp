// The kept descriptors: found only while the identity holds, bounded with the least recently used
// going first, and a descriptor let go by the set stays open while an answer still sends from it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "http/OpenFiles.hpp"

namespace {

using http::OpenFile;
using http::detail::FileIdentity;
using http::detail::OpenFiles;

FileIdentity identity(ino_t ino, off_t size = 10) { return {1, ino, size, 100, 0, 100, 0}; }

OpenFiles::Entry entry(ino_t ino) {
  return {identity(ino), std::make_shared<const OpenFile>(::open("/dev/null", O_RDONLY | O_CLOEXEC))};
}

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(OpenFiles, FoundOnlyWhileTheIdentityHolds) {
  OpenFiles files;
  files.Put("a", entry(7));
  EXPECT_TRUE(files.Find("a", identity(7)));
  EXPECT_FALSE(files.Find("b", identity(7)));
  EXPECT_FALSE(files.Find("a", identity(7, 11))) << "another size";
  EXPECT_FALSE(files.Find("a", identity(7))) << "a stale entry is dropped, not kept for later";
  EXPECT_EQ(files.Size(), 0u);
}

TEST(OpenFiles, BoundedLeastRecentlyUsedFirst) {
  OpenFiles files;
  for (size_t i = 0; i < OpenFiles::kMaxEntries; ++i) files.Put("f" + std::to_string(i), entry(i));
  ASSERT_TRUE(files.Find("f0", identity(0)));  // used again: now the most recent
  files.Put("new", entry(999));
  EXPECT_EQ(files.Size(), OpenFiles::kMaxEntries);
  EXPECT_TRUE(files.Find("f0", identity(0)));
  EXPECT_FALSE(files.Find("f1", identity(1))) << "the least recently used went";
  EXPECT_TRUE(files.Find("new", identity(999)));
}

TEST(OpenFiles, DescriptorOutlivesItsEntryWhileInUse) {
  OpenFiles files;
  files.Put("a", entry(7));
  auto inUse = files.Find("a", identity(7));
  ASSERT_TRUE(inUse);
  int fd = inUse->file->Fd();
  files.Put("a", entry(8));  // replaced, as by a new version of the file
  EXPECT_TRUE(isOpen(fd));
  inUse.reset();
  EXPECT_FALSE(isOpen(fd)) << "closed once the last answer let go";
}

}  // namespace
