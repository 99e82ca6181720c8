#include "app/page_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>

#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

// A page folder beside a secret that must never be served.
class PageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("secret.txt", "SECRET");
    dir_.write("web/index.html", "<!doctype html><p>sayfa</p>");
    dir_.write("web/app.js", "window.x = 1;");
    dir_.write("web/style.css", "p{}");
    dir_.write("web/sub/inner.css", "a{}");
    fs::create_symlink(dir_.path() / "secret.txt", dir_.path() / "web" / "link.txt");
    fs::create_directory_symlink(dir_.path(), dir_.path() / "web" / "up");
    server_ = norv::PageServer::start(dir_.path() / "web");
  }
  void TearDown() override { server_->stop(); }

  norv::test::TempDir dir_;
  std::shared_ptr<norv::PageServer> server_;
};

TEST_F(PageServerTest, ServesOnlyThePageFolderOnLoopback) {
  EXPECT_EQ(server_->base_url(), "http://127.0.0.1:" + std::to_string(server_->port()) + "/");
  httplib::Client client("127.0.0.1", server_->port());
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string type;
  };
  const Case cases[] = {
      {"/", 200, "<!doctype html><p>sayfa</p>", "text/html; charset=utf-8"},
      {"/index.html", 200, "<!doctype html><p>sayfa</p>", "text/html; charset=utf-8"},
      {"/app.js?v=2", 200, "window.x = 1;", "text/javascript; charset=utf-8"},
      {"/style.css", 200, "p{}", "text/css; charset=utf-8"},
      {"/sub/inner.css", 200, "a{}", "text/css; charset=utf-8"},
      {"/missing.js", 404, "", ""},
      {"/sub", 404, "", ""},
      {"/sub/", 404, "", ""},
      {"/../secret.txt", 404, "", ""},
      {"/%2e%2e/secret.txt", 404, "", ""},
      {"/sub/%2E%2E/%2e%2e/secret.txt", 404, "", ""},
      {"/..%2fsecret.txt", 404, "", ""},
      {"/link.txt", 404, "", ""},
      {"/up/secret.txt", 404, "", ""},
      {"/%5c..%5csecret.txt", 404, "", ""},
  };
  for (const auto& c : cases) {
    auto res = client.Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(res->body, c.body) << c.path;
      EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.path;
    } else {
      EXPECT_EQ(res->body.find("SECRET"), std::string::npos) << c.path;
    }
  }
}

TEST(PageServerStart, RefusesAMissingFolder) {
  norv::test::TempDir dir;
  EXPECT_THROW(norv::PageServer::start(dir.path() / "nope"), std::runtime_error);
}

}  // namespace
