#pragma once
// A fixture with one development pool for the whole suite, as starting the
// server takes a while, and a pool that has forgotten everything before each
// test. A fixture of its own that sets up more calls these first.
#include <gtest/gtest.h>

#include "support/dev_pool.hpp"

namespace corvane::testing {

class PoolSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pool_ = new DevPool; }
  static void TearDownTestSuite() {
    delete pool_;
    pool_ = nullptr;
  }
  void SetUp() override { pool_->reset(); }

  static DevPool& pool() { return *pool_; }

  static inline DevPool* pool_ = nullptr;
};

}  // namespace corvane::testing
