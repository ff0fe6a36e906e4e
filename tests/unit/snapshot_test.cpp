#include <gtest/gtest.h>
#include "storage/snapshot.h"
TEST(Snapshot, RowBytes) { EXPECT_EQ(4u, SnapshotRowBytes(1)); }
