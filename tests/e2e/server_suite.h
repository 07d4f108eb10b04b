// ServerSuite: one server over one temporary fixture tree, shared by every test of a suite,
// since starting a process per test would dominate the suite's time.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {

// Suite may hide prepareTree (files to add before the server starts) and serverArguments.
template <class Suite> class ServerSuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        tree_ = std::make_unique<TempTree>();
        Suite::prepareTree(*tree_);
        server_ = Server::start({Suite::serverArguments(), tree_->path()});
    }
    static void TearDownTestSuite() {
        server_.reset();
        tree_.reset();
    }
    static void prepareTree(TempTree &) {}
    static std::vector<std::string> serverArguments() { return {"-data", "data", "-docs", "docs"}; }
    static int port() { return server_->port(); }

    static inline std::unique_ptr<TempTree> tree_;
    static inline std::unique_ptr<Server> server_;
};

} // namespace e2e
